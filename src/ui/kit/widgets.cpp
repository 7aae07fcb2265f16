/*
 * Builds small Qt widgets that take their colours from one shared theme. A typical constructor
 * sets its properties, calls its own class's restyle() and hooks that call to Theme::changed
 * through on_theme; the separators and the switch paint themselves, so they just ask for a
 * repaint. Where restyle() sets a stylesheet it replaces the whole sheet, so one set from outside
 * lasts only until the next restyle. The interactive widgets keep a little state between events,
 * such as a pending press or a scroll target.
 */
#include "ui/kit/widgets.h"

#include "ui/kit/input_guard.h"
#include "ui/kit/kit_theme.h"

#include <QAction>
#include <QButtonGroup>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollBar>
#include <QWheelEvent>

namespace velmora::ui::kit {
namespace {

// The widget is the connection's context object, so Qt drops the connection when the widget is
// destroyed and a captured `this` is not used after that.
template <class W, class F>
void on_theme(W* w, F&& restyle) {
  QObject::connect(&theme(), &Theme::changed, w, std::forward<F>(restyle));
}

QString edit_sheet(const char* type, const QWidget* w) {
  const KitColours c = colours(w);
  return QStringLiteral(
             "%1 { background: %2; color: %3; border: 1px solid %4; border-bottom: 1px solid %5;"
             " border-radius: 5px; padding: 0 8px; selection-background-color: %6; }"
             "%1:hover { background: %7; }"
             "%1:focus { border-bottom: 2px solid %6; }"
             "%1:disabled { color: %5; }")
      .arg(QLatin1String(type), css(c.input), css(c.text), css(c.border), css(c.subtle), css(theme().accent()),
           css(c.surface_hover));
}

}  // namespace

int label_pixel_size(LabelStyle style) {
  switch (style) {
    case LabelStyle::body:
    case LabelStyle::strong:
      return 14;
    case LabelStyle::caption:
      return 12;
    case LabelStyle::subtitle:
      return 20;
    case LabelStyle::title:
      return 28;
  }
  return 14;
}

int label_weight(LabelStyle style) {
  switch (style) {
    case LabelStyle::strong:
    case LabelStyle::subtitle:
    case LabelStyle::title:
      return 600;
    default:
      return 400;
  }
}

Label::Label(LabelStyle style, const QString& text, QWidget* parent) : QLabel(text, parent), style_(style) {
  QFont f = font();
  f.setPixelSize(label_pixel_size(style));
  f.setWeight(static_cast<QFont::Weight>(label_weight(style)));
  setFont(f);
  restyle();
  on_theme(this, [this] { restyle(); });
}

void Label::restyle() {
  QPalette p = palette();
  p.setColor(QPalette::WindowText, style_ == LabelStyle::caption ? colours(this).subtle : colours(this).text);
  setPalette(p);
}

Separator::Separator(Qt::Orientation orientation, QWidget* parent) : QFrame(parent), orientation_(orientation) {
  if (orientation == Qt::Horizontal) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  } else {
    setFixedWidth(1);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  }
  on_theme(this, [this] { update(); });
}

// Integer division puts the line on the middle row or column: a 3 px high separator draws at y =
// 1, a 1 px one at y = 0.
void Separator::paintEvent(QPaintEvent*) {
  QPainter p(this);
  if (orientation_ == Qt::Horizontal)
    p.fillRect(QRect(0, height() / 2, width(), 1), colours(this).border);
  else
    p.fillRect(QRect(width() / 2, 0, 1, height()), colours(this).border);
}

