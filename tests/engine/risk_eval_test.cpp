// Per-leg risk evaluation (every trigger kind, delays, parked levels, one exit under contention,
// the back-off of a refused exit) and the book's global rules with their worked figures.

#include "engine_fixture.h"

#include "engine/activity.h"
#include "engine/feed_prices.h"
#include "engine/ledger_commits.h"
#include "engine/risk_lane.h"
#include "fakes/ledger_seed.h"
#include "marketdata/tick.h"

#include <pthread.h>

#include <algorithm>
#include <thread>

namespace velmora::testing_engine {
namespace {

class RiskEval : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Lots of 100 keep the rupee figures round: a one-rupee move is 100 rupees of P&L.
    dhan_master = std::make_shared<ContractMaster>(
        "Dhan", std::vector<Contract>{option("Dhan", "111", 24000, "CE", 100), option("Dhan", "112", 24000, "PE", 100)});
    make_engine();
    engine->add_listener([this](const std::string& a, const std::string&) {
      std::lock_guard g(events_mu);
      events.push_back(a);
    });
  }

  // One lot of 100 units on the Dhan account, bought at 100.
  Trade open_lot(const std::string& book) {
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE", 100)), {{"Dhan:C1"}}, book);
    EXPECT_TRUE(r.at(0).ok) << r.at(0).message;
    return *ledger->get_trade(r.at(0).trade->id);
  }

  int events_of(const std::string& action) {
    std::lock_guard g(events_mu);
    return static_cast<int>(std::count(events.begin(), events.end(), action));
  }

  Trade leg_with(const RuntimeControls& rc, const std::string& book = "paper") {
    Trade leg = open_lot(book);
    return engine->set_controls(leg.id, rc);
  }

  // One evaluation at a price; returns once any exit it started has finished.
  void evaluate_at(const std::string& id, double price) {
    tick(*dhan_feed, "111", price);
    engine->_evaluate_trade_risk(*ledger->get_trade(id));
    EXPECT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
  }

  std::vector<TradeOrder> exits_of(const std::string& id) { return orders_of(id, "exit"); }

  // The leg is closed and the exit that closed it has finished on its worker.
  bool closed(const std::string& id) {
    return eventually(
        [&] { return ledger->get_trade(id)->status == "closed" && !engine->risk_exit_in_flight(id); }, 10000);
  }

  void global(const std::string& book) {
    engine->_evaluate_global_risk(book, ledger->open_trades("wendrel", book));
  }

  void set_global(const std::function<void(GlobalSettings&)>& f) {
    engine->update_settings([&](AppSettings& s) { f(s.global_settings); });
  }

  std::mutex events_mu;
  std::vector<std::string> events;
};

