#pragma once

// The live adapter of Alice Blue and Angel One accounts over the older broker module: placement
// and cancel through the module's client, modify, status and margin with calls of its own on the
// same tunnel transport, every call in the account's route. Alice Blue's status read is hedged on
// the process-wide status pool; Angel One's comes from its order book, read at most every 1.2 s.

#include "base/tunnel_transport.h"
#include "brokers/http_send.h"
#include "engine/adapters/live_adapter.h"
#include "engine/adapters/status_pool.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::legacy::brokerapi {
class AngelOne;
class AliceBlue;
}  // namespace velmora::legacy::brokerapi

namespace velmora::engine::adapters {

inline constexpr double ANGEL_BOOK_TTL_S = 1.2;
inline constexpr int ALICE_MCX_READBACK_TRIES = 3;
inline constexpr double ALICE_MCX_READBACK_WAIT_S = 0.25;

// The brokers' hosts; empty means the real one (or the sandbox's).
struct LegacyHosts {
  std::string angel;        // SmartAPI origin
  std::string alice_login;  // web host: margin and positions
  std::string alice_order;  // open-API order host
};

struct LegacyOptions {
  LegacyHosts hosts;
  base::TunnelOptions tunnel;         // the adapter's own transport
  std::function<void(double)> sleep;  // between MCX read-backs; a real sleep when empty
  std::function<double()> clock;      // monotonic seconds for the book's age; steady clock when empty
  StatusPool* pool = nullptr;         // the process-wide pool when null
  double hedge_after_s = STATUS_HEDGE_AFTER_S;
};

class LegacyBrokerAdapter : public LiveAdapter {
 public:
  // `broker` is AliceBlue or AngelOne; any other raises.
  LegacyBrokerAdapter(std::string broker, nlohmann::json headers, std::optional<ProxyRoute> route,
                      LegacyOptions options = {});
  ~LegacyBrokerAdapter() override;

  bool fills_in_lots() const override { return broker_ == "AliceBlue"; }
  std::string adapter_name() const override { return "LegacyBrokerAdapter"; }

  PlaceOutcome place_order(const OrderRequest& request) noexcept override;
  void cancel_order(const std::string& broker_order_id) override;
  OrderStatus order_status(const std::string& broker_order_id) override;
  void modify_order(const std::string& broker_order_id, const OrderRequest& request) override;
  RmsFigures rms() override;
  LookupResult find_order(const OrderLookup& query) override;

  std::string position_broker() const override { return broker_; }
  nlohmann::json raw_positions() override;

  const std::string& broker() const { return broker_; }
  const nlohmann::json& headers() const { return headers_; }

  // Raw reads (inside the route of the calling thread).
  static OrderStatus angel_row_status(const nlohmann::json* row);
  static OrderStatus alice_record_status(const nlohmann::json& record);
  static std::string norm_status(std::string_view word);

 private:
  struct Http {
    brokers::HttpSend send;
    nlohmann::json headers;
    base::HttpResponse call(const std::string& method, const std::string& url, const std::string& body,
                            double read_s) const;
  };
  nlohmann::json angel_book();
  OrderStatus alice_status(const std::string& id);
  LookupResult alice_find_order(const OrderLookup& query);
  std::string angel_variety_of(const std::string& id);
  void angel_cancel(const std::string& id);
  void alice_modify(const std::string& id, const OrderRequest& request);
  RmsFigures angel_rms();
  RmsFigures alice_rms();

  std::string broker_;
  nlohmann::json headers_;
  LegacyOptions options_;
  std::shared_ptr<base::TunnelTransport> transport_;
  Http http_;  // the adapter's own calls and the position read (`_http`)
  std::unique_ptr<legacy::brokerapi::AngelOne> angel_;
  std::unique_ptr<legacy::brokerapi::AliceBlue> alice_;

  std::mutex book_mutex_;  // one book read at a time; readers inside the TTL share it
  nlohmann::json book_ = nlohmann::json::array();
  std::optional<double> book_at_;
  // Counts order changes as they start and as they return: a kept book serves only readers that
  // came after it was fetched from a count no change has moved since, so the read that confirms a
  // cancel, fill or placement is always fetched after that call returned.
  std::atomic<std::uint64_t> changes_{0};
  std::uint64_t book_changes_ = 0;  // the count the kept book was fetched at (under book_mutex_)
  struct ChangeMark {
    std::atomic<std::uint64_t>& count;
    explicit ChangeMark(std::atomic<std::uint64_t>& c) : count(c) { ++count; }
    ~ChangeMark() { ++count; }
    ChangeMark(const ChangeMark&) = delete;
    ChangeMark& operator=(const ChangeMark&) = delete;
  };

  std::mutex variety_mutex_;
  std::map<std::string, std::string, std::less<>> placed_variety_;  // Angel One: order id -> variety
};

// The broker's display name in transport sentences.
std::string display_name(std::string_view broker);

}  // namespace velmora::engine::adapters
