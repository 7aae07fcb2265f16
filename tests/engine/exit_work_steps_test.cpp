// The steps of a worked exit: a cancel answered as taken but landing later still leads to the one
// replacement, a limit nobody takes is worked from the touch, and no order is modified past the
// broker's bound.

#include "engine_fixture.h"

#include "brokers/call_budget.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <map>

using namespace velmora::testing_engine;

namespace {

std::vector<ScriptedAdapter::BrokerOrder> resting(const ScriptedAdapter& a, const std::string& side) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == side && o.status == "open") out.push_back(o);
  return out;
}

std::vector<ScriptedAdapter::BrokerOrder> placed(const ScriptedAdapter& a, const std::string& side) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == side) out.push_back(o);
  return out;
}

class ExitWorkSteps : public EngineFixture {
 protected:
  // The work the engine handed to its workers has ended.
  void settle() {
    ASSERT_TRUE(eventually([&] { return EngineAccess::steps_idle(*engine); }));
  }

  // A tick carrying the touch as well as the last price.
  void quote(const std::string& token, double ltp, std::optional<double> bid, std::optional<double> ask) {
    velmora::marketdata::Tick t;
    t.exchange = "NFO";
    t.token = token;
    t.ltp = ltp;
    t.bid = bid;
    t.ask = ask;
    t.ts = clock.epoch_s();
    dhan_feed->ingest(t);
  }

  // One second of the pass: the read of the leg's orders (which hands the exit to its work), and
  // with `stop_check` the leg's stop.
  void second(const std::string& id, bool stop_check = false) {
    clock.advance_s(1.0);
    engine->_refresh_trade_orders(*ledger->get_trade(id), true);
    settle();
    if (stop_check) {
      engine->_evaluate_trade_by_id(id);
      ASSERT_TRUE(eventually([&] { return !engine->risk_exit_in_flight(id); }));
      settle();
    }
  }

  // An open live leg whose Exit, priced from 100, rests at the broker.
  Trade leg_with_resting_exit(const std::string& side = "buy") {
    dhan_live->fill_at_once = true;
    const Trade leg = open_leg("live", 1, side);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    dhan_live->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    const ExitResult r = engine->exit(leg.id);
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    return leg;
  }

  void close_by_trading(const std::string& id, const std::string& broker_id, double price) {
    ASSERT_TRUE(dhan_live->trade_if_open(broker_id, price));
    ASSERT_TRUE(eventually(
        [&] {
          engine->_refresh_trade_orders(*ledger->get_trade(id), true);
          return ledger->get_trade(id)->status == "closed";
        },
        8000));
  }
};

}  // namespace

