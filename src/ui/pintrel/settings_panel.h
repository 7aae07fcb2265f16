#pragma once

// The scalper's Settings page: the settings form bound to the tool's service, with the Forward
// Testing / Live switch, the trading accounts with a connection dot each, and the shortcut list.
// Every change is written through to the service at once; there is no Save button. A refusal goes
// out on `failed`, a change on `changed` with one word: mode, segment, strike_view, terminal_mode,
// expiry_scope, underlying_reference or accounts.
//
// Threads: GUI thread, except the Order Placing in Terminal change, which has the engine move the
// protective orders of every open leg at the broker: it runs on a worker holding the service, the
// box is disabled meanwhile, and a refusal reloads the box from the service. The connection dots
// follow the signal bus's broker status.

#include "shell/workers.h"

#include <QString>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace velmora::engine {
struct ParkedRefusal;
}
namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::pintrel {

class SettingsPanel : public QWidget {
  Q_OBJECT
 public:
  static const QStringList TERMINAL_MODES;
  // Symbol to its strikes-expiry box and its underlying box.
  static const std::vector<std::pair<QString, QString>> STRIKE_EXPIRY_COMBOS;
  static const std::vector<std::pair<QString, QString>> UNDERLYING_EXPIRY_COMBOS;
  static constexpr int SHUTDOWN_WAIT_MS = 3000;

  explicit SettingsPanel(std::shared_ptr<runtime::PintrelService> service, QWidget* parent = nullptr);
  ~SettingsPanel() override;

  // Refills the boxes from the service; writes nothing back and emits nothing.
  void load();
  // Waits (one budget) for a terminal change still out; its answer is dropped.
  void shutdown(int wait_ms = SHUTDOWN_WAIT_MS);
  bool terminal_running() const { return terminal_running_; }
  Q_INVOKABLE void _style();

  QComboBox* mode_box = nullptr;
  QComboBox* segment_box = nullptr;
  QComboBox* strike_label_box = nullptr;
  QComboBox* terminal_box = nullptr;
  std::map<QString, QComboBox*> strikes_expiry;  // by symbol
  std::map<QString, QComboBox*> underlying;      // by symbol
  std::vector<std::pair<std::string, QCheckBox*>> account_boxes;  // in the user's account order
  std::map<std::string, QLabel*> dots;                            // by account key
  QLabel* no_accounts = nullptr;
  QLabel* no_selection = nullptr;  // shown while accounts are listed and none is ticked
  std::vector<QLabel*> shortcut_labels;
  QScrollArea* scroll = nullptr;

 Q_SIGNALS:
  void changed(const QString& what);
  void failed(const QString& message);

 private:
  void build_accounts(QWidget* form, QVBoxLayout* root);
  void build_shortcuts(QWidget* form, QVBoxLayout* root);
  void wire();
  void set_dot(const std::string& key, bool connected);
  void show_selection_warning();
  void on_broker_status(const QString& key, const QString& state);
  void change_terminal(const QString& value);
  QString parked_text(const QString& value, const std::vector<engine::ParkedRefusal>& parked) const;
  // Runs a GUI-thread write; a refusal goes to `failed`, success to `changed` with the word.
  template <class Fn>
  void write(const char* word, Fn fn);
  std::vector<QComboBox*> quiet_boxes() const;

  std::shared_ptr<runtime::PintrelService> svc_;
  QWidget* form_ = nullptr;
  std::vector<QLabel*> headings_;
  shell::WorkerHandle terminal_worker_;
  bool terminal_running_ = false;
  bool shut_down_ = false;
};

}  // namespace velmora::ui::pintrel
