/*
 * Checks the settings and help pages against a fake platform, with a recorder in place of the
 * desktop's open command. Settings is read as rows of text and then used: a folder is typed, the
 * shortcut lists are opened and a support bundle is collected. Help is pressed button by button,
 * and the targets handed over are compared. Saved values are read back through a new store on the
 * same file, which shows that they reached the disk. The last test registers both pages and looks
 * for them in the main window.
 */
#include "ui/pages/help_page.h"
#include "ui/pages/settings_page.h"

#include "base/config.h"
#include "base/paths.h"
#include "base/state_store.h"
#include "platform/os_handoff.h"
#include "platform/process.h"
#include "shell_fixture.h"
#include "ui/kit/notices.h"
#include "ui/main_window.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>

#include "qt_wait.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// Stands in for the desktop. A target is recorded before the refusal is thrown, so a test can see
// what was asked for even when opening fails. Starting an installer does nothing.
class RecordingHandoff : public platform::OsHandoff {
 public:
  void open(const std::string& target) override {
    opened.push_back(target);
    if (refuse) throw platform::SpawnError("xdg-open was not found");
  }
  void start_installer(const fs::path&) override {}
  std::vector<std::string> opened;
  bool refuse = false;
};

class PagesTest : public ShellTest {
 protected:
  // Builds a context from a hand-made sign-in result, so names, accounts and the mobile number can
  // be chosen freely. signed_in() goes through the fake platform's login instead.
  std::shared_ptr<shell::AppContext> context(std::vector<platform_api::BrokerAccount> accounts, std::string mobile) {
    platform_api::LoginResult r;
    r.user.name = "Asha Rao";
    r.user.email = "asha@example.in";
    r.user.mobile = std::move(mobile);
    r.broker_accounts = std::move(accounts);
    return shell::AppContext::create(std::move(r), client_);
  }
  static platform_api::BrokerAccount account(std::string broker, std::string id, std::string label, bool active) {
    platform_api::BrokerAccount a;
    a.broker = std::move(broker);
    a.client_id = std::move(id);
    a.label = std::move(label);
    a.is_active = active;
    return a;
  }
  // GoogleTest builds a new fixture for each test, so the recorded targets never carry over from
  // one test to the next.
  std::shared_ptr<RecordingHandoff> os_ = std::make_shared<RecordingHandoff>();
};

}  // namespace

TEST_F(PagesTest, SettingsRowsShowTheSignIn) {
  // One account is active with a label and the other inactive without one, which covers both ways
  // of writing an account row. The mobile number is empty.
  auto ctx = context({account("Dhan", "1100001", "Main", true), account("Zerodha", "ZR1234", "", false)}, "");
  ui::SettingsPage page(ctx.get(), nullptr, {}, os_);
  EXPECT_EQ(page.objectName(), "settings");
  EXPECT_EQ(page.title_label()->text(), "Profile and Settings");
  const QString data_dir = QString::fromStdString(base::data_dir().string());
  // The empty mobile number shows as two dashes. Only the first account carries the caption, so
  // the second row starts with a bare colon. A label stands in brackets after the id, and an
  // inactive account says so at the end.
  EXPECT_EQ(page.rows(), (QStringList{
                             "Appearance: The light theme. Each tool has its own switch.",
                             "Update folder: ",
                             "Keyboard shortcuts: Pintrel keys | Wendrel keys",
                             "Name: Asha Rao",
                             "Email: asha@example.in",
                             "Mobile: --",
                             "Broker accounts: Dhan 1100001  (Main)",
                             ": Zerodha ZR1234   \u2014 inactive",
                             "Server: " + QString::fromStdString(base::api_host()),
                             "Version: 3.2.80",
                             "Data folder: " + data_dir,
                             "Support: Save logs to Desktop",
                         }));
  EXPECT_EQ(page.form()->maximumWidth(), 560);
  EXPECT_EQ(page.grid()->horizontalSpacing(), 16);
  EXPECT_EQ(page.grid()->verticalSpacing(), 6);
  EXPECT_EQ(page.update_folder_edit()->width(), 280);
  EXPECT_EQ(page.update_folder_edit()->placeholderText(), "Found automatically");
  EXPECT_TRUE(page.appearance_caption()->styleSheet().contains(ui::theme::MUTED));
  EXPECT_TRUE(page.findChild<QPushButton*>("scalper_keys_btn"));
  EXPECT_EQ(page.bundle_button()->toolTip(),
            "Collects the last 7 days of logs, the trade ledger and the activity log into one zip on your Desktop, "
            "ready to send to support. Your broker credentials are NOT included.");

  ui::SettingsPage none(context({}, "9000000000").get(), nullptr, {}, os_);
  EXPECT_TRUE(none.rows().contains("Broker accounts: None assigned yet"));
  EXPECT_TRUE(none.rows().contains("Mobile: 9000000000"));
}

