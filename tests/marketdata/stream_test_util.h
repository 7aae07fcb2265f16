#pragma once

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "marketdata/connector.h"

namespace velmora::marketdata::test {

template <typename Pred>
bool wait_until(Pred pred, double seconds = 5.0) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

// Records what a connector reports, for connectors driven without a FeedService.
struct Recorder {
  mutable std::mutex mu;
  std::vector<Tick> ticks;
  std::vector<std::pair<bool, std::string>> states;

  void attach(Connector& c) {
    c.set_callbacks(
        [this](const Tick& t) {
          std::lock_guard lock(mu);
          ticks.push_back(t);
        },
        [this](bool up, const std::string& d) {
          std::lock_guard lock(mu);
          states.emplace_back(up, d);
        });
  }
  std::vector<Tick> tick_list() const {
    std::lock_guard lock(mu);
    return ticks;
  }
  std::vector<std::pair<bool, std::string>> state_list() const {
    std::lock_guard lock(mu);
    return states;
  }
  bool saw_state(bool up, const std::string& detail) const {
    std::lock_guard lock(mu);
    for (const auto& s : states)
      if (s.first == up && s.second == detail) return true;
    return false;
  }
};

// A packet built at fixed offsets, little- or big-endian.
struct Bytes {
  std::string b;
  bool big = false;
  explicit Bytes(std::size_t n, bool big_endian = false) : b(n, '\0'), big(big_endian) {}
  template <typename T>
  Bytes& put(std::size_t at, T v) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof v);
    if (big)
      for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<char>(raw[sizeof(T) - 1 - i]);
    else
      std::memcpy(b.data() + at, raw, sizeof v);
    return *this;
  }
  Bytes& text(std::size_t at, const std::string& s) {
    std::memcpy(b.data() + at, s.data(), s.size());
    return *this;
  }
};

}  // namespace velmora::marketdata::test
