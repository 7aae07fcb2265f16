#pragma once

// "Partial Exit": takes whole lots off one leg through a real exit order (the engine multiplies the
// lots by the leg's lot size). It shares its layout and worker with "Manually Closed".

#include "ui/pintrel/manual_exit.h"

namespace velmora::ui::pintrel {

class PartialExitDialog : public LegExitDialog {
  Q_OBJECT
 public:
  PartialExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner);

  // "Take Partial Exit": at least one lot, and at least one lot left open.
  void take();
  // One lot up (+1) or down (-1), never below 1.
  void step(int direction);
};

}  // namespace velmora::ui::pintrel