// In a form the separators fill their cells but never claim spare room: an expanding rule would pull a
// form's columns or rows apart and take height meant for the form's own spacers.
HorizontalSeparator::HorizontalSeparator(QWidget* parent) : Separator(Qt::Horizontal, parent) {
  setFixedHeight(3);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

VerticalSeparator::VerticalSeparator(QWidget* parent) : Separator(Qt::Vertical, parent) {
  setFixedWidth(3);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

Card::Card(QWidget* parent) : QFrame(parent) {
  setObjectName(QStringLiteral("vl_card"));
  restyle();
  on_theme(this, [this] { restyle(); });
}

void Card::set_hovered(bool on) {
  if (hovered_ == on) return;
  hovered_ = on;
  restyle();
}

// Qt stylesheets write the :: of a namespace as --, so the selector must follow if the class or a
// namespace is renamed; otherwise the card loses its background and frame.
void Card::restyle() {
  const KitColours c = colours(this);
  // Type selectors match subclasses too, but none of the card's children is a card.
  setStyleSheet(QStringLiteral("velmora--ui--kit--Card { background: %1; border: 1px solid %2; border-radius: 8px; }")
                    .arg(css(hovered_ ? c.surface_hover : c.surface), css(c.border)));
}

ClickableCard::ClickableCard(QWidget* parent) : Card(parent) { setCursor(Qt::PointingHandCursor); }

void ClickableCard::enterEvent(QEnterEvent* event) {
  set_hovered(true);
  Card::enterEvent(event);
}

void ClickableCard::leaveEvent(QEvent* event) {
  set_hovered(false);
  pressed_ = false;
  Card::leaveEvent(event);
}

// Each press overwrites pressed_, so pressing the right button while the left one is held cancels
// the click. Accepting the event keeps it from going on to the parent widget.
void ClickableCard::mousePressEvent(QMouseEvent* event) {
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();
}

void ClickableCard::mouseReleaseEvent(QMouseEvent* event) {
  const bool click = pressed_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  // Emitted last, with pressed_ already reset, so no member is touched after a slot that may
  // delete the card.
  if (click) Q_EMIT clicked();
}

PushButton::PushButton(const QString& text, QWidget* parent, bool primary)
    : QPushButton(text, parent), primary_(primary) {
  setCursor(Qt::PointingHandCursor);
  setMinimumHeight(32);
  restyle();
  on_theme(this, [this] { restyle(); });
}

void PushButton::restyle() {
  const KitColours c = colours(this);
  const QColor accent = theme().accent();
  if (primary_) {
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %6; border: 1px solid %2; border-radius: 5px;"
                                 " padding: 0 16px; font-weight: 600; }"
                                 "QPushButton:hover { background: %3; }"
                                 "QPushButton:pressed { background: %2; }"
                                 "QPushButton:disabled { background: %4; color: %5; border-color: %4; }")
                      .arg(css(accent), css(accent.darker(115)), css(accent.lighter(112)), css(c.border), css(c.subtle),
                           css(text_on(accent))));
  } else {
    setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 5px;"
                                 " padding: 0 16px; }"
                                 "QPushButton:hover { background: %4; }"
                                 "QPushButton:disabled { color: %5; }")
                      .arg(css(c.surface), css(c.text), css(c.border), css(c.surface_hover), css(c.subtle)));
  }
}

// The delegated constructor runs its restyle() while icon_ is still empty; the second call, after
// icon_ is set, puts the icon in.
ToolButton::ToolButton(Icon which, QWidget* parent) : ToolButton(parent) {
  icon_ = which;
  restyle();
}

ToolButton::ToolButton(QWidget* parent) : QToolButton(parent) {
  setAutoRaise(true);
  setCursor(Qt::PointingHandCursor);
  setIconSize(QSize(16, 16));
  restyle();
  on_theme(this, [this] { restyle(); });
}

void ToolButton::set_icon(Icon which) {
  icon_ = which;
  restyle();
}

void ToolButton::restyle() {
  // Fetched again on each restyle, so a theme change renews the icon too. While icon_ is empty, an
  // icon set directly with setIcon() is left alone.
  if (icon_) setIcon(kit::icon(*icon_));
  setStyleSheet(
      QStringLiteral("QToolButton { background: transparent; border: none; border-radius: 4px; padding: 3px; }"
                     "QToolButton:hover { background: %1; }")
          .arg(css(colours(this).surface_hover)));
}

TransparentToolButton::TransparentToolButton(QWidget* parent) : ToolButton(parent) {
  restyle();
  // Connected after the base's own restyle, so this sheet is the one left after a theme change.
  on_theme(this, [this] { restyle(); });
}

// Hides the base's restyle(), which is not virtual. On a theme change the base's hook still runs
// ToolButton::restyle(), which renews the icon, and this sheet then replaces the one with the
// hover fill.
void TransparentToolButton::restyle() {
  setStyleSheet(QStringLiteral("QToolButton { background: transparent; border: none; padding: 3px; }"));
}

LineEdit::LineEdit(QWidget* parent) : QLineEdit(parent) {
  setMinimumHeight(33);
  restyle();
  on_theme(this, [this] { restyle(); });
}

void LineEdit::restyle() { setStyleSheet(edit_sheet("QLineEdit", this)); }

