// The options terminal's staging basket: staging from the chain, the entry each leg becomes, and
// placing the basket on the kit's two live accounts (call-recording adapters) in the order that
// keeps margin: every BUY leg before the first SELL leg.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/tool_rows.h"
#include "runtime/tool_market.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::runtime_kit {
namespace {

using runtime::StagedLeg;

marketdata::Date day(int y, unsigned m, unsigned d) {
  return marketdata::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

const marketdata::Date MONTHLY = day(2030, 1, 31);
const marketdata::Date WEEKLY = day(2030, 1, 3);

class Basket : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.connect("Zerodha", "ZR1234");
    svc = kit.service();
    sig.watch(*svc);
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  }

  void chain(std::optional<marketdata::Date> expiry = MONTHLY) { svc->market().select_chain("NIFTY", expiry); }

  // Stages a leg of the monthly chain and gives every account's feed a price for it.
  std::shared_ptr<StagedLeg> stage_priced(double strike, const std::string& type, const std::string& direction,
                                          std::int64_t lots = 1) {
    auto leg = svc->stage(strike, type, direction, lots);
    EXPECT_TRUE(leg) << strike << type;
    if (leg)
      for (const char* key : {DHAN, ZERODHA}) kit.tick(key, leg->contract.exchange, leg->contract.token, 100.0);
    return leg;
  }

  // Routes each live adapter's placements through `answer` after logging them.
  void script(std::function<fakes::ScriptedAdapter::Answer(const std::string& account, const engine::OrderRequest&)>
                  answer = {}) {
    for (const auto& c : kit.adapter_calls()) {
      c.adapter->set_script([this, account = c.account_key, answer](const engine::OrderRequest& r) {
        log.add(account, r);
        return answer ? answer(account, r) : fakes::ScriptedAdapter::Answer::accept;
      });
    }
  }

  std::size_t adapter_places() const {
    std::size_t n = 0;
    for (const auto& c : kit.adapter_calls()) n += c.adapter->placed();
    return n;
  }

  std::vector<std::string> staged_keys() const {
    std::vector<std::string> out;
    for (const auto& l : svc->staged()) out.push_back(l->key);
    return out;
  }

  Kit kit;
  Signals sig;
  SendLog log;
  std::unique_ptr<runtime::WendrelService> svc;
};

TEST(BasketKeys, StrikesAndUnitWordsReadAsTheScreensWriteThem) {
  const std::vector<std::pair<double, std::string>> strikes = {
      {24500, "24500"}, {24512.5, "24512.5"}, {0.5, "0.5"}, {100000, "100000"}};
  for (const auto& [strike, text] : strikes) EXPECT_EQ(runtime::strike_text(strike), text) << strike;
  EXPECT_EQ(runtime::staged_key("NIFTY", MONTHLY, 24512.5, "PE"), "NIFTY|2030-01-31|24512.5|PE");

  const std::vector<std::pair<std::string, std::string>> units = {
      {"PTS", "points"}, {"%", "percent"},  {"MTM", "mtm"},    {"ABS", "absolute"},
      {"", "points"},    {"pts", "points"}, {"mtm", "points"}, {"PERCENT", "points"}};
  for (const auto& [word, unit] : units) EXPECT_EQ(runtime::basket_unit(word), unit) << "'" << word << "'";
}

