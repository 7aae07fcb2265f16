#pragma once

// What the ticket's own source files share: the form's widgets, the worker helper and the small
// text conversions. Not for other screens.

#include "shell/workers.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QString>

#include <string>
#include <utility>

namespace velmora::ui::pintrel {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }
inline std::string ss(const QString& s) { return s.toStdString(); }

// One press, one call: fn runs on a worker holding what it needs; done gets its result on the GUI
// thread, a raised refusal becomes the status line; neither runs once the ticket is gone.
template <class Fn, class Done>
void ScalperDashboard::_call(Fn fn, Done done, std::function<void()> always) {
  ++in_flight_;
  shell::run_in_thread(
      this, std::move(fn),
      [this, done = std::move(done), always](auto&&... result) mutable {
        --in_flight_;
        if (always) always();
        done(std::forward<decltype(result)>(result)...);
      },
      [this, always](const QString& text) {
        --in_flight_;
        if (always) always();
        _say(text);
      });
}

}  // namespace velmora::ui::pintrel
