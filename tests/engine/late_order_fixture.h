#pragma once

// An order whose answer is lost and that is held up on its way until the test lands it, recorded as
// not placed by the engine's lookups; and the position checks that follow, run as the pass runs them.

#include "book_check.h"
#include "engine/runtime_engine_impl.h"
#include "engine_fixture.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing_engine {

// The broker's order of that id, as its book holds it now.
inline std::optional<ScriptedAdapter::BrokerOrder> at_broker(const ScriptedAdapter& a, const std::string& id) {
  for (const auto& o : a.orders())
    if (o.id == id) return o;
  return std::nullopt;
}

// What the broker holds of the contract: bought less sold.
inline std::int64_t net_at_broker(const ScriptedAdapter& a) {
  std::int64_t net = 0;
  for (const auto& o : a.orders()) net += o.request.direction == "buy" ? o.filled : -o.filled;
  return net;
}

// Checks after a "not placed" verdict, as the one-second pass runs them: the verdict's own check
// at once, then one at each time of the schedule.
class LateOrderFixture : public EngineFixture {
 protected:
  // Runs the Dhan account's verification if it is due, and waits until it has ended.
  void check_now() {
    engine->_schedule_position_verification();
    auto& d = EngineAccess::d(*engine);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(d.accounts_mu);
      return d.verifying.empty();
    }));
  }
  // Moves the clock to `s` seconds after the verdict and runs the check that is due then.
  void check_at(double s) {
    clock.set(verdict_at + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(s)));
    check_now();
  }
  std::string check_of(const std::string& id) {
    return json_text(ledger->get_trade(id)->raw.value("position_check", Json()));
  }
  // The order's answer is lost and it is held up on its way; the lookup 30 s on finds nothing, so it
  // is recorded as not placed.
  void lose_until_verdict(const std::function<void()>& send) {
    dhan_live->set_script([](const OrderRequest&) { return ScriptedAdapter::Answer::held_up; });
    send();
    dhan_live->set_script(nullptr);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    engine->reconcile_unconfirmed_orders();
    verdict_at = clock.now();
  }
  TimePoint verdict_at{};

  // The engine's workers have nothing of the pass left to do (no reconcile step, no exit work, no
  // positions round).
  bool settled() {
    auto& d = EngineAccess::d(*engine);
    {
      std::lock_guard g(d.accounts_mu);
      if (!d.verifying.empty()) return false;
    }
    std::lock_guard g(d.intent_mu);
    return d.reconcile_posted.empty();
  }

  // Records the engine's events (action, trade id); a test calls it once its engine exists.
  void listen() {
    engine->add_listener([this](const std::string& action, const std::string& id) {
      std::lock_guard g(events_mu);
      events.emplace_back(action, id);
    });
  }

  int events_of(const std::string& action, const std::string& id) {
    std::lock_guard g(events_mu);
    return static_cast<int>(std::count(events.begin(), events.end(), std::make_pair(action, id)));
  }

  std::mutex events_mu;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace velmora::testing_engine
