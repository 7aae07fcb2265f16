/*
 * Checks the Noren REST client against a fake broker in both directions: the form body an order
 * call sends, and the values or errors the client makes of the replies. The fixture holds one
 * fake, its two roots as the permitted hosts, and a session that names the v4 root; tests build
 * their clients from these. A call is recorded by the fake, so a test reads the last recorded call
 * to see what left. Replies come from the fake's own state or from one scripted just before the
 * call. An unclear answer to an order call leaves its outcome open, while the same answer to a
 * read is a plain failure.
 */
#include "brokers/shoonya/noren_rest.h"
#include "fakes/fake_noren.h"

#include <gtest/gtest.h>

namespace velmora::brokers::shoonya {
namespace {

using nlohmann::json;

struct Noren : ::testing::Test {
  fakes::FakeNoren fake;
  // Members initialise in declaration order, so fake must stay above hosts and session, whose
  // initialisers read its roots and token.
  NorenHosts hosts{fake.root_v4(), fake.root_v6()};
  json session = {{"Id", "FA12345"},
                  {"actid", "FA12345"},
                  {"OAuthToken", fake.access_token},
                  {"OAuthHeaders", {{"Authorization", "Bearer " + fake.access_token}}},
                  {"_base_url", fake.root_v4()}};
  NorenRest client() { return NorenRest(session, {}, hosts); }

