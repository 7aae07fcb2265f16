#pragma once

// A scripted broker behind the engine's adapter interface: it keeps its own order book, records
// every call, and answers each placement as the test's script says (accept, refuse, "may have
// reached" with or without the order arriving, or a hang past the transport's wait), and takes
// cancels at once or, with `cancel_later`, only when the test carries them out. Header-only:
// only engine tests and benchmarks use it.

#include "brokers/throttled.h"
#include "engine/broker_adapter.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::fakes {

class ScriptedAdapter : public engine::BrokerAdapter {
 public:
  enum class Answer {
    accept,            // taken; fills at once or rests, per fill_at_once
    refuse,            // refused with a message
    reached_no_reply,  // taken at the broker, but the answer is lost
    lost,              // never arrived, and the answer is lost too
    hang,              // the transport waits hang_ms, gives up; the order did arrive
    held_up,           // the answer is lost and the order arrives only when the test calls `land_held`
    throttled,         // refused by the broker's rate limit: nothing taken
    refused_at_read,   // given an order id as taken, then refused by the margin check: its first read finds
                       // it in transit, the next ones refused
  };

  // The broker's rate-limit answer to a cancel or a modify.
  class Throttled : public std::runtime_error, public brokers::Throttled {
   public:
    Throttled() : std::runtime_error("Too many requests") {}
  };

  struct BrokerOrder {
    std::string id;
    std::string client_order_id;
    engine::OrderRequest request;
    std::string status;  // open, complete, cancelled, rejected
    std::string message;  // the broker's words on a refusal
    bool in_transit = false;  // the next read finds it in transit, whatever its status
    std::int64_t filled = 0;
    double avg = 0.0;
    engine::TimePoint placed{};
  };

  explicit ScriptedAdapter(std::string name = "ScriptedAdapter") : name_(std::move(name)) {}

  std::atomic<int> round_trip_ms{0};
  std::atomic<int> hang_ms{200};
  std::atomic<bool> fill_at_once{true};
  std::atomic<bool> cancel_fails{false};
  // The cancel call is answered as taken, but the order keeps working until `carry_out_cancels`.
  std::atomic<bool> cancel_later{false};
  std::atomic<bool> status_fails{false};
  std::atomic<bool> takes_client_ids{true};
  std::atomic<double> fill_price{100.0};
  std::atomic<bool> positions_fail{false};
  std::atomic<bool> can_modify{true};
  std::atomic<bool> modify_fails{false};
  // The modify call is answered as taken, but the order keeps its terms until `carry_out_modifies`.
  std::atomic<bool> modify_later{false};
  // The next this many cancels (modifies) are answered with the rate limit, taking nothing.
  std::atomic<int> throttle_cancels{0};
  std::atomic<int> throttle_modifies{0};
  // The order read carries the price an order rests at (see resting_price).
  std::atomic<bool> shows_price{true};
  // Placements that have reached this broker (counted as the call arrives, before its round trip).
  std::atomic<int> places_begun{0};
  engine::Clock clock;  // the time the book stamps on orders; set before use

  void set_script(std::function<Answer(const engine::OrderRequest&)> fn) {
    std::lock_guard g(mu_);
    script_ = std::move(fn);
  }
  // The positions the broker reports; until a test sets them, they follow the book's fills.
  void set_positions(std::vector<engine::NetPosition> rows) {
    std::lock_guard g(mu_);
    positions_ = std::move(rows);
  }
  // Called as a positions read arrives, before it is answered (outside the book's lock): the market
  // moves between a check's order reads and its positions read.
  void set_on_positions(std::function<void()> fn) {
    std::lock_guard g(mu_);
    on_positions_ = std::move(fn);
  }

  std::string adapter_name() const override { return name_; }

  // The broker's margin page: unknown (as the base answers) until a test sets it; every read counts.
  void set_rms(engine::RmsFigures figures) {
    std::lock_guard g(mu_);
    rms_ = figures;
  }
  int rms_reads() const { return rms_reads_.load(); }
  engine::RmsFigures rms() override {
    ++rms_reads_;
    std::lock_guard g(mu_);
    return rms_;
  }

