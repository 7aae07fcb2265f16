/*
 * Drives LegacyBrokerAdapter for AngelOne and AliceBlue against in-process fake brokers and checks
 * both what the adapter reports and what it put on the wire. A typical test seeds a fake with a
 * scripted reply or an order book, calls one adapter method, then reads the outcome, the recorded
 * requests and the broker log. Requests travel through the fixture's proxy, so a broken tunnel can
 * be told apart from a broken broker. Where timing matters, the adapter's clock or sleep is
 * replaced through LegacyOptions, which lets cache ages and retry waits be tested without waiting.
 * A recurring rule is that an answer which cannot be read must not be reported as a definite fact
 * about an order, a margin or a position.
 */
#include "engine/adapters/legacy_adapter.h"
#include "engine/adapters/positions.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"

#include "adapter_fixture.h"

#include <atomic>
#include <thread>

namespace velmora::testing_adapters {
namespace {

using engine::OrderRequest;
using engine::adapters::LegacyBrokerAdapter;
using engine::adapters::LegacyOptions;
using fakes::FakeReply;
using nlohmann::json;

// These paths must match what the fakes record, character for character. A wrong one makes count()
// return 0, which would satisfy the rows that expect no call; the rows that expect one call are
// what expose the slip.
constexpr const char* PLACE = "/rest/secure/angelbroking/order/v1/placeOrder";
constexpr const char* CANCEL = "/rest/secure/angelbroking/order/v1/cancelOrder";
constexpr const char* BOOK = "/rest/secure/angelbroking/order/v1/getOrderBook";
constexpr const char* ALICE_PLACE = "/open-api/od/v1/orders/placeorder";
constexpr const char* ALICE_HISTORY = "/open-api/od/v1/orders/history";

// The type defaults to JSON, so a test that imitates a gateway or rate-limit page has to pass the
// HTML or plain text type itself.
FakeReply raw(int status, const std::string& body, const std::string& type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = body;
  r.content_type = type;
  return r;
}

// Both fakes run in each test, whichever broker it uses, so one test can hold adapters of both.
// GoogleTest builds a new fixture object per test, so books, scripts and recorded requests do not
// carry over from one test to the next, though they do between rows of one table.
class LegacyFixture : public AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    angel.start();
    alice.start();
  }

  json angel_headers() const {
    return {{"Authorization", "Bearer " + angel.account().jwt},
            {"X-PrivateKey", angel.account().api_key},
            {"x-api-key", angel.account().api_key},
            {"_user_id", "A111"}};
  }
  json alice_headers() const { return {{"Authorization", "Bearer " + alice.account().session}}; }

  // Builds an adapter wired to the fakes. The hosts in the passed options are overwritten, while a
  // clock or sleep set by the caller is kept. A broker name other than "AngelOne" gets the
  // AliceBlue headers.
  std::unique_ptr<LegacyBrokerAdapter> make(const std::string& broker, LegacyOptions o = {}) {
    o.hosts.angel = via_tunnel(angel.origin());
    o.hosts.alice_login = o.hosts.alice_order = via_tunnel(alice.origin());
    // Without this, a test that does not care about retry waits would spend them in real time.
    if (!o.sleep) o.sleep = [](double) {};
    auto a = std::make_unique<LegacyBrokerAdapter>(broker, broker == "AngelOne" ? angel_headers() : alice_headers(),
                                                   route, std::move(o));
    // The margin cache is process-wide: every adapter of the tests gets a key of its own.
    a->set_rms_key(broker + ":" + engine::make_client_order_id());
    return a;
  }

  // Gives a null value when nothing was sent to the path, and a discarded value instead of an
  // exception when the body is not JSON, so a wrong body shows up as a failed comparison in the
  // test.
  json last_body(fakes::RouteRecorder& rec, const std::string& path) {
    auto reqs = rec.requests_to(path);
    return reqs.empty() ? json() : json::parse(reqs.back().body, nullptr, false);
  }

  fakes::FakeAngelOne angel;
  fakes::FakeAliceBlue alice;
};

