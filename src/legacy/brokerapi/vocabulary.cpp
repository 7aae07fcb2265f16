/*
 * Translates a code of the calling convention into one broker's own word by a linear search over a
 * constant table. Section and code pick the row, the broker's name picks the column, and the cell
 * decides the outcome: text is returned as a copy, an empty cell gives nullopt, and an absent one
 * throws just as an unknown row or broker does. No state is kept between calls.
 */
#include "legacy/brokerapi/vocabulary.h"

#include <array>
#include <map>
#include <vector>

namespace velmora::legacy::brokerapi {
namespace {

// Columns in table order; "-" marks an entry that is absent, "" one present without a value.
constexpr std::array<std::string_view, 8> COLUMNS = {"AliceBlue", "zerodha", "AngelOne", "finvasia",
                                                     "Iifl",      "Upstox",  "Kotakneo", "Dhan"};
constexpr std::string_view ABSENT = "-";

struct Row {
  std::string_view section;
  std::string_view code;
  // Matched to COLUMNS by index alone, so a new broker needs its value at the same place in every
  // row. A row left one value short would still compile, and its last cell would read as present
  // without a value.
  std::array<std::string_view, 8> values;
};

constexpr Row ROWS[] = {
    {"OrderType", "MARKET", {"MARKET", "MARKET", "MARKET", "MKT", "Market", "MARKET", "MKT", "LIMIT"}},
    {"OrderType", "LIMIT", {"LIMIT", "LIMIT", "LIMIT", "LMT", "Limit", "LIMIT", "L", "LIMIT"}},
    {"OrderType", "STOPLIMIT", {"SL", "SL", "STOPLOSS_LIMIT", "SL-LMT", "StopLimit", "SL", "SL", "STOP_LOSS"}},
    {"OrderType",
     "STOPMARKET",
     {"SLM", "SL-M", "STOPLOSS_MARKET", "SL-MKT", "StopMarket", "SL-M", "SL-M", "STOP_LOSS_MARKET"}},
    {"ProductType", "M", {"LONGTERM", "NRML", "CARRYFORWARD", "M", "NRML", "D", "NRML", "MARGIN"}},
    {"ProductType", "I", {"INTRADAY", "MIS", "INTRADAY", "I", "MIS", "I", "MIS", "INTRADAY"}},
    {"ProductType", "CNC", {"MTF", "CNC", "DELIVERY", "C", "CNC", "C", "CNC", "CNC"}},
    {"Complexty", "BO", {"BO", "", "ROBO", "", "", "BO", "Bracket Order", "REGULAR"}},
    {"Complexty", "AMO", {"AMO", "", "AMO", "", "", "AMO", ABSENT, "REGULAR"}},
    {"Complexty", "REGULAR", {"REGULAR", "", "NORMAL", "", "", "REGULAR", ABSENT, "REGULAR"}},
    {"Complexty", "STOPLOSS", {"REGULAR", "", "STOPLOSS", "", "", "REGULAR", ABSENT, "REGULAR"}},
    {"OrderSide", "B", {"BUY", "BUY", "BUY", "B", "BUY", "BUY", "B", "BUY"}},
    {"OrderSide", "S", {"SELL", "SELL", "SELL", "S", "SELL", "SELL", "S", "SELL"}},
};

}  // namespace

std::optional<std::string> Broker::lookup(std::string_view section, std::string_view code, std::string_view broker) {
  for (const Row& row : ROWS) {
    if (row.section != section || row.code != code) continue;
    for (size_t i = 0; i < COLUMNS.size(); ++i) {
      // The match is exact, case included: OrderType, LIMIT and "Kotakneo" stop at index 6 and
      // give "L", while "kotakneo" matches no column and throws.
      if (COLUMNS[i] != broker) continue;
      // Leaves only the column loop; the break after that loop then ends the row search, so
      // control reaches the throw.
      if (row.values[i] == ABSENT) break;
      if (row.values[i].empty()) return std::nullopt;
      return std::string(row.values[i]);
    }
    break;
  }
  throw VocabularyError("no vocabulary entry " + std::string(section) + "/" + std::string(code) + "/" +
                        std::string(broker));
}

}  // namespace velmora::legacy::brokerapi