TEST_F(RiskEval, EachTriggerKindFiresItsReason) {
  struct Case {
    const char* name;
    std::function<void(RuntimeControls&)> controls;
    std::vector<double> prices;  // entry is 100, 100 units
    const char* reason;          // empty: no exit
  };
  Json ladder = Json::object();
  ladder["enabled"] = true;
  ladder["firstLock"] = 1000;
  ladder["firstProfit"] = 500;
  const std::vector<Case> cases = {
      {"price gaps through the stop", [](RuntimeControls& c) { c.sl = 10; }, {85}, "SL_HIT"},
      {"stop and target both crossed: the stop wins",
       [](RuntimeControls& c) {
         c.sl = 101, c.sl_unit = "absolute";
         c.target = 99, c.target_unit = "absolute";
       },
       {100},
       "SL_HIT"},
      {"target", [](RuntimeControls& c) { c.target = 10; }, {109.95, 110}, "TARGET_HIT"},
      {"rupee stop", [](RuntimeControls& c) { c.sl = 1000, c.sl_unit = "mtm"; }, {90.05, 90}, "SL_HIT"},
      {"rupee target", [](RuntimeControls& c) { c.target = 1500, c.target_unit = "mtm"; }, {114.95, 115}, "TARGET_HIT"},
      {"percent stop", [](RuntimeControls& c) { c.sl = 5, c.sl_unit = "percent"; }, {95.05, 95}, "SL_HIT"},
      {"trailing stop", [](RuntimeControls& c) { c.sl = 10, c.tsl = 5; }, {110, 100.05, 100}, "TSL_HIT"},
      {"trail to cost", [](RuntimeControls& c) { c.sl = 10, c.t2c = 5; }, {105, 100.05, 100}, "T2C_HIT"},
      {"lock and trail",
       [&](RuntimeControls& c) {
         c.lock_trail = ladder;
         c.lock_trail_mode = "trade";
       },
       {110, 105.05, 105},
       "LOCK_TRAIL_HIT"},
      {"nothing crossed", [](RuntimeControls& c) { c.sl = 10, c.target = 10; }, {90.05, 109.95}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_global([](GlobalSettings& g) { g.lock_first_lock = 5000, g.lock_first_profit = 2000; });
    RuntimeControls rc;
    c.controls(rc);
    const Trade leg = leg_with(rc);
    ASSERT_DOUBLE_EQ(*leg.entry_price, 100.0);
    for (double p : c.prices) evaluate_at(leg.id, p);
    const auto exits = exits_of(leg.id);
    if (std::string(c.reason).empty()) {
      EXPECT_TRUE(exits.empty());
      EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
      engine->exit(leg.id);
      continue;
    }
    ASSERT_EQ(exits.size(), 1u);
    EXPECT_EQ(json_text(exits[0].raw.value("reason", Json())), c.reason);
    EXPECT_TRUE(closed(leg.id));
    EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, c.reason);
    // A per-leg ladder exit also clears the tool's global ladder.
    EXPECT_EQ(engine->settings().global_settings.lock_first_lock == 0, std::string(c.reason) == "LOCK_TRAIL_HIT");
  }
}

TEST_F(RiskEval, UnderlyingStopFollowsTheWayTheLegHoldsTheIndex) {
  const Contract* index = dhan_master->reference("NIFTY");
  ASSERT_NE(index, nullptr);
  struct Case {
    const char* name;
    const char* token;  // 111 the call, 112 the put
    const char* direction;
    double level;
    double index_at;
    bool fires;
  };
  for (const Case& c : {Case{"bought call, index falls to the stop", "111", "buy", 23900, 23900, true},
                        Case{"bought call, index above the stop", "111", "buy", 23900, 23900.05, false},
                        Case{"bought put, index rises to the stop", "112", "buy", 24100, 24100, true},
                        Case{"sold put, index falls to the stop", "112", "sell", 23900, 23900, true},
                        Case{"sold put, index above the stop", "112", "sell", 23900, 24000, false}}) {
    SCOPED_TRACE(c.name);
    tick(*dhan_feed, c.token, 100.0);
    const std::string right = std::string(c.token) == "111" ? "CE" : "PE";
    auto r = engine->place(intent(option("Dhan", c.token, 24000, right, 100), c.direction), {{"Dhan:C1"}}, "paper");
    ASSERT_TRUE(r.at(0).ok);
    const std::string id = r.at(0).trade->id;
    RuntimeControls rc;
    rc.sl = c.level;
    rc.sl_unit = "underlying";
    engine->set_controls(id, rc);
    marketdata::Tick t;
    t.exchange = index->exchange;
    t.token = index->token;
    t.ltp = c.index_at;
    t.ts = clock.epoch_s();
    for (int look = 0; look < 2; ++look) {  // the first look subscribes the index
      dhan_feed->ingest(t);
      engine->_evaluate_trade_risk(*ledger->get_trade(id));
    }
    EXPECT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
    const auto exits = exits_of(id);
    ASSERT_EQ(exits.size(), c.fires ? 1u : 0u);
    if (c.fires) {
      EXPECT_EQ(json_text(exits[0].raw.value("reason", Json())), "SL_HIT");
    } else {
      engine->exit(id);
    }
  }
}

