// The upgrade offer with a loopback installer and its signature, and the Help and Profile pages.

#include "standalone_fixture.h"

#include "fakes/fake_http_server.h"
#include "fakes/signing.h"
#include "fakes/test_tls.h"
#include "platform/installer_verify.h"
#include "platform/os_handoff.h"
#include "shell/updates.h"
#include "standalone/ui/pages.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

namespace velmora::standalone::test {
namespace {

namespace fs = std::filesystem;

class RecordingHandoff : public platform::OsHandoff {
 public:
  void open(const std::string& target) override {
    std::lock_guard lock(mu);
    opened.push_back(target);
  }
  void start_installer(const fs::path& installer) override {
    std::lock_guard lock(mu);
    started.push_back(installer);
  }
  std::mutex mu;
  std::vector<std::string> opened;
  std::vector<fs::path> started;
};

struct InstallerWorld {
  DataFolder folder;
  fakes::TestSigner signer;
  fakes::TestSigner other;
  std::string body = "installer bytes";
  std::string signature;
  std::atomic<int> downloads{0};
  fakes::FakeHttpServer server{[this](const fakes::FakeRequest& r) {
                                 fakes::FakeReply reply;
                                 reply.content_type = "application/octet-stream";
                                 if (r.path() == "/Setup.exe.sig") {
                                   reply.body = signature;
                                 } else {
                                   ++downloads;
                                   std::lock_guard lock(mu);
                                   agents.push_back(r.header("user-agent"));
                                   reply.body = body;
                                   reply.delay_s = 0.3;  // long enough for a second press
                                 }
                                 return reply;
                               },
                               &fakes::TestCa::shared()};
  std::shared_ptr<RecordingHandoff> os = std::make_shared<RecordingHandoff>();
  std::shared_ptr<platform::InstallerVerifier> verifier;
  std::vector<int> terminated;
  std::vector<std::string> agents;  // of the installer requests
  std::mutex mu;

  explicit InstallerWorld(bool good) {
    folder.open_logs();
    const fs::path tmp = folder.path() / "signed";
    std::ofstream(tmp) << body;
    (good ? signer : other).sign(tmp, "2.1.100");
    std::ifstream in(platform::signature_path(tmp), std::ios::binary);
    signature.assign(std::istreambuf_iterator<char>(in), {});
    verifier = platform::signature_verifier(signer.public_pem());
  }
  ui::InstallerSteps steps() {
    ui::InstallerSteps s;
    shell::FetchOptions o;
    o.dir = folder.path() / "updates";
    o.ca_file = fakes::TestCa::shared().ca_file();
    s.fetch = ui::production_installer_steps({}, o).fetch;
    s.launch = [this](const fs::path& installer, const std::string& version) {
      shell::launch_installer(installer, version, *verifier, *os);
    };
    s.terminate = [this](int status) {
      std::lock_guard lock(mu);
      terminated.push_back(status);
    };
    return s;
  }
};

TEST(UpgradeOffer, AVerifiedInstallerStartsOnceThenTheProcessEnds) {
  InstallerWorld w(true);
  ui::UpgradeWindow offer("2.1.100", QString::fromStdString(w.server.origin() + "/Setup.exe"), w.steps());
  EXPECT_EQ(offer.findChild<QLabel*>("SubtitleLabel")->text(), "Upgrade Available 2.1.100");
  auto* button = offer.findChild<QPushButton*>("pushButton");
  button->click();
  button->click();  // a second press while downloading starts nothing
  EXPECT_EQ(button->text(), "Downloading ...");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lock(w.mu);
        return !w.terminated.empty();
      },
      10000));
  std::lock_guard lock(w.mu);
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  EXPECT_EQ(w.os->started.size(), 1u);
  EXPECT_EQ(w.downloads, 1);
  EXPECT_EQ(w.agents, std::vector<std::string>{ui::INSTALLER_USER_AGENT});
}

TEST(UpgradeOffer, ABadSignatureOrAPlainLinkStartsNothing) {
  for (bool plain : {false, true}) {
    InstallerWorld w(false);
    std::string link = w.server.origin() + "/Setup.exe";
    if (plain) link = "http://127.0.0.1:" + std::to_string(w.server.port()) + "/Setup.exe";
    ui::UpgradeWindow offer("2.1.100", QString::fromStdString(link), w.steps());
    offer.findChild<QPushButton*>("pushButton")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !offer.downloading(); }, 10000));
    EXPECT_TRUE(w.os->started.empty());
    EXPECT_TRUE(w.terminated.empty());
    EXPECT_EQ(offer.findChild<QPushButton*>("pushButton")->text(), "Downloading ...");
    EXPECT_NE(w.folder.log("scalper_error.log").find("upgrade to 2.1.100 failed"), std::string::npos);
    EXPECT_EQ(w.downloads, plain ? 0 : 1);
  }
}

TEST(StandalonePages, HelpLinksOpenThroughTheDesktopAndProfileRowsShowTheAccounts) {
  Deployment d;
  d.help_video = "https://help.example/video";
  d.help_chat = "https://chat.example/support";
  d.help_site = "https://site.example";
  auto os = std::make_shared<RecordingHandoff>();
  QWidget help;
  ui::build_help_page(&help, d, os);
  auto* video = help.findChild<QPushButton*>("HyperlinkButton");
  ASSERT_TRUE(video);
  EXPECT_EQ(video->text(), "https://help.example/video");
  video->click();
  help.findChild<QPushButton*>("HyperlinkButton_2")->click();
  EXPECT_EQ(os->opened, (std::vector<std::string>{"https://help.example/video", "https://site.example"}));
  EXPECT_EQ(help.findChild<QLabel*>("StrongBodyLabel_10")->text(), "F");

  QWidget profile;
  ui::build_profile_page(&profile, Reply{{"name", "Demo"},
                                         {"broker_accounts", Reply::array({{{"broker", "Dhan"}, {"client_id", "1"}, {"label", "Dhan a"}},
                                                                           {{"broker", "Dhan"}, {"client_id", "2"}, {"label", "Dhan b"}}})}});
  QStringList captions;
  for (auto* l : profile.findChildren<QLabel*>("caption")) captions << l->text();
  EXPECT_EQ(captions, (QStringList{"Name: ", "Email: ", "Mobile: ", "Dhan a: ", "Dhan b: "}));
}

}  // namespace
}  // namespace velmora::standalone::test