PasswordLineEdit::PasswordLineEdit(QWidget* parent) : LineEdit(parent) {
  setEchoMode(QLineEdit::Password);
  eye_ = addAction(icon(Icon::eye), QLineEdit::TrailingPosition);
  eye_->setObjectName(QStringLiteral("vl_password_eye"));
  eye_->setToolTip(QStringLiteral("Show password"));
  connect(eye_, &QAction::triggered, this, [this] { set_revealed(!revealed()); });
  on_theme(this, [this] { sync_eye(); });
  sync_eye();
}

// The mask goes on before the text goes in, so a field that was revealed does not show the
// remembered text. An empty text leaves prefilled_ false, and the field then works as an ordinary
// password edit.
void PasswordLineEdit::set_prefilled_text(const QString& text) {
  setEchoMode(QLineEdit::Password);
  setText(text);
  prefilled_ = !text.isEmpty();
  setAcceptDrops(!prefilled_);
  sync_eye();
}

bool PasswordLineEdit::set_revealed(bool on) {
  if (on && prefilled_) return false;
  setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password);
  sync_eye();
  return true;
}

// prefilled_ is reset before clear(), because clear() emits textChanged at once and a slot may ask
// prefilled() or reveal_allowed().
void PasswordLineEdit::drop_prefill() {
  prefilled_ = false;
  clear();
  setAcceptDrops(true);
  sync_eye();
}

// Derives the eye's state from prefilled_ and the echo mode, so it has to run after either of them
// changes.
void PasswordLineEdit::sync_eye() {
  eye_->setVisible(!prefilled_);
  eye_->setEnabled(!prefilled_);
  eye_->setIcon(kit::icon(revealed() ? Icon::eye_off : Icon::eye));
  eye_->setToolTip(revealed() ? QStringLiteral("Hide password") : QStringLiteral("Show password"));
}

// Replaces a remembered text as a whole: typing x leaves just x, since the field is emptied first
// and the base then inserts the key. Arrow keys carry no text and Enter gives a control character,
// so they pass through and the remembered text stays.
void PasswordLineEdit::keyPressEvent(QKeyEvent* event) {
  if (prefilled_ && !isReadOnly()) {
    const bool erase = event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete;
    const bool types = !event->text().isEmpty() && event->text().at(0).isPrint() &&
                       !(event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    const bool pastes = event->matches(QKeySequence::Paste) || event->matches(QKeySequence::Cut);
    if (erase) {
      drop_prefill();
      // The field is already empty, so the key has nothing left to erase. clear() does not emit
      // textEdited, so it is sent by hand for listeners that follow the user's edits.
      Q_EMIT textEdited(text());
      return;
    }
    if (types || pastes) drop_prefill();
  }
  LineEdit::keyPressEvent(event);
}

void PasswordLineEdit::contextMenuEvent(QContextMenuEvent* event) {
  // The menu's paste would edit a remembered password in place; the keyboard path replaces it.
  if (prefilled_) {
    event->accept();
    return;
  }
  LineEdit::contextMenuEvent(event);
}

// set_prefilled_text() already turns drops off for a remembered text; ignoring the event here and
// in dropEvent() keeps the rule if drops are turned on again meanwhile.
void PasswordLineEdit::dragEnterEvent(QDragEnterEvent* event) {
  if (prefilled_) {
    event->ignore();
    return;
  }
  LineEdit::dragEnterEvent(event);
}

void PasswordLineEdit::dropEvent(QDropEvent* event) {
  if (prefilled_) {
    event->ignore();
    return;
  }
  LineEdit::dropEvent(event);
}

SearchLineEdit::SearchLineEdit(QWidget* parent) : LineEdit(parent) {
  setClearButtonEnabled(true);
  setPlaceholderText(QStringLiteral("Search"));
  QAction* go = addAction(icon(Icon::search), QLineEdit::TrailingPosition);
  go->setObjectName(QStringLiteral("vl_search_go"));
  connect(go, &QAction::triggered, this, [this] { Q_EMIT search_requested(text()); });
  connect(this, &QLineEdit::returnPressed, this, [this] { Q_EMIT search_requested(text()); });
  on_theme(this, [go] { go->setIcon(icon(Icon::search)); });
}

ComboBox::ComboBox(QWidget* parent, bool editable) : QComboBox(parent) {
  ensure_input_guard();
  setEditable(editable);
  setMinimumHeight(33);
  restyle();
  on_theme(this, [this] { restyle(); });
}

void ComboBox::restyle() {
  const KitColours c = colours(this);
  setStyleSheet(
      QStringLiteral(
          "QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 5px; padding: 0 10px; }"
          "QComboBox:hover { background: %4; }"
          "QComboBox::drop-down { border: none; width: 22px; }"
          "QComboBox QAbstractItemView { background: %5; color: %2; border: 1px solid %3;"
          " selection-background-color: %6; selection-color: #ffffff; outline: none; }")
          .arg(css(c.input), css(c.text), css(c.border), css(c.surface_hover), css(c.surface), css(theme().accent())));
}

CheckBox::CheckBox(const QString& text, QWidget* parent) : QCheckBox(text, parent) {
  setCursor(Qt::PointingHandCursor);
  restyle();
  on_theme(this, [this] { restyle(); });
}

void CheckBox::restyle() {
  // The indicator keeps the style's own check mark; the palette gives it the kit's colours.
  const KitColours c = colours(this);
  QPalette p = palette();
  p.setColor(QPalette::WindowText, c.text);
  p.setColor(QPalette::Base, c.input);
  p.setColor(QPalette::Text, c.text);
  p.setColor(QPalette::Highlight, theme().accent());
  p.setColor(QPalette::Window, c.window);
  setPalette(p);
}

SwitchButton::SwitchButton(QWidget* parent, const QString& on_text, const QString& off_text)
    : QAbstractButton(parent), on_text_(on_text), off_text_(off_text) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setText(off_text_);
  connect(this, &QAbstractButton::toggled, this, [this](bool on) { setText(on ? on_text_ : off_text_); });
  on_theme(this, [this] { update(); });
}

