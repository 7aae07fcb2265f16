/*
 * Gives the tools' windows their shared wording, sizing and closing rules. A leg's attribute map
 * becomes a contract name in display_symbol; the account is added to it, and the resulting lines
 * of waiting entries and differing positions are joined under a reason by close_question. Sizing
 * starts from a screen's available area: fit_to_screen sets a first floor and size, then an event
 * filter owned by the window keeps the floor in step with the layout. close_tool_window decides a
 * close from a ToolClose that the caller keeps between events, so the same object has to come back
 * on the next close.
 */
#include "ui/screen.h"

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "engine/runtime_engine.h"
#include "runtime/discretionary_app_service.h"
#include "runtime/position_differences.h"
#include "runtime/tool_rows.h"

#include <QCloseEvent>
#include <QEvent>
#include <QTimer>
#include <QGuiApplication>
#include <QPointer>
#include <QLocale>
#include <QRect>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

namespace velmora::ui {
namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month names are fixed English ones, whatever the locale. Callers check isValid first: an
// invalid QDate has month 0, which would index before the array.
QString day_month(const QDate& d) {
  return QStringLiteral("%1 %2").arg(d.day(), 2, 10, QLatin1Char('0')).arg(QLatin1String(MONTHS[d.month() - 1]));
}

QString upper_trimmed(const std::string& s) { return QString::fromStdString(s).trimmed().toUpper(); }

}  // namespace

// Seconds are ignored, so 12:00:59 still reads "noon". Hours 0 and 12 both show as 12: 00:05 gives
// "12:05 am" and 12:30 gives "12:30 pm".
QString clock(const QTime& t) {
  if (!t.isValid()) return {};
  if (t.hour() == 0 && t.minute() == 0) return QStringLiteral("midnight");
  if (t.hour() == 12 && t.minute() == 0) return QStringLiteral("noon");
  const int h12 = t.hour() % 12 == 0 ? 12 : t.hour() % 12;
  return QStringLiteral("%1:%2 %3")
      .arg(h12)
      .arg(t.minute(), 2, 10, QLatin1Char('0'))
      .arg(t.hour() < 12 ? QStringLiteral("am") : QStringLiteral("pm"));
}

QString clock(const std::optional<QDateTime>& when) {
  if (!when || !when->isValid()) return {};
  return clock(when->time());
}

std::optional<QSize> usable_size(const QRect& available) {
  if (available.width() <= 0 || available.height() <= 0) return std::nullopt;
  // An area of 1366x728 leaves 1366x680 once the 48 pixels for the frame are taken off. The lower
  // bounds of 320 and 240 can exceed a tiny area, so the result is not certain to fit inside it.
  return QSize(std::max(320, available.width() - FRAME_MARGIN.width()),
               std::max(240, available.height() - FRAME_MARGIN.height()));
}

std::optional<QSize> available_size(const QWidget* window) {
  QScreen* screen = window ? window->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return usable_size(screen->availableGeometry());
}

// With 1366x680 usable, a preferred 1356x724 and a minimum of 900x700, the floor becomes 900x680
// and the size 1356x680. Without a screen to measure, both sizes pass through as given. The size
// is raised to the floor last, so a preferred size below the minimum cannot win.
Fit fit_sizes(const std::optional<QSize>& available, const QSize& preferred, const QSize& minimum) {
  if (!available) return {minimum, preferred};
  // The floor is clamped first: a floor larger than the screen would leave no way to shrink the window.
  const QSize floor(std::min(minimum.width(), available->width()), std::min(minimum.height(), available->height()));
  const QSize size(std::max(std::min(preferred.width(), available->width()), floor.width()),
                   std::max(std::min(preferred.height(), available->height()), floor.height()));
  return {floor, size};
}

QSize fit_to_screen(QWidget* window, const QSize& preferred, const QSize& minimum) {
  const Fit fit = fit_sizes(available_size(window), preferred, minimum);
  // The minimum goes first because Qt bounds a resize by the minimum in force: an older, larger
  // one would stop the window from shrinking to the new size.
  window->setMinimumSize(fit.floor);
  window->resize(fit.size);
  return fit.size;
}

bool unminimise(QWidget* window) {
  if (!window) return false;
  const Qt::WindowStates s = window->windowState();
  if (!(s & Qt::WindowMinimized)) return false;
  window->setWindowState((s & ~Qt::WindowMinimized) | Qt::WindowActive);
  return true;
}

void raise_window(QWidget* window) {
  if (!window) return;
  unminimise(window);
  window->show();
  window->raise();
  window->activateWindow();
}

