/*
 * These tests drive the sign-in window through its own fields and button against a fake platform,
 * and check both what it shows and what it leaves on disk. The remembered login is read back
 * through the secret store, the remember_email flag and an older plain email through the state
 * store. Signing in finishes later than the click, so a test starts it, then waits on the
 * logged_in spy, the button's enabled state or the worker before judging the outcome. Stores are
 * seeded before a window is built, because the prefill is expected as soon as the constructor
 * returns.
 */
#include "ui/login_window.h"
#include "qt_wait.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/secret_store.h"
#include "base/state_store.h"
#include "data_dir_fixture.h"
#include "fakes/fake_platform.h"
#include "platform_api/desktop.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;
using ui::LoginWindow;

namespace {

class LoginWindowTest : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    fake_.start();
    client_ = std::make_shared<platform_api::DesktopClient>(fake_.api_base());
  }
  // Opens a new store object on each call, so the answer does not come from one that the window or
  // the test already holds.
  nlohmann::json remembered() { return base::SecretStore(base::secrets_path()).get_login(); }
  nlohmann::json state(const char* key) { return base::StateStore(base::state_file()).get(key); }
  // Replaces whatever was prefilled, then clicks and returns without waiting for the answer.
  // QPushButton-style clicks do nothing while the button is disabled, so a second call has to wait
  // until the first has ended.
  void sign_in(LoginWindow& w, const QString& email, const QString& password) {
    w.email_field()->setText(email);
    w.password_field()->setText(password);
    w.sign_in_button()->click();
  }

  // Declared before client_, so the fixture lets go of its client before the fake platform is
  // destroyed.
  fakes::FakePlatform fake_;
  std::shared_ptr<platform_api::DesktopClient> client_;
};

}  // namespace

TEST_F(LoginWindowTest, LayoutTextsAndSizes) {
  LoginWindow w(client_);
  EXPECT_EQ(w.windowTitle(), "Velmora 3.2.80");
  EXPECT_EQ(w.size(), QSize(940, 580));
  // The lookups go by object name, and findChild gives null for a name no child has: a child
  // renamed in the window must be renamed here too.
  EXPECT_EQ(w.findChild<QWidget*>("brand_panel")->width(), 430);
  EXPECT_EQ(w.findChild<QLabel*>("form_title")->text(), "Sign in");
  EXPECT_EQ(w.findChild<QLabel*>("form_hint")->text(), "Use your Velmora web account. No broker details here.");
  EXPECT_EQ(w.findChild<QLabel*>("brand_proof_title_1")->text(), "Static IP managed for you");
  EXPECT_EQ(w.findChild<QLabel*>("brand_footer")->text(), "Corvanth  ·  Velmora Desktop");
  EXPECT_TRUE(w.findChild<QLabel*>("form_footer")->text().startsWith("v3.2.80  ·  "));
  EXPECT_EQ(w.email_field()->placeholderText(), "Email");
  EXPECT_EQ(w.email_field()->height(), 40);
  EXPECT_EQ(w.password_field()->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.sign_in_button()->height(), 42);
  EXPECT_TRUE(w.remember_box()->isChecked());  // absent remember_email counts as true
  EXPECT_EQ(w.remember_box()->text(), "Remember my credentials");
  // The build copies the resource folder beside the programs, so the brand mark and window icon are there.
  EXPECT_NE(w.findChild<QLabel*>("brand_logo"), nullptr);
  EXPECT_FALSE(w.windowIcon().isNull());
}

TEST_F(LoginWindowTest, ReturnMovesFromEmailToPasswordThenSubmits) {
  LoginWindow w(client_);
  w.show();
  QApplication::setActiveWindow(&w);
  // Qt reports no focus widget for the application until one of its windows is active, so the
  // focus checks below depend on this wait.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  EXPECT_EQ(QApplication::focusWidget(), w.email_field());  // nothing prefilled
  QTest::keyClicks(w.email_field(), fakes::DEMO_EMAIL);
  QTest::keyClick(w.email_field(), Qt::Key_Return);
  EXPECT_EQ(QApplication::focusWidget(), w.password_field());
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  QTest::keyClicks(w.password_field(), fakes::DEMO_PASSWORD);
  QTest::keyClick(w.password_field(), Qt::Key_Return);
  VL_TRY_COMPARE(spy.count(), 1);
}

TEST_F(LoginWindowTest, EmptyFieldsAreRefusedWithoutACall) {
  LoginWindow w(client_);
  // An email of blanks alone counts as empty. The second attempt has a usable email and no
  // password, and the last check covers both attempts.
  sign_in(w, "   ", "secret");
  EXPECT_EQ(w.status_label()->text(), "Enter your email and password.");
  EXPECT_TRUE(w.status_label()->styleSheet().contains(ui::theme::RED));
  sign_in(w, "a@b.c", "");
  EXPECT_EQ(w.status_label()->text(), "Enter your email and password.");
  EXPECT_TRUE(fake_.requests_to("/desktop/login").empty());
}

