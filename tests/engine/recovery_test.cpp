// What a crash, a refused chunk or a slow ledger leaves behind: chunked entries whose parts end
// differently, rows saved before a send that never began, a fill saved without its leg, exits that
// filled while the program was down, and account changes that must not stall the other accounts.

#include "engine/ledger_commits.h"
#include "engine_fixture.h"
#include "fakes/ledger_seed.h"
#include "late_order_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <future>
#include <memory>
#include <mutex>

using namespace velmora::testing_engine;
using Answer = ScriptedAdapter::Answer;

namespace {

// The rows a run leaves when it ends after saving a leg and its order but before the send.
struct Saved {
  Trade leg;
  TradeOrder order;
};

Trade saved_leg(const TestClock& clock, const std::string& status, std::int64_t open_qty) {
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
  t.open_quantity = open_qty;
  t.product_type = "MIS";
  t.status = status;
  t.opened_at = iso_local(clock.now());
  t.runtime_controls = {{"sl", 10}, {"sl_unit", "points"}};
  t.raw = {
      {"lot_size", 75}, {"underlying", "NIFTY"}, {"expiry", "2026-12-29"}, {"strike", 24000}, {"option_type", "CE"}};
  return t;
}

TradeOrder saved_order(const Trade& t, const std::string& purpose, const std::string& client_id) {
  TradeOrder o;
  o.id = new_id();
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.symbol = t.symbol;
  o.exchange = "NFO";
  o.token = "111";
  o.direction = purpose == "entry" ? "buy" : "sell";
  o.quantity = 75;
  o.order_type = "LIMIT";
  o.product_type = "MIS";
  o.price = purpose == "entry" ? 105 : 95;
  o.purpose = purpose;
  o.status = "created";
  o.placed_at = t.opened_at;
  o.raw = {{"client_order_id", client_id}, {"lot_size", 75}};
  return o;
}

OrderRequest request_of(const TradeOrder& o) {
  OrderRequest r;
  r.contract = option("Dhan", "111", 24000, "CE");
  r.direction = o.direction;
  r.quantity = o.quantity;
  r.order_type = o.order_type;
  r.price = o.price;
  r.client_order_id = o.raw.value("client_order_id", "");
  return r;
}

bool any_working(const std::vector<TradeOrder>& orders) {
  for (const auto& o : orders)
    if (o.is_live_working()) return true;
  return false;
}

}  // namespace