// Builds the name only when the attributes it needs can be read, and otherwise falls back to the
// broker's symbol, so a half-filled name is never shown. Equity needs the underlying alone, a
// future also a valid expiry, an option also a strike other than 0.
QString display_symbol(const SymbolFields& leg) {
  const QString fallback = QString::fromStdString(leg.symbol);
  const QString underlying = upper_trimmed(leg.underlying);
  if (underlying.isEmpty()) return fallback;
  const QString kind = upper_trimmed(leg.option_type);
  if (kind == QLatin1String("EQ") || QString::fromStdString(leg.segment).trimmed() == QLatin1String("equity")) {
    return underlying;
  }
  // Ten characters keep the date part alone, so "2025-12-22T00:00:00" reads as 22 December.
  const QDate day = QDate::fromString(QString::fromStdString(leg.expiry).left(10), Qt::ISODate);
  if (kind == QLatin1String("CE") || kind == QLatin1String("PE")) {
    bool ok = false;
    double strike = QString::fromStdString(leg.strike).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(strike)) strike = 0;
    if (!day.isValid() || strike == 0) return fallback;
    // Six significant digits without trailing zeros: "23500.00" shows as 23500 and "102.50" as
    // 102.5.
    return QStringLiteral("%1 %2 %3 %4").arg(underlying, day_month(day), QString::number(strike, 'g', 6), kind);
  }
  if (kind == QLatin1String("FUT")) {
    if (!day.isValid()) return fallback;
    return QStringLiteral("%1 %2 FUT").arg(underlying, day_month(day));
  }
  return fallback;
}

QString display_symbol(const engine::Trade& trade) {
  SymbolFields leg;
  leg.symbol = trade.symbol;
  // The map may hold an attribute as text or as a number, the strike for instance, so both are
  // turned into text. Seventeen digits carry a double over without loss. A missing key or a value
  // of another type reads as empty, which display_symbol takes as unknown.
  const auto text = [&](const char* key) -> std::string {
    if (!trade.raw.is_object()) return {};
    const auto it = trade.raw.find(key);
    if (it == trade.raw.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return QString::number(it->get<double>(), 'g', 17).toStdString();
    return {};
  };
  leg.underlying = text("underlying");
  leg.option_type = text("option_type");
  leg.segment = text("segment");
  leg.expiry = text("expiry");
  leg.strike = text("strike");
  return display_symbol(leg);
}

QString account_label(const std::string& broker, const std::string& client_id, const std::string& key) {
  return QString::fromStdString(runtime::account_label(broker, client_id, key));
}

QString account_label(runtime::DiscretionaryAppService& svc, const std::string& key) {
  const auto rt = svc.engine().account(key);
  if (!rt) {
    // An account the tool holds no runtime for: named from its key ("<broker>:<client id>").
    const auto colon = key.find(':');
    // The split is at the first colon, so a client id that holds a colon itself stays whole. A key
    // without one is shown as it stands.
    return colon == std::string::npos ? QString::fromStdString(key)
                                      : account_label(key.substr(0, colon), key.substr(colon + 1), key);
  }
  return account_label(rt->broker, rt->client_id, key);
}

QString account_label(const engine::Trade& leg) { return account_label(leg.broker, leg.client_id, leg.account_key); }

QString leg_on(const engine::Trade& leg) { return display_symbol(leg) + QStringLiteral(" on ") + account_label(leg); }

// Reads the legs with working orders, fetches their orders in one call, and groups the entries
// still waiting by the words that describe them. Two orders share a line when their text is the
// same, so prices count as equal once they agree to two decimals.
QStringList resting_entries(runtime::DiscretionaryAppService& svc) {
  engine::Ledger::TradeQuery q;
  q.app_type = svc.app_type();
  auto& ledger = svc.ledger();
  const auto legs = ledger.trades_with_working_orders(q);
  std::vector<std::string> ids;
  for (const auto& leg : legs) ids.push_back(leg.id);
  const auto orders = ledger.orders_for_trades(ids);
  // What waits, and on which accounts with how many orders each, in the order first met.
  std::vector<std::pair<QString, std::vector<std::pair<QString, int>>>> kinds;
  for (const auto& leg : legs) {
    const auto it = orders.find(leg.id);
    if (it == orders.end()) continue;
    for (const auto& o : it->second) {
      // A leg can have orders with another purpose or ones already finished; neither is an entry
      // that may still fill.
      if (o.purpose != "entry" || (o.status != "created" && o.status != "sent" && o.status != "open")) continue;
      QString what = QString::fromStdString(o.direction).toUpper() + QLatin1Char(' ') + display_symbol(leg) +
                     QStringLiteral(", ") + QString::fromStdString(o.order_type);
      // A price or trigger of 0 or less is left out of the words, and so out of the grouping too.
      if (o.price > 0) what += QStringLiteral(" at ") + QString::number(o.price, 'f', 2);
      if (o.trigger_price > 0) what += QStringLiteral(" trigger ") + QString::number(o.trigger_price, 'f', 2);
      auto kind = std::find_if(kinds.begin(), kinds.end(), [&](const auto& k) { return k.first == what; });
      // insert returns the new element's position. The reference to its counts is taken after
      // this, because the insert may move the vector's elements.
      if (kind == kinds.end()) kind = kinds.insert(kinds.end(), {what, {}});
      // The account comes from the order, not from its leg.
      const QString account = account_label(svc, o.account_key);
      auto& counts = kind->second;
      auto n = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == account; });
      if (n == counts.end())
        counts.emplace_back(account, 1);
      else
        ++n->second;
    }
  }
  QStringList out;
  for (auto& [what, counts] : kinds) {
    // Accounts in name order: the legs of one press are saved in whatever order their sends ended.
    std::sort(counts.begin(), counts.end());
    QStringList accounts;
    for (const auto& [account, n] : counts)
      accounts << (n > 1 ? account + QStringLiteral(" (%1 orders)").arg(n) : account);
    out << what + QStringLiteral(": ") + accounts.join(QStringLiteral(", "));
  }
  return out;
}

