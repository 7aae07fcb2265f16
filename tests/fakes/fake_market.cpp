#include "fakes/fake_market.h"

namespace velmora::fakes {

FakeMarket::FakeMarket(PriceFn price) : price_(std::move(price)) {}

bool FakeMarket::try_fill_locked(Order& o) {
  if (o.status != "open" && o.status != "trigger pending") return false;
  const auto ltp = price_(o.exchange, o.token);
  if (!ltp || *ltp <= 0) return false;
  const bool buy = o.side == "BUY";
  if (o.type == "SL" || o.type == "SL-M") {
    const bool triggered = buy ? *ltp >= o.trigger : *ltp <= o.trigger;
    if (!triggered) {
      o.status = "trigger pending";
      return false;
    }
    if (o.type == "SL-M") {
      o.type = "MARKET";
    } else {
      o.type = "LIMIT";
    }
    o.status = "open";
  }
  const bool marketable = o.type == "MARKET" || (buy ? *ltp <= o.price : *ltp >= o.price);
  if (!marketable) return false;
  o.status = "complete";
  o.filled = o.quantity;
  o.avg_price = *ltp;
  auto& p = positions_[o.exchange + "|" + o.token + "|" + o.product];
  p.exchange = o.exchange;
  p.token = o.token;
  p.symbol = o.symbol;
  p.product = o.product;
  p.quantity += buy ? o.quantity : -o.quantity;
  return true;
}

void FakeMarket::sweep_locked() {
  for (auto& o : orders_) try_fill_locked(o);
}

FakeMarket::Order FakeMarket::place(Order o) {
  std::lock_guard g(mutex_);
  sweep_locked();
  o.status = o.type == "SL" || o.type == "SL-M" ? "trigger pending" : "open";
  if (o.quantity <= 0) {
    o.status = "rejected";
    o.message = "Quantity must be positive";
  } else {
    try_fill_locked(o);
  }
  orders_.push_back(o);
  return o;
}

bool FakeMarket::cancel(const std::string& id) {
  std::lock_guard g(mutex_);
  sweep_locked();
  for (auto& o : orders_)
    if (o.id == id && (o.status == "open" || o.status == "trigger pending")) {
      o.status = "cancelled";
      return true;
    }
  return false;
}

bool FakeMarket::modify(const std::string& id, double price, double trigger, long long quantity,
                        const std::string& type) {
  std::lock_guard g(mutex_);
  sweep_locked();
  for (auto& o : orders_)
    if (o.id == id && (o.status == "open" || o.status == "trigger pending")) {
      o.price = price;
      o.trigger = trigger;
      if (quantity > 0) o.quantity = quantity;
      if (!type.empty()) o.type = type;
      try_fill_locked(o);
      return true;
    }
  return false;
}

std::optional<FakeMarket::Order> FakeMarket::order(const std::string& id) {
  std::lock_guard g(mutex_);
  sweep_locked();
  for (const auto& o : orders_)
    if (o.id == id) return o;
  return std::nullopt;
}

std::vector<FakeMarket::Order> FakeMarket::orders() {
  std::lock_guard g(mutex_);
  sweep_locked();
  return orders_;
}

std::vector<FakeMarket::Position> FakeMarket::positions() {
  std::lock_guard g(mutex_);
  sweep_locked();
  std::vector<Position> out;
  for (const auto& [k, p] : positions_) out.push_back(p);
  return out;
}

void FakeMarket::restore(std::vector<Order> orders) {
  std::lock_guard g(mutex_);
  orders_ = std::move(orders);
  positions_.clear();
  for (const auto& o : orders_) {
    if (o.filled <= 0) continue;
    auto& p = positions_[o.exchange + "|" + o.token + "|" + o.product];
    p.exchange = o.exchange;
    p.token = o.token;
    p.symbol = o.symbol;
    p.product = o.product;
    p.quantity += o.side == "BUY" ? o.filled : -o.filled;
  }
}

}  // namespace velmora::fakes
