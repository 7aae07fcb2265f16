/*
 * Exercises the Dhan, Zerodha, Shoonya and web broker adapters against fake brokers, together with
 * the factory that picks an adapter class by broker name. The tests hold these adapters to common
 * rules: quantities go out in the broker's unit, the client order id travels with the order, and a
 * lost answer is reported as unconfirmed. That id closes the loop, since find_order later looks
 * for it in the broker's book. Failed reads are expected to give "sent" or unknown, while failed
 * position reads throw. Most tests script a fake first, then call the adapter, then compare the
 * recorded request with the result.
 */
#include "engine/adapters/native_adapters.h"
#include "engine/adapters/make_live_adapter.h"
#include "engine/adapters/positions.h"
#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_noren.h"
#include "fakes/fake_web_brokers.h"

#include "adapter_fixture.h"

namespace velmora::testing_adapters {
namespace {

using engine::OrderRequest;
using engine::adapters::DhanAdapter;
using engine::adapters::FinvasiaAdapter;
using engine::adapters::LegacyBrokerAdapter;
using engine::adapters::LiveHosts;
using engine::adapters::make_live_adapter;
using engine::adapters::WebBrokerAdapter;
using engine::adapters::ZerodhaAdapter;
using fakes::FakeReply;
using nlohmann::json;

// The unnamed namespace keeps this helper local to its source file, so a helper of the same name
// and signature in another test file of this namespace does not clash at link time.
FakeReply raw(int status, const std::string& body, const std::string& type = "application/json") {
  FakeReply r;
  r.status = status;
  r.body = body;
  r.content_type = type;
  return r;
}

// Gives each Dhan test its own running fake and a way to build several adapters against it. A
// second adapter from make() starts without the first one's cached book, which the tests of failed
// reads rely on.
class DhanFixture : public AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    dhan.start();
  }
  std::unique_ptr<DhanAdapter> make() {
    auto a = std::make_unique<DhanAdapter>(json{{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}}, route,
                                           via_tunnel(dhan.origin()));
    a->set_rms_key("Dhan:" + engine::make_client_order_id());  // the margin cache is process-wide
    return a;
  }
  // Returns the body of the latest placement, or null when there was none. The method is compared
  // as well as the path, because reading the book is a GET on the same path.
  json last_order_body() {
    json last;
    for (const auto& r : dhan.requests())
      if (r.method == "POST" && r.path == "/v2/orders") last = json::parse(r.body, nullptr, false);
    return last;
  }
  fakes::FakeDhanTrading dhan;
};

