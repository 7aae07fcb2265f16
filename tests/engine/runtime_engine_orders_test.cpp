/*
 * Drives a trading engine through placing, cancelling and exiting orders, against scripted broker
 * adapters and a ledger the tests can read back. A test usually sends a price into a feed, calls
 * the engine, then compares three views: the result returned, the orders and leg in the ledger,
 * and what the adapter says reached the broker. Fills and cancels are made to happen at the
 * adapter, so the engine learns of them through a read or a background follow-up. The adapter
 * switches (fill_at_once, round_trip_ms, cancel_later and the script) stay set until changed, so
 * tests with several cases reset them between cases. Several tests register an account again under
 * the same key to swap in another contract master or adapter, and this must come before the order
 * that depends on it.
 */
#include "engine_fixture.h"

#include "engine/ledger_commits.h"
#include "engine/paper_adapter.h"
#include "fakes/ledger_seed.h"

#include <future>
#include <limits>
#include <mutex>

using namespace velmora::testing_engine;

namespace {

// Returns copies in the order the adapter lists them, so at(0) is the first match, and fills made
// later do not show in a result already taken.
std::vector<ScriptedAdapter::BrokerOrder> placed_for(const ScriptedAdapter& a, const std::string& direction) {
  std::vector<ScriptedAdapter::BrokerOrder> out;
  for (auto& o : a.orders())
    if (o.request.direction == direction) out.push_back(o);
  return out;
}

}  // namespace

// ---- entries ----

TEST_F(EngineFixture, OneClickTwoBrokersEachLooksTheStrikeUpInItsOwnMaster) {
  // Only the Dhan feed gets a price here; the Zerodha leg is refused for its missing listing,
  // before a price could matter.
  tick(*dhan_feed, "111", 100.0);
  // The accounts are worked in the order given and one refusal does not stop the rest: Zerodha
  // comes first and fails, and Dhan still opens.
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Zerodha:Z9", "Dhan:C1"}}, "live");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].account_key, "Zerodha:Z9");
  EXPECT_FALSE(r[0].ok);
  EXPECT_EQ(
      r[0].message,
      "NIFTY26D2924000CE is not listed in Zerodha's contract master for Z9. The order was not sent to that account.");
  // An account refused before its broker still gets a trade and an order in the ledger, so the
  // refusal can be looked up later; the rejectedBeforeBroker flag tells it from a refusal by the
  // broker itself.
  ASSERT_TRUE(r[0].trade);
  EXPECT_EQ(r[0].trade->status, "rejected");
  EXPECT_EQ(ledger->orders_for(r[0].trade->id).at(0).raw.value("rejectedBeforeBroker", false), true);
  EXPECT_EQ(zerodha_live->placed(), 0u);
  EXPECT_EQ(r[1].account_key, "Dhan:C1");
  EXPECT_TRUE(r[1].ok);
  EXPECT_EQ(r[1].trade->status, "open");

  // The put is listed on both: the second account gets its own token.
  tick(*zerodha_feed, "9001", 80.0);
  // Each feed is keyed by its own broker's token: the same put is 9001 at Zerodha and 112 at Dhan.
  tick(*dhan_feed, "112", 80.0);
  auto puts = engine->place(intent(option("Dhan", "112", 24000, "PE")), {{"Dhan:C1", "Zerodha:Z9"}}, "live");
  EXPECT_TRUE(puts[0].ok && puts[1].ok);
  // The intent carried Dhan's token 112, so 9001 shows that the contract was looked up again for
  // Zerodha. The next check makes sure the broker was sent that token too, and not just the
  // ledger.
  EXPECT_EQ(puts[1].trade->token, "9001");
  EXPECT_EQ(zerodha_live->orders().at(0).request.contract.token, "9001");
}

// A live market order goes out as a limit 5 % through the last price: 100 becomes 105 for a buy.
// The paper book keeps MARKET and records the last price, 100. A price the trader typed is sent
// unchanged.
TEST_F(EngineFixture, EntryPricesAsTheBookAndTypeSay) {
  tick(*dhan_feed, "111", 100.0);
  struct Row {
    std::string book, type;
    double price;
    std::string sent_type;
    double sent_price;
  } rows[] = {
      {"live", "MARKET", 0, "LIMIT", 105.0},
      {"paper", "MARKET", 0, "MARKET", 100.0},
      {"live", "LIMIT", 101.37, "LIMIT", 101.37},
  };
  for (const auto& row : rows) {
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, row.type, row.price), {{"Dhan:C1"}},
                           row.book);
    ASSERT_TRUE(r[0].ok) << r[0].message;
    // Filtering on the "entry" purpose keeps out any other order the leg may carry, so at(0) is
    // the order under test.
    auto o = orders_of(r[0].trade->id, "entry").at(0);
    EXPECT_EQ(o.order_type, row.sent_type) << row.book << " " << row.type;
    EXPECT_DOUBLE_EQ(o.price, row.sent_price) << row.book << " " << row.type;
  }
}

