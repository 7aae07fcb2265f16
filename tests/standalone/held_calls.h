#pragma once

// A call held where it arrives until the test lets it go, for what a press does while a broker call
// (or a step of an entry) is still out; and Home at a live account whose B's call is held so.

#include "home_fixture.h"

#include <QTest>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora::standalone::test {

class Hold {
 public:
  // `open`: nothing is held (a row of a table whose calls go straight on).
  explicit Hold(bool open = false) : s_(std::make_shared<State>()) { s_->go = open; }
  // Made after the world whose threads it holds, it lets them go before that world joins them.
  ~Hold() { release(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

  // Called where the call arrives; it waits there until let go (`first_only`: only the first call to
  // arrive waits). The hook keeps what it waits on.
  std::function<void()> stop(bool first_only = false) const {
    return [s = s_, first_only] {
      std::unique_lock lock(s->mu);
      const bool first = !s->arrived;
      s->arrived = true;
      s->cv.notify_all();
      if (first || !first_only) s->cv.wait(lock, [&] { return s->go; });
    };
  }
  // Whether a call has arrived, waiting for one while the test's events run.
  bool reached(int ms = 10000) const {
    return QTest::qWaitFor(
        [&] {
          std::lock_guard lock(s_->mu);
          return s_->arrived;
        },
        ms);
  }
  void release() const {
    {
      std::lock_guard lock(s_->mu);
      s_->go = true;
    }
    s_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool arrived = false;
    bool go = false;
  };
  std::shared_ptr<State> s_;
};

// Home over a live Dhan account, its ticket's tick stopped and one lot typed; the broker's calls of
// `kind` are held (`first_only`: the first of them) until `hold` lets them go.
struct HeldEntryWorld {
  HomeToolsWorld w{false};
  Hold hold;  // let go before the world ends

  HeldEntryWorld(const std::string& kind, bool first_only) {
    w.s().set_account("Dhan", "C1", false);
    w.home->show();
    w.home->ticket()->tick_timer()->stop();
    w.form().qty->setText("1");
    w.broker->during([kind, stop = hold.stop(first_only)](const Call& c) {
      if (c.kind == kind) stop();
    });
  }
  // The ticket's B at 100.
  void buy() {
    w.price(w.s().g.read([](const ProcessData& d) { return d.searchttoken; }), 100);
    QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  }
};

}  // namespace velmora::standalone::test