// The broker cannot move the exit, so the work cancels it to replace it; the cancel is answered as
// taken but the order still reads open, and it lands (or the order fills) only seconds later. The
// read that finds it off sends the one replacement; a fill found instead ends the leg. At no time
// do two exits rest.
TEST_F(ExitWorkSteps, ACancelThatLandsLateIsFollowedByTheOneReplacement) {
  struct Row {
    const char* name;
    bool fills_first;  // the exit trades before the cancel lands
    bool stop_check;   // the leg's stop (at 90) is crossed at every second too
  } rows[] = {
      {"the cancel lands", false, false},
      {"the cancel lands while the stop is crossed", false, true},
      {"the exit fills before the cancel lands", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->can_modify = false;
    dhan_live->cancel_later = false;
    const Trade leg = leg_with_resting_exit();
    if (row.stop_check) engine->set_sl_target(leg.id, 90.0, std::nullopt);
    const auto sells_before = placed(*dhan_live, "sell").size();
    const auto first = resting(*dhan_live, "sell");
    ASSERT_EQ(first.size(), 1u);
    dhan_live->cancel_later = true;
    tick(*dhan_feed, "111", 80.0);
    for (int s = 0; s < 4; ++s) {
      second(leg.id, row.stop_check);
      EXPECT_EQ(placed(*dhan_live, "sell").size(), sells_before) << "a second exit while the first may rest";
    }
    ASSERT_GE(dhan_live->count("cancel"), 1u);
    EXPECT_TRUE(engine->exit(leg.id).in_flight);

    if (row.fills_first) {
      ASSERT_TRUE(dhan_live->trade_if_open(first[0].id, 95.0));
    }
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
    for (int s = 0; s < 3; ++s) {
      second(leg.id, row.stop_check);
      EXPECT_LE(resting(*dhan_live, "sell").size(), 1u) << "two exits at once";
    }
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    if (row.fills_first) {
      EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
      EXPECT_EQ(placed(*dhan_live, "sell").size(), sells_before);
      continue;
    }
    const auto now_resting = resting(*dhan_live, "sell");
    ASSERT_EQ(now_resting.size(), 1u) << "the leg is open with nothing working";
    EXPECT_EQ(placed(*dhan_live, "sell").size(), sells_before + 1);
    EXPECT_DOUBLE_EQ(now_resting[0].request.price, 76.0);  // a fresh buffered limit from 80
    EXPECT_EQ(now_resting[0].request.quantity, leg.open_quantity);
    close_by_trading(leg.id, now_resting[0].id, 76.0);
    std::size_t complete = 0;
    for (const auto& o : orders_of(leg.id, "exit")) complete += o.status == "complete";
    EXPECT_EQ(complete, 1u);
  }
}

// A quiet strike: the last trade stays on the far side of the exit's limit while the touch it
// must trade against (the bid for a sell, the ask for a buy) is beyond it. After a few seconds of
// that, the exit is worked from the touch; a touch that comes back, or none at all, leaves it be.
TEST_F(ExitWorkSteps, AnExitNobodyTakesIsWorkedFromTheTouch) {
  struct Row {
    const char* name;
    std::string leg_side;  // the exit is the other side
    std::vector<std::pair<std::optional<double>, std::optional<double>>> touch;  // bid, ask each second
    double ends_at;                                                               // the exit's limit at the end
  } rows[] = {
      {"sell exit, bid below its limit", "buy", std::vector(10, std::pair{std::optional(80.0), std::optional(101.0)}),
       76.0},
      {"buy exit, ask above its limit", "sell", std::vector(10, std::pair{std::optional(99.0), std::optional(120.0)}),
       126.0},
      {"sell exit, bid at its limit", "buy", std::vector(10, std::pair{std::optional(95.0), std::optional(101.0)}),
       95.0},
      {"sell exit, the feed carries no touch", "buy",
       std::vector(10, std::pair<std::optional<double>, std::optional<double>>{}), 95.0},
      {"sell exit, bid below it two seconds at a time", "buy",
       {{80.0, 101.0}, {80.0, 101.0}, {96.0, 101.0}, {80.0, 101.0}, {80.0, 101.0}, {96.0, 101.0}, {80.0, 101.0},
        {80.0, 101.0}, {96.0, 101.0}, {96.0, 101.0}},
       95.0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Trade leg = leg_with_resting_exit(row.leg_side);
    const std::string exit_side = row.leg_side == "buy" ? "sell" : "buy";
    const auto first = resting(*dhan_live, exit_side);
    ASSERT_EQ(first.size(), 1u);
    const double limit = first[0].request.price;
    int moved_at = 0;
    for (std::size_t s = 0; s < row.touch.size(); ++s) {
      quote("111", 100.0, row.touch[s].first, row.touch[s].second);  // no trade goes through the limit
      second(leg.id);
      const auto now = resting(*dhan_live, exit_side);
      ASSERT_EQ(now.size(), 1u);
      if (moved_at == 0 && now[0].request.price != limit) moved_at = static_cast<int>(s) + 1;
    }
    const auto last = resting(*dhan_live, exit_side);
    ASSERT_EQ(last.size(), 1u);
    EXPECT_DOUBLE_EQ(last[0].request.price, row.ends_at);
    if (row.ends_at != limit) {
      EXPECT_GT(moved_at, static_cast<int>(EXIT_WORK_TOUCH_S)) << "worked before the touch stayed beyond it";
    }
    close_by_trading(leg.id, last[0].id, last[0].request.price);
    // A feed without a touch for the next row (a tick keeps the sides it does not carry).
    dhan_feed = std::make_shared<FeedService>("Dhan", [this] { return clock.epoch_s(); });
    make_engine();
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  }
}

// A market falling for minutes: the exit is moved at every step the minute allows, but no order is
// modified past the broker's bound on one order; the move past it is a cancel and one new exit.
TEST_F(ExitWorkSteps, NoOrderIsModifiedPastTheBrokersBound) {
  const Trade leg = leg_with_resting_exit();
  double price = 80.0;
  for (int s = 0; s < 450; ++s) {
    tick(*dhan_feed, "111", price);
    second(leg.id);
    ASSERT_LE(resting(*dhan_live, "sell").size(), 1u) << "two exits at once at second " << s;
    price *= 0.993;
  }
  std::map<std::string, int> modifies;  // by broker order id
  for (const auto& c : dhan_live->calls())
    if (c.rfind("modify ", 0) == 0) ++modifies[c.substr(7)];
  const int bound = velmora::brokers::published_limits("Dhan").modifies_per_order;
  ASSERT_FALSE(modifies.empty());
  for (const auto& [id, n] : modifies) EXPECT_LE(n, bound) << id;
  // The bound was met and the work went on past it with a new order.
  const auto sells = placed(*dhan_live, "sell");
  ASSERT_GE(sells.size(), 2u);
  EXPECT_EQ(sells[0].status, "cancelled");
  EXPECT_GE(modifies[sells[0].id], velmora::brokers::budgeted_limits("Dhan").modifies_per_order);
  const auto last = resting(*dhan_live, "sell");
  ASSERT_EQ(last.size(), 1u);
  EXPECT_LT(last[0].request.price, 40.0);  // still worked as the market fell
  close_by_trading(leg.id, last[0].id, last[0].request.price);
}

// The broker's rate limit is a passing answer: an Exit, a worked exit's replacement, its cancel or
// its move answered "Too many requests" took nothing at the broker, so each goes again after a
// short wait. Nothing is refused, the leg never stands open without its exit, and nothing is sent
// twice: one exit rests at a time and the leg ends out with one fill.
TEST_F(ExitWorkSteps, AThrottleAnswerIsSentAgainAndNeverRefusesTheExit) {
  struct Row {
    const char* name;
    bool worked;      // the throttle meets the work of a resting exit, not the Exit itself
    bool can_modify;  // the work moves the exit, else cancels and replaces it
    int place_throttles, cancel_throttles, modify_throttles;
  } rows[] = {
      {"the Exit", false, true, 2, 0, 0},
      {"the replacement", true, false, 2, 0, 0},
      {"the cancel before the replacement", true, false, 0, 2, 0},
      {"the move", true, true, 0, 0, 2},
  };
  std::atomic<int> place_throttles{0};
  dhan_live->set_script([&](const OrderRequest& r) {
    if (r.direction == "sell" && place_throttles > 0) {
      --place_throttles;
      return ScriptedAdapter::Answer::throttled;
    }
    return ScriptedAdapter::Answer::accept;
  });
  std::atomic<int> refused{0};
  engine->add_listener([&](const std::string& action, const std::string&) { refused += action == "exit_refused"; });
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->can_modify = row.can_modify;
    std::string leg_id;
    std::size_t sells_before = 0;
    if (!row.worked) {
      dhan_live->fill_at_once = true;
      const Trade leg = open_leg("live");
      ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
      leg_id = leg.id;
      dhan_live->fill_at_once = false;
      place_throttles = row.place_throttles;
      const ExitResult r = engine->exit(leg.id);
      EXPECT_TRUE(r.ok) << r.message;
    } else {
      leg_id = leg_with_resting_exit().id;
      sells_before = placed(*dhan_live, "sell").size();
      place_throttles = row.place_throttles;
      dhan_live->throttle_cancels = row.cancel_throttles;
      dhan_live->throttle_modifies = row.modify_throttles;
      tick(*dhan_feed, "111", 80.0);
      second(leg_id);  // the one step the minute allows now: its calls go again until taken
    }
    EXPECT_EQ(place_throttles.load(), 0);
    EXPECT_EQ(dhan_live->throttle_cancels.load(), 0);
    EXPECT_EQ(dhan_live->throttle_modifies.load(), 0);
    const auto now_resting = resting(*dhan_live, "sell");
    ASSERT_EQ(now_resting.size(), 1u) << "the leg is open with nothing working";
    if (row.worked) {
      EXPECT_DOUBLE_EQ(now_resting[0].request.price, 76.0);  // worked from 80 in that step
      EXPECT_EQ(placed(*dhan_live, "sell").size(), sells_before + (row.can_modify ? 0 : 1));
    }
    for (const auto& o : orders_of(leg_id)) EXPECT_NE(o.status, "rejected") << o.purpose << " " << o.message;
    EXPECT_FALSE(ledger->get_trade(leg_id)->raw.contains(EXIT_REFUSED_KEY));
    EXPECT_EQ(refused.load(), 0);
    close_by_trading(leg_id, now_resting[0].id, now_resting[0].request.price);
    std::size_t complete = 0;
    for (const auto& o : orders_of(leg_id)) complete += o.purpose != "entry" && o.status == "complete";
    EXPECT_EQ(complete, 1u);
  }
}

// A move the rate limit holds past its short resends took nothing: it is neither counted against the
// order nor turned into a cancel and a replacement, and the next work step moves the exit.
TEST_F(ExitWorkSteps, AMoveTheRateLimitHoldsPastItsResendsIsMadeAtTheNextStep) {
  dhan_live->can_modify = true;
  const Trade leg = leg_with_resting_exit();
  const auto first = resting(*dhan_live, "sell");
  ASSERT_EQ(first.size(), 1u);
  const auto sells = placed(*dhan_live, "sell").size();
  dhan_live->throttle_modifies = static_cast<int>(THROTTLE_WAITS_S.size()) + 1;  // the move and every resend
  tick(*dhan_feed, "111", 80.0);
  second(leg.id);
  EXPECT_EQ(dhan_live->throttle_modifies.load(), 0);
  auto now_resting = resting(*dhan_live, "sell");
  ASSERT_EQ(now_resting.size(), 1u);
  EXPECT_EQ(now_resting[0].id, first[0].id);
  EXPECT_DOUBLE_EQ(now_resting[0].request.price, first[0].request.price);
  const TradeOrder held = orders_of(leg.id, "exit").at(0);
  EXPECT_FALSE(held.raw.contains("modifyError"));
  EXPECT_EQ(json_number(held.raw.value("workModifies", Json()), 0.0), 0.0) << "counted against the order";

  second(leg.id);
  now_resting = resting(*dhan_live, "sell");
  ASSERT_EQ(now_resting.size(), 1u);
  EXPECT_EQ(now_resting[0].id, first[0].id);
  EXPECT_DOUBLE_EQ(now_resting[0].request.price, 76.0);
  EXPECT_EQ(dhan_live->count("cancel"), 0u);
  EXPECT_EQ(placed(*dhan_live, "sell").size(), sells);
  close_by_trading(leg.id, now_resting[0].id, 76.0);
}
