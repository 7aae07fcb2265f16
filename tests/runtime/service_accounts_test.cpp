// Accounts of a tool service: which accounts an entry goes to, the sync at open, adoption of an
// account that connects later, the tunnel each account's orders must use, and what happens while
// that tunnel cannot be had.

#include "kit.h"

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "runtime/tunnel_gate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace velmora::runtime_kit {
namespace {

using runtime::DiscretionaryAppService;

// Google Test cases run a service over a Kit of fakes and check which accounts end up with a
// runtime in its engine. Sessions enter through the kit; sync_accounts then registers accounts on
// the calling thread, while a broker status of "connected" starts an adoption that runs beside the
// test, so wait_idle has to come before its results are read. The outcome is read from three
// places: the engine's accounts, the kit's record of live adapters built and platform requests
// made, and the signals and notices emitted. The tunnel tests also swap in their own clock, sleep
// and round hooks, so retries need no real waiting.
marketdata::Date far_monthly() {
  return marketdata::Date{std::chrono::year(2030), std::chrono::month(1), std::chrono::day(31)};
}

// Members are destroyed in reverse order, so svc, declared last, goes first, while the kit, the
// signal recorder and the counter that its callback increments still exist. Keep it last when
// adding members.
class ServiceAccounts : public ::testing::Test {
 protected:
  // Called from the test body rather than from a SetUp, so a test can first change the kit, for
  // example clear the stored credentials, or pass its own hooks. Signals are watched before the
  // first sync or status, so none is missed.
  void make(runtime::ServiceHooks hooks = {}) {
    svc = kit.service(std::move(hooks));
    sig.watch(*svc);
    svc->set_chain_dirty_target([this] { ++dirty_marks; });
  }
  // Calls the status handler directly and creates no session; a test that needs one calls
  // kit.connect first. The handler can return before the adoption it starts is finished.
  void connected(const std::string& key, const std::string& state = "connected") {
    svc->_on_broker_status(QString::fromStdString(key), QString::fromStdString(state), QString());
  }
  // Keeps the requests whose path contains "/static-ip", in order. One sent without a purpose
  // still counts, as an empty string, so comparing the list checks both the number of reads and
  // their reason.
  std::vector<std::string> platform_purposes() {
    std::vector<std::string> out;
    for (const auto& r : kit.platform.requests())
      if (r.path.find("/static-ip") != std::string::npos) out.push_back(r.body.value("purpose", ""));
    return out;
  }

