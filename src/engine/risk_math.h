#pragma once

// The pure formulas behind every risk decision: order sizes under freeze limits, initial levels,
// hit tests (stop first), trailing stop, trail to cost, the lock-and-trail ladders, the global MTM
// trail, half quantities and P&L. No clock, no state: ladder state is handed in and handed back.

#include "engine/json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::marketdata {
struct Contract;
}

namespace velmora::engine {

struct RuntimeControls;
struct GlobalSettings;

inline constexpr double DEFAULT_TICK = 0.05;

struct FreezeFallback {
  std::string_view underlying;
  std::int64_t limit;
};
extern const std::array<FreezeFallback, 16> FREEZE_FALLBACK;

std::optional<double> round_to_tick(std::optional<double> price, double tick = DEFAULT_TICK);
std::int64_t freeze_limit(const marketdata::Contract& contract);
// How many orders `split_for_freeze` would make, without making them.
std::size_t split_for_freeze_count(std::int64_t quantity, std::int64_t limit, std::int64_t lot_size);
std::vector<std::int64_t> split_for_freeze(std::int64_t quantity, std::int64_t limit, std::int64_t lot_size = 1);

struct Levels {
  std::optional<double> sl;
  std::optional<double> target;
};
Levels compute_initial_levels(std::optional<double> entry, std::int64_t quantity, std::string_view direction,
                              const RuntimeControls& controls, double tick = DEFAULT_TICK);

bool check_underlying_hit(std::optional<double> underlying_price, double level, std::string_view kind,
                          bool long_underlying);
bool underlying_position(std::string_view direction, std::string_view option_type);

inline constexpr std::string_view SL_HIT = "SL_HIT";
inline constexpr std::string_view TARGET_HIT = "TARGET_HIT";

// SL_HIT, TARGET_HIT or none; the stop is tested first.
std::optional<std::string_view> evaluate_risk_hit(std::string_view direction, double last_price,
                                                  std::optional<double> sl_price, std::optional<double> target_price,
                                                  const RuntimeControls& controls, double leg_pnl,
                                                  std::optional<double> underlying_price = std::nullopt,
                                                  std::optional<bool> long_underlying = std::nullopt,
                                                  std::optional<std::string_view> stop_unit_override = std::nullopt);

double to_monitoring_units(double price_profit, std::string_view unit, double entry, double leg_pnl,
                           std::int64_t quantity);

struct TslUpdate {
  std::optional<double> sl_price;
  double peak_profit = 0.0;
  bool changed = false;
};
TslUpdate compute_tsl_update(std::string_view direction, double entry, double last_price, std::int64_t quantity,
                             double leg_pnl, const RuntimeControls& controls, std::optional<double> current_sl,
                             std::optional<double> initial_sl, double stored_peak, double tick = DEFAULT_TICK);

struct T2CUpdate {
  std::optional<double> sl_price;
  bool sl_at_cost = false;
  bool changed = false;
};
T2CUpdate compute_t2c_update(std::string_view direction, double entry, double last_price, std::int64_t quantity,
                             double leg_pnl, const RuntimeControls& controls, bool sl_at_cost,
                             double tick = DEFAULT_TICK);

std::optional<double> better_stop(std::string_view direction, std::optional<double> current,
                                  std::optional<double> candidate);

struct LockTrailState {
  bool armed = false;
  double peak_profit = 0.0;
  std::optional<double> locked_floor;

  Json to_dict() const;  // armed, peakProfit, lockedFloor
  static LockTrailState from_dict(const Json& d);
};
struct LockTrailResult {
  LockTrailState state;
  bool exit = false;
};
LockTrailResult compute_lock_trail(const LockTrailState& prev, double open_pnl, double first_lock, double first_profit,
                                   double second_lock, double second_profit);

// The settings a ladder or trail state was built for, as the JSON text stored in the state.
std::string mtm_trail_signature(const GlobalSettings& s);
std::string lock_trail_signature(const GlobalSettings& s);
// A double as Python writes a float (1000 as 1000.0, 1e16 as 1e+16).
std::string py_float_repr(double v);

// State maps: {signature, lossThreshold, nextTrailAt} and {signature, currPnl, firstDone, totalExitValue}.
Json compute_global_mtm_trail(const Json& state, double open_pnl, const GlobalSettings& s);
struct GlobalLockResult {
  Json state;
  bool exit = false;
};
GlobalLockResult compute_global_lock_trail(const Json& state, double pnl, const GlobalSettings& s);

std::int64_t half_quantity(std::int64_t open_quantity, std::int64_t lot_size);
double order_pnl(std::string_view direction, double entry, double last_price, double quantity);

}  // namespace velmora::engine
