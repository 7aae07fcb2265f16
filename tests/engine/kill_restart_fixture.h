#pragma once

// A run killed in-process: at a chosen broker call the run's ledger is copied as committed then
// (SQLite's VACUUM INTO over a connection of its own), and from that call on the run reaches no
// broker. The restarted engine opens the copy against the same broker book, so it finds exactly
// what a run killed at that moment would have left.

#include "late_order_fixture.h"

#include "engine/leg_orders.h"
#include "engine/runtime_engine_impl.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing_engine {

using Answer = ScriptedAdapter::Answer;

// Forwards to the broker book until its kill point, then reaches it no more.
class Killable : public BrokerAdapter {
 public:
  struct Point {
    std::string kind;    // place, cancel, modify or status
    int nth = 0;         // the n-th such call after `arm` (0: never)
    bool after = false;  // the broker takes that call; its answer is lost
  };
  Killable(std::shared_ptr<ScriptedAdapter> inner, std::function<void()> on_kill)
      : inner_(std::move(inner)), on_kill_(std::move(on_kill)) {}

  void arm(Point p) {
    std::lock_guard g(mu_);
    point_ = std::move(p);
    seen_.clear();
  }
  // Kills now, between calls.
  void kill_now() {
    std::lock_guard g(mu_);
    if (!dead_) {
      dead_ = true;
      on_kill_();
    }
  }
  bool dead() const {
    std::lock_guard g(mu_);
    return dead_;
  }
  // Called on each status read of an order (by broker id) before it is answered.
  void set_on_status(std::function<void(const std::string&)> fn) {
    std::lock_guard g(mu_);
    on_status_ = std::move(fn);
  }
  // Called on each placement before it reaches the book (outside the book's lock).
  void set_on_place(std::function<void(const OrderRequest&)> fn) {
    std::lock_guard g(mu_);
    on_place_ = std::move(fn);
  }

  std::string adapter_name() const override { return inner_->adapter_name(); }
  PlaceOutcome place_order(const OrderRequest& r) noexcept override {
    bool after = false;
    try {
      after = gate("place");
    } catch (const std::exception&) {
      return {false, std::nullopt, "unknown", "connection reset by peer"};
    }
    if (const auto hook = hooked(on_place_)) hook(r);
    auto out = inner_->place_order(r);
    if (after) {
      kill_now();
      return {false, std::nullopt, "unknown", "connection reset by peer"};
    }
    return out;
  }
  void cancel_order(const std::string& id) override {
    const bool after = gate("cancel");
    inner_->cancel_order(id);
    if (after) {
      kill_now();
      throw std::runtime_error("connection reset by peer");
    }
  }
  OrderStatus order_status(const std::string& id) override {
    const bool after = gate("status");
    if (const auto hook = hooked(on_status_)) hook(id);
    auto out = inner_->order_status(id);
    if (after) {
      kill_now();
      throw std::runtime_error("connection reset by peer");
    }
    return out;
  }
  void modify_order(const std::string& id, const OrderRequest& r) override {
    const bool after = gate("modify");
    inner_->modify_order(id, r);
    if (after) {
      kill_now();
      throw std::runtime_error("connection reset by peer");
    }
  }
  std::optional<double> resting_price(const std::string& id) override {
    gate("status");
    return inner_->resting_price(id);
  }
  LookupResult find_order(const OrderLookup& q) override {
    gate("lookup");
    return inner_->find_order(q);
  }
  std::vector<NetPosition> net_positions() override {
    gate("positions");
    return inner_->net_positions();
  }

 private:
  // Throws once dead; kills before the call at the kill point (or answers that it is killed after it).
  bool gate(const std::string& kind) {
    std::lock_guard g(mu_);
    if (dead_) throw std::runtime_error("connection refused: the program is not running");
    if (point_.nth <= 0 || kind != point_.kind) return false;
    if (++seen_[kind] != point_.nth) return false;
    if (point_.after) return true;
    dead_ = true;
    on_kill_();
    throw std::runtime_error("connection refused: the program is not running");
  }

  template <class F>
  F hooked(const F& f) const {
    std::lock_guard g(mu_);
    return f;
  }

  std::shared_ptr<ScriptedAdapter> inner_;
  std::function<void()> on_kill_;
  std::function<void(const std::string&)> on_status_;
  std::function<void(const OrderRequest&)> on_place_;
  mutable std::mutex mu_;
  Point point_;
  std::map<std::string, int> seen_;
  bool dead_ = false;
};

inline std::size_t resting_at_broker(const ScriptedAdapter& a) {
  std::size_t n = 0;
  for (const auto& o : a.orders()) n += o.status == "open";
  return n;
}

