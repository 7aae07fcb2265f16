/*
 * Turns a last price or a stop trigger into a limit price that lies on the tick grid. A segment's
 * buffer or a stop gap first moves the price up for a buy and down for anything else, then the
 * tick helpers round it further the same way. The functions share only constants and hold no
 * state, so they can be called in any order.
 */
#include "engine/pricing.h"
#include "base/text.h"

#include "engine/model.h"

#include <cctype>
#include <cmath>

namespace velmora::engine {

namespace {

using base::upper;
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

double app_driven_limit_buffer(std::string_view segment) {
  for (const auto& row : APP_DRIVEN_LIMIT_BUFFER)
    if (row.segment == segment) return row.buffer;
  return DEFAULT_LIMIT_BUFFER;
}

// A contract tick of zero or less counts as absent, and the segment's default applies.
double tick_for(std::string_view segment, std::optional<double> contract_tick) {
  if (contract_tick && *contract_tick > 0) return *contract_tick;
  return segment == "equity" ? 0.10 : 0.05;
}

// A tick not above 0 cannot be rounded to; the price is returned as it is rather than dividing by it.
double ceil_to_tick(double price, double tick) {
  if (!(tick > 0)) return price;
  const double n = std::ceil(price / tick - PRICE_EPSILON);
  return round2(n * tick);
}

double floor_to_tick(double price, double tick) {
  if (!(tick > 0)) return price;
  // Division can land just under a whole number: 0.15 / 0.05 gives 2.9999999999999996, which
  // without the epsilon would floor to 2 and lose a tick.
  const double n = std::floor(price / tick + PRICE_EPSILON);
  return round2(n * tick);
}

double buffered_limit(double last_price, std::string_view segment, std::string_view direction, double tick) {
  const double b = app_driven_limit_buffer(segment);
  if (direction == "buy") return ceil_to_tick(last_price * (1.0 + b), tick);
  return floor_to_tick(last_price * (1.0 - b), tick);
}

StopGap clamp_stop_gap(std::optional<double> value, std::string_view unit, std::string_view exchange,
                       std::string_view symbol) {
  const std::string u = normalise_gap_unit(unit);
  const double v = value.value_or(0.0);
  if (!(v > 0) || u == "points") return {v, u};
  const std::string sym = upper(symbol), ex = upper(exchange);
  const bool cash =
      ends_with(sym, "-EQ") || ends_with(sym, "-BE") || ends_with(sym, "-BZ") || ex == "NSE" || ex == "BSE";
  // For these symbols a gap of 12 percent becomes 1 percent, while 9.5 is kept.
  if (cash && v >= 10) return {1.0, "percent"};
  return {v, u};
}

double terminal_stop_limit(double trigger, std::string_view direction, double tick, double gap_value,
                           std::string_view gap_unit) {
  // The default gap is a percentage of the trigger whatever unit the caller named.
  const bool points = gap_value > 0 && normalise_gap_unit(gap_unit) == "points";
  // The constant is a fraction, scaled here to 19 percent: a trigger of 100 gives 119 for a buy
  // and 81 for a sell.
  const double gap = gap_value > 0 ? gap_value : TERMINAL_STOP_LOSS_LIMIT_BUFFER * 100.0;
  const double diff = points ? gap : trigger * gap / 100.0;
  if (direction == "buy") return ceil_to_tick(trigger + diff, tick);
  const double floor_tick = tick > 0 ? tick : 0.05;
  const double p = floor_to_tick(trigger - diff, tick);
  // A gap as large as the trigger would give zero or less, so a sell stays at one tick or above.
  return p < floor_tick ? floor_tick : p;
}

}  // namespace velmora::engine
