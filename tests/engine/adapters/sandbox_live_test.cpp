// The demo Dhan and Angel One accounts of the sandbox, connected through the sandbox's tunnel, each
// enter and exit a live leg through make_live_adapter and the real engine: one POST per order, and
// after a restart the restored legs verify from the brokers' positions before they exit.

#include "brokers/connect.h"
#include "engine/adapters/make_live_adapter.h"
#include "engine/engine_records.h"
#include "engine/json.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_platform.h"
#include "fakes/sandbox_broker.h"
#include "fakes/sandbox_feed.h"
#include "legacy/brokerapi/logins.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "platform_api/desktop.h"

#include "adapter_fixture.h"

#include <ctime>
#include <map>
#include <thread>

namespace velmora::testing_adapters {
namespace {

using engine::Trade;
using nlohmann::json;

constexpr const char* ANGEL_PLACE = "/rest/secure/angelbroking/order/v1/placeOrder";
constexpr const char* ANGEL_TOKEN = "99001";

engine::TimePoint tuesday_morning() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 15, tm.tm_hour = 11, tm.tm_min = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

marketdata::Contract option(const std::string& broker, const std::string& token, const std::string& symbol,
                            double strike) {
  marketdata::Contract c;
  c.broker = broker;
  c.exchange = "NFO";
  c.token = token;
  c.trading_symbol = symbol;
  c.underlying = "NIFTY";
  c.expiry = marketdata::Date{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(29)};
  c.strike = strike;
  c.option_type = "CE";
  c.lot_size = 75;
  c.tick_size = 0.05;
  return c;
}

class sandbox_live : public AdapterFixture {
 protected:
  void SetUp() override {
    AdapterFixture::SetUp();
    broker.start();
    platform.set_static_ip_proxy("127.0.0.1", broker.proxy().port());
    platform.start();
    sandbox_env = std::make_unique<fakes::EnvGuard>("VL_BROKER_SANDBOX", broker.origin());
    legacy::brokerapi::register_logins();
    client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
    client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    context.client = client;
    context.set_proxy = [this](const std::string& k, std::optional<platform_api::ProxyCredential> c) {
      if (c)
        proxies.insert_or_assign(k, *c);
      else
        proxies.erase(k);
    };
    context.proxy = [this](const std::string& k) -> std::optional<platform_api::ProxyCredential> {
      auto it = proxies.find(k);
      return it == proxies.end() ? std::nullopt : std::optional(it->second);
    };
    context.set_egress = [](const std::string&, std::optional<std::string>) {};
    now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(tuesday_morning().time_since_epoch()).count();
    ledger = std::make_unique<engine::Ledger>(dir_ / "velmora.db", engine::Ledger::ScopeFn{}, clock());
  }

  void TearDown() override {
    engine.reset();
    ledger.reset();
    sandbox_env.reset();
    AdapterFixture::TearDown();
  }

  engine::Clock clock() {
    return [this] { return engine::TimePoint(std::chrono::milliseconds(now_ms.load())); };
  }
  double epoch_s() const { return static_cast<double>(now_ms.load()) / 1000.0; }

  platform_api::BrokerAccount account(const std::string& broker_key) {
    for (const auto& a : client->bootstrap().broker_accounts)
      if (a.broker == broker_key) return a;
    throw std::runtime_error("no demo account of " + broker_key);
  }

  struct Live {
    std::string key, broker, client_id;
    json headers;
    std::optional<base::egress::ProxyRoute> route;
    marketdata::Contract contract;
    std::shared_ptr<marketdata::ContractMaster> master;
    std::shared_ptr<marketdata::FeedService> feed;
    double price = 0;
  };

  Live connect(const std::string& broker_key, const brokers::FieldValues& card, const marketdata::Contract& c,
               double price) {
    auto acct = account(broker_key);
    EXPECT_TRUE(acct.static_ip.issued());
    auto session = brokers::connect_account(context, acct, card);
    if (!session) throw std::runtime_error(broker_key + " did not connect");
    Live l;
    l.key = acct.key();
    l.broker = acct.broker;
    l.client_id = acct.client_id;
    l.headers = session->headers;
    const auto cred = proxies.find(l.key);
    if (cred == proxies.end()) throw std::runtime_error(broker_key + " has no tunnel credential");
    l.route = base::egress::route_of(cred->second);
    l.contract = c;
    l.master = std::make_shared<marketdata::ContractMaster>(acct.broker, std::vector<marketdata::Contract>{c});
    l.feed = std::make_shared<marketdata::FeedService>(acct.broker, [this] { return epoch_s(); });
    l.price = price;
    return l;
  }

  // A new engine over the same ledger, each account with a new live adapter (a restart).
  void start_engine() {
    engine.reset();
    engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger, std::nullopt, clock());
    for (const auto* l : {&dhan, &angel}) {
      auto rt = std::make_shared<engine::AccountRuntime>();
      rt->account_key = l->key;
      rt->broker = l->broker;
      rt->client_id = l->client_id;
      rt->master = l->master;
      rt->feed = l->feed;
      rt->clock = clock();
      rt->live_adapter = engine::adapters::make_live_adapter(l->broker, l->headers, l->route, l->key);
      engine->register_account(rt);
    }
  }