  engine::PlaceOutcome place_order(const engine::OrderRequest& r) noexcept override {
    ++places_begun;
    wait(round_trip_ms.load());
    Answer a = Answer::accept;
    bool fills = false;
    {
      std::lock_guard g(mu_);
      calls_.push_back("place " + r.client_order_id);
      if (script_) a = script_(r);
      // Read with the script's answer: a script may set it for this order, and another placement
      // may set it again before this one is recorded.
      fills = fill_at_once.load();
    }
    if (a == Answer::refuse) return {false, std::nullopt, "rejected", "Broker refused the order: RMS margin"};
    if (a == Answer::throttled) {
      engine::PlaceOutcome out{false, std::nullopt, "rejected", "Too many requests"};
      out.throttled = true;
      return out;
    }
    if (a == Answer::lost) return lost_answer();
    if (a == Answer::held_up) {
      std::lock_guard g(mu_);
      held_.emplace_back(r, fills);
      return lost_answer();
    }
    if (a == Answer::hang) wait(hang_ms.load());
    if (a == Answer::refused_at_read) {
      const std::string id = record(r, false);
      std::lock_guard g(mu_);
      orders_[id].status = "rejected";
      orders_[id].message = "RMS: margin exceeds the available funds";
      orders_[id].in_transit = true;
      return {true, id, "open", ""};
    }
    const std::string id = record(r, fills);
    if (a != Answer::accept) return lost_answer();
    return {true, id, fills ? "complete" : "open", ""};
  }

  void cancel_order(const std::string& id) override {
    wait(round_trip_ms.load());
    std::lock_guard g(mu_);
    calls_.push_back("cancel " + id);
    if (throttle_cancels.load() > 0) {
      --throttle_cancels;
      throw Throttled();
    }
    if (cancel_fails.load()) throw std::runtime_error("connection reset by peer");
    if (cancel_later.load()) {
      later_.push_back(id);
      return;
    }
    auto it = orders_.find(id);
    if (it != orders_.end() && it->second.status == "open") it->second.status = "cancelled";
  }

  // Moves a resting order in place (price, trigger, type); the quantity stays as it rests.
  void modify_order(const std::string& id, const engine::OrderRequest& r) override {
    wait(round_trip_ms.load());
    std::lock_guard g(mu_);
    calls_.push_back("modify " + id);
    if (throttle_modifies.load() > 0) {
      --throttle_modifies;
      throw Throttled();
    }
    if (!can_modify.load()) throw engine::ModifyNotSupported(name_ + " cannot modify an order");
    if (modify_fails.load()) throw std::runtime_error("modify refused: order is not in a modifiable state");
    auto it = orders_.find(id);
    if (it == orders_.end() || it->second.status != "open") throw std::runtime_error("order is not open");
    if (modify_later.load()) {
      later_modifies_.emplace_back(id, r);
      return;
    }
    it->second.request.order_type = r.order_type;
    it->second.request.price = r.price;
    it->second.request.trigger_price = r.trigger_price;
  }

  // The price the order rests at in this book, as its modifies left it.
  std::optional<double> resting_price(const std::string& id) override {
    wait(round_trip_ms.load());
    std::lock_guard g(mu_);
    calls_.push_back("price " + id);
    if (status_fails.load() || !shows_price.load()) return std::nullopt;
    auto it = orders_.find(id);
    if (it == orders_.end()) return std::nullopt;
    return it->second.request.price;
  }

  engine::OrderStatus order_status(const std::string& id) override {
    wait(round_trip_ms.load());
    std::lock_guard g(mu_);
    calls_.push_back("status " + id);
    if (status_fails.load()) return {"sent", 0, 0.0, "", false};
    auto it = orders_.find(id);
    if (it == orders_.end()) return {"rejected", 0, 0.0, "", true};
    if (std::exchange(it->second.in_transit, false)) return {"sent", 0, 0.0, "", false};
    return {it->second.status, it->second.filled, it->second.avg, it->second.message, false};
  }

  engine::LookupResult find_order(const engine::OrderLookup& q) override {
    wait(round_trip_ms.load());
    std::vector<engine::BookOrder> book;
    {
      std::lock_guard g(mu_);
      calls_.push_back("find " + q.client_order_id);
      for (const auto& [id, o] : orders_) {
        engine::BookOrder b;
        b.broker_order_id = id;
        if (takes_client_ids.load()) b.client_order_id = o.client_order_id;
        b.exchange = o.request.contract.exchange;
        b.token = o.request.contract.token;
        b.direction = o.request.direction;
        b.quantity = o.request.quantity;
        b.placed_at = o.placed;
        b.status = {o.status, o.filled, o.avg, "", false};
        book.push_back(std::move(b));
      }
    }
    engine::OrderLookup query = q;
    if (!takes_client_ids.load()) query.client_order_id.clear();
    return engine::match_in_order_book(book, query);
  }

  std::vector<engine::NetPosition> net_positions() override {
    std::function<void()> hook;
    {
      std::lock_guard g(mu_);
      hook = on_positions_;
    }
    if (hook) hook();
    std::lock_guard g(mu_);
    if (positions_fail.load()) throw std::runtime_error("positions read failed");
    if (positions_) return *positions_;
    std::map<std::string, engine::NetPosition> net;  // by exchange, token and product
    for (const auto& [id, o] : orders_) {
      if (o.filled <= 0) continue;
      const auto& c = o.request.contract;
      auto& row = net[c.exchange + "|" + c.token + "|" + o.request.product_type];
      row.exchange = c.exchange;
      row.token = c.token;
      row.symbol = c.trading_symbol;
      row.product = o.request.product_type;
      row.quantity += o.request.direction == "sell" ? -o.filled : o.filled;
      row.platform_quantity = row.quantity;
    }
    std::vector<engine::NetPosition> rows;
    for (auto& [key, row] : net) rows.push_back(std::move(row));
    return rows;
  }

