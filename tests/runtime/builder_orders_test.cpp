// The strategy builder on the options terminal's service: its reads of the primary account's
// master and feed, and the placement of its legs on the kit's two accounts: BUY legs first, each
// leg on its own expiry, a leg that is not listed refused alone, and typed figures that are not
// numbers refusing the whole sheet before anything is sent.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "runtime/tool_market.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::runtime_kit {
namespace {

using builder::BuilderLeg;

marketdata::Date day(int y, unsigned m, unsigned d) {
  return marketdata::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// The unlisted date lies between the two listed ones, so a lookup that settled for the nearest
// expiry instead of an exact match would show up in the tests.
const marketdata::Date WEEKLY = day(2030, 1, 3);
const marketdata::Date MONTHLY = day(2030, 1, 31);
const marketdata::Date UNLISTED = day(2030, 1, 10);

// The key is made of the strike cut to an integer, the right and the side, so a 24100 CE sell gets
// "leg-24100CEsell". The expiry is not part of it: two legs that differ only there share a key,
// and a test that tells its legs apart by key has to vary something else.
BuilderLeg leg(const marketdata::Date& expiry, double strike, const std::string& right, const std::string& side,
               int lots = 1) {
  BuilderLeg l;
  l.key = "leg-" + std::to_string(static_cast<int>(strike)) + right + side;
  l.expiry = expiry;
  l.strike = strike;
  l.right = right;
  l.side = side;
  l.lots = lots;
  return l;
}

class BuilderOrders : public ::testing::Test {
 protected:
  void SetUp() override {
    // The kit's constructor stores no session for Zerodha, so it is added before the accounts are
    // synced. The sync then registers two keys out of the kit's sessions: the Sharekhan account
    // and the session of an account outside the sign-in's list stay out.
    kit.connect("Zerodha", "ZR1234");
    svc = kit.service();
    sig.watch(*svc);
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  }

  // A price on both accounts' feeds for the listed contract of the leg.
  void price(const BuilderLeg& l, double ltp = 100.0) {
    // The contract is looked up once through the service and its token is ticked on both feeds.
    // That works while the kit's token_prefix is empty, because both masters then carry the same
    // tokens. A leg that is not listed fails the assertion, which leaves this helper but not the
    // calling test.
    auto c = svc->builder_contract("NIFTY", l.expiry, l.strike, l.right);
    ASSERT_TRUE(c) << l.strike << l.right;
    for (const char* key : {DHAN, ZERODHA}) kit.tick(key, c->exchange, c->token, ltp);
  }

  // Scripts only the adapters the factory has handed out so far, so it is called after the mode
  // and the accounts are chosen. The send is logged before `during` runs, which means an order
  // held at a gate is already in the log.
  void script(std::function<void()> during = {}) {
    for (const auto& c : kit.adapter_calls()) {
      c.adapter->set_script([this, account = c.account_key, during](const engine::OrderRequest& r) {
        log.add(account, r);
        if (during) during();
        return fakes::ScriptedAdapter::Answer::accept;
      });
    }
  }

  std::size_t adapter_places() const {
    std::size_t n = 0;
    for (const auto& c : kit.adapter_calls()) n += c.adapter->placed();
    return n;
  }

  // Members are destroyed in reverse order: the service goes first, while the log, the signal
  // recorder and the kit that its callbacks point into still exist.
  Kit kit;
  Signals sig;
  SendLog log;
  std::unique_ptr<runtime::WendrelService> svc;
};

TEST(BuilderIntent, OnlyATypedLimitPriceIsSentAndTheLegsOwnExpiryIsScoped) {
  // `price` is what the intent must carry; 0 means that no price was typed for it.
  struct Case {
    std::string order_type;
    std::string price_text;
    bool touched;
    double price;
  };
  const std::vector<Case> cases = {
      {"MARKET", "101.5", true, 0},    // the box's number never prices a MARKET leg
      {"MARKET", "", false, 0},        //
      {"LIMIT", "1,000", true, 1000},  // digit groups read as the trader means them
      {"LIMIT", "1,00,000", true, 100000},
      {"LIMIT", " 88.5 ", true, 88.5},
      {"LIMIT", "95", false, 0},  // the live price on show, not a typed one
      {"LIMIT", "", true, 0},
  };
  marketdata::Contract contract;
  contract.token = "60025";
  contract.lot_size = 75;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_type + " '" + c.price_text + "' touched " + std::to_string(c.touched));
    // The intent keeps lots as lots: 3 stays 3 here although the contract's lot size is 75. The
    // multiplication shows up later, in the quantity of the placed trade.
    BuilderLeg l = leg(WEEKLY, 24100, "CE", "sell", 3);
    l.product_type = "NRML";
    l.order_type = c.order_type;
    l.price_text = c.price_text;
    l.price_touched = c.touched;
    // The figures and units are typed as on the page and must come out normalised: "%" as
    // "percent", "MTM" as "mtm", and "2,500" as 2500.
    l.sl = "12.5";
    l.sl_unit = "%";
    l.target = "2,500";
    l.target_unit = "MTM";
    const auto intent = runtime::builder_intent("NIFTY", l, contract);
    EXPECT_EQ(intent.contract.token, "60025");
    EXPECT_EQ(intent.direction, "sell");
    EXPECT_EQ(intent.lots, 3);
    EXPECT_EQ(intent.product_type, "NRML");
    EXPECT_EQ(intent.order_type, c.order_type);
    EXPECT_DOUBLE_EQ(intent.price, c.price);
    EXPECT_DOUBLE_EQ(intent.trigger_price, 0.0);
    EXPECT_DOUBLE_EQ(intent.controls.sl, 12.5);
    EXPECT_EQ(intent.controls.sl_unit, "percent");
    EXPECT_DOUBLE_EQ(intent.controls.target, 2500);
    EXPECT_EQ(intent.controls.target_unit, "mtm");
    EXPECT_EQ(intent.source, "wendrel_strategy_builder_v1");
    // The whole object is compared, so an extra key in `raw` would fail this as surely as a wrong
    // date.
    EXPECT_EQ(intent.raw, (engine::Json{{"expiry_scope", "EXPIRY:2030-01-03"}}));
  }
}

