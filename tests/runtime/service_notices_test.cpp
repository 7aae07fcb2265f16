// A leg's standing alarms, each read from the mark the engine keeps on the leg or on one of its
// orders and gone once that mark is cleared; the news the service tells once carries its leg; the
// position differences are every tool's, however many legs the book holds.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/order_marks.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "runtime/pintrel_service.h"
#include "runtime/wendrel_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velmora::runtime_kit {
namespace {

using engine::Json;
using runtime::DiscretionaryAppService;

// Builds a bought live leg of 75 that is fully open. Its raw holds contract details and no mark,
// so whatever alarm a test sees comes from a mark that test added. A test that wants the leg out
// must change both status and open_quantity.
engine::Trade open_leg(const std::string& app_type = "wendrel") {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = app_type;
  t.account_key = DHAN;
  t.mode = "live";
  t.status = "open";
  t.direction = "buy";
  t.quantity = t.open_quantity = 75;
  t.entry_price = 100;
  t.opened_at = "2026-12-15T10:00:00.000";
  t.symbol = "NIFTY30JAN24000CE";
  t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24000}, {"expiry", "2030-01-31"}};
  return t;
}

// Ties the order to the leg by trade_id and takes the leg's full quantity. broker_order_id is left
// alone, so a case that needs an order known to the broker sets it itself.
engine::TradeOrder order(const engine::Trade& leg, const std::string& purpose, const std::string& status) {
  engine::TradeOrder o;
  o.id = engine::new_id();
  o.trade_id = leg.id;
  o.purpose = purpose;
  o.status = status;
  o.quantity = leg.quantity;
  return o;
}

// Keeps the titles in the order they were returned, so comparing the whole list catches an extra,
// missing or misplaced alarm. Passing own as false asks about a leg that belongs to another tool.
std::vector<std::string> titles(const engine::Trade& leg, const std::vector<engine::TradeOrder>& orders,
                                bool own = true) {
  std::vector<std::string> out;
  for (const auto& n : DiscretionaryAppService::standing_alarms(leg, orders, own)) out.push_back(n.title);
  return out;
}

using Strings = std::vector<std::string>;

