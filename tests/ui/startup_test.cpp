/*
 * Checks the path from program start to a main window or a sign-in window, against a fake
 * platform. With a usable saved session a splash covers the resume; otherwise, or when the resume
 * fails, the user is asked to sign in. Later tests sign out, end the session and ask for the shell
 * again, following which windows and which context remain. Much of this happens through the event
 * loop, so the tests wait for a state before checking what depends on it.
 */
#include "ui/startup.h"
#include "qt_wait.h"

#include "base/secret_store.h"
#include "shell/signal_bus.h"
#include "shell_fixture.h"
#include "ui/kit/widgets.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "ui/splash.h"

#include <QDir>
#include <QLabel>
#include <QTest>

#include <nlohmann/json.hpp>

using namespace velmora;
using ui::Startup;

namespace {

// Adds the lost-session wiring and a popup answerer to the signed-in fixture. The answerer works
// from a timer, so popups are dealt with only while a test lets the event loop run. It presses
// cancel, or the confirm button where no cancel button is visible.
class StartupTest : public ShellTest {
 protected:
  void SetUp() override {
    // The base set-up creates client_, so it has to run before the callback is attached.
    ShellTest::SetUp();
    // As start-up wires it: a lost platform session reaches the bus from the calling thread.
    client_->set_on_session_lost(
        [](const std::string& m) { Q_EMIT shell::signal_bus().session_expired(QString::fromStdString(m)); });
  }
  // A previous run's saved platform session.
  std::string save_session() {
    // Signing in leaves a session in the secret store. The client's own token is then cleared, so
    // a later start can resume only from the store. The token is returned for tests that revoke it
    // or write it back in another form.
    auto ctx = signed_in();
    const std::string token = ctx->login().session_token;
    client_->set_token({});
    return token;
  }
  QString status(Startup& s) { return s.login_window()->status_label()->text(); }

  PopupAnswerer answerer_;  // closes the announcement each new main window shows
};

}  // namespace

TEST_F(StartupTest, NoSavedTokenOpensTheSignInWindow) {
  Startup s(client_);
  s.connect_bus();
  s.resume_or_login();
  ASSERT_NE(s.login_window(), nullptr);
  // The window is there as soon as the call returns; no event loop has run yet.
  EXPECT_TRUE(s.login_window()->isVisible());
  EXPECT_EQ(s.splash(), nullptr);
  EXPECT_EQ(s.main_window(), nullptr);
}

TEST_F(StartupTest, ExpiredSavedTokenSkipsTheSplash) {
  base::SecretStore(base::secrets_path())
      .set_platform(
          {{"token", "old"}, {"expires_at", "2020-01-01T00:00:00Z"}, {"hard_expires_at", ""}, {"email", "x@y"}});
  Startup s(client_);
  s.resume_or_login();
  EXPECT_NE(s.login_window(), nullptr);
  EXPECT_EQ(s.splash(), nullptr);
  // The expiry date is judged locally: no request is made for a token already known to be out of
  // date.
  EXPECT_TRUE(fake_.requests_to("/desktop/bootstrap").empty());
}

TEST_F(StartupTest, SavedTokenResumesBehindTheSplashIntoTheMainWindow) {
  save_session();
  Startup s(client_);
  s.connect_bus();
  s.resume_or_login();
  // The splash is up on return, and the resume still runs behind it until the loop is given time.
  ASSERT_NE(s.splash(), nullptr);
  EXPECT_EQ(s.splash()->message(), "Signing in as demo@velmora.test…");
  EXPECT_TRUE(shell::alive(s.resume()));
  VL_TRY_VERIFY(s.main_window() != nullptr);
  EXPECT_TRUE(s.main_window()->isMaximized());
  // The splash goes after the main window has appeared, so it needs a wait of its own.
  VL_TRY_VERIFY(s.splash() == nullptr);
  EXPECT_EQ(s.login_window(), nullptr);
  ASSERT_TRUE(s.ctx());
  EXPECT_EQ(s.ctx()->login().user.email, fakes::DEMO_EMAIL);
  // The popup is counted by class name once the answerer's timer has found it. Exactly one is
  // expected.
  VL_TRY_COMPARE(answerer_.seen("velmora::ui::AnnouncementDialog"), 1);
}