TEST_F(PagesTest, UpdateFolderIsSavedTrimmed) {
  auto ctx = signed_in();
  ui::SettingsPage page(ctx.get(), nullptr, {}, os_);
  page.update_folder_edit()->setText("  /srv/share/velmora  ");
  // setText does not emit editingFinished, so the signal is sent by hand, as Enter or a loss of
  // focus would send it.
  Q_EMIT page.update_folder_edit()->editingFinished();
  // The store is opened anew from the file, so a value held only in the page's memory would not
  // pass.
  EXPECT_EQ(base::StateStore(base::state_file()).get("update_folder"), "/srv/share/velmora");
  page.update_folder_edit()->clear();
  Q_EMIT page.update_folder_edit()->editingFinished();
  EXPECT_EQ(base::StateStore(base::state_file()).get("update_folder"), "");
  // A new page shows the stored folder.
  ctx->state().set("update_folder", "/mnt/drop");
  EXPECT_EQ(ui::SettingsPage(ctx.get(), nullptr, {}, os_).update_folder_edit()->text(), "/mnt/drop");
}

TEST_F(PagesTest, APageGoingAwaySavesNothingFromTheFolderField) {
  auto ctx = signed_in();
  ctx->state().set("update_folder", "/mnt/drop");
  // Held by pointer so that the test decides when the page is destroyed and can look at the store
  // afterwards.
  auto page = std::make_unique<ui::SettingsPage>(ctx.get(), nullptr, ui::SettingsPage::BundleFn{}, os_);
  page->show();
  page->activateWindow();
  // A field gets real keyboard focus only in an active window. Without it nothing would be lost
  // during the teardown, and the test would prove nothing.
  ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
  page->update_folder_edit()->setFocus();
  ASSERT_TRUE(page->update_folder_edit()->hasFocus());
  // Half-typed text that differs from the stored folder: a save triggered by the focus loss would
  // show up in the file.
  page->update_folder_edit()->setText("/half/typed");
  // The field loses its focus while the page is torn down.
  page.reset();
  EXPECT_EQ(base::StateStore(base::state_file()).get("update_folder"), "/mnt/drop");
}

TEST_F(PagesTest, KeyboardListsOpenWithoutBlocking) {
  auto ctx = signed_in();
  ui::SettingsPage page(ctx.get(), nullptr, {}, os_);
  page.findChild<QPushButton*>("scalper_keys_btn")->click();
  // The click has already returned while the dialog is still open, so it does not run a loop of
  // its own. The QPointer turns null if the dialog is deleted.
  QPointer<QWidget> first = page.shortcuts_dialog();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->windowTitle(), "Pintrel shortcuts");
  EXPECT_FALSE(qobject_cast<QDialog*>(first)->isModal());
  EXPECT_TRUE(first->isVisible());
  page.findChild<QPushButton*>("wendrel_keys_btn")->click();
  EXPECT_EQ(page.shortcuts_dialog()->windowTitle(), "Wendrel shortcuts");
  // The second button gives a different dialog, not the first one with a new title.
  EXPECT_NE(page.shortcuts_dialog(), first.data());
}

