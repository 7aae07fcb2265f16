#pragma once

// A signed-in world for tool-service tests on a temp data folder: the sign-in's accounts (a Dhan
// account with an issued static IP, a Zerodha account without one, an account of a broker the
// program does not support, and a session of someone else's account), the day's broker sessions,
// a hub over a tiny instrument file whose feeds the test pushes ticks into, the loopback fake
// platform for static-IP answers, a diary, a test clock, and a live-adapter factory that records
// what it was asked and hands out call-recording adapters.

#include "base/activity_log.h"
#include "brokers/session_store.h"
#include "engine/clock.h"
#include "engine/runtime_engine.h"
#include "fakes/env_guard.h"
#include "fakes/fake_order_adapter.h"
#include "fakes/fake_platform.h"
#include "marketdata/feed_service.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"
#include "runtime/pintrel_service.h"
#include "runtime/wendrel_service.h"

#include <QString>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::runtime_kit {

namespace fs = std::filesystem;

inline constexpr const char* DHAN = "Dhan:1100001";       // issued static IP (platform id 101)
inline constexpr const char* ZERODHA = "Zerodha:ZR1234";  // no static IP (platform id 102)
inline constexpr const char* UNSUPPORTED = "Sharekhan:SK1";
inline constexpr const char* OTHER_USERS = "Dhan:9999999";

struct TestClock {
  std::atomic<std::int64_t> ms{0};
  void set(engine::TimePoint t) {
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  void advance_s(double s) { ms += static_cast<std::int64_t>(s * 1000); }
  engine::TimePoint now() const { return engine::TimePoint(std::chrono::milliseconds(ms.load())); }
  double epoch_s() const { return static_cast<double>(ms.load()) / 1000.0; }
  engine::Clock fn() {
    return [this] { return now(); };
  }
};

// A gate a blocking step waits at until the test opens it; counts who is waiting.
class Gate {
 public:
  void close();
  void open();
  void pass();  // waits while closed
  bool wait_for_waiters(int n, double timeout_s = 5.0);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int waiting_ = 0;
};

// A worker held at a gate: however the test ends, the gate opens and the worker is joined.
struct JoinAfterOpening {
  Gate& gate;
  std::thread& worker;
  ~JoinAfterOpening() {
    gate.open();
    if (worker.joinable()) worker.join();
  }
};

// An Exit All of a book on a thread of its own, begun by the time the constructor returns (the
// engine counts it as begun); joined when it goes.
class SquareOff {
 public:
  SquareOff(engine::RuntimeEngine& engine, std::string book) : engine_(engine), book_(std::move(book)) {
    const auto before = engine_.square_offs_begun(book_);
    thread_ = std::thread([this] { result_ = engine_.exit_all(book_); });
    for (int i = 0; i < 500 && engine_.square_offs_begun(book_) == before; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    begun_ = engine_.square_offs_begun(book_) != before;
  }
  ~SquareOff() {
    if (thread_.joinable()) thread_.join();
  }
  bool begun() const { return begun_; }
  engine::ExitAllResult result() {
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  engine::RuntimeEngine& engine_;
  std::string book_;
  engine::ExitAllResult result_;
  bool begun_ = false;
  std::thread thread_;
};

// Every order the accounts' adapters were asked to place, in the order they were asked.
struct SendLog {
  struct Send {
    std::string account;
    std::string direction;
    std::string token;
    std::string order_type;
    double price;
  };
  std::mutex mu;
  std::vector<Send> sends;
  void add(const std::string& account, const engine::OrderRequest& r) {
    std::lock_guard g(mu);
    sends.push_back({account, r.direction, r.contract.token, r.order_type, r.price});
  }
  std::vector<Send> copy() {
    std::lock_guard g(mu);
    return sends;
  }
};

// What the live-adapter factory was asked.
struct AdapterCall {
  std::string broker;
  std::string account_key;
  std::string tunnel;  // the credential's endpoint, empty without one
  std::shared_ptr<fakes::ScriptedAdapter> adapter;
};

// `changed` and `notice` as received, from whatever thread emitted them.
struct Signals {
  mutable std::mutex mu;
  std::vector<std::pair<std::string, std::string>> changed;
  std::vector<std::pair<std::string, std::string>> notices;  // (title, message)

  void watch(runtime::DiscretionaryAppService& s);
  int count(const std::string& action) const;
  std::vector<std::pair<std::string, std::string>> notices_copy() const;
};

class Kit {
 public:
  // The hub's masters are read from this file of tests/data/instruments.
  explicit Kit(const std::string& instruments = "runtime_kit_dhan.csv");
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  runtime::ToolContext context();
  std::unique_ptr<runtime::WendrelService> service(runtime::ServiceHooks hooks = {});

  // Stores a session for the account as a Connect does; a new `token` makes new session headers.
  void connect(const std::string& broker, const std::string& client_id, const std::string& token = "1");
  // A tick of the instrument on the account's feed (the hub's), stamped with the test clock.
  void tick(const std::string& account_key, const std::string& exchange, const std::string& token, double price);
  std::vector<AdapterCall> adapter_calls() const;
  // The proxy credential the kit's memory holds for an account (none removes it).
  void set_proxy(const std::string& key, std::optional<platform_api::ProxyCredential> credential);
  static platform_api::ProxyCredential credential(const std::string& host = "127.0.0.1", int port = 3128);

  fs::path dir;
  std::unique_ptr<fakes::EnvGuard> env;
  TestClock clock;
  fakes::FakePlatform platform;
  std::shared_ptr<platform_api::DesktopClient> client;
  std::shared_ptr<brokers::BrokerSessionStore> sessions;
  std::shared_ptr<marketdata::MarketDataHub> hub;
  std::unique_ptr<base::ActivityLog> diary;
  std::atomic<int> master_builds{0};
  Gate master_gate;
  std::atomic<bool> live_factory{true};

  mutable std::mutex mu;
  // Put before every token of that broker's master (as a real broker's own ids differ from another's);
  // set before the masters are built.
  std::map<std::string, std::string> token_prefix;
  std::vector<platform_api::BrokerAccount> accounts;
  std::map<std::string, platform_api::ProxyCredential> proxies;
  std::vector<AdapterCall> calls;

 private:
  std::shared_ptr<base::SecretStore> secrets_;
};

// Waits (bounded) until the condition holds; for work other threads finish.
template <class F>
bool eventually(F f, int ms = 5000) {
  for (int i = 0; i < ms / 5; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

}  // namespace velmora::runtime_kit