// 30 lots of 75 make 2250, which is over the freeze limit of 1800, so the entry is cut into 1800
// and a remainder of 450.
TEST_F(EngineFixture, FreezeChunksGoOneAfterAnotherAndStopAtARefusal) {
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 30), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok);
  auto orders = orders_of(r[0].trade->id, "entry");
  ASSERT_EQ(orders.size(), 2u);
  // The chunk number ends the user_order_id, so sorting on it puts chunk 1 first without relying
  // on the order the ledger returns.
  std::sort(orders.begin(), orders.end(), [](auto& a, auto& b) { return a.user_order_id < b.user_order_id; });
  EXPECT_EQ(orders[0].quantity, 1800);
  EXPECT_EQ(orders[0].user_order_id, "entry-" + r[0].trade->id.substr(0, 8) + "-1");
  EXPECT_EQ(orders[0].raw.value("freeze_chunk", ""), "1/2");
  EXPECT_EQ(orders[1].quantity, 450);
  EXPECT_EQ(orders[1].raw.value("freeze_chunk", ""), "2/2");
  // Both chunks belong to one trade, yet each needs a client_order_id of its own, or the two
  // broker orders could not be told apart.
  EXPECT_NE(orders[0].raw.value("client_order_id", ""), orders[1].raw.value("client_order_id", ""));
  // The leg's open quantity is the sum of its chunks: 1800 + 450.
  EXPECT_EQ(ledger->get_trade(r[0].trade->id)->open_quantity, 2250);

  // From here each order is refused. The same 30 lots would again need two chunks, so a single
  // extra call to the broker shows that the second was never sent after the first failed.
  dhan_live->set_script([](const OrderRequest&) { return ScriptedAdapter::Answer::refuse; });
  const auto before = dhan_live->placed();
  auto refused = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 30), {{"Dhan:C1"}}, "live");
  EXPECT_FALSE(refused[0].ok);
  EXPECT_EQ(dhan_live->placed(), before + 1);
  EXPECT_EQ(refused[0].trade->status, "rejected");
  EXPECT_EQ(refused[0].message, "Broker refused the order: RMS margin");
}

// Works from the cheapest refusal to the oddest: no price, bad price and trigger pairs, no account
// at all, and an unknown account. The count of placed orders must stay at the one valid limit
// order throughout.
TEST_F(EngineFixture, EntryRefusalsBeforeTheBroker) {
  // No price at all.
  auto market = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
  // No tick has been sent in this test, so a market order has nothing to be priced from.
  EXPECT_EQ(market[0].message, "Fresh live market price unavailable.");
  EXPECT_EQ(market[0].trade->status, "rejected");
  // A limit order brings its own price and is accepted without a tick. It is left resting so that
  // nothing but its placement counts.
  dhan_live->fill_at_once = false;
  auto limit = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  EXPECT_TRUE(limit[0].ok);
  EXPECT_EQ(dhan_live->placed(), 1u);

  // For a stop-limit the trigger must lie on the near side of the price: a buy at 100 with trigger
  // 101 is refused, and so is a sell at 100 with trigger 99. A zero price or trigger counts as not
  // given.
  struct Row {
    std::string type, direction;
    double price, trigger;
    std::string sentence;
  } rows[] = {
      {"LIMIT", "buy", 0, 0, "Limit price is required."},
      {"SL", "buy", 100, 0, "Both Price and Trigger are required for a Buy Above / Sell Below order."},
      {"SL", "buy", 100, 101, "For a BUY Buy Above/Sell Below order, Trigger must be less than Price."},
      {"SL", "sell", 100, 99, "For a SELL Buy Above/Sell Below order, Trigger must be greater than Price."},
      {"SL-M", "buy", 0, 0, "Trigger is required for a stop-market order."},
      {"UNDERLYING", "buy", 0, 0, "Underlying trigger level is required."},
  };
  for (const auto& row : rows) {
    auto r =
        engine->place(intent(option("Dhan", "111", 24000, "CE"), row.direction, 1, row.type, row.price, row.trigger),
                      {{"Dhan:C1"}}, "live");
    EXPECT_EQ(r[0].message, row.sentence);
    EXPECT_EQ(r[0].trade->status, "rejected");
  }
  // Still the one limit order from above: none of the six rows reached the adapter.
  EXPECT_EQ(dhan_live->placed(), 1u);
  // An empty account list is a caller's mistake and throws, since there is no account to hang a
  // result on. An unknown key is reported in that account's own result instead, with no trade
  // recorded.
  EXPECT_THROW(engine->place(intent(option("Dhan", "111", 24000, "CE")), std::vector<std::string>{}, "live"),
               EngineError);
  auto unknown = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Nope:1"}}, "live");
  EXPECT_EQ(unknown[0].message, "Broker session is not ready.");
  EXPECT_FALSE(unknown[0].trade);
}

// Raw error text is mapped to a sentence by what it contains, so "Invalid lot size" becomes the
// quantity sentence. Text that matches nothing passes through as it is, and empty text gets a
// general refusal.
TEST(EngineSentences, FriendlyTable) {
  struct Row {
    const char* error;
    const char* sentence;
  } rows[] = {
      {"Invalid lot size", "Quantity is invalid."},
      {"Session expired", "Broker session is not ready."},
      {"Broker refused the symbol", "Selected contract is unavailable in the live quote feed."},
      {"no LTP", "Fresh live market price unavailable."},
      {"kill switch on", "Order blocked by product controls."},
      {"Something odd", "Something odd"},
      {"", "Order rejected."},
  };
  for (const auto& row : rows) EXPECT_EQ(friendly_text(row.error), row.sentence) << row.error;
  // An EngineError already carries a sentence meant for the user, so it is passed on untouched
  // even though its words would match rows of the table above.
  EXPECT_EQ(friendly_error(EngineError("Session contract quantity")), "Session contract quantity");
}

// The order waits inside the engine for the index to reach 24000, so nothing is at the broker yet.
// It still needs a broker order id in the ledger, and the UNDERLYING_ prefix marks that id as one
// the engine made.
TEST_F(EngineFixture, UnderlyingEntryWaitsWithAMadeUpOrder) {
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", 24000), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok);
  auto o = orders_of(r[0].trade->id).at(0);
  EXPECT_EQ(o.status, "open");
  EXPECT_EQ(o.message, "Waiting for NIFTY to cross 24000");
  // rfind with position 0 matches only at the start of the text, so this is a prefix check.
  EXPECT_EQ(o.broker_order_id->rfind("UNDERLYING_", 0), 0u);
  // Refreshing must leave such an order alone: the broker has never heard of the id, and asking
  // about it could turn a waiting order into a failed one. The empty call list below shows that no
  // question was sent.
  auto same = engine->refresh_order(*engine->account("Dhan:C1"), "live", o, true);
  EXPECT_EQ(same.status, "open");
  EXPECT_EQ(dhan_live->calls().size(), 0u);
}

