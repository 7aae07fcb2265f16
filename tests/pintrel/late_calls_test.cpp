// The window's calls outlive the window, never what they write to: a level still being set when the
// window closes runs to its end before the world of the test (the kit's ledger and diary) goes,
// and what it wrote is there. Each call here waits on its thread before it runs, so the window's
// close and the tear-down come first, as they did under load.

#include "window_fixture.h"

#include "engine/activity.h"
#include "shell/workers.h"
#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/recent_risk.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

namespace velmora::pintrel_test {
namespace {

// Every call started while it lives first sleeps on its own thread.
class SlowCalls {
 public:
  explicit SlowCalls(std::chrono::milliseconds delay) {
    shell::test_seam::set_before_call([delay] { std::this_thread::sleep_for(delay); });
  }
  ~SlowCalls() { shell::test_seam::set_before_call({}); }
  SlowCalls(const SlowCalls&) = delete;
  SlowCalls& operator=(const SlowCalls&) = delete;
};

class PintrelLateCalls : public WindowFixture {
 protected:
  ui::pintrel::PintrelWindow* opened() {
    auto* w = make_window();
    w->open({}, 0);
    w->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(w));
    return w;
  }
  std::optional<double> stop_of(const std::string& id) {
    const auto leg = svc->ledger().get_trade(id);
    return leg ? leg->sl_price : std::nullopt;
  }
  bool diary_says(const std::string& text) {
    for (const auto& r : svc->activity_rows())
      if (r.message.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(PintrelLateCalls, ALevelStillBeingSetWhenTheWindowGoesEndsBeforeItsWorld) {
  svc->set_amount("1");
  const auto legs = enter(25'000, "CE");
  ASSERT_FALSE(legs.empty());
  const std::string recent = svc->most_recent_open()->id;

  // Each case starts one level change on a screen of the window and answers whether it is out.
  using Start = std::function<std::function<bool()>(ui::pintrel::PintrelWindow*, double)>;
  auto type_stop = [](QLineEdit* box, double value) {
    box->setEnabled(true);
    box->setReadOnly(false);
    box->setText(QString::number(value, 'f', 0));
    Q_EMIT box->editingFinished();
  };
  struct Case {
    const char* name;
    double stop;
    Start start;
  };
  const Case cases[] = {
      {"the ticket's strip", 81,
       [&](ui::pintrel::PintrelWindow* w, double v) -> std::function<bool()> {
         auto* strip = w->dashboard->recent_strip();
         strip->refresh(svc->most_recent_open());  // as the page's next refresh would
         type_stop(w->dashboard->ui().rt_sl_inp, v);
         return [strip] { return strip->in_flight() > 0; };
       }},
      {"the chain's strip", 82,
       [&](ui::pintrel::PintrelWindow* w, double v) -> std::function<bool()> {
         w->pivot->item(QStringLiteral("chain"))->click();
         QCoreApplication::processEvents();
         auto* strip = w->chain->strip;
         strip->refresh(svc->most_recent_open());
         type_stop(w->chain->findChild<QLineEdit*>(QStringLiteral("opt_sl_inp")), v);
         return [strip] { return strip->in_flight() > 0; };
       }},
      {"Edit position", 84,
       [&](ui::pintrel::PintrelWindow* w, double v) -> std::function<bool()> {
         auto* edit = new ui::pintrel::EditPanel(svc, recent, w);
         edit->sl->setText(QString::number(v, 'f', 0));
         edit->update_btn->click();
         return [edit] { return edit->running(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* w = opened();
    {
      const SlowCalls slow(std::chrono::milliseconds(500));
      ASSERT_TRUE(c.start(w, c.stop)()) << "the change must be on its way when the window closes";
      // As the fixture's tear-down does: the window goes, then the world it wrote to would.
      window->close_without_asking();
      delete window.data();
      end_calls();
    }
    EXPECT_EQ(stop_of(recent), std::optional<double>(c.stop));
    const std::string line = "stop loss " + engine::format_amount(c.stop);
    EXPECT_TRUE(diary_says(line)) << "no diary line with '" << line << "'";
    EXPECT_EQ(shell::calls_running(), 0u);
  }
}

}  // namespace
}  // namespace velmora::pintrel_test