  Kit kit;
  Signals sig;
  // Atomic because the service's callback may run on a thread other than the test's.
  std::atomic<int> dirty_marks{0};
  std::unique_ptr<runtime::WendrelService> svc;
};

// The ticked keys win when there are some, in their saved order and even without a runtime. With
// nothing ticked, paper falls back to the registered accounts, while live refuses.
TEST_F(ServiceAccounts, OrderAccountKeysFollowTheTickedAccountsAndTheBook) {
  struct Case {
    std::string mode;
    std::vector<std::string> saved;
    bool second_runtime;
    std::vector<std::string> expected;  // empty: refused
  };
  // One service runs through all the rows, so registrations carry over from row to row. Zerodha is
  // connected for the first row, kept for the second, removed for the third, still absent in the
  // fourth and connected again for the last.
  const std::vector<Case> cases = {
      {"live", {}, true, {}},
      {"paper", {}, true, {DHAN, ZERODHA}},
      {"paper", {}, false, {DHAN}},
      {"live", {ZERODHA, "Dhan:0000000", DHAN}, false, {ZERODHA, "Dhan:0000000", DHAN}},
      {"paper", {DHAN}, true, {DHAN}},
  };
  make();
  svc->sync_accounts();
  for (const auto& c : cases) {
    // The registry is touched only when its size does not fit the row: with Dhan alone and
    // second_runtime true, Zerodha gets a session and the sync registers it.
    if (c.second_runtime && svc->registered_keys().size() < 2) {
      kit.connect("Zerodha", "ZR1234");
      svc->sync_accounts();
    } else if (!c.second_runtime && svc->registered_keys().size() > 1) {
      kit.sessions->remove(ZERODHA);
      svc->sync_accounts();
    }
    svc->set_mode(c.mode);
    svc->set_selected_keys(c.saved);
    SCOPED_TRACE(c.mode + " with " + std::to_string(c.saved.size()) + " ticked");
    if (c.expected.empty()) {
      // A plain try block instead of EXPECT_THROW, because the sentence shown to the user is
      // checked as well as the exception type.
      try {
        svc->order_account_keys();
        ADD_FAILURE() << "no refusal";
      } catch (const engine::EngineError& e) {
        EXPECT_STREQ(e.what(), "Select at least one broker account first.");
      }
    } else {
      EXPECT_EQ(svc->order_account_keys(), c.expected);
    }
  }
  // Paper with no runtime at all is refused the same way.
  kit.sessions->remove(DHAN);
  // The last row left both accounts connected, so both sessions must go before the sync can empty
  // the registry.
  kit.sessions->remove(ZERODHA);
  svc->sync_accounts();
  svc->set_mode("paper");
  svc->set_selected_keys({});
  EXPECT_THROW(svc->order_account_keys(), engine::EngineError);
}

// Two lists are kept apart: the saved keys stay exactly as given, while the selected keys leave
// out those without a runtime. "Dhan:0000000" therefore survives in the first and is missing from
// the second.
TEST_F(ServiceAccounts, SelectedKeysAreTheTickedOnesWithARuntimeAndPrimaryFollowsThem) {
  make();
  kit.connect("Zerodha", "ZR1234");
  EXPECT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  // Nothing is ticked yet, so the primary is Dhan, the first key the sync returned. Ticking
  // Zerodha below moves it.
  EXPECT_EQ(svc->_primary()->account_key, DHAN);
  svc->set_selected_keys({"Dhan:0000000", ZERODHA});
  EXPECT_EQ(svc->saved_account_keys(), (std::vector<std::string>{"Dhan:0000000", ZERODHA}));
  EXPECT_EQ(svc->selected_keys(), std::vector<std::string>{ZERODHA});
  EXPECT_EQ(svc->_primary()->account_key, ZERODHA);
  // The one signal comes from set_selected_keys; the sync itself emits none.
  EXPECT_EQ(sig.count("accounts"), 1);

  // Only the exact word selects the live book.
  for (const auto& [wanted, stored] : std::vector<std::pair<std::string, std::string>>{
           {"LIVE", "paper"}, {"live ", "paper"}, {"live", "live"}, {"paper", "paper"}, {"", "paper"}}) {
    svc->set_mode(wanted);
    EXPECT_EQ(svc->mode(), stored) << "'" << wanted << "'";
  }
  // Five calls give five signals, although some leave the mode as it was, such as "live " straight
  // after "LIVE", both stored as paper.
  EXPECT_EQ(sig.count("mode"), 5);
}

TEST_F(ServiceAccounts, SyncRegistersSupportedAccountsOfThisUserAndDropsThoseWithoutASession) {
  make();
  EXPECT_EQ(svc->sync_accounts(), std::vector<std::string>{DHAN});
  EXPECT_EQ(kit.master_builds.load(), 1);
  EXPECT_TRUE(svc->engine().paper_without_connection.load());
  auto rt = svc->engine().account(DHAN);
  ASSERT_TRUE(rt);
  // The runtime and the hub must hold the same feed object, otherwise ticks sent through the hub
  // would not reach this account's prices.
  EXPECT_EQ(rt->feed, kit.hub->feed(DHAN));
  EXPECT_EQ(rt->label, "Dhan main");
  EXPECT_FALSE(svc->engine().account(UNSUPPORTED));
  EXPECT_FALSE(svc->engine().account(OTHER_USERS));
  // A second sync changes nothing and builds no master again.
  EXPECT_EQ(svc->sync_accounts(), std::vector<std::string>{DHAN});
  // Still one adapter after two syncs: the second found Dhan registered and did not go to the
  // factory again.
  EXPECT_EQ(kit.adapter_calls().size(), 1u);

  kit.sessions->remove(DHAN);
  EXPECT_TRUE(svc->sync_accounts().empty());
  EXPECT_FALSE(svc->engine().account(DHAN));
  // Dropping an account also removes its feed from the hub, not just its runtime from the engine.
  EXPECT_FALSE(kit.hub->feed(DHAN));
}

// The session is removed before each status on purpose. If one of these states started a sync, the
// sync would drop Dhan, so a runtime that is still there shows that nothing ran.
TEST_F(ServiceAccounts, BrokerStatusesOtherThanConnectedChangeNothing) {
  make();
  svc->sync_accounts();
  for (const char* state : {"disconnected", "error", "dropped"}) {
    kit.sessions->remove(DHAN);
    connected(DHAN, state);
    ASSERT_TRUE(svc->wait_idle(5));
    EXPECT_TRUE(svc->engine().account(DHAN)) << state;
  }
  EXPECT_TRUE(sig.changed.empty());
}

TEST_F(ServiceAccounts, AConnectedForAnAccountThatIsNotOursRegistersNothingButTellsTheScreens) {
  make();
  svc->sync_accounts();
  for (const char* key : {UNSUPPORTED, OTHER_USERS, "Zerodha:NOSUCH"}) {
    connected(key);
    ASSERT_TRUE(svc->wait_idle(5));
    EXPECT_FALSE(svc->engine().account(key)) << key;
  }
  // One signal for each of the three statuses, though none of them registered anything.
  EXPECT_EQ(sig.count("accounts"), 3);
  EXPECT_EQ(svc->registered_keys(), std::vector<std::string>{DHAN});
}

TEST_F(ServiceAccounts, AnAccountThatConnectsLaterIsAdoptedOnItsOwnThread) {
  make();
  svc->sync_accounts();
  kit.connect("Zerodha", "ZR1234");
  connected(ZERODHA);
  ASSERT_TRUE(svc->wait_idle(5));
  auto rt = svc->engine().account(ZERODHA);
  ASSERT_TRUE(rt);
  EXPECT_EQ(svc->registered_keys(), (std::vector<std::string>{DHAN, ZERODHA}));
  // Only the adoption signals here. The earlier sync was silent, so the count is 1 and not 2.
  EXPECT_EQ(sig.count("accounts"), 1);
  const auto calls = kit.adapter_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls.back().account_key, ZERODHA);
  EXPECT_EQ(calls.back().tunnel, "");  // no static IP: its own connection
  // Its feed's ticks reach the chain's flag.
  kit.tick(ZERODHA, "NSE", "13", 24100);
  // Exactly one mark for one tick: the listener was attached, and attached once.
  EXPECT_EQ(dirty_marks.load(), 1);
}