  void tick(const Live& l) {
    marketdata::Tick t;
    t.exchange = l.contract.exchange;
    t.token = l.contract.token;
    t.ltp = l.price;
    t.ts = epoch_s();
    l.feed->ingest(t);
  }

  template <class F>
  bool eventually(F f, int ms = 15000) {
    for (int i = 0; i < ms / 20; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return f();
  }

  fakes::SandboxBroker broker;
  fakes::FakePlatform platform;
  std::unique_ptr<fakes::EnvGuard> sandbox_env;
  std::shared_ptr<platform_api::DesktopClient> client;
  brokers::ConnectContext context;
  std::map<std::string, platform_api::ProxyCredential> proxies;
  std::atomic<std::int64_t> now_ms{0};
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<engine::RuntimeEngine> engine;
  Live dhan, angel;
};

TEST_F(sandbox_live, DemoAccountsTradeALiveLegEachAndVerifyAfterARestart) {
  // The demo accounts connect for the day through the gateway the platform issued them.
  const auto master = fakes::sandbox_dhan_master(
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())});
  const std::uint32_t id = 50001;  // the first NIFTY option of the sandbox's file
  ASSERT_EQ(master.symbols.count(id), 1u);
  const auto dhan_price = broker.feed().last_price(id);
  ASSERT_TRUE(dhan_price);
  const auto& d = broker.account();
  dhan = connect("Dhan",
                 {{"id", d.client_id},
                  {"vc", d.app_id},
                  {"apiHash", d.app_secret},
                  {"mobile", d.mobile},
                  {"mpin", d.pin},
                  {"dob", d.totp_key},
                  {"access_token", broker.auth().access_token()}},
                 option("Dhan", std::to_string(id), master.symbols.at(id), 23750), *dhan_price);
  const auto& a = broker.angel().account();
  broker.set_angel_price(ANGEL_TOKEN, 120.0);
  angel = connect("AngelOne", {{"mpin", a.mpin}, {"vc", a.api_key}, {"dob", a.totp_key}},
                  option("AngelOne", ANGEL_TOKEN, "NIFTY29DEC2624000CE", 24000), 120.0);
  const int tunnels_before = broker.proxy().tunnels();

  // Entry: a market intent goes out as a buffered LIMIT, which the sandbox fills at its price.
  start_engine();
  std::map<std::string, std::string> legs;  // account key -> trade id
  for (const auto* l : {&dhan, &angel}) {
    tick(*l);
    engine::EntryIntent intent;
    intent.contract = l->contract;
    intent.direction = "buy";
    intent.lots = 1;
    intent.settle_wait_s = 0.2;
    const auto placed = engine->place(intent, std::vector<std::string>{l->key}, "live");
    ASSERT_EQ(placed.size(), 1u);
    ASSERT_TRUE(placed[0].ok) << l->key << ": " << placed[0].message;
    legs[l->key] = placed[0].trade->id;
  }
  for (const auto* l : {&dhan, &angel}) {
    const std::string id_of = legs[l->key];
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(id_of);
      return t && t->status == "open" && t->open_quantity == 75;
    })) << l->key;
    // The sandbox's market moves on: the fill is near the price the order was sent at.
    EXPECT_NEAR(ledger->get_trade(id_of)->entry_price.value_or(0.0), l->price, l->price * 0.02) << l->key;
  }
  EXPECT_EQ(broker.trading().count("POST", "/v2/orders"), 1);
  EXPECT_EQ(broker.angel().recorder().count("POST", ANGEL_PLACE), 1);
  EXPECT_GT(broker.proxy().tunnels(), tunnels_before);  // the orders left through the accounts' tunnel

  // A restart: the restored legs are held until each broker's positions confirm them.
  start_engine();
  for (const auto* l : {&dhan, &angel}) {
    EXPECT_TRUE(ledger->get_trade(legs[l->key])->verification_pending()) << l->key;
    EXPECT_THROW(engine->exit(legs[l->key]), std::exception);
  }
  engine->_schedule_position_verification();
  for (const auto* l : {&dhan, &angel}) {
    const std::string id_of = legs[l->key];
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(id_of);
      return t && !t->raw.contains("position_verification");
    })) << l->key
        << " " << engine::json_text(ledger->get_trade(id_of)->raw.value("position_verification", engine::Json()));
  }

  EXPECT_GE(broker.trading().count("GET", "/v2/positions"), 1);
  EXPECT_GE(broker.angel().recorder().count("GET", "/rest/secure/angelbroking/order/v1/getPosition"), 1);

  // Exit: the sell fills at the sandbox's price and the broker's position is flat again.
  for (const auto* l : {&dhan, &angel}) {
    tick(*l);
    const auto out = engine->exit(legs[l->key]);
    ASSERT_TRUE(out.ok) << l->key << ": " << out.message;
  }
  for (const auto* l : {&dhan, &angel}) {
    const std::string id_of = legs[l->key];
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(id_of);
      return t && t->status == "closed";
    })) << l->key
        << " " << ledger->get_trade(id_of)->status;
  }
  EXPECT_EQ(broker.trading().count("POST", "/v2/orders"), 2);
  EXPECT_EQ(broker.angel().recorder().count("POST", ANGEL_PLACE), 2);
  for (auto* market : {&broker.dhan_market(), &broker.angel_market()}) {
    const auto positions = market->positions();
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].quantity, 0);
  }
}

