// The engine's price listener against its own destruction: a tick that is still running through
// a feed's listeners when the engine goes must never reach the engine. Meaningful under
// AddressSanitizer, which reports the use of a freed engine.

#include "engine_fixture.h"

#include <future>

namespace velmora::testing_engine {
namespace {

TEST_F(EngineFixture, ATickUnderWayWhenTheEngineGoesNeverReachesIt) {
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> armed{false};
  std::atomic<int> blocked_calls{0};
  // Ahead of the engine's listener: once armed, the tick copies the list, then waits here.
  const auto blocker = dhan_feed->add_listener([&](const marketdata::Tick&) {
    if (!armed.load()) return;
    if (blocked_calls++ == 0) {
      entered.set_value();
      released.wait();
    }
  });
  make_engine();
  engine->_start_fast_lane();
  open_leg();  // a leg on the ticked contract, so the engine's listener has work to hand over

  armed = true;
  std::thread ticking([&] { tick(*dhan_feed, "111", 101.0); });
  entered.get_future().wait();
  engine.reset();
  release.set_value();
  ticking.join();

  // The feed lives on with the other listener only.
  tick(*dhan_feed, "111", 102.0);
  EXPECT_EQ(blocked_calls.load(), 2);
  dhan_feed->remove_listener(blocker);
}

}  // namespace
}  // namespace velmora::testing_engine