// Runs a table of refused and accepted orders. Refusals must be decided locally, with no request
// at all; accepted ones are checked field by field in the recorded body. The crude oil rows show
// the lot rule: 200 units go out as "2" lots of 100, while 150 would be one and a half lots and is
// refused.
TEST_F(LegacyFixture, PlacementRefusesWithoutACallAndSendsTheModuleArguments) {
  struct Case {
    std::string broker, order_type;
    marketdata::Contract contract;
    std::int64_t qty;
    bool sent;
    std::string message_has;    // refusals
    std::string sent_quantity;  // accepted
    std::string sent_type;      // the broker's order type word
  } cases[] = {
      {"AngelOne", "MARKET", nifty_option(), 75, false, "buffered LIMIT", "", ""},
      {"AliceBlue", "MARKET", nifty_option(), 75, false, "buffered LIMIT", "", ""},
      {"AliceBlue", "SL-M", nifty_option(), 75, false, "Buy Above/Sell Below", "", ""},
      {"AliceBlue", "LIMIT", crude_future(), 150, false, "whole number of lots", "", ""},
      {"AngelOne", "LIMIT", nifty_option(), 150, true, "", "150", "LIMIT"},
      {"AngelOne", "SL-M", nifty_option(), 75, true, "", "75", "STOPLOSS_MARKET"},
      {"AliceBlue", "LIMIT", crude_future(), 200, true, "", "2", "LIMIT"},
      {"AliceBlue", "SL", nifty_option(), 75, true, "", "75", "SL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.order_type + " " + std::to_string(c.qty));
    auto adapter = make(c.broker);
    auto& rec = c.broker == "AngelOne" ? angel.recorder() : alice.recorder();
    const std::string path = c.broker == "AngelOne" ? PLACE : ALICE_PLACE;
    // The recorder keeps requests across rows, so without clearing it the exact counts below would
    // include the orders of earlier rows.
    rec.clear();
    OrderRequest r = limit_buy(c.contract, c.qty, 101.5);
    r.order_type = c.order_type;
    // A LIMIT order carries no trigger; the stop types get 100.0, just under the limit price of
    // 101.5.
    r.trigger_price = c.order_type == "LIMIT" ? 0.0 : 100.0;
    const auto out = adapter->place_order(r);
    // An exact count covers two rules at once: a refused order makes no call, and an accepted one
    // is not sent twice.
    EXPECT_EQ(rec.count("POST", path), c.sent ? 1 : 0);
    if (!c.sent) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.status, "rejected");
      EXPECT_NE(out.message.find(c.message_has), std::string::npos) << out.message;
      continue;
    }
    ASSERT_TRUE(out.ok) << out.message;
    EXPECT_EQ(out.status, "sent");
    ASSERT_TRUE(out.broker_order_id);
    json body = last_body(rec, path);
    // AliceBlue takes a list of orders, so the single order is the first element; the AngelOne
    // body is the order object itself.
    if (c.broker == "AliceBlue") body = body.at(0);
    EXPECT_EQ(body["quantity"], c.sent_quantity);
    EXPECT_EQ(body[c.broker == "AngelOne" ? "ordertype" : "orderType"], c.sent_type);
    EXPECT_EQ(body["orderTag"], r.client_order_id);  // the engine can find it again by this
    EXPECT_EQ(body["price"], "101.50");
    if (c.broker == "AngelOne") {
      // AngelOne files stop orders under a separate variety, and a later cancel or modify has to
      // name the same one.
      EXPECT_EQ(body["variety"], c.order_type == "LIMIT" ? "NORMAL" : "STOPLOSS");
    }
  }
  EXPECT_GE(proxy.tunnels(), 1);  // every call went through the account's tunnel
}

// Checks how a refusal text is put together. The code is added in brackets after the broker's
// message, stands alone when the message is empty, and gives way to a fixed sentence when both are
// empty. In the second row the message already opens with its code, and the text must still start
// with the broker's own words.
TEST_F(LegacyFixture, RefusalSentencesCarryTheBrokersWordsAndCode) {
  struct Case {
    std::string reply, message;
  } cases[] = {
      {R"({"status":false,"message":"Order rejected","errorcode":"AB4008","data":null})", "Order rejected (AB4008)"},
      {R"({"status":false,"message":"AB4008: price out of band","errorcode":"AB4008","data":null})",
       "AB4008: price out of band"},
      {R"({"status":false,"message":"","errorcode":"AB1004","data":null})", "(AB1004)"},
      {R"({"status":false,"message":"","errorcode":"","data":null})", "Order rejected by AngelOne without a reason."},
  };
  auto adapter = make("AngelOne");
  for (const auto& c : cases) {
    angel.recorder().script("POST", PLACE, raw(200, c.reply));
    const auto out = adapter->place_order(limit_buy(nifty_option(), 75, 100));
    EXPECT_FALSE(out.ok);
    // The broker answered, so the order's fate is known: it was refused, and the caller need not
    // go looking for it.
    EXPECT_FALSE(out.may_have_reached);
    // rfind with position 0 tests for a prefix. Text after the expected words is allowed, so this
    // does not prove that nothing follows them.
    EXPECT_EQ(out.message.rfind(c.message, 0), 0u) << out.message;
  }
  auto alice_adapter = make("AliceBlue");
  alice.recorder().script("POST", ALICE_PLACE,
                          raw(200, R"({"status":"Not_Ok","message":"Insufficient margin","result":[]})"));
  const auto out = alice_adapter->place_order(limit_buy(nifty_option("AliceBlue"), 75, 100));
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.message, "Insufficient margin");
}

