/*
 * Runs the Dhan REST client against a fake trading server and checks both what it sends and how it
 * reads the replies. Tests queue scripted answers per method and path; once these are used up the
 * fake answers from its own order book. A recording clock replaces real waiting, so retries are
 * checked by request counts and by the list of waits. The main rule under test is that reads may
 * be repeated, while an order call that may have reached the broker is not. Later tests cover the
 * shared order book cache, where a changed order must be confirmed by a fetch begun after the
 * change, and the last ones check pure conversions.
 */
#include "base/tunnel_transport.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/rest.h"
#include "fakes/fake_dhan_trading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmora::brokers::dhan {
namespace {

using fakes::DhanAnswer;
using fakes::FakeDhanTrading;
using nlohmann::json;
using nlohmann::ordered_json;

// A fixed time makes correlation ids predictable, so expected order bodies can be written out and
// compared as text.
constexpr std::int64_t FIXED_EPOCH_MS = 1'765'000'000'123;

// Gives each test its own fake server and a client whose token and account match it. Tests of a
// wrong token or an unreachable server build their own client.
struct RestFixture : ::testing::Test {
  FakeDhanTrading fake{"tok-1", "1100000001"};
  std::vector<double> sleeps;
  // The client may sleep on whichever thread is reading, and several tests read from many threads
  // at once.
  std::mutex sleeps_mutex;
  std::unique_ptr<DhanRest> rest;
  DhanRest::Clock clock;

  void SetUp() override {
    fake.start();
    clock = DhanRest::system_clock();
    // Records the wait and returns at once. Tests compare the list with the expected back-off and
    // lose no time to it.
    clock.sleep = [this](double s) {
      std::lock_guard lock(sleeps_mutex);
      sleeps.push_back(s);
    };
    clock.epoch_ms = [] { return FIXED_EPOCH_MS; };
    // Comes last because the client is given the running server's origin and the finished clock
    // here.
    rest = std::make_unique<DhanRest>("tok-1", "1100000001", HttpSend{}, fake.origin(), clock);
  }

  // A client on a bare HTTP session: the broker transport re-sends a read whose connection died at
  // once, which would blur the count of this client's own tries.
  std::unique_ptr<DhanRest> bare_client() {
    // Held by a shared_ptr that the lambda copies, so the session lives as long as the send
    // function inside the client, after this method has returned.
    auto session = std::make_shared<base::HttpSession>("test");
    HttpSend send = [session](const base::HttpRequest& r) { return session->perform(r); };
    return std::make_unique<DhanRest>("tok-1", "1100000001", send, fake.origin(), clock);
  }

