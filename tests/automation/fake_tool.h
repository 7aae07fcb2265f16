#pragma once

// A stand-in for the tool around the automation service: open legs kept in a real ledger file, a
// NIFTY option chain whose premiums the test sets, an index level, and exits and strike shifts that
// behave like the engine's (an exit closes the leg; a shift closes it and opens a successor that
// names it in `rollFor`). It records every call, can refuse a shift, and can hold exits until the
// test lets them go, which is how a fire is made to wait for a fill.

#include "automation/actions.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "fakes/ledger_seed.h"

#include <fmt/format.h>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::automation::testing {

using engine::EngineError;
using engine::Trade;

class FakeTool : public AutomationActions {
 public:
  struct Notice {
    std::string level, title, message;
  };

  explicit FakeTool(const std::filesystem::path& db, std::string app = "wendrel")
      : app_(std::move(app)), ledger_(std::make_unique<engine::Ledger>(db)) {}

  // ---- the clock ----
  engine::TimePoint now() override { return engine::TimePoint(std::chrono::milliseconds(ms_.load())); }
  void set_now(engine::TimePoint t) {
    ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  void advance_s(double s) { ms_ += static_cast<std::int64_t>(s * 1000); }

  engine::Ledger& ledger() override { return *ledger_; }
  const std::string& app() const { return app_; }

  // ---- the market ----
  static std::string symbol_of(double strike, const std::string& type) {
    return fmt::format("NIFTY26D29{}{}", static_cast<int>(strike), type);
  }
  void set_premium(double strike, const std::string& type, double premium) {
    std::lock_guard g(mu_);
    premiums_[symbol_of(strike, type)] = premium;
  }
  void set_index(std::optional<double> level) {
    std::lock_guard g(mu_);
    index_ = level;
  }
  // As the feed does: the first `reads` asks for the index only subscribe it, with no price yet.
  void index_after_reads(int reads) {
    std::lock_guard g(mu_);
    unpriced_reads_ = reads;
  }
  void set_account_ready(const std::string& key, bool ready) {
    std::lock_guard g(mu_);
    if (ready)
      not_ready_.erase(key);
    else
      not_ready_.insert(key);
  }

  // ---- legs ----
  Trade open_leg(const std::string& type, double strike, const std::string& direction, double entry,
                 const std::string& client = "AB1234", const std::string& mode = "paper", std::int64_t qty = 75) {
    Trade t;
    t.id = engine::new_id();
    t.app_type = app_;
    t.account_key = "Dhan:" + client;
    t.broker = "Dhan";
    t.client_id = client;
    t.mode = mode;
    t.symbol = symbol_of(strike, type);
    t.exchange = "NFO";
    t.token = t.symbol;
    t.direction = direction;
    t.quantity = qty;
    t.product_type = "MIS";
    t.status = "open";
    t.open_quantity = qty;
    t.entry_price = entry;
    t.opened_at = next_opened();
    t.raw = {{"underlying", "NIFTY"}, {"option_type", type}, {"strike", strike}, {"expiry", "2026-12-29"}};
    ledger_->save_trade(seed_key(), t);
    return t;
  }
  // What the engine's shift does to the ledger: the old leg closes, the new one names it.
  Trade shift_by_hand(const std::string& trade_id, double strike) {
    auto old = ledger_->get_trade(trade_id);
    if (!old) throw EngineError("Position not found.");
    const std::string type = old->raw["option_type"];
    return move_leg(*old, strike, premium_of(symbol_of(strike, type)).value_or(100.0));
  }
  void close_by_hand(const std::string& trade_id) {
    auto t = ledger_->get_trade(trade_id);
    t->status = "closed";
    t->open_quantity = 0;
    t->closed_at = next_opened();
    ledger_->save_trade(seed_key(), *t);
  }
  void mark(const std::string& trade_id, const std::function<void(Trade&)>& change) {
    auto t = ledger_->get_trade(trade_id);
    change(*t);
    ledger_->save_trade(seed_key(), *t);
  }

  // ---- behaviour the test sets ----
  void refuse_roll(const std::string& trade_id, const std::string& message) {
    std::lock_guard g(mu_);
    roll_refusals_[trade_id] = message;
  }
  void hold_exits(bool hold) {
    {
      std::lock_guard g(mu_);
      hold_exits_ = hold;
    }
    cv_.notify_all();
  }
  // Waits until an exit is held, waiting to be let go.
  bool wait_for_held_exit(double timeout_s = 10.0) {
    std::unique_lock g(mu_);
    return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [this] { return exits_waiting_ > 0; });
  }