// A chunked entry (1800 + 450) whose parts end differently: the leg stays opening while any chunk
// may still fill, the pass reads it after the follow-ups have ended, and nothing is sent twice.
TEST_F(EngineFixture, ChunkedEntryIsReadUntilEveryChunkIsFinal) {
  enum class Later { fills, cancelled };
  struct Row {
    const char* name;
    bool first_rests;
    bool second_refused;
    bool second_save_fails;
    bool first_refused;
    Later first_ends;
    const char* status_at_once;
    std::size_t sent;
    const char* final_status;
    std::int64_t final_open;
  } rows[] = {
      {"first rests, second refused", true, true, false, false, Later::fills, "opening", 2, "open", 1800},
      {"first rests, second's save fails", true, false, true, false, Later::fills, "opening", 1, "open", 1800},
      {"first rests, second refused, first cancelled", true, true, false, false, Later::cancelled, "opening", 2,
       "rejected", 0},
      {"first fills, second refused", false, true, false, false, Later::fills, "open", 2, "open", 1800},
      {"first refused", false, false, false, true, Later::fills, "rejected", 1, "rejected", 0},
  };
  tick(*dhan_feed, "111", 100.0);
  struct Placed {
    std::string trade_id;
    std::size_t broker_before = 0;
  };
  std::vector<Placed> placed;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = dhan_live->placed();
    dhan_live->fill_at_once = !row.first_rests;
    auto calls = std::make_shared<int>(0);
    dhan_live->set_script([calls, row](const OrderRequest&) {
      const int n = ++*calls;
      if (n == 1) return row.first_refused ? Answer::refuse : Answer::accept;
      return row.second_refused ? Answer::refuse : Answer::accept;
    });
    if (row.second_save_fails)
      ledger->conn().exec(
          "CREATE TRIGGER fail_chunk BEFORE INSERT ON orders WHEN NEW.json LIKE '%\"freeze_chunk\":\"2/2\"%' "
          "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 30), {{"Dhan:C1"}}, "live");
    if (row.second_save_fails) ledger->conn().exec("DROP TRIGGER fail_chunk");
    ASSERT_TRUE(r[0].trade);
    const auto leg = *ledger->get_trade(r[0].trade->id);
    EXPECT_EQ(leg.status, row.status_at_once);
    EXPECT_EQ(r[0].ok, std::string(row.status_at_once) != "rejected");
    EXPECT_EQ(dhan_live->placed() - before, row.sent);
    if (row.second_refused || row.first_refused) {
      EXPECT_EQ(leg.last_status_error, "Broker refused the order: RMS margin");
    }
    if (row.second_save_fails) {
      EXPECT_EQ(orders_of(leg.id, "entry").size(), 1u);
      EXPECT_FALSE(leg.last_status_error.empty());
    }
    placed.push_back({leg.id, before});
  }
  dhan_live->set_script(nullptr);
  // The follow-ups are over: from here only the one-second pass reads these legs.
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 10000));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    if (!row.first_rests) continue;
    for (const auto& o : orders_of(placed[i].trade_id, "entry")) {
      if (!o.broker_order_id || o.status != "open") continue;
      if (row.first_ends == Later::fills)
        dhan_live->fill(*o.broker_order_id, 105.0);
      else
        dhan_live->set_status(*o.broker_order_id, "cancelled");
    }
  }
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string id = placed[i].trade_id;
    EXPECT_TRUE(eventually(
        [&] {
          engine->tick();
          auto t = ledger->get_trade(id);
          return t->status == row.final_status && !any_working(orders_of(id));
        },
        8000))
        << ledger->get_trade(id)->status;
    EXPECT_EQ(ledger->get_trade(id)->open_quantity, row.final_open);
  }
  // Nothing went out again for any row.
  std::size_t sent = 0;
  for (const auto& row : rows) sent += row.sent;
  EXPECT_EQ(dhan_live->placed(), sent);
}