  // Searches backwards for the newest request of this method, since a modify also reads the book
  // and the last request need not be the wanted one. The ordered type keeps the keys as they were
  // sent. With no such request the result is null.
  ordered_json last_body(const std::string& method) {
    auto reqs = fake.requests();
    for (auto it = reqs.rbegin(); it != reqs.rend(); ++it)
      if (it->method == method) return ordered_json::parse(it->body);
    return nullptr;
  }
};

TEST_F(RestFixture, PlaceSendsTheBodyTableInOrder) {
  struct Case {
    DhanOrder order;
    ordered_json expected;
  };
  std::string corr = correlation_id("NIFTY 24 OCT 25000 CE", FIXED_EPOCH_MS);
  // The three rows cover the price rules. MARKET goes out as a LIMIT at the given price, 101.3549
  // rounded to 101.35. SL-M drops its price to 0.0 and keeps the trigger, 49.999 rounded to 50.0.
  // SL keeps both. In the last row, substr(4) strips "vl__" from the id of an empty symbol and
  // leaves just the time stamp.
  std::vector<Case> cases = {
      {{"NFO", "43521", "NIFTY 24 OCT 25000 CE", "buy", "MARKET", "MIS", 75, 101.3549, 0},
       ordered_json::parse(R"({"dhanClientId":"1100000001","correlationId":")" + corr +
                           R"(","transactionType":"BUY","exchangeSegment":"NSE_FNO","productType":"INTRADAY",
           "orderType":"LIMIT","validity":"DAY","securityId":"43521","quantity":75,"disclosedQuantity":0,
           "price":101.35,"triggerPrice":0.0,"afterMarketOrder":false})")},
      {{"MCX", "4411", "CRUDEOIL 24 OCT 6000 PE", "SELL", "SL-M", "NRML", 2, 55.5, 49.999},
       ordered_json::parse(R"({"dhanClientId":"1100000001","correlationId":")" +
                           correlation_id("CRUDEOIL 24 OCT 6000 PE", FIXED_EPOCH_MS) +
                           R"(","transactionType":"SELL","exchangeSegment":"MCX_COMM","productType":"MARGIN",
           "orderType":"STOP_LOSS_MARKET","validity":"DAY","securityId":"4411","quantity":2,"disclosedQuantity":0,
           "price":0.0,"triggerPrice":50.0,"afterMarketOrder":false})")},
      {{"BSE", "500325", "RELIANCE", "BUY", "SL", "CNC", 10, 2500.126, 2499.5},
       ordered_json::parse(R"({"dhanClientId":"1100000001","correlationId":"vl_RELIANCE_)" +
                           correlation_id("", FIXED_EPOCH_MS).substr(4) +
                           R"(","transactionType":"BUY","exchangeSegment":"BSE_EQ","productType":"CNC",
           "orderType":"STOP_LOSS","validity":"DAY","securityId":"500325","quantity":10,"disclosedQuantity":0,
           "price":2500.13,"triggerPrice":2499.5,"afterMarketOrder":false})")},
  };
  for (const auto& c : cases) {
    DhanPlaced placed = rest->place(c.order);
    EXPECT_FALSE(placed.order_id.empty());
    EXPECT_EQ(placed.raw.value("orderId", ""), placed.order_id);
    ordered_json got = last_body("POST");
    // Comparing the dumped text also checks key order and number form: 0.0 and 0 are equal as JSON
    // values but differ here.
    EXPECT_EQ(got.dump(), c.expected.dump()) << c.order.symbol;
  }
  EXPECT_EQ(fake.requests().front().access_token, "tok-1");
  EXPECT_EQ(fake.requests().front().client_id, "1100000001");
  // An order type outside the table is refused with an error, not sent under some default type.
  EXPECT_THROW(rest->place({"NFO", "1", "X", "BUY", "STOPLIMIT", "MIS", 1, 1, 0}), DhanError);
}

TEST_F(RestFixture, PlaceRefusalsCarryTheBrokersWords) {
  // Scripted answers are used in the order they were queued, one for each place below. This first
  // one is a refusal despite its HTTP 200, because the order status says rejected.
  fake.script("POST", "/v2/orders",
              {200, R"({"orderId":"9","orderStatus":"rejected","omsErrorDescription":"RMS:Margin Exceeds"})"});
  fake.script("POST", "/v2/orders",
              {400, R"({"errorType":"Order_Error","errorCode":"DH-905","errorMessage":"Missing required fields"})"});
  // A 200 without an order id is no proof of an order, so it has to count as a refusal, with a
  // general sentence because the body offers no reason.
  fake.script("POST", "/v2/orders", {200, R"({"status":"ok"})"});
  // The order id is also accepted when it is nested under data and spelled order_id.
  fake.script("POST", "/v2/orders", {200, R"({"data":{"order_id":"77"}})"});
  DhanOrder order{"NFO", "43521", "NIFTY", "BUY", "LIMIT", "MIS", 75, 100, 0};
  auto refusal = [&]() -> std::string {
    try {
      rest->place(order);
    } catch (const DhanError& e) {
      return e.what();
    }
    return "placed";
  };
  EXPECT_EQ(refusal(), "RMS:Margin Exceeds");
  EXPECT_EQ(refusal(), "Missing required fields");
  EXPECT_EQ(refusal(), "Dhan rejected the order.");
  EXPECT_EQ(rest->place(order).order_id, "77");
  // Four calls and four requests: none of the refusals led to a second send.
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 4);
}

