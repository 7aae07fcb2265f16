#pragma once

// The eight brokers whose orders go over a REST client of our own besides Dhan, each a loopback
// fake with a live adapter over it: their order answers and their books, side by side.

#include "engine/adapters/legacy_adapter.h"
#include "engine/adapters/native_adapters.h"
#include "fakes/fake_alice_blue.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_kite.h"
#include "fakes/fake_noren.h"
#include "fakes/fake_web_brokers.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing_brokers {

inline const std::vector<std::string> EIGHT_BROKERS = {"Zerodha", "Finvasia", "Upstox",   "Kotak",
                                                       "Groww",   "Firstock", "AngelOne", "AliceBlue"};

struct EightBrokers {
  fakes::FakeKite kite;
  fakes::FakeNoren noren;
  std::shared_ptr<fakes::WebAccounts> accounts = std::make_shared<fakes::WebAccounts>();
  std::map<std::string, std::shared_ptr<fakes::WebBook>> books;
  std::map<std::string, std::unique_ptr<fakes::FakeWebBroker>> web;
  fakes::FakeAngelOne angel;
  fakes::FakeAliceBlue alice;

  EightBrokers() {
    for (const char* b : {"Upstox", "Kotak", "Groww", "Firstock"}) {
      books[b] = std::make_shared<fakes::WebBook>();
      web[b] = std::make_unique<fakes::FakeWebBroker>();
    }
    auto now = [] { return 0.0; };
    fakes::install_upstox(*web["Upstox"], accounts, books["Upstox"], now);
    fakes::install_kotak(*web["Kotak"], accounts, books["Kotak"], now);
    fakes::install_groww(*web["Groww"], accounts, books["Groww"], now);
    fakes::install_firstock(*web["Firstock"], accounts, books["Firstock"], now);
    angel.start();
    alice.start();
  }

  // A live adapter of the broker over its fake, leaving on the calling thread's route (direct).
  std::shared_ptr<engine::BrokerAdapter> adapter(const std::string& broker) {
    using namespace engine::adapters;
    using nlohmann::json;
    std::shared_ptr<LiveAdapter> a;
    if (broker == "Zerodha") {
      a = std::make_shared<ZerodhaAdapter>(json{{"Authorization", "token " + kite.api_key + ":" + kite.access_token}},
                                           std::nullopt, brokers::zerodha::kite_hosts_at(kite.origin()));
    } else if (broker == "Finvasia") {
      a = std::make_shared<FinvasiaAdapter>(
          json{{"Id", noren.user}, {"OAuthToken", noren.access_token}, {"_base_url", noren.root_v4()}}, std::nullopt,
          brokers::shoonya::NorenHosts{noren.root_v4(), noren.root_v6()});
    } else if (broker == "AngelOne" || broker == "AliceBlue") {
      LegacyOptions o;
      o.hosts.angel = angel.origin();
      o.hosts.alice_login = o.hosts.alice_order = alice.origin();
      o.sleep = [](double) {};
      const json headers = broker == "AngelOne" ? json{{"Authorization", "Bearer " + angel.account().jwt},
                                                       {"X-PrivateKey", angel.account().api_key},
                                                       {"x-api-key", angel.account().api_key}}
                                                : json{{"Authorization", "Bearer " + alice.account().session}};
      a = std::make_shared<LegacyBrokerAdapter>(broker, headers, std::nullopt, std::move(o));
    } else {
      brokers::web::WebHosts hosts;
      hosts.upstox_api = hosts.upstox_order = web.at("Upstox")->origin();
      hosts.kotak_trading = web.at("Kotak")->origin();
      hosts.kotak_domain = "broker.test";
      hosts.groww_api = web.at("Groww")->origin();
      hosts.firstock_api = web.at("Firstock")->origin();
      json headers;
      if (broker == "Upstox")
        headers = {{"Authorization", "Bearer " + accounts->upstox_token}, {"Api-Version", "2.0"}};
      else if (broker == "Kotak")
        headers = {{"Authorization", accounts->kotak_consumer_key},
                   {"Sid", "kotak-trade-sid"},
                   {"Auth", accounts->kotak_trade_token},
                   {"_base_url", web.at("Kotak")->origin()}};
      else if (broker == "Groww")
        headers = {{"Authorization", "Bearer " + accounts->groww_access}, {"X-API-VERSION", "1.0"}};
      else
        headers = {{"userId", accounts->firstock_user}, {"jkey", accounts->firstock_token}};
      a = std::make_shared<WebBrokerAdapter>(broker, headers, std::nullopt, hosts);
    }
    // The margin cache is process-wide: a key of its own.
    a->set_rms_key(broker + ":" + engine::make_client_order_id());
    return a;
  }

  // The broker's next placement gets that answer.
  void lose_next_order_answer(const std::string& broker, fakes::LostAnswer kind) {
    if (broker == "Zerodha")
      kite.lose_next_order_answer(kind);
    else if (broker == "Finvasia")
      noren.lose_next_order_answer(kind);
    else if (broker == "AngelOne")
      angel.lose_next_order_answer(kind);
    else if (broker == "AliceBlue")
      alice.lose_next_order_answer(kind);
    else
      fakes::lose_next_order_answer(*web.at(broker), broker, kind);
  }

  fakes::RouteRecorder& recorder(const std::string& broker) {
    if (broker == "Zerodha") return kite.recorder();
    if (broker == "Finvasia") return noren.recorder();
    if (broker == "AngelOne") return angel.recorder();
    if (broker == "AliceBlue") return alice.recorder();
    return web.at(broker)->recorder();
  }
  static std::string place_path(const std::string& broker) {
    if (broker == "Zerodha") return "/orders/regular";
    if (broker == "Finvasia") return "/v4/NorenWClientAPI/PlaceOrder";
    if (broker == "AngelOne") return "/rest/secure/angelbroking/order/v1/placeOrder";
    if (broker == "AliceBlue") return "/open-api/od/v1/orders/placeorder";
    if (broker == "Upstox") return "/v3/order/place";
    if (broker == "Kotak") return "/quick/order/rule/ms/place";
    if (broker == "Groww") return "/v1/order/create";
    return "/V1/placeOrder";
  }
  // The next placement is refused with that reply.
  void refuse_next_order(const std::string& broker, const std::string& body, int status) {
    recorder(broker).script("POST", place_path(broker), fakes::json_reply(body, status));
  }
  // How many placements reached the broker's fake.
  int placements(const std::string& broker) { return recorder(broker).count("POST", place_path(broker)); }
};

}  // namespace velmora::testing_brokers
