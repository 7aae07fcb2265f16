#include "ui/main_window.h"

#include "base/activity_log.h"
#include "base/app_info.h"
#include "base/log.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "shell/order_count.h"
#include "shell/signal_bus.h"
#include "shell/updates.h"
#include "ui/announcements.h"
#include "ui/dialogs.h"
#include "ui/kit/notices.h"
#include "ui/page.h"
#include "ui/page_registry.h"
#include "ui/screen.h"
#include "ui/splash.h"
#include "ui/theme.h"
#include "ui/tool_launcher.h"

#include <algorithm>

#include <QApplication>
#include <QCoreApplication>
#include <QFont>
#include <QFontMetrics>
#include <QShowEvent>
#include <QWindow>
#include <QImage>
#include <QTimer>
#include <QToolButton>

namespace velmora::ui {

MainWindow::MainWindow(std::shared_ptr<shell::AppContext> ctx, QWidget* parent, Clock clock)
    : kit::NavigationWindow(parent),
      ctx_(std::move(ctx)),
      now_(clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTime(); })),
      restart_([] { return shell::restart(); }),
      roll_diary_([] { return base::activity_log().roll_day(); }),
      keeper_(now_()) {
  // Window properties.
  setObjectName(QStringLiteral("main_window"));
  theme::pin_shell_theme(this);
  setWindowTitle(QStringLiteral("%1 %2").arg(QString::fromUtf8(APP_NAME), QString::fromUtf8(APP_VERSION)));
  if (const QString icon = app_icon_path(); !icon.isEmpty()) setWindowIcon(QIcon(icon));
  // A floor that keeps the pages whole (they scroll up and down, never sideways), clamped to the
  // screen so a small one can still hold the window.
  // Its normal size, the one it restores down to, fits that screen too.
  const Fit fit = fit_sizes(available_size(this), QSize(1280, 760), QSize(MIN_WIDTH, MIN_HEIGHT));
  setMinimumSize(fit.floor);
  resize(fit.size);

  // The seven pages; the issues that build them register their factories, the rest show empty.
  shell::AppContext* c = ctx_.get();
  launcher_ = make_page(QStringLiteral("launcher"), QStringLiteral("Home"), c, this);
  brokers_ = make_page(QStringLiteral("brokers"), QStringLiteral("Brokers"), c, this);
  orders_ = make_page(QStringLiteral("orders"), QStringLiteral("Orders"), c, this);
  positions_ = make_page(QStringLiteral("positions"), QStringLiteral("Positions"), c, this);
  analytics_ = make_page(QStringLiteral("analytics"), QStringLiteral("Analytics"), c, this);
  settings_ = make_page(QStringLiteral("settings"), QStringLiteral("Profile and Settings"), c, this);
  help_ = make_page(QStringLiteral("help"), QStringLiteral("Help"), c, this);

  // Navigation.
  add_page(launcher_, kit::Icon::home, QStringLiteral("Home"), QStringLiteral("launcher"));
  add_page(brokers_, kit::Icon::people, QStringLiteral("Brokers"), QStringLiteral("brokers"));
  add_page(orders_, kit::Icon::document, QStringLiteral("Orders"), QStringLiteral("orders"));
  add_page(positions_, kit::Icon::tiles, QStringLiteral("Positions"), QStringLiteral("positions"));
  add_page(analytics_, kit::Icon::pie_chart, QStringLiteral("Analytics"), QStringLiteral("analytics"));
  add_page(settings_, kit::Icon::gear, QStringLiteral("Profile and Settings"), QStringLiteral("settings"));
  add_page(help_, kit::Icon::help, QStringLiteral("Help"), QStringLiteral("help"));
  add_bottom_item(
      QStringLiteral("sign_out"), kit::Icon::power, QStringLiteral("Sign out"), [this] { sign_out(); },
      QStringLiteral("Sign out"));
  set_expand_width(200);
  fit_navigation_labels();
  set_current(QStringLiteral("launcher"));

  // Ground and the theme subscription.
  setAttribute(Qt::WA_StyledBackground);
  restyle();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &MainWindow::restyle);

  refresh_timer_ = new QTimer(this);
  refresh_timer_->setInterval(BOOTSTRAP_INTERVAL_MS);
  connect(refresh_timer_, &QTimer::timeout, this, &MainWindow::refresh_from_platform);
  refresh_timer_->start();

  day_timer_ = new QTimer(this);
  day_timer_->setInterval(DAY_CHECK_INTERVAL_MS);
  connect(day_timer_, &QTimer::timeout, this, &MainWindow::check_new_day);
  day_timer_->start();

  own_address_ = std::make_shared<shell::OwnAddress>();
  metrics_timer_ = new QTimer(this);
  metrics_timer_->setInterval(METRICS_INTERVAL_MS);
  connect(metrics_timer_, &QTimer::timeout, this, &MainWindow::report_metrics);
  metrics_timer_->start();
  first_report_timer_ = new QTimer(this);
  first_report_timer_->setSingleShot(true);
  first_report_timer_->setInterval(FIRST_REPORT_MS);
  connect(first_report_timer_, &QTimer::timeout, this, &MainWindow::report_metrics);
  first_report_timer_->start();

  // Home names the positions that differ at a broker: read when it comes on screen and again while
  // it stays there (a tool's check raises or clears one at any time).
  differences_ = new shell::DifferencesWatch([this] { return differences_read(); },
                                             [this](const std::vector<engine::Trade>& legs) { show_differences(legs); },
                                             this);
  connect(this, &kit::NavigationWindow::current_changed, this, [this](const QString& key) {
    if (key == QLatin1String("launcher")) read_differences();
  });
}