TEST_F(RestFixture, ReadsRetryOnServerErrorsAndTransportFailures) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"TRADED"}])"));
  // Two bad answers leave the third and last try to the fake's real book. The waits between tries
  // double, from 0.2 to 0.4 seconds.
  fake.script("GET", "/v2/orders", {502, "<html>bad gateway</html>"});
  fake.script("GET", "/v2/orders", {502, "<html>bad gateway</html>"});
  json rows = rest->order_book();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 3);
  EXPECT_EQ(sleeps, (std::vector<double>{0.2, 0.4}));

  sleeps.clear();
  // The third value, true, drops the connection without an answer. A dropped read and a 503 share
  // the same three tries and the same back-off, so the mix still ends in success.
  fake.script("GET", "/v2/positions", {0, "", true});
  fake.script("GET", "/v2/positions", {503, "{}"});
  EXPECT_TRUE(bare_client()->positions().is_array());
  EXPECT_EQ(fake.count("GET", "/v2/positions"), 3);
  EXPECT_EQ(sleeps, (std::vector<double>{0.2, 0.4}));
}

TEST_F(RestFixture, ErrorAnswersToReadsRaise) {
  // Three errors use up every try, so the read has to raise instead of returning an empty book,
  // which would look like having no orders.
  for (int i = 0; i < 3; ++i) fake.script("GET", "/v2/orders", {500, R"({"errorMessage":"Internal Server Error"})"});
  EXPECT_THROW(rest->order_book(), DhanError);
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 3);
  for (int i = 0; i < 3; ++i)
    fake.script("GET", "/v2/orders", {429, R"({"errorType":"Rate_Limit","errorMessage":"Too many requests"})"});
  try {
    // order() can report an order as absent, so a failed book read must throw. Otherwise a caller
    // would take a throttled moment for an order that does not exist.
    rest->order(std::string("1"));
    FAIL() << "a throttled book read must not read as not found";
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Too many requests");
  }
  for (int i = 0; i < 3; ++i) fake.script("GET", "/v2/fundlimit", {0, "", true});
  try {
    bare_client()->fund_limit();
    FAIL();
  } catch (const DhanTransportError& e) {
    // rfind with position 0 is a prefix test: the message has to begin with the endpoint, while
    // the transport's own words after it may vary.
    EXPECT_EQ(std::string(e.what()).rfind("Dhan /fundlimit: ", 0), 0u) << e.what();
  }
  // One page is queued, and the call must fail on it. A retry would get the fake's normal profile,
  // so this also shows that an unreadable 200 is not tried again.
  fake.script("GET", "/v2/profile", {200, "<html>maintenance</html>"});
  try {
    rest->profile();
    FAIL();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Dhan /profile: HTTP 200");
  }
  DhanRest stale("wrong-token", "1100000001", HttpSend{}, fake.origin());
  try {
    stale.positions();
    FAIL();
  } catch (const DhanError& e) {
    // A refused token gives the fixed session sentence in place of the server's own text, so the
    // user is told to reconnect.
    EXPECT_STREQ(e.what(), SESSION_INVALID);
  }
}

TEST_F(RestFixture, OrderCallsAreResentOnlyAfter429) {
  // The numbered bodies show which answer is returned. After the third try req() hands back the
  // last body, n = 2, and does not throw, so judging it is left to the caller. A 429 means the
  // order was not taken, which is why resending is allowed here.
  for (int i = 0; i < 3; ++i)
    fake.script("POST", "/v2/orders", {429, R"({"errorMessage":"Too many requests","n":)" + std::to_string(i) + "}"});
  json reply = rest->req("POST", "/orders");
  EXPECT_EQ(reply.value("n", -1), 2);
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 3);
  EXPECT_EQ(sleeps, (std::vector<double>{0.2, 0.4}));

  // Resets the counts, so the checks below see just their own requests.
  fake.clear_requests();
  // After a 502 the order may already be at the exchange. Sending it again could buy twice, so one
  // request is the limit.
  fake.script("POST", "/v2/orders", {502, R"({"errorMessage":"Bad gateway"})"});
  DhanOrder order{"NFO", "43521", "NIFTY", "BUY", "LIMIT", "MIS", 75, 100, 0};
  EXPECT_THROW(rest->place(order), DhanError);
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);

  // The same rule holds for a cancel: the server error is reported after a single DELETE.
  fake.script("DELETE", "/v2/orders/5", {503, R"({"errorMessage":"Service Unavailable"})"});
  EXPECT_THROW(rest->cancel("5"), DhanError);
  EXPECT_EQ(fake.count("DELETE", "/v2/orders/5"), 1);
}