// Rows a run saved as about to be sent and then died with (its requests may sit in a broker's
// gateway for seconds): each is unknown, not absent, until 30 s have passed since it was due to
// go. A held entry and a held exit that reach the broker after the restart are found and kept; the
// leg of the held exit takes no second exit meanwhile.
TEST_F(EngineFixture, OrdersInFlightAtACrashAreUnknownUntilTheWaitHasPassed) {
  struct Row {
    const char* name;
    const char* purpose;
    bool at_broker_at_start;  // arrived before the restart looked
    const char* order_status;
    const char* leg_status;
  } rows[] = {
      {"entry the broker took", "entry", true, "complete", "open"},
      {"entry held in the gateway", "entry", false, "complete", "open"},
      {"exit held in the gateway", "exit", false, "complete", "closed"},
  };
  engine.reset();
  std::vector<Saved> saved;
  int n = 0;
  for (const auto& row : rows) {
    const bool exit_row = std::string(row.purpose) == "exit";
    Saved s;
    s.leg = saved_leg(clock, exit_row ? "open" : "opening", exit_row ? 75 : 0);
    ledger->save_trade(seed_key(), s.leg);
    if (exit_row) {
      TradeOrder entry = saved_order(s.leg, "entry", "vlrestart-fill-" + std::to_string(n));
      entry.status = "complete";
      entry.filled_qty = 75;
      entry.avg_price = 100;
      entry.broker_order_id = "B-earlier";
      entry.raw["sent_epoch_ms"] = 1;
      ledger->save_order(seed_key(), entry);
    }
    s.order = saved_order(s.leg, row.purpose, "vlrestart-" + std::to_string(n++));
    // Saved as about to be sent 50 ms before the kill; the send's own record never came.
    s.order.raw["send_begun_epoch_ms"] =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count() - 50;
    ledger->save_order(seed_key(), s.order);
    if (row.at_broker_at_start) dhan_live->place_order(request_of(s.order));
    saved.push_back(s);
  }
  make_engine(false);
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  ASSERT_TRUE(eventually([&] { return ledger->get_order(saved[0].order.id)->status == "complete"; }));
  ASSERT_TRUE(eventually([&] {
    return ledger->get_order(saved[1].order.id)->status == "sent" &&
           ledger->get_order(saved[2].order.id)->status == "sent";
  }));
  for (std::size_t i = 1; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const auto o = ledger->get_order(saved[i].order.id);
    EXPECT_TRUE(o->is_live_working()) << o->status;  // never called not sent on the first absent answer
    EXPECT_NE(o->message.find("looked for again"), std::string::npos) << o->message;
  }
  EXPECT_EQ(ledger->get_trade(saved[1].leg.id)->status, "opening");
  // The trader's Exit on the leg whose exit is held waits for the verdict: nothing is sent.
  const std::string exit_leg = saved[2].leg.id;
  ledger->update_trade(seed_key(), exit_leg, [](Trade& t) { t.raw.erase("position_verification"); });
  tick(*dhan_feed, "111", 100.0);
  const std::size_t sent_before = dhan_live->placed();
  const auto refused = engine->exit(exit_leg);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.message.find("no confirmed outcome"), std::string::npos) << refused.message;
  EXPECT_EQ(dhan_live->placed(), sent_before);
  // The held requests arrive; the next lookup finds them.
  dhan_live->place_order(request_of(saved[1].order));
  dhan_live->place_order(request_of(saved[2].order));
  clock.advance_s(16);
  engine->reconcile_unconfirmed_orders();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_TRUE(eventually([&] {
      return ledger->get_order(saved[i].order.id)->status == rows[i].order_status &&
             ledger->get_trade(saved[i].leg.id)->status == rows[i].leg_status;
    })) << ledger->get_order(saved[i].order.id)->status
        << " " << ledger->get_trade(saved[i].leg.id)->status;
    EXPECT_EQ(ledger->get_order(saved[i].order.id)->message, "");
  }
  EXPECT_EQ(dhan_live->placed(), sent_before + 2);  // only the two held requests
}

// An order still absent 30 s after it was due is recorded as not placed with a sentence that says
// only that; its leg is still checked at the broker, and a position found there is taken back.
TEST_F(EngineFixture, AnOrderRecordedNotPlacedIsStillCheckedAtTheBrokersPositions) {
  engine.reset();
  Saved s;
  s.leg = saved_leg(clock, "opening", 0);
  ledger->save_trade(seed_key(), s.leg);
  s.order = saved_order(s.leg, "entry", "vlrestart-late");
  s.order.raw["send_begun_epoch_ms"] =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count() - 50;
  ledger->save_order(seed_key(), s.order);
  make_engine(false);
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  ASSERT_TRUE(eventually([&] { return ledger->get_order(s.order.id)->status == "sent"; }));
  clock.advance_s(16);
  engine->reconcile_unconfirmed_orders();
  EXPECT_TRUE(ledger->get_order(s.order.id)->is_live_working());  // 16 s: still unknown
  clock.advance_s(45);
  engine->reconcile_unconfirmed_orders();
  auto o = ledger->get_order(s.order.id);
  ASSERT_EQ(o->status, "rejected");
  EXPECT_EQ(o->message,
            "The broker still had no record of this order 30 seconds after it was due to go out, so it is recorded as "
            "not placed.");
  ASSERT_EQ(ledger->get_trade(s.leg.id)->status, "rejected");
  // It arrives after all and fills: the next position check finds the position and takes the order back.
  dhan_live->place_order(request_of(s.order));
  dhan_live->set_positions({NetPosition{"NFO", "111", s.leg.symbol, "INTRADAY", 75, std::nullopt}});
  engine->_schedule_position_verification();
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(s.leg.id)->status == "open"; }))
      << ledger->get_trade(s.leg.id)->status;
  EXPECT_EQ(ledger->get_trade(s.leg.id)->open_quantity, 75);
  EXPECT_EQ(dhan_live->placed(), 1u);
}