// A straddle (the NIFTY 24000 call and put) bought on both demo accounts: each leg fills at the
// sandbox's price, each broker holds both positions, and each account's available margin falls by
// about the premium paid.
TEST_F(sandbox_live, AStraddleOnBothDemoAccountsFillsAndBlocksItsPremium) {
  const auto master = fakes::sandbox_dhan_master(std::chrono::year_month_day{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::minutes(330))});
  // The latest NIFTY expiry listed: still open on the engine's clock.
  std::map<std::string, fakes::SandboxContract> legs_of;  // CE / PE
  for (const auto& [id, c] : master.contracts)
    if (c.underlying == "NIFTY" && c.strike == 24000 && (c.kind == "CE" || c.kind == "PE") &&
        (!legs_of.count(c.kind) || legs_of[c.kind].expiry < c.expiry))
      legs_of[c.kind] = c;
  ASSERT_EQ(legs_of.size(), 2u);
  auto contract = [&](const std::string& broker_name, const fakes::SandboxContract& c) {
    auto k = option(broker_name, std::to_string(c.id), master.symbols.at(c.id), c.strike);
    k.option_type = c.kind;
    k.expiry = c.expiry;
    return k;
  };
  const auto& d = broker.account();
  dhan = connect("Dhan",
                 {{"id", d.client_id},
                  {"vc", d.app_id},
                  {"apiHash", d.app_secret},
                  {"mobile", d.mobile},
                  {"mpin", d.pin},
                  {"dob", d.totp_key},
                  {"access_token", broker.auth().access_token()}},
                 contract("Dhan", legs_of["CE"]), 0);
  const auto& a = broker.angel().account();
  angel = connect("AngelOne", {{"mpin", a.mpin}, {"vc", a.api_key}, {"dob", a.totp_key}},
                  contract("AngelOne", legs_of["CE"]), 0);
  for (auto* l : {&dhan, &angel})
    l->master = std::make_shared<marketdata::ContractMaster>(
        l->broker, std::vector<marketdata::Contract>{contract(l->broker, legs_of["CE"]), contract(l->broker, legs_of["PE"])});
  auto available = [&](const Live& l, const std::string& read) {
    auto adapter = engine::adapters::make_live_adapter(l.broker, l.headers, l.route, l.key + read);
    return adapter->rms().available.value_or(-1.0);
  };
  const double dhan_before = available(dhan, "#before"), angel_before = available(angel, "#before");
  ASSERT_GT(dhan_before, 0.0);
  ASSERT_GT(angel_before, 0.0);

  start_engine();
  double premium = 0;  // of one straddle, per unit
  std::vector<std::string> trades;
  for (const auto& [kind, c] : legs_of) {
    const double price = *broker.feed().last_price(c.id);
    premium += price;
    for (const auto* l : {&dhan, &angel}) {
      marketdata::Tick t;
      t.exchange = "NFO";
      t.token = std::to_string(c.id);
      t.ltp = price;
      t.ts = epoch_s();
      l->feed->ingest(t);
      engine::EntryIntent intent;
      intent.contract = contract(l->broker, c);
      intent.direction = "buy";
      intent.lots = 1;
      intent.settle_wait_s = 0.2;
      const auto placed = engine->place(intent, std::vector<std::string>{l->key}, "live");
      ASSERT_EQ(placed.size(), 1u);
      ASSERT_TRUE(placed[0].ok) << l->key << " " << kind << ": " << placed[0].message;
      trades.push_back(placed[0].trade->id);
    }
  }
  for (const auto& id : trades)
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(id);
      return t && t->status == "open" && t->open_quantity == 75;
    })) << id;
  EXPECT_EQ(broker.trading().count("POST", "/v2/orders"), 2);
  EXPECT_EQ(broker.angel().recorder().count("POST", ANGEL_PLACE), 2);
  for (auto* market : {&broker.dhan_market(), &broker.angel_market()}) {
    const auto positions = market->positions();
    ASSERT_EQ(positions.size(), 2u);
    for (const auto& p : positions) EXPECT_EQ(p.quantity, 75) << p.symbol;
  }
  // Premium paid: 75 units of each leg, at prices that have moved a little since.
  const double paid = premium * 75;
  EXPECT_NEAR(dhan_before - available(dhan, "#after"), paid, paid * 0.1);
  EXPECT_NEAR(angel_before - available(angel, "#after"), paid, paid * 0.1);
}

}  // namespace
}  // namespace velmora::testing_adapters