TEST_F(RestFixture, ADroppedOrderIsNotResentAndMayHaveReachedTheBroker) {
  fake.script("POST", "/v2/orders", {0, "", true});
  DhanOrder order{"NFO", "43521", "NIFTY", "BUY", "LIMIT", "MIS", 75, 100, 0};
  try {
    rest->place(order);
    FAIL() << "a dropped order must be reported";
  } catch (const DhanTransportError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Dhan /orders: ", 0), 0u) << e.what();
    // The bytes had left before the connection died, so this failure must not be classed as one
    // that never reached the broker. The wording for the user depends on that distinction.
    EXPECT_TRUE(e.cause().request_sent());
    EXPECT_FALSE(base::never_reached_broker(e.cause()));
    EXPECT_NE(base::describe_failure("Dhan", e.cause()).find("It may still have reached Dhan"), std::string::npos);
  }
  EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);
  EXPECT_TRUE(sleeps.empty());

  // modify() looks the order up in the book before it sends, so the row set below is needed to get
  // as far as the dropped PUT.
  fake.script("PUT", "/v2/orders/1", {0, "", true});
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING","orderType":"LIMIT","quantity":75}])"));
  EXPECT_THROW(rest->modify("1", 99, 0), DhanTransportError);
  EXPECT_EQ(fake.count("PUT", "/v2/orders/1"), 1);
}

// An answer that says nothing about the order (a dropped connection after the bytes left, a 5xx, a
// body that does not read) is "outcome unknown", carrying the correlation id to look the order up by;
// a refusal is not, and neither is a connection that never opened.
TEST_F(RestFixture, OrderCallsWithAnUnknownOutcomeSayToLookTheOrderUp) {
  DhanOrder order{"NFO", "43521", "NIFTY", "BUY", "LIMIT", "MIS", 75, 100, 0};
  const std::string corr = correlation_id("NIFTY", FIXED_EPOCH_MS);
  struct Case {
    const char* name;
    DhanAnswer answer;
    // The HTTP status the exception should report, with 0 when no answer came at all.
    long status;
  };
  for (const Case& c : {Case{"dropped after sending", {0, "", true}, 0},
                        Case{"502 with JSON", {502, R"({"errorMessage":"Bad gateway"})"}, 502},
                        Case{"500 with HTML", {500, "<html>oops</html>"}, 500},
                        Case{"200 that does not read", {200, "<html>portal</html>"}, 200}}) {
    SCOPED_TRACE(c.name);
    // Without this the request count at the end of the loop would include the cases before.
    fake.clear_requests();
    fake.script("POST", "/v2/orders", c.answer);
    try {
      rest->place(order);
      ADD_FAILURE() << "placed";
    } catch (const DhanOutcomeUnknown& e) {
      // The id is worked out from the symbol and the fixed time, the same way the client does it.
      // It is the one handle left for finding the order, since no order id came back.
      EXPECT_EQ(e.correlation_id(), corr);
      EXPECT_EQ(e.http_status(), c.status);
      EXPECT_FALSE(base::never_reached_broker(e.cause()));
    }
    EXPECT_EQ(fake.count("POST", "/v2/orders"), 1);
  }

  fake.script("DELETE", "/v2/orders/5", {503, "{}"});
  EXPECT_THROW(rest->cancel("5"), DhanOutcomeUnknown);

  fake.script("POST", "/v2/orders", {400, R"({"errorCode":"DH-905","errorMessage":"Missing required fields"})"});
  // DhanOutcomeUnknown is itself a DhanError, so its clause has to stand first or the broader one
  // would swallow it and the test would miss the mistake.
  try {
    rest->place(order);
    ADD_FAILURE() << "placed";
  } catch (const DhanOutcomeUnknown&) {
    ADD_FAILURE() << "a refusal is a known outcome";
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Missing required fields");
  }

  // Nothing listens: the order never left.
  DhanRest offline("tok-1", "1100000001", HttpSend{}, "http://127.0.0.1:1", clock);
  // The same exception order applies here. A refused connection is a transport error whose cause
  // says nothing was sent, so the caller may treat the order as not placed.
  try {
    offline.place(order);
    ADD_FAILURE() << "placed";
  } catch (const DhanOutcomeUnknown&) {
    ADD_FAILURE() << "a refused connection sent nothing";
  } catch (const DhanTransportError& e) {
    EXPECT_TRUE(base::never_reached_broker(e.cause()));
  }
}