TEST_F(EngineFixture, FillsAreScaledToPlatformUnits) {
  // Stands for a broker that reports fills as a number of lots, while the ledger counts units.
  struct InLots : ScriptedAdapter {
    bool fills_in_lots() const override { return true; }
  };
  auto lots_adapter = std::make_shared<InLots>();
  lots_adapter->clock = clock.fn();
  lots_adapter->fill_at_once = false;
  Contract c = option("Dhan", "111", 24000, "CE", 100);
  // The contract says that order quantities go out in lots; the adapter's override says the same
  // of the fills coming back.
  c.order_qty_in_lots = true;
  auto master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{c});
  // Registering under the same key puts the lots adapter in place of the fixture's, so the orders
  // below go to it.
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", master, dhan_feed, lots_adapter));
  auto r = engine->place(intent(c, "buy", 2, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok);
  auto o = orders_of(r[0].trade->id).at(0);
  lots_adapter->fill(*o.broker_order_id, 90, 2);  // the broker says 2 (lots)
  o = engine->refresh_order(*engine->account("Dhan:C1"), "live", o, true);
  // 2 lots reported, times the lot size of 100, gives 200 units. Without the scaling the leg would
  // hold 2 units and its exit would be far too small.
  EXPECT_EQ(o.filled_qty, 200);

  // A completion that reports no quantity records the order's own.
  auto r2 = engine->place(intent(c, "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  auto o2 = orders_of(r2[0].trade->id).at(0);
  // The status alone turns complete, with no quantity or price given. The engine then takes the
  // order's own: 1 lot of 100 at the limit of 90.
  lots_adapter->set_status(*o2.broker_order_id, "complete");
  o2 = engine->refresh_order(*engine->account("Dhan:C1"), "live", o2, true);
  EXPECT_EQ(o2.filled_qty, 100);
  EXPECT_DOUBLE_EQ(o2.avg_price, 90.0);
}

TEST_F(EngineFixture, FollowUpsReadAWorkingEntryUntilItFills) {
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 99), {{"Dhan:C1"}}, "live");
  const std::string id = r[0].trade->id;
  // Accepted but not filled: the leg stays "opening" until a fill is read.
  EXPECT_EQ(r[0].trade->status, "opening");
  dhan_live->fill(dhan_live->orders().at(0).id, 99);
  // The test never refreshes the order itself, so the leg can turn open only through the engine's
  // own background reads. The count after it shows that those reads did not send the entry again.
  EXPECT_TRUE(eventually([&] { return ledger->get_trade(id)->status == "open"; }));
  EXPECT_EQ(dhan_live->placed(), 1u);
}

// ---- exits ----

TEST_F(EngineFixture, ExitsAreCutAtTheFreezeLimitAndNeverExceedTheOpenQuantity) {
  Contract c = option("Dhan", "111", 24000, "CE");
  c.freeze_qty = 1800;  // 24 lots
  dhan_master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{c});
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  // 25 lots are 1875 units, just over the limit of 1800, so a full exit would need two orders.
  Trade leg = open_leg("live", 25);
  tick(*dhan_feed, "111", 110.0);

  // An exit that leaves something open is filed as "partial_exit", apart from the "exit" that
  // closes the leg. This one takes 750 of 1875 and leaves 1125.
  auto part = engine->exit(leg.id, 10 * 75, "MANUAL_EXIT");
  ASSERT_TRUE(part.ok) << part.message;
  EXPECT_EQ(orders_of(leg.id, "partial_exit").size(), 1u);

  auto all = engine->exit(leg.id, 100000, "MANUAL_EXIT");  // more than open: exactly the open quantity
  ASSERT_TRUE(all.ok) << all.message;
  auto exits = orders_of(leg.id, "exit");
  ASSERT_EQ(exits.size(), 1u);  // 15 lots fit one chunk
  EXPECT_EQ(exits[0].quantity, 15 * 75);
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
  // Asking again on a closed leg is no error: it answers ok with already_terminal set, so a double
  // click does no harm.
  auto again = engine->exit(leg.id);
  EXPECT_TRUE(again.ok && again.already_terminal);

  Trade big = open_leg("live", 25);
  tick(*dhan_feed, "111", 110.0);
  ASSERT_TRUE(engine->exit(big.id).ok);
  auto chunks = orders_of(big.id, "exit");
  ASSERT_EQ(chunks.size(), 2u);
  std::int64_t total = chunks[0].quantity + chunks[1].quantity;
  EXPECT_EQ(total, 25 * 75);
  // Exactly one chunk must be 1800, whichever the ledger lists first; with the total of 1875
  // checked above, the other has to be 75.
  EXPECT_TRUE((chunks[0].quantity == 1800) != (chunks[1].quantity == 1800));
}

TEST_F(EngineFixture, LiveExitWithoutAFreshPriceIsPricedFromTheEntry) {
  Trade leg = open_leg("live");  // filled at 105 (the buffered limit)
  clock.advance_s(120);          // the tick is stale now
  auto r = engine->exit(leg.id);
  ASSERT_TRUE(r.ok) << r.message;
  auto o = orders_of(leg.id, "exit").at(0);
  EXPECT_EQ(o.order_type, "LIMIT");
  EXPECT_DOUBLE_EQ(o.price, 99.75);  // 105 less 5 %, down to the tick
  EXPECT_EQ(o.raw.value("reason", ""), "MANUAL_EXIT");
}