TEST_F(RiskEval, TrailingStopMovesFromTheInitialStopAndOnlyTightens) {
  RuntimeControls rc;
  rc.sl = 10;
  rc.tsl = 5;
  const Trade leg = leg_with(rc);
  evaluate_at(leg.id, 110);  // peak 10: two steps of 5 from 90
  EXPECT_DOUBLE_EQ(*ledger->get_trade(leg.id)->sl_price, 100.0);
  EXPECT_EQ(events_of("risk_stop_trailed"), 1);
  evaluate_at(leg.id, 104);
  EXPECT_DOUBLE_EQ(*ledger->get_trade(leg.id)->sl_price, 100.0);
  EXPECT_DOUBLE_EQ(ledger->get_trade(leg.id)->unrealized_pnl, 400.0);
}

// Prices from the feed, with a hook run once inside the next price read: it lands between the
// evaluation's read of the leg and its save.
class InterruptingPrices : public LastPriceSource {
 public:
  explicit InterruptingPrices(std::shared_ptr<FeedService> feed) : feed_(std::move(feed)) {}
  mutable std::function<void()> once;
  std::optional<double> ltp(std::string_view exchange, std::string_view token,
                            std::optional<double> max_age_s) const override {
    if (auto f = std::exchange(once, nullptr)) f();
    return FeedPrices(feed_).ltp(exchange, token, max_age_s);
  }

 private:
  std::shared_ptr<FeedService> feed_;
};

TEST_F(RiskEval, UserLevelSetDuringAnEvaluationIsNotOverwrittenByIt) {
  RuntimeControls rc;
  rc.sl = 10;
  rc.tsl = 5;
  const Trade leg = leg_with(rc);
  auto prices = std::make_shared<InterruptingPrices>(dhan_feed);
  auto rt = runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live);
  rt->prices = prices;
  engine->register_account(rt);
  // The evaluation at 110 would trail the stop to 100; the user sets 97 while it runs.
  prices->once = [&] { engine->set_sl_target(leg.id, 97.0, std::nullopt); };
  evaluate_at(leg.id, 110);
  const Trade after = *ledger->get_trade(leg.id);
  EXPECT_DOUBLE_EQ(*after.sl_price, 97.0);
  EXPECT_EQ(after.controls().sl_unit, "absolute");
  EXPECT_FALSE(after.raw.contains("tslStopAt"));
  evaluate_at(leg.id, 110);  // the next evaluation trails from the user's stop: two steps of 5
  EXPECT_DOUBLE_EQ(*ledger->get_trade(leg.id)->sl_price, 107.0);
}

// The pass's marks are written off the pass; an engine that goes right after a pass still leaves
// them on disk.
TEST_F(RiskEval, MarksOfTheLastPassAreOnDiskOnceTheEngineIsGone) {
  RuntimeControls rc;
  rc.sl = 10;
  std::vector<Trade> legs;
  for (int i = 0; i < 3; ++i) legs.push_back(leg_with(rc));
  tick(*dhan_feed, "111", 101);
  clock.advance_s(1);
  engine->tick();
  engine.reset();
  for (const auto& l : legs) EXPECT_DOUBLE_EQ(ledger->get_trade(l.id)->unrealized_pnl, 100.0) << l.id;
}

TEST_F(RiskEval, OpenPnlAloneIsWrittenAtMostOnceASecond) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = leg_with(rc);
  evaluate_at(leg.id, 101);
  EXPECT_DOUBLE_EQ(ledger->get_trade(leg.id)->unrealized_pnl, 100.0);
  evaluate_at(leg.id, 102);  // the same second: the tick is judged, the row is left alone
  EXPECT_DOUBLE_EQ(ledger->get_trade(leg.id)->unrealized_pnl, 100.0);
  clock.advance_s(1);
  evaluate_at(leg.id, 102);
  EXPECT_DOUBLE_EQ(ledger->get_trade(leg.id)->unrealized_pnl, 200.0);
}

