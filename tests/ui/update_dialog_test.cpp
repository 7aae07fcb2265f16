/*
 * Drives the update dialog from the offer's texts through download, signature check and installer
 * start to the request to quit. The fixture supplies the dialog's three actions: a fetch that
 * writes a small file, a launch that runs the real check over a recording desktop, and a quit that
 * counts. The fetch runs off the test's thread and its outcome arrives through the event loop, so
 * the tests wait for a visible state after a click before they check results.
 */
#include "ui/update_dialog.h"

#include "fakes/signing.h"
#include "platform/installer_verify.h"
#include "platform/os_handoff.h"
#include "platform/process.h"
#include "ui/theme.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include "qt_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

using namespace velmora;
using ui::UpdateDialog;
namespace fs = std::filesystem;

namespace {

// The fetch signs for this version, while the launch action names 3.3.0 literally, so the two have
// to be changed together.
shell::Update offer(bool mandatory = false, std::string notes = {}) {
  shell::Update u;
  u.version = "3.3.0";
  u.source = "platform";
  u.url = "https://dl.example/setup";
  u.notes = std::move(notes);
  u.mandatory = mandatory;
  return u;
}

class RecordingHandoff : public platform::OsHandoff {
 public:
  void open(const std::string&) override {}
  // The path is recorded before the refusal is thrown, so a refused start still appears in the
  // list.
  void start_installer(const fs::path& p) override {
    started.push_back(p);
    if (refuse) throw platform::SpawnError("exec format error");
  }
  std::vector<fs::path> started;
  bool refuse = false;
};

class UpdateDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    // The process id keeps test processes running side by side out of each other's directory.
    dir_ = fs::temp_directory_path() / ("update_dialog_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    installer_ = dir_ / "Velmora-Setup-3.3.0";
    // The dialog covers its parent, and the geometry check in TextsAndButtons expects exactly this
    // size.
    shell_.resize(900, 600);
    shell_.show();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The real check and hand-off over a recording desktop; the fetch writes the installer, signed
  // by `signer` unless null.
  UpdateDialog::Actions actions(const fakes::TestSigner* signer) {
    UpdateDialog::Actions a;
    a.fetch = [this, signer](const shell::Update& u) {
      ++fetches_;
      // The counter is tested before it drops. Set to 1, the first call sees 1 and throws; the
      // second sees 0 and goes on, and the negative values after that do not throw either. The
      // attempt is counted above, so failures are included in fetches_.
      if (fail_fetches_-- > 0) throw std::runtime_error("The download failed: the server answered HTTP 404.");
      // The stream is a temporary, closed at the end of the statement, so the contents are on disk
      // before the signer handles the file.
      std::ofstream(installer_) << "installer";
      if (signer) signer->sign(installer_, u.version);
      return installer_;
    };
    a.launch = [this](const fs::path& p) { shell::launch_installer(p, "3.3.0", *verifier_, os_); };
    a.quit = [this] { ++quits_; };
    return a;
  }

  QWidget shell_;
  fs::path dir_, installer_;
  fakes::TestSigner signer_;
  // Built from the signer's public key, so signer_ has to stay declared above it: members are
  // initialised in declaration order.
  std::unique_ptr<platform::InstallerVerifier> verifier_ = platform::signature_verifier(signer_.public_pem());
  RecordingHandoff os_;
  // Atomic because the fetch changes these counters off the test's thread while the test sets and
  // reads them.
  std::atomic<int> fetches_{0};
  std::atomic<int> fail_fetches_{0};
  int quits_ = 0;
};

}  // namespace

TEST_F(UpdateDialogTest, TextsAndButtons) {
  UpdateDialog d(offer(false, "Faster option chain."), &shell_, actions(&signer_));
  EXPECT_EQ(d.title_label()->text(), "Velmora 3.3.0 is available");
  EXPECT_EQ(d.findChild<QLabel*>("update_running")->text(), "You are running 3.2.80.");
  // An assertion, not an expectation, because the next line dereferences the label; an offer
  // without notes has none at all, as the mandatory dialog below shows.
  ASSERT_TRUE(d.notes_label());
  EXPECT_EQ(d.notes_label()->text(), "Faster option chain.");
  EXPECT_EQ(d.detail_label()->text(),
            "Velmora will close while the installer runs, then you can open it again. "
            "Your logins and settings are kept.");
  EXPECT_EQ(d.yes_button()->text(), "Download & Install");
  EXPECT_EQ(d.cancel_button()->text(), "Remind me later");
  EXPECT_EQ(d.progress_bar()->height(), 6);
  EXPECT_FALSE(d.progress_bar()->isTextVisible());
  EXPECT_EQ(d.geometry(), QRect(0, 0, 900, 600));  // sized at build
  EXPECT_GE(d.widget()->minimumWidth(), 520);
  // Visibility can be checked only from here on, since a child of a hidden dialog reports itself
  // as not visible.
  d.open();
  EXPECT_TRUE(d.cancel_button()->isVisible());
  EXPECT_FALSE(d.progress_bar()->isVisible());
  EXPECT_FALSE(d.error_label()->isVisible());

  UpdateDialog mandatory(offer(true), &shell_, actions(&signer_));
  mandatory.open();
  EXPECT_FALSE(mandatory.cancel_button()->isVisible());
  EXPECT_EQ(mandatory.notes_label(), nullptr);
  EXPECT_EQ(mandatory.findChild<QLabel*>("update_notes"), nullptr);
}