TEST(BasketIntent, TypedFiguresAreReadLenientlyInTheLegsUnits) {
  struct Case {
    std::string order_type, limit, sl, sl_unit, target, target_unit;
    double price, stop;
    std::string stop_unit;
    double goal;
    std::string goal_unit;
  };
  const std::vector<Case> cases = {
      // A MARKET leg whose limit box still holds a number sends it; the engine ignores it there.
      {"MARKET", "101.5", "", "PTS", "", "PTS", 101.5, 0, "points", 0, "points"},
      {"LIMIT", "1,000", "12.5", "%", "40", "ABS", 1000, 12.5, "percent", 40, "absolute"},
      {"LIMIT", "abc", "ten", "%", "2,500", "MTM", 0, 0, "percent", 2500, "mtm"},
      {"MARKET", "", " 20 ", "Points", "30", "", 0, 20, "points", 30, "points"},
  };
  for (const auto& c : cases) {
    StagedLeg leg;
    leg.expiry = MONTHLY;
    leg.contract.token = "60025";
    leg.direction = "sell";
    leg.lots = 3;
    leg.product_type = "NRML";
    leg.order_type = c.order_type;
    leg.limit_price = c.limit;
    leg.sl = c.sl;
    leg.sl_unit = c.sl_unit;
    leg.target = c.target;
    leg.target_unit = c.target_unit;
    const auto intent = runtime::entry_intent(leg);
    SCOPED_TRACE(c.order_type + " '" + c.limit + "' '" + c.sl + "' " + c.sl_unit);
    EXPECT_EQ(intent.contract.token, "60025");
    EXPECT_EQ(intent.direction, "sell");
    EXPECT_EQ(intent.lots, 3);
    EXPECT_EQ(intent.product_type, "NRML");
    EXPECT_EQ(intent.order_type, c.order_type);
    EXPECT_DOUBLE_EQ(intent.price, c.price);
    EXPECT_DOUBLE_EQ(intent.trigger_price, 0.0);
    EXPECT_DOUBLE_EQ(intent.controls.sl, c.stop);
    EXPECT_EQ(intent.controls.sl_unit, c.stop_unit);
    EXPECT_DOUBLE_EQ(intent.controls.target, c.goal);
    EXPECT_EQ(intent.controls.target_unit, c.goal_unit);
    EXPECT_DOUBLE_EQ(intent.controls.tsl, 0.0);
    EXPECT_DOUBLE_EQ(intent.controls.t2c, 0.0);
    EXPECT_FALSE(intent.controls.lock_trail_enabled());
    EXPECT_EQ(intent.source, "wendrel_terminal_v1");
    EXPECT_TRUE(intent.user_order_id.empty());
    EXPECT_EQ(intent.raw, (engine::Json{{"expiry_scope", "EXPIRY:2030-01-31"}}));
  }
}

TEST_F(Basket, StagingRefusesQuietlyWithoutAListedStrikeOfADatedChain) {
  EXPECT_FALSE(svc->stage(24100, "CE", "buy"));  // no chain yet
  EXPECT_FALSE(svc->staged_at(24100, "CE"));
  chain(std::nullopt);
  EXPECT_FALSE(svc->stage(24100, "CE", "buy"));  // a chain without an expiry
  chain();
  const std::vector<std::tuple<double, std::string, std::string>> refused = {
      {24125, "CE", "buy"},  // between listed strikes
      {30000, "PE", "sell"}, {24100, "FUT", "buy"}, {24100, "ce", "buy"}, {24100, "CE", "BUY"}, {24100, "CE", ""},
  };
  for (const auto& [strike, type, direction] : refused)
    EXPECT_FALSE(svc->stage(strike, type, direction)) << strike << type << direction;
  EXPECT_TRUE(svc->staged().empty());
  EXPECT_EQ(sig.count("staged"), 0);
}