MainWindow::~MainWindow() = default;

namespace {

class CloseWithToolsDialog : public FitsItsWindow {
 public:
  CloseWithToolsDialog(bool tools, const QStringList& differs, QWidget* parent) : FitsItsWindow(parent) {
    const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
    theme::pin_shell_theme(this);
    setObjectName(QStringLiteral("close_with_tools_dialog"));
    add_title(QStringLiteral("Close Velmora?"));
    // A position that differs at a broker is named too: it stays there after the program is gone.
    const QString reason =
        tools ? QStringLiteral("A tool window is still open. Closing Velmora closes the tools too.") : QString();
    add_text(close_question(reason, {}, differs), theme::TEXT, 13, QStringLiteral("close_reason"));
    yes_button()->setText(tools ? QStringLiteral("Close all") : QStringLiteral("Close"));
    cancel_button()->setText(QStringLiteral("Cancel"));
    widget()->setMinimumWidth(460);
  }
};

// A visible top-level window other than the shell's own: a tool's window.
bool tool_window_open(const QWidget* shell) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w != shell && w->isVisible() && (w->windowType() == Qt::Window || w->windowType() == Qt::Dialog)) return true;
  }
  return false;
}

}  // namespace

void MainWindow::fit_navigation_labels() {
  // The chosen item is drawn in semi-bold with an accent edge: the bar is made wide enough for the
  // longest label in that form, so no label loses its last letters.
  QFont bold = font();
  bold.setPixelSize(14);
  bold.setWeight(QFont::DemiBold);
  const QFontMetrics metrics(bold);
  int widest = 0;
  for (const char* key : {"launcher", "brokers", "orders", "positions", "analytics", "settings", "help", "sign_out"}) {
    if (QToolButton* b = item(QString::fromLatin1(key))) widest = std::max(widest, metrics.horizontalAdvance(b->text()));
  }
  set_expand_width(std::max(expand_width(), widest + NAV_ITEM_CHROME));
}

void MainWindow::showEvent(QShowEvent* event) {
  kit::NavigationWindow::showEvent(event);
  if (current_key() == QLatin1String("launcher")) read_differences();
  if (QWindow* handle = windowHandle(); handle && handle != watched_window_) {
    handle->installEventFilter(this);
    watched_window_ = handle;
  }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // Left alone, the close would only hide the shell while a tool keeps the program running, with
  // no way back to it. Sign-out and a lost session close it too, after the session is forgotten:
  // those never ask.
  if (event->type() == QEvent::Close && watched == watched_window_ && !keeper_.restarting &&
      !(ctx_ && ctx_->signed_out())) {
    const bool tools = tool_window_open(this);
    const QStringList differs = close_prompt_ ? QStringList() : standing_differences();
    // With the question on screen, its answer decides.
    if ((close_prompt_ || tools || !differs.isEmpty()) && !confirm_close(tools, differs)) {
      event->ignore();
      return true;
    }
  }
  return kit::NavigationWindow::eventFilter(watched, event);
}

bool MainWindow::confirm_close(bool tools, const QStringList& differs) {
  if (close_prompt_) return false;
  auto* prompt = new CloseWithToolsDialog(tools, differs, this);
  close_prompt_ = prompt;
  raise();
  const QPointer<MainWindow> self(this);
  const bool close_all = prompt->exec();
  if (!self) return false;
  prompt->deleteLater();
  close_prompt_.clear();
  if (!close_all) return false;
  if (!tools) return true;
  VL_INFO("app", "shell closed: closing the tool windows too");
  return close_tool_windows(ctx_.get(), true);  // a window with open positions may still be kept
}

void MainWindow::restyle() {
  const theme::ShellPalette shell;  // a tool's dark switch leaves the shell as it is
  setStyleSheet(QStringLiteral("QWidget#main_window { background: %1; }").arg(theme::BG));
  theme::restyle_tree(this);
}

