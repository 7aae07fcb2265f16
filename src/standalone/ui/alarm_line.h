#pragma once

// The standing alarm's own line, above every page of the main window, the TradeBook and the
// Scalping Mode window: what the book shows to be unsettled at the broker (`standing_alarm`), read
// live from the book on its own timer and shown while its danger holds. No page's note covers it.
// Its room is kept whether an alarm stands or not, so nothing under the pointer moves when one comes
// or goes; a long alarm is drawn smaller to fit that room whole.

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
  // The lines of room kept on a wide window; a narrow one keeps more.
  static constexpr int LINES = 3;
  explicit AlarmLine(const Scalper& s, QWidget* parent = nullptr, int lines = LINES);

  // Reads the alarm from the book now.
  void refresh();
  QTimer* timer() const { return timer_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  const Scalper& s_;
  QTimer* timer_ = nullptr;
  int lines_;
};

}  // namespace velmora::standalone::ui
