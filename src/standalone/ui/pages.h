#pragma once

// The upgrade offer and the Help and Profile pages of the standalone scalper.

#include "shell/updates.h"
#include "standalone/engine/deployment.h"
#include "standalone/engine/sign_in.h"
#include "standalone/ui/window.h"

#include <QPointer>
#include <QThread>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;

namespace velmora::platform {
class OsHandoff;
}

namespace velmora::standalone::ui {

// How an offered installer is fetched and started; production: the shell's download (https only,
// its signature beside it) and the build's verifier, then the process ends with status 9.
struct InstallerSteps {
  std::function<std::filesystem::path(const std::string& link, const std::string& version)> fetch;
  std::function<void(const std::filesystem::path& installer, const std::string& version)> launch;
  std::function<void(int status)> terminate;
};
// The installer is asked for as a desktop browser would; `fetch` gives the folder and trust anchors
// (the shell's when empty).
inline constexpr const char* INSTALLER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/109.0.0.0 Safari/537.36";
InstallerSteps production_installer_steps(std::function<void(int)> terminate, shell::FetchOptions fetch = {});

class UpgradeWindow : public Window {
  Q_OBJECT
 public:
  UpgradeWindow(const QString& version, const QString& link, InstallerSteps steps, QWidget* parent = nullptr);
  bool downloading() const { return running_->load(); }

 public Q_SLOTS:
  void upgradeInstall();
  void remindLater();

 private:
  QString version_, link_;
  InstallerSteps steps_;
  QPushButton* upgrade_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
};

// Builds the Help page on `page`: the three links (opened through the desktop) and the shortcuts.
void build_help_page(QWidget* page, const Deployment& deployment, std::shared_ptr<platform::OsHandoff> handoff);
// Builds the Profile page on `page` from the sign-in reply.
void build_profile_page(QWidget* page, const Reply& creds);

}  // namespace velmora::standalone::ui
