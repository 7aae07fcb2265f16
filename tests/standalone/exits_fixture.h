#pragma once

// The exit windows' world: the trade engine over a scripted broker on virtual time, the Home
// ticket's bare form offscreen, and small helpers to pump the GUI thread.

#include "engine_fixture.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QWidget>

namespace velmora::standalone::test {

struct ExitsWorld : EngineWorld {
  QWidget host;
  velmora::ui::pintrel::layout::M2_ui::Ui_Form form;
  std::vector<std::tuple<std::string, bool, bool>> flips;

  explicit ExitsWorld(bool paper = false, const std::string& terminal = "SL", const std::string& brokr = "Dhan")
      : EngineWorld(paper, terminal, brokr) {
    form.setupUi(&host);
  }
  auto flip_fn() {
    return [this](const std::string& idx, bool option, bool tradebook, std::shared_ptr<void>) {
      flips.emplace_back(idx, option, tradebook);
    };
  }
  // An open option trade with its own token and side.
  std::size_t open(const std::string& token, const char* side = "BUY", double pnl = 0) {
    TradeRecord r = option(side);
    r.idx = s().new_idx();
    r.token = token;
    r.PNL = pnl;
    return add(r);
  }
  // Lets queued GUI work run until `f` holds (real time).
  template <class F>
  bool pump_until(F&& f, int limit_ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < limit_ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      if (f()) return true;
    }
    return f();
  }
  void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
};

}  // namespace velmora::standalone::test