TEST_F(Basket, TappingTheOtherSideOfAStagedStrikeKeepsItsTypedFields) {
  chain();
  auto leg = svc->stage(24100, "PE", "buy", 3);
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->key, "NIFTY|2030-01-31|24100|PE");
  EXPECT_EQ(leg->underlying, "NIFTY");
  EXPECT_EQ(leg->expiry, MONTHLY);
  EXPECT_EQ(leg->contract.token, "60026");
  EXPECT_EQ(leg->label(), "NIFTY 24100 PE BUY");
  EXPECT_EQ(leg->product_type, "MIS");
  EXPECT_EQ(leg->order_type, "MARKET");
  EXPECT_EQ(leg->sl_unit, "PTS");
  // The entries panel's editors write into the leg itself.
  leg->product_type = "NRML";
  leg->order_type = "LIMIT";
  leg->limit_price = "88.5";
  leg->sl = "12.5";
  leg->sl_unit = "%";
  leg->target = "40";
  leg->target_unit = "ABS";

  auto again = svc->stage(24100, "PE", "sell");
  EXPECT_EQ(again, leg);
  ASSERT_EQ(svc->staged().size(), 1u);
  EXPECT_EQ(leg->direction, "sell");
  EXPECT_EQ(leg->lots, 1);
  EXPECT_EQ(leg->label(), "NIFTY 24100 PE SELL");
  EXPECT_EQ(std::tie(leg->product_type, leg->order_type, leg->limit_price, leg->sl, leg->sl_unit, leg->target,
                     leg->target_unit),
            std::make_tuple("NRML", "LIMIT", "88.5", "12.5", "%", "40", "ABS"));
  EXPECT_EQ(svc->stage(24100, "CE", "buy", 0)->lots, 1);  // at least one lot
  EXPECT_EQ(sig.count("staged"), 3);

  // The same strike of another expiry is another leg; each is found on its own chain only.
  EXPECT_EQ(svc->staged_at(24100, "PE"), leg);
  chain(WEEKLY);
  EXPECT_FALSE(svc->staged_at(24100, "PE"));
  auto weekly = svc->stage(24100, "PE", "buy");
  ASSERT_TRUE(weekly);
  EXPECT_NE(weekly, leg);
  EXPECT_EQ(staged_keys(), (std::vector<std::string>{"NIFTY|2030-01-31|24100|PE", "NIFTY|2030-01-31|24100|CE",
                                                     "NIFTY|2030-01-03|24100|PE"}));

  svc->unstage("NIFTY|2030-01-31|24100|CE");
  svc->unstage("no such key");
  EXPECT_EQ(staged_keys(), (std::vector<std::string>{"NIFTY|2030-01-31|24100|PE", "NIFTY|2030-01-03|24100|PE"}));
  svc->clear_staged();
  EXPECT_TRUE(svc->staged().empty());
  EXPECT_EQ(sig.count("staged"), 7);
}

TEST_F(Basket, BuyLegsGoBeforeSellLegsOnBothTickedAccounts) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  chain();
  auto market = stage_priced(24100, "CE", "sell");
  market->limit_price = "5";  // left in the box: a MARKET leg is priced from the last price (100)
  stage_priced(24200, "CE", "buy", 2);
  stage_priced(24300, "PE", "sell");
  auto limit = stage_priced(24000, "PE", "buy");
  limit->order_type = "LIMIT";
  limit->limit_price = "95";
  script();
  const int staged_signals = sig.count("staged");

  const auto press = svc->basket_copy();
  const auto results = svc->place_basket(press);

  std::vector<std::string> order;
  for (const auto& r : results) order.push_back(r.leg.label());
  EXPECT_EQ(order, (std::vector<std::string>{"NIFTY 24200 CE BUY", "NIFTY 24000 PE BUY", "NIFTY 24100 CE SELL",
                                             "NIFTY 24300 PE SELL"}));
  for (const auto& r : results) {
    EXPECT_TRUE(r.ok) << r.leg.label() << ": " << r.message;
    EXPECT_EQ(r.message, "");
    ASSERT_EQ(r.accounts.size(), 2u);
    EXPECT_EQ(r.accounts[0].account_key, DHAN);
    EXPECT_EQ(r.accounts[1].account_key, ZERODHA);
    for (const auto& a : r.accounts) {
      ASSERT_TRUE(a.trade);
      EXPECT_EQ(a.trade->mode, "live");
      EXPECT_EQ(a.trade->direction, r.leg.direction);
      EXPECT_EQ(a.trade->quantity, r.leg.lots * 75);
      EXPECT_EQ(a.trade->raw.value("expiry_scope", ""), "EXPIRY:2030-01-31");
    }
  }

  // Each leg reached each account once, and no SELL leg left before every BUY leg had.
  const auto sends = log.copy();
  ASSERT_EQ(sends.size(), 8u);
  std::size_t last_buy = 0, first_sell = sends.size();
  std::map<std::pair<std::string, std::string>, int> per_leg_account;
  for (std::size_t i = 0; i < sends.size(); ++i) {
    if (sends[i].direction == "buy") last_buy = i;
    if (sends[i].direction == "sell") first_sell = std::min(first_sell, i);
    ++per_leg_account[{sends[i].token, sends[i].account}];
    if (sends[i].token == limit->contract.token) {
      EXPECT_EQ(sends[i].order_type, "LIMIT");
      EXPECT_DOUBLE_EQ(sends[i].price, 95.0);
    }
    if (sends[i].token == market->contract.token) {
      EXPECT_GT(sends[i].price, 90.0);
    }
  }
  EXPECT_LT(last_buy, first_sell);
  EXPECT_EQ(per_leg_account.size(), 8u);
  EXPECT_TRUE(svc->staged().empty());
  EXPECT_EQ(sig.count("staged"), staged_signals + 1);
  EXPECT_TRUE(svc->place_basket(svc->basket_copy()).empty());  // nothing left: nothing sent, nothing told
  EXPECT_EQ(sig.count("staged"), staged_signals + 1);
  // The first press's copy handed over again sends none of its legs a second time.
  const auto sent = log.copy().size();
  EXPECT_TRUE(svc->place_basket(press).empty());
  EXPECT_EQ(log.copy().size(), sent);
}