  // ---- for the test ----
  std::vector<BrokerOrder> orders() const {
    std::lock_guard g(mu_);
    std::vector<BrokerOrder> out;
    for (const auto& [id, o] : orders_) out.push_back(o);
    return out;
  }
  std::size_t placed() const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.rfind("place ", 0) == 0;
    return n;
  }
  std::vector<std::string> calls() const {
    std::lock_guard g(mu_);
    return calls_;
  }
  // How many calls of one kind ("place", "cancel", "modify", "status", "find") were made.
  std::size_t count(const std::string& kind) const {
    std::lock_guard g(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(kind + " ", 0) == 0;
    return n;
  }
  // Fills a resting order (partly when qty is below its quantity).
  void fill(const std::string& id, double price, std::int64_t qty = 0) {
    std::lock_guard g(mu_);
    auto& o = orders_.at(id);
    o.filled = qty > 0 ? qty : o.request.quantity;
    o.avg = price;
    if (o.filled >= o.request.quantity) o.status = "complete";
  }
  // The market trades a resting order, as an exchange would: only while it is still open. False
  // when it was off (cancelled meanwhile) or filled already.
  bool trade_if_open(const std::string& id, double price) {
    std::lock_guard g(mu_);
    auto it = orders_.find(id);
    if (it == orders_.end() || it->second.status != "open") return false;
    it->second.filled = it->second.request.quantity;
    it->second.avg = price;
    it->second.status = "complete";
    return true;
  }
  // Carries out the cancels taken meanwhile; an order that filled first stays filled.
  void carry_out_modifies() {
    std::lock_guard g(mu_);
    for (const auto& [id, r] : later_modifies_) {
      auto it = orders_.find(id);
      if (it == orders_.end() || it->second.status != "open") continue;
      it->second.request.order_type = r.order_type;
      it->second.request.price = r.price;
      it->second.request.trigger_price = r.trigger_price;
    }
    later_modifies_.clear();
  }
  void carry_out_cancels() {
    std::lock_guard g(mu_);
    for (const auto& id : later_) {
      auto it = orders_.find(id);
      if (it != orders_.end() && it->second.status == "open") it->second.status = "cancelled";
    }
    later_.clear();
  }
  // The orders held up on their way arrive now, in the order they were sent; their broker ids.
  std::vector<std::string> land_held() {
    std::vector<std::pair<engine::OrderRequest, bool>> held;
    {
      std::lock_guard g(mu_);
      held.swap(held_);
    }
    std::vector<std::string> ids;
    for (const auto& [r, fills] : held) ids.push_back(record(r, fills));
    return ids;
  }
  void set_status(const std::string& id, const std::string& status) {
    std::lock_guard g(mu_);
    orders_.at(id).status = status;
  }

 private:
  static void wait(int ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  static engine::PlaceOutcome lost_answer() {
    engine::PlaceOutcome out{false, std::nullopt, "rejected", "no answer within the wait"};
    out.may_have_reached = true;
    return out;
  }
  std::string record(const engine::OrderRequest& r, bool fills) {
    std::lock_guard g(mu_);
    BrokerOrder o;
    o.id = "B" + std::to_string(++next_);
    o.client_order_id = r.client_order_id;
    o.request = r;
    o.placed = engine::clock_now(clock);
    if (fills) {
      o.status = "complete";
      o.filled = r.quantity;
      o.avg = r.order_type == "MARKET" || r.price <= 0 ? fill_price.load() : r.price;
    } else {
      o.status = "open";
    }
    orders_[o.id] = o;
    return o.id;
  }

  const std::string name_;
  mutable std::mutex mu_;
  std::function<Answer(const engine::OrderRequest&)> script_;
  std::function<void()> on_positions_;
  std::map<std::string, BrokerOrder> orders_;
  engine::RmsFigures rms_;
  std::atomic<int> rms_reads_{0};
  std::vector<std::string> calls_;
  std::vector<std::string> later_;                           // cancels taken, not yet carried out
  // Modifies taken, not yet carried out.
  std::vector<std::pair<std::string, engine::OrderRequest>> later_modifies_;
  std::vector<std::pair<engine::OrderRequest, bool>> held_;  // held up on the way: request, fills at once
  std::optional<std::vector<engine::NetPosition>> positions_;
  int next_ = 0;
};

}  // namespace velmora::fakes