// Each row is one placement with its expected outcome. The rows cover local refusals, the change
// from units to lots, a refusal by the broker that gets advice added, and a connection reset after
// the request went out.
TEST_F(DhanFixture, PlacementTable) {
  struct Case {
    std::string name;
    marketdata::Contract contract;
    std::string order_type;
    std::int64_t qty;
    // Left empty, the fake answers in its own way; when set, this reply is scripted for the
    // placement request.
    std::optional<fakes::DhanAnswer> answer;
    bool ok, may_have_reached;
    std::string message_has;
    long long sent_qty;  // 0: no call
  } cases[] = {
      {"market", nifty_option("Dhan"), "MARKET", 75, std::nullopt, false, false, "buffered LIMIT", 0},
      {"limit", nifty_option("Dhan"), "LIMIT", 150, std::nullopt, true, false, "", 150},
      {"mcx lots", crude_future("Dhan"), "LIMIT", 200, std::nullopt, true, false, "", 2},
      {"mcx part lot", crude_future("Dhan"), "LIMIT", 150, std::nullopt, false, false, "whole number of lots", 0},
      {"DH-905", nifty_option("Dhan"), "LIMIT", 75,
       fakes::DhanAnswer{400,
                         R"({"errorType":"Order_Error","errorCode":"DH-905","errorMessage":"DH-905: IP not allowed"})"},
       false, false,
       "DH-905: IP not allowed \u2014 Dhan refused this IP. Disconnect and reconnect Dhan after whitelisting your "
       "static IP.",
       75},
      {"reset after the request", nifty_option("Dhan"), "LIMIT", 75, fakes::DhanAnswer{200, "", true}, false, true,
       "may still have reached Dhan", 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adapter = make();
    // The fake keeps its requests between rows, so the count and the last body below would
    // otherwise mix this order with earlier ones.
    dhan.clear_requests();
    if (c.answer) dhan.script("POST", "/v2/orders", *c.answer);
    OrderRequest r = limit_buy(c.contract, c.qty, 101.5);
    r.order_type = c.order_type;
    const auto out = adapter->place_order(r);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    EXPECT_EQ(out.may_have_reached, c.may_have_reached);
    // An empty expectation is skipped because find("") matches at once and would check nothing.
    if (!c.message_has.empty()) {
      EXPECT_NE(out.message.find(c.message_has), std::string::npos) << out.message;
    }
    EXPECT_EQ(dhan.count("POST", "/v2/orders"), c.sent_qty ? 1 : 0);  // never sent twice
    if (c.sent_qty) {
      const json body = last_order_body();
      // The quantity is a JSON number in the broker's unit: 200 units of crude oil become 2 lots,
      // while the option's 150 units stay 150.
      EXPECT_EQ(body["quantity"], c.sent_qty);
      EXPECT_EQ(body["correlationId"], r.client_order_id);
    }
    if (c.ok) {
      EXPECT_EQ(out.status, "sent");
    }
  }
}

// Takes one order through its whole life on a single adapter: placed, read, modified, cancelled,
// then searched for by its id. The order of the steps matters, because each one relies on the
// state the fake kept from the one before.
TEST_F(DhanFixture, StatusCancelModifyAndTheLostAnswer) {
  auto adapter = make();
  const auto r = limit_buy(nifty_option("Dhan"), 75, 100);
  const auto placed = adapter->place_order(r);
  ASSERT_TRUE(placed.ok);
  EXPECT_EQ(adapter->order_status(*placed.broker_order_id).status, "open");
  const auto missing = adapter->order_status("999");
  // The book was read and lacks the id, so not_found is set, yet the status stays "sent" and does
  // not claim a final state.
  EXPECT_TRUE(missing.not_found);
  EXPECT_EQ(missing.status, "sent");
  EXPECT_NO_THROW(adapter->modify_order(*placed.broker_order_id, r));
  // A move is read back from a book fetched after it, not the cached one of the read before.
  EXPECT_EQ(adapter->resting_price(*placed.broker_order_id), std::optional<double>(100.0));
  auto moved = r;
  moved.price = 95.5;
  EXPECT_NO_THROW(adapter->modify_order(*placed.broker_order_id, moved));
  // The old price of 100.0 was read just above, so a book cached by that read would still show it.
  // Getting 95.5 shows that the modify put the cached book out of use.
  EXPECT_EQ(adapter->resting_price(*placed.broker_order_id), std::optional<double>(95.5));
  EXPECT_EQ(adapter->resting_price("999"), std::nullopt);
  EXPECT_NO_THROW(adapter->cancel_order(*placed.broker_order_id));
  // The cancel must have the same effect on the cached book; the earlier copy still had this order
  // as open.
  EXPECT_EQ(adapter->order_status(*placed.broker_order_id).status, "cancelled");
  EXPECT_THROW(adapter->cancel_order("999"), std::exception);

  // An order whose answer was lost is found by our correlation id, and only by it.
  engine::OrderLookup q;
  q.client_order_id = r.client_order_id;
  q.request = r;
  const auto found = adapter->find_order(q);
  EXPECT_EQ(found.kind, engine::LookupResult::Kind::found);
  EXPECT_EQ(found.broker_order_id, *placed.broker_order_id);
  // The request in q is unchanged, so contract, side and quantity still match the order in the
  // book. The answer must turn to absent because of the id alone; matching on the rest could adopt
  // somebody else's order.
  q.client_order_id = engine::make_client_order_id();
  EXPECT_EQ(adapter->find_order(q).kind, engine::LookupResult::Kind::absent);

  // A read that fails is no news.
  dhan.script("GET", "/v2/orders", {500, "{}"});
  dhan.script("GET", "/v2/orders", {500, "{}"});
  dhan.script("GET", "/v2/orders", {500, "{}"});
  // The first adapter has already read a book and might answer from it, so a new one is needed to
  // meet the scripted failures.
  auto fresh = make();
  // A failed read gives "sent" even though this order was cancelled above: the adapter reports
  // that it has no news, not a state it did not see.
  EXPECT_EQ(fresh->order_status(*placed.broker_order_id).status, "sent");
  EXPECT_FALSE(fresh->order_status("x").status.empty());
  EXPECT_GE(occurrences(broker_log(), "Dhan status raised: "), 1);
}

// Checks which funds field wins, and how position words are translated. Several names are tried
// for each figure, and a zero under one name lets the next one speak.
TEST_F(DhanFixture, FundFieldsAndPositions) {
  struct Case {
    json funds;
    std::optional<double> available, used;
  } cases[] = {
      {{{"availabelBalance", 0}, {"availableBalance", 2500}, {"utilizedAmount", 300}}, 2500.0, 300.0},
      {{{"availabelBalance", 1200.5}, {"availableBalance", 2500}}, 1200.5, std::nullopt},
      {{{"availableBalanceForOrders", "800"}, {"utilisedAmount", 0}, {"blockedPayoutAmount", 15}}, 800.0, 15.0},
      {json::object(), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // With availabelBalance at 0 the 2500 of availableBalance is taken, while a value of 1200.5
    // wins over it. In the third row the text "800" becomes a number, and the zero utilisedAmount
    // gives way to the 15 of blockedPayoutAmount. An empty object gives no figures at all, which
    // is not the same as zero.
    const auto f = DhanAdapter::fund_figures(c.funds);
    EXPECT_EQ(f.available, c.available) << c.funds;
    EXPECT_EQ(f.used, c.used) << c.funds;
  }
  dhan.set_funds({{"availabelBalance", 0}, {"availableBalance", 2500}});
  // Takes the first rule through a real request. The fresh margin key from make() matters here,
  // since a figure cached under a shared key could be returned instead.
  EXPECT_EQ(make()->rms().available, 2500.0);

  dhan.set_positions(json::array({{{"exchangeSegment", "NSE_FNO"},
                                   {"securityId", "50011"},
                                   {"tradingSymbol", "NIFTY26D2924000CE"},
                                   {"productType", "INTRADAY"},
                                   {"netQty", -75}}}));
  // The temporary adapter lives until the end of this statement, which is long enough for the
  // snapshot to be taken. The result holds platform words: NSE_FNO becomes NFO and INTRADAY
  // becomes MIS.
  const auto rows = engine::adapters::snapshot(*make());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].exchange, "NFO");
  EXPECT_EQ(rows[0].product, "MIS");
  EXPECT_EQ(rows[0].quantity, -75);
  EXPECT_GE(occurrences(broker_log(), "ok Dhan positions: "), 1);
}

