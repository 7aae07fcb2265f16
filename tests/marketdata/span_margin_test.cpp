/*
 * Tests that pin how a margin-per-lot query is built, sent, cached and reported when it fails.
 * Contracts come from small builders. The pure functions are compared with literal names and JSON
 * bodies, while the fixture tests send real HTTP requests to a loopback server whose reply each
 * test can swap. That server's handler and the test body share the recorded requests and the reply
 * script under one mutex, and the request count is what shows whether an answer came from the
 * cache. Time in the fixture is a plain number that tests advance by hand, so expiry needs no
 * sleeping.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <vector>

#include "fakes/env_guard.h"
#include "fakes/fake_http_server.h"
#include "fakes/sandbox_broker.h"
#include "fakes/sandbox_span.h"
#include "marketdata/span_margin.h"

using namespace velmora::marketdata;
using velmora::fakes::FakeHttpServer;
using velmora::fakes::FakeReply;
using velmora::fakes::FakeRequest;

namespace {

Date D(int y, unsigned m, unsigned d) { return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)}; }

// Fills in only the fields these tests need. The expiry defaults to 19 October 2026, which is why
// the expected contract names end in 19OCT26; passing nullopt gives a contract without one.
Contract make(std::string exch, std::string under, std::string type, double strike, std::int64_t lot,
              std::optional<Date> exp = D(2026, 10, 19)) {
  Contract c;
  c.broker = "Dhan";
  c.exchange = std::move(exch);
  c.underlying = std::move(under);
  c.option_type = std::move(type);
  c.strike = strike;
  c.lot_size = lot;
  c.expiry = exp;
  // The cast drops any fraction, so a strike of 5450.5 appears as 5450 in both the token and the
  // symbol, while c.strike keeps the exact value.
  c.token = c.underlying + c.option_type + std::to_string(static_cast<long long>(strike));
  // The month text is fixed and does not follow exp. Futures leave the strike out, giving
  // NIFTY26OCTFUT, the name the error messages below are matched against.
  c.trading_symbol =
      c.underlying + "26OCT" + (c.is_option() ? std::to_string(static_cast<long long>(strike)) : "") + c.option_type;
  return c;
}

FakeReply reply(int status, std::string body, std::string type = "application/json", double delay_s = 0) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(type);
  r.delay_s = delay_s;
  return r;
}

// The one contract here with no expiry, used to reach the error path. Its symbol is overwritten
// because make() would have put the month and type into it.
Contract reliance() {
  Contract c = make("NSE", "RELIANCE", "EQ", 0, 1, std::nullopt);
  c.trading_symbol = "RELIANCE";
  return c;
}

// A loopback calculator that records request bodies and answers from a script.
struct Calculator {
  std::mutex mu;
  std::vector<std::string> bodies;
  std::vector<std::string> paths;
  // The default script. Tests replace it while holding mu, since the handler reads it under the
  // same lock.
  std::function<FakeReply(const FakeRequest&)> answer = [](const FakeRequest&) {
    return reply(200, R"({"totalPositionMargin": 123456.5, "description": "ok"})");
  };
  // Declared last so that the mutex, the vectors and the script exist before the server can call
  // the handler, and are destroyed only after the server is.
  FakeHttpServer server{[this](const FakeRequest& r) {
    std::function<FakeReply(const FakeRequest&)> a;
    {
      std::lock_guard lock(mu);
      bodies.push_back(r.body);
      paths.push_back(r.path());
      // The script is copied under the lock and run after it is released, so a script never runs
      // with mu held and can be replaced while an earlier copy is still in use.
      a = answer;
    }
    return a(r);
  }};
  int requests() {
    std::lock_guard lock(mu);
    return static_cast<int>(bodies.size());
  }
};

struct SpanTest : ::testing::Test {
  // Clears the sandbox override for the length of each test, so a value set in the developer's
  // shell cannot influence it.
  velmora::fakes::EnvGuard no_sandbox{"VL_BROKER_SANDBOX", std::nullopt};
  Calculator calc;
  double now = 500.0;
  SpanCalculator::Options options() {
    SpanCalculator::Options o;
    // The clock reads the fixture's now through this, so changing now also affects calculators
    // already built. A calculator using these options must not outlive the fixture.
    o.clock = [this] { return now; };
    return o;
  }
};

}  // namespace

TEST(Span, ContractNameAndRequestBody) {
  EXPECT_EQ(contract_name(make("NFO", "NIFTY", "CE", 25'000, 75)), "NIFTY-19OCT26");
  EXPECT_EQ(contract_name(make("MCX", "crudeoil", "FUT", 0, 100, D(2027, 1, 5))), "CRUDEOIL-05JAN27");
  try {
    contract_name(reliance());
    // Without this line, a call that failed to throw would let the test pass silently.
    ADD_FAILURE() << "no error";
  } catch (const SpanError& e) {
    EXPECT_STREQ(e.what(), "RELIANCE has no expiry.");
  }

  Contract gold_angel = make("MCX", "GOLD", "FUT", 0, 100);
  gold_angel.broker_lot_qty = 1;  // a broker taking board-lot units
  Contract gold_dhan = make("MCX", "GOLD", "CE", 130'000, 100);
  gold_dhan.order_qty_in_lots = true;  // a broker taking lots keeps no board lot
  Contract goldm = make("MCX", "GOLDM", "FUT", 0, 10);
  goldm.order_qty_in_lots = true;
  Contract zinc = make("MCX", "ZINC", "FUT", 0, 5'000);
  zinc.broker_lot_qty = 5;
  Contract zinc_lots = make("MCX", "ZINC", "FUT", 0, 5'000);
  zinc_lots.order_qty_in_lots = true;
  const Contract crude = make("MCX", "CRUDEOIL", "PE", 5'450.5, 100);
  struct Case {
    Contract contract;
    const char* direction;
    const char* body;
  };
  // Bodies are compared as exact text, so key order and spacing count too, and optionType appears
  // only for options. For quantity, a plain contract sends its lot size (75), and broker_lot_qty
  // replaces it when set (GOLD 1, ZINC 5). With order_qty_in_lots the expected figure differs from
  // lot_size: GOLD 100 gives 1, GOLDM 10 gives 100 and ZINC 5000 gives 5. The crude strike of
  // 5450.5 is sent as 5450.
  const Case cases[] = {
      {make("NFO", "NIFTY", "FUT", 0, 75), "buy",
       R"({"position":[{"contract":"NIFTY-19OCT26","exchange":"NFO","product":"FUTURE","qty":75,"strikePrice":0,"tradeType":"BUY"}]})"},
      {make("NFO", "NIFTY", "CE", 25'000, 75), "Sell",
       R"({"position":[{"contract":"NIFTY-19OCT26","exchange":"NFO","product":"OPTION","qty":75,"strikePrice":25000,"tradeType":"SELL","optionType":"CALL"}]})"},
      {make("BFO", "SENSEX", "PE", 81'000, 20), "short",
       R"({"position":[{"contract":"SENSEX-19OCT26","exchange":"BFO","product":"OPTION","qty":20,"strikePrice":81000,"tradeType":"SELL","optionType":"PUT"}]})"},
      {gold_angel, "SELL",
       R"({"position":[{"contract":"GOLD-19OCT26","exchange":"MCX","product":"FUTURE","qty":1,"strikePrice":0,"tradeType":"SELL"}]})"},
      {gold_dhan, "sell",
       R"({"position":[{"contract":"GOLD-19OCT26","exchange":"MCX","product":"OPTION","qty":1,"strikePrice":130000,"tradeType":"SELL","optionType":"CALL"}]})"},
      {goldm, "buy",
       R"({"position":[{"contract":"GOLDM-19OCT26","exchange":"MCX","product":"FUTURE","qty":100,"strikePrice":0,"tradeType":"BUY"}]})"},
      {zinc, "buy",
       R"({"position":[{"contract":"ZINC-19OCT26","exchange":"MCX","product":"FUTURE","qty":5,"strikePrice":0,"tradeType":"BUY"}]})"},
      {zinc_lots, "buy",
       R"({"position":[{"contract":"ZINC-19OCT26","exchange":"MCX","product":"FUTURE","qty":5,"strikePrice":0,"tradeType":"BUY"}]})"},
      {crude, "sell",
       R"({"position":[{"contract":"CRUDEOIL-19OCT26","exchange":"MCX","product":"OPTION","qty":100,"strikePrice":5450,"tradeType":"SELL","optionType":"PUT"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(request_body(c.contract, c.direction), c.body) << c.contract.trading_symbol;
}

TEST_F(SpanTest, CachedPerInstrumentAndSideForAMinute) {
  SpanCalculator span(calc.server.origin(), options());
  const Contract ce = make("NFO", "NIFTY", "CE", 25'000, 75);
  EXPECT_DOUBLE_EQ(span.margin_per_lot(ce, "Sell"), 123'456.5);
  EXPECT_EQ(calc.paths.at(0), "/margin-calculator/SPAN");
  now += 30;
  EXPECT_DOUBLE_EQ(span.margin_per_lot(ce, "sell"), 123'456.5);  // "Sell" and "sell" share an entry
  EXPECT_EQ(calc.requests(), 1);
  EXPECT_DOUBLE_EQ(span.margin_per_lot(ce, "buy"), 123'456.5);  // its own entry
  EXPECT_EQ(calc.requests(), 2);
  // The clock now stands at 561 and the sell entry dates from 500. The hit at 530 must not have
  // renewed it, or it would be only 31 s old and no third request would be sent.
  now += 31;  // 61 s after the first request started
  span.margin_per_lot(ce, "SELL");
  EXPECT_EQ(calc.requests(), 3);
  EXPECT_NE(calc.bodies.at(0).find(R"("tradeType":"SELL")"), std::string::npos);
  EXPECT_NE(calc.bodies.at(1).find(R"("tradeType":"BUY")"), std::string::npos);
}

TEST_F(SpanTest, UnreadableFiguresAreErrorsAndNeverCached) {
  SpanCalculator::Options o = options();
  o.timeout_s = 0.5;  // the stall below outlasts it as a real stall outlasts 5 s
  SpanCalculator span(calc.server.origin(), o);
  const Contract fut = make("NFO", "NIFTY", "FUT", 0, 75);
  struct Case {
    const char* name;
    FakeReply reply;
    const char* error;
  };
  const std::string long_text(300, 'x');
  // An empty error string marks a case whose message is checked by a separate branch below.
  // Without a description, the message quotes the raw reply body instead.
  const Case cases[] = {
      {"zero with a description", reply(200, R"({"totalPositionMargin": 0, "description": "Contract not found"})"),
       "the margin calculator gave no margin for NIFTY26OCTFUT (Contract not found)"},
      {"absent figure", reply(200, R"({"status": false})"),
       R"(the margin calculator gave no margin for NIFTY26OCTFUT ({"status": false}))"},
      {"long description", reply(200, R"({"totalPositionMargin": -5, "description": ")" + long_text + "\"}"), ""},
      {"not JSON", reply(502, "<html>Bad gateway</html>", "text/html"),
       "the margin calculator did not answer (reply is not JSON)"},
      {"stall", reply(200, R"({"totalPositionMargin": 1})", "application/json", 2.0), ""},
  };
  int asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(calc.mu);
      // The reply is captured by value, so the script does not depend on the loop variable.
      calc.answer = [r = c.reply](const FakeRequest&) { return r; };
    }
    try {
      span.margin_per_lot(fut, "buy");
      ADD_FAILURE() << "no error";
    } catch (const SpanError& e) {
      const std::string what = e.what();
      if (*c.error) {
        EXPECT_EQ(what, c.error);
      } else if (std::string(c.name) == "long description") {
        EXPECT_EQ(what, "the margin calculator gave no margin for NIFTY26OCTFUT (" + long_text.substr(0, 160) + ")");
      } else {
        // For the stall only the start of the message is checked, leaving the wording of the
        // timeout itself open.
        EXPECT_EQ(what.rfind("the margin calculator did not answer (", 0), 0u) << what;
      }
    }
    // Each case asks for the same contract and side, so a cached failure would leave the count
    // unchanged. An exact step of one also rules out a retry within a single call.
    EXPECT_EQ(calc.requests(), ++asked);  // a failure is asked again next time
  }
  // A failure followed by a success: the success is returned and cached.
  {
    std::lock_guard lock(calc.mu);
    // The figure arrives as a JSON string this time and must still be read as a number.
    calc.answer = [](const FakeRequest&) { return reply(200, R"({"totalPositionMargin": "98765.25"})"); };
  }
  EXPECT_DOUBLE_EQ(span.margin_per_lot(fut, "buy"), 98'765.25);
  // "b" must reach the entry stored for "buy", so the two calls together add just one request.
  EXPECT_DOUBLE_EQ(span.margin_per_lot(fut, "b"), 98'765.25);
  EXPECT_EQ(calc.requests(), asked + 1);
}

TEST_F(SpanTest, NoExpirySendsNoRequest) {
  SpanCalculator span(calc.server.origin(), options());
  try {
    span.margin_per_lot(reliance(), "sell");
    ADD_FAILURE() << "no error";
  } catch (const SpanError& e) {
    EXPECT_STREQ(e.what(), "RELIANCE has no expiry.");
  }
  // The expiry is checked before anything is sent, so the server sees no traffic.
  EXPECT_EQ(calc.requests(), 0);
}

// The calculator's host follows the broker sandbox override, and the sandbox answers with its
// plain per-lot figure.
TEST(SpanSandbox, SandboxAnswersAPerLotFigure) {
  velmora::fakes::SandboxBroker sandbox;
  sandbox.start();
  velmora::fakes::EnvGuard env("VL_BROKER_SANDBOX", sandbox.origin());
  // Built without an origin and after the guard has set the variable, so the host comes from the
  // environment.
  SpanCalculator span;
  EXPECT_DOUBLE_EQ(span.margin_per_lot(make("NFO", "NIFTY", "FUT", 0, 75), "sell"),
                   velmora::fakes::SANDBOX_SPAN_MARGIN);
  // Calls the sandbox's reply function directly, without HTTP; first is the status code, and a
  // body that is not JSON gets 400.
  EXPECT_EQ(velmora::fakes::sandbox_span_reply("not json").first, 400);
}