// Runs a table of marks against the static standing_alarms, with no service or ledger involved.
// Many cases come in pairs: one raises the alarm, the next keeps the same mark and changes only
// what should silence it.
TEST(ServiceAlarms, EachAlarmStandsWhileItsMarkDoes) {
  const engine::Trade leg = open_leg();
  const auto entry = order(leg, "entry", "complete");
  struct Case {
    const char* name;
    std::function<void(engine::Trade&, std::vector<engine::TradeOrder>&)> mark;
    Strings alarms;
  };
  // An entry sent and reported as unconfirmed, with no broker id set. It is appended last, so the
  // cases built on it can alter it through orders.back().
  auto lost = [&](engine::Trade&, std::vector<engine::TradeOrder>& orders) {
    auto o = order(leg, "entry", "sent");
    o.raw["unconfirmed_reported"] = true;
    orders.push_back(o);
  };
  // The returned lambda captures by copy because it is kept in the table and runs after the
  // strings passed here are gone.
  auto verdict = [&](const std::string& purpose, const std::string& message) {
    return [=](engine::Trade& t, std::vector<engine::TradeOrder>& orders) {
      auto o = order(leg, purpose, "rejected");
      o.message = message;
      o.raw["not_placed_verdict"] = true;
      orders.push_back(o);
      // The watch is what keeps the verdict standing. Cases that want it over write position_check
      // again after calling this.
      t.raw["position_check"] = "watch";
    };
  };
  // An exit counts as working here when it is open and has a broker id. It goes last in the list,
  // so a mark can name it by orders.back().id.
  auto working_exit = [&](std::vector<engine::TradeOrder>& orders) {
    auto o = order(leg, "exit", "open");
    o.broker_order_id = "B1";
    orders.push_back(o);
  };
  const Case cases[] = {
      {"nothing marked", [](auto&, auto&) {}, {}},
      {"a lost answer", lost, {"Order not confirmed"}},
      {"a lost answer found",
       [&](auto& t, auto& orders) {
         // The unconfirmed_reported mark stays on the order; gaining a broker id is enough to end
         // the alarm.
         lost(t, orders);
         orders.back().broker_order_id = "B1";
       },
       {}},
      {"a lost answer given its verdict",
       [&](auto& t, auto& orders) {
         // Here there is still no broker id, and the order's final status ends the alarm instead.
         lost(t, orders);
         orders.back().status = "rejected";
       },
       {}},
      {"the engine's verdict while the position is watched",
       verdict("exit", "not at the broker"),
       {"Order not placed"}},
      {"the engine's verdict once the checks agreed",
       [&](auto& t, auto& orders) {
         // The verdict must be applied first, since it sets position_check to "watch" and would
         // overwrite the value on the next line.
         verdict("exit", "not at the broker")(t, orders);
         t.raw["position_check"] = "clear";
       },
       {}},
      // Every check of this run agreed; the one left is the next start's.
      {"the engine's verdict once this run's checks agreed",
       [&](auto& t, auto& orders) {
         // Same order as above: "at_start" has to replace the "watch" that the verdict writes. It
         // silences the alarm just as "clear" does.
         verdict("exit", "not at the broker")(t, orders);
         t.raw["position_check"] = "at_start";
       },
       {}},
      {"a late entry resting unfilled",
       [&](auto& t, auto& orders) {
         // The leg holds nothing yet, so the alarm rests on the lateOrder mark and on the order it
         // names still being open.
         auto o = order(leg, "entry", "open");
         o.broker_order_id = "B-late";
         orders.push_back(o);
         t.status = "opening";
         t.open_quantity = 0;
         t.raw["lateOrder"] = Json{{"purpose", "entry"}, {"orderId", o.id}};
       },
       {"Order reached the broker"}},
      {"a late entry cancelled",
       [&](auto& t, auto& orders) {
         // The lateOrder mark is the same as in the case before; only the order and its leg are
         // now cancelled.
         auto o = order(leg, "entry", "cancelled");
         orders.push_back(o);
         t.status = "cancelled";
         t.open_quantity = 0;
         t.raw["lateOrder"] = Json{{"purpose", "entry"}, {"orderId", o.id}};
       },
       {}},
      {"the trader's own mark", verdict("entry", engine::MARKED_NOT_PLACED), {}},
      {"a refused entry's verdict",
       [&](auto& t, auto& orders) {
         // position_check still says "watch", but a rejected entry with nothing open leaves no
         // position to doubt.
         verdict("entry", "not at the broker")(t, orders);
         t.status = "rejected";
         t.open_quantity = 0;
       },
       {}},
      {"an exit refused",
       [](auto& t, auto&) {
         t.raw["exitRefused"] = Json{{"message", "RMS"}};
       },
       {"Exit refused"}},
      {"an exit refused, then one working",
       [&](auto& t, auto& orders) {
         // The refusal mark is left in place; an exit now working is enough to quiet it.
         t.raw["exitRefused"] = Json{{"message", "RMS"}};
         working_exit(orders);
       },
       {}},
      {"an exit the broker keeps cancelling, the leg bare",
       [](auto& t, auto&) {
         t.raw["exitCancelled"] = Json{{"cancels", 2}, {"retryInS", 15}};
       },
       {"Exit cancelled at the broker"}},
      {"an exit the broker keeps cancelling, sent again and working",
       [&](auto& t, auto& orders) {
         // As with a refusal, the mark stays while a working exit silences it.
         t.raw["exitCancelled"] = Json{{"cancels", 2}, {"retryInS", 15}};
         working_exit(orders);
       },
       {}},
      {"an auto exit failed",
       [](auto& t, auto&) {
         t.raw["autoExitFailure"] = Json{{"message", "RMS"}};
       },
       {"Auto exit failed"}},
      {"an auto exit failed on a leg out",
       [](auto& t, auto&) {
         // The failure mark is still there, but a closed leg with nothing open has no exit left to
         // make.
         t.raw["autoExitFailure"] = Json{{"message", "RMS"}};
         t.status = "closed";
         t.open_quantity = 0;
       },
       {}},
      {"a risk exit refused",
       [](auto& t, auto&) {
         // One mark serves two alarms: its stopped flag picks between "refused" here and "stopped"
         // in the next case.
         t.raw["riskExitRefusal"] = Json{{"stopped", false}};
       },
       {"Risk exit refused"}},
      {"a risk exit stopped",
       [](auto& t, auto&) {
         t.raw["riskExitRefusal"] = Json{{"stopped", true}};
       },
       {"Risk exit stopped"}},
      {"an exit being worked",
       [&](auto& t, auto& orders) {
         // This alarm needs both the exitWork mark and a working exit order. The next case has the
         // mark alone and shows nothing.
         t.raw["exitWork"] = Json{{"price", 99.5}};
         working_exit(orders);
       },
       {"Exit being worked"}},
      {"an exit worked no longer working",
       [](auto& t, auto&) {
         t.raw["exitWork"] = Json{{"price", 99.5}};
       },
       {}},
      {"a second exit whose cancel is asked",
       [&](auto& t, auto& orders) {
         // The exit is added before the mark is written, because the mark takes its orderId from
         // the last order in the list.
         working_exit(orders);
         t.raw["surplusExit"] = Json{{"orderId", orders.back().id}, {"state", "asked"}};
       },
       {"Second exit at the broker"}},
      {"a second exit whose cancel was confirmed later",
       [&](auto& t, auto& orders) {
         // The mark still says "asked"; the cancelled status of the order it names is what ends
         // the alarm.
         orders.push_back(order(leg, "exit", "cancelled"));
         t.raw["surplusExit"] = Json{{"orderId", orders.back().id}, {"state", "asked"}};
       },
       {}},
      {"a second exit that filled",
       [](auto& t, auto&) {
         // No order here has the id "x", so a filled second exit stands without its order. Both
         // alarms are expected, in this sequence.
         t.raw["surplusExit"] = Json{{"orderId", "x"}, {"state", "filled"}};
         t.raw["position_check"] = "found";
       },
       {"Second exit at the broker", "Position differs at the broker"}},
      {"a second exit that filled, the positions agreeing since",
       [](auto& t, auto&) {
         // The filled mark is unchanged, and the check turning "clear" ends both alarms together.
         t.raw["surplusExit"] = Json{{"orderId", "x"}, {"state", "filled"}};
         t.raw["position_check"] = "clear";
       },
       {}},
      {"a second exit cancelled",
       [](auto& t, auto&) {
         // A cancelled second exit is news rather than a standing alarm; the next test sees it
         // told as a notice.
         t.raw["surplusExit"] = Json{{"state", "cancelled"}};
       },
       {}},
  };
  // Each case works on its own copy of the leg and its own order list, so no mark carries over to
  // the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Trade t = leg;
    std::vector<engine::TradeOrder> orders{entry};
    c.mark(t, orders);
    EXPECT_EQ(titles(t, orders), c.alarms);
  }
  // Another tool's leg stands here for its position difference only: its other doubts are that tool's.
  engine::Trade other = leg;
  // This mark would raise "Exit refused" on the tool's own leg, so its absence below shows that
  // own was respected.
  other.raw["exitRefused"] = Json{{"message", "RMS"}};
  other.raw["position_check"] = "found";
  EXPECT_EQ(titles(other, {entry}, false), Strings{"Position differs at the broker"});
}