// ---- the shared base: web brokers, Zerodha, Shoonya ----

class WebFixture : public AdapterFixture {
 protected:
  // Connects the Upstox and Groww fakes to the same accounts and book. The remaining brokers get
  // names under the reserved .test domain, so a stray call fails to resolve and does not reach a
  // real service.
  void SetUp() override {
    AdapterFixture::SetUp();
    fakes::install_upstox(upstox, accounts, book, [] { return 0.0; });
    fakes::install_groww(groww, accounts, book, [] { return 0.0; });
    hosts.upstox_api = hosts.upstox_order = via_tunnel(upstox.origin());
    hosts.kotak_trading = "https://unused.broker.test";
    hosts.kotak_domain = "broker.test";
    hosts.groww_api = via_tunnel(groww.origin());
    hosts.firstock_api = "https://unused.broker.test";
  }
  std::unique_ptr<WebBrokerAdapter> upstox_adapter() {
    return std::make_unique<WebBrokerAdapter>(
        "Upstox", json{{"Authorization", "Bearer " + accounts->upstox_token}, {"Api-Version", "2.0"}}, route, hosts);
  }
  // Shared by the test and both fakes, so a row the test writes into the book is visible through
  // either of them.
  std::shared_ptr<fakes::WebAccounts> accounts = std::make_shared<fakes::WebAccounts>();
  std::shared_ptr<fakes::WebBook> book = std::make_shared<fakes::WebBook>();
  fakes::FakeWebBroker upstox;
  fakes::FakeWebBroker groww;
  brokers::web::WebHosts hosts;
};