// A leg the engine refuses before the fan-out never reached a broker: it stays, as typed.
TEST_F(Basket, ALegRefusedBeforeTheFanOutStaysStagedWithItsTypedValues) {
  struct Case {
    std::string name;
    std::string book;
    bool kill_switch;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"live with nothing ticked", "live", false, "Select at least one broker account first."},
      {"kill switch", "paper", true, "Kill switch is active for Wendrel today."},
  };
  chain();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->clear_staged();
    svc->set_mode(c.book);
    svc->set_selected_keys({});
    if (c.kill_switch) svc->engine().activate_kill_switch();
    stage_priced(24150, "PE", "sell");
    auto typed = stage_priced(24150, "CE", "buy", 4);
    typed->order_type = "LIMIT";
    typed->limit_price = "1,250";
    typed->sl = "15";
    typed->sl_unit = "%";
    const auto before = staged_keys();

    const auto results = svc->place_basket(svc->basket_copy());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].leg.label(), "NIFTY 24150 CE BUY");
    for (const auto& r : results) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message, c.message);
      EXPECT_TRUE(r.accounts.empty());
    }
    EXPECT_EQ(staged_keys(), before);
    EXPECT_EQ(svc->staged_at(24150, "CE"), typed);
    EXPECT_EQ(std::tie(typed->lots, typed->order_type, typed->limit_price, typed->sl, typed->sl_unit),
              std::make_tuple(std::int64_t{4}, "LIMIT", "1,250", "15", "%"));
  }
  EXPECT_EQ(adapter_places(), 0u);
  EXPECT_TRUE(svc->ledger().trades().empty());
}

// A leg that reached the engine leaves the basket whatever the accounts answered: its refused rows
// are in the ledger, and placing it again would be a new order.
TEST_F(Basket, ALegRefusedByTheAccountsLeavesTheBasketWithTheFirstRefusal) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  chain();
  auto both = stage_priced(24250, "CE", "buy");
  auto one = stage_priced(24250, "PE", "buy");
  script([&](const std::string& account, const engine::OrderRequest& r) {
    const bool refuse =
        r.contract.token == both->contract.token || (r.contract.token == one->contract.token && account == ZERODHA);
    return refuse ? fakes::ScriptedAdapter::Answer::refuse : fakes::ScriptedAdapter::Answer::accept;
  });

  const auto results = svc->place_basket(svc->basket_copy());
  ASSERT_EQ(results.size(), 2u);
  const auto& refused = results[0];
  EXPECT_EQ(refused.leg.key, both->key);
  EXPECT_FALSE(refused.ok);
  ASSERT_EQ(refused.accounts.size(), 2u);
  EXPECT_FALSE(refused.accounts[0].ok);
  EXPECT_FALSE(refused.accounts[1].ok);
  EXPECT_FALSE(refused.message.empty());
  EXPECT_EQ(refused.message, refused.accounts[0].message);

  const auto& half = results[1];
  EXPECT_FALSE(half.ok);
  ASSERT_EQ(half.accounts.size(), 2u);
  EXPECT_TRUE(half.accounts[0].ok);
  EXPECT_FALSE(half.accounts[1].ok);
  EXPECT_EQ(half.message, half.accounts[1].message);  // the first account that refused, not the first account

  EXPECT_TRUE(svc->staged().empty());
  std::size_t rejected = 0;
  for (const auto& t : svc->ledger().trades()) rejected += t.status == "rejected";
  EXPECT_EQ(rejected, 3u);
}

