#pragma once

// The scalper's Activity Logs page: the shared activity view over the tool's service, sized by the
// window (never sizing it), with one line per row, no Copy button or note, and the scalper's type
// scale (14 px bold headings, 12 px text) applied after every restyle.

#include "ui/wendrel/logs_view.h"

#include <memory>

namespace velmora::runtime {
class PintrelService;
}

namespace velmora::ui::pintrel {

class ScalperLogsPage : public wendrel::LogsView {
  Q_OBJECT
 public:
  explicit ScalperLogsPage(std::shared_ptr<runtime::PintrelService> service, QWidget* parent = nullptr);

  // The base view's style, then the type scale.
  Q_INVOKABLE void _style() override;

 private:
  void typeset();
};

}  // namespace velmora::ui::pintrel
