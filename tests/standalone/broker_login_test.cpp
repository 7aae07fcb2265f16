// The broker login of the sign-in: the day's files into the process state, the login's outcomes,
// and the feed start it hands the session to.

#include "standalone_fixture.h"

#include "instrument_fixture.h"
#include "scripted_broker.h"
#include "standalone/engine/broker_login.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::standalone::test {
namespace {

using nlohmann::json;
using Kind = LoginOutcome::Kind;

// A ScalperWorld with a scripted broker and a record of feed starts. The callbacks made by deps()
// hold a pointer to this object, so they must not be used after it is gone. Nothing here creates
// dir, and the test of unreadable files counts on that.
struct LoginWorld : ScalperWorld {
  std::shared_ptr<ScriptedBroker> api;
  std::vector<std::string> feeds_started;
  std::filesystem::path dir = folder.path() / "instruments";
  // Creates the broker, so it has to run before a test scripts or inspects api; a second call
  // replaces the broker along with its script.
  BrokerLoginDeps deps(const std::string& broker) {
    api = std::make_shared<ScriptedBroker>(broker);
    BrokerLoginDeps d;
    d.make_broker = [this](const std::string&) { return api; };
    d.instruments_dir = dir;
    d.start_feed = [this](const std::string& b, const json& h, std::shared_ptr<const MarketTables> m) {
      // Keeps the broker, the headers and the number of futures indices as one text, with missing
      // tables counted as 0.
      feeds_started.push_back(b + " " + h.dump() + " " + std::to_string(m ? m->fut_indices.size() : 0));
    };
    return d;
  }
  // The sign-in's field names differ from the login's own: _id reaches the broker as Id, dob as
  // TOTP and apiHash as Secret.
  Args fields() {
    return login_fields(json{{"_id", "1100001"},
                             {"mpin", "9876"},
                             {"dob", "TOTPSECRETKEY"},
                             {"vc", "app"},
                             {"apiHash", "s3cr3t-hash"},
                             {"ignored", "x"}});
  }
};

// Only an answer holding the broker's session field gives a session and starts the feed. A "Fail"
// text is passed on as the message, and a raised error is shown after "Login failed:". Other
// unusable answers give the fixed NO_SESSION_TEXT, with the reason kept for the error log.
TEST(BrokerLogin, LoginOutcomesAndTheFeedStartOnlyOnASession) {
  struct Case {
    const char* what;
    Answer answer;
    Kind kind;
    std::string message;
    const char* log;  // expected in the error log, or ""
  };
  const std::vector<Case> cases = {
      {"session", Answer::with({{"access-token", "tok"}, {"dhanClientId", "1100001"}}), Kind::session, "", ""},
      {"nothing", Answer::with(nullptr), Kind::refused, NO_SESSION_TEXT,
       "api.login returned no session for Dhan: nothing"},
      {"a text", Answer::with("oops"), Kind::refused, NO_SESSION_TEXT,
       "api.login returned no session for Dhan: string"},
      {"empty record", Answer::with(json::object()), Kind::refused, NO_SESSION_TEXT, "api.login returned no session"},
      {"Fail", Answer::with({{"Fail", "Invalid TOTP"}}), Kind::refused, "Invalid TOTP", ""},
      {"a record without the session fields", Answer::with({{"status", true}, {"dhanClientId", "1100001"}}),
       Kind::refused, NO_SESSION_TEXT, "api.login returned no session for Dhan: a record without its session fields"},
      {"an empty access token", Answer::with({{"access-token", ""}}), Kind::refused, NO_SESSION_TEXT,
       "a record without its session fields"},
      {"raises", Answer::sent(), Kind::refused, "Login failed: connection reset", "api.login failed for Dhan"},
  };
  for (const auto& c : cases) {
    LoginWorld w;
    // The day's files must be in place first, since a login that cannot read them ends before the
    // broker is asked.
    write_fixture_files(w.dir, "Dhan");
    auto deps = w.deps("Dhan");
    w.api->script("login", c.answer);
    LoginOutcome out = broker_login(w.s(), "Dhan", "1100001", true, w.fields(), deps);
    EXPECT_EQ(out.kind, c.kind) << c.what;
    EXPECT_EQ(out.message, c.message) << c.what;
    const std::string errors = w.folder.log("scalper_error.log");
    // A case without an expected line skips this check; it does not require the log to be empty.
    if (*c.log) {
      EXPECT_NE(errors.find(c.log), std::string::npos) << c.what << "\n" << errors;
    }
    // The log may say what kind of answer came, such as "string", but must not quote the fields
    // sent or the token received. The search is for parts of words, so a log line containing
    // "token" would fail on "tok" as well.
    for (const char* secret : {"9876", "TOTPSECRETKEY", "s3cr3t-hash", "tok"})
      EXPECT_EQ(errors.find(secret), std::string::npos) << c.what << ": " << secret;
    EXPECT_EQ(w.feeds_started.size(), c.kind == Kind::session ? 1u : 0u) << c.what;
    // Holds for refused logins too: the account and mode are set whatever the broker answers.
    EXPECT_EQ(w.s().papersheet(), "Dhan_1100001_paper") << c.what;
    // The login got the fields by their login names.
    auto logins = w.api->calls("login");
    // Exactly one call, so neither a refusal nor a raised error is tried again.
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].args.at("Id"), "1100001");
    EXPECT_EQ(logins[0].args.at("TOTP"), "TOTPSECRETKEY");
    EXPECT_EQ(logins[0].args.at("Secret"), "s3cr3t-hash");
    EXPECT_EQ(logins[0].args.at("Pass"), "");
  }
}