// The service tells news once, with its leg; an alarm's event raises no notice of its own (the
// screens read the alarm from its mark).
TEST(ServiceAlarms, OnlyNewsIsToldAsANotice) {
  Kit kit;
  auto svc = kit.service();
  engine::Trade t = open_leg();
  svc->ledger().save_trade(seed_key(), t);
  // The marks go on the leg stored in the ledger, not on the local t, which is used afterwards
  // only for its id.
  svc->ledger().update_trade(seed_key(), t.id, [](engine::Trade& l) {
    l.raw["foundOrder"] = Json{{"purpose", "entry"}, {"direction", "buy"}, {"quantity", 75}, {"status", "open"}};
    l.raw["surplusExit"] = Json{{"state", "cancelled"}, {"direction", "sell"}, {"quantity", 75}};
  });
  struct Seen {
    std::string title, leg;
    bool operator==(const Seen&) const = default;
  };
  // The direct connection below runs the slot on whichever thread emits the notice, so seen is
  // locked on both sides.
  std::mutex mu;
  std::vector<Seen> seen;
  QObject::connect(
      svc.get(), &DiscretionaryAppService::notice, svc.get(),
      [&](const QString&, const QString& title, const QString&, const QString& leg) {
        std::lock_guard g(mu);
        seen.push_back({title.toStdString(), leg.toStdString()});
      },
      Qt::DirectConnection);
  // These go out ahead of the news, and the exact comparison at the end fails if one of them added
  // a notice.
  for (const char* alarm : {"order_unconfirmed", "exit_refused", "position_differs", "auto_exit_failed"})
    svc->engine().emit(alarm, t.id);
  svc->engine().emit("order_found", t.id);
  svc->engine().emit("surplus_exit", t.id);
  // Waits for at least two notices; the comparison after it then demands exactly these two, in
  // order.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return seen.size() >= 2;
  }));
  std::lock_guard g(mu);
  const std::vector<Seen> expected = {{"Order found at the broker", t.id}, {"Second exit at the broker", t.id}};
  EXPECT_EQ(seen, expected);
}

// The account's position is one for both tools: a difference raised on the scalper's leg is named by
// the terminal's service, and so is one older than the newest 500 legs.
TEST(ServiceAlarms, PositionDifferencesAreEveryToolsAllOfThem) {
  // The marked leg is closed and belongs to the other tool, so neither its status nor its app type
  // may hide the difference.
  Kit kit;
  auto svc = kit.service();
  engine::Trade scalper = open_leg(runtime::PintrelService::APP_TYPE);
  scalper.status = "closed";
  scalper.open_quantity = 0;
  scalper.opened_at = "2026-12-01T09:15:00.000";
  scalper.raw["position_check"] = "found";
  svc->ledger().save_trade(seed_key(), scalper);
  // With 501 legs opened two weeks later, the scalper's leg is the 502nd newest, out of reach of a
  // read limited to 500.
  for (int i = 0; i < 501; ++i) {
    engine::Trade t = open_leg();
    t.opened_at = "2026-12-15T10:00:00.000";
    svc->ledger().save_trade(seed_key(), t);
  }
  const auto differs = svc->position_differences();
  ASSERT_EQ(differs.size(), 1u);
  EXPECT_EQ(differs[0].id, scalper.id);
  // Asked by id, the same service also gives the alarm for a leg that is not its own.
  const auto standing = svc->standing_alarms(scalper.id);
  ASSERT_EQ(standing.size(), 1u);
  EXPECT_EQ(standing[0].title, "Position differs at the broker");
}

}  // namespace
}  // namespace velmora::runtime_kit