QString position_fix(const engine::Trade& leg) {
  // The object check comes first because value() throws on JSON of any other type. A missing or
  // non-text correction ends as an empty string, which position_remedy turns into the advice to
  // review.
  const auto fix = leg.raw.is_object() ? leg.raw.value("positionCorrection", engine::Json()) : engine::Json();
  return fix.is_string() ? QString::fromStdString(fix.get<std::string>()).trimmed() : QString();
}

QString position_remedy(const engine::Trade& leg) {
  const QString fix = position_fix(leg);
  return fix.isEmpty() ? QStringLiteral("review it at the broker") : fix + QStringLiteral(" at the broker puts it right");
}

QStringList difference_lines(const std::vector<engine::Trade>& legs) {
  QStringList out;
  for (const auto& leg : legs) out << leg_on(leg) + QStringLiteral(": ") + position_remedy(leg);
  return out;
}

QStringList position_differences(runtime::DiscretionaryAppService& svc) {
  return difference_lines(svc.position_differences());
}

// An empty list here means either that no position differs or that the read failed; only the log
// tells them apart. The overload that takes a service has no such catch and lets a failure
// through.
QStringList position_differences(engine::Ledger& ledger) {
  try {
    return difference_lines(runtime::position_differences(ledger));
  } catch (const std::exception& e) {
    VL_WARN("app", "reading the position differences failed: {}", e.what());
    return {};
  }
}

QString differences_text(const QStringList& lines, const QString& aside) {
  return QStringLiteral("The broker's position differs from the legs here") + aside + QStringLiteral(":\n") +
         lines.join(QLatin1Char('\n'));
}

QString close_question(const QString& reason, const QStringList& resting, const QStringList& differs) {
  // With nothing to add the reason goes back unchanged, so an empty one stays empty, and
  // close_tool_window takes that as nothing to ask.
  if (resting.isEmpty() && differs.isEmpty()) return reason;
  static const QString ask = QStringLiteral("\n\nClose the window anyway?");
  // The closing sentence is cut from the reason and put back after the lists, so it appears once
  // and at the end. A reason that does not end with it is kept whole.
  QString head = reason.endsWith(ask) ? reason.left(reason.size() - ask.size()) : reason;
  QStringList parts;
  if (!head.isEmpty()) parts << head;
  if (!resting.isEmpty()) parts << QStringLiteral("Still waiting at the broker:\n") + resting.join(QLatin1Char('\n'));
  if (!differs.isEmpty()) parts << differences_text(differs, QStringLiteral(" (closing does not change it)"));
  return parts.join(QStringLiteral("\n\n")) + ask;
}

namespace {
// The floor a window is held to: the one it was given, raised to what its layout needs (every
// button at the width of its words, nothing laid over another), so neither can be squeezed away.
class MinimumHold : public QObject {
 public:
  // given_ is read once, before the floor is first raised, so the floor can come down again when
  // the contents shrink. Given 300x200 and a layout that needs 340x180, the floor is 340x200; if
  // the need drops to 280x180 it returns to 300x200. The window is the parent and deletes the
  // hold.
  explicit MinimumHold(QWidget* window) : QObject(window), window_(window), given_(window->minimumSize()) {
    window->installEventFilter(this);
    follow_floor();
  }

