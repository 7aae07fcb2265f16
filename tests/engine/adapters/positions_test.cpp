#include "engine/adapters/positions.h"
#include "engine/paper_adapter.h"

#include <gtest/gtest.h>

namespace velmora::engine::adapters {
namespace {

using nlohmann::json;

TEST(Positions, NormaliseEachBrokersRowShape) {
  struct Case {
    std::string broker;
    json row;
    NetPosition expected;
  } cases[] = {
      {"Dhan",
       {{"exchangeSegment", "NSE_FNO"},
        {"securityId", "50011"},
        {"tradingSymbol", "NIFTY-Dec2026-24000-CE"},
        {"productType", "INTRADAY"},
        {"netQty", -75}},
       {"NFO", "50011", "NIFTY-Dec2026-24000-CE", "MIS", -75, std::nullopt}},
      {"Finvasia",
       {{"exch", "NFO"}, {"token", "43210"}, {"tsym", "NIFTY29DEC26C24000"}, {"prd", "M"}, {"netqty", "50"}},
       {"NFO", "43210", "NIFTY29DEC26C24000", "NRML", 50, std::nullopt}},
      {"AngelOne",
       {{"exchange", "NFO"},
        {"symboltoken", "50011"},
        {"tradingsymbol", "NIFTY29DEC2624000CE"},
        {"producttype", "CARRYFORWARD"},
        {"netqty", "-150"}},
       {"NFO", "50011", "NIFTY29DEC2624000CE", "NRML", -150, std::nullopt}},
      {"AliceBlue",
       {{"Exchange", "MCX"}, {"Token", 432294}, {"Tsym", "CRUDEOIL26DECFUT"}, {"Pcode", "MIS"}, {"Netqty", "2"}},
       {"MCX", "432294", "CRUDEOIL26DECFUT", "MIS", 2, std::nullopt}},
      {"Zerodha",
       {{"exchange", "BFO"},
        {"instrument_token", 12345},
        {"tradingsymbol", "SENSEX26DEC80000CE"},
        {"product", "NRML"},
        {"quantity", 20}},
       {"BFO", "12345", "SENSEX26DEC80000CE", "NRML", 20, std::nullopt}},
      {"Upstox",
       {{"exchange", "MCX_COMM"},
        {"token", "MCX_FO|432294"},
        {"symbol", "CRUDEOIL"},
        {"product", "D"},
        {"quantity", 1}},
       {"MCX", "MCX_FO|432294", "CRUDEOIL", "CNC", 1, std::nullopt}},
      {"Kotak",
       {{"exchange", "NSE_CURRENCY"}, {"token", "1"}, {"symbol", "USDINR"}, {"product", "bo"}, {"quantity", 0}},
       {"CDS", "1", "USDINR", "BO", 0, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker);
    const auto rows = normalize(json::array({c.row}), c.broker);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].exchange, c.expected.exchange);
    EXPECT_EQ(rows[0].token, c.expected.token);
    EXPECT_EQ(rows[0].symbol, c.expected.symbol);
    EXPECT_EQ(rows[0].product, c.expected.product);
    EXPECT_EQ(rows[0].quantity, c.expected.quantity);
  }
}

TEST(Positions, ProductsAndSegments) {
  struct Case {
    const char* code;
    const char* product;
  } products[] = {{"I", "MIS"},       {"intraday", "MIS"}, {"M", "NRML"}, {"NORMAL", "NRML"},  {"CarryForward", "NRML"},
                  {"MARGIN", "NRML"}, {"D", "CNC"},        {"c", "CNC"},  {"DELIVERY", "CNC"}, {"MTF", "MTF"},
                  {"bo", "BO"}};
  for (const auto& c : products) EXPECT_EQ(product(c.code), c.product) << c.code;
  struct Seg {
    const char* segment;
    const char* exchange;
  } segments[] = {{"NSE_EQ", "NSE"},   {"NSE_FNO", "NFO"},      {"BSE_EQ", "BSE"},       {"BSE_FNO", "BFO"},
                  {"MCX_COMM", "MCX"}, {"NSE_CURRENCY", "CDS"}, {"BSE_CURRENCY", "BCD"}, {"IDX_I", "IDX_I"}};
  for (const auto& s : segments) EXPECT_EQ(exchange_of(s.segment), s.exchange) << s.segment;
}

TEST(Positions, EveryStrictFailureRaisesItsSentence) {
  const json good = {{"exchange", "NFO"}, {"token", "1"}, {"symbol", "X"}, {"product", "MIS"}, {"quantity", 75}};
  json missing_qty = good;
  missing_qty.erase("quantity");
  json half = good;
  half["quantity"] = 12.5;
  json text_half = good;
  text_half["quantity"] = "12.5";
  json word = good;
  word["quantity"] = "lots";
  struct Case {
    json rows;
    std::string broker;
    std::string message;
  } cases[] = {
      {json{{"stat", "Not_Ok"}, {"emsg", "no data"}}, "Upstox", NOT_A_LIST},
      {json(), "Upstox", NOT_A_LIST},
      {json::array({good, missing_qty}), "Upstox", INCOMPLETE},
      {json::array({good, "row"}), "Upstox", INCOMPLETE},
      {json::array({half}), "Upstox", NON_INTEGRAL},
      {json::array({text_half}), "Upstox", NON_INTEGRAL},
      {json::array({word}), "Upstox", NON_INTEGRAL},
      {json::array({good}), "Iifl", UNAVAILABLE},
  };
  for (const auto& c : cases) {
    try {
      normalize(c.rows, c.broker);
      ADD_FAILURE() << "no raise for " << c.rows;
    } catch (const PositionError& e) {
      EXPECT_EQ(e.what(), c.message) << c.rows;
    }
  }
  // "50" as text is fifty; an empty list is an account without positions.
  json fifty = good;
  fifty["quantity"] = "50";
  EXPECT_EQ(normalize(json::array({fifty}), "Groww").at(0).quantity, 50);
  EXPECT_TRUE(normalize(json::array(), "Firstock").empty());
}

TEST(Positions, PlatformUnitsFollowTheContractsLotFields) {
  marketdata::Contract in_lots;
  in_lots.lot_size = 100;
  in_lots.order_qty_in_lots = true;
  marketdata::Contract board_lot;  // the broker counts 10 units to a lot of the platform's 100
  board_lot.lot_size = 100;
  board_lot.broker_lot_qty = 10;
  marketdata::Contract plain;
  plain.lot_size = 75;
  struct Case {
    std::int64_t broker_qty;
    marketdata::Contract contract;
    bool fills_in_lots;
    std::optional<std::int64_t> platform;
  } cases[] = {
      {2, in_lots, true, 200},     {-3, in_lots, true, -300},    {200, in_lots, false, 200},
      {20, board_lot, false, 200}, {-10, board_lot, true, -100}, {15, board_lot, false, std::nullopt},
      {150, plain, true, 150},
  };
  for (const auto& c : cases)
    EXPECT_EQ(position_in_platform_units(c.broker_qty, c.contract, c.fills_in_lots), c.platform) << c.broker_qty;
}

TEST(Positions, AnAdapterWithoutPositionsCannotBeVerified) {
  PaperAdapter paper([](const marketdata::Contract&) { return std::optional<double>(); });
  try {
    snapshot(paper);
    ADD_FAILURE() << "no raise";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), UNAVAILABLE);
  }
}

}  // namespace
}  // namespace velmora::engine::adapters