TEST_F(RestFixture, ModifyTakesTypeAndQuantityFromTheRestingOrder) {
  // The two rows differ in shape on purpose. The first has its quantity as text, "150", and must
  // be sent as the number 150. The second has an empty order type, which becomes LIMIT, and gives
  // its quantity under qty.
  fake.set_book(json::parse(R"([{"orderId":"7","orderStatus":"PENDING","orderType":"STOP_LOSS","quantity":"150"},
                                {"orderId":"8","orderStatus":"PENDING","orderType":"","qty":25}])"));
  // Type and quantity are not arguments, so they can come from the resting order alone. Prices are
  // rounded to two decimals: 120.456 becomes 120.46 and 119.994 becomes 119.99.
  rest->modify("7", 120.456, 119.994);
  EXPECT_EQ(last_body("PUT").dump(),
            ordered_json::parse(R"({"dhanClientId":"1100000001","orderId":"7","orderType":"STOP_LOSS",
              "legName":"ENTRY_LEG","quantity":150,"price":120.46,"disclosedQuantity":0,"triggerPrice":119.99,
              "validity":"DAY"})")
                .dump());
  rest->modify("8", 50, 0);
  EXPECT_EQ(last_body("PUT")["orderType"], "LIMIT");
  EXPECT_EQ(last_body("PUT")["quantity"], 25);
  EXPECT_EQ(last_body("PUT")["triggerPrice"], 0.0);

  // Order 9 is not in the book, so its type and quantity are unknown. The count taken here is
  // compared after the call to show that no PUT was sent on a guess.
  int puts = fake.count("PUT", "/v2/orders/9");
  try {
    rest->modify("9", 10, 0);
    FAIL();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Order is not on the Dhan order book; not modifying blind.");
  }
  EXPECT_EQ(fake.count("PUT", "/v2/orders/9"), puts);

  // A refusal by the broker itself keeps the broker's words, unlike the client's own message for
  // an order it cannot find.
  fake.script("PUT", "/v2/orders/7", {400, R"({"errorCode":"DH-906","errorMessage":"Order is already traded"})"});
  try {
    rest->modify("7", 10, 9);
    FAIL();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Order is already traded");
  }
}

TEST_F(RestFixture, CancelRefusalsAreNeverSuccess) {
  fake.set_book(json::parse(R"([{"orderId":"7","orderStatus":"PENDING"}])"));
  rest->cancel("7");
  EXPECT_EQ(fake.count("DELETE", "/v2/orders/7"), 1);
  // HTTP 200 alone does not make a cancel successful. A rejected status in the body must raise, or
  // the caller would believe a live order was gone.
  fake.script("DELETE", "/v2/orders/7", {200, R"({"orderId":"7","orderStatus":"REJECTED"})"});
  try {
    rest->cancel("7");
    FAIL();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Dhan refused the cancel.");
  }
  // No answer is scripted here, so the fake refuses an id that is not in its book, and the client
  // passes the reason on.
  try {
    rest->cancel("404");
    FAIL();
  } catch (const DhanError& e) {
    EXPECT_STREQ(e.what(), "Order not found");
  }
}

TEST_F(RestFixture, ConcurrentStatusReadsShareOneBookFetch) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING","quantity":50}])"));
  // Holds the first fetch open long enough for other readers to arrive and join it. A reader that
  // comes later finds the result in the cache, so the count stays at one either way.
  fake.set_book_delay(std::chrono::milliseconds(150));
  std::vector<std::thread> readers;
  std::atomic<int> open_reads{0};
  for (int i = 0; i < 50; ++i)
    readers.emplace_back([&] {
      if (read_status(rest->order("1")).status == "open") ++open_reads;
    });
  // The threads capture locals by reference, so they must be joined before the counts are read and
  // before the test ends.
  for (auto& t : readers) t.join();
  EXPECT_EQ(open_reads.load(), 50);
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 1);

  // Cached now; a cancel drops the cache so the next read goes to the broker.
  fake.set_book_delay(std::chrono::milliseconds(0));
  rest->order("1");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 1);
  // The fake marks the row cancelled in its book, so the next status can be right only if it was
  // fetched again.
  rest->cancel("1");
  EXPECT_EQ(read_status(rest->order("1")).status, "cancelled");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 2);
}

