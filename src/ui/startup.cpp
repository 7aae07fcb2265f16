/*
 * Moves the user between sign-in, splash and main window. A start either resumes the saved session
 * behind the splash or asks for sign-in; both routes end in on_logged_in, which creates the
 * context and builds the main window from it. Sign-out, a rejected session and a failed resume all
 * lead back to show_login. The QPointers to the held windows are the state the handlers test, so a
 * window that is destroyed elsewhere counts as absent.
 */
#include "ui/startup.h"

#include "base/log.h"
#include "platform_api/desktop.h"
#include "shell/signal_bus.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/screen.h"
#include "ui/splash.h"
#include "ui/tool_launcher.h"

#include <QTimer>

namespace velmora::ui {
namespace {

// The pointer is emptied before close(), so code that runs during the close already finds no held
// window. Deletion is deferred because the window may be the sender of the signal being handled,
// as the sign-in window is in on_logged_in.
template <class W>
void close_window(QPointer<W>& held) {
  W* w = held.data();
  held.clear();
  if (!w) return;
  w->close();
  w->deleteLater();
}

}  // namespace

Startup::Startup(std::shared_ptr<platform_api::DesktopClient> client, QObject* parent)
    : QObject(parent), client_(std::move(client)) {}

Startup::~Startup() { close_held({Role::login, Role::splash, Role::main}); }

LoginWindow* Startup::login_window() const { return login_; }
SplashWindow* Startup::splash() const { return splash_; }
MainWindow* Startup::main_window() const { return main_; }

// Call it once: Qt adds a second connection for a repeated connect, and each handler would then
// run twice per signal.
void Startup::connect_bus() {
  auto& bus = shell::signal_bus();
  connect(&bus, &shell::SignalBus::shell_requested, this, &Startup::on_shell_requested);
  connect(&bus, &shell::SignalBus::logged_out, this, &Startup::on_logout);
  connect(&bus, &shell::SignalBus::session_expired, this, &Startup::on_session_expired);
}

void Startup::close_held(std::initializer_list<Role> roles) {
  for (Role role : roles) {
    switch (role) {
      case Role::login:
        close_window(login_);
        break;
      case Role::splash:
        close_window(splash_);
        break;
      case Role::main:
        close_window(main_);
        break;
    }
  }
}

void Startup::resume_or_login() {
  const shell::SavedSession saved = shell::saved_session(nullptr, options_.utc_clock);
  if (saved.empty()) {
    show_login();
    return;
  }
  // The token must be in the client before the worker starts, since bootstrap() takes no argument.
  client_->set_token(saved.token);
  const QString message = saved.email.empty() ? RESTORING_SESSION
                                              : QStringLiteral("Signing in as ") + QString::fromStdString(saved.email) +
                                                    QStringLiteral("…");
  auto* splash = new SplashWindow(message);
  splash_ = splash;
  splash->show();
  // The worker captures its own shared_ptr to the client, so the client outlives the call even if
  // this object goes first.
  resume_ = shell::run_in_thread(
      this, [client = client_] { return client->bootstrap(); },
      [this](platform_api::LoginResult result) { on_logged_in(result); },
      [this](const QString& message) { on_resume_failed(message); });
}

void Startup::on_resume_failed(const QString& message) {
  if (login_) return;  // the lost-session path already asked for a sign-in
  show_login(message);
}

// Also closes the main window and the splash. An empty message leaves the status of an already
// open sign-in window as it was.
void Startup::show_login(const QString& message) {
  close_held({Role::main, Role::splash});
  if (login_) {  // one sign-in window: a second request only updates its message
    if (!message.isEmpty()) login_->_set_status(message, true);
    raise_window(login_);
    return;
  }
  auto* window = new LoginWindow(client_);
  connect(window, &LoginWindow::logged_in, this, &Startup::on_logged_in);
  if (!message.isEmpty()) window->_set_status(message, true);
  window->show();
  login_ = window;
}

// Needs a context and no held main window, because main_ is overwritten without closing the old
// one. Both callers check this first.
MainWindow* Startup::build_main() {
  auto* window = new MainWindow(ctx_);
  if (setup_main_) setup_main_(window);
  window->open_window();
  main_ = window;
  return window;
}

void Startup::on_logged_in(const platform_api::LoginResult& result) {
  // The previous sign-in's tool windows never serve the new one.
  if (ctx_) close_tool_windows(ctx_.get(), false);
  try {
    ctx_ = shell::AppContext::create(result, client_, options_);
  } catch (const std::exception& e) {
    // The stores themselves could not be opened: say so instead of leaving the splash or
    // "Signing in…" up for ever.
    VL_ERROR("app", "sign-in could not open the data folder: {}", e.what());
    // create() threw before the assignment, so ctx_ may still hold the previous sign-in's context.
    // Dropping it makes a later shell request ask for sign-in.
    ctx_.reset();
    show_login(DATA_FOLDER_UNWRITABLE);
    return;
  }
  close_held({Role::main});  // a late resume result must not leave a second shell behind
  MainWindow* window = build_main();
  // Waits for the next turn of the event loop; with the window as context object, the call is
  // dropped if the window is destroyed first.
  QTimer::singleShot(0, window, &MainWindow::show_announcement);
  close_held({Role::login, Role::splash});
  window->check_for_update();
}

void Startup::on_logout() {
  if (ctx_) close_tool_windows(ctx_.get(), false);
  if (ctx_) ctx_->forget_session();  // never throws: sign-out always reaches the platform
  // The outcome is ignored in both callbacks, so the sign-in window appears without waiting for
  // the platform.
  shell::run_in_thread(
      this, [client = client_] { client->logout(); }, [] {}, [](const QString&) {});
  VL_INFO("app", "signed out");
  show_login();
}

void Startup::on_session_expired(const QString& message) {
  // Several requests may be rejected in a row; once the sign-in window is up, the later reports
  // change nothing.
  if (login_) return;
  if (ctx_) ctx_->forget_session();
  VL_INFO("app", "session rejected by the platform, asking for sign-in");
  show_login(message.isEmpty() ? SESSION_ENDED : message);
}

void Startup::on_shell_requested() {
  if (main_) {
    raise_window(main_);  // a maximised shell comes back maximised
    return;
  }
  if (!ctx_) {
    show_login();
    return;
  }
  build_main();  // no announcement and no update check on this path
}

}  // namespace velmora::ui
