#pragma once

// "Profile and Settings": the signed-in user and the platform's broker accounts, the shared update
// folder, both tools' keyboard lists, the server, version and data folder, and the support bundle.

#include "shell/workers.h"
#include "ui/page.h"

#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

class QGridLayout;
class QLabel;
class QPushButton;

namespace velmora::platform {
class OsHandoff;
}

namespace velmora::ui {

class SettingsPage : public Page {
  Q_OBJECT
 public:
  // Writes the support bundle and returns its path (on a worker).
  using BundleFn = std::function<std::filesystem::path()>;

  // The defaults: the bundle on the Desktop and this machine's desktop for opening its folder.
  explicit SettingsPage(shell::AppContext* ctx, QWidget* parent = nullptr, BundleFn bundle = {},
                        std::shared_ptr<platform::OsHandoff> os = {});
  ~SettingsPage() override;

  Q_INVOKABLE void _style();

  QWidget* form() const { return form_; }
  QGridLayout* grid() const { return grid_; }
  // The field text of every row in order, "label: text" (the label empty on continuation rows).
  QStringList rows() const;
  kit::LineEdit* update_folder_edit() const { return update_folder_; }
  QPushButton* bundle_button() const { return bundle_; }
  QLabel* appearance_caption() const { return appearance_; }
  // The keyboard list opened last, while it is open.
  QWidget* shortcuts_dialog() const { return shortcuts_; }
  bool collecting() const { return shell::alive(bundle_worker_); }

  void save_update_folder();
  void collect_logs();

  // Registers the page under "settings" in the main window's page registry.
  static void register_page();

 private:
  int add_row(const QString& label, QWidget* field, const QString& tool_tip = {});
  QLabel* add_text_row(const QString& label, const QString& text);
  void open_shortcuts(bool wendrel);
  void bundle_done(const std::filesystem::path& path);

  BundleFn bundle_fn_;
  std::shared_ptr<platform::OsHandoff> os_;
  QWidget* form_ = nullptr;
  QGridLayout* grid_ = nullptr;
  int rows_ = 0;
  QLabel* appearance_ = nullptr;
  kit::LineEdit* update_folder_ = nullptr;
  QPushButton* bundle_ = nullptr;
  QPointer<QWidget> shortcuts_;
  shell::WorkerHandle bundle_worker_;
};

}  // namespace velmora::ui
