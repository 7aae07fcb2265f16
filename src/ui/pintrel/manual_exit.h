#pragma once

// The two small windows of the trade book that share one layout (a question, one number box with
// two steppers, a button and a message line): "Manually Closed" records a leg the trader already
// closed in the broker's own terminal, without contacting the broker; "Partial Exit" (partial_exit.h)
// takes whole lots off a leg through a real exit order.
//
// Threads: the form lives on the GUI thread; the engine call of the button runs on a worker that
// holds the service, one at a time (the button is disabled meanwhile). A dialog closed before the
// answer drops it.

#include "shell/workers.h"

#include <QString>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace velmora::engine {
struct Trade;
}
namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::pintrel {

// The layout and the worker both dialogs stand on.
class LegExitDialog : public QWidget {
  Q_OBJECT
 public:
  ~LegExitDialog() override;

  const std::string& trade_id() const { return trade_id_; }
  // Whether the button's engine call is out (until its answer is shown); its thread, for a host
  // that waits on close.
  bool running() const { return waiting_; }
  shell::WorkerHandle worker() const { return worker_; }

  QLabel* question = nullptr;
  QLineEdit* box = nullptr;
  QToolButton* up = nullptr;
  QToolButton* down = nullptr;
  QPushButton* button = nullptr;
  QLabel* message = nullptr;

 Q_SIGNALS:
  void failed(const QString& text);
  void done_(const QString& text);

 protected:
  LegExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner,
                const QString& title);
  // Esc typed in the box: the typing guard keeps it from the shortcut, so it arrives here.
  void keyPressEvent(QKeyEvent* event) override;
  // The leg as the ledger holds it now; none when it is gone.
  std::optional<engine::Trade> leg() const;
  // Runs the engine call on a worker; `answer` gets its text-free result on the GUI thread, a raised
  // error goes to `failed`. Nothing starts while a call is out.
  template <class Fn, class Answer>
  void run(Fn fn, Answer answer) {
    if (running()) return;
    set_waiting(true);
    worker_ = shell::run_in_thread(
        this, std::move(fn),
        [this, answer = std::move(answer)](auto result) {
          set_waiting(false);
          answer(std::move(result));
        },
        [this](const QString& text) {
          set_waiting(false);
          Q_EMIT failed(text);
        });
  }
  void _style();
  // The button is off while the call is out.
  void set_waiting(bool waiting);

  std::shared_ptr<runtime::PintrelService> svc_;
  std::string trade_id_;

 private:
  shell::WorkerHandle worker_;
  bool waiting_ = false;
};

class ManualExitDialog : public LegExitDialog {
  Q_OBJECT
 public:
  ManualExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner);

  // "Mark Exited": records the leg closed at the typed price.
  void mark();
  // One tick up (+1) or down (-1), never below one tick.
  void step(int direction);
  double tick() const { return tick_; }

 private:
  double tick_ = 0.05;
};

// A price in as many decimals as the tick has, without trailing zeros ("24873.45", "123.5").
QString tick_text(double price, double tick);

}  // namespace velmora::ui::pintrel
