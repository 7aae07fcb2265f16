#pragma once

// The standing alarm's own line, above every page of the main window: what the book shows to be
// unsettled at the broker (`standing_alarm`), read live from the book on its own timer and shown
// while its danger holds. No page's note covers it, and it hides when nothing stands.

#include "ui/kit/widgets.h"

class QTimer;

namespace velmora::standalone {
class Scalper;
}

namespace velmora::standalone::ui {

class AlarmLine : public velmora::ui::kit::StrongBodyLabel {
  Q_OBJECT
 public:
  static constexpr int REFRESH_MS = 500;
  explicit AlarmLine(const Scalper& s, QWidget* parent = nullptr);

  // Reads the alarm from the book now.
  void refresh();
  QTimer* timer() const { return timer_; }

 private:
  const Scalper& s_;
  QTimer* timer_ = nullptr;
};

}  // namespace velmora::standalone::ui
