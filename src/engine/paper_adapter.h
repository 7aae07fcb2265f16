#pragma once

// The Forward Testing book: its own exchange. Orders rest and fill inside it at prices from the
// account's feed; nothing reaches a broker. Quantities are platform units both ways.

#include "engine/broker_adapter.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace velmora::engine {

// A contract's fresh last price, or none.
using PriceFn = std::function<std::optional<double>(const marketdata::Contract&)>;

inline constexpr std::string_view PAPER_ID_PREFIX = "PAPER_";
inline constexpr const char* NO_FRESH_PRICE = "Fresh live market price unavailable.";

class PaperAdapter : public BrokerAdapter {
 public:
  explicit PaperAdapter(PriceFn price);

  std::string_view mode() const override { return "paper"; }
  bool speaks_lots() const override { return false; }
  std::string adapter_name() const override { return "PaperAdapter"; }

  PlaceOutcome place_order(const OrderRequest& request) noexcept override;
  void cancel_order(const std::string& broker_order_id) override;
  OrderStatus order_status(const std::string& broker_order_id) override;
  void modify_order(const std::string& broker_order_id, const OrderRequest& request) override;

  // Puts a resting order that survived in the ledger back as an open order; an id already held
  // is left alone.
  void adopt(const std::string& broker_order_id, const OrderRequest& request);
  // A re-registered account keeps its paper book and only gets the new price source.
  void set_price_source(PriceFn price);

 private:
  struct PaperOrder {
    std::string status;  // open, complete or cancelled
    std::int64_t filled_qty = 0;
    double avg_price = 0.0;
    OrderRequest request;
    bool triggered = false;
  };

  std::optional<double> price_of(const marketdata::Contract& c) const;
  static std::optional<double> held_fill(PaperOrder& order, double last);

  mutable std::mutex mu_;  // one operation on the order map at a time
  PriceFn price_;
  std::unordered_map<std::string, PaperOrder> orders_;
};

// "NIFTY 24000 CE BUY 75 LIMIT" (the trading symbol when the contract has no underlying and strike).
std::string describe_request(const OrderRequest& r);

}  // namespace velmora::engine