// An order no lookup can settle is looked for with growing waits, and then no more.
TEST_F(EngineFixture, LookupsForAnUnsettledOrderBackOffAndEnd) {
  struct Blind : ScriptedAdapter {
    std::atomic<int> finds{0};
    LookupResult find_order(const OrderLookup&) override {
      ++finds;
      LookupResult r;
      r.detail = "order book unavailable";
      return r;
    }
  };
  auto blind = std::make_shared<Blind>();
  blind->clock = clock.fn();
  engine.reset();
  Trade leg = saved_leg(clock, "opening", 0);
  ledger->save_trade(seed_key(), leg);
  const TradeOrder row = saved_order(leg, "entry", "vlbackoff-1");
  ledger->save_order(seed_key(), row);
  make_engine(false);
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, blind));
  ASSERT_TRUE(eventually([&] { return blind->finds.load() == 1 && ledger->get_order(row.id)->status == "sent"; }));
  // Asked every second by the pass and by hand: no second lookup before its wait is over.
  for (int i = 0; i < 5; ++i) {
    engine->reconcile_unconfirmed_orders();
    engine->refresh_order(*engine->account("Dhan:C1"), "live", *ledger->get_order(row.id), true);
  }
  EXPECT_EQ(blind->finds.load(), 1);
  auto o = ledger->get_order(row.id);
  EXPECT_EQ(o->status, "sent");  // unconfirmed, with the sentence that asks the user to check
  EXPECT_NE(o->message.find("Check Dhan's order book"), std::string::npos) << o->message;
  // Each wait is longer than the one before, and after the last lookup none follows.
  double wait = 15.0;
  for (int attempt = 2; attempt <= 5; ++attempt) {
    clock.advance_s(wait - 1);
    engine->reconcile_unconfirmed_orders();
    EXPECT_EQ(blind->finds.load(), attempt - 1) << "early lookup " << attempt;
    clock.advance_s(1.5);
    engine->reconcile_unconfirmed_orders();
    EXPECT_EQ(blind->finds.load(), attempt);
    wait *= 3;
  }
  clock.advance_s(24 * 3600 / 4);
  engine->reconcile_unconfirmed_orders();
  EXPECT_EQ(blind->finds.load(), 5);
  EXPECT_EQ(blind->placed(), 0u);
  // The user can still settle it by hand.
  EXPECT_EQ(engine->mark_order_not_placed(row.id).status, "rejected");
}

// Killed between saving an entry's fill and saving its leg: the start derives the leg again.
TEST_F(EngineFixture, AFillSavedWithoutItsLegOpensTheLegAtStart) {
  engine.reset();
  Trade leg = saved_leg(clock, "opening", 0);
  ledger->save_trade(seed_key(), leg);
  TradeOrder entry = saved_order(leg, "entry", "vlfill-1");
  entry.status = "complete";
  entry.filled_qty = 75;
  entry.avg_price = 100;
  entry.broker_order_id = "B77";
  entry.executed_at = leg.opened_at;
  entry.raw["sent_epoch_ms"] = 1;
  ledger->save_order(seed_key(), entry);
  make_engine();
  const auto t = ledger->get_trade(leg.id);
  EXPECT_EQ(t->status, "open");
  EXPECT_EQ(t->open_quantity, 75);
  ASSERT_TRUE(t->sl_price);
  EXPECT_DOUBLE_EQ(*t->sl_price, 90.0);
  EXPECT_TRUE(t->verification_pending());  // a live position found at start is checked at the broker
}

