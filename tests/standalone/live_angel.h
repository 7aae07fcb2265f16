#pragma once

// A loopback Angel One broker whose market prices one token, and the calling form of the older
// Angel One class signed in to it.

#include "fakes/fake_angel_one.h"
#include "fakes/fake_market.h"
#include "legacy/brokerapi/angel_one.h"
#include "standalone/engine/legacy_broker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace velmora::standalone::test {

struct LiveAngel {
  std::shared_ptr<std::atomic<double>> price;
  std::shared_ptr<fakes::FakeMarket> market;
  fakes::FakeAngelOne fake;
  std::shared_ptr<LegacyBroker> broker;
  nlohmann::json headers;

  LiveAngel(std::string token, double at) : price(std::make_shared<std::atomic<double>>(at)) {
    market = std::make_shared<fakes::FakeMarket>(
        [token, p = price](const std::string&, const std::string& asked) -> std::optional<double> {
          if (asked != token) return std::nullopt;
          return p->load();
        });
    fake.set_market(market);
    fake.start();
    legacy::brokerapi::AngelOneOptions o;
    o.host = fake.origin();
    o.sleep = [](double) {};
    broker = angel_one_broker(std::make_shared<legacy::brokerapi::AngelOne>(o));
    headers = {{"Authorization", "Bearer " + fake.account().jwt}, {"X-PrivateKey", fake.account().api_key}};
  }
};

}  // namespace velmora::standalone::test
