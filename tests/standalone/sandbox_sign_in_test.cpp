// The whole sign-in against the sandbox: the platform's scalper sign-in, the Dhan day files built
// from the sandbox's master, the older Dhan class's login with the demo token, the Dhan stream's
// spot prices and the book.

#include "standalone_fixture.h"

#include "fakes/env_guard.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "fakes/sandbox_broker.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/instruments_builders.h"
#include "legacy/brokerapi/instruments_dhan.h"
#include "legacy/brokerapi/older_http.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/sign_in_flow.h"

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

std::string loopback(std::string origin) {
  if (auto at = origin.find("127.0.0.2"); at != std::string::npos) origin.replace(at, 9, "127.0.0.1");
  return origin;
}

TEST(SandboxSignIn, TheDemoDhanAccountSignsInStreamsAndLoadsItsBook) {
  DataFolder folder;
  folder.open_logs();
  fakes::SandboxBroker broker;
  broker.start();
  fakes::FakePlatform platform;
  platform.start();
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", loopback(broker.origin()));

  Scalper scalper(folder.path(), std::make_shared<SystemClock>(), std::make_shared<RealSleeper>(), [](int) {});
  AccountFiles files(folder.path(), fakes::protector_for_user("me"));
  Deployment d;
  d.platform_origin = platform.origin();
  d.client_token = fakes::SCALPERS_CLIENT_TOKEN;
  SignInFlow::Deps deps;
  const auto instruments_dir = folder.path() / "instruments";
  deps.save_instruments = [&](const std::string& name) {
    legacy::brokerapi::Instruments instruments({{"Dhan", legacy::brokerapi::dhan_instruments()}},
                                               legacy::brokerapi::india_today, instruments_dir);
    instruments.Save({name});
  };
  deps.login.instruments_dir = instruments_dir;
  deps.login.make_broker = [&](const std::string&) -> std::shared_ptr<LegacyBroker> {
    legacy::brokerapi::DhanOptions o;
    o.login.auth_host = o.login.api_host = o.api_host = loopback(broker.origin());
    o.login.auth_send = o.send = legacy::brokerapi::one_request_send();
    o.login.record_data_plan = [](const std::string&, const std::string&) {};
    return dhan_broker(std::make_shared<legacy::brokerapi::Dhan>(o));
  };
  deps.make_feed = [](const std::string& name, const nlohmann::json& headers) { return make_price_feed(name, headers); };
  SignInFlow flow(scalper, d, files, deps);

  ConnectResult c = flow.connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_EQ(c.kind, SignInResult::Kind::accepted);
  ASSERT_FALSE(c.accounts.empty());
  ASSERT_EQ(c.accounts[0].client_id, broker.account().client_id);
  AccountView v = flow.choose(c.accounts[0]);
  SubmitInput in;
  for (const auto& row : v.rows)
    in.fields.push_back({row.key, row.key == "access_token" ? broker.auth().access_token() : row.value});
  in.paper_selected = true;
  SubmitResult r = flow.submit(in);
  ASSERT_TRUE(r.ok) << r.message << "\n" << folder.log("scalper_error.log");
  EXPECT_TRUE(r.spot_prices) << "the four spot prices arrive from the Dhan stream";
  auto nifty = scalper.last_ltp.get("13");
  ASSERT_TRUE(nifty);
  EXPECT_GT(nifty->price, 1000);
  EXPECT_TRUE(scalper.g.read([](const ProcessData& d) { return d.Login && d.dff_restore_done; }));
  EXPECT_EQ(scalper.brokr(), "Dhan");
  EXPECT_NE(folder.log("orderlog.log").find("getDFF"), std::string::npos) << "the book was loaded";
  flow.stream()->apisub().drain();
  scalper.stop();
}

}  // namespace
}  // namespace velmora::standalone::test
