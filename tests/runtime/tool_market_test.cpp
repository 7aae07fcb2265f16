/*
 * Drives the market reads of the trading tools with ticks pushed into two feeds, one for each of
 * two accounts. The first account in ticked is the primary: its master and feed answer for
 * expiries, prices and the option chain, so a test that changes ticked or the registered accounts
 * changes where later reads go. Reading a price also subscribes the instrument and holds it, and
 * several tests count those holds. Lot sizing takes its margin from a replaceable margin function,
 * and the last tests read the row figures too, to show which calls reach a broker and that threads
 * can share it all.
 */
#include "runtime/market_fixture.h"
#include "support/test_paths.h"

#include "fakes/fake_http_server.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/span_margin.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <fstream>
#include <new>
#include <sstream>
#include <thread>

namespace velmora::testing_runtime {
namespace {

using engine::EngineError;
using runtime::WatchMove;

using ToolMarketTest = MarketFixture;

// Returns the refusal's sentence, or a marker text when nothing was thrown, so a call that wrongly
// succeeds cannot match an expected sentence. Exceptions of other types pass through and fail the
// test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const EngineError& e) {
    return e.what();
  }
  return "(no refusal)";
}

// Exchange and token must both match, since a key is the pair and not the token alone.
bool has_key(const std::vector<marketdata::FeedKey>& keys, const std::string& exchange, const std::string& token) {
  return std::find(keys.begin(), keys.end(), marketdata::FeedKey{exchange, token}) != keys.end();
}

TEST_F(ToolMarketTest, ExpiriesAndDefaultExpiryComeFromThePrimaryMaster) {
  EXPECT_EQ(market->expiries("NIFTY"), (std::vector<Date>{weekly, monthly}));
  struct Case {
    const char* underlying;
    std::optional<Date> expected;
  };
  const Case cases[] = {
      {"NIFTY", weekly},                  // the nearest weekly
      {"BANKNIFTY", date(2026, 12, 30)},  // monthly only: the first monthly
      {"CRUDEOIL", std::nullopt},         // futures only, no option expiry offered
      {"GOLD", std::nullopt},             // not listed at all
  };
  for (const auto& c : cases) EXPECT_EQ(market->default_expiry(c.underlying), c.expected) << c.underlying;

  // The clock decides what is still offered: after the weekly expiry only the monthly is left.
  clock.set(local_time(2026, 12, 23, 10, 0));
  EXPECT_EQ(market->default_expiry("NIFTY"), monthly);

  // With both accounts gone there is no primary to read from, and each read must answer empty,
  // none or false instead of throwing.
  engine->unregister_account(K1);
  engine->unregister_account(K2);
  EXPECT_TRUE(market->expiries("NIFTY").empty());
  EXPECT_EQ(market->default_expiry("NIFTY"), std::nullopt);
  EXPECT_TRUE(market->market_watch_moves().empty());
  EXPECT_EQ(market->price_of_contract(nifty(weekly, 24000, "CE")), std::nullopt);
  EXPECT_FALSE(market->feeds_ok());
}

