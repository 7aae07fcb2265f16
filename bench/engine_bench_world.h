#pragma once

// A temp-file ledger, an engine and N accounts whose brokers answer after a fixed round trip.

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/fake_order_adapter.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench_world {

using namespace velmora;

// Records when its last placement answered, for "click to last place_order".
class TimedAdapter : public fakes::ScriptedAdapter {
 public:
  std::atomic<std::int64_t> last_place_ns{0};
  engine::PlaceOutcome place_order(const engine::OrderRequest& r) noexcept override {
    auto out = ScriptedAdapter::place_order(r);
    last_place_ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return out;
  }
  // How long the broker takes to answer a modify (a parked stop's move).
  std::atomic<int> modify_ms{0};
  void modify_order(const std::string& id, const engine::OrderRequest& r) override {
    if (const int ms = modify_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    ScriptedAdapter::modify_order(id, r);
  }
};

inline marketdata::Contract option(const std::string& token) {
  marketdata::Contract c;
  c.broker = "Dhan";
  c.exchange = "NFO";
  c.token = token;
  c.trading_symbol = "NIFTY26D29" + token + "CE";
  c.underlying = "NIFTY";
  c.expiry = marketdata::Date{std::chrono::year(2099), std::chrono::month(12), std::chrono::day(31)};
  c.strike = 24000;
  c.option_type = "CE";
  c.lot_size = 75;
  return c;
}

struct World {
  std::filesystem::path dir;
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<engine::RuntimeEngine> engine;
  std::shared_ptr<marketdata::ContractMaster> master;
  std::shared_ptr<marketdata::FeedService> feed;
  std::vector<std::shared_ptr<TimedAdapter>> brokers;
  std::vector<std::string> keys;

  explicit World(int accounts) {
    dir = std::filesystem::temp_directory_path() / ("velmora_bench_" + engine::new_id());
    std::filesystem::create_directories(dir);
    ::setenv("VL_DATA_DIR", dir.c_str(), 1);
    ledger = std::make_unique<engine::Ledger>(dir / "velmora.db");
    engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger);
    master = std::make_shared<marketdata::ContractMaster>("Dhan", std::vector<marketdata::Contract>{option("111")});
    feed = std::make_shared<marketdata::FeedService>("Dhan");
    for (int i = 0; i < accounts; ++i) {
      brokers.push_back(std::make_shared<TimedAdapter>());
      keys.push_back("Dhan:C" + std::to_string(i));
    }
    register_accounts();
    tick(100.0);
  }
  void register_accounts() {
    for (std::size_t i = 0; i < brokers.size(); ++i) {
      auto rt = std::make_shared<engine::AccountRuntime>();
      rt->account_key = keys[i];
      rt->broker = "Dhan";
      rt->client_id = "C" + std::to_string(i);
      rt->master = master;
      rt->feed = feed;
      rt->live_adapter = brokers[i];
      engine->register_account(rt);
    }
  }
  // A new engine over the same ledger and brokers, as after a program start.
  void restart() {
    engine.reset();
    engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger);
    register_accounts();
  }
  ~World() {
    engine.reset();
    ledger.reset();
    base::close_loggers();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void tick(double price) {
    marketdata::Tick t;
    t.exchange = "NFO";
    t.token = "111";
    t.ltp = price;
    t.ts = marketdata::epoch_now();
    feed->ingest(t);
  }
  void round_trip(int ms) {
    for (auto& b : brokers) b->round_trip_ms = ms;
  }
  engine::EntryIntent intent(std::int64_t lots = 1, std::string type = "MARKET", double price = 0) const {
    engine::EntryIntent i;
    i.contract = option("111");
    i.direction = "buy";
    i.lots = lots;
    i.order_type = std::move(type);
    i.price = price;
    return i;
  }
};

}  // namespace bench_world