// The second connect gives Dhan a new session. The adapter has to be replaced, since the old one
// belongs to the old session, but the feed object must stay the same so that whatever already
// listens to it keeps receiving ticks.
TEST_F(ServiceAccounts, AReconnectRenewsTheAdapterAndReopensTheSameFeedOnTheNewSession) {
  make();
  svc->sync_accounts();
  auto feed = kit.hub->feed(DHAN);
  kit.connect("Dhan", "1100001", "2");
  connected(DHAN);
  ASSERT_TRUE(svc->wait_idle(5));
  EXPECT_EQ(svc->registered_keys(), std::vector<std::string>{DHAN});
  EXPECT_EQ(kit.hub->feed(DHAN), feed);
  EXPECT_EQ(svc->engine().account(DHAN)->feed, feed);
  const auto calls = kit.adapter_calls();
  ASSERT_EQ(calls.size(), 2u);
  // calls[0] is the sync's adapter and calls[1] the one built by the reconnect; the live slot must
  // hold the second.
  EXPECT_EQ(svc->engine().account(DHAN)->adapter("live"), calls[1].adapter);
  kit.tick(DHAN, "NSE", "13", 24100);
  EXPECT_EQ(dirty_marks.load(), 1);
}

// A sync and an adoption of the same account never both register it.
TEST_F(ServiceAccounts, AnAdoptionAndASyncOfOneAccountTakeTurns) {
  make();
  // No sync has run yet, so the adoption has to build Dhan's master and stops at the closed gate,
  // halfway through registering.
  kit.master_gate.close();
  connected(DHAN);
  // Waits until the adoption is really at the gate. Without this the sync could go first, and the
  // adoption would then renew the adapter, giving two calls instead of one.
  ASSERT_TRUE(kit.master_gate.wait_for_waiters(1));
  std::vector<std::string> synced;
  std::thread sync([&] { synced = svc->sync_accounts(); });
  // Gives the sync time to run into the unfinished adoption. The expected result does not depend
  // on it: a sync that starts later finds the account registered.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  kit.master_gate.open();
  // The thread writes synced, so it may be read only after the join.
  sync.join();
  ASSERT_TRUE(svc->wait_idle(5));
  EXPECT_EQ(synced, std::vector<std::string>{DHAN});
  EXPECT_EQ(kit.adapter_calls().size(), 1u);
  EXPECT_EQ(kit.master_builds.load(), 1);
}

