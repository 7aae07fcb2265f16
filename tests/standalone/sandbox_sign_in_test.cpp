// The whole sign-in against the sandbox: the platform's scalper sign-in, the day files built from
// the sandbox's master by the production builder, the older class's login with the demo
// credentials, the stream's spot prices and the book; for the demo Dhan and Angel One accounts.

#include "standalone_fixture.h"

#include "fakes/env_guard.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "fakes/sandbox_broker.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/instruments_builders.h"
#include "legacy/brokerapi/instruments_dhan.h"
#include "legacy/brokerapi/instruments_json.h"
#include "legacy/brokerapi/older_http.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/sign_in_flow.h"

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

// The 9 is the length of the dotted address being replaced, so the scheme and port around it stay
// as they were. An origin without that address comes back unchanged.
std::string loopback(std::string origin) {
  if (auto at = origin.find("127.0.0.2"); at != std::string::npos) origin.replace(at, 9, "127.0.0.1");
  return origin;
}

// What differs between the two brokers; the test body is shared. The callbacks are plain function
// pointers, so the lambdas in the table can capture nothing and take the origin or the sandbox as
// an argument.
struct SandboxCase {
  const char* broker;                                    // the platform's broker name
  std::size_t account;                                   // its place in the platform's list
  legacy::brokerapi::Instruments::Builder (*builder)();  // the production builder of its day files
  std::shared_ptr<LegacyBroker> (*make)(const std::string& origin);
  std::map<std::string, std::string> (*fields)(fakes::SandboxBroker&);
  const char* nifty_spot;  // the token the stream prices NIFTY's spot under
};

const SandboxCase SANDBOX_CASES[] = {
    {"Dhan", 0, [] { return legacy::brokerapi::dhan_instruments(); },
     [](const std::string& origin) -> std::shared_ptr<LegacyBroker> {
       legacy::brokerapi::DhanOptions o;
       // Login and later calls go to one origin, so the whole session stays on the sandbox.
       o.login.auth_host = o.login.api_host = o.api_host = origin;
       o.login.auth_send = o.send = legacy::brokerapi::one_request_send();
       o.login.record_data_plan = [](const std::string&, const std::string&) {};
       return dhan_broker(std::make_shared<legacy::brokerapi::Dhan>(o));
     },
     [](fakes::SandboxBroker& b) {
       // Read when the test fills in the form, after the sandbox has started, not when the table
       // is built.
       return std::map<std::string, std::string>{{"access_token", b.auth().access_token()}};
     },
     "13"},
    {"AngelOne", 1, [] { return legacy::brokerapi::angel_one_instruments(); },
     [](const std::string& origin) -> std::shared_ptr<LegacyBroker> {
       legacy::brokerapi::AngelOneOptions o;
       o.host = origin;
       o.send = o.login_send = legacy::brokerapi::one_request_send();
       return angel_one_broker(std::make_shared<legacy::brokerapi::AngelOne>(o));
     },
     [](fakes::SandboxBroker&) {
       // A default-constructed account carries the demo values. The keys are the form's row keys:
       // the API key goes into "vc" and the TOTP key into "dob".
       const fakes::FakeAngelOne::Account demo;
       return std::map<std::string, std::string>{{"mpin", demo.mpin}, {"vc", demo.api_key}, {"dob", demo.totp_key}};
     },
     "26000"},
};

// Per broker: connect lists the accounts, choose turns one into form rows, and submit logs in,
// starts the stream and loads the book. Folder, fakes and flow are made anew in each pass, so
// nothing of Dhan's sign-in reaches Angel One's.
TEST(SandboxSignIn, TheDemoAccountsSignInStreamAndLoadTheirBooks) {
  for (const SandboxCase& c : SANDBOX_CASES) {
    SCOPED_TRACE(c.broker);
    DataFolder folder;
    folder.open_logs();
    fakes::SandboxBroker broker;
    broker.start();
    fakes::FakePlatform platform;
    platform.start();
    // Declared ahead of the scalper and the flow, so it is destroyed after them and covers their
    // whole life.
    fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", loopback(broker.origin()));

    Scalper scalper(folder.path(), std::make_shared<SystemClock>(), std::make_shared<RealSleeper>(), [](int) {});
    AccountFiles files(folder.path(), fakes::protector_for_user("me"));
    Deployment d;
    d.platform_origin = platform.origin();
    d.client_token = fakes::SCALPERS_CLIENT_TOKEN;
    d.loopback_http = true;  // the sandbox platform serves plain http on loopback
    SignInFlow::Deps deps;
    const auto instruments_dir = folder.path() / "instruments";
    // Builds with the current case's builder whatever name arrives. The lambda holds references to
    // locals declared before the flow, so they outlive it.
    deps.save_instruments = [&](const std::string& name) {
      legacy::brokerapi::Instruments instruments({{name, c.builder()}}, legacy::brokerapi::india_today,
                                                 instruments_dir);
      instruments.Save({name});
    };
    // Must be the folder the builder above saves into, or the login would not find the day files.
    deps.login.instruments_dir = instruments_dir;
    const std::string origin = loopback(broker.origin());
    // The name is ignored: the case decides which class is made.
    deps.login.make_broker = [&](const std::string&) { return c.make(origin); };
    deps.make_feed = [](const std::string& name, const nlohmann::json& headers) {
      return make_price_feed(name, headers);
    };
    SignInFlow flow(scalper, d, files, deps);

    ConnectResult cr = flow.connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    ASSERT_EQ(cr.kind, SignInResult::Kind::accepted);
    // An assert, because the next line indexes the list at this place.
    ASSERT_GT(cr.accounts.size(), c.account);
    ASSERT_EQ(cr.accounts[c.account].broker, c.broker);
    AccountView v = flow.choose(cr.accounts[c.account]);
    const auto typed = c.fields(broker);
    SubmitInput in;
    // Rows the case has no value for are sent back as the view filled them; for Dhan just
    // access_token is replaced.
    for (const auto& row : v.rows) {
      auto it = typed.find(row.key);
      in.fields.push_back({row.key, it != typed.end() ? it->second : row.value});
    }
    in.paper_selected = true;
    SubmitResult r = flow.submit(in);
    ASSERT_TRUE(r.ok) << r.message << "\n" << folder.log("scalper_error.log");
    EXPECT_TRUE(r.spot_prices) << "the four spot prices arrive from the stream";
    // The sandbox answers a token it does not list with 100: an index level shows the spot itself.
    auto nifty = scalper.last_ltp.get(c.nifty_spot);
    ASSERT_TRUE(nifty);
    EXPECT_GT(nifty->price, 1000);
    // Both flags are taken in one read, so they belong to the same state.
    EXPECT_TRUE(scalper.g.read([](const ProcessData& d) { return d.Login && d.dff_restore_done; }));
    EXPECT_EQ(scalper.brokr(), c.broker);
    EXPECT_NE(folder.log("orderlog.log").find("getDFF"), std::string::npos) << "the book was loaded";
    // Queued subscriptions are finished while the stream still exists, before the scalper is
    // stopped.
    flow.stream()->apisub().drain();
    scalper.stop();
  }
}

}  // namespace
}  // namespace velmora::standalone::test