TEST_F(RestFixture, ABookFetchedDuringACancelIsNotKept) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING"}])"));
  // Keeps the reader's fetch under way while the cancel is sent and answered. The loop below waits
  // until the fake has seen the GET, which fixes that order.
  fake.set_book_delay(std::chrono::milliseconds(300));
  std::thread reader([&] { rest->order_book(); });
  while (fake.count("GET", "/v2/orders") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rest->cancel("1");
  reader.join();
  fake.set_book_delay(std::chrono::milliseconds(0));
  // Had the reader's book been cached on return, this could still say open. The second GET counted
  // below shows that the book was fetched anew.
  EXPECT_EQ(read_status(rest->order("1")).status, "cancelled");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 2);
}

// A book read that begins while a cancel is on its way and returns before the cancel lands at the
// broker: the read that confirms the cancel, made after it returned, must not be that book.
TEST_F(RestFixture, ABookReadBeforeACancelLandsDoesNotConfirmIt) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING"}])"));
  // The delayed reply keeps the cancel in flight for 300 ms. During that time the test reads the
  // old book and then puts in the cancelled row itself.
  DhanAnswer slow;
  slow.body = R"({"orderId":"1","orderStatus":"CANCELLED"})";
  slow.delay = std::chrono::milliseconds(300);
  fake.script("DELETE", "/v2/orders/1", slow);
  std::thread canceller([&] { rest->cancel("1"); });
  while (fake.count("DELETE", "/v2/orders/1") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(read_status(rest->order("1")).status, "open");                       // the cancel has not landed yet
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"CANCELLED"}])"));  // now it has
  canceller.join();
  // The book read a moment ago is recent but was begun before the cancel returned, so it may not
  // answer this read. That makes two fetches in all.
  EXPECT_EQ(read_status(rest->order("1")).status, "cancelled");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 2);
}

// A change to one order leaves the other rows as read: only the changed order's row must come
// from a book fetched after its change returned.
TEST_F(RestFixture, AChangeToOneOrderLeavesTheOtherRowsAsRead) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING"},{"orderId":"2","orderStatus":"PENDING"}])"));
  EXPECT_EQ(read_status(rest->order("1")).status, "open");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 1);
  rest->cancel("2");
  EXPECT_EQ(read_status(rest->order("1")).status, "open");
  // The earlier book still answers for order 1, although order 2 has changed since. Asking for
  // order 2 next is what forces the second fetch.
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 1);
  EXPECT_EQ(read_status(rest->order("2")).status, "cancelled");
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 2);
  // The whole book is read afresh after any change.
  rest->cancel("1");
  rest->order_book();
  EXPECT_EQ(fake.count("GET", "/v2/orders"), 3);
}

// Fresh reads asked for at one moment share one fetch, and a fetch begun before a fresh read was
// asked for never answers it.
TEST_F(RestFixture, FreshReadsAtOneMomentShareOneFetchBegunAfterThem) {
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"PENDING"}])"));
  // The delay keeps the early fetch open while the fresh readers start. Passing true asks for a
  // book whose fetch begins after the request.
  fake.set_book_delay(std::chrono::milliseconds(200));
  std::thread early([&] { rest->order_book(true); });
  while (fake.count("GET", "/v2/orders") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  fake.set_book(json::parse(R"([{"orderId":"1","orderStatus":"CANCELLED"}])"));
  std::vector<std::thread> readers;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 20; ++i)
    readers.emplace_back([&] {
      if (read_status(rest->order("1", true)).status == "cancelled") ++cancelled;
    });
  // The bound checked at the end is three: the early fetch, one shared by the readers, and one
  // spare for a thread that starts after the shared fetch has begun.
  for (auto& t : readers) t.join();
  early.join();
  EXPECT_EQ(cancelled.load(), 20);  // none took the fetch under way when it asked
  // One fetch for the twenty (a reader slow to start may need one more), never one each.
  EXPECT_LE(fake.count("GET", "/v2/orders"), 3);
}