TEST_F(ServiceAccounts, RacingConnectedSignalsGiveOneRuntimeAndOneListener) {
  make();
  svc->sync_accounts();
  kit.connect("Zerodha", "ZR1234");
  for (int i = 0; i < 6; ++i) connected(ZERODHA);
  ASSERT_TRUE(svc->wait_idle(10));
  EXPECT_EQ(svc->registered_keys(), (std::vector<std::string>{DHAN, ZERODHA}));
  EXPECT_EQ(kit.master_builds.load(), 2);  // Dhan's and Zerodha's, once each
  // The first adoption registered, the other five renewed the live adapter on the same feed.
  std::vector<AdapterCall> zerodha;
  for (auto& c : kit.adapter_calls())
    if (c.account_key == ZERODHA) zerodha.push_back(c);
  // Six statuses, six factory calls: one registration and five renewals.
  ASSERT_EQ(zerodha.size(), 6u);
  auto rt = svc->engine().account(ZERODHA);
  // The adapter built last is the one in use, so no earlier adoption overwrote a later one.
  EXPECT_EQ(rt->adapter("live"), zerodha.back().adapter);
  EXPECT_EQ(rt->feed, kit.hub->feed(ZERODHA));
  kit.tick(ZERODHA, "NSE", "13", 24100);
  EXPECT_EQ(dirty_marks.load(), 1);
  EXPECT_EQ(sig.count("accounts"), 6);
}

TEST_F(ServiceAccounts, AFailedAdoptionIsToldWithTheAccountsNameAndLeavesItAsItWas) {
  make();
  svc->sync_accounts();
  // Switched off after the sync, so Dhan keeps its adapter and only Zerodha's adoption fails.
  kit.live_factory = false;
  kit.connect("Zerodha", "ZR1234");
  connected(ZERODHA);
  ASSERT_TRUE(svc->wait_idle(5));
  EXPECT_FALSE(svc->engine().account(ZERODHA));
  // A failed adoption sends a notice but no "accounts" signal, since the set of accounts did not
  // change.
  EXPECT_EQ(sig.count("accounts"), 0);
  const auto notices = sig.notices_copy();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].second.find("Zerodha ZR1234"), std::string::npos) << notices[0].second;
  EXPECT_NE(notices[0].second.find("no live adapter for Zerodha"), std::string::npos);
}