// Legs restored at start whose exit filled while the program was down close without the
// "differs" sentence; one marked before its exit's fill was read loses the mark once it closes.
TEST_F(EngineFixture, RestoredLegsWhoseExitFilledMeanwhileCloseWithoutAMismatch) {
  struct Row {
    const char* name;
    bool status_read_fails_first;
  } rows[] = {{"status read before the check", false}, {"check before the status read", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = true;
    dhan_live->status_fails = false;
    Trade leg = open_leg("live");
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    // A resting exit, then the program stops and the exit fills at the broker.
    dhan_live->fill_at_once = false;
    ASSERT_TRUE(engine->exit(leg.id).ok);
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    engine.reset();
    std::string exit_id;
    for (const auto& o : orders_of(leg.id, "exit")) exit_id = *o.broker_order_id;
    dhan_live->fill(exit_id, 99.0);
    dhan_live->set_positions({});

    dhan_live->status_fails = row.status_read_fails_first;
    make_engine();
    ASSERT_TRUE(ledger->get_trade(leg.id)->verification_pending());
    engine->_schedule_position_verification();
    if (row.status_read_fails_first) {
      ASSERT_TRUE(eventually([&] {
        return json_text(ledger->get_trade(leg.id)->raw.value("position_verification", Json())) == "missing";
      }));
      dhan_live->status_fails = false;
      ASSERT_TRUE(eventually(
          [&] {
            engine->tick();
            return ledger->get_trade(leg.id)->status == "closed";
          },
          8000));
    }
    ASSERT_TRUE(eventually([&] { return ledger->get_trade(leg.id)->status == "closed"; }));
    const auto t = ledger->get_trade(leg.id);
    EXPECT_EQ(t->last_status_error, "");
    EXPECT_FALSE(t->raw.contains("position_verification"));
    EXPECT_EQ(dhan_live->placed(), 2u * (&row - rows + 1));
  }
}

// A restored leg whose exit was read a moment before it filled: the position check reads the exit
// afresh, so the leg closes instead of being called missing with the "differs" sentence.
TEST_F(EngineFixture, APositionCheckReadsTheExitAfreshBeforeComparing) {
  Trade leg = open_leg("live");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  dhan_live->fill_at_once = false;
  ASSERT_TRUE(engine->exit(leg.id).ok);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  make_engine();  // restarted: the leg is restored and waits for its check
  ASSERT_TRUE(ledger->get_trade(leg.id)->verification_pending());
  const TradeOrder exit_order = orders_of(leg.id, "exit").at(0);
  // The pass reads the exit while it still rests; it fills at the broker just after.
  engine->refresh_order(*engine->account("Dhan:C1"), "live", exit_order, true);
  dhan_live->fill(*exit_order.broker_order_id, 99.0);
  engine->_schedule_position_verification();
  ASSERT_TRUE(eventually([&] {
    const auto t = ledger->get_trade(leg.id);
    return t->status == "closed" || json_text(t->raw.value("position_verification", Json())) != "pending";
  }));
  const auto t = ledger->get_trade(leg.id);
  EXPECT_EQ(t->status, "closed");
  EXPECT_EQ(t->last_status_error, "");
  EXPECT_FALSE(t->raw.contains("position_verification"));
}

// One stray short at the broker, already raised on the leg whose second exit made it: after a
// restart the other legs of the contract verify against the broker's position with that double
// counted. The difference stays raised once, on its own leg, never again on each of the others.
TEST_F(LateOrderFixture, ARaisedDoubleIsNotRaisedAgainOnTheOtherLegsOfItsContract) {
  dhan_live->fill_at_once = true;
  const Trade doubled = open_leg("live"), b = open_leg("live"), c = open_leg("live");
  ASSERT_TRUE(engine->exit(doubled.id).ok);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  engine.reset();
  TradeOrder stray = orders_of(doubled.id, "exit").at(0);
  stray.id = new_id();
  stray.broker_order_id = "B-stray";
  stray.raw[SURPLUS_EXIT_MARK] = true;
  ledger->save_order(seed_key(), stray);
  ledger->update_trade(seed_key(), doubled.id, [](Trade& t) { t.raw["position_check"] = "found"; });
  ledger->recompute_trade_state(seed_key(), doubled.id);
  // The broker: the two open legs, less the stray.
  dhan_live->set_positions({{"NFO", "111", b.symbol, "MIS", 75, 75}});
  // Held by the listener: the engine's workers may still tell it something as the test ends.
  const auto differs = std::make_shared<std::atomic<int>>(0);
  make_engine();
  engine->add_listener(
      [differs](const std::string& action, const std::string&) { *differs += action == "position_differs"; });
  ASSERT_TRUE(ledger->get_trade(b.id)->verification_pending());
  check_now();  // ended, its last word told, before anything is judged
  for (const auto& id : {b.id, c.id}) {
    const auto t = ledger->get_trade(id);
    EXPECT_FALSE(t->verification_pending());
    EXPECT_FALSE(t->raw.contains("position_verification")) << t->raw.dump();
    EXPECT_NE(t->last_status_error, POSITION_DIFFERS);
  }
  EXPECT_EQ(differs->load(), 0);
  EXPECT_EQ(json_text(ledger->get_trade(doubled.id)->raw.value("position_check", Json())), "found");
}

// A position check or a new live adapter of one account does its ledger work without holding
// the engine's account map: the other account's look-ups answer while that work waits on the disk.
TEST_F(EngineFixture, AccountWorkOnTheLedgerDoesNotStallOtherAccounts) {
  struct Counting : ScriptedAdapter {
    std::atomic<int> snapshots{0};
    std::vector<NetPosition> net_positions() override {
      ++snapshots;
      return ScriptedAdapter::net_positions();
    }
  };
  enum class Work { verification, renew };
  for (Work work : {Work::verification, Work::renew}) {
    SCOPED_TRACE(work == Work::verification ? "verification" : "renewed adapter");
    auto counting = std::make_shared<Counting>();
    counting->clock = clock.fn();
    dhan_live = counting;
    make_engine();
    Trade leg = open_leg("live");
    make_engine();  // restored: pending verification
    ASSERT_TRUE(ledger->get_trade(leg.id)->verification_pending());
    counting->set_positions({NetPosition{"NFO", "111", leg.symbol, "INTRADAY", 75, std::nullopt}});
    // Declared before the held row, so a failed check lets the row go before waiting on them.
    std::future<void> busy;
    std::future<bool> other;
    {
      // The leg's row is held, as a slow disk would: the account's work waits inside the ledger.
      std::lock_guard held(leg_lock(leg.id));
      if (work == Work::verification) {
        engine->_schedule_position_verification();
        ASSERT_TRUE(eventually([&] { return counting->snapshots.load() == 1; }));
      } else {
        busy = std::async(std::launch::async, [&] { engine->renew_live_adapter("Dhan:C1", counting); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      other = std::async(std::launch::async, [&] { return engine->account("Zerodha:Z9") != nullptr; });
      ASSERT_EQ(other.wait_for(std::chrono::seconds(2)), std::future_status::ready);
      EXPECT_TRUE(other.get());
    }
    if (busy.valid()) busy.get();
    if (work == Work::verification) {
      EXPECT_TRUE(eventually([&] { return !ledger->get_trade(leg.id)->verification_pending(); }));
    } else {
      EXPECT_TRUE(ledger->get_trade(leg.id)->verification_pending());
    }
  }
}
