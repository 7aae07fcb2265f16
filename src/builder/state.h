#pragma once

// The strategy builder's sheet: the underlying, the editable legs and the analysis choices kept
// beside them. Memory only, owned and changed by the builder page on the GUI thread.

#include "builder/pricing.h"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::builder {

inline constexpr std::array<std::string_view, 3> BUILDER_UNDERLYINGS{"NIFTY", "BANKNIFTY", "SENSEX"};

struct BuilderLeg {
  std::string key;
  Date expiry{};
  double strike = 0.0;
  std::string right;
  std::string side = "buy";
  int lots = 1;
  std::string product_type = "MIS";
  std::string price_text;
  bool price_touched = false;  // once typed, the typed price stands in for the live one
  std::optional<double> iv_override;
  std::string order_type = "MARKET";
  std::string sl;
  std::string sl_unit = "PTS";
  std::string target;
  std::string target_unit = "PTS";
};

// What the page knows of a leg's contract: its live price (none until a tick above 0) and lot size.
struct LegQuote {
  std::optional<double> live_price;
  std::optional<int> lot_size;
};
using LegResolver = std::function<LegQuote(const BuilderLeg&)>;

class BuilderState {
 public:
  std::string underlying = "NIFTY";
  std::vector<BuilderLeg> legs;
  std::optional<Date> setup_expiry;
  double iv_offset = 0.0;  // added to every leg's volatility; 0.01 is one point
  std::string breakeven_view = "expiry";
  std::string tab = "payoff";

  // "leg-1", "leg-2", ...: never handed out twice in the sheet's life.
  std::string next_key();
  void set_underlying(std::string_view name);
  // Lots below 1 become 1; a fraction is cut to its whole part. Returns a copy of the new leg.
  BuilderLeg add(Date expiry, double strike, std::string_view right, std::string_view side = "buy", double lots = 1);
  void remove(std::string_view key);
  void clear();
  const BuilderLeg* leg(std::string_view key) const;
  BuilderLeg* leg(std::string_view key);
  // The matching quick setup's name, "Custom" when none matches, empty for an empty sheet.
  std::string structure_name() const;
  std::vector<PricingLeg> pricing_legs(const LegResolver& resolve, double spot, Instant now,
                                       double rate = DEFAULT_RISK_FREE_RATE) const;

 private:
  int key_counter_ = 0;
};

// "27 Oct", "3 Nov".
std::string short_expiry(Date expiry);
// "2026-10-27".
std::string iso_date(Date date);
// A typed number read leniently: blanks around it are ignored, commas between digit groups are
// allowed ("1,000", "1,00,000"), and an empty text or one that is not a number reads 0.
double read_typed_number(std::string_view text);

}  // namespace velmora::builder