// The numbers after the token are the price, its age in seconds and the previous close. Change is
// price less close: 24,010.5 - 23,900 = 110.5 for NIFTY and 80,000 - 80,500 = -500 for SENSEX. An
// old tick still gives its price and change and only loses its health.
TEST_F(ToolMarketTest, MarketWatchReadsReferencesWithHealthAndChangeAgainstThePreviousClose) {
  tick(*feed1, "NSE", "13", 24'010.5, 0, 23'900.0);   // NIFTY spot
  tick(*feed1, "BSE", "51", 80'000.0, 61, 80'500.0);  // SENSEX, a minute and a second old
  tick(*feed1, "MCX", "52001", 6'000.0, 0, 0.0);      // the nearest CRUDEOIL future; no usable close
  tick(*feed1, "MCX", "52002", 6'100.0, 0, 6'000.0);  // a later future is not the reference
  struct Want {
    const char* symbol;
    std::optional<double> price;
    bool healthy;
    std::optional<double> change;
  };
  const Want want[] = {
      {"NIFTY", 24'010.5, true, 110.5},
      {"SENSEX", 80'000.0, false, -500.0},
      {"BANKNIFTY", std::nullopt, false, std::nullopt},  // a reference, but no tick yet
      {"CRUDEOIL", 6'000.0, true, std::nullopt},
  };
  const auto moves = market->market_watch_moves();
  // Stops the test on a wrong count, because the loop below indexes want by the size of moves.
  ASSERT_EQ(moves.size(), std::size(want));
  for (std::size_t i = 0; i < moves.size(); ++i) {
    EXPECT_EQ(moves[i].symbol, want[i].symbol);
    EXPECT_EQ(moves[i].price, want[i].price) << want[i].symbol;
    EXPECT_EQ(moves[i].healthy, want[i].healthy) << want[i].symbol;
    EXPECT_EQ(moves[i].change, want[i].change) << want[i].symbol;
  }
  const auto plain = market->market_watch({"NIFTY", "GOLD"});
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0].price, 24'010.5);
  // NIFTY has a close on the feed, yet the plain watch leaves the change unset; only
  // market_watch_moves fills it in.
  EXPECT_EQ(plain[0].change, std::nullopt);
  EXPECT_EQ(plain[1].symbol, "GOLD");  // no reference instrument
  EXPECT_EQ(plain[1].price, std::nullopt);
  EXPECT_FALSE(plain[1].healthy);

  // The nearest future gives the underlying's price, so the 6,100 of the later one must not
  // appear.
  EXPECT_EQ(market->underlying_price("CRUDEOIL"), 6'000.0);
  EXPECT_EQ(market->underlying_price(""), std::nullopt);
  // The previous close, for display, of a contract that is not subscribed.
  EXPECT_EQ(market->close_of_contract(*master->future("CRUDEOIL", date(2027, 1, 19))), 6'000.0);
  // The nearest future ticked with a close of 0, which is treated as no close at all.
  EXPECT_EQ(market->close_of_contract(*master->future("CRUDEOIL", date(2026, 12, 18))), std::nullopt);
}

// A master freed and another made at the very same address: the watch reads the new one's
// reference, never an answer kept from the old one (a pointer into freed memory).
TEST_F(ToolMarketTest, AMasterReplacedAtTheSameAddressIsReadAfresh) {
  std::ifstream in(std::filesystem::path(velmora::test::data_dir()) / "runtime" / "dhan_instruments.csv");
  std::stringstream text;
  text << in.rdbuf();
  std::string moved = text.str();
  // The search includes the next column, so it finds the token field and not the same digits
  // elsewhere. Only the five digits of the token are then replaced.
  const auto at = moved.find("52001,FUTCOM");
  ASSERT_NE(at, std::string::npos);
  moved.replace(at, 5, "52009");  // the nearest CRUDEOIL future under another token
  // Both masters are built in this one buffer, which guarantees the equal address that heap
  // allocation would leave to chance. It is static so that it outlasts every pointer to it.
  alignas(marketdata::ContractMaster) static unsigned char storage[sizeof(marketdata::ContractMaster)];
  const auto make = [&](const std::string& csv) {
    auto* m = new (storage)
        marketdata::ContractMaster("Dhan", marketdata::parse_dhan_csv(csv, nullptr), date(2026, 12, 15));
    // The memory was not allocated with new, so the deleter runs the destructor and frees nothing.
    return std::shared_ptr<const marketdata::ContractMaster>(m, [](const marketdata::ContractMaster* p) {
      p->~ContractMaster();
    });
  };
  auto rt = engine->account(K1);
  ASSERT_TRUE(rt);
  const auto original = rt->master;
  // Both tokens get a price beforehand, so a read through either master finds a tick and 6,000 or
  // 7,000 names the token used.
  tick(*feed1, "MCX", "52001", 6'000.0);
  tick(*feed1, "MCX", "52009", 7'000.0);

  rt->master = make(text.str());
  EXPECT_EQ(market->market_watch({"CRUDEOIL"})[0].price, 6'000.0);
  // The reset cannot be folded into the next line: there the new master would be built over the
  // living one, and releasing the old pointer would then destroy the new object.
  rt->master.reset();        // the first is freed...
  rt->master = make(moved);  // ...and the second built in its place
  EXPECT_EQ(market->market_watch({"CRUDEOIL"})[0].price, 7'000.0);
  // Hands the account its own master back, which also ends the life of the one in the buffer.
  rt->master = original;
}

TEST_F(ToolMarketTest, PriceReadsSubscribeEachInstrumentOnceAndHoldIt) {
  const Contract& ce = nifty(weekly, 24'000, "CE");
  EXPECT_EQ(market->price_of_contract(ce), std::nullopt);  // just subscribed: nothing until its first tick
  // Repeats the reads that subscribe, so a subscription made on every read would pile up and show
  // in the release below.
  for (int round = 0; round < 10; ++round) {
    market->market_watch_moves();
    market->underlying_price("NIFTY");
    market->price_of_contract(ce);
  }
  tick(*feed1, "NFO", ce.token, 101.0);
  EXPECT_EQ(market->price_of_contract(ce), 101.0);
  EXPECT_EQ(market->held_subscriptions(), 5u);  // four references and the option

  // Each was subscribed exactly once: one release leaves nothing on the feed.
  const auto held = feed1->subscribed();
  EXPECT_EQ(held.size(), 5u);
  // The feed counts subscriptions for each key, so a key taken twice would still be listed after
  // this single release.
  for (const auto& key : held) feed1->unsubscribe({key});
  EXPECT_TRUE(feed1->subscribed().empty());

  // Another primary account takes its own subscription on its own feed.
  ticked = {K2};
  // The earlier hold on this option was on the first account's feed and must not count for this
  // one.
  market->price_of_contract(ce);
  EXPECT_TRUE(has_key(feed2->subscribed(), "NFO", ce.token));
  EXPECT_TRUE(feed1->subscribed().empty());

  // The same account registered again on a new feed object subscribes there once more.
  auto fresh = std::make_shared<marketdata::FeedService>("Dhan", [this] { return clock.epoch_s(); });
  // The account key stays the same and only the feed object differs, so a record of holds kept by
  // key alone would wrongly skip the new feed.
  engine->register_account(make_runtime(K2, "C2", fresh, live2));
  market->price_of_contract(ce);
  market->price_of_contract(ce);
  EXPECT_EQ(fresh->subscribed(), (std::vector<marketdata::FeedKey>{{"NFO", ce.token}}));
}

TEST_F(ToolMarketTest, ChainSelectionMarksDirtyAndFollowsThePrimaryAccount) {
  EXPECT_EQ(market->chain_view(), std::nullopt);
  EXPECT_TRUE(market->ladder().empty());
  tick(*feed1, "NSE", "13", 24'020.0);
  // A width of 2 means two strikes on each side of the money: five strikes with a call and a put
  // each, which gives the ladder of 10. The spot of 24,020 lies nearest to 24,000, so the strikes
  // run from 23,900 to 24,100 in steps of 50.
  market->select_chain("NIFTY", weekly, 2);
  EXPECT_TRUE(market->chain_dirty());
  EXPECT_EQ(market->spot(), 24'020.0);
  EXPECT_EQ(market->ladder().size(), 10u);
  EXPECT_EQ(market->chain_strikes(), (std::vector<double>{23'900, 23'950, 24'000, 24'050, 24'100}));
  EXPECT_TRUE(market->chain_dirty());  // reading the strikes leaves the flag

  // Building the view is what clears the dirty flag; a screen that read only the strikes or the
  // ladder would leave it set.
  auto view = market->chain_view();
  ASSERT_TRUE(view);
  EXPECT_FALSE(market->chain_dirty());
  EXPECT_EQ(view->atm, 24'000.0);
  EXPECT_EQ(view->lot_size, 75);
  market->mark_chain_dirty();
  EXPECT_TRUE(market->chain_dirty());

  // The first selected account changes: a new chain on its feed; the old one gave its window back.
  const auto old_chain = market->chain();
  // Confirms the old chain did hold subscriptions, so that the empty feed after the switch shows
  // they were given back.
  EXPECT_FALSE(feed1->subscribed().empty());
  ticked = {K2};
  // The spot has to reach the second feed before the selection, since the new chain finds its
  // middle strike there and not from the first feed's 24,020.
  tick(*feed2, "NSE", "13", 24'100.0);
  market->select_chain("NIFTY", monthly, 0);
  EXPECT_NE(market->chain(), old_chain);
  EXPECT_TRUE(feed1->subscribed().empty());
  EXPECT_TRUE(has_key(feed2->subscribed(), "NSE", "13"));
  EXPECT_TRUE(has_key(feed2->subscribed(), "NFO", nifty(monthly, 24'100, "PE").token));
  EXPECT_EQ(market->chain_view()->atm, 24'100.0);

  // The same primary again keeps its chain.
  const auto kept = market->chain();
  // Only the expiry and width change here, so the chain object is reused and its holders stay
  // valid.
  market->select_chain("NIFTY", weekly, 0);
  EXPECT_EQ(market->chain(), kept);

  // Without a runtime nothing is selected and nothing raises.
  ticked.clear();
  engine->unregister_account(K1);
  engine->unregister_account(K2);
  // With no account registered the call returns quietly and leaves the last chain in place.
  market->select_chain("BANKNIFTY", std::nullopt, 0);
  EXPECT_EQ(market->chain(), kept);
}

// Bought options are sized from their price, sold options and futures from the margin for one lot.
// Each case also states whether the calculator may be asked, so a right answer reached the wrong
// way still fails.
TEST_F(ToolMarketTest, LotsForSizesByLotsOrCapitalAndRefusesWithTheSentences) {
  const Contract ce = nifty(weekly, 24'000, "CE");
  const Contract fut = *master->future("NIFTY");
  // A derivative with a lot size of 1 counts as unresolved and is refused both in lots and in
  // capital, while an equity with a lot of 1 is sized normally.
  Contract one_lot_option = ce;
  one_lot_option.lot_size = 1;
  Contract equity;
  equity.exchange = "NSE";
  equity.token = "2885";
  equity.trading_symbol = "RELIANCE";
  equity.option_type = "EQ";
  equity.lot_size = 1;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string margin_head =
      "Order not placed: could not get the margin for one lot to size it from your capital -- ";

  struct Case {
    const char* name;
    Contract contract;
    const char* mode;
    std::optional<double> amount;
    std::optional<double> price;
    const char* direction;
    std::optional<double> margin;  // none: the calculator must not be asked
    std::int64_t lots;             // expected when no refusal
    std::string refusal;
  };
  const std::string small = runtime::CAPITAL_TOO_SMALL;
  // At 100 a lot of 75 costs 7,500, so 20,000 buys 2; at 300 it costs 22,500 and the order is
  // refused. By margin, 400,000 / 182,345.67 is about 2.19, so 2 lots. Fractions are cut, never
  // rounded up, and a zero or missing amount in lots mode gives 1.
  const Case cases[] = {
      {"lots in capitals with a blank", ce, "LOTS ", 2.9, {}, "buy", {}, 2, ""},
      {"zero lots", ce, "lots", 0.0, {}, "buy", {}, 1, ""},
      {"no amount", ce, "lots", std::nullopt, {}, "buy", {}, 1, ""},
      {"empty mode is lots", ce, "", 3.0, {}, "buy", {}, 3, ""},
      {"another mode takes the amount", one_lot_option, "units", 4.7, {}, "buy", {}, 4, ""},
      {"bought option, 20,000 at 100", ce, "capital", 20'000.0, 100.0, "buy", {}, 2, ""},
      {"bought option, 20,000 at 300", ce, "capital", 20'000.0, 300.0, "buy", {}, 0, small},
      {"bought option without a price", ce, "capital", 20'000.0, {}, "buy", {}, 0, runtime::CAPITAL_NEEDS_PRICE},
      {"capital that is no number", ce, "capital", nan, 100.0, "buy", {}, 0, small},
      {"a price that is no number", ce, "capital", 20'000.0, nan, "buy", {}, 0, runtime::CAPITAL_NEEDS_PRICE},
      {"sold option, capital below one lot's margin",
       ce,
       "capital",
       150'000.0,
       {},
       "SELL",
       182'345.67,
       0,
       "Capital 150,000 is less than the margin for one lot (182,346)."},
      {"sold option, two lots of margin", ce, "capital", 400'000.0, 1.0, "sell", 182'345.67, 2, ""},
      {"future bought goes by margin", fut, "capital", 400'000.0, 50.0, "buy", 182'345.67, 2, ""},
      {"margin not a number",
       ce,
       "capital",
       400'000.0,
       {},
       "sell",
       nan,
       0,
       margin_head + "the margin calculator gave no margin for " + ce.trading_symbol},
      {"margin of 0",
       fut,
       "capital",
       400'000.0,
       {},
       "buy",
       0.0,
       0,
       margin_head + "the margin calculator gave no margin for " + fut.trading_symbol},
      {"lot size 1 in lots", one_lot_option, "lots", 2.0, {}, "buy", {}, 0, runtime::LOT_SIZE_UNRESOLVED},
      {"lot size 1 in capital", one_lot_option, "capital", 9'000.0, 10.0, "buy", {}, 0, runtime::LOT_SIZE_UNRESOLVED},
      {"an equity of lot 1", equity, "lots", 5.0, {}, "buy", {}, 5, ""},
  };
  for (const auto& c : cases) {
    int asked = 0;
    // Stands in for the calculator and counts its calls. The -1 is returned only if a case that
    // expects no call makes one, and the count below then fails it.
    margin = [&](const Contract&, std::string_view) {
      ++asked;
      return c.margin.value_or(-1.0);
    };
    std::int64_t got = 0;
    const std::string refused =
        refusal([&] { got = market->lots_for(c.contract, c.mode, c.amount, c.price, c.direction); });
    if (c.refusal.empty()) {
      EXPECT_EQ(refused, "(no refusal)") << c.name;
      EXPECT_EQ(got, c.lots) << c.name;
    } else {
      // Checks only the beginning, because a margin refusal goes on with advice after the part
      // given in the table.
      EXPECT_EQ(refused.rfind(c.refusal, 0), 0u) << c.name << ": " << refused;
    }
    // Exactly one call where a margin is given, including the refused cases, and none where sizing
    // needs only the amount or the price.
    EXPECT_EQ(asked, c.margin ? 1 : 0) << c.name;
  }

  // Capital without a given price sizes from the contract's last price.
  tick(*feed1, "NFO", ce.token, 100.0);
  // No calculator is set now, so the 2 lots can come only from the ticked price: 20,000 / (100 x
  // 75), cut to a whole number.
  margin = nullptr;
  EXPECT_EQ(market->lots_for(ce, "capital", 20'000.0), 2);
}

// Halves round away from zero before grouping, so 999.5 gains a digit and a comma. The 1e20 case
// is beyond a 64-bit integer, so the digits must not pass through one.
TEST(GroupedWhole, RoundsAndGroupsByThree) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {{0, "0"},
                        {999.4, "999"},
                        {999.5, "1,000"},
                        {150'000, "150,000"},
                        {182'345.67, "182,346"},
                        {-1'234'567.0, "-1,234,567"},
                        {1e20, "100,000,000,000,000,000,000"}};
  for (const auto& c : cases) EXPECT_EQ(runtime::grouped_whole(c.value), c.text) << c.value;
}

// The real calculator client against a loopback calculator.
TEST_F(ToolMarketTest, LotsForAsksTheMarginCalculatorAndRefusesWhenItFails) {
  fakes::EnvGuard no_sandbox("VL_BROKER_SANDBOX", std::nullopt);
  // Atomic because the test changes it while the server's handler reads it to choose a reply.
  std::atomic<int> mode{0};
  fakes::FakeHttpServer server([&](const fakes::FakeRequest&) {
    fakes::FakeReply r;
    if (mode == 0) r.body = R"({"totalPositionMargin": 182345.67, "description": "ok"})";
    if (mode == 1) r.body = R"({"totalPositionMargin": 0, "description": "no margin"})";
    if (mode == 2) {
      r.body = "{}";
      r.delay_s = 5.0;  // never within the client's wait
    }
    return r;
  });
  marketdata::SpanCalculator::Options options;
  // Far shorter than the 5 second delay in the server, so the third call ends by timeout without
  // holding up the test.
  options.timeout_s = 0.3;
  marketdata::SpanCalculator span(server.origin(), options);
  margin = [&](const Contract& c, std::string_view d) { return span.margin_per_lot(c, d); };
  // A different contract for each mode, so that a margin remembered for one could not answer for
  // the next.
  const Contract ce = nifty(weekly, 24'000, "CE");
  const Contract pe = nifty(weekly, 24'000, "PE");
  const Contract fut = *master->future("NIFTY");

  EXPECT_EQ(refusal([&] { market->lots_for(ce, "capital", 150'000.0, std::nullopt, "sell"); }),
            "Capital 150,000 is less than the margin for one lot (182,346).");
  mode = 1;
  // The calculator did answer here, but a total of 0 is no margin to size from and is refused like
  // a failure.
  const std::string no_margin = refusal([&] { market->lots_for(pe, "capital", 150'000.0, std::nullopt, "sell"); });
  EXPECT_EQ(no_margin.rfind("Order not placed: could not get the margin for one lot to size it from your capital -- "
                            "the margin calculator gave no margin for " +
                                pe.trading_symbol,
                            0),
            0u)
      << no_margin;
  EXPECT_NE(no_margin.find(". Try again, or switch to Lots."), std::string::npos);
  mode = 2;
  // Neither price nor direction is given: a future is sized by margin, so this call still reaches
  // the silent server.
  const std::string silent = refusal([&] { market->lots_for(fut, "capital", 150'000.0); });
  EXPECT_NE(silent.find("the margin calculator did not answer ("), std::string::npos) << silent;
  server.stop();
}

// What the screens read on the GUI thread reaches no broker.
TEST_F(ToolMarketTest, GuiThreadReadsCallNoAdapter) {
  tick(*feed1, "NSE", "13", 24'000.0);
  // Places one paper order so the row reads below have something to show. The lambda is evaluated
  // as an argument, so its tick is on the feed before place runs.
  engine->place(
      [&] {
        engine::EntryIntent i;
        i.contract = nifty(weekly, 24'000, "CE");
        i.direction = "buy";
        i.lots = 1;
        i.settle_wait_s = 0.2;
        tick(*feed1, "NFO", i.contract.token, 100.0);
        return i;
      }(),
      std::vector<std::string>{K1}, "paper");
  // Taken after the order is placed, so only calls made by the reads can change the counts.
  const auto before1 = live1->all_calls(), before2 = live2->all_calls();

  market->select_chain("NIFTY", weekly, 3);
  market->chain_view();
  market->chain_strikes();
  market->spot();
  market->ladder();
  market->market_watch_moves();
  market->underlying_price("NIFTY");
  market->price_of_contract(nifty(weekly, 24'000, "CE"));
  market->close_of_contract(nifty(weekly, 24'000, "CE"));
  market->feeds_ok();
  const auto adjustments = rows->adjustment_rows();
  // Makes sure the reads work on a real leg; with an empty book they might reach no broker simply
  // for want of work.
  EXPECT_EQ(adjustments.size(), 1u);
  rows->book_rows();
  const auto positions = rows->position_rows();
  rows->order_rows();
  rows->open_leg_count();
  rows->unrealized_figures(&adjustments);
  rows->realized_figures(&positions);
  rows->total_pnl_figures(&positions);
  // Without an age limit the margin reads use what is already known and do not poll, as the
  // unchanged rms_calls shows.
  rows->margin_figures(std::nullopt);
  rows->margin_used_figures(std::nullopt);
  rows->margins_stale();
  rows->summary();

  EXPECT_EQ(live1->all_calls(), before1);
  EXPECT_EQ(live2->all_calls(), before2);
  EXPECT_EQ(live1->rms_calls.load(), 0);
  // A worker's poll is the only way to the broker.
  rows->margin_figures(60.0);
  // One poll covers both accounts, each asked once.
  EXPECT_EQ(live1->rms_calls.load(), 1);
  EXPECT_EQ(live2->rms_calls.load(), 1);
}

// Feed threads mark the chain dirty, a worker reselects the chain and polls margins, two screen
// threads read at once: every instrument still ends up subscribed once (run under ThreadSanitizer).
TEST_F(ToolMarketTest, ConcurrentReadsWorkersAndTicksStayConsistent) {
  live1->set_figures({100'000.0, 1'000.0});
  // This contract gets no tick, so each read of it must give no price, however the threads
  // interleave. It is also the instrument both screen threads race to subscribe first.
  const Contract bank = *master->contract("BANKNIFTY", date(2026, 12, 30), 53'100, "CE");
  tick(*feed1, "NSE", "13", 24'000.0);
  // Selected before the threads start, so the screens have a chain to read from their first round.
  market->select_chain("NIFTY", weekly, 2);
  std::atomic<bool> done{false};
  std::thread feed_thread([&] {
    for (int i = 0; !done; ++i) {
      tick(*feed1, "NFO", nifty(weekly, 24'000, "CE").token, 100.0 + i % 7);
      market->mark_chain_dirty();
    }
  });
  std::thread worker([&] {
    for (int i = 0; i < 200; ++i) {
      // Switching expiry on every round keeps replacing the chain's window while the screens read
      // it and ticks arrive.
      market->select_chain("NIFTY", i % 2 ? weekly : monthly, 2);
      // An age limit of 0 asks for fresh figures, while the screens pass none and only read what
      // the worker stored.
      rows->margin_figures(0.0);
      clock.advance_s(0.01);
    }
  });
  auto screen = [&] {
    for (int i = 0; i < 200; ++i) {
      market->chain_view();
      market->chain_strikes();
      market->market_watch_moves();
      EXPECT_EQ(market->price_of_contract(bank), std::nullopt);
      rows->margin_figures(std::nullopt);
      rows->adjustment_rows();
    }
  };
  // The same reads run on this thread and on the test's own, so the two screens contend with each
  // other as well as with the worker.
  std::thread second_screen(screen);
  screen();
  worker.join();
  second_screen.join();
  // The feed stops last, so ticks and dirty marks keep coming for as long as the worker or a
  // screen is running.
  done = true;
  feed_thread.join();

  EXPECT_GE(live1->rms_calls.load(), 1);
  // The four reference instruments and the BANKNIFTY option; the chain's own window is not part of
  // this count.
  EXPECT_EQ(market->held_subscriptions(), 5u);
  // One release must be enough. Had both screens subscribed the option in the race, the key would
  // still be listed.
  feed1->unsubscribe({{bank.exchange, bank.token}});
  EXPECT_FALSE(has_key(feed1->subscribed(), bank.exchange, bank.token));
  ASSERT_TRUE(market->chain_view());
}

}  // namespace
}  // namespace velmora::testing_runtime
