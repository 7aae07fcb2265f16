// The legs the engine holds in memory against the ledger: a failed commit changes neither, a
// restart reads the same legs back.
#include "engine_fixture.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <map>
#include <set>

namespace velmora::testing_engine {
namespace {

struct HeldLeg {
  Json trade;
  std::vector<Json> orders;
  bool operator==(const HeldLeg&) const = default;
};

std::map<std::string, HeldLeg> held(RuntimeEngine& engine) {
  std::map<std::string, HeldLeg> out;
  for (const auto& s : working_set(engine)) {
    HeldLeg h{s->trade.to_dict(), {}};
    for (const auto& o : s->orders) h.orders.push_back(o.to_dict());
    out[s->trade.id] = std::move(h);
  }
  return out;
}

}  // namespace

TEST_F(EngineFixture, AFailedCommitLeavesTheHeldLegAsItWas) {
  struct Case {
    const char* name;
    const char* trigger;
    std::function<void(RuntimeEngine&, const std::string&)> act;
  };
  const std::vector<Case> cases = {
      {"an exit whose order row cannot be written (group commit)",
       "CREATE TRIGGER fail_write BEFORE INSERT ON orders BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
       [](RuntimeEngine& e, const std::string& id) {
         try {
           EXPECT_FALSE(e.exit(id).ok);
         } catch (const std::exception&) {
         }
       }},
      {"new levels whose leg row cannot be written",
       "CREATE TRIGGER fail_write BEFORE UPDATE ON trades BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END",
       [](RuntimeEngine& e, const std::string& id) { EXPECT_ANY_THROW(e.set_sl_target(id, 90.0, 130.0)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Trade leg = open_leg("live");
    const auto before = held(*engine).at(leg.id);
    const auto sent = dhan_live->orders().size();
    ledger->conn().exec(c.trigger);
    c.act(*engine, leg.id);
    ledger->conn().exec("DROP TRIGGER fail_write");
    EXPECT_EQ(held(*engine).at(leg.id), before);
    EXPECT_EQ(dhan_live->orders().size(), sent);  // nothing reached the broker without its row
    EXPECT_EQ(book_mismatch(*engine, *ledger, ist_day_start(clock.now())), "");
    // The leg still exits normally once the disk takes writes again.
    ASSERT_TRUE(engine->exit(leg.id).ok);
    EXPECT_EQ(held(*engine).at(leg.id).trade["status"], "closed");
  }
}

TEST_F(EngineFixture, ARestartReadsTheSameLegsBack) {
  const Trade kept = open_leg("live");
  const Trade closed = open_leg("paper");
  ASSERT_TRUE(engine->exit(closed.id).ok);
  engine->set_sl_target(kept.id, 92.0, 125.0);
  dhan_live->fill_at_once = false;  // an entry left resting at the broker
  auto resting = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(resting.at(0).ok) << resting.at(0).message;
  const auto before = held(*engine);
  for (const auto& id : {kept.id, closed.id, resting.at(0).trade->id}) EXPECT_TRUE(before.count(id)) << id;
  make_engine();
  auto after = held(*engine);
  // The start marks a restored live position for a check at its broker; nothing else differs.
  ASSERT_EQ(after.at(kept.id).trade["raw"].value("position_verification", Json()), "pending");
  after.at(kept.id).trade["raw"].erase("position_verification");
  EXPECT_EQ(after, before);
  EXPECT_EQ(book_mismatch(*engine, *ledger, ist_day_start(clock.now())), "");
}

// A start reads the legs it works with (in play, today's, any with an order still working, any
// under a position check) and never the closed history: a leg of an earlier day whose document no
// longer reads does not stop it, and what it restores is what the ledger holds.
TEST_F(EngineFixture, AStartRestoresTheDaysLegsWithoutReadingTheClosedHistory) {
  auto stored = [&](int days_back, bool closed, Json raw = Json::object()) {
    const std::string day = iso_local(clock.now() - std::chrono::hours(24 * days_back)).substr(0, 10);
    Trade t;
    t.id = new_id();
    t.app_type = "wendrel";
    t.account_key = "Dhan:C1";
    t.broker = "Dhan";
    t.client_id = "C1";
    t.mode = "live";
    t.symbol = "NIFTY26D2924000CE";
    t.exchange = "NFO";
    t.token = "111";
    t.direction = "buy";
    t.quantity = 75;
    t.product_type = "NRML";
    t.status = "opening";
    t.raw = std::move(raw);
    std::vector<TradeOrder> orders;
    for (const bool exit : {false, true}) {
      if (exit && !closed) break;
      TradeOrder o;
      o.id = new_id();
      o.trade_id = t.id;
      o.account_key = t.account_key;
      o.broker_order_id = "B" + o.id.substr(0, 8);
      o.symbol = t.symbol;
      o.exchange = t.exchange;
      o.token = t.token;
      o.direction = exit ? "sell" : "buy";
      o.quantity = 75;
      o.order_type = "MARKET";
      o.product_type = t.product_type;
      o.purpose = exit ? "exit" : "entry";
      o.status = "complete";
      o.filled_qty = 75;
      o.avg_price = exit ? 110.0 : 100.0;
      o.placed_at = o.executed_at = day + (exit ? "T11:00:00.000" : "T10:00:00.000");
      ledger->save_order(seed_key(), o);
      orders.push_back(o);
    }
    return ledger->recompute_trade_state(seed_key(), t, orders);
  };
  std::vector<std::string> history;
  for (int d = 2; d < 42; ++d) history.push_back(stored(d, true).id);
  const Trade overnight = stored(1, false);  // carried from yesterday, still open
  const Trade resting = stored(3, true);     // closed, its parked stop left working at the broker
  TradeOrder stop = ledger->orders_for(resting.id).back();
  stop.id = new_id();
  stop.purpose = "stop_loss";
  stop.status = "open";
  stop.filled_qty = 0;
  stop.broker_order_id = "B" + stop.id.substr(0, 8);
  ledger->save_order(seed_key(), stop);
  const Trade raised = stored(10, true, Json{{"position_check", "found"}});  // a difference still raised
  const Trade today_live = open_leg("live");
  const Trade today_done = open_leg("paper");
  ASSERT_TRUE(engine->exit(today_done.id).ok);

  // A start of this build has been made over the history (its one-time sweeps done); then the
  // earlier days' documents stop reading.
  make_engine();
  for (const auto& id : history) {
    SQLite::Statement st(ledger->conn(), "UPDATE trades SET json = '{\"damaged' WHERE id = ?");
    st.bind(1, id);
    ASSERT_EQ(st.exec(), 1);
  }
  make_engine();

  std::set<std::string> ids;
  for (const auto& s : working_set(*engine)) ids.insert(s->trade.id);
  EXPECT_EQ(ids, (std::set<std::string>{overnight.id, resting.id, today_live.id, today_done.id}));
  for (const auto& id : {overnight.id, today_live.id}) {
    const auto held = EngineAccess::d(*engine).book->leg(id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->trade.status, "open");
    EXPECT_EQ(held->trade.open_quantity, 75);
    EXPECT_TRUE(held->trade.verification_pending()) << "a restored live position is checked at its broker first";
  }
  EXPECT_EQ(EngineAccess::d(*engine).position_checks.count(raised.id), 1u);
  EXPECT_EQ(book_mismatch(*engine, *ledger, ist_day_start(clock.now())), "");
}

TEST_F(EngineFixture, ThePassOfANewDayLetsGoOfYesterdaysFinishedLegs) {
  const Trade done = open_leg("paper");
  ASSERT_TRUE(engine->exit(done.id).ok);
  const Trade still_open = open_leg("paper");
  engine->tick();
  EXPECT_EQ(held(*engine).count(done.id), 1u);
  clock.advance_s(24 * 3600.0);
  engine->tick();
  const auto now = held(*engine);
  EXPECT_EQ(now.count(done.id), 0u);
  EXPECT_EQ(now.count(still_open.id), 1u);
  EXPECT_EQ(book_mismatch(*engine, *ledger, ist_day_start(clock.now())), "");
}

TEST_F(EngineFixture, LegsOpenedAtOneInstantListAsTheLedgerListsThem) {
  // The test clock stands still: every leg opens at the same instant, so only the tie rule orders them.
  for (int i = 0; i < 4; ++i) open_leg(i % 2 ? "live" : "paper");
  auto ids = [](const auto& legs) {
    std::vector<std::string> out;
    for (const auto& t : legs) {
      if constexpr (std::is_same_v<std::decay_t<decltype(t)>, Json>)
        out.push_back(t["trade_id"].template get<std::string>());
      else
        out.push_back(t.id);
    }
    return out;
  };
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "read back at a start" : "published after each commit");
    if (restarted) make_engine();
    // A start checks restored live legs at their broker (the fake holds none), so only paper then.
    for (const char* book : restarted ? std::vector<const char*>{"paper"} : std::vector<const char*>{"paper", "live"}) {
      const auto listed = ids(ledger->open_trades("wendrel", book));
      ASSERT_EQ(listed.size(), 2u);
      EXPECT_EQ(ids(engine->list_open_legs(book)), listed) << book;
    }
  }
}


TEST_F(EngineFixture, TheBooksScansFollowEachChangeOfItsLegs) {
  // The book keeps the legs its scans read sorted from one change to the next. Every list is read
  // before each change below and must answer after it as the ledger does, each leg as written.
  auto docs = [](const std::vector<Trade>& legs) {
    std::vector<Json> out;
    for (const auto& t : legs) out.push_back(t.to_dict());
    return out;
  };
  auto agree = [&](const char* step) {
    SCOPED_TRACE(step);
    const auto& book = *EngineAccess::d(*engine).book;
    Ledger::TradeQuery q;
    q.app_type = "wendrel";
    q.limit = 1000;
    EXPECT_EQ(docs(book.with_working_orders(std::nullopt, false)), docs(ledger->trades_with_working_orders(q)));
    for (const char* mode : {"live", "paper"})
      EXPECT_EQ(docs(book.open_trades(std::string(mode))), docs(ledger->open_trades("wendrel", mode))) << mode;
    EXPECT_EQ(book_mismatch(*engine, *ledger, ist_day_start(clock.now())), "");
  };
  const Trade first = open_leg("live");
  clock.advance_s(1);
  const Trade paper = open_leg("paper");
  clock.advance_s(1);
  open_leg("live");
  agree("three legs open");
  clock.advance_s(1);
  dhan_live->fill_at_once = false;  // an entry left resting joins the legs with a working order
  auto resting = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(resting.at(0).ok) << resting.at(0).message;
  agree("an entry resting");
  engine->set_sl_target(first.id, 92.0, 125.0);  // a leg written again keeps its place
  agree("new levels on the oldest leg");
  ASSERT_TRUE(engine->exit(paper.id).ok);  // a closed leg leaves the open ones
  agree("the paper leg closed");
  clock.advance_s(1);
  open_leg("paper");  // a newer leg goes first
  agree("a newer paper leg");
  ASSERT_TRUE(engine->exit(first.id).ok);  // its stop and target end with it
  agree("the oldest leg closed");
}

}  // namespace velmora::testing_engine