  // ---- what was asked ----
  std::vector<std::pair<std::string, std::string>> exit_calls() {
    std::lock_guard g(mu_);
    return exit_calls_;
  }
  std::vector<std::string> roll_calls() {
    std::lock_guard g(mu_);
    return roll_calls_;
  }
  std::vector<Notice> notices() {
    std::lock_guard g(mu_);
    return notices_;
  }
  std::vector<std::string> diary() {
    std::lock_guard g(mu_);
    return diary_;
  }
  int reference_reads() const { return reference_reads_.load(); }

  // ---- AutomationActions ----
  engine::ExitResult exit(const std::string& trade_id, const std::string& reason) override {
    {
      std::unique_lock g(mu_);
      exit_calls_.emplace_back(trade_id, reason);
      ++exits_waiting_;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(20), [this] { return !hold_exits_; });
      --exits_waiting_;
    }
    auto t = ledger_->get_trade(trade_id);
    if (!t) throw EngineError("Position not found.");
    engine::ExitResult r;
    if (t->status != "open") {
      r.already_terminal = true;
      r.message = "This position is already closed.";
      return r;
    }
    close_by_hand(trade_id);
    r.ok = true;
    r.trade = ledger_->get_trade(trade_id);
    return r;
  }

  engine::RollResult roll(const std::string& trade_id, const ShiftTarget& target) override {
    std::string refusal;
    {
      std::lock_guard g(mu_);
      roll_calls_.push_back(trade_id);
      if (auto it = roll_refusals_.find(trade_id); it != roll_refusals_.end()) refusal = it->second;
    }
    engine::RollResult r;
    if (!refusal.empty()) {
      r.stage = "exit_rejected";
      r.message = refusal;
      return r;
    }
    const auto p = preview_shift_target(trade_id, target);
    const auto premium = premium_of(p.target_symbol);
    if (!premium) throw EngineError("No live price for " + p.target_symbol + " yet \u2014 cannot shift onto it.");
    auto old = ledger_->get_trade(trade_id);
    r.trade = move_leg(*old, p.target_strike, *premium);
    r.ok = true;
    r.stage = "rolled";
    r.to_strike = p.target_strike;
    r.message = "Rolled " + old->symbol + " \u2192 " + fmt::format("{:g}", p.target_strike) + ".";
    return r;
  }

  ShiftPreview preview_shift_target(const std::string& trade_id, const ShiftTarget& target) override {
    auto t = ledger_->get_trade(trade_id);
    if (!t) throw EngineError("Position not found.");
    if (!ready(t->account_key)) throw EngineError(engine::SESSION_NOT_READY);
    ShiftPreview p;
    p.option_type = t->raw["option_type"];
    p.underlying = "NIFTY";
    p.current_strike = t->raw["strike"];
    std::lock_guard g(mu_);
    if (index_) p.atm_strike = nearest(*index_);
    if (target.target_premium) {
      double best = -1, gap = 1e18;
      for (double k : strikes) {
        auto it = premiums_.find(symbol_of(k, p.option_type));
        if (it == premiums_.end() || !(it->second > 0)) continue;
        if (std::fabs(it->second - *target.target_premium) < gap)
          gap = std::fabs(it->second - *target.target_premium), best = k;
      }
      if (best < 0)
        throw EngineError("No " + p.option_type + " strike on this chain has a live premium to match " +
                          fmt::format("{:g}", *target.target_premium) + ".");
      p.target_strike = best;
    } else if (target.atm_offset) {
      if (!index_) throw EngineError("There is no live ATM strike yet \u2014 cannot shift from ATM.");
      p.target_strike = nearest(p.atm_strike + *target.atm_offset);
    } else {
      p.target_strike = nearest(p.current_strike + target.strike_offset.value_or(0.0));
    }
    p.target_symbol = symbol_of(p.target_strike, p.option_type);
    p.already_there = p.target_strike == p.current_strike;
    return p;
  }

  std::vector<engine::Json> list_open_legs(const std::string& book) override {
    std::vector<engine::Json> out;
    for (const auto& t : ledger_->open_trades(app_, book)) {
      engine::Json m = engine::Json::object();
      m["trade_id"] = t.id;
      m["account_key"] = t.account_key;
      m["client_id"] = t.client_id;
      m["broker_order_id"] = "B-" + t.id.substr(0, 6);
      m["symbol"] = t.symbol;
      m["underlying"] = "NIFTY";
      m["direction"] = t.direction;
      m["option_type"] = t.raw["option_type"];
      m["strike"] = t.raw["strike"];
      m["expiry"] = "2026-12-29";
      m["quantity"] = t.open_quantity;
      m["entry_price"] = t.entry_price.value_or(0.0);
      m["mode"] = t.mode;
      m["opened_at"] = t.opened_at;
      out.push_back(std::move(m));
    }
    return out;
  }

  LegPrice leg_price(const LegContract& leg) override {
    if (!ready(leg.account_key)) return {};
    return LegPrice{true, premium_of(leg.symbol).value_or(0.0)};
  }

  ReferenceQuote underlying_price(const std::string& account_key, const std::string& symbol) override {
    ++reference_reads_;
    if (!ready(account_key) || symbol != "NIFTY") return {};
    std::lock_guard g(mu_);
    if (unpriced_reads_ > 0) {
      --unpriced_reads_;
      return ReferenceQuote{true, std::nullopt};
    }
    return ReferenceQuote{true, index_};
  }

  void notice(const std::string& level, const std::string& title, const std::string& message) override {
    std::lock_guard g(mu_);
    notices_.push_back({level, title, message});
  }
  void record_diary(const std::string& text) override {
    std::lock_guard g(mu_);
    diary_.push_back(text);
  }

  std::vector<double> strikes = {24300, 24400, 24500, 24600, 24700, 24800, 24900};

 private:
  std::string next_opened() {
    // Distinct, increasing opening times: the newest-opened successor is the one followed.
    return engine::iso_local(now() + std::chrono::milliseconds(++serial_));
  }
  bool ready(const std::string& key) {
    std::lock_guard g(mu_);
    return !not_ready_.count(key);
  }
  std::optional<double> premium_of(const std::string& symbol) {
    std::lock_guard g(mu_);
    auto it = premiums_.find(symbol);
    if (it == premiums_.end() || !(it->second > 0)) return std::nullopt;
    return it->second;
  }
  double nearest(double v) const {
    double best = strikes.front();
    for (double k : strikes)
      if (std::fabs(k - v) < std::fabs(best - v)) best = k;
    return best;
  }
  Trade move_leg(Trade old, double strike, double entry) {
    const std::string type = old.raw["option_type"];
    Trade next = old;
    old.status = "closed";
    old.open_quantity = 0;
    old.closed_at = next_opened();
    ledger_->save_trade(seed_key(), old);
    next.id = engine::new_id();
    next.symbol = next.token = symbol_of(strike, type);
    next.entry_price = entry;
    next.opened_at = next_opened();
    next.raw["strike"] = strike;
    next.raw["rollFor"] = old.id;
    ledger_->save_trade(seed_key(), next);
    return next;
  }

  std::string app_;
  std::unique_ptr<engine::Ledger> ledger_;
  std::atomic<std::int64_t> ms_{0};
  std::atomic<int> serial_{0};
  std::atomic<int> reference_reads_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, double> premiums_;
  std::optional<double> index_;
  int unpriced_reads_ = 0;
  std::set<std::string> not_ready_;
  std::map<std::string, std::string> roll_refusals_;
  bool hold_exits_ = false;
  int exits_waiting_ = 0;
  std::vector<std::pair<std::string, std::string>> exit_calls_;
  std::vector<std::string> roll_calls_;
  std::vector<Notice> notices_;
  std::vector<std::string> diary_;
};

}  // namespace velmora::automation::testing