TEST(BuilderRefusal, TypedFiguresMustBeEmptyOrNumbers) {
  struct Case {
    std::string order_type;
    bool touched;
    std::string price, sl, target;
    // Empty when the sheet may go out, otherwise the exact text the refusal must have.
    std::optional<std::string> notice;
  };
  // The check is about form, not range: "0", "-5" and "1e2" pass. A comma must leave a last group
  // of three digits, so "1,00,000" passes while "10,00" and "1,0000" do not. "9O" and "1O0"
  // contain the letter O.
  const std::vector<Case> cases = {
      {"MARKET", false, "", "", "", std::nullopt},
      {"LIMIT", true, "1,000", " 20 ", "1,00,000", std::nullopt},
      {"LIMIT", true, "0", "-5", "1e2", std::nullopt},
      {"MARKET", true, "abc", "", "", std::nullopt},  // a MARKET leg's price box is never read
      {"LIMIT", false, "abc", "", "", std::nullopt},  // nor an untouched one
      {"LIMIT", true, "  ", "", "", std::nullopt},    // none: the engine asks for the price itself
      {"LIMIT", true, "9O", "", "", "Not placed: 24100 CE: Price \"9O\" is not a number."},
      {"MARKET", false, "", "1O0", "", "Not placed: 24100 CE: SL \"1O0\" is not a number."},
      {"MARKET", false, "", "", "10,00", "Not placed: 24100 CE: Target \"10,00\" is not a number."},
      {"MARKET", false, "", "1,0000", "", "Not placed: 24100 CE: SL \"1,0000\" is not a number."},
      {"MARKET", false, "", "12.5%", "", "Not placed: 24100 CE: SL \"12.5%\" is not a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.order_type + " '" + c.price + "' '" + c.sl + "' '" + c.target + "'");
    // A valid leg goes first, so the refusal has to look past it and name the strike and right of
    // the leg that is at fault.
    BuilderLeg good = leg(MONTHLY, 24000, "PE", "buy");
    BuilderLeg l = leg(MONTHLY, 24100, "CE", "sell");
    l.order_type = c.order_type;
    l.price_touched = c.touched;
    l.price_text = c.price;
    l.sl = c.sl;
    l.target = c.target;
    EXPECT_EQ(runtime::builder_order_refusal({good, l}), c.notice);
  }
  // `_num` reads digit groups as the strict check does, so what passes is never placed as 0.
  for (const char* text : {"1,000", "1,00,000", "12,345.5"})
    EXPECT_GT(runtime::DiscretionaryAppService::_num(text), 999.0) << text;
  // The side goes through the same check: "short" is refused by name even though the leg has no
  // typed figures.
  EXPECT_EQ(runtime::builder_order_refusal({leg(MONTHLY, 24000, "PE", "short")}),
            "Not placed: 24000 PE: side \"short\" is not buy or sell.");
}

TEST_F(BuilderOrders, ReadsAnswerFromThePrimaryMasterAndFeed) {
  EXPECT_EQ(svc->builder_expiries("NIFTY"), (std::vector<marketdata::Date>{WEEKLY, MONTHLY}));
  EXPECT_TRUE(svc->builder_expiries("NOSUCH").empty());
  const std::vector<double> strikes = {24000, 24050, 24100, 24150, 24200, 24250, 24300, 24350, 24400, 24450};
  EXPECT_EQ(svc->builder_ladder("NIFTY", WEEKLY), strikes);
  EXPECT_TRUE(svc->builder_ladder("NIFTY", UNLISTED).empty());
  EXPECT_DOUBLE_EQ(svc->builder_step("NIFTY", MONTHLY), 50.0);
  // BANKNIFTY's expiry here is 30 January, a day before the NIFTY monthly, and its step and lot
  // size differ too, so an answer taken from the wrong underlying would not match.
  EXPECT_DOUBLE_EQ(svc->builder_step("BANKNIFTY", day(2030, 1, 30)), 100.0);
  EXPECT_EQ(svc->builder_lot_size("NIFTY", MONTHLY), 75);
  EXPECT_EQ(svc->builder_lot_size("BANKNIFTY", day(2030, 1, 30)), 30);
  // A lot size of 0 is the answer for an expiry that has no contracts.
  EXPECT_EQ(svc->builder_lot_size("NIFTY", UNLISTED), 0);

  const auto ce = svc->builder_contract("NIFTY", MONTHLY, 24100, "CE");
  ASSERT_TRUE(ce);
  EXPECT_EQ(ce->token, "60025");
  EXPECT_EQ(svc->builder_contract("NIFTY", WEEKLY, 24100, "PE")->token, "60006");
  // Each row is wrong in a single field: the expiry, a strike halfway between 24100 and 24150, a
  // right that is no option, and a right in lower case. The lookup therefore has to match exactly,
  // without rounding or folding case.
  for (const auto& [expiry, strike, right] : std::vector<std::tuple<marketdata::Date, double, std::string>>{
           {UNLISTED, 24100, "CE"}, {MONTHLY, 24125, "CE"}, {MONTHLY, 24100, "FUT"}, {MONTHLY, 24100, "ce"}})
    EXPECT_FALSE(svc->builder_contract("NIFTY", expiry, strike, right)) << strike << right;

  // Nothing until a tick above 0 arrives on the primary feed; another account's tick is not read.
  EXPECT_EQ(svc->builder_price(*ce), std::nullopt);
  kit.tick(ZERODHA, ce->exchange, ce->token, 130.0);
  EXPECT_EQ(svc->builder_price(*ce), std::nullopt);
  kit.tick(DHAN, ce->exchange, ce->token, 0.0);
  EXPECT_EQ(svc->builder_price(*ce), std::nullopt);
  kit.tick(DHAN, ce->exchange, ce->token, 125.5);
  EXPECT_EQ(svc->builder_price(*ce), 125.5);

  auto rt = svc->_primary();
  ASSERT_TRUE(rt);
  // The spot is read from the underlying's reference contract in the master, so the tick that
  // makes it appear must carry that contract's exchange and token.
  const marketdata::Contract* ref = rt->master->reference("NIFTY", svc->market().today());
  ASSERT_TRUE(ref);
  EXPECT_EQ(svc->builder_spot("NIFTY"), std::nullopt);
  kit.tick(DHAN, ref->exchange, ref->token, 24120.0);
  EXPECT_EQ(svc->builder_spot("NIFTY"), 24120.0);
  EXPECT_EQ(svc->builder_spot("NOSUCH"), std::nullopt);
}

// The page reads on every repaint: after the first read of an instrument nothing is subscribed again.
TEST_F(BuilderOrders, RepeatedReadsHoldOneSubscriptionPerInstrument) {
  auto rt = svc->_primary();
  ASSERT_TRUE(rt && rt->feed);
  const auto ce = svc->builder_contract("NIFTY", MONTHLY, 24100, "CE");
  const auto pe = svc->builder_contract("NIFTY", WEEKLY, 24200, "PE");
  ASSERT_TRUE(ce && pe);
  // Both counts are taken after the contract lookups and before the first price read, so the
  // difference below belongs to the reads in the loop alone.
  const std::size_t before = svc->market().held_subscriptions();
  const auto feed_before = rt->feed->subscribed().size();
  // These 350 calls may add three subscriptions. The ladder, step, lot size and expiries are
  // answered without adding one.
  for (int i = 0; i < 50; ++i) {
    svc->builder_price(*ce);
    svc->builder_price(*pe);
    svc->builder_spot("NIFTY");
    svc->builder_ladder("NIFTY", MONTHLY);
    svc->builder_step("NIFTY", MONTHLY);
    svc->builder_lot_size("NIFTY", MONTHLY);
    svc->builder_expiries("NIFTY");
  }
  // Two options and the underlying's reference, once each.
  EXPECT_EQ(svc->market().held_subscriptions(), before + 3);
  const auto held = rt->feed->subscribed();
  EXPECT_EQ(held.size(), feed_before + 3);
  // Each was counted on the feed once: one release each leaves nothing.
  for (const auto& key : held) rt->feed->unsubscribe({key});
  // `held` also contains whatever the feed had before the loop, so those keys too must have been
  // counted just once for the set to end up empty.
  EXPECT_TRUE(rt->feed->subscribed().empty());
}

TEST_F(BuilderOrders, WithoutAnAccountTheReadsGiveTheirEmptyAnswers) {
  Kit bare;
  // Unlike SetUp, this test does not call sync_accounts, so the service has no primary account to
  // read from.
  auto lone = bare.service();  // no session: nothing registers
  ASSERT_TRUE(lone->registered_keys().empty());
  EXPECT_TRUE(lone->builder_expiries("NIFTY").empty());
  EXPECT_TRUE(lone->builder_ladder("NIFTY", MONTHLY).empty());
  // The step is the one read with a usable default: 50 without a master, where the others answer
  // empty, 0 or nullopt.
  EXPECT_DOUBLE_EQ(lone->builder_step("NIFTY", MONTHLY), 50.0);
  EXPECT_EQ(lone->builder_lot_size("NIFTY", MONTHLY), 0);
  EXPECT_FALSE(lone->builder_contract("NIFTY", MONTHLY, 24100, "CE"));
  EXPECT_EQ(lone->builder_spot("NIFTY"), std::nullopt);
  marketdata::Contract c;
  c.exchange = "NSE";
  c.token = "60025";
  EXPECT_EQ(lone->builder_price(c), std::nullopt);
  // Asking for a price with no account must not leave a subscription behind either.
  EXPECT_EQ(lone->market().held_subscriptions(), 0u);
}

// The sheet is given as sell, unlisted buy, buy, sell and must come back as both buys, then both
// sells, each pair in its given order. The unlisted leg keeps its place in the results with a
// message and no accounts, and the legs after it still go out.
TEST_F(BuilderOrders, BuyLegsFirstEachOnItsOwnExpiryAndAnUnlistedLegIsRefusedAlone) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  BuilderLeg sold = leg(WEEKLY, 24100, "CE", "sell");
  BuilderLeg lost = leg(UNLISTED, 24200, "CE", "buy");
  BuilderLeg limit = leg(MONTHLY, 24000, "PE", "buy", 2);
  limit.order_type = "LIMIT";
  limit.price_text = "1,000";
  limit.price_touched = true;
  BuilderLeg market = leg(MONTHLY, 24300, "PE", "sell");
  market.price_text = "5";  // typed, but a MARKET leg is priced by the engine from the last price
  market.price_touched = true;
  // The unlisted leg is left out because price() asserts that the contract exists.
  for (const auto& l : {sold, limit, market}) price(l);
  script();
  const int staged_before = sig.count("staged");

  const auto results = svc->place_builder_legs("NIFTY", {sold, lost, limit, market});

  ASSERT_EQ(results.size(), 4u);
  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r.leg.key);
  EXPECT_EQ(order, (std::vector<std::string>{lost.key, limit.key, sold.key, market.key}));
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].message, "That contract is not in the master.");
  EXPECT_TRUE(results[0].accounts.empty());
  const std::map<std::string, std::string> scope = {
      {limit.key, "EXPIRY:2030-01-31"}, {sold.key, "EXPIRY:2030-01-03"}, {market.key, "EXPIRY:2030-01-31"}};
  for (std::size_t i = 1; i < results.size(); ++i) {
    const auto& r = results[i];
    EXPECT_TRUE(r.ok) << r.leg.key << ": " << r.message;
    ASSERT_EQ(r.accounts.size(), 2u);
    EXPECT_EQ(r.accounts[0].account_key, DHAN);
    EXPECT_EQ(r.accounts[1].account_key, ZERODHA);
    for (const auto& a : r.accounts) {
      ASSERT_TRUE(a.trade);
      EXPECT_EQ(a.trade->mode, "live");
      EXPECT_EQ(a.trade->direction, r.leg.side);
      // The two-lot leg must become 150 units, the others 75.
      EXPECT_EQ(a.trade->quantity, r.leg.lots * 75);
      EXPECT_EQ(a.trade->raw.value("expiry_scope", ""), scope.at(r.leg.key));
      EXPECT_EQ(a.trade->raw.value("source", ""), "wendrel_strategy_builder_v1");
    }
  }

  const auto sends = log.copy();
  // Three listed legs at two accounts make six sends.
  ASSERT_EQ(sends.size(), 6u);
  // The accounts of one leg are asked in parallel, so their order within a leg is not fixed.
  // Comparing the last buy with the first sell holds either way: the buys should fill places 0 and
  // 1, the sells 2 to 5.
  std::size_t last_buy = 0, first_sell = sends.size();
  const auto limit_token = svc->builder_contract("NIFTY", MONTHLY, 24000, "PE")->token;
  const auto market_token = svc->builder_contract("NIFTY", MONTHLY, 24300, "PE")->token;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (sends[i].direction == "buy") last_buy = i;
    if (sends[i].direction == "sell") first_sell = std::min(first_sell, i);
    if (sends[i].token == limit_token) {
      EXPECT_EQ(sends[i].order_type, "LIMIT");
      EXPECT_DOUBLE_EQ(sends[i].price, 1000.0);
    }
    if (sends[i].token == market_token) {
      // The feed's last price is 100. A bound of 90 leaves room for the engine to price off it,
      // yet fails if the typed 5 was used.
      EXPECT_GT(sends[i].price, 90.0);
    }
  }
  EXPECT_LT(last_buy, first_sell);
  // The sheet is the page's: the service neither keeps the legs nor tells the basket's screens.
  EXPECT_EQ(sig.count("staged"), staged_before);
  EXPECT_TRUE(svc->staged().empty());
}