 protected:
  // Watches without consuming: it returns false on every path, so the window still handles the
  // event. On a show the floor is updated before keep_inside_screen, which uses the minimum size
  // as its lower bound.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != window_) return false;
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) follow_floor();
    if (event->type() == QEvent::Show) keep_inside_screen(window_);
    if (event->type() != QEvent::Resize && event->type() != QEvent::LayoutRequest && event->type() != QEvent::Show)
      return false;
    // One correction is queued at a time, however many resizes and layout requests arrive before
    // it runs.
    if (pending_) return false;
    const QSize floor = window_->minimumSize();
    if (window_->width() >= floor.width() && window_->height() >= floor.height()) return false;
    pending_ = true;
    // A maximised or full-screen window is held too: a size below its floor is none the screen gave
    // it (the floor fits the screen), and its buttons would be cut all the same.
    QTimer::singleShot(0, this, [this] {
      // The flag drops before the resize so that the events it causes can queue another
      // correction. Floor and size are read afresh, since both may have changed since the event;
      // if the window is large enough by now, nothing is done.
      pending_ = false;
      follow_floor();
      const QSize held = window_->size().expandedTo(window_->minimumSize());
      if (held == window_->size()) return;
      if (window_->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        window_->setWindowState(window_->windowState() & ~(Qt::WindowMaximized | Qt::WindowFullScreen));
      window_->resize(held);
    });
    return false;
  }

 private:
  void follow_floor() {
    const QSize floor = given_.expandedTo(window_->minimumSizeHint());
    if (floor != window_->minimumSize()) window_->setMinimumSize(floor);
  }

  QWidget* window_;
  QSize given_;
  bool pending_ = false;
};
}  // namespace

void keep_inside_screen(QWidget* window) {
  if (!window || (window->windowState() & (Qt::WindowFullScreen | Qt::WindowMinimized))) return;
  QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
  auto room = available_size(window);
  if (!screen || !room) return;
  // A maximised one takes the available area where a window manager maximises it; where none does
  // (a bare X server) it is cut to that area, never past it.
  // Otherwise a frame the window system draws around it takes its room too.
  if (window->windowState() & Qt::WindowMaximized) {
    room = screen->availableGeometry().size();
  } else {
    const QSize framing = window->frameGeometry().size() - window->size();
    room = room->boundedTo(screen->availableGeometry().size() - framing);
  }
  // The floor is applied after the room, so it wins when the two conflict.
  const QSize size = window->size().boundedTo(*room).expandedTo(window->minimumSize());
  if (size != window->size()) window->resize(size);
  // The frame within the available area each way it fits, and over all of it each way it does not
  // (a window's position is its frame's).
  const QRect area = screen->availableGeometry();
  const QSize frame = window->frameGeometry().size() - window->size() + size;
  // The two ends swap when the frame is longer than the room. In an area from 0 to 700, a frame of
  // 600 may start at 0 to 100, so 150 becomes 100; one of 800 may start at -100 to 0, so 50
  // becomes 0 and the area stays covered.
  const auto inside = [](int at, int start, int room, int extent) {
    const int a = start, b = start + room - extent;
    return std::clamp(at, std::min(a, b), std::max(a, b));
  };
  const QPoint at(inside(window->pos().x(), area.left(), area.width(), frame.width()),
                  inside(window->pos().y(), area.top(), area.height(), frame.height()));
  if (at != window->pos()) window->move(at);
}

// Call it after the window's own minimum is set: that value is the one kept as given, and a
// different minimum set later is replaced at the next layout request or show.
void hold_minimum_size(QWidget* window) {
  if (window) new MinimumHold(window);
}

// Returns true only from the call that ran shut_down, so the caller's finishing steps happen once;
// a later close is accepted but returns false.
bool close_tool_window(QWidget& window, QCloseEvent& event, ToolClose& state, const char* tool, const QString& title,
                       const std::function<QString()>& question, const AskClose& ask,
                       const std::function<void()>& shut_down) {
  if (state.closed) {
    event.accept();
    return false;
  }
  if (state.asking) {
    event.ignore();
    return false;
  }
  // A forced close does not even evaluate the question. A missing `ask` counts as a yes.
  if (const QString text = state.force ? QString() : question(); !text.isEmpty()) {
    state.asking = true;
    // Events handled while the question is up may delete the window. `state` can be a member of
    // it, as in PintrelWindow, so after that neither is touched and the call just returns.
    const QPointer<QWidget> self(&window);
    const bool yes = ask ? ask(&window, title, text) : true;
    if (!self) return false;
    state.asking = false;
    if (!yes) {
      event.ignore();
      return false;
    }
  }
  try {
    shut_down();
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("ui", e.what(), "{}: shutting the window down failed", tool);
  } catch (...) {
    VL_ERROR("ui", "{}: shutting the window down failed", tool);
  }
  VL_INFO("ui", "{}: window closed", tool);
  state.closed = true;
  event.accept();
  return true;
}

}  // namespace velmora::ui