// One exit per leg: while an exit works, every other exit (the trader's Exit, Exit All, a stop
// crossing) places nothing, whichever comes first and however close together they come.
TEST_F(EngineFixture, OneExitPerLegWhateverRacesIt) {
  // The delays set who comes first: equal values start together, and -1 leaves that path out. Each
  // row uses a leg of its own.
  struct Row {
    const char* name;
    int exit_ms;      // the trader's Exit, -1: none
    int exit_all_ms;  // Exit All, -1: none
    int stop_ms;      // a tick crossing the stop, -1: none
  } rows[] = {
      {"exit, then exit all 250 ms later", 0, 250, -1}, {"exit all, then exit", 40, 0, -1},
      {"exit all racing a stop crossing", -1, 0, 0},    {"stop crossing, then exit all", -1, 30, 0},
      {"exit all, then a stop crossing", -1, 0, 30},    {"exit, stop crossing and exit all together", 0, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row before leaves the adapter slow and resting its orders, and open_leg needs a fill at
    // once.
    dhan_live->fill_at_once = true;
    dhan_live->round_trip_ms = 0;
    Trade leg = open_leg("live");
    // Follow-ups from the entry must be finished before the race starts, so that their reads do
    // not mix with the exits under test.
    ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
    engine->set_sl_target(leg.id, 95.0, std::nullopt);
    // Exits rest at the broker, and every call takes a moment, so the paths overlap.
    dhan_live->fill_at_once = false;
    dhan_live->round_trip_ms = 20;
    // 90 is below the stop of 95 set above, so the stop is crossed for whichever row evaluates it.
    tick(*dhan_feed, "111", 90.0);
    std::vector<std::future<void>> runs;
    auto after = [&](int ms, std::function<void()> fn) {
      if (ms < 0) return;
      // ms and fn are captured by copy because the thread outlives this call of the lambda.
      runs.push_back(std::async(std::launch::async, [ms, fn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        fn();
      }));
    };
    std::vector<std::string> said;
    std::mutex said_mu;
    after(row.exit_ms, [&] {
      const auto r = engine->exit(leg.id);
      std::lock_guard g(said_mu);
      said.push_back(r.message);
    });
    after(row.exit_all_ms, [&] {
      for (const auto& r : engine->exit_all("live").results) {
        std::lock_guard g(said_mu);
        // A result may name other legs too, so only messages about this row's leg are kept.
        if (r.trade_id == leg.id) said.push_back(r.message);
      }
    });
    // Evaluates the stop directly, so that its moment is set by the row and not by the feed.
    after(row.stop_ms, [&] { engine->_evaluate_trade_by_id(leg.id); });
    // get() waits for the thread and throws again whatever it threw, so an exception on any path
    // fails the test.
    for (auto& r : runs) r.get();
    // The threads may return while an exit they started is still being worked, so the order count
    // is taken only once the engine reports none running.
    ASSERT_TRUE(eventually([&] { return engine->exits_running(leg.id) == 0 && !engine->risk_exit_in_flight(leg.id); }));
    const auto exits = orders_of(leg.id, "exit");
    EXPECT_EQ(exits.size(), 1u);
    for (const auto& o : exits) {
      EXPECT_EQ(o.status, "open");  // never cancelled to make way for another
    }
    // The path that won may have an empty message; each one that lost must give this same
    // sentence.
    for (const auto& m : said)
      if (!m.empty()) {
        EXPECT_EQ(m, "An exit is already in flight for this position.");
      }
    // The exit at work closes the leg once it fills.
    dhan_live->round_trip_ms = 0;
    for (const auto& o : exits) dhan_live->fill(*o.broker_order_id, 90.0);
    ASSERT_TRUE(eventually(
        [&] {
          // Each poll runs the engine's own cycle first, so that the fill just made at the broker
          // can be picked up.
          engine->tick();
          return ledger->get_trade(leg.id)->status == "closed";
        },
        8000));
  }
  // One sell per row over the whole test, counted at the broker: this would also catch an exit
  // that was sent but never recorded.
  EXPECT_EQ(placed_for(*dhan_live, "sell").size(), std::size(rows));
}

// Exit All while an entry is still on its way to the broker (sent 37 ms before): it waits for it,
// bounded, and exits what it opened; an entry still out past the wait is named, never passed over.
TEST_F(EngineFixture, ExitAllCountsEntriesStillBeingPlaced) {
  struct Row {
    const char* name;
    int broker_ms;  // each broker call takes this long
    double wait_s;  // Exit All's bound
    bool exited;
  } rows[] = {
      {"entry answered within the wait", 200, 5.0, true},
      {"entry still out past the wait", 1500, 0.2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    dhan_live->fill_at_once = true;
    dhan_live->round_trip_ms = row.broker_ms;
    // Reaches into the engine's internals to shorten the bound, so that the second row need not
    // sit out the normal wait.
    EngineAccess::d(*engine).exit_all_wait_s = row.wait_s;
    tick(*dhan_feed, "111", 100.0);
    auto placing = std::async(std::launch::async, [&] {
      return engine->place(intent(option("Dhan", "111", 24000, "CE")), {{"Dhan:C1"}}, "live");
    });
    // Gives the entry time to get under way but not to finish: the shorter broker call takes 200
    // ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(37));
    const ExitAllResult all = engine->exit_all("live");
    // The trade's id is known only once place() has returned, which may be after Exit All
    // answered, so the leg is looked up in the results afterwards.
    const auto placed = placing.get();
    ASSERT_TRUE(placed.at(0).trade);
    const std::string id = placed[0].trade->id;
    const auto it = std::find_if(all.results.begin(), all.results.end(),
                                 [&](const ExitAllResult::Leg& l) { return l.trade_id == id; });
    ASSERT_NE(it, all.results.end()) << "Exit All answered without the leg it did not wait for";
    EXPECT_EQ(it->ok, row.exited) << it->message;
    // The leg that was not waited for counts as requested too, so a caller comparing the two
    // numbers sees that something is left.
    EXPECT_EQ(all.requested, static_cast<int>(all.results.size()));
    dhan_live->round_trip_ms = 0;
    if (row.exited) {
      EXPECT_EQ(orders_of(id, "exit").size(), 1u);
      EXPECT_EQ(ledger->get_trade(id)->status, "closed");
    } else {
      EXPECT_NE(it->message.find("was still being placed"), std::string::npos) << it->message;
      EXPECT_TRUE(orders_of(id, "exit").empty());
      // The slow entry took over a second, so the price is sent again before the exit.
      tick(*dhan_feed, "111", 100.0);
      ASSERT_TRUE(engine->exit(id).ok);  // the trader exits it once it has filled
    }
  }
}

// A live leg its broker position has not confirmed is left alone by Exit All and named in its
// results, so the square-off is not taken for complete while that position is open at the broker.
TEST_F(EngineFixture, ExitAllNamesTheLegsHeldForReview) {
  const Trade held = open_leg("live");
  const Trade other = open_leg("live");
  // Marks the leg as one whose position at the broker does not agree with the ledger; the second
  // leg has no such mark and must still be exited.
  ledger->update_trade(seed_key(), held.id, [](Trade& t) { t.raw["position_verification"] = "mismatch"; });
  const auto sent_before = dhan_live->placed();
  const ExitAllResult all = engine->exit_all("live");
  ASSERT_EQ(all.results.size(), 2u);
  // The held leg is counted and reported as not ok, not dropped, which is what keeps the
  // square-off from looking complete.
  EXPECT_EQ(all.requested, 2);
  for (const auto& leg : all.results) {
    SCOPED_TRACE(leg.trade_id == held.id ? "held" : "other");
    EXPECT_EQ(leg.ok, leg.trade_id == other.id) << leg.message;
  }
  const auto it = std::find_if(all.results.begin(), all.results.end(),
                               [&](const ExitAllResult::Leg& l) { return l.trade_id == held.id; });
  ASSERT_NE(it, all.results.end());
  EXPECT_NE(it->message.find(held.symbol + " on Dhan:C1 was not exited"), std::string::npos) << it->message;
  EXPECT_EQ(dhan_live->placed(), sent_before + 1);  // the other leg's exit only
  EXPECT_TRUE(orders_of(held.id, "exit").empty());
  EXPECT_EQ(ledger->get_trade(held.id)->status, "open");
  // The paper book holds nothing for review.
  EXPECT_TRUE(engine->exit_all("paper").results.empty());
}

// Quantities no order can carry, or that need more than 100 orders at the freeze limit, are
// refused with a sentence naming them before anything is recorded or sent.
TEST_F(EngineFixture, OversizedEntriesAreRefusedBeforeAnythingIsRecorded) {
  Contract c = option("Dhan", "111", 24000, "CE");
  c.freeze_qty = 1800;  // 24 lots
  dhan_master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{c});
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  tick(*dhan_feed, "111", 100.0);
  // The first row fails in the multiplication itself: about 9.2e17 lots times 75 is past the
  // 64-bit range. The second fits but is one lot too many: 2400 lots are 180000 units, exactly 100
  // orders of 1800, and 2401 lots need a 101st.
  struct Row {
    const char* name;
    std::int64_t lots;
    const char* says;
  } rows[] = {
      {"lots times the lot size overflows", std::numeric_limits<std::int64_t>::max() / 10,
       "is more than an order can carry. Nothing was sent."},
      {"101 orders at the freeze limit", 24 * 100 + 1, "would need 101 orders at the freeze limit of 1800"},
  };
  Ledger::TradeQuery all;
  all.limit = 5000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = engine->place(intent(c, "buy", row.lots), {{"Dhan:C1"}}, "live");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].ok);
    // Unlike a missing price, which leaves a rejected trade behind, this refusal leaves no trade
    // at all.
    EXPECT_FALSE(r[0].trade);
    EXPECT_NE(r[0].message.find(row.says), std::string::npos) << r[0].message;
    EXPECT_NE(r[0].message.find(c.trading_symbol), std::string::npos) << r[0].message;
    EXPECT_TRUE(ledger->trades(all).empty());
    EXPECT_EQ(dhan_live->placed(), 0u);
  }
  // Added quantity and an exit by lots never overflow either.
  Trade leg = open_leg("live");
  const auto added = engine->add_quantity(leg.id, std::numeric_limits<std::int64_t>::max() / 10);
  EXPECT_FALSE(added.added);
  EXPECT_NE(added.message.find("more than an order can carry"), std::string::npos) << added.message;
  EXPECT_EQ(orders_of(leg.id, "entry").size(), 1u);
  tick(*dhan_feed, "111", 100.0);
  // An exit is cut to what is open, so the largest possible number of lots simply closes the one
  // lot of 75, where an addition of that size is refused.
  const auto out = engine->exit_lots(leg.id, std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(out.ok) << out.message;
  EXPECT_EQ(orders_of(leg.id, "exit").at(0).quantity, 75);
}