// The seven steps of the tunnel an account's orders must use.
TEST_F(ServiceAccounts, TheTunnelOfAnAccountFollowsItsStaticIpState) {
  struct Case {
    std::string name;
    bool held_in_memory;
    bool issued;
    std::optional<fakes::ScriptedReply> platform;  // none: the fake's own issued answer with a credential
    bool store_fails;
    std::string tunnel;  // the endpoint the live adapter got; "held": the gate, no live adapter
    bool asks_platform;
  };
  // An address and port alone are not enough. Without the credential the tunnel cannot be used, so
  // this reply ends in the gate like an error does.
  const std::string issued_without_credential =
      R"({"state":"issued","static_ip":"203.0.113.10","proxy_port":3128,"message":"Static IP active."})";
  const std::vector<Case> cases = {
      {"credential in memory", true, true, std::nullopt, false, "127.0.0.1:3128", false},
      {"no address issued", false, false, std::nullopt, false, "", false},
      {"credential read again", false, true, std::nullopt, false, "127.0.0.1:3128", true},
      {"the read raises", false, true, std::nullopt, true, "held", true},
      {"answer none", false, true, fakes::ScriptedReply{200, R"({"state":"none","message":"No static IP yet."})"},
       false, "held", true},
      {"answer 500", false, true, fakes::ScriptedReply{500, R"({"message":"boom"})"}, false, "held", true},
      {"issued without a credential", false, true, fakes::ScriptedReply{200, issued_without_credential}, false, "held",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh kit for each row, so that credentials, scripted replies and recorded requests do not
    // leak into the next one.
    Kit k;
    {
      std::lock_guard g(k.mu);
      k.accounts[0].static_ip.state = c.issued ? "issued" : "none";
      if (!c.issued) k.accounts[0].static_ip.static_ip.reset();
      if (!c.held_in_memory) k.proxies.clear();
    }
    if (c.platform) k.platform.script("/desktop/broker-accounts/101/static-ip", *c.platform);
    auto ctx = k.context();
    // Here the platform answers properly and storing the credential throws. The sync must survive
    // that and hold the account, not fail as a whole.
    if (c.store_fails)
      ctx.connect.set_proxy = [](const std::string&, std::optional<platform_api::ProxyCredential>) {
        throw std::runtime_error("memory store refused");
      };
    // Declared before the service, so it is destroyed after it.
    Signals s;
    runtime::WendrelService service(ctx);
    s.watch(service);
    EXPECT_EQ(service.sync_accounts(), std::vector<std::string>{DHAN});
    auto live = service.engine().account(DHAN)->adapter("live");
    const auto calls = k.adapter_calls();
    if (c.tunnel == "held") {
      // Held means that the live factory was never called. The gate sits in the live slot instead,
      // so there is no real adapter that could send an order outside the tunnel.
      EXPECT_TRUE(calls.empty());
      EXPECT_TRUE(std::dynamic_pointer_cast<runtime::TunnelGateAdapter>(live));
      EXPECT_EQ(service.untunnelled_keys(), std::set<std::string>{DHAN});
      const auto notices = s.notices_copy();
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_NE(notices[0].second.find("Dhan 1100001"), std::string::npos);
      EXPECT_EQ(notices[0].second.find("kit-proxy-secret"), std::string::npos);
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].tunnel, c.tunnel);
      EXPECT_EQ(live, calls[0].adapter);
      EXPECT_TRUE(service.untunnelled_keys().empty());
      EXPECT_TRUE(s.notices_copy().empty());
    }
    std::vector<std::string> purposes;
    for (const auto& r : k.platform.requests())
      if (r.path.find("/static-ip") != std::string::npos) purposes.push_back(r.body.value("purpose", ""));
    // A row that asks does so exactly once, with the purpose "refresh"; the other rows send no
    // static IP request.
    EXPECT_EQ(purposes, c.asks_platform ? std::vector<std::string>{"refresh"} : std::vector<std::string>{});
  }
}

