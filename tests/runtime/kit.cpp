/*
 * Builds a temporary world around the tool service and takes it down again. The constructor fills
 * a data folder, a fake platform, sessions and a market data hub, and context() hands these to the
 * service as callbacks that read the kit's own state. Prices enter through tick(), which feeds the
 * hub directly, and orders leave through adapters that the kit records as it creates them. State
 * shared with the service's threads sits behind a mutex, and because the callbacks keep a pointer
 * to the kit, a service has to be destroyed before it.
 */
#include "kit.h"
#include "support/test_paths.h"

#include "base/log.h"
#include "base/secret_store.h"
#include "engine/model.h"
#include "fakes/fake_protector.h"
#include "marketdata/instrument_parsers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velmora::runtime_kit {

namespace {

// A connector that never opens a socket: the test pushes ticks into the feed itself.
class QuietConnector : public marketdata::FeedConnector {
 public:
  // The callbacks are dropped, so the feed hears nothing from its connector, neither prices nor
  // connection states.
  void set_callbacks(marketdata::TickFn, marketdata::StateFn) override {}
  void start() override {}
  void stop() override {}
  void subscribe(const std::vector<marketdata::FeedKey>&) override {}
  void unsubscribe(const std::vector<marketdata::FeedKey>&) override {}
};

// A file that cannot be opened gives an empty string, not an error, so a wrong instrument name
// shows up later as a master without contracts.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

platform_api::BrokerAccount account(std::string broker, std::string client, std::string platform_id,
                                    std::string label) {
  platform_api::BrokerAccount a;
  a.broker = std::move(broker);
  a.client_id = std::move(client);
  a.platform_id = std::move(platform_id);
  a.label = std::move(label);
  return a;
}

}  // namespace

void Gate::close() {
  std::lock_guard g(mu_);
  closed_ = true;
}

void Gate::open() {
  {
    std::lock_guard g(mu_);
    closed_ = false;
  }
  cv_.notify_all();
}

// The count goes up before the wait and wakes the same condition variable that wait_for_waiters
// uses, which is why both sides notify all. A thread that finds the gate open keeps the mutex
// throughout, so it is never seen as waiting.
void Gate::pass() {
  std::unique_lock g(mu_);
  ++waiting_;
  cv_.notify_all();
  cv_.wait(g, [this] { return !closed_; });
  --waiting_;
}

// Gives false if fewer than n threads are waiting when the time runs out.
bool Gate::wait_for_waiters(int n, double timeout_s) {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return waiting_ >= n; });
}

// Direct connections run the lambdas on the emitting thread, hence the mutex. They capture this
// recorder, while the connection ends with the service, so the recorder has to outlive the
// service.
void Signals::watch(runtime::DiscretionaryAppService& s) {
  QObject::connect(
      &s, &runtime::DiscretionaryAppService::changed, &s,
      [this](const QString& action, const QString& id) {
        std::lock_guard g(mu);
        changed.emplace_back(action.toStdString(), id.toStdString());
      },
      Qt::DirectConnection);
  QObject::connect(
      &s, &runtime::DiscretionaryAppService::notice, &s,
      [this](const QString&, const QString& title, const QString& message) {
        std::lock_guard g(mu);
        notices.emplace_back(title.toStdString(), message.toStdString());
      },
      Qt::DirectConnection);
}

int Signals::count(const std::string& action) const {
  std::lock_guard g(mu);
  int n = 0;
  for (const auto& [a, id] : changed) n += a == action;
  return n;
}

std::vector<std::pair<std::string, std::string>> Signals::notices_copy() const {
  std::lock_guard g(mu);
  return notices;
}

platform_api::ProxyCredential Kit::credential(const std::string& host, int port) {
  platform_api::ProxyCredential c;
  c.host = host;
  c.port = port;
  c.username = "kit-proxy";
  c.password = "kit-proxy-secret";
  return c;
}

Kit::Kit(const std::string& instruments) {
  dir = fs::temp_directory_path() / ("runtime_kit_" + engine::new_id());
  fs::create_directories(dir);
  env = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir.string());
  // A Tuesday morning inside both market sessions.
  std::tm tm{};
  // Months count from 0, so 11 is December. The time is local, and -1 leaves it to mktime to work
  // out daylight saving.
  tm.tm_year = 2026 - 1900, tm.tm_mon = 11, tm.tm_mday = 15, tm.tm_hour = 11, tm.tm_isdst = -1;
  clock.set(std::chrono::system_clock::from_time_t(std::mktime(&tm)));

  // The platform is started before its base address is asked for, and the login needs it running.
  platform.start();
  client = std::make_shared<platform_api::DesktopClient>(platform.api_base());
  client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);

  auto dhan = account("Dhan", "1100001", "101", "Dhan main");
  dhan.static_ip.state = "issued";
  dhan.static_ip.static_ip = "203.0.113.10";  // issued; its credential lives only in memory
  accounts = {dhan, account("Zerodha", "ZR1234", "102", ""), account("Sharekhan", "SK1", "190", "Other broker")};
  proxies[DHAN] = credential();

  secrets_ = std::make_shared<base::SecretStore>(dir / "secrets.bin", fakes::protector_for_user("kit"));
  sessions = std::make_shared<brokers::BrokerSessionStore>(secrets_);
  connect("Dhan", "1100001");
  connect("Sharekhan", "SK1");
  connect("Dhan", "9999999");  // a session that is not this user's

  const std::string csv = read_file(fs::path(velmora::test::data_dir()) / "instruments" / instruments);
  // One CSV serves every broker: each build parses it again, then writes in the broker's name and
  // token prefix. With the prefix "Z", token 60025 becomes Z60025. The gate comes first, so a test
  // can hold a build there, and master_builds counts only those let through.
  auto builder = [this, csv](const std::string& broker, const fs::path&, bool) {
    master_gate.pass();
    ++master_builds;
    auto contracts = marketdata::parse_dhan_csv(csv, nullptr);
    std::string prefix;
    {
      // The lock covers just the prefix lookup, not the parsing or the wait at the gate.
      std::lock_guard g(mu);
      if (auto it = token_prefix.find(broker); it != token_prefix.end()) prefix = it->second;
    }
    for (auto& c : contracts) {
      c.broker = broker;
      c.token = prefix + c.token;
    }
    return std::make_shared<const marketdata::ContractMaster>(broker, std::move(contracts));
  };
  auto factory = [](const std::string&, const marketdata::SessionHeaders&,
                    std::shared_ptr<const marketdata::ContractMaster>) -> std::shared_ptr<marketdata::FeedConnector> {
    return std::make_shared<QuietConnector>();
  };
  hub = std::make_shared<marketdata::MarketDataHub>(dir, builder, factory, [this] { return clock.epoch_s(); });
  diary =
      std::make_unique<base::ActivityLog>(dir / "activity.db", std::chrono::hours(1), [this] { return clock.now(); });
}

