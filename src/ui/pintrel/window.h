#pragma once

// The scalper's own top-level window: a tab strip (Home, Option Chain, TradeBook), the Settings,
// Analytics, Activity Logs and back-to-the-shell buttons, the book chip, a stack of the ticket,
// chain, Settings and Logs pages, and two holder windows of its own (the trade book and the
// analytics view). One 200 ms timer refreshes the chain page while it shows and the book while its
// holder is open; the ticket and the Logs page run their own timers.
//
// It stays hidden until the tool's first price (2.5 s at most). Closing asks first while legs are
// open or calls are still out, stops the timers, waits for the pages' workers on one budget and
// then emits `closed`; a closed window never reacts to the service or the theme again.

#include "ui/kit/widgets.h"
#include "ui/screen.h"

#include <QPointer>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

class QLabel;
class QStackedWidget;
class QTimer;

namespace velmora::runtime {
class PintrelService;
}
namespace velmora::ui {
class LegNotices;
}
namespace velmora::ui::kit {
class InfoBar;
}
namespace velmora::ui::wendrel {
class AnalyticsView;
}

namespace velmora::ui::pintrel {

class BookPanel;
class ChainPanel;
class ScalperDashboard;
class ScalperLogsPage;
class SettingsPanel;

inline const QString CLOSE_WITH_OPEN_TITLE = QStringLiteral("Close Pintrel?");
inline const QString CLOSE_WITH_OPEN_TEXT = QStringLiteral(
    "Positions are still open. While Pintrel is closed it stops watching their stop-loss, target and "
    "global rules until you open it again (orders already parked at the broker stay there).\n\n"
    "Close the window anyway?");
inline const QString CLOSE_WITH_WORKING_TEXT = QStringLiteral(
    "An order of Pintrel is still working at the broker. While Pintrel is closed nothing watches it: "
    "if it fills, its stop-loss, target and global rules wait until you open Pintrel again.\n\n"
    "Close the window anyway?");
// The close question: the reason asked, then the entries still waiting at a broker, one a line.
using ui::close_question;
inline const QString CLOSE_WHILE_PLACING_TEXT = QStringLiteral(
    "Orders are still going out to the broker. If you close now they are placed all the same, but "
    "Pintrel will not watch their stop-loss, target and global rules until you open it again.\n\n"
    "Close the window anyway?");

// An icon button that can be lit like a selected tab; the light is painted, so it survives every
// restyle.
class PageButton : public kit::TransparentToolButton {
  Q_OBJECT
 public:
  explicit PageButton(kit::Icon icon, QWidget* parent = nullptr);
  bool is_active() const { return active_; }
  void set_active(bool active);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool active_ = false;
};

class PintrelWindow : public QWidget {
  Q_OBJECT
 public:
  static constexpr QSize DESIGNED_SIZE{1356, 724};
  static constexpr int TICK_MS = 200;
  static constexpr int PRIME_WAIT_MS = 2500;
  static constexpr int PRIME_POLL_MS = 50;
  static constexpr int SHUTDOWN_WAIT_MS = 3000;
  static constexpr int BOOK_MIN_W = 900;
  static constexpr int BOOK_H = 420;
  static constexpr int NOTICE_MS = 6000;

  // Without a ticket the window builds its own over the service.
  explicit PintrelWindow(std::shared_ptr<runtime::PintrelService> service, ScalperDashboard* dashboard = nullptr,
                         QWidget* parent = nullptr);
  ~PintrelWindow() override;

  runtime::PintrelService& svc() const { return *svc_; }

  // ---- lifecycle ----
  // `start` while hidden, then shown, raised and activated at the first price or at the deadline;
  // then `on_shown` (a failure there is logged and ignored).
  void open(std::function<void()> on_shown = {}, int wait_ms = PRIME_WAIT_MS);
  // The milliseconds open's deadline is measured in (a steady clock by default; a test drives its
  // own). Set before open.
  void set_clock(std::function<qint64()> now_ms) { now_ms_ = std::move(now_ms); }
  void start();
  void stop();

