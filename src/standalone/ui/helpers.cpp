/*
 * Waits, clears layouts and connections, and controls what labels show and how much room they
 * take. A label's extra state lives on the label itself, as a named child, dynamic properties or
 * an event filter, so it goes when the label goes. show_standing leaves a record that the standing
 * queries and show_late consult. keep_room must run before show_in_room can fit a text, while
 * figures get their width once and are fitted again at each paint.
 */
#include "standalone/ui/helpers.h"

#include <QEventLoop>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QWidget>

#include <algorithm>

namespace velmora::standalone::ui {

// The nested loop also delivers clicks and timers, so other slots can run before this returns;
// callers must expect state to have changed.
void QtSleep(int milliseconds) {
  QEventLoop loop;
  QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
  loop.exec();
}

void clearLayout(QLayout* layout) {
  if (layout == nullptr) return;
  // takeAt hands over ownership and shifts the rest down, so index 0 is taken until none is left.
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* w = item->widget()) w->deleteLater();
    if (QLayout* inner = item->layout()) clearLayout(inner);
    // For a nested layout the item is the layout itself, so this frees it, which is why it is
    // emptied first. A widget is not owned by its item and needs its own deleteLater.
    delete item;
  }
}

namespace {

constexpr const char* STANDING_NAME = "standing_line";

// What stands on a label, kept as the label's child.
class Standing final : public QObject {
 public:
  Standing(QLabel* line, QString t, std::function<bool()> h) : QObject(line), text(std::move(t)), holds(std::move(h)) {
    setObjectName(QString::fromLatin1(STANDING_NAME));
  }
  const QString text;
  const std::function<bool()> holds;
};

// The record counts only while the label's text equals its own, so writers need not clear it. A
// stale record stays as a child until the next show_standing.
Standing* standing_of(const QLabel* line) {
  if (line == nullptr) return nullptr;
  auto* s = dynamic_cast<Standing*>(
      line->findChild<QObject*>(QString::fromLatin1(STANDING_NAME), Qt::FindDirectChildrenOnly));
  // A line written since over it stands no more.
  return s && s->text == line->text() ? s : nullptr;
}

}  // namespace

void show_standing(QLabel* line, const QString& text, std::function<bool()> holds) {
  if (line == nullptr) return;
  // Deleted at once, not later: an old record still attached under the same name could be found
  // instead of the new one.
  delete line->findChild<QObject*>(QString::fromLatin1(STANDING_NAME), Qt::FindDirectChildrenOnly);
  new Standing(line, text, std::move(holds));
  line->setText(text);
}

bool standing_holds(const QLabel* line) {
  const Standing* s = standing_of(line);
  return s && (!s->holds || s->holds());
}

// Not the opposite of standing_holds: both are false when no standing line shows, and an empty
// `holds` never ends.
bool standing_ended(const QLabel* line) {
  const Standing* s = standing_of(line);
  return s && s->holds && !s->holds();
}

void show_late(QLabel* line, const QString& text) {
  // Asks whether the line is shown, not whether it still holds, so an ended line also blocks late
  // words until it is cleared.
  if (line == nullptr || standing_of(line)) return;
  line->setText(text);
}

namespace {
constexpr const char* ROOM_PX = "room_px";
constexpr const char* ROOM_LINES = "room_lines";
constexpr int SMALLEST_PX = 9;
}  // namespace

void keep_room(QLabel* line, int lines) {
  if (line == nullptr) return;
  const QFont font = line->font();
  // pixelSize is -1 for a font set in points, so QFontInfo supplies the real size. This becomes
  // the largest size show_in_room uses, so call keep_room while the label has its full-size font.
  const int px = font.pixelSize() > 0 ? font.pixelSize() : QFontInfo(font).pixelSize();
  line->setProperty(ROOM_PX, px);
  line->setProperty(ROOM_LINES, lines);
  const QMargins m = line->contentsMargins();
  // With a line spacing of 15, two lines, no contents margins and a margin of 2, the height is 30
  // + 4 = 34.
  line->setFixedHeight(QFontMetrics(font).lineSpacing() * lines + m.top() + m.bottom() + 2 * line->margin());
  show_in_room(line, line->text());
}

