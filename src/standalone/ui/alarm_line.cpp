#include "standalone/ui/alarm_line.h"

#include "base/log.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/value.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/style.h"
#include "ui/kit/kit_theme.h"

#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <vector>

namespace velmora::standalone::ui {

namespace {

// One danger as the alarm says it: its kind, its contract and what it means for the trader.
struct Danger {
  QString name, words, whole;
};
// Dangers of one kind, said under one head.
struct Kind {
  QString head;
  std::vector<Danger> dangers;
};

// The alarm read back into its banners ("!! HEAD - one; two !! !! HEAD - three !!"), each danger's
// contract told from its words by the contracts of the book. An alarm in any other shape stays
// one banner, said as it is.
std::vector<Kind> kinds_of(const QString& alarm, const QStringList& names) {
  static const QString open = QStringLiteral("!! "), close = QStringLiteral(" !!");
  if (alarm.isEmpty()) return {};
  if (!alarm.startsWith(open) || !alarm.endsWith(close) || alarm.size() <= open.size() + close.size())
    return {Kind{QString(), {Danger{QString(), QString(), alarm}}}};
  std::vector<Kind> out;
  const QString body = alarm.mid(open.size(), alarm.size() - open.size() - close.size());
  for (const QString& banner : body.split(QStringLiteral(" !! !! "))) {
    const qsizetype dash = banner.indexOf(QStringLiteral(" - "));
    Kind k;
    k.head = dash < 0 ? QString() : banner.left(dash);
    const QString rest = dash < 0 ? banner : banner.mid(dash + 3);
    // The contract that `at` in `rest` starts with; empty when none does.
    const auto contract_at = [&](qsizetype at) {
      QString found;
      for (const QString& n : names)
        if (n.size() > found.size() && QStringView(rest).mid(at).startsWith(n + QLatin1Char(' '))) found = n;
      return found;
    };
    // Dangers are joined by "; ", which their words may hold too: a join is one only where a
    // contract follows it.
    qsizetype from = 0;
    while (from <= rest.size()) {
      qsizetype end = rest.indexOf(QStringLiteral("; "), from);
      while (end >= 0 && contract_at(end + 2).isEmpty()) end = rest.indexOf(QStringLiteral("; "), end + 2);
      const QString said = rest.mid(from, end < 0 ? -1 : end - from);
      Danger d{contract_at(from), QString(), said};
      if (!d.name.isEmpty()) d.words = said.mid(d.name.size() + 1);
      k.dangers.push_back(std::move(d));
      if (end < 0) break;
      from = end + 2;
    }
    out.push_back(std::move(k));
  }
  return out;
}

// A kind's banner: its head with the count, then each danger, contracts with the same words said
// once ("NIFTY 22500 CE, NIFTY 22600 CE - each: ...").
QString banner(const QString& head, const std::vector<Danger>& dangers) {
  std::vector<std::pair<QStringList, QString>> said;  // contracts, words
  QStringList parts;
  for (const Danger& d : dangers) {
    if (d.name.isEmpty()) {
      said.emplace_back(QStringList(), d.whole);
      continue;
    }
    auto same = std::find_if(said.begin(), said.end(),
                             [&](const auto& s) { return !s.first.isEmpty() && s.second == d.words; });
    if (same == said.end())
      said.emplace_back(QStringList{d.name}, d.words);
    else
      same->first << d.name;
  }
  for (const auto& [contracts, words] : said) {
    if (contracts.isEmpty())
      parts << words;
    else if (contracts.size() == 1)
      parts << contracts.front() + QLatin1Char(' ') + words;
    else
      parts << contracts.join(QStringLiteral(", ")) + QStringLiteral(" - each: ") + words;
  }
  QString h = head;
  if (dangers.size() > 1) h += QStringLiteral(" (%1)").arg(dangers.size());
  return QStringLiteral("!! ") + (h.isEmpty() ? QString() : h + QStringLiteral(" - ")) +
         parts.join(QStringLiteral("; ")) + QStringLiteral(" !!");
}

// The first `shown` dangers, in the alarm's order, each kind under its banner.
QStringList banners(const std::vector<Kind>& kinds, std::size_t shown) {
  QStringList out;
  for (const Kind& k : kinds) {
    if (shown == 0) break;
    const std::size_t n = std::min(shown, k.dangers.size());
    out << banner(k.head, std::vector<Danger>(k.dangers.begin(), k.dangers.begin() + static_cast<qsizetype>(n)));
    shown -= n;
  }
  return out;
}

// The dangers after the first `shown`, by kind: each kind with its contracts, or with its count
// alone when `contracts` is false.
QString folded_part(const std::vector<Kind>& kinds, std::size_t shown, bool contracts) {
  std::vector<std::pair<QString, QStringList>> rest;  // head, contracts
  std::size_t count = 0;
  for (const Kind& k : kinds)
    for (const Danger& d : k.dangers) {
      if (shown > 0) {
        --shown;
        continue;
      }
      ++count;
      const QString head = k.head.isEmpty() ? d.whole : k.head;
      auto same = std::find_if(rest.begin(), rest.end(), [&](const auto& r) { return r.first == head; });
      if (same == rest.end()) same = rest.insert(rest.end(), {head, {}});
      if (!d.name.isEmpty()) same->second << d.name;
    }
  QStringList parts;
  for (const auto& [head, names] : rest) {
    if (contracts && !names.isEmpty())
      parts << head + QLatin1Char(' ') + names.join(QStringLiteral(", "));
    else
      parts << QStringLiteral("%1 (%2)").arg(head).arg(std::max<qsizetype>(names.size(), 1));
  }
  return QStringLiteral("!! %1 %2 - click to read them: ")
             .arg(count)
             .arg(count == 1 ? QStringLiteral("more") : QStringLiteral("more dangers")) +
         parts.join(QStringLiteral("; ")) + QStringLiteral(" !!");
}

QRect wrapped(const QFontMetrics& fm, int width, const QString& text) {
  return fm.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignCenter, text);
}

// The height `lines` lines of text take at `fm`.
int room_for(const QFontMetrics& fm, int width, int lines) {
  return wrapped(fm, width, QStringLiteral("x\n").repeated(lines - 1) + QStringLiteral("x")).height();
}

}  // namespace