// Half of an odd number of lots is rounded down: 5 lots sell 2 and keep 3. Zero lots is taken as
// one lot, leaving 2. Half of a single lot is the whole lot, so the leg closes instead of selling
// nothing.
TEST_F(EngineFixture, HalfAndLotExits) {
  Trade five = open_leg("paper", 5);
  tick(*dhan_feed, "111", 110.0);
  ASSERT_TRUE(engine->half_exit(five.id).ok);
  EXPECT_EQ(ledger->get_trade(five.id)->open_quantity, 3 * 75);
  ASSERT_TRUE(engine->exit_lots(five.id, 0).ok);
  EXPECT_EQ(ledger->get_trade(five.id)->open_quantity, 2 * 75);
  Trade one = open_leg("paper", 1);
  tick(*dhan_feed, "111", 110.0);
  ASSERT_TRUE(engine->half_exit(one.id).ok);
  EXPECT_EQ(ledger->get_trade(one.id)->status, "closed");
  EXPECT_THROW(engine->exit("no-such-leg"), EngineError);
}

TEST_F(EngineFixture, CancelPaperAndLiveEntries) {
  tick(*dhan_feed, "111", 100.0);
  // A buy at 90 with the market at 100 cannot fill yet, so there is a resting order to cancel.
  auto paper = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "paper");
  auto c = engine->cancel(paper[0].trade->id);
  EXPECT_TRUE(c.ok);
  EXPECT_EQ(c.trade->status, "cancelled");
  auto paper_order = orders_of(paper[0].trade->id).at(0);
  EXPECT_EQ(engine->account("Dhan:C1")->adapter("paper")->order_status(*paper_order.broker_order_id).status,
            "cancelled");

  // A live cancel that fails, where the read says the order filled.
  dhan_live->fill_at_once = false;
  auto live = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  const std::string bid = *orders_of(live[0].trade->id).at(0).broker_order_id;
  // The fill happens at the broker without the engine being told, so the ledger still shows a
  // working entry when the cancel is asked.
  dhan_live->fill(bid, 90);
  dhan_live->cancel_fails = true;
  auto filled = engine->cancel(live[0].trade->id);
  EXPECT_FALSE(filled.ok);
  // A failed cancel is followed by a read of the order. It finds the fill, so the answer is "too
  // late" and not "unknown".
  EXPECT_TRUE(filled.already_terminal);
  EXPECT_EQ(filled.message, "The order had already filled.");

  // A live cancel that fails while the order still rests.
  auto resting =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
  // cancel_fails is still set, but this order has not filled. The engine can then claim neither a
  // cancel nor a fill, and says that the entry is still working.
  auto unsure = engine->cancel(resting[0].trade->id);
  EXPECT_FALSE(unsure.ok);
  EXPECT_TRUE(unsure.rest_working);
  EXPECT_EQ(unsure.message,
            "Nothing is cancelled yet: the broker has not confirmed the cancel, so the entry still works there and may "
            "fill. The cancel is asked again until the broker confirms it; check your broker order book.");
  // The doubt is also written on the order itself, ahead of the broker's own reason, so it can be
  // seen after the result is gone.
  EXPECT_EQ(orders_of(resting[0].trade->id).at(0).message.rfind("cancel not confirmed: ", 0), 0u);
}

