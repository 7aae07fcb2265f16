#pragma once

#include <gtest/gtest.h>
#include "support/test_paths.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "marketdata/contract.h"

namespace velmora::marketdata::test {

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(velmora::test::data_dir()) + "/instruments/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Date D(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

// One expected contract; an empty expiry means none.
struct Row {
  const char* key;
  const char* symbol;  // the trading symbol orders carry
  const char* underlying;
  const char* type;
  const char* expiry;
  double strike;
  std::int64_t lot;
  double tick;
  bool in_lots = false;
  std::int64_t broker_lot = 0;
  std::int64_t freeze = 0;
};

inline void expect_rows(const std::vector<Contract>& got, const std::string& broker, const std::vector<Row>& rows) {
  EXPECT_EQ(got.size(), rows.size()) << broker;
  for (const Row& r : rows) {
    const Contract* c = nullptr;
    for (const auto& x : got)
      if (x.key() == r.key) c = &x;
    ASSERT_NE(c, nullptr) << broker << " lacks " << r.key;
    SCOPED_TRACE(broker + " " + r.key);
    EXPECT_EQ(c->broker, broker);
    EXPECT_EQ(c->underlying, r.underlying);
    EXPECT_EQ(c->option_type, r.type);
    EXPECT_EQ(c->expiry ? iso_date(*c->expiry) : std::string(), r.expiry);
    EXPECT_DOUBLE_EQ(c->strike, r.strike);
    EXPECT_EQ(c->lot_size, r.lot);
    EXPECT_DOUBLE_EQ(c->tick_size, r.tick);
    EXPECT_EQ(c->order_qty_in_lots, r.in_lots);
    EXPECT_EQ(c->broker_lot_qty, r.broker_lot);
    EXPECT_EQ(c->freeze_qty, r.freeze);
    EXPECT_FALSE(c->token.empty());
    EXPECT_EQ(c->trading_symbol, r.symbol);
  }
}

}  // namespace velmora::marketdata::test
