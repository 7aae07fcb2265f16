// No password, TOTP key or code, app secret, authorisation code, token or session header of the
// Shoonya and Zerodha fakes reaches a log file, through logins that succeed, fall back or are
// refused, and order calls that succeed or are refused.
#include "base/http_session.h"
#include "base/log.h"
#include "base/totp.h"
#include "brokers/shoonya/noren_rest.h"
#include "brokers/zerodha/kite_login.h"
#include "brokers/zerodha/kite_rest.h"
#include "fakes/env_guard.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_noren.h"
#include "legacy/brokerapi/finvasia.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr double T0 = 1'765'000'000.0;

std::string every_log(const fs::path& dir) {
  std::string all;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

template <class F>
void quietly(F&& f) {
  try {
    f();
  } catch (const std::exception&) {
  }
}

TEST(NewerBrokerLogs, HoldNoSecret) {
  const fs::path dir = fs::temp_directory_path() / ("vl-newer-logs-" + std::to_string(::getpid()));
  fakes::EnvGuard data("VL_DATA_DIR", dir.string());
  base::close_loggers();
  std::vector<std::string> secrets;
  {
    // Shoonya: a login, a refused exchange, and the order client's calls and refusals.
    fakes::FakeNoren noren;
    const std::string code = "noren-auth-code-31";
    noren.accept_code(code);
    FinvasiaOptions fo;
    fo.hosts = {noren.root_v4(), noren.root_v6()};
    fo.callback_url = "https://platform.test/api/brokers/oauth/callback";
    fo.hidden_login = [&](const brokers::browser::HiddenLogin&) { return code; };
    const brokers::LoginKwargs kw = {{"Id", noren.user},       {"Pass", "noren-pass-31"},    {"API", noren.client_id},
                                     {"Secret", noren.secret}, {"TOTP", "KRSXG5CTMVRXEZLU"}, {"StaticIP", ""}};
    Finvasia finvasia(fo);
    const json session = finvasia.login(kw);
    quietly([&] { finvasia.login(kw); });  // the code is used: refused
    noren.recorder().script("POST", "/v4/NorenWClientAPI/GenAcsTok",
                            fakes::typed_reply(502,
                                               "<html>bad gateway: jData={\"code\":\"noren-auth-code-32\","
                                               "\"uid\":\"FA12345\"}</html>",
                                               "text/html"));
    noren.accept_code("noren-auth-code-32");
    fo.hidden_login = [](const brokers::browser::HiddenLogin&) { return std::string("noren-auth-code-32"); };
    quietly([&] { Finvasia(fo).login(kw); });

    brokers::shoonya::NorenRest rest(session, {}, {noren.root_v4(), noren.root_v6()});
    const std::string id = rest.place({"NFO", "NIFTY26DEC24000CE", "BUY", "LIMIT", "MIS", 75, 101.5});
    rest.status(id);
    rest.limits();
    rest.modify(id, {"SL-M", 75, 0, 101.5});
    rest.cancel(id);
    noren.recorder().script("POST", "/v4/NorenWClientAPI/PlaceOrder",
                            fakes::json_reply(R"({"stat":"Not_Ok","emsg":"Session Expired :  Invalid Session Key"})"));
    quietly([&] { rest.place({"NFO", "X", "BUY", "LIMIT", "MIS", 75, 1}); });
    secrets.insert(secrets.end(), {"noren-pass-31", noren.secret, code, "noren-auth-code-32", noren.access_token,
                                   noren.susertoken, "KRSXG5CTMVRXEZLU"});

    // Zerodha: an HTTP login, one that falls back to the (stand-in) browser, a refused password,
    // then order calls, a refusal and a dead session.
    fakes::FakeKite kite;
    double now = T0;
    base::TotpClock clock{[&] { return now; }, [&](double s) { now += s; }};
    kite.set_clock([&] { return now; });
    brokers::zerodha::KiteLoginOptions ko;
    ko.hosts = brokers::zerodha::kite_hosts_at(kite.origin());
    ko.callback_url = "https://platform.test/api/brokers/oauth/callback";
    ko.totp_clock = &clock;
    ko.hidden_login = [&](const brokers::browser::HiddenLogin&) { return kite.issue_token(); };
    const brokers::zerodha::KiteCredentials creds{kite.user, kite.password, kite.api_key, kite.secret, kite.totp_key};
    std::vector<std::string> typed;
    const json headers = brokers::zerodha::login(creds, ko, nullptr, &typed);
    now += 30;
    kite.set_chain(fakes::FakeKite::Chain::foreign_hop);
    brokers::zerodha::auto_login(creds, ko);
    typed.push_back(base::totp_code(kite.totp_key, now));
    auto wrong = creds;
    wrong.password = "kite-wrong-pass-7";
    quietly([&] { brokers::zerodha::auto_login(wrong, ko); });

    brokers::zerodha::KiteRest kr(headers, {}, ko.hosts);
    const std::string kid = kr.place({"NFO", "NIFTY26DEC24000CE", "BUY", "LIMIT", "MIS", 75, 10.5});
    kr.status(kid);
    kr.margins();
    kr.modify(kid, {"LIMIT", 75, 11, 0});
    kr.cancel(kid);
    kite.recorder().script("POST", "/orders/regular",
                           fakes::json_reply(R"({"status":"error","message":"Insufficient funds",)"
                                             R"("error_type":"MarginException"})",
                                             400));
    quietly([&] { kr.place({"NFO", "X", "BUY", "LIMIT", "MIS", 75, 1}); });
    quietly([&] {
      brokers::zerodha::KiteRest(json{{"API", kite.api_key}, {"AccessToken", "kite-dead-token-7"}}, {}, ko.hosts)
          .status(kid);
    });
    secrets.insert(secrets.end(), {kite.password, "kite-wrong-pass-7", kite.totp_key, kite.secret, kite.access_token,
                                   "kite-dead-token-7", headers.value("Authorization", std::string("?"))});
    secrets.insert(secrets.end(), typed.begin(), typed.end());
  }
  base::close_loggers();
  const std::string all = every_log(dir);
  // The lines that prove both brokers' paths logged at all.
  ASSERT_NE(all.find("Finvasia GenAcsTok response keys"), std::string::npos) << "the older module logged nothing";
  ASSERT_NE(all.find("Zerodha HTTP login gave no session"), std::string::npos) << "the broker log holds nothing";
  for (const auto& secret : secrets) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
