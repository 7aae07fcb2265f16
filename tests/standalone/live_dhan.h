#pragma once

// A loopback Dhan broker whose market prices one token, and the calling form of the older Dhan
// class signed in to it.

#include "fakes/fake_dhan_trading.h"
#include "fakes/fake_market.h"
#include "legacy/brokerapi/dhan.h"
#include "standalone/engine/legacy_broker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace velmora::standalone::test {

struct LiveDhan {
  std::shared_ptr<std::atomic<double>> price;
  std::shared_ptr<fakes::FakeMarket> market;
  fakes::FakeDhanTrading fake;
  std::shared_ptr<LegacyBroker> broker;
  nlohmann::json headers = {{"access-token", "dhan-token"}, {"dhanClientId", "1100000001"}};

  LiveDhan(std::string token, double at) : price(std::make_shared<std::atomic<double>>(at)) {
    market = std::make_shared<fakes::FakeMarket>(
        [token, p = price](const std::string&, const std::string& asked) -> std::optional<double> {
          if (asked != token) return std::nullopt;
          return p->load();
        });
    fake.set_market(market);
    fake.start();
    legacy::brokerapi::DhanOptions o;
    o.api_host = fake.origin();
    auto clock = brokers::dhan::DhanRest::system_clock();
    clock.sleep = [](double) {};
    o.clock = clock;
    broker = dhan_broker(std::make_shared<legacy::brokerapi::Dhan>(o));
  }
};

}  // namespace velmora::standalone::test
