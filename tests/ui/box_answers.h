#pragma once

// Answers the questions the windows ask in the kit's boxes as a trader's press of Yes or No would,
// keeping each question's text. A question waits in its own event loop; the answer comes from a
// timer that looks for an open box each time that loop turns, so nothing here waits on the clock.

#include "ui/kit/message_box.h"
#include "ui/wendrel/confirm_box.h"

#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <vector>

namespace velmora::ui_test {

class BoxAnswers {
 public:
  explicit BoxAnswers(bool yes) : yes(yes) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
    timer_.start(5);
  }
  bool yes;
  QStringList texts;  // every question answered, in order
  // Runs while a question is up, before it is answered (what happens meanwhile).
  std::function<void()> meanwhile;

 private:
  void answer() {
    const std::vector<ui::kit::MessageBoxBase*> open = ui::kit::MessageBoxBase::open_boxes();
    for (auto* box : open) {
      if (!box->is_open()) continue;
      const auto* confirm = qobject_cast<ui::wendrel::ConfirmBox*>(box);
      texts << (confirm ? confirm->text_label()->text() : QString());
      if (meanwhile) meanwhile();
      (yes ? box->yes_button() : box->cancel_button())->click();
    }
  }
  QTimer timer_;
};

}  // namespace velmora::ui_test