// Separates two kinds of failure. When the connection is reset after the request, the order may
// exist at the broker and the outcome is marked as possibly reached. When the tunnel does not
// open, the order cannot have left, so it is a plain refusal.
TEST_F(LegacyFixture, AnOrderWhoseAnswerWasLostIsUnconfirmedAndSentOnce) {
  for (const std::string broker : {"AngelOne", "AliceBlue"}) {
    SCOPED_TRACE(broker);
    auto adapter = make(broker);
    auto& rec = broker == "AngelOne" ? angel.recorder() : alice.recorder();
    const std::string path = broker == "AngelOne" ? PLACE : ALICE_PLACE;
    rec.clear();
    FakeReply reset;
    reset.reset = true;
    rec.script("POST", path, reset);
    const auto out = adapter->place_order(limit_buy(nifty_option(broker), 75, 100));
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.may_have_reached) << out.message;  // never a refusal: it may be live
    EXPECT_NE(out.message.find("may still have reached"), std::string::npos) << out.message;
    // One request means the adapter did not retry. A second attempt could place a second live
    // order if the first one had arrived.
    EXPECT_EQ(rec.count("POST", path), 1);
  }
  // A tunnel that cannot be opened: nothing left, a plain refusal naming the broker.
  proxy.set_mode(fakes::ConnectProxy::Mode::bad_gateway);
  auto adapter = make("AngelOne");
  const auto out = adapter->place_order(limit_buy(nifty_option(), 75, 100));
  EXPECT_FALSE(out.ok);
  EXPECT_FALSE(out.may_have_reached);
  EXPECT_NE(out.message.find("could not reach Angel One, so this order was NOT sent"), std::string::npos)
      << out.message;
}

// cancel_order reports failure by throwing, so a reply that does not confirm the cancel must
// raise. AliceBlue confirms in two shapes, "status":"Ok" and "stat":"success"; a refusal carries
// the broker's message, and a body that is not JSON raises too.
TEST_F(LegacyFixture, CancelRaisesUnlessTheBrokerConfirms) {
  struct Case {
    std::string broker, reply;
    bool raises;
    std::string message_has;
  } cases[] = {
      {"AliceBlue", R"({"status":"Ok","result":[{"brokerOrderId":"1"}]})", false, ""},
      {"AliceBlue", R"({"stat":"success"})", false, ""},
      {"AliceBlue", R"({"status":"Not_Ok","message":"Order already executed"})", true, "Order already executed"},
      {"AliceBlue", "not json", true, "not JSON"},
      {"AngelOne", R"({"status":true,"message":"SUCCESS","data":{}})", false, ""},
      {"AngelOne", R"({"status":false,"message":"Order already completed","errorcode":"AB4010"})", true,
       "Order already completed (AB4010)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker + " " + c.reply);
    auto adapter = make(c.broker);
    auto& rec = c.broker == "AngelOne" ? angel.recorder() : alice.recorder();
    rec.script("POST", c.broker == "AngelOne" ? CANCEL : "/open-api/od/v1/orders/cancel", raw(200, c.reply));
    if (c.raises) {
      try {
        adapter->cancel_order("77");
        // Reached when the cancel returned normally. ADD_FAILURE records the failure without
        // throwing, so the catch below does not swallow it.
        ADD_FAILURE() << "no raise";
      } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find(c.message_has), std::string::npos) << e.what();
      }
    } else {
      EXPECT_NO_THROW(adapter->cancel_order("77"));
    }
  }
}

