/*
 * Simulates an exchange for paper orders, held in a map by order id and priced through the
 * supplied price function. place_order fills a market order or an already marketable limit at once
 * and leaves other orders open. An open order is tested again only when order_status is asked for
 * it, so price moves between two polls go unseen. Fills are for the whole quantity, and the
 * operations on the book run one at a time under mu_.
 */
#include "engine/paper_adapter.h"
#include "base/text.h"

#include "base/log.h"
#include "engine/model.h"

#include <cctype>

namespace velmora::engine {

namespace {

using base::upper;
std::string px(std::optional<double> p) { return p ? fmt::format("{:.2f}", *p) : std::string("none"); }
}  // namespace

std::string describe_request(const OrderRequest& r) {
  const auto& c = r.contract;
  std::string what;
  if (!c.underlying.empty() || c.strike != 0.0 || !c.option_type.empty()) {
    auto add = [&](const std::string& part) {
      if (part.empty()) return;
      if (!what.empty()) what.push_back(' ');
      what.append(part);
    };
    add(c.underlying);
    if (c.strike != 0.0) add(fmt::format("{}", c.strike));
    add(c.option_type);
  }
  // Reached with nothing collected when the contract has no underlying, strike or option type.
  if (what.empty()) what = c.trading_symbol;
  return fmt::format("{} {} {} {}", what, upper(r.direction), r.quantity, r.order_type);
}

PaperAdapter::PaperAdapter(PriceFn price) : price_(std::move(price)) {}

void PaperAdapter::set_price_source(PriceFn price) {
  std::lock_guard g(mu_);
  price_ = std::move(price);
}

// The price function runs while the caller holds mu_, so it must not call back into this adapter:
// the mutex is not recursive. The negated comparison also turns NaN into no price.
std::optional<double> PaperAdapter::price_of(const marketdata::Contract& c) const {
  if (!price_) return std::nullopt;
  auto p = price_(c);
  if (p && !(*p > 0)) return std::nullopt;
  return p;
}

PlaceOutcome PaperAdapter::place_order(const OrderRequest& r) noexcept {
  try {
    std::lock_guard g(mu_);
    if (r.quantity <= 0) return {false, std::nullopt, "rejected", "Quantity is invalid."};
    const std::string id = std::string(PAPER_ID_PREFIX) + new_id().substr(0, 12);
    const auto last = price_of(r.contract);
    const bool buy = r.direction == "buy";
    // A buy limit at 100 with the last price at 98 fills now, at 98 rather than 100. Without a
    // price a limit order is not refused; it rests, while a market order is rejected.
    const bool marketable_limit = r.order_type == "LIMIT" && last && (buy ? *last <= r.price : *last >= r.price);
    if (r.order_type == "MARKET" || marketable_limit) {
      if (!last) {
        VL_WARN("broker", "paper place {} refused: no fresh price", describe_request(r));
        return {false, std::nullopt, "rejected", NO_FRESH_PRICE};
      }
      orders_[id] = PaperOrder{"complete", r.quantity, *last, r, false};
      VL_INFO("broker", "paper place {} filled at {} [{}]", describe_request(r), px(last), id);
      return {true, id, "complete", ""};
    }
    orders_[id] = PaperOrder{"open", 0, 0.0, r, false};
    const double level = r.trigger_price > 0 ? r.trigger_price : r.price;
    VL_INFO("broker", "paper place {} resting at {} (last {}) [{}]", describe_request(r), px(level), px(last), id);
    return {true, id, "open", ""};
  } catch (const std::exception& e) {
    return {false, std::nullopt, "rejected", e.what()};
  } catch (...) {
    return {false, std::nullopt, "rejected", "Paper order could not be placed."};
  }
}

// Gives the fill price if the order would trade at this price, else none. A resting limit fills at
// its own price, not at the last one: a buy at 100 seeing 98 fills at 100. Order types other than
// LIMIT, SL and SL-M never fill here and stay open.
std::optional<double> PaperAdapter::held_fill(PaperOrder& o, double last) {
  const auto& r = o.request;
  const bool buy = r.direction == "buy";
  if (r.order_type == "LIMIT") {
    if (buy ? last <= r.price : last >= r.price) return r.price != 0.0 ? r.price : last;
    return std::nullopt;
  }
  if (r.order_type == "SL" || r.order_type == "SL-M") {
    // The mark is remembered across polls. A buy SL with trigger 100 and limit 102 that sees 105
    // is triggered but rests; a later 99 fills it at 99, although that is below the trigger.
    if (!o.triggered) {
      if (buy ? last >= r.trigger_price : last <= r.trigger_price) {
        o.triggered = true;
        VL_INFO("broker", "paper trigger {} at {} (trigger {})", describe_request(r), px(last), px(r.trigger_price));
      } else {
        return std::nullopt;
      }
    }
    // An SL without a limit price fills like an SL-M, at the last price.
    if (r.order_type == "SL-M" || !(r.price > 0)) return last;
    // A price that gapped through the limit leaves the stop resting until it comes back inside.
    if (buy ? last <= r.price : last >= r.price) return last;
    return std::nullopt;
  }
  return std::nullopt;
}

OrderStatus PaperAdapter::order_status(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end()) return {"rejected", 0, 0.0, "unknown paper order", true};
  auto& o = it->second;
  if (o.status == "open") {
    // Without a usable price the order simply stays open until a later poll.
    if (const auto last = price_of(o.request.contract)) {
      if (const auto fill = held_fill(o, *last)) {
        o.status = "complete";
        o.filled_qty = o.request.quantity;
        o.avg_price = *fill;
        VL_INFO("broker", "paper place {} filled at {} (last {}) [{}]", describe_request(o.request), px(fill), px(last),
                id);
      }
    }
  }
  return {o.status, o.filled_qty, o.avg_price, "", false};
}

void PaperAdapter::cancel_order(const std::string& id) {
  std::lock_guard g(mu_);
  auto it = orders_.find(id);
  // Cancelling an unknown or finished order is a quiet no-op, whereas modify_order throws for the
  // same case.
  if (it == orders_.end() || it->second.status != "open") {
    VL_INFO("broker", "paper cancel {}: nothing open to cancel", id);
    return;
  }
  it->second.status = "cancelled";
  VL_INFO("broker", "paper cancel {} cancelled [{}]", describe_request(it->second.request), id);
}

void PaperAdapter::modify_order(const std::string& id, const OrderRequest& r) {
  std::lock_guard g(mu_);
  auto it = orders_.find(id);
  if (it == orders_.end() || it->second.status != "open")
    throw std::runtime_error("paper modify " + id + ": nothing open to modify");
  // The new levels are not tested here; the next order_status does that.
  it->second.request = r;  // the triggered mark stays
  const double level = r.trigger_price > 0 ? r.trigger_price : r.price;
  VL_INFO("broker", "paper modify {} moved to {} [{}]", describe_request(r), px(level), id);
}

void PaperAdapter::adopt(const std::string& id, const OrderRequest& r) {
  std::lock_guard g(mu_);
  // The order starts untriggered, so a stop put back this way has to meet its trigger again before
  // it can fill.
  orders_.try_emplace(id, PaperOrder{"open", 0, 0.0, r, false});
}

}  // namespace velmora::engine
