// The older Angel One and Upstox classes read the brokers' words as the brokers mean them: a
// margin reply's "success" in any case, and every cancelled order as dead.

#include "fakes/fake_angel_one.h"
#include "fakes/fake_upstox.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/upstox.h"

#include <gtest/gtest.h>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

constexpr double T0 = 1'765'000'000.0;

TEST(OlderBrokerWords, AngelOneMarginReplies) {
  fakes::FakeAngelOne fake;
  fake.set_clock([] { return T0; });
  fake.start();
  AngelOneOptions o;
  o.host = fake.origin();
  o.totp_clock = {[] { return T0; }, [](double) {}};
  o.sleep = [](double) {};
  AngelOne client(o);
  const auto& a = fake.account();
  const json h =
      client.login({{"Id", a.client_code}, {"mpin", a.mpin}, {"TOTP", a.totp_key}, {"API", a.api_key}, {"Pass", "-"}});
  ASSERT_TRUE(h.is_object() && h.contains("Authorization")) << h.dump();
  const json figures = {{"net", "5000.50"}, {"utiliseddebits", "120.25"}};
  const json known = {{"margin_used", 120.25}, {"margin_avail", 5000.5}};
  struct Case {
    const char* name;
    json reply;
    json read;
  };
  const Case cases[] = {
      {"SUCCESS", {{"status", true}, {"message", "SUCCESS"}, {"data", figures}}, known},
      {"success in lower case", {{"status", true}, {"message", "success"}, {"data", figures}}, known},
      {"refused", {{"status", false}, {"message", "Invalid Token"}, {"errorcode", "AG8001"}}, nullptr},
      {"no figures", {{"status", true}, {"message", "SUCCESS"}, {"data", nullptr}}, nullptr},
  };
  for (const Case& c : cases) {
    fakes::FakeReply r;
    r.body = c.reply.dump();
    fake.recorder().script("GET", "/rest/secure/angelbroking/user/v1/getRMS", r);
    EXPECT_EQ(client.margin(h), c.read) << c.name;
  }
}

TEST(OlderBrokerWords, UpstoxOrderStates) {
  fakes::FakeUpstox fake;
  UpstoxOptions o;
  o.base = fake.origin();
  o.redirect = fake.redirect();
  o.sleep = [](double) {};
  Upstox client(o);
  const json session = {{"headers", {{"Authorization", "Bearer upstox-access-token"}, {"Accept", "application/json"}}}};
  const std::pair<const char*, const char*> cases[] = {
      {"cancelled", "CANCELED"},
      {"cancelled after market order", "CANCELED"},
      {"rejected", "REJECTED"},
      {"complete", "COMPLETE"},
      {"open", "OPEN"},
  };
  for (const auto& [word, status] : cases) {
    fake.set_states({word});
    const json read = client.single_order_history({{"OrderNO", "1"}}, session);
    EXPECT_EQ(read["stat"], "Ok") << word;
    EXPECT_EQ(read["status"], status) << word;
  }
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