// Ticks on the lane write no open P&L; the next pass hands every leg's to the P&L writer, which
// writes them in one commit.
TEST_F(RiskEval, OpenPnlOfEveryLegIsLeftToThePassWhichWritesItInOneCommit) {
  RuntimeControls rc;
  rc.sl = 10;
  std::vector<Trade> legs;
  for (int i = 0; i < 3; ++i) legs.push_back(leg_with(rc));
  engine->tick();  // the day's first pass does its own housekeeping
  std::mutex mu;
  std::vector<std::size_t> leg_rows;  // per commit that wrote legs
  const int listener = add_commit_listener(*ledger, [&](const std::vector<LedgerChange>& changes) {
    const auto n = std::count_if(changes.begin(), changes.end(),
                                 [](const LedgerChange& c) { return c.kind == LedgerChange::Kind::trade; });
    std::lock_guard g(mu);
    if (n > 0) leg_rows.push_back(static_cast<std::size_t>(n));
  });
  engine->_hold_feed_for_open_legs();
  engine->_start_fast_lane();
  clock.advance_s(1);
  const auto evaluated = engine->lane().evaluated();
  tick(*dhan_feed, "111", 101);
  EXPECT_TRUE(eventually([&] { return engine->lane().evaluated() >= evaluated + legs.size(); }));
  engine->stop_fast_lane();
  {
    std::lock_guard g(mu);
    EXPECT_TRUE(leg_rows.empty());
  }
  engine->tick();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return !leg_rows.empty();
  }));
  remove_commit_listener(*ledger, listener);
  EXPECT_EQ(leg_rows, std::vector<std::size_t>{legs.size()});
  for (const auto& l : legs) EXPECT_DOUBLE_EQ(ledger->get_trade(l.id)->unrealized_pnl, 100.0) << l.id;
}

TEST_F(RiskEval, DelayedTargetFiresOnTimeButAStopDoesNotWait) {
  for (bool stop_meanwhile : {false, true}) {
    SCOPED_TRACE(stop_meanwhile ? "stop during the delay" : "price falls back");
    RuntimeControls rc;
    rc.sl = 10;
    rc.target = 10;
    rc.exit_delay_sec = 3;
    const Trade leg = leg_with(rc);
    evaluate_at(leg.id, 110);
    EXPECT_TRUE(exits_of(leg.id).empty());
    EXPECT_TRUE(ledger->get_trade(leg.id)->raw.contains("pendingDelayedExit"));
    if (stop_meanwhile) {
      evaluate_at(leg.id, 89);
      ASSERT_EQ(exits_of(leg.id).size(), 1u);
      EXPECT_EQ(json_text(exits_of(leg.id)[0].raw.value("reason", Json())), "SL_HIT");
      continue;
    }
    clock.advance_s(2);
    evaluate_at(leg.id, 105);
    EXPECT_TRUE(exits_of(leg.id).empty());
    clock.advance_s(1);
    evaluate_at(leg.id, 105);  // fires though the price came back below the target
    ASSERT_EQ(exits_of(leg.id).size(), 1u);
    EXPECT_EQ(json_text(exits_of(leg.id)[0].raw.value("reason", Json())), "TARGET_HIT");
  }
}

TEST_F(RiskEval, StopParkedAtTheBrokerIsLeftToItUntilTheBrokerRefusesIt) {
  Trade leg = open_lot("live");
  dhan_live->fill_at_once = false;
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  const double entry = *leg.entry_price;
  engine->set_sl_target(leg.id, entry - 10, std::nullopt);
  const auto stop = orders_of(leg.id, "stop_loss").at(0);
  evaluate_at(leg.id, entry - 12);
  EXPECT_TRUE(exits_of(leg.id).empty());

  dhan_live->set_status(*stop.broker_order_id, "rejected");
  engine->refresh_trade(*ledger->get_trade(leg.id));
  evaluate_at(leg.id, entry - 12);
  ASSERT_EQ(exits_of(leg.id).size(), 1u);
  EXPECT_EQ(json_text(exits_of(leg.id)[0].raw.value("reason", Json())), "SL_HIT");
}

