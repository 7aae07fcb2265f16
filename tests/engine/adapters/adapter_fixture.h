#pragma once

// What the adapter tests share: a data folder of their own (the broker log is read back), the
// loopback CONNECT proxy every broker call goes through as an account's tunnel would, and a few
// contracts.

#include "base/egress.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/broker_adapter.h"
#include "fakes/connect_proxy.h"
#include "fakes/env_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace velmora::testing_adapters {

namespace fs = std::filesystem;

// "http://127.0.0.1:<port>" as "http://broker.test:<port>": the proxy takes every host to this
// machine, and a loopback name would bypass the route.
inline std::string via_tunnel(const std::string& origin) {
  const auto at = origin.find("127.0.0.1");
  return at == std::string::npos ? origin : origin.substr(0, at) + "broker.test" + origin.substr(at + 9);
}

inline marketdata::Contract nifty_option(const std::string& broker = "AngelOne") {
  marketdata::Contract c;
  c.broker = broker;
  c.exchange = "NFO";
  c.token = "50011";
  c.trading_symbol = "NIFTY26D2924000CE";
  c.underlying = "NIFTY";
  c.strike = 24000;
  c.option_type = "CE";
  c.lot_size = 75;
  return c;
}

// An MCX future ordered in lots, 100 units to the lot.
inline marketdata::Contract crude_future(const std::string& broker = "AliceBlue") {
  marketdata::Contract c;
  c.broker = broker;
  c.exchange = "MCX";
  c.token = "432294";
  c.trading_symbol = "CRUDEOIL26DECFUT";
  c.underlying = "CRUDEOIL";
  c.option_type = "FUT";
  c.lot_size = 100;
  c.order_qty_in_lots = true;
  return c;
}

inline engine::OrderRequest limit_buy(const marketdata::Contract& c, std::int64_t qty, double price) {
  engine::OrderRequest r;
  r.contract = c;
  r.direction = "buy";
  r.quantity = qty;
  r.order_type = "LIMIT";
  r.product_type = "MIS";
  r.price = price;
  r.client_order_id = engine::make_client_order_id();
  return r;
}

class AdapterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("adapter_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
    env_ = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir_.string());
    base::close_loggers();
  }
  void TearDown() override {
    base::close_loggers();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // The broker log so far.
  std::string broker_log() const {
    base::close_loggers();  // flushes
    std::ifstream in(base::logs_dir() / "broker.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static int occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

  fakes::ConnectProxy proxy{"acct", "gateway-pass"};
  base::egress::ProxyRoute route{proxy.url(), proxy.endpoint()};
  fs::path dir_;

 private:
  std::unique_ptr<fakes::EnvGuard> env_;
};

}  // namespace velmora::testing_adapters
