#pragma once

// The one place that switches between the sign-in window, the splash and the main window as
// sign-in, sign-out, loss of the platform session and a tool window's request for the shell arrive.
// Everything here runs on the GUI thread.

#include "shell/app_context.h"
#include "shell/workers.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <initializer_list>
#include <memory>

namespace velmora::platform_api {
class DesktopClient;
struct LoginResult;
}  // namespace velmora::platform_api

namespace velmora::ui {

class LoginWindow;
class MainWindow;
class SplashWindow;

inline const QString SESSION_ENDED = QStringLiteral("Your session has ended. Please sign in again.");
inline const QString DATA_FOLDER_UNWRITABLE = QStringLiteral(
    "Velmora cannot write to its data folder. Free some disk space or check that the folder may be "
    "written, then sign in again.");

class Startup : public QObject {
  Q_OBJECT
 public:
  enum class Role { login, splash, main };

  explicit Startup(std::shared_ptr<platform_api::DesktopClient> client, QObject* parent = nullptr);
  ~Startup() override;

  // Connects shell_requested, logged_out and session_expired of the signal bus to the handlers.
  void connect_bus();

  void resume_or_login();
  void show_login(const QString& message = {});
  void on_logged_in(const platform_api::LoginResult& result);
  void on_logout();
  void on_session_expired(const QString& message);
  void on_shell_requested();
  void on_resume_failed(const QString& message);
  void close_held(std::initializer_list<Role> roles);

  LoginWindow* login_window() const;
  SplashWindow* splash() const;
  MainWindow* main_window() const;
  const std::shared_ptr<shell::AppContext>& ctx() const { return ctx_; }
  const shell::WorkerHandle& resume() const { return resume_; }

  // Where new contexts keep their files and read the time (tests point them at a folder).
  void set_context_options(shell::ContextOptions options) { options_ = std::move(options); }
  // Runs on every main window start-up builds, before it opens (tests set its clock here).
  void set_main_window_setup(std::function<void(MainWindow*)> setup) { setup_main_ = std::move(setup); }

 private:
  MainWindow* build_main();

  std::shared_ptr<platform_api::DesktopClient> client_;
  shell::ContextOptions options_;
  std::function<void(MainWindow*)> setup_main_;

  // The held objects, by role.
  QPointer<LoginWindow> login_;
  QPointer<SplashWindow> splash_;
  QPointer<MainWindow> main_;
  std::shared_ptr<shell::AppContext> ctx_;
  shell::WorkerHandle resume_;
};

}  // namespace velmora::ui