TEST_F(RiskEval, CrossingFiresExactlyOneExitUnderLaneAndConcurrentEvaluations) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = leg_with(rc, "live");
  const double entry = *leg.entry_price;
  dhan_live->round_trip_ms = 5;  // an exit that takes a while at the broker
  const auto places_before = dhan_live->count("place");
  engine->_hold_feed_for_open_legs();
  engine->_start_fast_lane();
  std::atomic<bool> go{true};
  std::vector<std::thread> racers;
  for (int i = 0; i < 2; ++i)
    racers.emplace_back([&] {
      while (go.load()) engine->_evaluate_trade_risk(leg);
    });
  for (int i = 0; i < 100; ++i) tick(*dhan_feed, "111", entry - 11 - i * 0.05);
  EXPECT_TRUE(closed(leg.id));
  go = false;
  for (auto& t : racers) t.join();
  engine->stop_fast_lane();
  EXPECT_EQ(exits_of(leg.id).size(), 1u);
  EXPECT_EQ(dhan_live->count("place"), places_before + 1);
  EXPECT_EQ(events_of("risk_exit"), 1);
}

// The exit of a crossing found by the lane goes out on that lane worker, with no hand-off; while one
// account's broker sits on its exits, another account's crossing still reaches its broker at once.
TEST_F(RiskEval, LaneExitGoesOutFromTheLaneAndASlowBrokerHoldsBackNoOtherAccount) {
  RuntimeControls rc;
  rc.sl = 10;
  std::vector<Trade> dhan_legs;
  for (int i = 0; i < 4; ++i) dhan_legs.push_back(leg_with(rc, "live"));
  tick(*zerodha_feed, "9001", 100.0);
  auto z = engine->place(intent(option("Zerodha", "9001", 24000, "PE")), {{"Zerodha:Z9"}}, "live");
  ASSERT_TRUE(z.at(0).ok) << z.at(0).message;
  const Trade other = engine->set_controls(z.at(0).trade->id, rc);
  std::mutex mu;
  std::vector<std::string> placed_on;
  zerodha_live->set_script([&](const OrderRequest&) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard g(mu);
    placed_on.push_back(name);
    return ScriptedAdapter::Answer::accept;
  });
  dhan_live->round_trip_ms = 1500;  // every Dhan exit waits at its broker
  engine->_hold_feed_for_open_legs();
  engine->_start_fast_lane();
  // More Dhan crossings than the lane has workers, then the Zerodha crossing.
  tick(*dhan_feed, "111", *dhan_legs[0].entry_price - 11);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto sent_at = std::chrono::steady_clock::now();
  tick(*zerodha_feed, "9001", *other.entry_price - 11);
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(other.id)->status == "closed"; }, 10000));
  EXPECT_LT(std::chrono::steady_clock::now() - sent_at, std::chrono::milliseconds(1000));
  for (const auto& l : dhan_legs) EXPECT_TRUE(closed(l.id)) << l.id;
  engine->stop_fast_lane();
  std::lock_guard g(mu);
  ASSERT_EQ(placed_on.size(), 1u);
  EXPECT_EQ(placed_on[0].rfind("risk-", 0), 0u) << placed_on[0];  // a lane worker, not a placement worker
  EXPECT_EQ(exits_of(other.id).size(), 1u);
  for (const auto& l : dhan_legs) EXPECT_EQ(exits_of(l.id).size(), 1u) << l.id;
}

// The lane's exit and the user's exit of one leg at the same moment: one exit order, one close.
TEST_F(RiskEval, LaneExitAndUserExitOfOneLegSendOneOrder) {
  RuntimeControls rc;
  rc.sl = 10;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Trade leg = leg_with(rc, "live");
    dhan_live->round_trip_ms = round;  // varies who gets there first
    const auto places_before = dhan_live->count("place");
    engine->_hold_feed_for_open_legs();
    engine->_start_fast_lane();
    std::atomic<bool> user_ok{false};
    std::thread user([&] {
      try {
        user_ok = engine->exit(leg.id).ok;
      } catch (const std::exception&) {
      }
    });
    tick(*dhan_feed, "111", *leg.entry_price - 11);
    user.join();
    EXPECT_TRUE(closed(leg.id));
    engine->stop_fast_lane();
    EXPECT_TRUE(user_ok.load());  // exited, or found already closed: never a failure
    EXPECT_EQ(exits_of(leg.id).size(), 1u);
    EXPECT_EQ(dhan_live->count("place"), places_before + 1);
    dhan_live->round_trip_ms = 0;
  }
}

