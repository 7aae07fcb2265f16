// Margin figures kept through a failed read stay the figures of the moment they were read: after a
// fill they are out of date, and the next read asks the broker rather than serving them.

#include "engine/broker_adapter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using namespace velmora::engine;

TEST(SharedRms, FiguresKeptThroughAFailedReadAfterAFillAreAskedForAgain) {
  TimePoint now = std::chrono::system_clock::now();
  Clock clock = [&] { return now; };
  const std::string key = "Dhan:kept:" + std::to_string(now.time_since_epoch().count());
  int calls = 0;
  bool fail = false;
  double available = 1000.0;
  auto fetch = [&]() -> RmsFigures {
    ++calls;
    if (fail) throw std::runtime_error("broker down");
    return {available, 0.0};
  };
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 0.0}));

  margins_moved();  // a fill
  fail = true;
  now += std::chrono::seconds(1);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 0.0}));  // the last known figures, kept
  EXPECT_EQ(calls, 2);

  // Within the window, but the kept figures are older than the fill: the broker is asked again.
  fail = false;
  available = 700.0;
  now += std::chrono::seconds(1);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{700.0, 0.0}));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{700.0, 0.0}));  // read after the fill: it holds
  EXPECT_EQ(calls, 3);
}