void show_in_room(QLabel* line, const QString& text) {
  if (line == nullptr) return;
  const int px = line->property(ROOM_PX).toInt();
  const int lines = line->property(ROOM_LINES).toInt();
  // An unset property reads as 0, so a label that never had keep_room just gets its text.
  if (px <= 0 || lines <= 0) {
    if (line->text() != text) line->setText(text);
    return;
  }
  QFont font = line->font();
  // Starts from the stored size, not the current one, so a short text after a long one grows back.
  font.setPixelSize(px);
  const int room = line->height() - line->contentsMargins().top() - line->contentsMargins().bottom() -
                   2 * line->margin();
  const int width = line->contentsRect().width() - 2 * line->margin();
  bool fits = true;
  if (!text.isEmpty() && width > 0) {
    const auto need = [&](const QFont& f) {
      // The height is practically unlimited, so only the width forces wrapping. A single word too
      // long to wrap shows up as a rectangle wider than `width`.
      return QFontMetrics(f).boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignCenter, text);
    };
    for (int size = px; size >= SMALLEST_PX; --size) {
      font.setPixelSize(size);
      const QRect r = need(font);
      fits = r.height() <= room && r.width() <= width;
      if (fits) break;
    }
  }
  if (line->font() != font) line->setFont(font);
  const QString tip = fits ? QString() : text;
  if (line->toolTip() != tip) line->setToolTip(tip);
  if (line->text() != text) line->setText(text);
}

// The exchange is atomic, so of two simultaneous presses just one sees false and gets the hold.
// The dummy char makes the pointer non-null, and the deleter clears the flag on whichever thread
// drops the last copy.
std::shared_ptr<void> InFlight::hold() {
  if (busy_->exchange(true)) return nullptr;
  // The flag is shared: a job that outlives the control still finds it.
  return std::shared_ptr<void>(new char(0), [busy = busy_](char* p) {
    delete p;
    busy->store(false);
  });
}

void detach_children(QObject* owner) {
  if (owner == nullptr) return;
  for (QObject* child : owner->findChildren<QObject*>()) {
    QObject::disconnect(child, nullptr, owner, nullptr);
    child->removeEventFilter(owner);
  }
}


QString figure_drawn(const QLabel* label, QFont* font) {
  *font = label->font();
  const QString text = label->text();
  const int inset = label->margin();
  const QRect room = label->contentsRect().marginsRemoved(QMargins(inset, inset, inset, inset));
  const auto needs = [&](const QFont& f) { return QFontMetrics(f).boundingRect(room, 0, text).width(); };
  if (text.isEmpty() || needs(*font) <= room.width()) return text;
  const int px = font->pixelSize() > 0 ? font->pixelSize() : QFontInfo(*font).pixelSize();
  // The full size has already failed, so a 12 px font tries 11, 10 and 9. If none fits, the text
  // is elided in the last size tried.
  for (int size = px - 1; size >= SMALLEST_PX; --size) {
    font->setPixelSize(size);
    if (needs(*font) <= room.width()) return text;
  }
  return QFontMetrics(*font).elidedText(text, Qt::ElideRight, room.width());
}

namespace {
// Paints a label's text smaller when it outgrows the room its figure keeps.
class FigureFit : public QObject {
 public:
  explicit FigureFit(QLabel* label) : QObject(label), label_(label) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Rich text is left to the label, since drawText would print its tags as plain characters.
    if (watched != label_ || event->type() != QEvent::Paint || label_->textFormat() == Qt::RichText)
      return false;
    QFont font;
    const QString shown = figure_drawn(label_, &font);
    if (shown == label_->text() && font == label_->font()) return false;
    const int inset = label_->margin();
    QPainter p(label_);
    p.setFont(font);
    p.setPen(label_->palette().color(label_->foregroundRole()));
    p.drawText(label_->contentsRect().marginsRemoved(QMargins(inset, inset, inset, inset)),
               static_cast<int>(label_->alignment()), shown);
    // True swallows the paint event, so the label does not draw its full-size text over this one.
    return true;
  }

 private:
  QLabel* label_;
};
}  // namespace

void hold_figure_room(QLabel* label, const QStringList& samples, FigureRoom room) {
  if (label == nullptr) return;
  // Applies the style sheet's font first; otherwise the samples would be measured in the wrong
  // one.
  label->ensurePolished();
  const QFontMetrics metrics(label->font());
  int widest = 0;
  for (const QString& s : samples) widest = std::max(widest, metrics.boundingRect(QRect(), 0, s).width());
  const QMargins m = label->contentsMargins();
  widest += m.left() + m.right() + 2 * label->margin();
  if (room == FigureRoom::at_least) {
    label->setMinimumWidth(widest);
  } else {
    // The room is the figure's, never its text's. A cell that placed the label at its side now
    // places the text there.
    label->setFixedWidth(widest);
    // Only a horizontal alignment set on the cell is copied to the text; the label's vertical
    // alignment is kept.
    if (QLayout* cell = label->parentWidget() ? label->parentWidget()->layout() : nullptr)
      if (const int i = cell->indexOf(label); i >= 0)
        if (const Qt::Alignment side = cell->itemAt(i)->alignment() & Qt::AlignHorizontal_Mask; side)
          label->setAlignment(side | (label->alignment() & Qt::AlignVertical_Mask));
  }
  if (label->findChild<FigureFit*>(QString(), Qt::FindDirectChildrenOnly) == nullptr)
    label->installEventFilter(new FigureFit(label));
}

}  // namespace velmora::standalone::ui