TEST_F(ServiceAccounts, AnAccountWithoutItsTunnelSendsNothingAndGetsItBackInALaterRound) {
  {
    std::lock_guard g(kit.mu);
    // With no credential in memory the sync has to ask the platform, and the scripted 500 then
    // leaves the account held.
    kit.proxies.clear();
  }
  kit.platform.script("/desktop/broker-accounts/101/static-ip", {500, R"({"message":"down"})"});
  std::atomic<double> mono{100.0};
  std::atomic<int> rounds{0};
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine&) { ++rounds; };
  hooks.monotonic = [&] { return mono.load(); };
  hooks.sleep = [&](double) {
    // Each sleep moves the clock on by a whole retry interval, so after n sleeps it reads 100 + n
    // * TUNNEL_RETRY_S and the next platform read falls due without a real wait. The 2 ms pause
    // keeps the loop from spinning.
    mono = mono.load() + runtime::TUNNEL_RETRY_S;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  };
  make(hooks);
  svc->sync_accounts();
  ASSERT_EQ(svc->untunnelled_keys(), std::set<std::string>{DHAN});

  // A live entry on it is refused with the sentence and reaches no broker.
  const auto* ce = svc->engine().account(DHAN)->master->contract("NIFTY", far_monthly(), 24000, "CE");
  ASSERT_TRUE(ce);
  engine::EntryIntent intent;
  intent.contract = *ce;
  intent.direction = "buy";
  intent.lots = 1;
  intent.order_type = "LIMIT";
  intent.price = 100;
  const auto results = svc->engine().place(intent, std::vector<std::string>{DHAN}, "live");
  ASSERT_EQ(results.size(), 1u);
  // The refusal comes back as a result for the account, not as an exception.
  EXPECT_FALSE(results[0].ok);
  EXPECT_EQ(results[0].message, runtime::tunnel_refusal("Dhan 1100001", "Dhan"));
  EXPECT_TRUE(kit.adapter_calls().empty());

  // The platform answers again: a round restores the tunnel and the account's real adapter.
  svc->start();
  ASSERT_TRUE(eventually([&] { return svc->untunnelled_keys().empty(); }));
  svc->stop();
  // Lets background work finish, so the adapter list read next is final.
  ASSERT_TRUE(svc->wait_idle(5));
  const auto calls = kit.adapter_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tunnel, "127.0.0.1:3128");
  EXPECT_EQ(svc->engine().account(DHAN)->adapter("live"), calls[0].adapter);
  // The notice about the hold is in the list too, so the restoring one is searched for by title.
  bool restored = false;
  for (const auto& [title, message] : sig.notices_copy()) restored = restored || title == "Static IP restored";
  EXPECT_TRUE(restored);
  for (const auto& p : platform_purposes()) EXPECT_EQ(p, "refresh");

  // Credentials and session headers never reach a log file, only endpoints.
  svc.reset();
  // The service goes first and the loggers are closed after it, so the log files are complete
  // before they are read.
  base::close_loggers();
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kit.dir / "logs")) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* secret : {"sandbox-proxy-secret", "kit-proxy-secret", "session-1100001-1"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << entry.path();
  }
  // Without this check the search would also pass if no log file had been written.
  EXPECT_GT(files, 0);
}

// A credential that reaches memory (a Connect, the other tool's refresh) lifts the hold in the next
// round, without waiting for the platform to be asked again.
TEST_F(ServiceAccounts, ACredentialThatReachesMemoryRestoresTheTunnelInTheNextRound) {
  {
    std::lock_guard g(kit.mu);
    kit.proxies.clear();
  }
  kit.platform.script("/desktop/broker-accounts/101/static-ip", {500, R"({"message":"down"})"});
  std::atomic<int> rounds{0};
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine&) { ++rounds; };
  hooks.monotonic = [] { return 7.0; };  // the platform is never due again in this test
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  make(hooks);
  svc->sync_accounts();
  svc->start();
  // Three rounds go by and the account is still held, so rounds alone do not lift the hold.
  ASSERT_TRUE(eventually([&] { return rounds.load() >= 3; }));
  EXPECT_EQ(svc->untunnelled_keys(), std::set<std::string>{DHAN});
  kit.set_proxy(DHAN, Kit::credential("10.1.1.1", 8080));
  ASSERT_TRUE(eventually([&] { return svc->untunnelled_keys().empty(); }));
  svc->stop();
  ASSERT_TRUE(svc->wait_idle(5));
  const auto calls = kit.adapter_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tunnel, "10.1.1.1:8080");
  EXPECT_EQ(platform_purposes(), std::vector<std::string>{"refresh"});  // only the sync's own read
}