TEST_F(StartupTest, SavedTokenWithoutEmailRestoresQuietly) {
  const std::string token = save_session();
  // Keeps the valid token but blanks the address and leaves out both expiry fields. The resume
  // must still be tried, with a message that names nobody.
  base::SecretStore(base::secrets_path()).set_platform({{"token", token}, {"email", ""}});
  Startup s(client_);
  s.resume_or_login();
  ASSERT_NE(s.splash(), nullptr);
  EXPECT_EQ(s.splash()->message(), "Restoring your session…");
  VL_TRY_VERIFY(s.main_window() != nullptr);
}

TEST_F(StartupTest, RevokedSessionAsksForSignInWithThePlatformsMessage) {
  // The token is revoked on the platform only, so the start still finds it saved and learns of the
  // loss from the reply.
  fake_.revoke(save_session());
  Startup s(client_);
  s.connect_bus();
  s.resume_or_login();
  VL_TRY_VERIFY(s.login_window() != nullptr);
  QTest::qWait(50);  // the resume failure arrives after the lost-session signal and changes nothing
  EXPECT_EQ(status(s), "This session was signed out on another device.");
  EXPECT_EQ(s.splash(), nullptr);
  EXPECT_EQ(s.main_window(), nullptr);
  // A failed resume leaves no context behind.
  EXPECT_FALSE(s.ctx());

  Q_EMIT shell::signal_bus().session_expired("another");  // while signing in: nothing changes
  // Gives any delayed reaction time to run before the text is compared again.
  QTest::qWait(20);
  EXPECT_EQ(status(s), "This session was signed out on another device.");
}

TEST_F(StartupTest, ResumeFailureShowsItsMessage) {
  save_session();
  // A plain server error does not end the session, so here the message comes from the failed
  // resume itself and not from the lost-session signal.
  fake_.script_json("/desktop/bootstrap", 500, {{"message", "Server is resting."}});
  Startup s(client_);
  s.connect_bus();
  s.resume_or_login();
  VL_TRY_VERIFY(s.login_window() != nullptr);
  EXPECT_EQ(status(s), "Server is resting.");
  EXPECT_TRUE(s.login_window()->status_label()->styleSheet().contains(ui::theme::RED));
}

TEST_F(StartupTest, SignInSignOutAndSignInAgain) {
  Startup s(client_);
  s.connect_bus();
  s.show_login();
  ui::LoginWindow* login = s.login_window();
  login->email_field()->setText(fakes::DEMO_EMAIL);
  login->password_field()->setText(fakes::DEMO_PASSWORD);
  login->submit();
  VL_TRY_VERIFY(s.main_window() != nullptr);
  VL_TRY_VERIFY(s.login_window() == nullptr);
  // The shared pointer keeps the first context alive, so comparing addresses later cannot be
  // fooled by reused memory. The QPointer shows when the first window has really been deleted.
  const auto first_ctx = s.ctx();
  QPointer<ui::MainWindow> first_main = s.main_window();

  s.main_window()->item("sign_out")->click();
  VL_TRY_VERIFY(s.login_window() != nullptr);
  VL_TRY_VERIFY(first_main.isNull());
  EXPECT_EQ(s.ctx(), first_ctx);  // the context stays held
  // The saved session is already gone when the sign-in window is up, while the logout request may
  // still be on its way and is waited for.
  EXPECT_TRUE(shell::saved_session().empty());
  VL_TRY_COMPARE(fake_.requests_to("/desktop/logout").size(), 1u);

  // Only the password is typed. The sign-in succeeds, so the window already holds the address.
  s.login_window()->password_field()->setText(fakes::DEMO_PASSWORD);
  s.login_window()->submit();
  VL_TRY_VERIFY(s.main_window() != nullptr);
  // A new sign-in brings a new context and saves a session again.
  EXPECT_NE(s.ctx(), first_ctx);
  EXPECT_FALSE(shell::saved_session().empty());
}

