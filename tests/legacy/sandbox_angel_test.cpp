// The demo Angel One account (A111) against the sandbox: the platform issues it a static IP whose
// gateway is the sandbox's CONNECT proxy, the older module's login is installed through Connect's
// hook, and the sandbox answers the SmartAPI routes ahead of its Dhan catch-all.

#include "brokers/connect.h"
#include "fakes/env_guard.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"
#include "legacy/brokerapi/logins.h"
#include "marketdata/instrument_parsers.h"
#include "platform_api/desktop.h"

#include <gtest/gtest.h>
#include <httplib.h>

namespace velmora {
namespace {

TEST(SandboxAngel, NoTwoSimulatedBrokersClaimOneRoute) {
  const auto& routes = fakes::SandboxBroker::claimed_routes();
  for (const auto& [a, pa] : routes) {
    for (const auto& [b, pb] : routes) {
      if (a != b) {
        EXPECT_NE(pa.rfind(pb, 0), 0u) << a << " " << pa << " lies under " << b << " " << pb;
      }
    }
  }

  fakes::SandboxBroker broker;
  broker.start();
  httplib::Client http(broker.origin());
  // Each broker's route reaches that broker's fake, not the catch-all.
  auto book = http.Get("/rest/secure/angelbroking/order/v1/getOrderBook");
  ASSERT_TRUE(book);
  EXPECT_EQ(broker.angel().recorder().count("GET", "/rest/secure/angelbroking/order/v1/getOrderBook"), 1);
  auto orders = http.Get("/v2/orders");
  ASSERT_TRUE(orders);
  EXPECT_EQ(broker.trading().count("GET", "/v2/orders"), 1);
  EXPECT_EQ(broker.angel().recorder().requests().size(), 1u);

  // The generated scrip master reads as NIFTY options.
  auto master = http.Get("/OpenAPI_File/files/OpenAPIScripMaster.json");
  ASSERT_TRUE(master);
  auto contracts = marketdata::parse_angel_json(master->body);
  EXPECT_GE(contracts.size(), 40u);
}

TEST(SandboxAngel, DemoAccountConnectsThroughTheSandboxProxy) {
  fakes::SandboxBroker broker;
  broker.start();
  fakes::FakePlatform platform;
  platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
  platform.start();
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", broker.origin());
  legacy::brokerapi::register_logins();

  auto client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
  auto signed_in = client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  platform_api::BrokerAccount account;
  for (const auto& a : signed_in.broker_accounts)
    if (a.client_id == "A111") account = a;
  ASSERT_EQ(account.broker, "AngelOne");
  ASSERT_TRUE(account.static_ip.issued());

  brokers::ConnectContext context;
  context.client = client;
  const auto& demo = broker.angel().account();
  brokers::FieldValues values = {{"mpin", demo.mpin}, {"vc", demo.api_key}, {"dob", demo.totp_key}};
  auto session = brokers::connect_account(context, account, values);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->header("Authorization"), "Bearer " + demo.jwt);
  EXPECT_EQ(session->header("x-client-code"), "A111");
  // The egress check and the login went through the gateway with the credential the platform issued.
  EXPECT_GE(broker.proxy().tunnels(), 2);
  EXPECT_EQ(broker.proxy().last_credential(),
            std::string(fakes::SANDBOX_PROXY_USER) + ":" + fakes::SANDBOX_PROXY_PASSWORD);
  EXPECT_EQ(broker.angel().recorder().count("POST", "/rest/auth/angelbroking/user/v1/loginByPassword"), 1);
  EXPECT_EQ(broker.angel().recorder().count("GET", "/rest/secure/angelbroking/user/v1/getRMS"), 1);
}

}  // namespace
}  // namespace velmora