void SwitchButton::set_texts(const QString& on_text, const QString& off_text) {
  on_text_ = on_text;
  off_text_ = off_text;
  setText(isChecked() ? on_text_ : off_text_);
  // Makes the layout ask sizeHint() again, since the text that is not shown now may be the wider
  // one.
  updateGeometry();
}

// Reserves room for the wider text, so toggling does not change the width. Texts 18 and 22 px wide
// give 40 + 8 + 22 = 70; two empty ones leave just the 40 px track.
QSize SwitchButton::sizeHint() const {
  const QFontMetrics fm(font());
  const int text_w = std::max(fm.horizontalAdvance(on_text_), fm.horizontalAdvance(off_text_));
  return {40 + (text_w > 0 ? 8 + text_w : 0), std::max(22, fm.height() + 4)};
}

void SwitchButton::paintEvent(QPaintEvent*) {
  const KitColours c = colours(this);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The half-pixel offsets let the 1 px outline fall on whole pixels: 39 wide from 0.5, it covers
  // the 40 px that sizeHint() counts. At a height of 22 the track starts at y = 1.5.
  const QRectF track(0.5, (height() - 20) / 2.0 + 0.5, 39, 19);
  const QColor accent = theme().accent();
  const bool on = isChecked();
  p.setPen(on ? QPen(accent) : QPen(c.subtle));
  p.setBrush(on ? (isEnabled() ? accent : c.border) : Qt::transparent);
  p.drawRoundedRect(track, 9.5, 9.5);
  const qreal r = 6;
  const QPointF knob(on ? track.right() - 10 : track.left() + 10, track.center().y());
  p.setPen(Qt::NoPen);
  p.setBrush(on ? QColor(Qt::white) : c.subtle);
  p.drawEllipse(knob, r, r);
  p.setPen(isEnabled() ? c.text : c.subtle);
  // 48 is the 40 px track plus the 8 px gap, so it must change together with the numbers in
  // sizeHint().
  p.drawText(QRectF(48, 0, width() - 48, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

SegmentedWidget::SegmentedWidget(QWidget* parent)
    : QWidget(parent), row_(new QHBoxLayout(this)), group_(new QButtonGroup(this)) {
  row_->setContentsMargins(0, 0, 0, 0);
  row_->setSpacing(0);
  group_->setExclusive(true);
  connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
    if (id >= 0 && id < keys_.size()) Q_EMIT current_item_changed(keys_.at(id));
  });
  on_theme(this, [this] { restyle(); });
}

QPushButton* SegmentedWidget::add_item(const QString& key, const QString& text) {
  auto* b = new QPushButton(text, this);
  b->setObjectName(QStringLiteral("vl_segment_") + key);
  b->setCheckable(true);
  b->setMinimumHeight(30);
  b->setCursor(Qt::PointingHandCursor);
  // The id is the key's index in keys_, taken before the key is appended: 0 for the first item, 1
  // for the second. Lookups in both directions rest on this, so buttons and keys must be added in
  // step.
  group_->addButton(b, static_cast<int>(keys_.size()));
  keys_.append(key);
  row_->addWidget(b);
  // setChecked() does not raise idClicked, so the first item becomes the choice without
  // current_item_changed; an owner reads it from current_item().
  if (keys_.size() == 1) b->setChecked(true);
  b->installEventFilter(this);
  fit(b);
  restyle();
  return b;
}

// Without this width an item would grow when chosen and push its neighbours aside. A text 50 px
// wide in bold gives 50 + 28 + 2 = 80. The numbers must follow the padding and border in
// restyle().
void SegmentedWidget::fit(QPushButton* b) {
  QFont bold = b->font();
  bold.setWeight(QFont::DemiBold);
  // 14 px of padding each side and the 1 px border, as the sheet draws them.
  b->setMinimumWidth(QFontMetrics(bold).horizontalAdvance(b->text()) + 2 * 14 + 2);
}

bool SegmentedWidget::eventFilter(QObject* watched, QEvent* event) {
  // A new font changes the text's width, so the item is measured again. fit() sets only a minimum
  // width and so causes no further FontChange.
  if (event->type() == QEvent::FontChange)
    if (auto* b = qobject_cast<QPushButton*>(watched); b && group_->buttons().contains(b)) fit(b);
  return QWidget::eventFilter(watched, event);
}

// An unknown key or the item already chosen is ignored without a signal. Otherwise the signal
// follows setChecked(), so a slot that calls current_item() gets the new key.
void SegmentedWidget::set_current_item(const QString& key) {
  const auto i = keys_.indexOf(key);
  if (i < 0) return;
  QAbstractButton* b = group_->button(static_cast<int>(i));
  if (b->isChecked()) return;
  b->setChecked(true);
  Q_EMIT current_item_changed(key);
}

QString SegmentedWidget::current_item() const {
  const int id = group_->checkedId();
  return id >= 0 && id < keys_.size() ? keys_.at(id) : QString();
}

QPushButton* SegmentedWidget::item(const QString& key) const {
  const auto i = keys_.indexOf(key);
  return i < 0 ? nullptr : qobject_cast<QPushButton*>(group_->button(static_cast<int>(i)));
}

// Set on the container, the sheet cascades to the buttons, so they need no theme hook of their
// own. The constructor only connects; the first call comes from add_item().
void SegmentedWidget::restyle() {
  const KitColours c = colours(this);
  setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; padding: 0 14px; }"
                               "QPushButton:hover { background: %4; }"
                               "QPushButton:checked { background: %5; color: %6; border-color: %5; font-weight: 600; }")
                    .arg(css(c.surface), css(c.text), css(c.border), css(c.surface_hover), css(theme().accent()),
                         css(text_on(theme().accent()))));
}