// A lane exit whose answer never came may be working at the broker: later crossings, past every
// back-off wait, send no second exit while its outcome is unknown.
TEST_F(RiskEval, LaneExitOfUnknownOutcomeIsNotSentAgain) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = leg_with(rc, "live");
  dhan_live->set_script([](const OrderRequest& r) {
    return r.direction == "sell" ? ScriptedAdapter::Answer::lost : ScriptedAdapter::Answer::accept;
  });
  const auto places_before = dhan_live->count("place");
  engine->_hold_feed_for_open_legs();
  engine->_start_fast_lane();
  tick(*dhan_feed, "111", *leg.entry_price - 11);
  ASSERT_TRUE(eventually([&] { return exits_of(leg.id).size() == 1u && !engine->risk_exit_in_flight(leg.id); }));
  for (const double wait : {6.0, 16.0}) {
    clock.advance_s(wait);
    tick(*dhan_feed, "111", *leg.entry_price - 12);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(leg.id); }));
  }
  engine->stop_fast_lane();
  EXPECT_EQ(exits_of(leg.id).size(), 1u);
  EXPECT_EQ(dhan_live->count("place"), places_before + 1);
  EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
}

// A refused risk exit is tried again after 5, 15 and 45 s, each try a new order; refused once more
// it is left to the user with a diary line and a notice naming the broker's sentence, until a
// restated level arms it again.
TEST_F(RiskEval, RefusedRiskExitIsTriedThreeTimesMoreThenLeftToTheUser) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = leg_with(rc, "live");
  const double entry = *leg.entry_price;
  std::atomic<bool> refuse{true};
  dhan_live->set_script([&](const OrderRequest& r) {
    return refuse.load() && r.direction == "sell" ? ScriptedAdapter::Answer::refuse : ScriptedAdapter::Answer::accept;
  });
  evaluate_at(leg.id, entry - 11);
  ASSERT_EQ(exits_of(leg.id).size(), 1u);
  std::size_t tries = 1;
  for (const double wait : {5.0, 15.0, 45.0}) {
    SCOPED_TRACE(wait);
    clock.advance_s(wait - 1);
    evaluate_at(leg.id, entry - 11);
    EXPECT_EQ(exits_of(leg.id).size(), tries);  // still waiting
    clock.advance_s(1);
    evaluate_at(leg.id, entry - 11);
    EXPECT_EQ(exits_of(leg.id).size(), ++tries);
  }
  EXPECT_EQ(events_of("risk_exit_refused"), 3);
  EXPECT_EQ(events_of("risk_exit_stopped"), 1);
  clock.advance_s(600);
  for (int i = 0; i < 3; ++i) evaluate_at(leg.id, entry - 12);
  EXPECT_EQ(exits_of(leg.id).size(), 4u);  // left to the user: no more orders
  EXPECT_EQ(dhan_live->count("place"), 1u + 4u);

  const Trade stopped = *ledger->get_trade(leg.id);
  EXPECT_EQ(stopped.status, "open");
  const auto line = describe("risk_exit_stopped", &stopped);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the risk exit was refused 4 times (Broker refused the order: RMS "
            "margin). It is not tried again: the position is open and left to you. Exit it yourself, or restate its "
            "levels to arm it again.");
  const auto notice = notice_for("risk_exit_stopped", &stopped);
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->level, "error");
  EXPECT_EQ(notice->title, "Risk exit stopped");
  EXPECT_NE(notice->message.find("Broker refused the order: RMS margin"), std::string::npos);

  // The user restates the stop: the next crossing fires again, and this time the broker takes it.
  refuse = false;
  engine->set_sl_target(leg.id, entry - 10, std::nullopt);
  evaluate_at(leg.id, entry - 11);
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(exits_of(leg.id).size(), 5u);
  EXPECT_EQ(events_of("risk_exit"), 1);
}