// Checks the lot rule and the local refusals on Upstox. For crude oil 200 units are sent as 2 and
// 150 are refused, while an option quantity goes out as it is. Refused rows must leave the
// recorder empty.
TEST_F(WebFixture, WholeLotsAndTheUpstoxInstrumentKey) {
  struct Case {
    marketdata::Contract contract;
    std::string order_type;
    std::int64_t qty;
    bool ok;
    std::string message;
    long long sent_qty;
  } cases[] = {
      {crude_future("Upstox"), "LIMIT", 150, false, "Quantity must be a whole number of commodity lots.", 0},
      {crude_future("Upstox"), "LIMIT", 200, true, "", 2},
      {nifty_option("Upstox"), "MARKET", 75, false, "Market orders must be converted to a buffered LIMIT first.", 0},
      {nifty_option("Upstox"), "SL", 75, true, "", 75},
  };
  auto adapter = upstox_adapter();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.qty) + c.order_type);
    // Clears the requests of the previous row; the size check below expects exactly one or none.
    upstox.recorder().clear();
    OrderRequest r = limit_buy(c.contract, c.qty, 6400);
    r.order_type = c.order_type;
    r.trigger_price = c.order_type == "SL" ? 6390 : 0;
    const auto out = adapter->place_order(r);
    EXPECT_EQ(out.ok, c.ok) << out.message;
    if (!c.ok) {
      EXPECT_EQ(out.message, c.message);
    }
    const auto sent = upstox.recorder().requests_to("/v3/order/place");
    // Has to stop the test on a mismatch, because sent[0] is read a few lines further on.
    ASSERT_EQ(sent.size(), c.sent_qty ? 1u : 0u);
    if (!c.sent_qty) continue;
    const json body = json::parse(sent[0].body);
    EXPECT_EQ(body["quantity"], c.sent_qty);
    EXPECT_EQ(body["instrument_token"], c.contract.token);  // Upstox places by instrument key
    EXPECT_EQ(body["tag"], r.client_order_id);
  }
  // The same rule holds for a modify, which raises instead.
  OrderRequest part = limit_buy(crude_future("Upstox"), 150, 6400);
  // The exception type matters: QuantityError shows that the quantity check refused the modify,
  // not the broker answering that order "1" is unknown. The count of 0 below confirms that no
  // request was made.
  EXPECT_THROW(adapter->modify_order("1", part), engine::QuantityError);
  EXPECT_EQ(upstox.recorder().count("PUT", "/v3/order/modify"), 0);
  EXPECT_GE(proxy.tunnels(), 1);
}

// Brokers name the field for the client's own id differently: it is order_reference_id at Groww,
// tag at Upstox, correlationId at Dhan and remarks at Shoonya. If the id were missing or changed
// here, an order with a lost answer could not be matched later.
TEST_F(WebFixture, GrowwCarriesOurIdAsTheOrderReference) {
  WebBrokerAdapter adapter(
      "Groww", json{{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}}, route, hosts);
  const auto r = limit_buy(nifty_option("Groww"), 75, 100);
  const auto out = adapter.place_order(r);
  ASSERT_TRUE(out.ok) << out.message;
  const auto sent = groww.recorder().requests_to("/v1/order/create");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].body)["order_reference_id"], r.client_order_id);
}

// The web adapters share the rule that a reset after sending is neither success nor refusal. The
// single request shows that the order was not tried again, which could have doubled it.
TEST_F(WebFixture, AnOrderWhoseAnswerWasLostIsUnconfirmed) {
  auto adapter = upstox_adapter();
  FakeReply reset;
  reset.reset = true;
  upstox.recorder().script("POST", "/v3/order/place", reset);
  const auto out = adapter->place_order(limit_buy(nifty_option("Upstox"), 75, 100));
  EXPECT_FALSE(out.ok);
  EXPECT_TRUE(out.may_have_reached) << out.message;
  EXPECT_EQ(upstox.recorder().count("POST", "/v3/order/place"), 1);
}