Kit::~Kit() {
  // The order matters: a build held at the gate is let go before the hub is stopped, and the diary
  // and log files are closed before their folder is removed. Removal reports through an error
  // code, so a file still in use does not throw from the destructor.
  master_gate.open();
  hub->stop_all();
  hub.reset();
  diary.reset();
  base::close_loggers();
  env.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
}

void Kit::connect(const std::string& broker, const std::string& client_id, const std::string& token) {
  // The access token is built from both arguments, for instance "session-1100001-1", so connecting
  // again with token "2" replaces it with a different one.
  sessions->put(std::make_shared<brokers::BrokerSession>(
      brokers::BrokerSession::make(broker, client_id, {{"access-token", "session-" + client_id + "-" + token}})));
}

void Kit::tick(const std::string& account_key, const std::string& exchange, const std::string& token, double price) {
  auto feed = hub->feed(account_key);
  // Without a feed this records a fatal failure and returns, but the calling test carries on.
  ASSERT_TRUE(feed) << "no feed for " << account_key;
  marketdata::Tick t;
  t.exchange = exchange;
  t.token = token;
  t.ltp = price;
  t.ts = clock.epoch_s();
  feed->ingest(t);
}

std::vector<AdapterCall> Kit::adapter_calls() const {
  std::lock_guard g(mu);
  // The list is a copy but the adapters in it are shared, so a script set through it reaches the
  // adapter the service is using.
  return calls;
}

void Kit::set_proxy(const std::string& key, std::optional<platform_api::ProxyCredential> c) {
  std::lock_guard g(mu);
  if (c)
    proxies[key] = *c;
  else
    proxies.erase(key);
}

runtime::ToolContext Kit::context() {
  runtime::ToolContext c;
  c.accounts = [this] {
    std::lock_guard g(mu);
    return accounts;
  };
  c.account_keys = [this] {
    std::lock_guard g(mu);
    std::set<std::string> keys;
    for (const auto& a : accounts) keys.insert(a.key());
    return keys;
  };
  c.market_sessions = {{"equity_open", "09:15"}, {"equity_close", "15:30"}};
  c.sessions = sessions;
  c.proxy = [this](const std::string& key) -> std::optional<platform_api::ProxyCredential> {
    std::lock_guard g(mu);
    auto it = proxies.find(key);
    if (it == proxies.end()) return std::nullopt;
    return it->second;
  };
  c.hub = [this] { return hub; };
  c.connect.client = client;
  c.connect.sessions = sessions;
  c.connect.set_proxy = [this](const std::string& key, std::optional<platform_api::ProxyCredential> cred) {
    set_proxy(key, std::move(cred));
  };
  // Copies the function set above, so it has to come after it; both then read the same map that
  // set_proxy writes.
  c.connect.proxy = c.proxy;
  c.diary = diary.get();
  c.ledger_path = dir / "velmora.db";
  c.clock = clock.fn();
  c.live_adapter = [this](const std::string& broker, const nlohmann::json&,
                          const std::optional<platform_api::ProxyCredential>& tunnel,
                          const std::string& key) -> std::shared_ptr<engine::BrokerAdapter> {
    // Switching live_factory off makes the request throw before anything is recorded in `calls`.
    if (!live_factory.load()) throw std::runtime_error("no live adapter for " + broker);
    auto adapter = std::make_shared<fakes::ScriptedAdapter>(broker + "Live");
    adapter->clock = clock.fn();
    std::lock_guard g(mu);
    calls.push_back({broker, key, tunnel ? tunnel->endpoint() : std::string(), adapter});
    return adapter;
  };
  return c;
}

std::unique_ptr<runtime::WendrelService> Kit::service(runtime::ServiceHooks hooks) {
  // Services made from one kit get the same ledger path, so a later one opens the file an earlier
  // one used.
  return std::make_unique<runtime::WendrelService>(context(), std::move(hooks));
}

}  // namespace velmora::runtime_kit