TEST_F(StartupTest, ShellRequests) {
  Startup s(client_);
  s.connect_bus();
  Q_EMIT shell::signal_bus().shell_requested();  // no context: sign in
  VL_TRY_VERIFY(s.login_window() != nullptr);

  // Hands over a login result directly, without the window's form, and the main window exists when
  // the call returns.
  s.on_logged_in(client_->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD));
  QPointer<ui::MainWindow> main = s.main_window();
  ASSERT_TRUE(main);
  ASSERT_TRUE(main->isMaximized());
  main->showMinimized();
  Q_EMIT shell::signal_bus().shell_requested();
  VL_TRY_VERIFY(!(main->windowState() & Qt::WindowMinimized));
  EXPECT_EQ(s.main_window(), main.data());  // the same window, not a new one
  EXPECT_TRUE(main->isVisible());
  EXPECT_TRUE(main->isMaximized());  // back as it was, not un-maximised
  main->close();                     // closed, not minimised: comes back maximised too
  Q_EMIT shell::signal_bus().shell_requested();
  VL_TRY_VERIFY(s.main_window() && s.main_window()->isVisible());
  EXPECT_TRUE(s.main_window()->isMaximized());

  // An empty message is replaced by a general sentence, so the user still learns why the window
  // changed.
  s.on_session_expired(QString());  // the platform ended the session
  ASSERT_NE(s.login_window(), nullptr);
  EXPECT_EQ(status(s), "Your session has ended. Please sign in again.");
  VL_TRY_VERIFY(main.isNull());
  // With the sign-in window closed too, the context is all that is left. Because one is held, the
  // request opens a main window on it and does not ask for a sign-in.
  s.close_held({Startup::Role::login});  // a tool window is left; it asks for the shell
  Q_EMIT shell::signal_bus().shell_requested();
  VL_TRY_VERIFY(s.main_window() != nullptr);
  EXPECT_EQ(s.main_window()->ctx(), s.ctx());
}

// A store that cannot be written (here secrets.tmp is a folder, so the atomic write fails) costs the
// resume at the next start, never the sign-in or the sign-out.
TEST_F(StartupTest, UnwritableSecretStoreStillSignsInAndOut) {
  // The session is saved first, while the store can still be written. The folder is then put in
  // the way of later writes.
  save_session();
  ASSERT_TRUE(QDir(dir_.path()).mkdir("secrets.tmp"));
  {
    // The inner scope ends the first start-up before the second one connects to the same bus.
    Startup s(client_);
    s.connect_bus();
    s.resume_or_login();
    VL_TRY_VERIFY(s.main_window() != nullptr);
    VL_TRY_VERIFY(s.splash() == nullptr);
  }
  // Carries out pending deleteLater calls now, so windows from the first run are gone before the
  // second begins.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

  Startup s(client_);
  s.connect_bus();
  // Goes straight to the sign-in window, so the result does not depend on what the blocked store
  // still holds.
  s.show_login();
  s.login_window()->email_field()->setText(fakes::DEMO_EMAIL);
  s.login_window()->password_field()->setText(fakes::DEMO_PASSWORD);
  s.login_window()->submit();
  VL_TRY_VERIFY(s.main_window() != nullptr);
  VL_TRY_VERIFY(s.login_window() == nullptr);

  s.main_window()->item("sign_out")->click();
  VL_TRY_VERIFY(s.login_window() != nullptr);
  EXPECT_EQ(s.main_window(), nullptr);
  // The platform is told about the sign-out even though the local store could not be updated.
  VL_TRY_COMPARE(fake_.requests_to("/desktop/logout").size(), 1u);
}