// Checks that a bad gateway page on a status read gives "sent" with not_found false and one log
// line, then reads a position through the same adapter.
TEST_F(AdapterFixture, ZerodhaStatusFailureIsNoNewsWithOneLine) {
  fakes::FakeKite kite;
  const json headers = {{"Authorization", "token " + kite.api_key + ":" + kite.access_token}, {"API", kite.api_key}};
  ZerodhaAdapter adapter(headers, route, brokers::zerodha::kite_hosts_at(via_tunnel(kite.origin())));
  kite.recorder().script("GET", "/orders/ZX1", raw(502, "<html>bad gateway</html>", "text/html"));
  const auto s = adapter.order_status("ZX1");
  EXPECT_EQ(s.status, "sent");
  EXPECT_FALSE(s.not_found);
  EXPECT_EQ(occurrences(broker_log(), "Zerodha status raised: "), 1);
  // Positions come from data.net; a reply without them is no list.
  kite.positions = {{"status", "success"},
                    {"data",
                     {{"net", json::array({{{"exchange", "NFO"},
                                            {"instrument_token", 12345},
                                            {"tradingsymbol", "NIFTY26DEC24000CE"},
                                            {"product", "NRML"},
                                            {"quantity", 150}}})}}}};
  const auto rows = engine::adapters::snapshot(adapter);
  ASSERT_EQ(rows.size(), 1u);
  // Kite sends the instrument token as a number, and the position row carries it as text.
  // Comparisons with tokens from other brokers depend on that one form.
  EXPECT_EQ(rows[0].token, "12345");
  EXPECT_EQ(rows[0].quantity, 150);
}

// Covers placement and positions over the Noren protocol. The client order id has to arrive in
// remarks, and the product letter M has to come back as NRML.
TEST_F(AdapterFixture, ShoonyaPlacesWithOurTagAndReadsPositions) {
  fakes::FakeNoren noren;
  brokers::shoonya::NorenHosts hosts{via_tunnel(noren.root_v4()), via_tunnel(noren.root_v6())};
  const json headers = {{"Id", noren.user}, {"OAuthToken", noren.access_token}, {"_base_url", hosts.ipv4}};
  FinvasiaAdapter adapter(headers, route, hosts);
  marketdata::Contract c = nifty_option("Finvasia");
  const auto r = limit_buy(c, 75, 100);
  const auto out = adapter.place_order(r);
  ASSERT_TRUE(out.ok) << out.message;
  const auto placed = noren.calls_to("PlaceOrder");
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].jdata["remarks"], r.client_order_id);
  // Quantities and tokens are text in this protocol, and the rows arrive as a bare list. That
  // shape is how a good reply is told from an error object, which is used next.
  noren.positions =
      json::array({{{"exch", "NFO"}, {"token", "50011"}, {"tsym", c.trading_symbol}, {"prd", "M"}, {"netqty", "75"}}});
  auto rows = engine::adapters::snapshot(adapter);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].product, "NRML");
  noren.positions = {{"stat", "Not_Ok"}, {"emsg", "no data"}};  // the broker's answer for an empty book
  // Even this answer must throw. It comes as an error object, and the adapter does not turn it
  // into an empty list by itself.
  EXPECT_THROW(engine::adapters::snapshot(adapter), engine::adapters::PositionError);
}