// A broker may take a cancel and carry it out later: the entry stays working until a read says
// otherwise, so a fill that comes first still opens the leg.
TEST_F(EngineFixture, AnEntryCancelTakenButNotCarriedOutKeepsTheOrderWorking) {
  struct Case {
    const char* name;
    bool fills_first;
  };
  for (const Case& c : {Case{"cancel carried out later", false}, Case{"fills before the cancel", true}}) {
    SCOPED_TRACE(c.name);
    dhan_live->fill_at_once = false;
    tick(*dhan_feed, "111", 100.0);
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 90), {{"Dhan:C1"}}, "live");
    const std::string id = r.at(0).trade->id;
    const std::string bid = *orders_of(id).at(0).broker_order_id;
    // The adapter now accepts the cancel but leaves the order as it was until carry_out_cancels is
    // called.
    dhan_live->cancel_later = true;
    const CancelResult taken = engine->cancel(id);
    EXPECT_FALSE(taken.ok);
    EXPECT_TRUE(taken.rest_working);
    EXPECT_EQ(taken.message,
              "Nothing is cancelled yet: the broker has not confirmed the cancel, so the entry still works there and "
              "may fill. The cancel is asked again until the broker confirms it; check your broker order book.");
    // Accepting a cancel is not proof of it. Marking the order cancelled here would lose a fill
    // that arrives in between and leave a position nobody tracks.
    EXPECT_EQ(orders_of(id).at(0).status, "open");
    EXPECT_EQ(ledger->get_trade(id)->status, "opening");

    // The fill has to come before the cancels are carried out: the cancel then finds a finished
    // order and must not undo it.
    if (c.fills_first) dhan_live->fill(bid, 90);
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
    engine->refresh_order(*engine->account("Dhan:C1"), "live", orders_of(id).at(0), true);
    // The leg's state is worked out from its orders, so it is computed again after the read: 75
    // open if the entry filled, 0 if it was cancelled.
    const Trade after = *ledger->recompute_trade_state(seed_key(), id);
    EXPECT_EQ(orders_of(id).at(0).status, c.fills_first ? "complete" : "cancelled");
    EXPECT_EQ(after.status, c.fills_first ? "open" : "cancelled");
    EXPECT_EQ(after.open_quantity, c.fills_first ? 75 : 0);
  }
}

TEST_F(EngineFixture, PartialFillThenCancelKeepsTheFill) {
  dhan_live->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 2, "LIMIT", 99), {{"Dhan:C1"}}, "live");
  const std::string id = r[0].trade->id;
  const std::string bid = *orders_of(id).at(0).broker_order_id;
  // The entry asked for 2 lots, 150 units; 75 fill and 75 still rest.
  dhan_live->fill(bid, 99, 75);  // half of it
  auto c = engine->cancel(id);
  EXPECT_TRUE(c.ok);
  auto o = orders_of(id).at(0);
  // The order ends as cancelled but keeps its filled 75, and the leg opens on that quantity.
  // Judging by the order's status alone would drop a position that was really bought.
  EXPECT_EQ(o.status, "cancelled");
  EXPECT_EQ(o.filled_qty, 75);
  auto t = ledger->get_trade(id);
  EXPECT_EQ(t->status, "open");
  EXPECT_EQ(t->open_quantity, 75);
  // A later exit sells what was bought, not what was asked.
  dhan_live->fill_at_once = true;
  ASSERT_TRUE(engine->exit(id).ok);
  EXPECT_EQ(placed_for(*dhan_live, "sell").at(0).request.quantity, 75);
}

