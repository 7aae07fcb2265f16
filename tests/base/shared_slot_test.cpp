#include "base/shared_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using velmora::base::SharedSlot;

// Readers copy the value out while a writer keeps replacing it: every copy is one whole value
// (all its entries agree with its size), and it stays valid after the slot has moved on.
TEST(SharedSlot, ReadersAlwaysSeeOneWholeValue) {
  using Value = std::vector<int>;
  SharedSlot<const Value> slot(std::make_shared<const Value>());
  constexpr int VALUES = 2000;  // replacements, and at least as many reads meanwhile
  std::atomic<bool> done{false};
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      std::shared_ptr<const Value> first = slot.load();
      while (!done.load()) {
        const auto v = slot.load();
        for (int x : *v) torn += x != static_cast<int>(v->size());
        ++reads;
      }
      for (int x : *first) torn += x != static_cast<int>(first->size());
    });
  }
  int last = 0;
  for (int n = 1; n <= VALUES || reads.load() < VALUES; ++n) {
    slot.store(std::make_shared<const Value>(static_cast<std::size_t>(n % 64), n % 64));
    last = n;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(slot.load()->size(), static_cast<std::size_t>(last % 64));
}
