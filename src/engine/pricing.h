#pragma once

// Prices the program computes for broker orders. A buying price rounds up to the tick and a
// selling price down, so a computed order stays marketable; nothing here rounds to the nearest.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::engine {

inline constexpr double PRICE_EPSILON = 1e-9;
inline constexpr double TERMINAL_STOP_LOSS_LIMIT_BUFFER = 0.19;

struct SegmentBuffer {
  std::string_view segment;
  double buffer;
};
// The buffer of a market intent per segment; any other segment (such as spot) takes 5 %.
inline constexpr SegmentBuffer APP_DRIVEN_LIMIT_BUFFER[] = {
    {"options", 0.05}, {"mcx_options", 0.05}, {"futures", 0.0025}, {"equity", 0.01}};
inline constexpr double DEFAULT_LIMIT_BUFFER = 0.05;
double app_driven_limit_buffer(std::string_view segment);

double tick_for(std::string_view segment, std::optional<double> contract_tick = std::nullopt);
double ceil_to_tick(double price, double tick);
double floor_to_tick(double price, double tick);
double buffered_limit(double last_price, std::string_view segment, std::string_view direction, double tick);

struct StopGap {
  double value = 0.0;
  std::string unit;  // points or percent
};
StopGap clamp_stop_gap(std::optional<double> value, std::string_view unit, std::string_view exchange,
                       std::string_view symbol);
// `direction` is the side of the stop order itself (sell for a long leg's stop).
double terminal_stop_limit(double trigger, std::string_view direction, double tick, double gap_value = 0.0,
                           std::string_view gap_unit = "percent");

}  // namespace velmora::engine