TEST_F(BuilderOrders, PaperLegsOnBothAccountsAndRefusalsBeforeTheFanOut) {
  svc->set_mode("paper");
  svc->set_selected_keys({DHAN, ZERODHA});
  BuilderLeg sold = leg(MONTHLY, 24200, "CE", "sell");
  BuilderLeg bought = leg(MONTHLY, 24100, "CE", "buy");
  price(sold, 80.0);
  price(bought, 120.0);

  const auto results = svc->place_builder_legs("NIFTY", {sold, bought});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].leg.key, bought.key);
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok) << r.leg.key << ": " << r.message;
    ASSERT_EQ(r.accounts.size(), 2u);
    for (const auto& a : r.accounts) {
      ASSERT_TRUE(a.trade);
      EXPECT_EQ(a.trade->mode, "paper");
    }
  }
  // Two legs on two accounts give four trades, and no adapter was asked to place one.
  EXPECT_EQ(svc->ledger().trades().size(), 4u);
  EXPECT_EQ(adapter_places(), 0u);

  // The kill switch refuses every leg before a broker is asked; nothing raises.
  svc->engine().activate_kill_switch();
  const auto refused = svc->place_builder_legs("NIFTY", {sold, bought});
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Kill switch is active for Wendrel today.");
    EXPECT_TRUE(r.accounts.empty());
  }
  EXPECT_EQ(svc->ledger().trades().size(), 4u);
  // An empty sheet gives an empty result, not a refusal, even with the kill switch on.
  EXPECT_TRUE(svc->place_builder_legs("NIFTY", {}).empty());
}