void MainWindow::sign_out() {
  // The tool windows of this sign-in close first, each asking while positions are open; a window
  // the trader keeps keeps the sign-in too.
  if (!close_tool_windows(ctx_.get(), true)) return;
  Q_EMIT shell::signal_bus().logged_out();
}

void MainWindow::open_window() {
  showMaximized();
  raise();
  activateWindow();
}

void MainWindow::refresh_from_platform() {
  if (!ctx_ || shell::alive(refresh_worker_)) return;
  refresh_worker_ = shell::run_in_thread(
      this, [client = ctx_->client()] { return client->bootstrap(); },
      [this](platform_api::LoginResult result) {
        const std::size_t accounts = result.broker_accounts.size();
        if (!ctx_->update(std::move(result))) {
          VL_INFO("app", "bootstrap answered after sign-out; dropped");
          return;
        }
        if (brokers_ && brokers_->metaObject()->indexOfMethod("refresh()") >= 0) {
          QMetaObject::invokeMethod(brokers_, "refresh", Qt::DirectConnection);
        }
        VL_INFO("app", "bootstrap refreshed: {} broker account(s)", accounts);
        Q_EMIT refreshed();
        check_for_update();
        show_announcement();
      },
      [](const QString& message) { VL_ERROR("app", "bootstrap failed: {}", message.toStdString()); });
}

void MainWindow::check_new_day() {
  const QDateTime now = now_();
  if (!keeper_.stale(now)) return;
  if (!diary_rolled_) {
    diary_rolled_ = true;
    try {
      const int cleared = roll_diary_ ? roll_diary_() : 0;
      VL_INFO("app", "day rollover: cleared {} activity rows from before today", cleared);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("app", e.what(), "day rollover: clearing yesterday's activity failed");
    }
  }
  // One prompt at a time: the minute timer keeps running while the prompt waits for an answer.
  if (restart_prompt_ || !keeper_.should_prompt(now)) return;
  keeper_.prompted(now);
  VL_INFO("app", "day rollover: asking the client to restart");
  auto* prompt = new RestartForNewDayDialog(keeper_.reason(now), this);
  restart_prompt_ = prompt;
  raise();
  const QPointer<MainWindow> self(this);
  const bool restart = prompt->exec();
  if (!self) return;  // the window went while the prompt was open (sign-out)
  prompt->deleteLater();
  restart_prompt_.clear();
  if (restart) {
    restart_app();
  } else {
    VL_INFO("app", "day rollover: client chose Later");
  }
}

bool MainWindow::restart_app() {
  if (!restart_ || !restart_()) {
    kit::InfoBar::error(this, QStringLiteral("Could not restart"),
                        QStringLiteral("Close Velmora and open it again to start today's session."),
                        kit::InfoBar::STICKY);
    return false;
  }
  keeper_.restarting = true;
  day_timer_->stop();
  // An orderly quit through the toolkit, so tool windows close their feeds.
  QTimer::singleShot(0, qApp, &QCoreApplication::quit);
  return true;
}

void MainWindow::show_announcement() {
  if (!ctx_ || announcement_) return;  // one announcement on screen at a time
  const platform_api::Announcement announcement = ctx_->login().announcement;
  const auto key = announcement_due(announcement, ctx_->state(), now_());
  if (!key) return;
  VL_INFO("app", "announcement: showing it for today");
  auto* dialog = new AnnouncementDialog(QString::fromStdString(announcement.message), this);
  announcement_ = dialog;
  const QPointer<MainWindow> self(this);
  dialog->exec();
  if (!self) return;
  dialog->deleteLater();
  announcement_.clear();
  remember_announcement(ctx_->state(), *key);
}

void load_shell_ui() {
  for (int i = 0; i <= static_cast<int>(kit::Icon::app); ++i) {
    const QImage img = kit::icon_pixmap(static_cast<kit::Icon>(i), 16, Qt::black).toImage();
    bool painted = false;
    for (int y = 0; y < img.height() && !painted; ++y) {
      for (int x = 0; x < img.width() && !painted; ++x) painted = qAlpha(img.pixel(x, y)) > 0;
    }
    if (!painted) throw std::runtime_error("the shell's icon " + std::to_string(i) + " rendered empty");
  }
  // The navigation frame with the shell's seven pages, as the main window builds it.
  kit::NavigationWindow frame;
  for (const char* key : {"launcher", "brokers", "orders", "positions", "analytics", "settings", "help"}) {
    frame.add_page(make_page(QString::fromLatin1(key), QString::fromLatin1(key), nullptr, &frame), kit::Icon::home,
                   QString::fromLatin1(key));
  }
  if (frame.keys().size() != 7) throw std::runtime_error("the shell's pages could not be built");
}

}  // namespace velmora::ui
