#pragma once

// A small NIFTY world for chain tests and the chain benchmark: a Dhan master with a 40-strike
// ladder (24,000 to 25,950 by 50), one future and the spot, and a feed service with a connector
// that records what reaches the broker.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"

namespace velmora::marketdata::test {

inline Date chain_expiry() { return Date{std::chrono::year(2027), std::chrono::month(1), std::chrono::day(28)}; }

inline Contract chain_contract(std::string type, double strike, std::string token, Date exp) {
  Contract c;
  c.broker = "Dhan";
  c.exchange = "NFO";
  c.token = std::move(token);
  c.underlying = "NIFTY";
  c.trading_symbol = "NIFTY-" + c.token;
  c.expiry = exp;
  c.strike = strike;
  c.option_type = std::move(type);
  c.lot_size = 75;
  return c;
}

// `skip`: strikes left out of the ladder.
inline std::shared_ptr<const ContractMaster> chain_master(const std::set<int>& skip = {}, int strikes = 40) {
  std::vector<Contract> v;
  const Date e = chain_expiry();
  for (int i = 0; i < strikes; ++i) {
    const int k = 24'000 + 50 * i;
    if (skip.count(k)) continue;
    const std::string ks = std::to_string(k);
    v.push_back(chain_contract("CE", k, "c" + ks, e));
    v.push_back(chain_contract("PE", k, "p" + ks, e));
  }
  v.push_back(chain_contract("FUT", 0, "fut", e));
  return std::make_shared<const ContractMaster>("Dhan", std::move(v));
}

// The spot of NIFTY in a Dhan master.
inline const FeedKey SPOT_KEY{"NSE", "13"};

class RecordingConnector : public FeedConnector {
 public:
  void set_callbacks(TickFn, StateFn s) override {
    std::lock_guard lock(mu);
    on_state = std::move(s);
  }
  void start() override {}
  void stop() override {}
  void subscribe(const std::vector<FeedKey>& keys) override {
    std::lock_guard lock(mu);
    calls.push_back({true, keys});
    for (const auto& k : keys) at_broker.insert(k);
  }
  void unsubscribe(const std::vector<FeedKey>& keys) override {
    std::lock_guard lock(mu);
    calls.push_back({false, keys});
    for (const auto& k : keys) at_broker.erase(k);
  }
  void connect() {
    StateFn f;
    {
      std::lock_guard lock(mu);
      f = on_state;
    }
    f(true, "open");
  }
  std::set<FeedKey> broker_keys() {
    std::lock_guard lock(mu);
    return at_broker;
  }
  std::vector<std::pair<bool, std::vector<FeedKey>>> take_calls() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

 private:
  std::mutex mu;
  StateFn on_state;
  std::vector<std::pair<bool, std::vector<FeedKey>>> calls;
  std::set<FeedKey> at_broker;
};

inline Tick price_tick(const FeedKey& k, double ltp, double ts) {
  Tick t;
  t.exchange = k.first;
  t.token = k.second;
  t.ltp = ltp;
  t.ts = ts;
  return t;
}

}  // namespace velmora::marketdata::test