TEST_F(BuilderOrders, ATypedFigureThatIsNotANumberSendsNothingOfTheSheet) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  BuilderLeg fine = leg(MONTHLY, 24100, "CE", "buy");
  BuilderLeg bad = leg(MONTHLY, 24200, "CE", "sell");
  bad.sl = "abc";
  price(fine);
  price(bad);
  script();

  // The faulty leg is passed first, yet the results still come back with the buy on top. Both rows
  // carry the same message, so the valid leg also tells which leg held the sheet back.
  const auto results = svc->place_builder_legs("NIFTY", {bad, fine});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].leg.key, fine.key);
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Not placed: 24200 CE: SL \"abc\" is not a number.");
    EXPECT_TRUE(r.accounts.empty());
  }
  EXPECT_EQ(adapter_places(), 0u);
  EXPECT_TRUE(svc->ledger().trades().empty());
}

// The page runs one placement at a time; should a second call still arrive while one is out, it
// sends nothing rather than the same legs again.
TEST_F(BuilderOrders, ASecondPlacementWhileOneRunsSendsNothing) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  BuilderLeg bought = leg(MONTHLY, 24350, "CE", "buy");
  price(bought);
  Gate broker;
  // The gate is closed before the worker starts; otherwise the orders could pass through and the
  // placement be over before the second call is made.
  broker.close();
  script([&] { broker.pass(); });

  std::vector<runtime::BuilderLegResult> results;
  // The worker has its own copy of the legs, and `results` is not read here until the worker has
  // been joined.
  std::thread worker([&, copy = std::vector<BuilderLeg>{bought}] { results = svc->place_builder_legs("NIFTY", copy); });
  // Declared after the gate and the thread, so it is destroyed before them. If an assertion
  // returns early, it opens the gate and joins; destroying a thread that is still joinable would
  // end the whole test program.
  JoinAfterOpening join{broker, worker};
  // Two waiters mean that the single leg has reached both accounts, so the first placement is
  // certainly under way.
  ASSERT_TRUE(broker.wait_for_waiters(2));
  EXPECT_TRUE(svc->placing_builder_legs());

  // Made on the test's own thread while the gate is closed, so it has to return at once; waiting
  // for the first placement would hang the test.
  const auto second = svc->place_builder_legs("NIFTY", {bought});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].ok);
  EXPECT_EQ(second[0].message, runtime::BUILDER_ALREADY_PLACING);
  EXPECT_TRUE(second[0].accounts.empty());

  broker.open();
  worker.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].ok) << results[0].message;
  // Two orders, one per account; four would mean that the second call had sent the leg again.
  EXPECT_EQ(adapter_places(), 2u);
  EXPECT_FALSE(svc->placing_builder_legs());
}

