#pragma once

// Offers a newer build: fetches its installer on a worker with a busy bar, has it verified and
// started, and quits so the installer can replace the program. A failure stays in the dialog with
// "Try again".

#include "shell/updates.h"
#include "shell/workers.h"
#include "ui/dialogs.h"

#include <filesystem>
#include <functional>
#include <optional>

class QLabel;
class QProgressBar;

namespace velmora::ui {

class UpdateDialog : public FitsItsWindow {
  Q_OBJECT
 public:
  // What the dialog does; the defaults fetch into the data folder, verify with the build's key,
  // start through the desktop and quit the application.
  struct Actions {
    std::function<std::filesystem::path(const shell::Update&)> fetch;  // runs on a worker
    std::function<void(const std::filesystem::path&)> launch;          // throws InstallerRejected / InstallerNotStarted
    std::function<void()> quit;
  };

  explicit UpdateDialog(shell::Update update, QWidget* parent = nullptr, Actions actions = {});

  // Fetches the installer (the confirm button runs this; "Try again" runs it again).
  void start();

  const shell::Update& update() const { return update_; }
  const std::optional<std::filesystem::path>& installer() const { return installer_; }
  QLabel* notes_label() const { return notes_; }
  QLabel* detail_label() const { return detail_; }
  QLabel* error_label() const { return error_; }
  QProgressBar* progress_bar() const { return progress_; }
  bool busy() const { return shell::alive(worker_); }

 private:
  void fetched(const std::filesystem::path& installer);
  void failed(const QString& text);

  shell::Update update_;
  Actions actions_;
  shell::WorkerHandle worker_;
  std::optional<std::filesystem::path> installer_;
  QLabel* notes_ = nullptr;
  QLabel* detail_ = nullptr;
  QLabel* error_ = nullptr;
  QProgressBar* progress_ = nullptr;
};

}  // namespace velmora::ui
