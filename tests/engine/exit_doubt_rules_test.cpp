// Where exits meet a doubt about an earlier order of the leg: the doubt is judged on the leg as the
// exit's own refresh leaves it, Exit All asks for the legs in doubt while the rest go (the kill
// switch never asks), Exit All names an entry unfilled only on a read made after its last send, and
// an order found by a lookup after its answer was lost is announced.

#include "late_order_fixture.h"

#include "engine/activity.h"
#include "ui/held_leg.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing_engine {
namespace {

constexpr const char* SYMBOL = "NIFTY26D2924000CE";

class ExitDoubtRules : public LateOrderFixture {
 protected:
  void SetUp() override {
    LateOrderFixture::SetUp();
    listen();
  }

  // A broker and an engine of their own: what an earlier case left at the broker is not this one's.
  void fresh_engine(std::shared_ptr<ScriptedAdapter> broker = nullptr) {
    dhan_live = broker ? std::move(broker) : std::make_shared<ScriptedAdapter>("DhanScripted");
    dhan_live->clock = clock.fn();
    make_engine();
    listen();
  }

  // A bought lot whose first exit was lost on its way and is old enough for a "not placed" verdict.
  // With `verdict`, the lookup has given it; without, the next read of the leg gives it.
  std::string leg_with_lost_exit(bool verdict) {
    const std::string id = open_leg().id;
    dhan_live->set_script([](const OrderRequest&) { return ScriptedAdapter::Answer::held_up; });
    engine->exit(id);
    dhan_live->set_script(nullptr);
    EXPECT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
    clock.advance_s(UNKNOWN_ABSENT_AFTER_S + 1);
    EXPECT_TRUE(orders_of(id, "exit").at(0).is_live_working());
    if (verdict) {
      engine->reconcile_unconfirmed_orders();
      EXPECT_EQ(orders_of(id, "exit").at(0).status, "rejected");
    }
    return id;
  }

  bool over_doubt_marked(const std::string& id) {
    return json_truthy(ledger->get_trade(id)->raw.value(EXIT_OVER_DOUBT_KEY, Json()));
  }

};

const ExitAllResult::Leg* answer_for(const ExitAllResult& all, const std::string& id) {
  const auto it = std::find_if(all.results.begin(), all.results.end(),
                               [&](const ExitAllResult::Leg& l) { return l.trade_id == id; });
  return it == all.results.end() ? nullptr : &*it;
}

// The exit's own refresh gives the "not placed" verdict on the earlier exit: the trader's exit
// (Exit, Exit All's) then asks and sends nothing; the engine's goes out at once, marked.
TEST_F(ExitDoubtRules, TheDoubtIsJudgedAfterTheExitsOwnRefresh) {
  struct Case {
    const char* reason;
    bool asks;
  };
  for (const Case c : {Case{"MANUAL_EXIT", true}, Case{"EXIT_ALL", true}, Case{"SL_HIT", false},
                       Case{"KILL_SWITCH", false}, Case{"AUTOMATION_EXIT", false}}) {
    SCOPED_TRACE(c.reason);
    fresh_engine();
    const std::string id = leg_with_lost_exit(false);
    tick(*dhan_feed, "111", 95.0);
    const auto placed = dhan_live->placed();
    const ExitResult r = engine->exit(id, std::nullopt, c.reason);
    ASSERT_EQ(orders_of(id, "exit").at(0).status, "rejected") << "the exit's refresh gave no verdict";
    if (c.asks) {
      EXPECT_TRUE(r.needs_confirmation);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, POSITION_CHECK_PENDING_EXIT);
      EXPECT_NE(r.doubtful_order.find(std::string("SELL 75 ") + SYMBOL + " (exit)"), std::string::npos)
          << r.doubtful_order;
      EXPECT_EQ(dhan_live->placed(), placed) << "the trader's exit went out unasked";
      EXPECT_TRUE(ledger->get_trade(id)->is_open());
      // Confirmed, it goes out once, marked.
      const ExitResult yes = engine->exit(id, std::nullopt, c.reason, std::nullopt, true);
      EXPECT_TRUE(yes.ok) << yes.message;
    } else {
      EXPECT_FALSE(r.needs_confirmation);
      EXPECT_TRUE(r.ok) << r.message;
    }
    EXPECT_EQ(dhan_live->placed(), placed + 1);
    EXPECT_TRUE(over_doubt_marked(id)) << "an exit went out over the doubt unmarked";
  }
}