// The page's worker places while the GUI thread goes on staging and editing; a second press
// meanwhile is refused at once and sends nothing, and the basket ends without the placed keys only.
TEST_F(Basket, ASecondPlacementWhileOneRunsSendsNothingMore) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  chain();
  auto first = stage_priced(24350, "CE", "buy");
  stage_priced(24350, "PE", "sell");
  Gate broker;
  broker.close();
  std::atomic<int> sends{0};
  script([&](const std::string&, const engine::OrderRequest&) {
    ++sends;
    broker.pass();
    return fakes::ScriptedAdapter::Answer::accept;
  });

  std::vector<runtime::LegResult> results;
  std::thread worker([&, copy = svc->basket_copy()] { results = svc->place_basket(copy); });
  JoinAfterOpening join{broker, worker};
  ASSERT_TRUE(broker.wait_for_waiters(2));  // the first leg, held at both accounts
  EXPECT_TRUE(svc->placing());

  try {
    svc->place_basket(svc->basket_copy());
    ADD_FAILURE() << "a second placement must be refused while one runs";
  } catch (const engine::EngineError& e) {
    EXPECT_STREQ(e.what(), runtime::BASKET_ALREADY_PLACING);
  }
  EXPECT_EQ(sends.load(), 2);
  // Meanwhile the trader edits a leg in flight and stages a new one: the run sends what was
  // copied at the press, and the new leg stays.
  first->lots = 9;
  auto later = stage_priced(24400, "CE", "buy");

  broker.open();
  worker.join();
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) EXPECT_TRUE(r.ok) << r.leg.label() << ": " << r.message;
  EXPECT_EQ(results[0].accounts[0].trade->quantity, 75);
  EXPECT_EQ(sends.load(), 4);
  EXPECT_EQ(adapter_places(), 4u);
  EXPECT_FALSE(svc->placing());
  EXPECT_EQ(staged_keys(), std::vector<std::string>{later->key});
}

// A sold leg goes to an account only once the broker there has taken the bought legs: where a bought
// leg was refused (at once, or at its first read after giving an order id), or is not taken when the
// wait ends, the sold leg is not sent, and its result says why. A bought leg that rests is taken.
TEST_F(Basket, ASoldLegWaitsForItsAccountsBoughtLegsAndARefusalStopsIt) {
  using Answer = fakes::ScriptedAdapter::Answer;
  struct Row {
    const char* name;
    const char* held;  // the account whose bought leg fails; none: both take it
    Answer answer;
    const char* why;
    const char* words;  // the broker's words the sentence quotes; none: the placement's refusal
    bool fills = true;
  } rows[] = {
      {"refused", ZERODHA, Answer::refuse, "was refused there", nullptr},
      {"unanswered", DHAN, Answer::lost, "has no answer from the broker there yet", ""},
      {"refused at its first read", ZERODHA, Answer::refused_at_read, "was refused there",
       "RMS: margin exceeds the available funds"},
      {"taken, resting", nullptr, Answer::accept, "", "", false},
  };
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  svc->bought_answer_wait_s = 1.0;
  chain();
  int strike = 24000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    strike += 100;
    for (const auto& c : kit.adapter_calls()) c.adapter->fill_at_once = row.fills;
    auto buy = stage_priced(strike, "CE", "buy");
    auto sell = stage_priced(strike, "PE", "sell");
    const std::string held = row.held ? row.held : "";
    script([&, answer = row.answer](const std::string& account, const engine::OrderRequest& r) {
      return account == held && r.contract.token == buy->contract.token ? answer : Answer::accept;
    });
    const auto results = svc->place_basket(svc->basket_copy());
    ASSERT_EQ(results.size(), 2u);
    const auto& sold = results[1];
    EXPECT_EQ(sold.leg.key, sell->key);
    EXPECT_EQ(sold.ok, held.empty());
    ASSERT_EQ(sold.accounts.size(), 2u);
    for (const auto& a : sold.accounts) {
      if (a.account_key != held) {
        EXPECT_TRUE(a.ok) << a.message;
        continue;
      }
      EXPECT_FALSE(a.ok);
      EXPECT_FALSE(a.trade);
      const std::string words =
          row.words ? row.words : results[0].accounts[held == DHAN ? 0 : 1].message;
      EXPECT_EQ(a.message, "Not placed on " + svc->rows().label_of(held) + ": the bought leg " + buy->label() + " " +
                               row.why + (words.empty() ? std::string() : " (" + words + ")") +
                               ", so this sold leg was not sent without its hedge.");
      EXPECT_EQ(sold.message, a.message);
    }
    std::size_t sells_held = 0, sells_going = 0;
    for (const auto& send : log.copy())
      if (send.token == sell->contract.token) ++(send.account == held ? sells_held : sells_going);
    EXPECT_EQ(sells_held, 0u) << "the sold leg went without its hedge";
    EXPECT_EQ(sells_going, held.empty() ? 2u : 1u);
  }
}