TEST_F(LoginWindowTest, WrongPasswordShowsThePlatformSentenceAndKeepsTheStore) {
  // Seeded with a different password, so a refused sign-in that wrote to the store would show as
  // "wrong" in place of "old-pass".
  base::SecretStore(base::secrets_path()).set_login("demo@velmora.test", "old-pass");
  LoginWindow w(client_);
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  sign_in(w, fakes::DEMO_EMAIL, "wrong");
  // Read straight after the click, before the test waits for anything, to see the window while the
  // call is still out: button and email locked, the remember box still usable.
  EXPECT_FALSE(w.sign_in_button()->isEnabled());
  EXPECT_FALSE(w.email_field()->isEnabled());
  EXPECT_TRUE(w.remember_box()->isEnabled());
  EXPECT_EQ(w.status_label()->text(), "Signing in…");
  VL_TRY_VERIFY(w.sign_in_button()->isEnabled());
  EXPECT_EQ(w.status_label()->text(), "Incorrect e-mail or password.");
  EXPECT_TRUE(w.status_label()->styleSheet().contains(ui::theme::RED));
  // The whole refused password is selected, so the next key typed replaces it.
  EXPECT_EQ(w.password_field()->selectedText(), "wrong");
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(remembered()["password"], "old-pass");
}