TEST(DhanStatusRead, RowsNormalise) {
  struct Case {
    const char* row;
    const char* status;
    long long filled, total;
    double avg;
  };
  // Quantities may be numbers or text: 75.9 is cut to 75 and "abc" counts as 0. A filled quantity
  // of "0" gives way to tradedQty, here 25. A cancelled order whose 50 units were all filled reads
  // as complete, an unknown status as open so that the order is not taken for finished, and an
  // empty one as sent.
  const Case cases[] = {
      {R"({"orderStatus":"CANCELLED","quantity":50,"filledQty":50})", "complete", 50, 50, 0},
      {R"({"orderStatus":"","quantity":0})", "sent", 0, 0, 0},
      {R"({})", "sent", 0, 0, 0},
      {R"({"orderStatus":"SOMETHING_NEW","quantity":10})", "open", 0, 10, 0},
      {R"({"orderStatus":"part_traded","quantity":"75","filledQty":"0","tradedQty":"25","averageTradedPrice":"101.5"})",
       "open", 25, 75, 101.5},
      {R"({"status":"Traded","qty":15,"filled_qty":15,"avgPrice":12.3})", "complete", 15, 15, 12.3},
      {R"({"orderStatus":"Rejected","quantity":75,"omsErrorDescription":"RMS:Blocked"})", "rejected", 0, 75, 0},
      {R"({"orderStatus":"EXPIRED","quantity":"abc"})", "cancelled", 0, 0, 0},
      {R"({"orderStatus":"TRANSIT","quantity":75.9})", "open", 0, 75, 0},
  };
  for (const auto& c : cases) {
    json row = json::parse(c.row);
    DhanStatus s = read_status(&row);
    EXPECT_EQ(s.status, c.status) << c.row;
    EXPECT_EQ(s.filled_units, c.filled) << c.row;
    EXPECT_EQ(s.total_units, c.total) << c.row;
    EXPECT_DOUBLE_EQ(s.avg_price, c.avg) << c.row;
    EXPECT_FALSE(s.not_found);
  }
  // Index 6 is the Rejected row, so a row added above it in the table would shift this check to
  // another case.
  json rejected = json::parse(cases[6].row);
  EXPECT_EQ(read_status(&rejected).message, "RMS:Blocked");
  // A null row means the order was not in the book. It reads as sent with not_found set, so a
  // caller has to check the flag to tell it from a row without a status.
  DhanStatus missing = read_status(nullptr);
  EXPECT_TRUE(missing.not_found);
  EXPECT_EQ(missing.status, "sent");
}

TEST(DhanCorrelationId, PrefixLettersAndBase36Stamp) {
  std::string id = correlation_id("NIFTY 24 OCT 25000 CE", 1'765'000'000'123);
  EXPECT_EQ(id.rfind("vl_NIFTY24OCT25_", 0), 0u) << id;
  // 1765000000123 mod 1e8 = 123 -> "3f" in base 36.
  EXPECT_EQ(id, "vl_NIFTY24OCT25_3f");
  // Characters outside ASCII letters and digits are dropped. Here nothing remains of the symbol,
  // which leaves both underscores side by side, and a time of 0 still gives one digit.
  EXPECT_EQ(correlation_id("ä-β", 0), "vl__0");
  // The longest case: 3 for the prefix, 12 symbol characters, 1 underscore and 6 base 36 digits
  // for the largest stamp, 99,999,999, make 22.
  EXPECT_LE(correlation_id("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 99'999'999).size(), 22u);
  // An unknown exchange falls back to the NSE_FNO segment without an error, and the product BO is
  // mapped to INTRADAY.
  EXPECT_EQ(segment_for_exchange("XYZ"), "NSE_FNO");
  EXPECT_EQ(product_for("BO"), "INTRADAY");
}

}  // namespace
}  // namespace velmora::brokers::dhan