TEST_F(EngineFixture, ExitAllSquaresSoldLegsBeforeBoughtOnes) {
  std::vector<Trade> legs;
  // The sold legs are opened first and the bought ones after, 5 entries in all.
  for (int i = 0; i < 2; ++i) legs.push_back(open_leg("live", 1, "sell"));
  for (int i = 0; i < 3; ++i) legs.push_back(open_leg("live", 1, "buy"));
  dhan_live->round_trip_ms = 5;
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->exit_all("live");
  EXPECT_EQ(r.requested, 5);
  ASSERT_EQ(r.results.size(), 5u);
  for (const auto& leg : r.results) EXPECT_TRUE(leg.ok) << leg.message;
  // Exit orders in the broker's arrival order: the two buys (closing the sold legs) come first.
  std::vector<std::string> sides;
  for (const auto& call : dhan_live->calls())
    if (call.rfind("place ", 0) == 0) sides.push_back(call);
  auto orders = dhan_live->orders();
  // The ids are one character and a number, and are compared as numbers because as text 10 would
  // come before 9.
  std::sort(orders.begin(), orders.end(),
            [](auto& a, auto& b) { return std::stoi(a.id.substr(1)) < std::stoi(b.id.substr(1)); });
  std::vector<std::string> exit_sides;
  // The first 5 orders are the entries, so the exits start at index 5.
  for (std::size_t i = 5; i < orders.size(); ++i) exit_sides.push_back(orders[i].request.direction);
  EXPECT_EQ(exit_sides, (std::vector<std::string>{"buy", "buy", "sell", "sell", "sell"}));
  for (const auto& t : legs) EXPECT_EQ(ledger->get_trade(t.id)->status, "closed");
}

TEST_F(EngineFixture, AddQuantityOnPaperNeedsAConnectionUnlessAllowed) {
  Trade leg = open_leg("paper");
  // The account stays registered but without a live adapter, which is what the engine sees as not
  // connected.
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, nullptr));
  EXPECT_THROW(engine->add_quantity(leg.id, 1), EngineError);
  engine->paper_without_connection = true;
  tick(*dhan_feed, "111", 102.0);
  auto r = engine->add_quantity(leg.id, 2);
  EXPECT_TRUE(r.added) << r.message;
  // One lot from the opening and two added, on the same leg.
  EXPECT_EQ(r.trade->open_quantity, 3 * 75);
  EXPECT_THROW(engine->add_quantity("missing", 1), EngineError);
}

TEST_F(EngineFixture, ManualExitRecordCancelsParkedOrdersAtTheBroker) {
  Contract c = option("Dhan", "111", 24000, "CE", 50);
  dhan_master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{c});
  engine->register_account(runtime("Dhan:C1", "Dhan", "C1", dhan_master, dhan_feed, dhan_live));
  tick(*dhan_feed, "111", 100.0);
  auto r = engine->place(intent(c, "buy", 1, "LIMIT", 100), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r[0].ok);
  const std::string id = r[0].trade->id;
  // A stop parked at the broker.
  dhan_live->fill_at_once = false;
  OrderRequest stop_req;
  stop_req.contract = c;
  stop_req.direction = "sell";
  stop_req.quantity = 50;
  stop_req.order_type = "SL-M";
  stop_req.trigger_price = 90;
  // The stop goes straight to the adapter, past the engine, so the ledger knows nothing of it yet.
  const auto parked = dhan_live->place_order(stop_req);
  // The ledger's record of the stop starts as a copy of the entry. It needs a new id, or saving it
  // would touch the entry itself, and a filled quantity of 0, or it would count as already sold.
  TradeOrder stop = orders_of(id).at(0);
  stop.id = new_id();
  stop.purpose = "stop_loss";
  stop.direction = "sell";
  stop.status = "open";
  stop.filled_qty = 0;
  // This id ties the record to the parked order; without it the engine could not cancel the stop
  // at the broker.
  stop.broker_order_id = *parked.broker_order_id;
  ledger->save_order(seed_key(), stop);
  // Taken after the stop was placed, so any later rise would mean that the record itself sent an
  // order.
  const auto places_before = dhan_live->placed();

  // The price is what the user says the position was closed at, and zero is refused before
  // anything changes.
  EXPECT_THROW(engine->record_manual_exit(id, 0), EngineError);
  auto out = engine->record_manual_exit(id, 105);
  EXPECT_TRUE(out["ok"].get<bool>());
  EXPECT_FALSE(out.contains("protective_unconfirmed"));
  auto t = ledger->get_trade(id);
  EXPECT_EQ(t->status, "closed");
  // (105 - 100) x 50 units = 250.
  EXPECT_DOUBLE_EQ(t->realized_pnl, 250.0);
  EXPECT_EQ(t->last_exit_reason, "manual_terminal_exit");
  EXPECT_EQ(ledger->get_order(stop.id)->status, "cancelled");
  // Recording only writes down a close made elsewhere. Sending a sell as well would open a
  // position the other way.
  EXPECT_EQ(dhan_live->placed(), places_before);
  for (auto& o : dhan_live->orders()) {
    if (o.id == *parked.broker_order_id) {
      EXPECT_EQ(o.status, "cancelled");
    }
  }
  // The leg is closed now, so a second record is refused and cannot count the profit twice.
  EXPECT_THROW(engine->record_manual_exit(id, 105), EngineError);
}