  // Returns the text of a NorenError, or "no error" on a normal return; another exception type
  // escapes and fails the test.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const NorenError& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(Noren, PlaceBodiesPerOrderType) {
  // price and trigger are the caller's numbers, the strings what must be on the wire. MARKET drops
  // its 55 and sends "0"; SL-M sends "0" with the trigger as "97.00".
  struct Case {
    const char* type;
    double price, trigger;
    const char* prctyp;
    const char* prc;
    const char* trgprc;  // empty: not sent
  } cases[] = {
      {"LIMIT", 101.5, 0, "LMT", "101.50", ""},
      {"SL", 99.05, 98.5, "SL-LMT", "99.05", "98.50"},
      {"SL-M", 0, 97, "SL-MKT", "0", "97.00"},
      {"MARKET", 55, 0, "MKT", "0", ""},
  };
  NorenRest rest = client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    NorenOrder o{"NSE",   "M&M-EQ",  "SELL",
                 c.type,  "NRML",    75,
                 c.price, c.trigger, "a-tag-that-is-much-longer-than-forty-characters-in-all"};
    EXPECT_FALSE(rest.place(o).empty());
    json v = fake.calls_to("PlaceOrder").back().jdata;
    ASSERT_TRUE(v.is_object());
    EXPECT_EQ(v["tsym"], "M&M-EQ");  // the "&" arrived inside the field
    EXPECT_EQ(v["trantype"], "S");
    EXPECT_EQ(v["prd"], "M");
    EXPECT_EQ(v["qty"], "75");
    EXPECT_EQ(v["prctyp"], c.prctyp);
    EXPECT_EQ(v["prc"], c.prc);
    // The 54-character tag must be cut to its first 40, so it ends in "forty-cha".
    EXPECT_EQ(v["remarks"], std::string("a-tag-that-is-much-longer-than-forty-characters-in-all").substr(0, 40));
    if (*c.trgprc) {
      EXPECT_EQ(v["trgprc"], c.trgprc);
    } else {
      EXPECT_FALSE(v.contains("trgprc"));
    }
  }
  // Keys leave in the broker's documented order.
  const std::string raw = fake.calls_to("PlaceOrder").front().raw_body;
  // rfind from position 0 can match only at the start, so this is a prefix test. It needs the raw
  // body because nlohmann::json sorts its keys and the parsed copy has lost the order.
  EXPECT_EQ(raw.rfind("jData={\"ordersource\":\"API\",\"uid\":\"FA12345\",\"actid\":\"FA12345\",\"trantype\"", 0), 0u);
  EXPECT_NE(raw.find("M%26M-EQ"), std::string::npos);
  EXPECT_EQ(fake.calls_to("PlaceOrder").front().authorization, "Bearer " + fake.access_token);
  EXPECT_EQ(error_of([&] {
              rest.place({"NSE", "X", "BUY", "BRACKET", "MIS", 1});
            }),
            "Shoonya does not take the order type \"BRACKET\".");
}

TEST_F(Noren, RefusalsInTheBrokersWords) {
  NorenRest rest = client();
  fake.recorder().script("POST", "/v4/NorenWClientAPI/PlaceOrder",
                         fakes::json_reply(R"({"stat":"Not_Ok","emsg":"RED:Margin Shortfall:INR 1,200"})"));
  EXPECT_EQ(error_of([&] {
              rest.place({"NFO", "NIFTY", "BUY", "LIMIT", "MIS", 75, 10});
            }),
            "RED:Margin Shortfall:INR 1,200");
  // An order change whose answer tells nothing is no refusal: it may be live.
  fake.recorder().script("POST", "/v4/NorenWClientAPI/PlaceOrder", fakes::json_reply(R"({"stat":"Ok"})"));
  EXPECT_THROW(rest.place({"NFO", "NIFTY", "BUY", "LIMIT", "MIS", 75, 10}), NorenOutcomeUnknown);
  fake.recorder().script("POST", "/v4/NorenWClientAPI/CancelOrder",
                         fakes::typed_reply(502, "<html>Bad Gateway</html>", "text/html"));
  // A cancel changes an order, so its error gains the clause that the order may have reached the
  // broker.
  EXPECT_EQ(error_of([&] { rest.cancel("1"); }),
            "Shoonya answered HTTP 502 with no JSON: \"<html>Bad Gateway</html>\"; the order may have reached "
            "Shoonya");
  // A read answered so stays a plain error.
  fake.recorder().script("POST", "/v4/NorenWClientAPI/Limits",
                         fakes::typed_reply(502, "<html>Bad Gateway</html>", "text/html"));
  try {
    rest.limits();
    ADD_FAILURE() << "no error";
  } catch (const NorenOutcomeUnknown&) {
    ADD_FAILURE() << "a read has no order outcome";
  } catch (const NorenError& e) {
    EXPECT_STREQ(e.what(), "Shoonya answered HTTP 502 with no JSON: \"<html>Bad Gateway</html>\"");
  }
  // Without emsg the stat word itself is the reason, and an empty object gets the fixed phrase.
  // "OK" in capitals passes, and so does an array, which has no stat to read.
  EXPECT_EQ(NorenRest::_refused(json{{"stat", "NOT_OK"}}), "NOT_OK");
  EXPECT_EQ(NorenRest::_refused(json::object()), "refused without a reason");
  EXPECT_EQ(NorenRest::_refused(json{{"stat", "OK"}}), std::nullopt);
  EXPECT_EQ(NorenRest::_refused(json::array()), std::nullopt);
}

TEST_F(Noren, ModifyTakesTheRestingOrdersTermsAndKeepsIoc) {
  NorenRest rest = client();
  // The first entry holds the current terms, so "older" and its 75 must not be sent.
  fake.set_history(
      "24011",
      json::array({{{"exch", "NFO"}, {"tsym", "NIFTY26DEC24000CE"}, {"qty", "150"}, {"ret", "ioc"}, {"status", "OPEN"}},
                   {{"exch", "NFO"}, {"tsym", "older"}, {"qty", "75"}}}));
  // The caller's 999 gives way to the resting order's 150. The zero price takes the trigger's
  // 101.5, so both prices leave as "101.50".
  rest.modify("24011", {"SL-M", 999, 0.0, 101.5});
  json v = fake.calls_to("ModifyOrder").back().jdata;
  EXPECT_EQ(v["exch"], "NFO");
  EXPECT_EQ(v["tsym"], "NIFTY26DEC24000CE");
  EXPECT_EQ(v["qty"], "150");
  EXPECT_EQ(v["prc"], "101.50");
  EXPECT_EQ(v["trgprc"], "101.50");
  EXPECT_EQ(v["prctyp"], "SL-MKT");
  EXPECT_EQ(v["ret"], "IOC");

  fake.set_history("24012", json::array({{{"exch", "NFO"}, {"tsym", "X"}, {"qty", "75"}, {"ret", "DAY"}}}));
  rest.modify("24012", {"LIMIT", 75, 12.3, 0});
  v = fake.calls_to("ModifyOrder").back().jdata;
  EXPECT_EQ(v["ret"], "DAY");
  EXPECT_EQ(v["prc"], "12.30");
  EXPECT_FALSE(v.contains("trgprc"));

  // No history: nothing is sent.
  const size_t before = fake.calls_to("ModifyOrder").size();
  EXPECT_EQ(error_of([&] {
              rest.modify("404", {"LIMIT", 75, 1, 0});
            }),
            "Shoonya modify aborted for 404: order not found on the order book. Refusing to modify blind.");
  // An entry with a blank symbol cannot name the instrument, so this modify must fail as well, and
  // the count below must stay the same.
  fake.set_history("24013", json::array({{{"exch", "NFO"}, {"tsym", ""}, {"qty", "75"}}}));
  EXPECT_NE(error_of([&] { rest.modify("24013", {"LIMIT", 75, 1, 0}); }), "no error");
  EXPECT_EQ(fake.calls_to("ModifyOrder").size(), before);
}

TEST_F(Noren, StatusReadsTheFirstHistoryEntry) {
  NorenRest rest = client();
  // Letter case, outer blanks and the underscore do not matter: "reject " reads as REJECT and
  // "trigger_pending" as TRIGGER PENDING.
  struct Case {
    const char* word;
    const char* state;
  } cases[] = {{"COMPLETE", "complete"},
               {"REJECTED", "rejected"},
               {"REJECT", "rejected"},  // the order book's own word for a refused order
               {"reject ", "rejected"},
               {" canceled ", "cancelled"},
               {"CANCELLED", "cancelled"},
               {"TRIGGER PENDING", "open"},
               {"trigger_pending", "open"},
               {"PENDING", "open"},
               {"OPEN", "open"},
               {"NEW", "sent"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // The second entry's OPEN must not win over the first. "74.9" is cut to 74, not rounded to 75.
    fake.set_history(
        "7", json::array({{{"status", c.word}, {"fillshares", "74.9"}, {"avgprc", "10.25"}, {"rejreason", "why"}},
                          {{"status", "OPEN"}}}));
    NorenStatus s = rest.status("7");
    EXPECT_EQ(s.status, c.state);
    EXPECT_EQ(s.filled, 74);
    EXPECT_DOUBLE_EQ(s.avg_price, 10.25);
    EXPECT_EQ(s.message, "why");
    EXPECT_FALSE(s.not_found);
  }
  // "NEW" also gives "sent", so not_found is what tells an absent order from a fresh one.
  NorenStatus gone = rest.status("nothing");
  EXPECT_EQ(gone.status, "sent");
  EXPECT_TRUE(gone.not_found);
  EXPECT_EQ(gone.message, "no data");
  fake.set_history("8", json::array());
  EXPECT_TRUE(rest.status("8").not_found);
}

TEST_F(Noren, LimitsAndPositionBook) {
  NorenRest rest = client();
  auto [cash, used] = rest.limits();
  EXPECT_EQ(cash, 125000.5);
  EXPECT_DOUBLE_EQ(used, 2000);
  // A blank cash is unknown and gives nullopt, while the absent used amount counts as 0.
  fake.limits = {{"stat", "Ok"}, {"cash", ""}};
  auto [none, zero] = rest.limits();
  EXPECT_EQ(none, std::nullopt);
  EXPECT_DOUBLE_EQ(zero, 0.0);
  fake.limits = {{"stat", "Not_Ok"}, {"emsg", "Session Expired"}};
  EXPECT_EQ(error_of([&] { rest.limits(); }), "Session Expired");

  fake.positions = json::array({{{"tsym", "NIFTY"}, {"netqty", "75"}}});
  json book = rest._post("PositionBook", {{"uid", rest.uid()}, {"actid", rest.actid()}});
  ASSERT_TRUE(book.is_array());
  EXPECT_EQ(book[0]["netqty"], "75");
  EXPECT_EQ(fake.calls_to("PositionBook").back().jdata["actid"], "FA12345");
}

TEST_F(Noren, SessionBasesAndHeaders) {
  EXPECT_EQ(rest_base("2001:db8::7", hosts), fake.root_v6());
  EXPECT_EQ(rest_base("203.0.113.9", hosts), fake.root_v4());
  EXPECT_EQ(rest_base("", hosts), fake.root_v4());
  EXPECT_EQ(rest_origin(fake.root_v6()), fake.origin() + "/v6");

  // With these two keys gone, the bearer header has to come from OAuthToken and the account id
  // from Id.
  json v6 = session;
  v6["_base_url"] = fake.root_v6();
  v6.erase("OAuthHeaders");
  v6.erase("actid");
  NorenRest rest(v6, {}, hosts);
  EXPECT_EQ(rest.actid(), "FA12345");
  rest.limits();
  fakes::FakeNoren::Call c = fake.calls().back();
  EXPECT_EQ(c.root, "v6");
  EXPECT_EQ(c.authorization, "Bearer " + fake.access_token);

  // The lambda only constructs the client, so a foreign host is refused before a request could
  // carry the token there.
  json foreign = session;
  foreign["_base_url"] = "https://evil.example/NorenWClientAPI/";
  EXPECT_EQ(error_of([&] { NorenRest r(foreign, {}, hosts); }),
            "Shoonya session has an unexpected API host. Reconnect the account.");
  json no_base = session;
  no_base.erase("_base_url");
  EXPECT_EQ(NorenRest(no_base, {}, hosts).base(), fake.root_v4());
  // Values are escaped because a bare "&" would end the form field and "+" would be read as a
  // blank; the braces and quotes stay bare.
  EXPECT_EQ(jdata_body(nlohmann::ordered_json{{"tsym", "A+B%&"}}), "jData={\"tsym\":\"A%2BB%25%26\"}");
}

}  // namespace
}  // namespace velmora::brokers::shoonya
