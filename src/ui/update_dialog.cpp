/*
 * Offers a new version, downloads its installer on a worker and hands over to it. The confirm
 * button runs start; the worker's answer goes to fetched, which launches the installer, closes the
 * dialog and quits, or to failed, which turns the same button into a retry. Fetching, launching
 * and quitting go through replaceable actions, so the flow can run without touching the network or
 * ending the process.
 */
#include "ui/update_dialog.h"

#include "base/app_info.h"
#include "base/log.h"
#include "ui/theme.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace velmora::ui {

UpdateDialog::UpdateDialog(shell::Update update, QWidget* parent, Actions actions)
    : FitsItsWindow(parent), update_(std::move(update)), actions_(std::move(actions)) {
  // Only the actions the caller left empty get a default, so one can be replaced without supplying
  // the rest.
  if (!actions_.fetch) actions_.fetch = [](const shell::Update& u) { return shell::fetch(u); };
  if (!actions_.launch) {
    actions_.launch = [version = update_.version](const std::filesystem::path& p) {
      shell::launch_installer(p, version);
    };
  }
  // A zero timer puts the quit off until control is back in the event loop, so fetched and the
  // dialog's accept finish first.
  if (!actions_.quit) actions_.quit = [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); };

  const theme::ShellPalette shell;  // the shell's theme even while a tool is dark
  theme::pin_shell_theme(this);
  setObjectName(QStringLiteral("update_dialog"));
  add_title(QStringLiteral("Velmora %1 is available").arg(QString::fromStdString(update_.version)));
  add_text(QStringLiteral("You are running %1.").arg(QString::fromUtf8(APP_VERSION)), theme::TEXT, 13,
           QStringLiteral("update_running"));
  if (!update_.notes.empty()) {
    notes_ = add_text(QString::fromStdString(update_.notes), theme::TEXT, 13, QStringLiteral("update_notes"));
  }
  detail_ = add_text(QStringLiteral("Velmora will close while the installer runs, then you can open it again. "
                                    "Your logins and settings are kept."),
                     theme::MUTED, 12, QStringLiteral("update_detail"));
  progress_ = new QProgressBar(widget());
  progress_->setObjectName(QStringLiteral("update_progress"));
  progress_->setFixedHeight(6);
  progress_->setTextVisible(false);
  progress_->hide();
  view_layout()->addWidget(progress_);
  error_ = add_text(QString(), theme::RED, 12, QStringLiteral("update_error"));
  error_->hide();

  yes_button()->setText(QStringLiteral("Download & Install"));
  // The confirm button starts the download and keeps the dialog open.
  disconnect(yes_button(), &QPushButton::clicked, this, &kit::MessageBoxBase::accept);
  connect(yes_button(), &QPushButton::clicked, this, &UpdateDialog::start);
  cancel_button()->setText(QStringLiteral("Remind me later"));
  // A mandatory update offers no way to postpone it from this button.
  cancel_button()->setVisible(!update_.mandatory);
  widget()->setMinimumWidth(520);
  // Comes last, when all texts, the buttons and the minimum width are set, so the size is taken
  // from the final content.
  size_once();
}

// Also the retry path after a failure, so it resets everything an earlier attempt may have left:
// the error text, the button label and the bar's range.
void UpdateDialog::start() {
  if (busy()) return;
  yes_button()->setEnabled(false);
  yes_button()->setText(QStringLiteral("Downloading\u2026"));
  cancel_button()->setEnabled(false);
  error_->hide();
  progress_->setRange(0, 0);  // busy: the end is not known
  progress_->show();
  // The worker gets copies of the action and the update, so it does not read the dialog's members
  // from another thread.
  worker_ = shell::run_in_thread(
      this, [fetch = actions_.fetch, update = update_] { return fetch(update); },
      [this](std::filesystem::path installer) { fetched(installer); }, [this](const QString& text) { failed(text); });
}

void UpdateDialog::fetched(const std::filesystem::path& installer) {
  installer_ = installer;
  // A range of 0 to 1 with the value at 1 shows a full bar and ends the busy animation that the
  // empty range in start set off.
  progress_->setRange(0, 1);
  progress_->setValue(1);
  yes_button()->setText(QStringLiteral("Installing\u2026"));
  detail_->setText(QStringLiteral("Starting the installer. Velmora will close now."));
  try {
    actions_.launch(installer);
  } catch (const shell::InstallerRejected& e) {
    // A rejected installer shows only its own message. The branch below names the downloaded file
    // for opening by hand, which must not be suggested for one that was turned down.
    failed(QString::fromUtf8(e.what()));
    return;
  } catch (const std::exception& e) {
    VL_ERROR("update", "could not start the installer: {}", e.what());
    failed(QStringLiteral("The installer was downloaded to %1 but could not be started. Open that file yourself "
                          "to finish updating.")
               .arg(QString::fromStdString(installer.string())));
    return;
  }
  // Reached only when the launch did not throw, so a failed start leaves both the dialog and the
  // application open.
  accept();
  actions_.quit();
}

// Serves download errors and launch errors alike. The button's click is still connected to start,
// so enabling it again is all a retry needs.
void UpdateDialog::failed(const QString& text) {
  progress_->hide();
  error_->setText(text);
  error_->show();
  yes_button()->setEnabled(true);
  yes_button()->setText(QStringLiteral("Try again"));
  cancel_button()->setEnabled(true);
}

}  // namespace velmora::ui