// An exit of ours still resting at the broker would close the position a second time after the
// user recorded closing it: it is cancelled and confirmed off, or the result says it is not.
TEST_F(EngineFixture, ManualExitRecordCancelsARestingExitOrSaysItMayStillRest) {
  struct Case {
    const char* name;
    bool cancel_later;
  };
  for (const Case& c : {Case{"cancel confirmed", false}, Case{"cancel taken, not carried out", true}}) {
    SCOPED_TRACE(c.name);
    dhan_live->fill_at_once = true;
    const Trade leg = open_leg("live");
    dhan_live->fill_at_once = false;
    ASSERT_TRUE(engine->exit(leg.id).ok);  // rests at the broker
    const TradeOrder resting = orders_of(leg.id, "exit").at(0);
    ASSERT_TRUE(resting.is_live_working());
    dhan_live->cancel_later = c.cancel_later;
    const auto cancels = dhan_live->count("cancel");

    const Json out = engine->record_manual_exit(leg.id, 105);
    EXPECT_TRUE(out["ok"].get<bool>());
    // The cancel is asked once; whether it took effect is judged by reading the order, as the
    // second case shows.
    EXPECT_EQ(dhan_live->count("cancel"), cancels + 1);
    EXPECT_EQ(out.contains("exit_unconfirmed"), c.cancel_later);
    EXPECT_EQ(ledger->get_order(resting.id)->status, c.cancel_later ? "open" : "cancelled");
    // Not finished while the exit may still work at the broker.
    EXPECT_EQ(ledger->get_trade(leg.id)->status, c.cancel_later ? "closing" : "closed");
    for (const auto& o : dhan_live->orders()) {
      if (o.id == *resting.broker_order_id) {
        EXPECT_EQ(o.status, c.cancel_later ? "open" : "cancelled");
      }
    }
    // Lets the held cancel go through, so that the second case leaves no order resting for the
    // part below.
    dhan_live->carry_out_cancels();
    dhan_live->cancel_later = false;
  }

  // One that filled before the record is the exit the user meant: nothing is recorded over it.
  dhan_live->fill_at_once = true;
  const Trade leg = open_leg("live");
  dhan_live->fill_at_once = false;
  ASSERT_TRUE(engine->exit(leg.id).ok);
  // Filled at the broker only; the engine finds out when it checks the resting exit during the
  // record.
  dhan_live->fill(*orders_of(leg.id, "exit").at(0).broker_order_id, 104);
  EXPECT_THROW(engine->record_manual_exit(leg.id, 105), EngineError);
  EXPECT_EQ(orders_of(leg.id, "exit").size(), 1u);
  // The call throws, yet the fill it found is kept: the leg is closed by the real exit, with no
  // second one beside it.
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
}

// The recorded exit, the unanswered exit it supersedes and the leg it closes land in one commit: a
// reader looking after every commit never finds the exit complete beside a leg that still holds the
// position, or the superseded exit still working beside the closed leg.
TEST_F(EngineFixture, ManualExitRecordIsOneCommitWithItsLeg) {
  const Trade leg = open_leg("live");
  // The exit is sent but its answer is lost, so the engine cannot know whether the order exists.
  // It stays working in the ledger, which makes it the one the record has to supersede.
  dhan_live->set_script([](const OrderRequest&) { return ScriptedAdapter::Answer::lost; });
  engine->exit(leg.id);
  dhan_live->set_script({});
  ASSERT_EQ(orders_of(leg.id, "exit").size(), 1u);
  const TradeOrder unanswered = orders_of(leg.id, "exit").at(0);
  ASSERT_TRUE(unanswered.is_live_working());

  std::mutex mu;
  std::vector<std::string> torn;  // what a reader found between two writes
  int moments = 0;                // commits that showed the recorded exit
  // Runs on each commit and reads the ledger back as any other reader would, so a state spread
  // over two commits shows up as a torn one.
  const int listener = add_commit_listener(*ledger, [&](const std::vector<LedgerChange>&) {
    const auto t = ledger->get_trade(leg.id);
    bool recorded = false, superseded_working = false;
    for (const auto& o : ledger->orders_for(leg.id)) {
      // The default is a Json value and not a string, so a reason that is missing or of another
      // type compares unequal instead of throwing.
      recorded |= o.status == "complete" && o.raw.value("reason", Json()) == "manual_terminal_exit";
      superseded_working |= o.purpose == "exit" && o.is_live_working();
    }
    std::lock_guard g(mu);
    // Commits before the recorded exit appears may show the leg open and the old exit working,
    // which is right at that point.
    if (!recorded) return;
    ++moments;
    if (t->open_quantity != 0 || t->status != "closed") torn.push_back("the leg holds " + std::to_string(t->open_quantity));
    if (t->last_exit_reason != "manual_terminal_exit") torn.push_back("the leg has no exit reason");
    if (superseded_working) torn.push_back("the superseded exit still works");
  });
  const Json out = engine->record_manual_exit(leg.id, 105);
  // The listener holds references to locals of this test, so it is taken off before they are read
  // and go out of scope.
  remove_commit_listener(*ledger, listener);

  EXPECT_TRUE(out["ok"].get<bool>());
  EXPECT_EQ(out["trade"]["status"], "closed");
  // Without this, a listener that never saw the recorded exit would leave the list empty and the
  // test would pass having checked nothing.
  EXPECT_GE(moments, 1);
  // The text after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(torn.empty()) << torn.front();
  EXPECT_EQ(ledger->get_order(unanswered.id)->status, "cancelled");
  EXPECT_EQ(ledger->get_order(unanswered.id)->message, "Superseded by a manual exit record.");
}