// Checks class, flags and keys for each broker name the factory is given here. The adapters are
// built without a tunnel route and no order or read is requested from them.
TEST_F(AdapterFixture, MakeLiveAdapterKindsAndFlags) {
  struct Case {
    std::string broker;
    json headers;
    std::string kind;
    // Belongs to the broker, not to the class: WebBrokerAdapter has it true for Upstox and false
    // for Kotak, and LegacyBrokerAdapter differs between AliceBlue and AngelOne in the same way.
    // Deriving it from the class would misread filled quantities by the lot size.
    bool fills_in_lots;
  } cases[] = {
      {"Upstox", {{"Authorization", "Bearer t"}}, "WebBrokerAdapter", true},
      {"Kotak",
       {{"Authorization", "k"}, {"Sid", "s"}, {"Auth", "a"}, {"_base_url", "https://x.kotaksecurities.com"}},
       "WebBrokerAdapter",
       false},
      {"Groww", {{"Authorization", "Bearer t"}}, "WebBrokerAdapter", false},
      {"Firstock", {{"jKey", "j"}, {"_user_id", "FS1"}}, "WebBrokerAdapter", false},
      {"Dhan", {{"access-token", "t"}, {"dhanClientId", "1"}}, "DhanAdapter", true},
      {"Zerodha", {{"API", "k"}, {"AccessToken", "t"}}, "ZerodhaAdapter", true},
      {"Finvasia", {{"Id", "FA1"}, {"OAuthToken", "t"}}, "FinvasiaAdapter", false},
      {"AliceBlue", {{"Authorization", "Bearer s"}}, "LegacyBrokerAdapter", true},
      {"AngelOne", {{"Authorization", "Bearer j"}}, "LegacyBrokerAdapter", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    auto a = make_live_adapter(c.broker, c.headers, std::nullopt, c.broker + ":ACC1");
    EXPECT_EQ(a->adapter_name(), c.kind);
    EXPECT_EQ(a->fills_in_lots(), c.fills_in_lots);
    EXPECT_EQ(a->mode(), "live");
    EXPECT_TRUE(a->speaks_lots());
    // The fourth argument becomes the key of the margin cache unchanged, so adapters built for the
    // same account can share one entry.
    EXPECT_EQ(a->rms_key(), c.broker + ":ACC1");
    EXPECT_EQ(a->position_broker(), c.broker);
  }
  // Index 4 is the Dhan row, so adding or moving rows above it would pass another broker's headers
  // here.
  auto unnamed = make_live_adapter("Dhan", cases[4].headers, std::nullopt);
  EXPECT_EQ(unnamed->rms_key().rfind("Dhan:", 0), 0u);
  // Without a name, each adapter gets a key of its own. A fixed default would let two unrelated
  // accounts read each other's margins from the process-wide cache.
  EXPECT_NE(unnamed->rms_key(), make_live_adapter("Dhan", cases[4].headers, std::nullopt)->rms_key());
  // A client that cannot be built raises to the caller.
  EXPECT_THROW(make_live_adapter("Finvasia", {{"Id", "FA1"}, {"_base_url", "https://evil.test/"}}, std::nullopt),
               brokers::shoonya::NorenError);
  // A name the factory does not know raises as well, so a caller gets either a working adapter or
  // an exception.
  EXPECT_THROW(make_live_adapter("Iifl", json::object(), std::nullopt), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::testing_adapters

namespace velmora::testing_adapters {
namespace {

// An order whose answer was lost is found by our tag in the broker's book, is absent when the
// whole book was read without it, and stays unknown when the book could not be read.
TEST_F(AdapterFixture, LostOrdersAreLookedUpByOurTag) {
  using Kind = engine::LookupResult::Kind;
  fakes::FakeKite kite;
  const json kite_headers = {{"Authorization", "token " + kite.api_key + ":" + kite.access_token}};
  ZerodhaAdapter zerodha(kite_headers, route, brokers::zerodha::kite_hosts_at(via_tunnel(kite.origin())));
  fakes::FakeNoren noren;
  FinvasiaAdapter shoonya(
      {{"Id", noren.user}, {"OAuthToken", noren.access_token}, {"_base_url", via_tunnel(noren.root_v4())}}, route,
      brokers::shoonya::NorenHosts{via_tunnel(noren.root_v4()), via_tunnel(noren.root_v6())});

  // One query serves all the rows. Its id is written into the books below, so it has to be set
  // before they are built.
  engine::OrderLookup q;
  q.request = limit_buy(nifty_option("Zerodha"), 75, 100);
  q.client_order_id = q.request.client_order_id;
  q.sent_at = std::chrono::system_clock::now();
  // The two rows agree in contract, side, quantity and status and differ in their tag. An adapter
  // that matched on anything but the tag could pick Z1, which belongs to someone else.
  const json kite_book = {{"status", "success"},
                          {"data", json::array({{{"order_id", "Z1"},
                                                 {"tag", "someone-else"},
                                                 {"exchange", "NFO"},
                                                 {"instrument_token", 50011},
                                                 {"transaction_type", "BUY"},
                                                 {"quantity", 75},
                                                 {"status", "COMPLETE"}},
                                                {{"order_id", "Z2"},
                                                 {"tag", q.client_order_id},
                                                 {"exchange", "NFO"},
                                                 {"instrument_token", 50011},
                                                 {"transaction_type", "BUY"},
                                                 {"quantity", 75},
                                                 {"status", "COMPLETE"},
                                                 {"filled_quantity", 75},
                                                 {"average_price", 101.5}}})}};
  const json noren_book = json::array({{{"norenordno", "N7"},
                                        {"remarks", q.client_order_id},
                                        {"exch", "NFO"},
                                        {"token", "50011"},
                                        {"trantype", "B"},
                                        {"qty", "75"},
                                        {"status", "OPEN"}}});
  // Each row carries a function that scripts the fake and a plain pointer to the adapter to ask.
  // The functions capture local variables by reference and the pointers own nothing, so the fakes,
  // books and adapters must be declared before the table.
  struct Case {
    std::string name;
    std::function<void()> script;
    engine::BrokerAdapter* adapter;
    Kind kind;
    std::string id;
  } cases[] = {
      {"kite found", [&] { kite.recorder().script("GET", "/orders", raw(200, kite_book.dump())); }, &zerodha,
       Kind::found, "Z2"},
      {"kite absent",
       [&] {
         // Works on a copy and removes index 1, the row with our tag. What is left is a readable
         // book holding a similar order, which must give absent and not a match.
         json other = kite_book;
         other["data"].erase(1);
         kite.recorder().script("GET", "/orders", raw(200, other.dump()));
       },
       &zerodha, Kind::absent, ""},
      {"kite unreadable", [&] { kite.recorder().script("GET", "/orders", raw(502, "<html/>", "text/html")); }, &zerodha,
       Kind::unknown, ""},
      {"noren found",
       [&] { noren.recorder().script("POST", "/v4/NorenWClientAPI/OrderBook", raw(200, noren_book.dump())); }, &shoonya,
       Kind::found, "N7"},
      {"noren error object",
       [&] {
         // Valid JSON with status 200, but an error object where a list belongs. The book was not
         // seen, so the result is unknown; absent would wrongly say that the order does not exist.
         noren.recorder().script("POST", "/v4/NorenWClientAPI/OrderBook",
                                 raw(200, R"({"stat":"Not_Ok","emsg":"Session Expired"})"));
       },
       &shoonya, Kind::unknown, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply has to be in place before find_order asks for the book.
    c.script();
    const auto found = c.adapter->find_order(q);
    EXPECT_EQ(found.kind, c.kind) << found.detail;
    // For absent and unknown the expected id is empty, so no id of a near match may leak out.
    EXPECT_EQ(found.broker_order_id, c.id);
  }
  // Asks once more to look at the details. The found row also brings its state: COMPLETE becomes
  // "complete", with 75 filled at 101.5, so the engine learns the fill without another status
  // read.
  kite.recorder().script("GET", "/orders", raw(200, kite_book.dump()));
  const auto z = zerodha.find_order(q);
  EXPECT_EQ(z.status.status, "complete");
  EXPECT_EQ(z.status.filled_qty, 75);
  EXPECT_DOUBLE_EQ(z.status.avg_price, 101.5);
}

// Finds a lost Upstox order by its tag in the shared book, and checks that the row's state comes
// back with the broker's id.
TEST_F(WebFixture, UpstoxLostOrderIsFoundByItsTag) {
  auto adapter = upstox_adapter();
  engine::OrderLookup q;
  q.request = limit_buy(nifty_option("Upstox"), 75, 100);
  q.client_order_id = q.request.client_order_id;
  {
    // The rows are shared with the fakes, so they are changed under the book's mutex. The block
    // ends before find_order, which keeps the lock from being held while the fake has to answer.
    std::lock_guard g(book->mutex);
    book->rows = json::array({{{"order_id", "U9"},
                               {"tag", q.client_order_id},
                               {"exchange", "NFO"},
                               {"instrument_token", "NSE_FO|50011"},
                               {"transaction_type", "BUY"},
                               {"quantity", 75},
                               {"status", "open"}}});
  }
  const auto found = adapter->find_order(q);
  EXPECT_EQ(found.kind, engine::LookupResult::Kind::found) << found.detail;
  EXPECT_EQ(found.broker_order_id, "U9");
  EXPECT_EQ(found.status.status, "open");
}

}  // namespace
}  // namespace velmora::testing_adapters