// Covers three ways to arrive at the variety a cancel must name: the adapter placed the order
// itself, the order is in the book, or neither helps and it has to start from a guess. The fake is
// set to strict varieties, so a cancel under the wrong one is not accepted.
TEST_F(LegacyFixture, AngelOneCancelsAStopUnderItsOwnVariety) {
  angel.set_strict_variety(true);
  auto adapter = make("AngelOne");
  OrderRequest stop = limit_buy(nifty_option(), 75, 90);
  stop.direction = "sell";
  stop.order_type = "SL";
  stop.trigger_price = 91;
  const auto placed = adapter->place_order(stop);
  ASSERT_TRUE(placed.ok);
  angel.set_book(
      json::array({{{"orderid", *placed.broker_order_id}, {"variety", "STOPLOSS"}, {"status", "trigger pending"}}}));
  EXPECT_NO_THROW(adapter->cancel_order(*placed.broker_order_id));
  EXPECT_EQ(last_body(angel.recorder(), CANCEL)["variety"], "STOPLOSS");

  // A stop of an earlier run: the variety comes from its book row.
  auto restarted = make("AngelOne");
  angel.set_book(json::array({{{"orderid", "OLD-1"}, {"variety", "STOPLOSS"}, {"status", "trigger pending"}}}));
  // Drops the cancel of the first part; otherwise the count below would be 2 instead of 1.
  angel.recorder().clear();
  EXPECT_NO_THROW(restarted->cancel_order("OLD-1"));
  ASSERT_EQ(angel.recorder().count("POST", CANCEL), 1);
  EXPECT_EQ(last_body(angel.recorder(), CANCEL)["variety"], "STOPLOSS");

  // A guess the broker refuses for its variety is asked once more under the other one.
  angel.set_book(json::array({{{"orderid", "OLD-2"}, {"variety", "STOPLOSS"}, {"status", "trigger pending"}}}));
  // This adapter did not place the order, and the scripted error denies it the book, so it knows
  // nothing about OLD-2 and starts with NORMAL.
  auto blind = make("AngelOne");
  angel.recorder().clear();
  angel.recorder().script("GET", BOOK, raw(200, R"({"status":false,"message":"Invalid Token","errorcode":"AG8001"})"));
  EXPECT_NO_THROW(blind->cancel_order("OLD-2"));
  const auto cancels = angel.recorder().requests_to(CANCEL);
  // Two requests are the whole budget: the first guess and one repeat. ASSERT stops the test here
  // on another size, which keeps the two index reads below in range.
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(json::parse(cancels[0].body)["variety"], "NORMAL");
  EXPECT_EQ(json::parse(cancels[1].body)["variety"], "STOPLOSS");
}

// After an MCX modify the adapter reads the order history to see whether the new price and trigger
// took hold. If the first read shows them, it is done: one read, no wait. If the old levels stay,
// it reads three times with two waits of 0.25 s between them, half a second in all, and then
// throws.
TEST_F(LegacyFixture, AliceBlueMcxModifyIsReadBack) {
  struct Case {
    bool keeps_old_levels;
    bool raises;
    int history_reads;
  } cases[] = {{false, false, 1}, {true, true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keeps_old_levels);
    alice.set_keep_levels_on_modify(c.keeps_old_levels);
    int sleeps = 0;
    LegacyOptions o;
    // Counts the waits instead of serving them. The lambda holds a reference to sleeps, which is
    // declared before the adapter and therefore outlives it.
    o.sleep = [&](double s) {
      EXPECT_DOUBLE_EQ(s, 0.25);
      ++sleeps;
    };
    auto adapter = make("AliceBlue", o);
    OrderRequest stop = limit_buy(crude_future(), 200, 6400);
    stop.direction = "sell";
    stop.order_type = "SL";
    stop.trigger_price = 6410;
    const auto placed = adapter->place_order(stop);
    ASSERT_TRUE(placed.ok) << placed.message;
    // Cleared after the placement, so that the history count below belongs to the modify alone.
    alice.recorder().clear();
    stop.price = 6300;
    stop.trigger_price = 6310;
    if (c.raises) {
      try {
        adapter->modify_order(*placed.broker_order_id, stop);
        ADD_FAILURE() << "no raise";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(),
                     "Alice Blue MCX modify verification failed: terminal order still shows old price or trigger");
      }
    } else {
      EXPECT_NO_THROW(adapter->modify_order(*placed.broker_order_id, stop));
    }
    EXPECT_EQ(alice.recorder().count("POST", ALICE_HISTORY), c.history_reads);
    // Waits fall between reads, so there is one fewer than there are reads: 0 for one read, 2 for
    // three. A wait after the last read would break this.
    EXPECT_EQ(sleeps, c.history_reads - 1);
    const json body = last_body(alice.recorder(), "/open-api/od/v1/orders/modify");
    // 200 units of crude oil are two lots. Here the quantity is a JSON number, while the placement
    // body carries it as text; the trigger price is text with two decimals.
    EXPECT_EQ(body["quantity"], 2);
    EXPECT_EQ(body["orderType"], "SL");
    EXPECT_EQ(body["product"], "INTRADAY");
    EXPECT_EQ(body["slTriggerPrice"], "6310.00");
    EXPECT_EQ(body["disclosedQuantity"], 0);
  }
}