// First the folder is missing, then it is there with a damaged file. Both must end as
// files_unreadable and not as refused, so that a problem with the day's files is not taken for
// wrong login details.
TEST(BrokerLogin, UnreadableFilesFailWithoutCallingTheBroker) {
  LoginWorld w;
  auto deps = w.deps("AngelOne");
  LoginOutcome out = broker_login(w.s(), "AngelOne", "A111", false, w.fields(), deps);
  EXPECT_EQ(out.kind, Kind::files_unreadable);
  EXPECT_TRUE(w.api->calls("login").empty());
  EXPECT_NE(w.folder.log("scalper_error.log").find(" LOGIN Exception occurred 2026-03-10"), std::string::npos);

  std::filesystem::create_directories(w.dir);
  std::ofstream(w.dir / "2026-03-10AngelOne_fut_indices.p") << "{";
  write_fixture_files(w.dir, "AngelOne");
  // Written after write_fixture_files, so that the broken text is what stays in the expiry file.
  std::ofstream(w.dir / "2026-03-10AngelOne_expiry.p") << "not json";
  EXPECT_EQ(broker_login(w.s(), "AngelOne", "A111", false, w.fields(), deps).kind, Kind::files_unreadable);
}

// One login fills two places: the market tables in the outcome and the process state behind g. The
// brokers differ in how MCX quantities count. Angel One counts units, so GOLD has a lot size of
// 100 and no multipliers are kept; Dhan counts lots, so the lot size is 1 and mcx_multiplier is
// filled.
TEST(BrokerLogin, TablesPerBroker) {
  {
    LoginWorld w;
    write_fixture_files(w.dir, "AngelOne");
    auto deps = w.deps("AngelOne");
    // The session field depends on the broker: Authorization for Angel One, access-token for Dhan.
    w.api->script("login", Answer::with({{"Authorization", "Bearer x"}}));
    LoginOutcome out = broker_login(w.s(), "AngelOne", "A111", false, w.fields(), deps);
    // Stops the test here on failure, because the lines below read through out.market, which is
    // only expected to be filled for a session.
    ASSERT_EQ(out.kind, Kind::session);
    const auto& nifty = out.market->fut_indices.front();
    EXPECT_EQ(nifty.first, "NIFTY");
    // The columns run in parallel with the spot entry first: 26000 goes with expiry SPOT and
    // symbol NIFTY, and the futures 35001 and 35002 come after it.
    EXPECT_EQ(nifty.second.token, (std::vector<std::string>{"26000", "35001", "35002"}));
    EXPECT_EQ(nifty.second.expiry.front(), "SPOT");
    EXPECT_EQ(nifty.second.symbol.front(), "NIFTY");
    EXPECT_EQ(nifty.second.exchange.front(), "NFO");
    EXPECT_EQ(out.market->current_expiry.at("NIFTY"), "2026-03-12");
    EXPECT_EQ(out.market->current_expiry.at("GOLD"), "2026-03-25");
    EXPECT_EQ(out.market->current_expiry.at("NSE"), "");
    w.s().g.read([](const ProcessData& d) {
      EXPECT_EQ(d.nft, "26000");
      EXPECT_EQ(d.bankex, "12");
      EXPECT_EQ(d.lotsize.at("GOLD"), 100) << "Angel One's MCX quantities count units";
      EXPECT_TRUE(d.mcx_multiplier.empty());
      EXPECT_EQ(d.MCXIndices, (std::vector<std::pair<std::string, std::string>>{{"GOLD", "60001"}, {"ZINC", "61001"}}));
      EXPECT_EQ(d.ArC.at("MIDCPNIFTY"), 25);
      EXPECT_EQ(d.ArC.at("ZINC"), 2.5);
      EXPECT_EQ(d.atm_sym.at("GOLD"), "GOLD");
    });
    // Indices the files do not hold are left out with a line each, not failing the login.
    const std::string errors = w.folder.log("scalper_error.log");
    EXPECT_NE(errors.find("hold no futures of BANKNIFTY: left out"), std::string::npos);
    EXPECT_NE(errors.find("hold no expiries of SENSEX: left out"), std::string::npos);
  }
  {
    LoginWorld w;
    // Passing false leaves the NIFTY options out of the day's files.
    write_fixture_files(w.dir, "Dhan", fixture_files(false));
    auto deps = w.deps("Dhan");
    w.api->script("login", Answer::with({{"access-token", "t"}}));
    LoginOutcome out = broker_login(w.s(), "Dhan", "1100001", true, w.fields(), deps);
    ASSERT_EQ(out.kind, Kind::session) << "a day without NIFTY options still signs in";
    // NIFTY is left out rather than given a made-up expiry, so code that looks it up has to allow
    // for a missing key; at() would throw here.
    EXPECT_EQ(out.market->current_expiry.count("NIFTY"), 0u);
    w.s().g.read([](const ProcessData& d) {
      // These ids belong to the broker: nft is 13 here and 26000 after an Angel One login, so an
      // id kept from one broker is wrong for the other.
      EXPECT_EQ(d.nft, "13");
      EXPECT_EQ(d.mdcpnft, "442");
      EXPECT_EQ(d.sensex, "51");
      EXPECT_EQ(d.lotsize.at("GOLD"), 1) << "MCX quantities count lots";
      EXPECT_EQ(d.lotsize.at("ZINC"), 1);
      EXPECT_FALSE(d.mcx_multiplier.empty());
    });
  }
}

}  // namespace
}  // namespace velmora::standalone::test