// Exit All is the trader's press: the legs in doubt come back as one list to confirm, nothing sent
// for them, while every other leg goes at once; the trader's yes sends each once. Whether the
// verdict was given before the press or by Exit All's own read of the leg.
TEST_F(ExitDoubtRules, ExitAllAsksForTheLegsInDoubtAndSendsTheRest) {
  for (const bool verdict_before : {true, false}) {
    SCOPED_TRACE(verdict_before ? "verdict given before the press" : "verdict given by Exit All's read");
    fresh_engine();
    const std::string doubtful = leg_with_lost_exit(verdict_before);
    if (verdict_before) check_now();
    tick(*dhan_feed, "112", 100.0);
    const auto put = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(put.at(0).ok) << put[0].message;
    const std::string plain = put[0].trade->id;
    tick(*dhan_feed, "111", 95.0);
    tick(*dhan_feed, "112", 100.0);
    const auto placed = dhan_live->placed();

    const ExitAllResult all = engine->exit_all("live");
    const auto* asked = answer_for(all, doubtful);
    const auto* sent = answer_for(all, plain);
    ASSERT_NE(asked, nullptr);
    ASSERT_NE(sent, nullptr);
    EXPECT_FALSE(asked->ok);
    EXPECT_TRUE(asked->needs_confirmation);
    EXPECT_EQ(asked->message, POSITION_CHECK_PENDING_EXIT);
    EXPECT_NE(asked->doubtful_order.find(std::string("SELL 75 ") + SYMBOL + " (exit)"), std::string::npos)
        << asked->doubtful_order;
    EXPECT_TRUE(sent->ok) << sent->message;
    EXPECT_FALSE(sent->needs_confirmation);
    EXPECT_EQ(dhan_live->placed(), placed + 1) << "Exit All sent for a leg in doubt";
    EXPECT_TRUE(ledger->get_trade(doubtful)->is_open());
    EXPECT_EQ(ledger->get_trade(plain)->status, "closed");

    // The trader says yes: the screens send the leg's exit as Exit All's, confirmed.
    const ExitAllResult yes = engine->exit_confirmed({doubtful});
    ASSERT_EQ(yes.results.size(), 1u);
    EXPECT_TRUE(yes.results[0].ok) << yes.results[0].message;
    EXPECT_FALSE(yes.results[0].already_closed);
    EXPECT_EQ(dhan_live->placed(), placed + 2);
    EXPECT_EQ(ledger->get_trade(doubtful)->status, "closed");
    EXPECT_EQ(ledger->get_trade(doubtful)->last_exit_reason, "EXIT_ALL");
    EXPECT_TRUE(over_doubt_marked(doubtful));
  }
}

// A leg Exit All asks about had nothing sent: the reconcile step holds no exit of it to carry out
// while the trader decides (a fill of its entry's rest meanwhile is not exited over the doubt).
TEST_F(ExitDoubtRules, ALegExitAllAsksAboutHasNoExitOfItsOwnMeanwhile) {
  fresh_engine();
  const std::string id = open_leg().id;
  ui_test::hold_for_position_check(*ledger, id, "VL-LOST-Q");
  const ExitAllResult all = engine->exit_all("live");
  const auto* asked = answer_for(all, id);
  ASSERT_NE(asked, nullptr);
  EXPECT_TRUE(asked->needs_confirmation);
  auto& d = EngineAccess::d(*engine);
  EXPECT_FALSE(d.exit_intent(id).has_value());
  EXPECT_FALSE(ledger->get_trade(id)->raw.contains(EXIT_INTENT_KEY));
}

// The kill switch and a square-off that passes no question never ask: the leg in doubt goes out
// with the rest, marked.
TEST_F(ExitDoubtRules, SquareOffsThatNeverAskSendTheLegInDoubtMarked) {
  const std::vector<std::pair<const char*, std::function<ExitAllResult(RuntimeEngine&)>>> cases = {
      {"Exit All without a question",
       [](RuntimeEngine& e) { return e.exit_all("live", std::nullopt, "EXIT_ALL", std::nullopt, false); }},
      {"the kill switch", [](RuntimeEngine& e) { return e.activate_kill_switch().at("live"); }},
  };
  for (const auto& [name, square_off] : cases) {
    SCOPED_TRACE(name);
    fresh_engine();
    const std::string id = leg_with_lost_exit(false);
    tick(*dhan_feed, "111", 95.0);
    const auto placed = dhan_live->placed();
    const ExitAllResult all = square_off(*engine);
    const auto* said = answer_for(all, id);
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->ok) << said->message;
    EXPECT_FALSE(said->needs_confirmation);
    EXPECT_EQ(dhan_live->placed(), placed + 1);
    EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    EXPECT_TRUE(over_doubt_marked(id));
  }
}