TEST_F(RiskEval, RefusedRiskExitBacksOffAndTheBookRuleStillTakesTheLeg) {
  RuntimeControls rc;
  rc.sl = 10;
  const Trade leg = leg_with(rc, "live");
  const double entry = *leg.entry_price;
  dhan_live->set_script([](const OrderRequest& r) {
    return r.direction == "sell" ? ScriptedAdapter::Answer::refuse : ScriptedAdapter::Answer::accept;
  });
  evaluate_at(leg.id, entry - 11);
  ASSERT_EQ(exits_of(leg.id).size(), 1u);
  EXPECT_EQ(exits_of(leg.id)[0].status, "rejected");
  EXPECT_EQ(events_of("risk_exit"), 0);  // never reported as closed
  EXPECT_EQ(events_of("risk_exit_refused"), 1);

  clock.advance_s(2);
  for (int i = 0; i < 5; ++i) evaluate_at(leg.id, entry - 11);
  EXPECT_EQ(exits_of(leg.id).size(), 1u);  // not on every tick

  clock.advance_s(3);
  evaluate_at(leg.id, entry - 11);
  EXPECT_EQ(exits_of(leg.id).size(), 2u);  // tried again after 5 s

  // Within the back-off a book rule that fires takes the leg all the same.
  dhan_live->set_script(nullptr);
  set_global([](GlobalSettings& g) { g.mtm_loss = 500; });
  tick(*dhan_feed, "111", entry - 11);
  global("live");
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "GLOBAL_LOSS_HIT");
  EXPECT_EQ(exits_of(leg.id).size(), 3u);
}

TEST_F(RiskEval, ProfitCapCountsTheDayAndClearsTheCapsForBothBooks) {
  const Trade first = open_lot("paper");
  tick(*dhan_feed, "111", 130);
  ASSERT_TRUE(engine->exit(first.id).ok);
  ASSERT_DOUBLE_EQ(ledger->get_trade(first.id)->realized_pnl, 3000.0);
  const Trade leg = open_lot("paper");
  set_global([](GlobalSettings& g) {
    g.mtm_profit = 5000, g.mtm_loss = 2000;
    g.mtm_x = 1000, g.mtm_y = 500;
  });
  tick(*dhan_feed, "111", 119.95);  // 3,000 booked + 1,995 open
  global("paper");
  EXPECT_FALSE(engine->last_global_exit());
  tick(*dhan_feed, "111", 121);  // 3,000 booked + 2,100 open
  global("paper");
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "GLOBAL_PROFIT_HIT");
  const auto g = engine->settings().global_settings;
  EXPECT_EQ(g.mtm_profit, 0);
  EXPECT_EQ(g.mtm_loss, 0);
  EXPECT_EQ(g.mtm_x, 0);
  EXPECT_EQ(g.mtm_y, 0);
  EXPECT_EQ(engine->last_global_exit(), "GLOBAL_PROFIT_HIT");
  EXPECT_FALSE(engine->last_global_exit_value());
  EXPECT_EQ(events_of("global_risk_exit"), 1);
}

TEST_F(RiskEval, MtmTrailStepsOncePerPassAndFiresAtItsThreshold) {
  const Trade leg = open_lot("paper");
  set_global([](GlobalSettings& g) { g.mtm_loss = 2000, g.mtm_x = 1000, g.mtm_y = 500; });
  struct Step {
    double price;
    double threshold;
    double next;
  };
  // 2,500 open jumps past two trail points but moves one step per pass.
  for (const Step& s : {Step{125, -1500, 2000}, Step{125, -1000, 3000}, Step{110, -1000, 3000}}) {
    tick(*dhan_feed, "111", s.price);
    global("paper");
    const Json trail = engine->settings().global_risk_state["paper"]["mtmTrail"];
    EXPECT_DOUBLE_EQ(json_number(trail["lossThreshold"]), s.threshold);
    EXPECT_DOUBLE_EQ(json_number(trail["nextTrailAt"]), s.next);
  }
  tick(*dhan_feed, "111", 90.05);  // -995: above the threshold
  global("paper");
  EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
  tick(*dhan_feed, "111", 90);  // -1,000
  global("paper");
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "GLOBAL_LOSS_HIT");
  EXPECT_TRUE(engine->settings().global_risk_state["paper"].is_null());
}