TEST_F(PagesTest, SupportBundleReportsAndRestoresTheButton) {
  auto ctx = signed_in();
  const fs::path zip = fs::path(path("Velmora-logs-3.2.80-2026-12-14_1507.zip").toStdString());
  // Both flags are shared with the thread that collects the bundle, hence atomic. That thread
  // waits for go, which holds the page in its collecting state for as long as the test needs to
  // look at it. On the test's own thread the click would never return.
  std::atomic<bool> fail{false};
  std::atomic<bool> go{false};
  ui::SettingsPage page(
      ctx.get(), nullptr,
      [&]() -> fs::path {
        while (!go) QThread::msleep(5);
        if (fail) throw std::runtime_error("Could not create /home/x/Desktop/a.zip: Permission denied");
        // The temporary stream closes at the end of the statement, so the 300 bytes are in the
        // file before its path is returned.
        std::ofstream(zip) << std::string(300, 'z');
        return zip;
      },
      os_);
  page.resize(900, 600);
  page.show();
  page.bundle_button()->click();
  // These checks cannot race with the result, because go is still false.
  EXPECT_FALSE(page.bundle_button()->isEnabled());
  EXPECT_EQ(page.bundle_button()->text(), "Collecting\u2026");
  page.bundle_button()->click();  // a second press while collecting does nothing
  go = true;
  // The wait runs the event loop, through which the result gets back to the page. The button must
  // be usable again as well.
  VL_TRY_VERIFY(!page.collecting() && page.bundle_button()->isEnabled());
  EXPECT_EQ(page.bundle_button()->text(), "Save logs to Desktop");
  auto bars = ui::kit::InfoBar::bars_of(&page);
  ASSERT_EQ(bars.size(), 1);
  EXPECT_EQ(bars[0]->level(), ui::kit::InfoLevel::success);
  EXPECT_EQ(bars[0]->title(), "Logs saved");
  // 300 bytes are shown as 1 KB, not as 0.
  EXPECT_EQ(bars[0]->text(), "Velmora-logs-3.2.80-2026-12-14_1507.zip  (1 KB) \u2014 send this file to support.");
  EXPECT_EQ(bars[0]->duration(), 12'000);
  // The folder that holds the zip is opened, not the zip itself.
  EXPECT_EQ(os_->opened, (std::vector<std::string>{zip.parent_path().string()}));
  bars[0]->close_bar();

  // go stays true, so the second run does not wait and throws at once.
  fail = true;
  os_->refuse = true;
  page.bundle_button()->click();
  VL_TRY_VERIFY(!page.collecting() && page.bundle_button()->isEnabled());
  EXPECT_EQ(page.bundle_button()->text(), "Save logs to Desktop");
  bars = ui::kit::InfoBar::bars_of(&page);
  // The newest bar is read without counting them, so it does not matter whether the closed one is
  // still listed.
  ASSERT_FALSE(bars.empty());
  EXPECT_EQ(bars.back()->level(), ui::kit::InfoLevel::error);
  EXPECT_EQ(bars.back()->title(), "Could not save the logs");
  // The exception's text reaches the user unchanged.
  EXPECT_EQ(bars.back()->text(), "Could not create /home/x/Desktop/a.zip: Permission denied");
  EXPECT_EQ(bars.back()->duration(), 10'000);
}

TEST_F(PagesTest, HelpHandsEachContactToTheDesktop) {
  // The page works without a context, and the contacts are passed in, so the test does not depend
  // on the real ones.
  ui::HelpPage page(nullptr, nullptr, os_, {"help@velmora.example", "+91 98 7654 3210", "https://wa.me/919876543210"});
  EXPECT_EQ(page.objectName(), "help");
  EXPECT_EQ(page.title_label()->text(), "Help");
  EXPECT_EQ(page.subtitle_label()->text(), "Support for Velmora. We answer on all three.");
  EXPECT_EQ(page.form()->maximumWidth(), 560);
  EXPECT_EQ(page.email_button()->text(), "help@velmora.example");
  EXPECT_EQ(page.email_button()->toolTip(), "Opens your mail app with a message to support");
  EXPECT_EQ(page.phone_button()->text(), "+91 98 7654 3210");
  EXPECT_EQ(page.phone_button()->toolTip(), "Opens your phone or dialler app");
  EXPECT_EQ(page.chat_button()->text(), "Chat on WhatsApp");
  EXPECT_EQ(page.chat_button()->toolTip(), "Opens WhatsApp and starts a chat with +91 98 7654 3210");
  EXPECT_EQ(page.note()->text(),
            "Sending your logs with the first message saves a round trip \u2014 Profile and "
            "Settings has a one-click button for it.");
  EXPECT_TRUE(page.note()->styleSheet().contains(ui::theme::MUTED));
  page.email_button()->click();
  page.phone_button()->click();
  os_->refuse = true;  // no handler on this desktop: logged, nothing breaks
  page.chat_button()->click();
  // The mail address gets a mailto: prefix and the phone number a tel: prefix with its spaces
  // removed, while the chat link goes out as it is. The third target is listed although it was
  // refused, because the recorder notes it before throwing.
  EXPECT_EQ(os_->opened, (std::vector<std::string>{"mailto:help@velmora.example", "tel:+919876543210",
                                                   "https://wa.me/919876543210"}));

  EXPECT_FALSE(ui::support_contacts().email.empty());
  ui::PlaceholderPage placeholder(nullptr, "soon", "Soon", "Nothing here yet.");
  EXPECT_EQ(placeholder.objectName(), "soon");
  EXPECT_EQ(placeholder.text_label()->text(), "Nothing here yet.");
  EXPECT_TRUE(placeholder.text_label()->wordWrap());
}

TEST_F(PagesTest, MainWindowHostsTheRegisteredPages) {
  // Both pages are registered before the window is built. The casts give null for any other page
  // class, so a page that merely has the right title would fail.
  ui::SettingsPage::register_page();
  ui::HelpPage::register_page();
  ui::MainWindow w(signed_in());
  EXPECT_TRUE(qobject_cast<ui::SettingsPage*>(w.settings()));
  EXPECT_TRUE(qobject_cast<ui::HelpPage*>(w.help()));
}
