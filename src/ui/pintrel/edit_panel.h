#pragma once

// "Edit position": restates one leg's stop, target, trail to cost and lock-and-trail ladder. It opens
// with the leg's current controls; "Update" hands the engine a complete set, from which the engine
// recomputes the levels from the entry price (so a trailed stop returns to its computed level).
//
// Threads: the form lives on the GUI thread; the engine's `set_controls` (which re-synchronises
// protective orders at the broker) runs on a worker holding the service, one at a time.

#include "engine/model.h"
#include "shell/workers.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace velmora::runtime {
class PintrelService;
struct LevelChange;
}  // namespace velmora::runtime

namespace velmora::ui::pintrel {

class EditPanel : public QWidget {
  Q_OBJECT
 public:
  EditPanel(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner);

  // Fills the boxes from the leg as the ledger holds it now.
  void load();
  // The controls the boxes describe over what the dialog does not edit.
  engine::RuntimeControls controls() const;
  // Validates and sends the controls.
  void apply();

  const std::string& trade_id() const { return trade_id_; }
  // Whether "Update" is out (until its answer is shown).
  bool running() const { return waiting_; }
  shell::WorkerHandle worker() const { return worker_; }

  QLineEdit* target = nullptr;
  QComboBox* target_unit = nullptr;
  QLineEdit* sl = nullptr;
  QComboBox* sl_unit = nullptr;
  QLineEdit* t2c = nullptr;
  QComboBox* t2c_unit = nullptr;
  QCheckBox* trail_exit = nullptr;
  QLineEdit* tf_lock = nullptr;
  QLineEdit* tf_profit_lock = nullptr;
  QLineEdit* tf_sec_lock = nullptr;
  QLineEdit* tf_sec_profit_lock = nullptr;
  QLabel* message = nullptr;
  QPushButton* update_btn = nullptr;
  QToolButton *sl_up = nullptr, *sl_dw = nullptr, *tr_up = nullptr, *tr_dw = nullptr, *t2c_up = nullptr,
              *t2c_dw = nullptr;

 Q_SIGNALS:
  void failed(const QString& text);
  void done_(const QString& text);

 protected:
  // Esc typed in a field: the typing guard keeps it from the shortcut, so it arrives here.
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void _style();

  std::shared_ptr<runtime::PintrelService> svc_;
  std::string trade_id_;
  shell::WorkerHandle worker_;
  bool waiting_ = false;
};

// What a level change left undone at the broker: each parked order it would not move, naming the
// leg, the level and the account (broker and client id) with the broker's sentence. Empty when the
// broker followed every level.
QString refused_levels_text(runtime::PintrelService& svc, const runtime::LevelChange& change);

// An amount as a box shows it: empty for 0, else the shortest text that keeps every digit.
QString amount_text(double value);

}  // namespace velmora::ui::pintrel