// A modify has to repeat the stop variety and order type of the order it changes, even though the
// caller passes just the id and the request. An unknown id makes the broker refuse, and the
// exception joins a fixed opening with the broker's message and code.
TEST_F(LegacyFixture, AngelOneModifyKeepsTheOrdersVarietyAndRaisesOnRefusal) {
  auto adapter = make("AngelOne");
  OrderRequest stop = limit_buy(nifty_option(), 75, 90);
  stop.order_type = "SL-M";
  stop.trigger_price = 91;
  const auto placed = adapter->place_order(stop);
  ASSERT_TRUE(placed.ok);
  EXPECT_NO_THROW(adapter->modify_order(*placed.broker_order_id, stop));
  const json body = last_body(angel.recorder(), "/rest/secure/angelbroking/order/v1/modifyOrder");
  EXPECT_EQ(body["variety"], "STOPLOSS");
  EXPECT_EQ(body["ordertype"], "STOPLOSS_MARKET");
  EXPECT_EQ(body["triggerprice"], "91.00");
  try {
    adapter->modify_order("nope", stop);
    ADD_FAILURE() << "no raise";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Angel One modify order failed: Order not found (AB2001)");
  }
}

// Maps the brokers' many status words onto a few states, whatever their letter case. An empty or
// unknown word becomes "sent", which claims nothing about the order; reading it as a final state
// could make the engine drop an order that is still working.
TEST_F(LegacyFixture, StatusWordsNormalise) {
  struct Case {
    const char* word;
    const char* state;
  } cases[] = {{"COMPLETE", "complete"},
               {"Filled", "complete"},
               {"traded", "complete"},
               {"rejected", "rejected"},
               {"Canceled", "cancelled"},
               {"cancelled", "cancelled"},
               {"trigger pending", "open"},
               {"modified", "open"},
               {"validation pending", "open"},
               {"put order req received", "open"},
               {"after market order req received", "open"},
               {"", "sent"},
               {"something new", "sent"}};
  for (const auto& c : cases) EXPECT_EQ(LegacyBrokerAdapter::norm_status(c.word), c.state) << c.word;

  // AngelOne sends its figures as text, so "75" and "101.25" must come back as numbers.
  const json row = {{"status", "complete"}, {"filledshares", "75"}, {"averageprice", "101.25"}, {"text", ""}};
  const auto s = LegacyBrokerAdapter::angel_row_status(&row);
  EXPECT_EQ(s.status, "complete");
  EXPECT_EQ(s.filled_qty, 75);
  EXPECT_DOUBLE_EQ(s.avg_price, 101.25);
  // A complete Alice Blue record without a filled figure reads its quantity; numbers may be text.
  const auto a = LegacyBrokerAdapter::alice_record_status(
      {{"orderStatus", "complete"}, {"filledQuantity", ""}, {"quantity", "2"}, {"avgPrice", "6401.5"}});
  EXPECT_EQ(a.filled_qty, 2);
  EXPECT_DOUBLE_EQ(a.avg_price, 6401.5);
}

// Tests the second connection used when a status read stalls. This one runs on the real clock.
TEST_F(LegacyFixture, AliceBlueStatusIsAnsweredByTheSecondReadAfterOneLine) {
  // The first history request is held for 8 s and the second for 0.15 s. The adapter asks again
  // after 1.0 s, so the answer is due at about 1.15 s; the limit of 4.0 s leaves room for a slow
  // machine and still fails if the adapter waited for the first reply.
  alice.set_history_delays(8.0, 0.15);
  auto adapter = make("AliceBlue");
  const auto t0 = std::chrono::steady_clock::now();
  const auto s = adapter->order_status("2612100000001");
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_FALSE(s.not_found);
  EXPECT_LT(took, 4.0);  // the second read answered; the first is still stalled
  EXPECT_EQ(alice.recorder().count("POST", ALICE_HISTORY), 2);
  const std::string log = broker_log();
  EXPECT_EQ(occurrences(log, "AliceBlue status: no answer in 1.0 s, asked again on a second connection"), 1);
  EXPECT_EQ(occurrences(log, "AliceBlue order history sample keys: averageTradedPrice, brokerOrderId"), 1);
}

