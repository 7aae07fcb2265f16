#pragma once

// The Edit Trade window: target, stop loss, trail to cost and the trade's own lock and trail of
// one open trade, checked and written into its record; the resting orders at the broker follow on
// workers, and a failed modify is shown instead of closing the window.

#include "standalone/ui/window.h"

#include <cstddef>
#include <memory>

class QLineEdit;

namespace velmora::ui::pintrel::layout::editwindow_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class TradeEngine;
class Player;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class EditWindow : public Window {
  Q_OBJECT
 public:
  static constexpr int CLOSE_AFTER_MS = 1000;

  EditWindow(Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player, std::size_t index,
             QWidget* parent = nullptr);
  ~EditWindow() override;

  void action_clicked();
  void trail_en_dis();
  void closeWindow();
  velmora::ui::pintrel::layout::editwindow_ui::Ui_Form& form() const { return *form_; }
  // Modifies started by the last update and not yet answered.
  int modifies_running() const { return running_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void step(QLineEdit* field, int direction);
  void start_modify(const char* key);
  void maybe_close();

  std::unique_ptr<velmora::ui::pintrel::layout::editwindow_ui::Ui_Form> form_;
  Scalper& s_;
  TradeEngine& engine_;
  std::shared_ptr<Player> player_;
  std::size_t index_;
  int running_ = 0;
  bool close_due_ = false;
  bool modify_failed_ = false;
};

}  // namespace velmora::standalone::ui