class ExitIntentRestart : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    book_ = dhan_live;
    snapshot_ = dir_ / "killed.db";
    killable_ = std::make_shared<Killable>(book_, [this] { snapshot(); });
    dhan_live = nullptr;
    make_killable_engine();
  }

  // The engine of the run to be killed: its Dhan account reaches the book through the kill switch.
  void make_killable_engine() {
    engine.reset();
    engine = std::make_unique<RuntimeEngine>("wendrel", *ledger, std::nullopt, clock.fn());
    engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, killable_));
    engine->register_account(runtime("Zerodha:Z9", "Zerodha", "Z9", zerodha_master, zerodha_feed, zerodha_live));
    listen();
  }

  // The ledger as committed at the kill, copied through a connection of its own.
  void snapshot() {
    std::error_code ec;
    fs::remove(snapshot_, ec);
    SQLite::Database db(ledger->path(), SQLite::OPEN_READONLY);
    db.exec("VACUUM INTO '" + snapshot_.string() + "'");
  }

  // The killed run ends; a new one starts on the ledger as it was at the kill, against the same book.
  void restart() {
    ASSERT_TRUE(killable_->dead()) << "the run was never killed";
    engine.reset();
    ledger = std::make_unique<Ledger>(snapshot_, Ledger::ScopeFn{}, clock.fn());
    dhan_live = book_;
    make_engine();
    listen();
  }

  // A run of its own for one row of a table: a fresh broker book, ledger and killable engine.
  void fresh_run(const std::string& name) {
    engine.reset();
    book_ = std::make_shared<ScriptedAdapter>("DhanScripted");
    book_->clock = clock.fn();
    killable_ = std::make_shared<Killable>(book_, [this] { snapshot(); });
    snapshot_ = dir_ / ("killed-" + name + ".db");
    ledger = std::make_unique<Ledger>(dir_ / ("run-" + name + ".db"), Ledger::ScopeFn{}, clock.fn());
    make_killable_engine();
  }

  // A live bought lot at 100, filled at once; its id and its entry's broker id.
  std::pair<std::string, std::string> bought_leg() {
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
    const std::string id = r.at(0).trade->id;
    return {id, *orders_of(id, "entry").at(0).broker_order_id};
  }

  // The leg's stop, 10 under the entry at 100, crossed at 85; the exit the crossing sends has ended.
  void cross_stop(const std::string& id) {
    RuntimeControls rc;
    rc.sl = 10;
    engine->set_controls(id, rc);
    tick(*dhan_feed, "111", 85.0);
    engine->_evaluate_trade_risk(*ledger->get_trade(id));
    ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
  }

  // Passes a second apart on the engine's clock until `done` holds (at most `seconds`).
  template <class F>
  bool passes_until(F done, int seconds = 30) {
    for (int s = 0; s < seconds; ++s) {
      if (done()) return true;
      clock.advance_s(1.0);
      tick(*dhan_feed, "111", 100.0);
      engine->tick();
      eventually([&] { return settled() && engine->pending_followups() == 0; }, 8000);
    }
    return done();
  }

  // `n` live buy entries of two lots at 99, each with one lot filled and read; the rests work. The
  // broker carries out no cancel until told.
  std::vector<std::pair<std::string, std::string>> part_filled_entries(int n) {
    std::vector<std::pair<std::string, std::string>> out;
    book_->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    for (int i = 0; i < n; ++i) {
      const auto placed =
          engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 2, "LIMIT", 99), {{"Dhan:C1"}}, "live");
      EXPECT_TRUE(placed.at(0).ok) << placed[0].message;
      const std::string id = placed[0].trade->id;
      const std::string entry = *orders_of(id, "entry").at(0).broker_order_id;
      book_->fill(entry, 99.0, 75);
      engine->_refresh_trade_orders(*ledger->get_trade(id), true);
      EXPECT_EQ(ledger->get_trade(id)->open_quantity, 75);
      out.emplace_back(id, entry);
    }
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    return out;
  }

  // Every leg is out and the broker holds nothing of the contract, nothing resting there.
  bool all_out(const std::vector<std::pair<std::string, std::string>>& legs) {
    for (const auto& [id, entry] : legs)
      if (ledger->get_trade(id)->status != "closed") return false;
    return net_at_broker(*book_) == 0 && resting_at_broker(*book_) == 0;
  }

  // An exit the kill kept from the broker is recorded as not placed after the restart: a trader's exit
  // sends nothing by itself then, its leg says so, and the trader's confirmed Exit takes it out.
  void answer_not_placed(const std::vector<std::pair<std::string, std::string>>& legs) {
    passes_until([&] { return all_out(legs); }, 5);
    for (const auto& [id, entry] : legs) {
      bool lost = false;
      for (const auto& o : ledger->orders_for(id))
        lost |= is_exit_order(o) && json_truthy(o.raw.value(NOT_PLACED_VERDICT_KEY, Json()));
      const auto t = ledger->get_trade(id);
      if (!lost || !t->is_open()) continue;
      EXPECT_TRUE(t->raw.contains(EXIT_REFUSED_KEY)) << "the leg does not say its exit waits for the trader";
      EXPECT_FALSE(t->raw.contains(EXIT_INTENT_KEY)) << "an intent left to send by itself";
      const ExitResult r = engine->exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, /*confirmed=*/true);
      EXPECT_TRUE(r.ok) << r.message;
    }
  }

  std::string describe_legs(const std::vector<std::pair<std::string, std::string>>& legs) {
    std::string s = "broker net " + std::to_string(net_at_broker(*book_)) + ", resting " +
                    std::to_string(resting_at_broker(*book_)) + ";";
    for (const auto& [id, entry] : legs) {
      const auto t = ledger->get_trade(id);
      s += " " + short8(id) + " " + t->status + " " + std::to_string(t->open_quantity) + " rest " +
           at_broker(*book_, entry)->status + (t->raw.contains(EXIT_INTENT_KEY) ? " intent" : "") + " " +
           t->raw.dump() + " [" + t->last_status_error + "]";
      for (const auto& o : ledger->orders_for(id))
        s += " | " + o.purpose + " " + o.status + " " + o.broker_order_id.value_or("-") + " " + o.message;
    }
    return s;
  }

  std::shared_ptr<ScriptedAdapter> book_;
  std::shared_ptr<Killable> killable_;
  fs::path snapshot_;
};

}  // namespace velmora::testing_engine