TEST_F(RiskEval, TwoStepLadderLocksAndFiresAtTheLockedValue) {
  const Trade leg = open_lot("paper");
  set_global([](GlobalSettings& g) {
    g.lock_first_lock = 5000, g.lock_first_profit = 2000;
    g.lock_second_lock = 1000, g.lock_second_profit = 500;
  });
  tick(*dhan_feed, "111", 180);  // 8,000 open
  global("paper");
  const Json st = engine->settings().global_risk_state["paper"]["lockTrail"];
  EXPECT_DOUBLE_EQ(json_number(st["totalExitValue"]), 3500);
  EXPECT_DOUBLE_EQ(json_number(st["currPnl"]), 8000);
  tick(*dhan_feed, "111", 135.05);
  global("paper");
  EXPECT_TRUE(ledger->get_trade(leg.id)->is_open());
  tick(*dhan_feed, "111", 135);  // 3,500 open
  global("paper");
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "GLOBAL_LOCK_TRAIL_HIT");
  EXPECT_EQ(engine->last_global_exit_value(), 3500.0);
  EXPECT_EQ(engine->settings().global_settings.lock_first_lock, 0);
}

TEST_F(RiskEval, UnderlyingHighFiresOnTheIndexAndClearsBothLevels) {
  const Trade leg = open_lot("paper");
  set_global([](GlobalSettings& g) { g.underlying_high = 24000, g.underlying_low = 23000; });
  const Contract* index = dhan_master->reference("NIFTY");
  ASSERT_NE(index, nullptr);
  auto index_at = [&](double p) {
    marketdata::Tick t;
    t.exchange = index->exchange;
    t.token = index->token;
    t.ltp = p;
    t.ts = clock.epoch_s();
    dhan_feed->ingest(t);
  };
  global("paper");  // no index price yet: nothing fires
  index_at(23999.95);
  global("paper");
  EXPECT_FALSE(engine->last_global_exit());
  index_at(24000);
  global("paper");
  EXPECT_TRUE(closed(leg.id));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "GLOBAL_UNDERLYING_HIGH_HIT");
  EXPECT_EQ(engine->settings().global_settings.underlying_high, 0);
  EXPECT_EQ(engine->settings().global_settings.underlying_low, 0);
}

TEST_F(RiskEval, LiveBookWaitsForVerificationAndOneRefusedLegDoesNotKeepTheOthers) {
  const Trade pending = open_lot("live");
  ledger->update_trade(seed_key(), pending.id, [](Trade& t) { t.raw["position_verification"] = "pending"; });
  const Trade paper_a = open_lot("paper");
  const Trade paper_b = open_lot("paper");
  set_global([](GlobalSettings& g) { g.mtm_loss = 100; });
  tick(*dhan_feed, "111", 95);
  global("live");
  EXPECT_FALSE(engine->last_global_exit());
  EXPECT_TRUE(exits_of(pending.id).empty());

  // The first leg's account is gone, so its exit raises "Broker session is not ready."; the second still goes.
  ledger->update_trade(seed_key(), paper_a.id, [](Trade& t) { t.account_key = "Gone:X1"; });
  global("paper");
  EXPECT_EQ(engine->last_global_exit(), "GLOBAL_LOSS_HIT");
  EXPECT_TRUE(closed(paper_b.id));
  EXPECT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(paper_a.id); }));
  EXPECT_TRUE(ledger->get_trade(paper_a.id)->status == "open");
  EXPECT_EQ(engine->settings().global_settings.mtm_loss, 0);
}

}  // namespace
}  // namespace velmora::testing_engine
