#pragma once

// The builder's quick setups: the fixed table of 37 textbook structures, placing one on real strike
// ladders, naming any set of legs by its shape, and each setup's one-line description and small
// payoff picture. Immutable table, pure functions.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::builder {

inline constexpr std::array<std::string_view, 5> CATEGORIES{"Bullish", "Bearish", "Neutral", "High Volatility",
                                                            "Low Volatility"};
inline constexpr std::array<std::string_view, 3> BIASES{"Bullish", "Bearish", "Neutral"};

struct TemplateLeg {
  std::string_view right;  // CE or PE
  std::string_view side;   // buy or sell
  int offset_steps = 0;    // strike intervals from the at-the-money strike
  int lots = 1;
  int expiry_offset = 0;  // 1: the next listed expiry after the chosen one
};

inline constexpr std::size_t MAX_TEMPLATE_LEGS = 8;

struct StrategyTemplate {
  std::string_view id;
  std::string_view name;
  std::array<std::string_view, 2> category_slots{};
  std::size_t category_count = 0;
  std::string_view bias;
  std::array<TemplateLeg, MAX_TEMPLATE_LEGS> leg_slots{};
  std::size_t leg_count = 0;

  std::span<const std::string_view> categories() const { return {category_slots.data(), category_count}; }
  std::span<const TemplateLeg> legs() const { return {leg_slots.data(), leg_count}; }
};

extern const std::array<StrategyTemplate, 37> STRATEGY_TEMPLATES;

// A setup's leg on a listed strike; expiry_index 0 is the chosen expiry, 1 the next one.
struct ResolvedLeg {
  std::string right;
  std::string side;
  double strike = 0.0;
  int lots = 1;
  int expiry_index = 0;
  bool operator==(const ResolvedLeg&) const = default;
};

struct AppliedTemplate {
  std::vector<ResolvedLeg> legs;
  std::vector<double> missing;  // wanted strikes without a listed strike within half an interval
};

// A leg as the structure detection sees it; an empty expiry sorts first.
struct StructureLeg {
  std::string_view right;
  std::string_view side;
  double strike = 0.0;
  double lots = 1.0;
  std::string expiry;
};

struct ShapePoint {
  double x = 0.0;  // 0 at the left .. 1 at the right
  double y = 0.0;  // 0 at the best value .. 1 at the worst
};

using TemplateGroup = std::pair<std::string_view, std::vector<const StrategyTemplate*>>;

bool is_volatility_category(std::string_view shelf);
std::vector<const StrategyTemplate*> templates_for_category(std::string_view shelf);
// Split by bias in the order of BIASES; empty groups are left out.
std::vector<TemplateGroup> template_groups_for_category(std::string_view shelf);
bool template_needs_next_expiry(const StrategyTemplate& setup);
// "+1 CE ATM, -1 CE ATM+2"
std::string describe_template(const StrategyTemplate& setup);
// ladders[i]: the listed strikes of the chosen expiry (0) and of the next one (1).
AppliedTemplate apply_template(const StrategyTemplate& setup, double atm_strike, double interval,
                               std::span<const std::vector<double>> ladders, double lots = 1);
std::optional<std::string_view> detect_strategy_name(std::span<const StructureLeg> legs);
std::vector<ShapePoint> template_shape_points(const StrategyTemplate& setup, int samples = 28);

}  // namespace velmora::builder