// Two failed replies that must be told apart. An HTML page says nothing about the order, so
// not_found stays false and the failure is logged. A readable reply with an empty result does say
// the order is not there, so not_found is true and no second failure line appears.
TEST_F(LegacyFixture, AliceBlueStatusFailuresAreNoNews) {
  struct Case {
    FakeReply reply;
    std::string status;
    bool not_found;
  } cases[] = {
      {raw(200, "<html>gateway</html>", "text/html"), "sent", false},
      {raw(200, R"({"status":"Not_Ok","message":"No data","result":[]})"), "sent", true},
  };
  auto adapter = make("AliceBlue");
  for (const auto& c : cases) {
    alice.recorder().script("POST", ALICE_HISTORY, c.reply);
    const auto s = adapter->order_status("1");
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.not_found, c.not_found);
  }
  EXPECT_EQ(occurrences(broker_log(), "AliceBlue status raised: "), 1);
}

// Many status reads share one fetched book, because the order book endpoint is rate limited. The
// clock is a variable the test moves by hand; it is atomic since the reader threads call it too.
TEST_F(LegacyFixture, AngelOneReadsOneBookForManyStatusReads) {
  std::atomic<double> now{1000.0};
  LegacyOptions o;
  o.clock = [&] { return now.load(); };
  auto adapter = make("AngelOne", o);
  angel.set_book(
      json::array({{{"orderid", "A-1"}, {"status", "complete"}, {"filledshares", "75"}, {"averageprice", "99.5"}},
                   {{"orderid", "A-2"}, {"status", "open"}, {"filledshares", "0"}}}));
  std::vector<std::thread> readers;
  std::atomic<int> complete{0};
  for (int i = 0; i < 10; ++i)
    readers.emplace_back([&, i] {
      // Odd values of i (1, 3, 5, 7, 9) ask for the completed order, so exactly five threads
      // should count it.
      const auto s = adapter->order_status(i % 2 ? "A-1" : "A-2");
      if (s.status == "complete" && s.filled_qty == 75) ++complete;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(complete, 5);
  EXPECT_EQ(angel.recorder().count("GET", BOOK), 1);
  // An id missing from a young book is answered from that book. The clock has not moved, so the
  // request count below stays at 1.
  EXPECT_TRUE(adapter->order_status("A-9").not_found);
  EXPECT_EQ(angel.recorder().count("GET", BOOK), 1);

  // The rate-limit page keeps the last book, says so once and holds the next read for 1.2 s.
  now = now + 1.3;
  // The clock now stands at 1001.3 and the cached book is due for a new read. The fake already has
  // A-2 as complete, so an answer of "open" shows that the old book was used.
  angel.set_book(json::array({{{"orderid", "A-2"}, {"status", "complete"}, {"filledshares", "75"}}}));
  angel.rate_limit_books(1);
  EXPECT_EQ(adapter->order_status("A-2").status, "open");
  // One second after the limited read is still inside the 1.2 s hold, so no request goes out and
  // the count stays at 2.
  now = now + 1.0;
  EXPECT_EQ(adapter->order_status("A-2").status, "open");
  EXPECT_EQ(angel.recorder().count("GET", BOOK), 2);
  // Now 1.3 s have passed since the limited read. The hold is over, the third request goes out and
  // brings the completed row.
  now = now + 0.3;
  EXPECT_EQ(adapter->order_status("A-2").status, "complete");
  EXPECT_EQ(angel.recorder().count("GET", BOOK), 3);
  EXPECT_EQ(occurrences(broker_log(), "AngelOne getOrderBook answered 403 with no JSON (Access denied"), 1);
}

// The status read that confirms a cancel is a book fetched after the cancel returned, never the
// book read a moment before (or during) it, however young that book is.
TEST_F(LegacyFixture, AngelOneReadsAfterACancelComeFromABookFetchedAfterIt) {
  std::atomic<double> now{1000.0};
  LegacyOptions o;
  o.clock = [&] { return now.load(); };
  auto adapter = make("AngelOne", o);
  angel.set_book(json::array({{{"orderid", "A-7"}, {"variety", "NORMAL"}, {"status", "open"}}}));
  EXPECT_EQ(adapter->order_status("A-7").status, "open");
  // The clock stands still through this part, so by age alone the "open" book could still be
  // reused. It is the cancel that must make the next read fetch again.
  EXPECT_NO_THROW(adapter->cancel_order("A-7"));
  angel.set_book(json::array({{{"orderid", "A-7"}, {"variety", "NORMAL"}, {"status", "cancelled"}}}));
  EXPECT_EQ(adapter->order_status("A-7").status, "cancelled");
  // With no change since, the book is shared again within its reuse time.
  const int reads = angel.recorder().count("GET", BOOK);
  EXPECT_EQ(adapter->order_status("A-7").status, "cancelled");
  EXPECT_EQ(angel.recorder().count("GET", BOOK), reads);
  // A rate-limited read after another change never serves the book from before it: the read fails
  // and tells nothing, so an order just cancelled is not read as it was (nor one just sent as absent).
  angel.set_book(json::array({{{"orderid", "A-7"}, {"variety", "NORMAL"}, {"status", "cancelled"}},
                              {{"orderid", "A-8"}, {"variety", "NORMAL"}, {"status", "open"}}}));
  // Moves past the reuse time, so that this read picks up the book with A-8 in it. That book is
  // then the one the cancel has to put out of use.
  now = now + 2.0;
  EXPECT_EQ(adapter->order_status("A-8").status, "open");
  EXPECT_NO_THROW(adapter->cancel_order("A-8"));
  angel.rate_limit_books(1);
  const auto after = adapter->order_status("A-8");
  EXPECT_EQ(after.status, "sent");
  EXPECT_FALSE(after.not_found);
}

// Reads the margin figures of both brokers from good and failed replies. In the first AngelOne row
// "net" is empty, so the available cash of 1500.5 is used, and the empty debits count as 0.
// AliceBlue sends a list, and its figures come from the element in it.
TEST_F(LegacyFixture, MarginsPerBroker) {
  struct Case {
    std::string broker;
    FakeReply reply;
    // A failed reply leaves both figures empty instead of zero, so a caller can tell "not known"
    // from "no money left".
    std::optional<double> available, used;
  } cases[] = {
      {"AngelOne",
       raw(200,
           R"({"status":true,"message":"SUCCESS","data":{"net":"","availablecash":"1500.5","utiliseddebits":""}})"),
       1500.5, 0.0},
      {"AngelOne", raw(200, R"({"status":false,"message":"Invalid Token","errorcode":"AG8001","data":null})"),
       std::nullopt, std::nullopt},
      {"AngelOne", raw(200, "Access denied because of exceeding access rate", "text/plain"), std::nullopt,
       std::nullopt},
      {"AliceBlue", raw(200, R"([{"net":"150000.75","cncMarginUsed":"320.5"}])"), 150000.75, 320.5},
      {"AliceBlue", raw(200, R"({"stat":"Not_Ok"})"), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    auto adapter = make(c.broker);
    if (c.broker == "AngelOne")
      angel.recorder().script("GET", "/rest/secure/angelbroking/user/v1/getRMS", c.reply);
    else
      alice.recorder().script("GET", "/rest/AliceBlueAPIService/api//limits/getRmsLimits", c.reply);
    const auto f = adapter->rms();
    EXPECT_EQ(f.available, c.available);
    EXPECT_EQ(f.used, c.used);
  }
  const std::string log = broker_log();
  EXPECT_EQ(occurrences(log, "AngelOne getRMS refused: message=Invalid Token errorcode=AG8001"), 1);
  EXPECT_EQ(occurrences(log, "AngelOne getRMS answered 200 with no JSON"), 1);
  EXPECT_EQ(occurrences(log, "AliceBlue rms failed: "), 1);
}

// A position reply counts only if it is plainly a successful list. Null data, an HTTP 500 or an
// error object must throw, because reading them as an empty list would tell the engine that the
// account holds nothing.
TEST_F(LegacyFixture, PositionsAreReadStrictly) {
  auto angel_adapter = make("AngelOne");
  angel.set_positions(json::array({{{"exchange", "NFO"},
                                    {"symboltoken", "50011"},
                                    {"tradingsymbol", "NIFTY26D2924000CE"},
                                    {"producttype", "CARRYFORWARD"},
                                    {"netqty", "-75"}}}));
  const auto rows = engine::adapters::snapshot(*angel_adapter);
  ASSERT_EQ(rows.size(), 1u);
  // CARRYFORWARD is the broker's word for what the platform calls NRML. The sign of netqty is
  // kept, so -75 remains a short position.
  EXPECT_EQ(rows[0].product, "NRML");
  EXPECT_EQ(rows[0].quantity, -75);
  angel.recorder().script("GET", "/rest/secure/angelbroking/order/v1/getPosition",
                          raw(200, R"({"status":true,"message":"SUCCESS","data":null})"));
  try {
    engine::adapters::snapshot(*angel_adapter);
    ADD_FAILURE() << "an empty-looking reply read as a flat account";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Broker did not return a successful position list");
  }
  angel.recorder().script("GET", "/rest/secure/angelbroking/order/v1/getPosition", raw(500, "{}"));
  EXPECT_THROW(engine::adapters::snapshot(*angel_adapter), std::exception);

  // Alice Blue reports an MCX position in lots: two lots are 200 units of the platform.
  auto alice_adapter = make("AliceBlue");
  alice.set_positions(json::array(
      {{{"Exchange", "MCX"}, {"Token", "432294"}, {"Tsym", "CRUDEOIL26DECFUT"}, {"Pcode", "MIS"}, {"Netqty", "2"}}}));
  // The resolver turns a broker token into a contract, and the lot size needed for the platform
  // quantity comes from there. It gives nothing for a token it does not know.
  const auto mcx = engine::adapters::snapshot(*alice_adapter, [](const std::string&, const std::string& token) {
    return token == "432294" ? std::optional(crude_future()) : std::nullopt;
  });
  ASSERT_EQ(mcx.size(), 1u);
  EXPECT_EQ(mcx[0].quantity, 2);
  EXPECT_EQ(mcx[0].platform_quantity, 200);
  alice.set_positions(json{{"stat", "Not_Ok"}, {"emsg", "No Data"}});
  try {
    engine::adapters::snapshot(*alice_adapter);
    ADD_FAILURE() << "an error object read as a flat account";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Broker position snapshot is not a list");
  }
  // Three AngelOne snapshots were taken above and two of them threw, so the line must be logged
  // for failed reads as well.
  EXPECT_GE(occurrences(broker_log(), "AngelOne positions: "), 3);
}

// Searches the order book for the client order id that went out as the order tag. The three
// results lead to different actions: found gives the broker's id, absent means the book was read
// without the tag, and unknown means the book could not be read.
TEST_F(LegacyFixture, AngelOneFindsALostOrderByItsTag) {
  std::atomic<double> now{1000.0};
  LegacyOptions o;
  o.clock = [&] { return now.load(); };
  auto adapter = make("AngelOne", o);
  engine::OrderLookup q;
  q.request = limit_buy(nifty_option(), 75, 100);
  q.client_order_id = q.request.client_order_id;
  q.sent_at = std::chrono::system_clock::now();
  // The table has to come after q is filled, because its first book carries the tag of that very
  // request.
  struct Case {
    json book;
    engine::LookupResult::Kind kind;
    std::string id;
  } cases[] = {
      {json::array(
           {{{"orderid", "A-1"}, {"ordertag", "someone-else"}, {"status", "open"}},
            {{"orderid", "A-2"}, {"ordertag", q.client_order_id}, {"status", "complete"}, {"filledshares", "75"}}}),
       engine::LookupResult::Kind::found, "A-2"},
      {json::array({{{"orderid", "A-1"}, {"ordertag", "someone-else"}, {"status", "open"}}}),
       engine::LookupResult::Kind::absent, ""},
  };
  for (const auto& c : cases) {
    now = now + 2.0;  // past the book's reuse
    angel.set_book(c.book);
    const auto found = adapter->find_order(q);
    EXPECT_EQ(found.kind, c.kind) << found.detail;
    EXPECT_EQ(found.broker_order_id, c.id);
  }
  // Without this step the adapter could answer from the book of the last row and would not meet
  // the scripted error.
  now = now + 2.0;
  angel.recorder().script("GET", BOOK, raw(200, R"({"status":false,"message":"Invalid Token","errorcode":"AG8001"})"));
  // Answering absent here would be wrong: the engine could take the order as not placed while it
  // is live.
  EXPECT_EQ(adapter->find_order(q).kind, engine::LookupResult::Kind::unknown);
}

// A broker name this class does not handle is refused by the constructor, so no half-configured
// adapter comes into being.
TEST_F(LegacyFixture, UnknownBrokerCannotBeBuilt) {
  EXPECT_THROW(LegacyBrokerAdapter("Iifl", json::object(), std::nullopt), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::testing_adapters