// An Exit All that begins while the basket goes out takes the leg in flight with it, and the basket
// sends no further leg: the rest stays staged, each with the reason.
TEST_F(Basket, AnExitAllBegunWhileTheBasketGoesOutStopsItsLaterLegs) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  chain();
  stage_priced(24350, "CE", "buy");
  auto sell = stage_priced(24350, "PE", "sell");
  Gate broker;
  broker.close();
  std::atomic<int> sends{0};
  script([&](const std::string&, const engine::OrderRequest& r) {
    if (r.direction == "buy") ++sends;  // the entries; the square-off's exits are sells
    broker.pass();
    return fakes::ScriptedAdapter::Answer::accept;
  });
  std::vector<runtime::LegResult> results;
  std::thread worker([&, copy = svc->basket_copy()] { results = svc->place_basket(copy); });
  JoinAfterOpening join{broker, worker};
  ASSERT_TRUE(broker.wait_for_waiters(2));  // the buy leg, held at both accounts
  SquareOff square_off(svc->engine(), "live");
  ASSERT_TRUE(square_off.begun());
  broker.open();
  worker.join();
  const engine::ExitAllResult exited = square_off.result();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].ok) << results[0].message;
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].message, runtime::STOPPED_BY_EXIT_ALL);
  EXPECT_TRUE(results[1].accounts.empty());
  EXPECT_EQ(sends.load(), 2);  // the buy leg on both accounts; the sell leg never went
  EXPECT_EQ(staged_keys(), std::vector<std::string>{sell->key});
  // The square-off waited for the leg in flight and exited it on both accounts.
  int exits = 0;
  for (const auto& leg : exited.results) exits += leg.ok;
  EXPECT_EQ(exits, 2);
}

// The count is the one seen at the press: an Exit All that began before the basket's worker ran
// still stops every leg; an Exit All of one side only stops none.
TEST_F(Basket, AnExitAllBetweenThePressAndTheWorkerSendsNoLeg) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  chain();
  stage_priced(24350, "CE", "buy");
  stage_priced(24350, "PE", "sell");
  script();
  const std::uint64_t at_press = svc->engine().square_offs_begun("live");
  svc->engine().exit_all("live", std::string("CE"));  // one side: no square-off of the whole book
  EXPECT_EQ(svc->engine().square_offs_begun("live"), at_press);
  svc->engine().exit_all("live");
  const auto results = svc->place_basket(svc->basket_copy(), at_press);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, runtime::STOPPED_BY_EXIT_ALL);
  }
  EXPECT_EQ(adapter_places(), 0u);
  EXPECT_EQ(svc->staged().size(), 2u);
}

}  // namespace
}  // namespace velmora::runtime_kit