// Without a live-adapter factory an account is still registered: paper entries fill from its
// feed, live ones are refused.
TEST_F(ServiceAccounts, WithoutALiveAdapterOnlyThePaperBookTrades) {
  auto ctx = kit.context();
  // An empty function stands for having no factory; it must be set before the service is built
  // from the context.
  ctx.live_adapter = {};
  runtime::WendrelService service(ctx);
  EXPECT_EQ(service.sync_accounts(), std::vector<std::string>{DHAN});
  const auto* ce = service.engine().account(DHAN)->master->contract("NIFTY", far_monthly(), 24000, "CE");
  ASSERT_TRUE(ce);
  // The paper order fills from the feed, so a price has to be there before it is placed.
  kit.tick(DHAN, ce->exchange, ce->token, 120.0);
  engine::EntryIntent intent;
  intent.contract = *ce;
  intent.direction = "buy";
  intent.lots = 1;
  intent.settle_wait_s = 0.2;
  const auto paper = service.engine().place(intent, std::vector<std::string>{DHAN}, "paper");
  ASSERT_EQ(paper.size(), 1u);
  EXPECT_TRUE(paper[0].ok) << paper[0].message;
  const auto live = service.engine().place(intent, std::vector<std::string>{DHAN}, "live");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_FALSE(live[0].ok);
  // rfind with position 0 can match only at the start, so a result of 0 means that the message
  // begins with this text.
  EXPECT_EQ(live[0].message.rfind("Connect Dhan main on the Brokers page", 0), 0u) << live[0].message;
}

TEST_F(ServiceAccounts, ScreenReadsMakeNoAdapterCall) {
  make();
  kit.connect("Zerodha", "ZR1234");
  svc->sync_accounts();
  svc->set_selected_keys({DHAN});
  engine::Trade leg;
  leg.id = engine::new_id();
  leg.app_type = "wendrel";
  leg.account_key = DHAN;
  leg.mode = "paper";
  leg.status = "open";
  leg.quantity = leg.open_quantity = 75;
  leg.opened_at = "2026-12-15T10:00:00.000";
  leg.symbol = "NIFTY30JAN24000CE";
  // Written straight to the ledger, so the open position exists without any order having gone
  // through an adapter.
  svc->ledger().save_trade(seed_key(), leg);

  EXPECT_EQ(svc->mode(), "paper");
  EXPECT_EQ(svc->selected_keys(), std::vector<std::string>{DHAN});
  EXPECT_EQ(svc->order_account_keys(), std::vector<std::string>{DHAN});
  EXPECT_EQ(svc->_primary()->account_key, DHAN);
  ASSERT_TRUE(svc->most_recent_open());
  EXPECT_EQ(svc->most_recent_open()->id, leg.id);
  EXPECT_TRUE(svc->trade(leg.id));
  EXPECT_EQ(svc->terminal_mode(), "None");
  // The results of these two reads are ignored; what matters is whether they reach a broker.
  svc->global_settings();
  svc->activity_rows();
  // adapter_calls lists the adapters that were built, which is expected after a sync. The check is
  // on the calls made to each of them, which must be none.
  for (const auto& c : kit.adapter_calls()) EXPECT_TRUE(c.adapter->calls().empty()) << c.account_key;
}

}  // namespace
}  // namespace velmora::runtime_kit