TEST_F(LoginWindowTest, NetworkDownShowsTheClientsSentence) {
  // This client points at a loopback address where nothing is expected to answer, not at the
  // running fake. The wait below is given 20 seconds, as a failed connection can take its time.
  LoginWindow w(std::make_shared<platform_api::DesktopClient>("http://127.0.0.1:9/api"));
  sign_in(w, fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  VL_TRY_VERIFY_WITH_TIMEOUT(w.sign_in_button()->isEnabled(), 20000);
  EXPECT_EQ(w.status_label()->text(), platform_api::NETWORK_ERROR_TEXT);
  EXPECT_EQ(w.status_label()->textFormat(), Qt::PlainText);
}

TEST_F(LoginWindowTest, RememberedSignInIsStoredAndPrefilledButNeverRevealed) {
  {
    // The first window is gone before the second is built, so the prefill further down can only
    // come from what was stored.
    LoginWindow w(client_);
    QSignalSpy spy(&w, &LoginWindow::logged_in);
    // The blanks around the email are deliberate: the result and the store must both hold it
    // trimmed.
    sign_in(w, "  demo@velmora.test ", fakes::DEMO_PASSWORD);
    VL_TRY_COMPARE(spy.count(), 1);
    const auto result = spy.at(0).at(0).value<platform_api::LoginResult>();
    EXPECT_EQ(result.user.email, fakes::DEMO_EMAIL);
    EXPECT_FALSE(result.session_token.empty());
  }
  EXPECT_EQ(remembered()["email"], fakes::DEMO_EMAIL);
  EXPECT_EQ(remembered()["password"], fakes::DEMO_PASSWORD);
  EXPECT_EQ(state("remember_email"), true);
  // Protected under this test's own key, never the one under the real home folder.
  EXPECT_TRUE(QFile::exists(config_.filePath("velmora/protect.key")));

  LoginWindow again(client_);
  again.show();
  EXPECT_EQ(again.email_field()->text(), fakes::DEMO_EMAIL);
  EXPECT_EQ(again.password_field()->text(), fakes::DEMO_PASSWORD);
  // Without an active window the application has no focus widget; the window's own focus widget is
  // then used, which is known even so.
  EXPECT_EQ(QApplication::focusWidget() ? QApplication::focusWidget() : again.focusWidget(), again.password_field());
  again.password_field()->eye_action()->trigger();
  EXPECT_EQ(again.password_field()->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(again.password_field()->set_revealed(true));
}

TEST_F(LoginWindowTest, UntickingForgetsAtOnceAndNothingIsStored) {
  base::SecretStore(base::secrets_path()).set_login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  base::StateStore(base::state_file()).set("email", "older@velmora.test");
  {
    LoginWindow w(client_);
    EXPECT_FALSE(w.password_field()->text().isEmpty());
    w.remember_box()->setChecked(false);
    EXPECT_TRUE(w.password_field()->text().isEmpty());
    // Closed without signing in.
  }
  // No login at all and a login with an empty password both pass. empty() has to come first, since
  // value() throws on a JSON null while empty() is true for it.
  EXPECT_TRUE(remembered().empty() || remembered().value("password", "").empty());
  EXPECT_EQ(state("email"), "");
  EXPECT_EQ(state("remember_email"), false);

  // Puts a login back while remember_email stays false, to show that the flag decides over the
  // store.
  base::SecretStore(base::secrets_path()).set_login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  LoginWindow w(client_);  // remember_email false: nothing prefilled though the store holds a login
  EXPECT_FALSE(w.remember_box()->isChecked());
  EXPECT_TRUE(w.email_field()->text().isEmpty());
  EXPECT_TRUE(w.password_field()->text().isEmpty());
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  sign_in(w, fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  VL_TRY_COMPARE(spy.count(), 1);
  // It is not enough that this sign-in writes nothing: the login seeded above must be gone too.
  EXPECT_TRUE(remembered().empty() || remembered().value("password", "").empty());
}

TEST_F(LoginWindowTest, OlderPlainEmailIsAdoptedOnceThenRetired) {
  // Only the plain email is seeded, with no flag and no secret login. After the sign-in it must
  // have moved: blank in the state store, present in the secret store.
  base::StateStore(base::state_file()).set("email", fakes::DEMO_EMAIL);
  LoginWindow w(client_);
  EXPECT_EQ(w.email_field()->text(), fakes::DEMO_EMAIL);
  EXPECT_TRUE(w.password_field()->text().isEmpty());
  QSignalSpy spy(&w, &LoginWindow::logged_in);
  w.password_field()->setText(fakes::DEMO_PASSWORD);
  w.submit();
  VL_TRY_COMPARE(spy.count(), 1);
  EXPECT_EQ(state("email"), "");
  EXPECT_EQ(remembered()["email"], fakes::DEMO_EMAIL);
}

// A secret store that cannot be read leaves the form empty and says so in the ui log; an empty
// store is no failure and says nothing.
TEST_F(LoginWindowTest, AnUnreadableSecretStoreStartsEmptyAndSaysSo) {
  const std::string said = "remembered sign-in could not be read; starting empty";
  struct Case {
    const char* name;
    const char* bytes;  // null: no file
    bool logged;
  };
  const Case cases[] = {{"garbage", "DPAPI:not really protected", true},
                        {"not protected", "{\"login\": {\"email\": \"a@b.c\"}}", true},
                        {"no file", nullptr, false}};
  for (const auto& c : cases) {
    base::close_loggers();  // this test's data folder
    // Each case starts without old logs, so the count below covers its own window alone.
    std::filesystem::remove_all(base::logs_dir());
    std::filesystem::remove(base::secrets_path());
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the window reads them.
    if (c.bytes) std::ofstream(base::secrets_path(), std::ios::binary) << c.bytes;
    LoginWindow w(client_);
    EXPECT_TRUE(w.remember_box()->isChecked()) << c.name;
    EXPECT_TRUE(w.email_field()->text().isEmpty()) << c.name;
    EXPECT_TRUE(w.password_field()->text().isEmpty()) << c.name;
    // Closed again so that what was logged is in the file before it is read. If no log file
    // exists, the loop reads nothing and the count is 0.
    base::close_loggers();
    std::ifstream in(base::logs_dir() / "ui.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
      if (l.find(said) != std::string::npos) lines.push_back(l);
    // Has to be an ASSERT: lines[0] is read below and must exist.
    ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
    if (c.logged) {
      EXPECT_NE(lines[0].find(" - INFO - [velmora.ui "), std::string::npos) << lines[0];
      EXPECT_TRUE(lines[0].ends_with("] - " + said)) << lines[0];
    }
  }
}

TEST_F(LoginWindowTest, ClosingWhileSigningInDropsTheResult) {
  // The answer is held back 300 ms so that the window can be deleted while the call is still out.
  fake_.script_json("/desktop/login", 200, fakes::FakePlatform::demo_profile(), std::chrono::milliseconds(300));
  QPointer<LoginWindow> w = new LoginWindow(client_);
  bool delivered = false;
  QObject::connect(w, &LoginWindow::logged_in, [&] { delivered = true; });
  sign_in(*w, fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  EXPECT_TRUE(w->busy());
  // Taken before the delete, since the window cannot be asked for it afterwards.
  const shell::WorkerHandle call = w->worker();
  delete w;
  // The call ends on its own; wait until its thread is gone, then let any delivery run.
  VL_TRY_VERIFY(shell::settled(call));
  QCoreApplication::processEvents();
  // Shows that the request did go out, so the missing delivery is not just a call that was never
  // made.
  EXPECT_EQ(fake_.requests_to("/desktop/login").size(), 1u);
  EXPECT_FALSE(delivered);
}