AlarmLine::AlarmLine(const Scalper& s, QWidget* parent, int lines)
    : StrongBodyLabel(parent), s_(s), timer_(new QTimer(this)), lines_(lines) {
  setObjectName(QStringLiteral("alarmLine"));
  // However long the alarm, it wraps within the window: it never widens it.
  setWordWrap(true);
  setAlignment(Qt::AlignCenter);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  setMinimumWidth(0);
  keep_room(this, lines_);
  // The room holds its lines as they are drawn: the font's line spacing is rounded down.
  const QMargins m = contentsMargins();
  setFixedHeight(room_for(QFontMetrics(font()), 1 << 20, lines_) + m.top() + m.bottom() + 2 * margin());
  timer_->setInterval(REFRESH_MS);
  connect(timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_->start();
  refresh();
}

void AlarmLine::refresh() {
  QString alarm;
  QStringList names;
  try {
    alarm = QString::fromStdString(standing_alarm(s_));
    for (std::size_t i = 0, n = s_.dff.size(); i < n; ++i)
      s_.dff.read(i, [&](const TradeRecord& r) {
        names << QString::fromStdString(r.SYMBOL + " " + strike_label(r.STRIKE) + " " + r.CE_PE);
      });
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "standing alarm not read: {}", e.what());
    return;  // the line keeps what it showed
  }
  const QString sheet =
      QStringLiteral("color: %1;").arg(pnl_colour(false, velmora::ui::kit::theme().is_dark_for(this)).name());
  if (styleSheet() != sheet) setStyleSheet(sheet);
  if (alarm == alarm_ && names == names_) return;
  alarm_ = alarm;
  names_ = names;
  lay_out();
}

void AlarmLine::lay_out() {
  const std::vector<Kind> kinds = kinds_of(alarm_, names_);
  std::size_t total = 0;
  for (const Kind& k : kinds) total += k.dangers.size();
  full_ = banners(kinds, total).join(QStringLiteral("\n\n"));
  const int width = contentsRect().width() - 2 * margin();
  const QFontMetrics fm(font());
  const int room = room_for(fm, width, lines_);
  const auto fits = [&](const QString& t) {
    const QRect r = wrapped(fm, width, t);
    return r.height() <= room && r.width() <= width;
  };
  // The most dangers said whole that leave room to name the kind and contract of every other; the
  // kinds with their counts alone only when even that is too long.
  QString text = banners(kinds, total).join(QLatin1Char(' '));
  std::size_t shown = total;
  if (width > 0 && !fits(text)) {
    bool found = false;
    for (const bool contracts : {true, false}) {
      for (std::size_t k = total; k-- > 0 && !found;) {
        QStringList parts = banners(kinds, k);
        parts << folded_part(kinds, k, contracts);
        const QString t = parts.join(QLatin1Char(' '));
        if (fits(t) || (k == 0 && !contracts)) {
          text = t;
          shown = k;
          found = true;
        }
      }
      if (found) break;
    }
  }
  folded_ = static_cast<int>(total - shown);
  setCursor(folded_ > 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
  if (!toolTip().isEmpty()) setToolTip(QString());
  if (this->text() != text) setText(text);
  if (list_text_ && list_text_->text() != full_) list_text_->setText(full_);
  if (list_ && list_->isVisible() && full_.isEmpty()) list_->hide();
}

void AlarmLine::resizeEvent(QResizeEvent* event) {
  StrongBodyLabel::resizeEvent(event);
  lay_out();
}

void AlarmLine::mouseReleaseEvent(QMouseEvent* event) {
  StrongBodyLabel::mouseReleaseEvent(event);
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && folded_ > 0) open_list();
}

void AlarmLine::open_list() {
  if (list_ == nullptr) {
    list_ = new QFrame(this, Qt::Popup);
    list_->setObjectName(QStringLiteral("alarmList"));
    list_->setFrameShape(QFrame::StyledPanel);
    auto* scroll = new QScrollArea(list_);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    list_text_ = new QLabel(scroll);
    list_text_->setWordWrap(true);
    list_text_->setFont(font());
    list_text_->setStyleSheet(styleSheet());
    list_text_->setMargin(8);
    list_text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    scroll->setWidget(list_text_);
    auto* box = new QVBoxLayout(list_);
    box->setContentsMargins(0, 0, 0, 0);
    box->addWidget(scroll);
  }
  list_text_->setText(full_);
  // Under the line, as wide as it, as tall as the list needs: all of it inside the screen.
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const QRect avail = screen ? screen->availableGeometry() : QRect(0, 0, 1366, 768);
  const int w = std::min(width(), avail.width());
  const int h = std::min(list_text_->heightForWidth(w - 4) + 4, avail.height() * 2 / 3);
  QPoint at = mapToGlobal(QPoint(0, height()));
  at.setX(std::clamp(at.x(), avail.left(), avail.right() + 1 - w));
  at.setY(std::clamp(at.y(), avail.top(), avail.bottom() + 1 - h));
  list_->setGeometry(QRect(at, QSize(w, h)));
  list_->show();
}

}  // namespace velmora::standalone::ui