  // ---- routing ----
  void show_route(const QString& key);
  void show_settings();
  void show_logs();
  void open_logs_window() { show_logs(); }
  void open_book_window(bool show = true);
  void close_book_window();
  void open_analytics_window();
  void show_shell();
  // Invokable: the ticket asks for a refit through the meta-object system when its floors grow.
  Q_INVOKABLE void fit_to_content(bool keep_height = true);
  void refresh_mode_chip();
  // The route of the page on screen: home, chain, settings or logs.
  QString current_route() const;

  // Esc: closes the open dialog of the window when there is one, else the window (which asks).
  void escape();
  // A dialog of the window on screen (the trade book's Edit, Partial Exit, Manually Closed).
  QWidget* open_dialog() const;

  // ---- closing ----
  void close_without_asking();
  // How the close question is answered; the kit's message box over this window by default.
  using Ask = AskClose;
  void set_ask(Ask ask) { ask_ = std::move(ask); }
  bool asking() const { return close_.asking; }
  bool closing_done() const { return close_.closed; }
  // What the close question asks about: open legs of either book, an order of the tool still
  // working at a broker (an entry resting unfilled included), or any call of any page, pop-out or
  // strip still out.
  bool has_open_legs() const;
  bool has_working_orders() const;
  // The tool's entries still waiting at a broker, one line per kind of order with the accounts it
  // waits on, e.g. "BUY NIFTY 22 Dec 23500 CE, LIMIT at 100.00: Dhan 1100001, Zerodha ZR1234".
  QStringList resting_entries() const;
  bool calls_in_flight() const;
  // A service notice: a toast in the window's notice band (one the trader must act on with its sound,
  // kept until closed) and the ticket's status line. Its bar, none once the window is closed.
  kit::InfoBar* show_notice(const QString& level, const QString& title, const QString& message);
  // Toasts shown by `show_notice`, newest last (tests).
  const QStringList& notices_shown() const { return notices_shown_; }
  // The legs' alarms of the window (tests set the pace of its differences' read).
  LegNotices* leg_notices() const { return leg_notices_; }

  // ---- parts ----
  ScalperDashboard* dashboard = nullptr;
  ChainPanel* chain = nullptr;
  BookPanel* book = nullptr;
  SettingsPanel* settings = nullptr;
  ScalperLogsPage* logs = nullptr;
  QPointer<wendrel::AnalyticsView> analytics;
  kit::SegmentedWidget* pivot = nullptr;
  QStackedWidget* stack = nullptr;
  PageButton* settings_btn = nullptr;
  PageButton* logs_btn = nullptr;
  kit::TransparentToolButton* analytics_btn = nullptr;
  kit::TransparentToolButton* home_btn = nullptr;
  QLabel* mode_chip = nullptr;

  QWidget* book_holder() const { return book_holder_; }
  QWidget* book_window() const { return book_window_; }
  QWidget* analytics_holder() const { return analytics_holder_; }
  QTimer* timer() const { return timer_; }
  int ticks() const { return ticks_; }
  bool running() const { return started_; }

 Q_SIGNALS:
  void closed();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void build_header(class QHBoxLayout* row);
  void tick();
  void light(const QString& key);
  void restore_tab();
  void chain_follows_symbol();
  void load_chain();
  void settings_changed(const QString& what);
  void say(const QString& text);
  void style();
  void restyle();
  void style_book_holder();
  qint64 now_ms() const;
  void prime_check(std::function<void()> on_shown, qint64 deadline_ms);
  void reveal(const std::function<void()>& on_shown);
  void repaint_now();

  std::shared_ptr<runtime::PintrelService> svc_;
  std::map<QString, QWidget*> panels_;
  QPointer<QWidget> book_holder_;
  QPointer<QWidget> book_window_;
  QPointer<QWidget> analytics_holder_;
  QTimer* timer_ = nullptr;
  Ask ask_;
  ToolClose close_;
  std::function<qint64()> now_ms_;
  bool routing_ = false;
  bool fitted_ = false;
  bool started_ = false;
  bool shown_ = false;
  int ticks_ = 0;
  QMetaObject::Connection theme_link_;
  QMetaObject::Connection chip_link_;
  QStringList notices_shown_;
  // The service's news and the legs' standing alarms.
  LegNotices* leg_notices_ = nullptr;
};

}  // namespace velmora::ui::pintrel
