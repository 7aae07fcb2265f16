#pragma once

// The Partial Exit window: a number of lots to take off one trade, or off every ticked open trade,
// turned into a partial-exit request on the records for their monitors.

#include "standalone/ui/window.h"

#include <memory>

class QLineEdit;

namespace velmora::ui::pintrel::layout::partialex_window_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
}

namespace velmora::standalone::ui {

class PartialExWindow : public Window {
  Q_OBJECT
 public:
  static constexpr long long ALL_TICKED = -9;
  static constexpr int CLOSE_AFTER_MS = 500;

  // `index` is the trade's position in the book, or `ALL_TICKED`.
  PartialExWindow(Scalper& scalper, long long index, QWidget* parent = nullptr);
  ~PartialExWindow() override;

  void partial_exit();
  void add_num_int(QLineEdit* field);
  void sub_num_int(QLineEdit* field);
  void closeWindow();
  QLineEdit* lots_field() const;
  QString message() const;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<velmora::ui::pintrel::layout::partialex_window_ui::Ui_Form> form_;
  Scalper& s_;
  long long index_;
};

}  // namespace velmora::standalone::ui