SmoothScrollArea::SmoothScrollArea(QWidget* parent)
    : QScrollArea(parent), glide_(new QPropertyAnimation(verticalScrollBar(), "value", this)) {
  ensure_input_guard();
  glide_->setDuration(GLIDE_MS);
  glide_->setEasingCurve(QEasingCurve::OutCubic);
  // -1 means that no glide is under way. finished() comes when a glide reaches its end, not when
  // stop() cuts it short, so the target outlives the stop() in wheelEvent().
  connect(glide_, &QPropertyAnimation::finished, this, [this] { target_ = -1; });
}

void SmoothScrollArea::wheelEvent(QWheelEvent* event) {
  QScrollBar* bar = verticalScrollBar();
  const int delta = event->angleDelta().y();
  if (delta == 0 || (event->modifiers() & Qt::ShiftModifier) || bar->maximum() <= bar->minimum()) {
    QScrollArea::wheelEvent(event);
    return;
  }
  // Counting from the end of a running glide lets quick notches add up: with the bar at 20 on its
  // way to 60, another 60 px step down aims at 120, not 80.
  const int from = target_ >= 0 ? target_ : bar->value();
  // One usual wheel notch is a delta of 120. With a single step of 20, a delta of -120 gives -60,
  // and subtracting that moves the bar 60 down. Multiplying before dividing keeps partial notches:
  // a delta of 60 gives 30.
  const int step = bar->singleStep() * 3 * delta / 120;
  // Without the clamp, notches past an edge would pile up in target_, and turning back would first
  // have to undo them.
  target_ = std::clamp(from - step, bar->minimum(), bar->maximum());
  glide_->stop();
  // The new glide starts where the bar stands now, not at the old target, so the content does not
  // jump when a glide is cut short.
  glide_->setStartValue(bar->value());
  glide_->setEndValue(target_);
  glide_->start();
  event->accept();
}

}  // namespace velmora::ui::kit
