#pragma once

// The fixed vocabulary of the market-data layer: underlying names, the trading universe, strike
// steps, spot index tokens per broker and MCX point values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::marketdata {

// Display name to master name.
inline constexpr std::pair<std::string_view, std::string_view> UNIVERSE_ALIASES[] = {
    {"CRUDEOILMINI", "CRUDEOILM"},
    {"NATURALGASMINI", "NATURALGASM"},
};

inline constexpr std::string_view WENDREL_UNDERLYINGS[] = {"NIFTY",    "SENSEX",       "BANKNIFTY",
                                                           "CRUDEOIL", "CRUDEOILMINI", "NATURALGAS"};

inline constexpr std::string_view MONTHLY_ONLY[] = {"CRUDEOIL", "BANKNIFTY", "CRUDEOILM", "NATURALGAS", "CRUDEOILMINI"};

inline constexpr std::string_view MCX_UNDERLYINGS[] = {"GOLD",    "ZINC",     "GOLDM",     "COPPER",     "SILVER",
                                                       "SILVERM", "CRUDEOIL", "CRUDEOILM", "NATURALGAS", "NATURALGASM"};

// Extra underlyings of the scalper; empty for now but part of the universe when filled.
inline constexpr std::array<std::string_view, 0> SCALPER_EXTRA_UNDERLYINGS{};

inline constexpr int MONTHLIES_OFFERED = 3;

inline constexpr std::pair<std::string_view, double> STRIKE_STEP_FALLBACK[] = {
    {"NIFTY", 50},      {"BANKNIFTY", 100}, {"SENSEX", 100}, {"CRUDEOIL", 50}, {"CRUDEOILM", 50}, {"NATURALGAS", 5},
    {"NATURALGASM", 5}, {"GOLD", 500},      {"GOLDM", 500},  {"SILVER", 1000}, {"SILVERM", 1000},
};
inline constexpr double DEFAULT_STRIKE_STEP = 50.0;

struct SpotToken {
  std::string_view broker;
  std::string_view index;  // display name
  std::string_view exchange;
  std::string_view token;
};

inline constexpr SpotToken SPOT_TOKENS[] = {
    {"Kotak", "NIFTY", "NSE", "26000"},
    {"Kotak", "BANKNIFTY", "NSE", "26009"},
    {"Kotak", "SENSEX", "BSE", "1"},
    {"Groww", "NIFTY", "NSE", "NIFTY"},
    {"Groww", "BANKNIFTY", "NSE", "BANKNIFTY"},
    {"Groww", "SENSEX", "BSE", "SENSEX"},
    {"Firstock", "NIFTY", "NSE", "26000"},
    {"Firstock", "BANKNIFTY", "NSE", "26009"},
    {"Firstock", "SENSEX", "BSE", "1"},
    {"AliceBlue", "NIFTY", "NSE", "26000"},
    {"AliceBlue", "BANKNIFTY", "NSE", "26009"},
    {"AliceBlue", "SENSEX", "BSE", "1"},
    {"AngelOne", "NIFTY", "NSE", "99926000"},
    {"AngelOne", "BANKNIFTY", "NSE", "99926009"},
    {"AngelOne", "SENSEX", "BSE", "99919000"},
    {"Dhan", "NIFTY", "NSE", "13"},
    {"Dhan", "BANKNIFTY", "NSE", "25"},
    {"Dhan", "SENSEX", "BSE", "51"},
    {"Zerodha", "NIFTY", "NSE", "256265"},
    {"Zerodha", "BANKNIFTY", "NSE", "260105"},
    {"Zerodha", "SENSEX", "BSE", "265"},
    {"Finvasia", "NIFTY", "NSE", "26000"},
    {"Finvasia", "BANKNIFTY", "NSE", "26009"},
    {"Finvasia", "SENSEX", "BSE", "1"},
    {"Upstox", "NIFTY", "NSE", "NSE_INDEX|Nifty 50"},
    {"Upstox", "BANKNIFTY", "NSE", "NSE_INDEX|Nifty Bank"},
    {"Upstox", "SENSEX", "BSE", "BSE_INDEX|SENSEX"},
};

// Factor between the exchange board lot and the point value.
inline constexpr std::pair<std::string_view, double> MCX_QUOTE_FACTOR[] = {
    {"GOLD", 100.0}, {"GOLDM", 0.1}, {"ZINC", 1000.0}};

// Trims, upper-cases and maps a display name to its master name.
std::string master_name(std::string_view name);
// Upper case without surrounding blanks or control characters.
std::string upper_trim(std::string_view text);
// The first display name whose master name is `master`, else `master` itself.
std::string display_name(std::string_view master);
// Whether a master name is one of the thirteen underlyings whose derivatives a master keeps.
bool in_universe(std::string_view master);
// The master name of a file's underlying cell when it is in the trading universe (any case, blanks
// around it ignored, display names and NATGASMINI mapped), else empty. Allocates nothing: the
// parsers ask it for every row they read.
std::string_view universe_name(std::string_view cell);
const std::vector<std::string>& trading_universe();
bool is_monthly_only(std::string_view name);
double strike_step_fallback(std::string_view master);
const SpotToken* spot_token(std::string_view broker, std::string_view display);

// Rupees per one-rupee move per lot, from the exchange board lot.
std::int64_t mcx_point_value(std::string_view underlying, double board_lot);

}  // namespace velmora::marketdata