// Exit All's last read of an entry comes after its last send: an entry the trader priced that fills
// just after Exit All first read it is exited, never named as not filled.
TEST_F(ExitDoubtRules, ExitAllNamesAnEntryUnfilledOnlyOnAReadAfterItsSends) {
  // The broker fills the watched order just after answering a read of it.
  struct FillsAfterRead : ScriptedAdapter {
    using ScriptedAdapter::ScriptedAdapter;
    std::mutex mu;
    std::string watched;
    engine::OrderStatus order_status(const std::string& id) override {
      const engine::OrderStatus st = ScriptedAdapter::order_status(id);
      std::string fill_now;
      {
        std::lock_guard g(mu);
        if (!watched.empty() && id == watched) fill_now = std::exchange(watched, std::string());
      }
      if (!fill_now.empty()) fill(fill_now, 99.0);
      return st;
    }
  };
  auto broker = std::make_shared<FillsAfterRead>("DhanScripted");
  fresh_engine(broker);
  const std::string open = open_leg().id;
  broker->fill_at_once = false;
  tick(*dhan_feed, "112", 100.0);
  const auto placed =
      engine->place(intent(option("Dhan", "112", 24000, "PE"), "buy", 1, "LIMIT", 99), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(placed.at(0).ok) << placed[0].message;
  const std::string resting = placed[0].trade->id;
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  ASSERT_EQ(ledger->get_trade(resting)->status, "opening");
  broker->fill_at_once = true;  // exits fill at once
  {
    std::lock_guard g(broker->mu);
    broker->watched = *orders_of(resting, "entry").at(0).broker_order_id;
  }
  tick(*dhan_feed, "111", 100.0);
  tick(*dhan_feed, "112", 100.0);

  const ExitAllResult all = engine->exit_all("live");
  for (const std::string& id : {open, resting}) {
    const auto* said = answer_for(all, id);
    ASSERT_NE(said, nullptr);
    EXPECT_TRUE(said->ok) << said->message;
    EXPECT_EQ(said->message.find("has not filled"), std::string::npos) << said->message;
    EXPECT_EQ(ledger->get_trade(id)->status, "closed");
  }
}

// An order whose answer was lost and that a lookup then finds (a follow-up's, or the pass's later
// one) is announced: an event for its leg, a diary line and a notice naming the order at the broker.
TEST_F(ExitDoubtRules, AnOrderFoundByALookupIsAnnounced) {
  struct Case {
    const char* name;
    ScriptedAdapter::Answer answer;
    bool entry;
    const char* names;  // what the line says of the order
  };
  for (const Case c :
       {Case{"an exit found by its follow-up", ScriptedAdapter::Answer::reached_no_reply, false, "the exit SELL 75"},
        Case{"an entry found by its follow-up", ScriptedAdapter::Answer::reached_no_reply, true, "the entry BUY 75"},
        Case{"an exit found by a later lookup", ScriptedAdapter::Answer::held_up, false, "the exit SELL 75"}}) {
    SCOPED_TRACE(c.name);
    fresh_engine();
    std::string id = c.entry ? std::string() : open_leg().id;
    tick(*dhan_feed, "111", 100.0);
    dhan_live->set_script([&](const OrderRequest&) { return c.answer; });
    if (c.entry)
      id = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live").at(0).trade->id;
    else
      engine->exit(id);
    dhan_live->set_script(nullptr);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 6000));
    if (c.answer == ScriptedAdapter::Answer::held_up) {
      // Not found yet: told as not confirmed, and looked for again later, when it has landed.
      EXPECT_GE(events_of("order_unconfirmed", id), 1);
      EXPECT_EQ(events_of("order_found", id), 0);
      ASSERT_EQ(dhan_live->land_held().size(), 1u);
      clock.advance_s(LOOKUP_FIRST_WAIT_S + 1);
      engine->reconcile_unconfirmed_orders();
    }
    ASSERT_TRUE(eventually([&] { return events_of("order_found", id) == 1; }));
    const auto order = orders_of(id, c.entry ? "entry" : "exit").at(0);
    ASSERT_TRUE(order.broker_order_id);
    const Trade leg = *ledger->get_trade(id);
    const auto line = describe("order_found", &leg);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->category, "order");
    EXPECT_NE(
        line->sentence.find(std::string(c.names) + " whose answer did not arrive was found at the broker as order " +
                            *order.broker_order_id + "; it has filled."),
        std::string::npos)
        << line->sentence;
    const auto notice = notice_for("order_found", &leg);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->level, "info");
    EXPECT_EQ(notice->title, "Order found at the broker");
    EXPECT_EQ(notice->message, line->sentence);
    EXPECT_EQ(events_of("order_found", id), 1) << "one find is told once";
  }
}

}  // namespace
}  // namespace velmora::testing_engine