// As with the basket: an Exit All begun while the sheet goes out stops its later legs.
TEST_F(BuilderOrders, AnExitAllBegunWhileTheLegsGoOutStopsTheLaterOnes) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  BuilderLeg bought = leg(MONTHLY, 24350, "CE", "buy");
  BuilderLeg sold = leg(MONTHLY, 24350, "PE", "sell");
  price(bought);
  price(sold);
  Gate broker;
  broker.close();
  script([&] { broker.pass(); });
  std::vector<runtime::BuilderLegResult> results;
  std::thread worker(
      [&, copy = std::vector<BuilderLeg>{bought, sold}] { results = svc->place_builder_legs("NIFTY", copy); });
  JoinAfterOpening join{broker, worker};
  ASSERT_TRUE(broker.wait_for_waiters(2));  // the bought leg, held at both accounts
  // The exit has to begin while the bought leg is still held. With the gate already open, the sold
  // leg could go out before the engine had counted the exit.
  SquareOff square_off(svc->engine(), "live");
  ASSERT_TRUE(square_off.begun());
  broker.open();
  worker.join();
  // Waits for the exit's thread to finish, so the ledger below is read after it has dealt with the
  // bought leg.
  square_off.result();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok) << results[0].message;
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].message, runtime::STOPPED_BY_EXIT_ALL);
  EXPECT_TRUE(results[1].accounts.empty());
  // The bought leg was accepted after the exit had begun and still must not stay open.
  EXPECT_TRUE(svc->ledger().open_trades("wendrel", std::string("live")).empty());
}

}  // namespace
}  // namespace velmora::runtime_kit
