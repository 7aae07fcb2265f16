#pragma once

// What every live broker adapter shares: the account's route taken on the calling thread for each
// broker call, the timing line of every call (label and milliseconds, never a header), lines said
// once per adapter, the margin-cache key, and the raw position rows the restored-position check
// normalises.

#include "base/egress.h"
#include "engine/broker_adapter.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace velmora::engine::adapters {

using base::egress::ProxyRoute;

// A live adapter's net positions as its broker reports them, before normalising.
class PositionSource {
 public:
  virtual ~PositionSource() = default;
  // The broker whose row shape the rows have (AngelOne, AliceBlue, Dhan, Zerodha, Finvasia or a
  // web broker's key).
  virtual std::string position_broker() const = 0;
  // The broker's rows; raises when the broker's reply cannot be read.
  virtual nlohmann::json raw_positions() = 0;
};

// One set of "said once" keys, shared by an adapter and the reads it leaves running on the pool.
class OnceLog {
 public:
  // True the first time `key` is seen: adding it and deciding to log are one step.
  bool first(const std::string& key);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> said_;
};

class LiveAdapter : public BrokerAdapter, public PositionSource {
 public:
  // `log_name` is the broker as the timing lines and failures name it.
  LiveAdapter(std::string log_name, std::optional<ProxyRoute> route);

  std::string adapter_name() const override;
  std::vector<NetPosition> net_positions() override;

  const std::string& log_name() const { return log_name_; }
  const std::optional<ProxyRoute>& route() const { return route_; }
  // The margin-cache key; make_live_adapter sets it (the account key).
  std::string rms_key() const;
  void set_rms_key(std::string key);

  // Runs `call` inside the account's route on this thread and logs whether it succeeded, the
  // label and its milliseconds.
  template <class F>
  auto _timed(std::string_view label, F&& call) -> decltype(call()) {
    base::egress::routed scope(route_ ? &*route_ : nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    try {
      if constexpr (std::is_void_v<decltype(call())>) {
        call();
        log_timing(true, label, t0);
      } else {
        auto out = call();
        log_timing(true, label, t0);
        return out;
      }
    } catch (...) {
      log_timing(false, label, t0);
      throw;
    }
  }

 protected:
  // The client order id where the engine set one, else the request's tag; at most `limit`
  // characters (each broker's field limit).
  static std::string client_tag(const OrderRequest& request, std::size_t limit);
  OnceLog& once() { return *once_; }
  std::shared_ptr<OnceLog> once_ptr() const { return once_; }

 private:
  void log_timing(bool ok, std::string_view label, std::chrono::steady_clock::time_point t0) const;

  std::string log_name_;
  std::optional<ProxyRoute> route_;
  std::shared_ptr<OnceLog> once_ = std::make_shared<OnceLog>();
  mutable std::mutex key_mutex_;
  std::string rms_key_;
};

inline constexpr const char* MARKET_REFUSED = "Market orders must be converted to a buffered LIMIT first.";

// The first listed member that is present, not empty and readable as a number; none otherwise.
std::optional<double> first_number(const nlohmann::json& row, std::initializer_list<std::string_view> keys);
// The same as a whole number (from its decimal reading); 0 when none.
std::int64_t first_whole(const nlohmann::json& row, std::initializer_list<std::string_view> keys);
// A member as text (numbers in their JSON form), empty when absent or null.
std::string member_text(const nlohmann::json& row, std::string_view key);

}  // namespace velmora::engine::adapters