TEST_F(UpdateDialogTest, FailedFetchThenTryAgainInstallsAndQuits) {
  // Holds the fetch back until the busy state has been checked; without it the download could end
  // first. It is declared before the dialog and so outlives it.
  std::atomic<bool> release{false};
  auto a = actions(&signer_);
  // The capture copies the fixture's fetch before the assignment replaces it; calling a.fetch from
  // inside the lambda would call the lambda itself.
  a.fetch = [inner = a.fetch, &release](const shell::Update& u) {
    while (!release) QThread::msleep(5);
    return inner(u);
  };
  fail_fetches_ = 1;
  UpdateDialog d(offer(), &shell_, a);
  d.open();
  QSignalSpy finished(&d, &ui::kit::MessageBoxBase::finished);
  d.yes_button()->click();
  // Both buttons are held while the fetch runs, the bar busy.
  EXPECT_TRUE(d.busy());
  EXPECT_FALSE(d.yes_button()->isEnabled());
  EXPECT_EQ(d.yes_button()->text(), "Downloading\u2026");
  EXPECT_FALSE(d.cancel_button()->isEnabled());
  EXPECT_TRUE(d.progress_bar()->isVisible());
  // A QProgressBar whose minimum and maximum are both 0 shows a moving busy bar instead of a
  // percentage.
  EXPECT_EQ(d.progress_bar()->maximum(), 0);
  EXPECT_TRUE(d.is_open());  // the confirm button does not close the dialog
  release = true;
  VL_TRY_VERIFY(!d.busy() && d.error_label()->isVisible());
  EXPECT_EQ(d.error_label()->text(), "The download failed: the server answered HTTP 404.");
  EXPECT_EQ(d.yes_button()->text(), "Try again");
  EXPECT_TRUE(d.yes_button()->isEnabled());
  EXPECT_TRUE(d.cancel_button()->isEnabled());
  EXPECT_FALSE(d.progress_bar()->isVisible());
  EXPECT_TRUE(os_.started.empty());

  d.yes_button()->click();
  VL_TRY_VERIFY(quits_ == 1);
  // The failed attempt and the successful one, so the retry really fetched again.
  EXPECT_EQ(fetches_, 2);
  EXPECT_EQ(os_.started, (std::vector<fs::path>{installer_}));
  ASSERT_EQ(finished.count(), 1);
  EXPECT_TRUE(finished.at(0).at(0).toBool());
  EXPECT_EQ(d.yes_button()->text(), "Installing\u2026");
  EXPECT_EQ(d.detail_label()->text(), "Starting the installer. Velmora will close now.");
}

TEST_F(UpdateDialogTest, BadSignatureIsNeverStarted) {
  // The verifier knows only signer_'s key, so a signature by this one is well formed but foreign.
  // The null case leaves the file with no signature, which has to give a different message.
  fakes::TestSigner stranger;
  for (const fakes::TestSigner* signer : std::vector<const fakes::TestSigner*>{&stranger, nullptr}) {
    UpdateDialog d(offer(), &shell_, actions(signer));
    d.open();
    d.yes_button()->click();
    VL_TRY_VERIFY(!d.busy() && d.error_label()->isVisible());
    EXPECT_TRUE(d.error_label()->text().contains(signer ? "signature does not match" : "not signed"))
        << d.error_label()->text().toStdString();
    EXPECT_TRUE(os_.started.empty());
    // The rejected file is deleted, so it is not left on disk for the user to open by hand.
    EXPECT_FALSE(fs::exists(installer_));
    EXPECT_EQ(d.yes_button()->text(), "Try again");
    EXPECT_EQ(quits_, 0);
    EXPECT_TRUE(d.is_open());
  }
}

// Here the signature is good and only the start fails, so unlike a rejected file the installer
// stays on disk and the message gives its path. The dialog does not quit, and the user can still
// cancel.
TEST_F(UpdateDialogTest, RefusedStartNamesTheFile) {
  os_.refuse = true;
  UpdateDialog d(offer(), &shell_, actions(&signer_));
  d.open();
  d.yes_button()->click();
  VL_TRY_VERIFY(!d.busy() && d.error_label()->isVisible());
  EXPECT_EQ(d.error_label()->text(),
            QStringLiteral("The installer was downloaded to %1 but could not be started. Open that file yourself to "
                           "finish updating.")
                .arg(QString::fromStdString(installer_.string())));
  EXPECT_TRUE(fs::exists(installer_));
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(d.cancel_button()->isEnabled());
}
