#pragma once

// The scalping tool's fixed vocabularies (segments, symbol lists, strike labelling, rung labels,
// unit words) and the pure functions that turn a rung label into a strike and back, restore stored
// settings and choose the default stop-limit gap. No state, no Qt; every function is safe on any
// thread and never throws.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::runtime {

inline constexpr std::array<std::string_view, 3> SCALPER_UNDERLYINGS = {"NIFTY", "SENSEX", "BANKNIFTY"};
inline constexpr std::array<std::string_view, 9> MCX_TRADED = {
    "CRUDEOIL", "CRUDEOILMINI", "NATURALGAS", "GOLD", "GOLDM", "SILVER", "SILVERM", "COPPER", "ZINC"};
inline constexpr std::array<std::string_view, 12> GLOBAL_UNDERLYINGS = {
    "NIFTY", "SENSEX", "BANKNIFTY", "CRUDEOIL", "CRUDEOILMINI", "NATURALGAS",
    "GOLD",  "GOLDM",  "SILVER",    "SILVERM",  "COPPER",       "ZINC"};
inline constexpr std::array<std::string_view, 2> EQUITY_EXCHANGES = {"NSE", "BSE"};

// What the symbol box offers on a segment.
enum class SymbolList { Scalper, Equity, Mcx };

struct SegmentInfo {
  std::string_view name;
  bool options;
  std::array<std::string_view, 2> kinds;  // what a press trades; an empty second entry when one
  SymbolList symbols;
  std::string_view default_gap;
};

inline constexpr std::array<SegmentInfo, 5> SEGMENTS = {{
    {"Index Options", true, {"CE", "PE"}, SymbolList::Scalper, "10"},
    {"Index Futures", false, {"FUT", ""}, SymbolList::Scalper, "1"},
    {"Equity", false, {"EQ", ""}, SymbolList::Equity, "1"},
    {"MCX Options", true, {"CE", "PE"}, SymbolList::Mcx, "10"},
    {"MCX Futures", false, {"FUT", ""}, SymbolList::Mcx, "1"},
}};
inline constexpr std::string_view DEFAULT_SEGMENT = "Index Options";

inline constexpr std::array<int, 4> STRIKE_VIEWS = {5, 10, 15, 20};
inline constexpr int DEFAULT_STRIKE_VIEW = 10;

struct CodeLabel {
  std::string_view code;
  std::string_view label;
};

inline constexpr std::array<CodeLabel, 2> STRIKE_LABEL_MODES = {{{"PRICES", "Strike Prices"}, {"ATM", "ATM/OTM/ITM"}}};
inline constexpr std::string_view DEFAULT_STRIKE_LABEL_MODE = "PRICES";

inline constexpr std::array<CodeLabel, 4> UNDERLYING_REFS = {
    {{"SPOT", "SPOT"}, {"CURRENT", "Curr Month Fut"}, {"NEXT", "Next Month Fut"}, {"FAR", "Far Month Fut"}}};
inline constexpr std::string_view DEFAULT_UNDERLYING_REF = "SPOT";

inline constexpr int OTM_RUNGS = 50;
inline constexpr int ITM_RUNGS = 10;
// "50 OTM" .. "1 OTM", "ATM", "1 ITM" .. "10 ITM".
const std::vector<std::string>& ATM_LABELS();

struct TerminalLock {
  std::string_view setting;
  std::array<std::string_view, 2> boxes;  // empty entries lock nothing
};
inline constexpr std::array<TerminalLock, 4> TERMINAL_LOCKS = {{
    {"None", {"", ""}},
    {"SL", {"sl", ""}},
    {"Target", {"tr", ""}},
    {"Both", {"sl", "tr"}},
}};

struct UnitPair {
  std::string_view label;
  std::string_view unit;
};
inline constexpr std::array<UnitPair, 5> RISK_UNITS = {{{"PTS", "points"},
                                                        {"MTM", "mtm"},
                                                        {"PERC(%)", "percent"},
                                                        {"ABSOLUTE", "absolute"},
                                                        {"UNDERLYING", "underlying"}}};
inline constexpr std::array<UnitPair, 3> TRAIL_UNITS = {{{"PTS", "points"}, {"MTM", "mtm"}, {"PERC(%)", "percent"}}};
inline constexpr std::array<UnitPair, 2> GAP_UNITS = {{{"PERCENT", "percent"}, {"PTS", "points"}}};

// Stop-limit gaps the tool once shipped as defaults; one of these in percent was never the trader's choice.
inline constexpr std::array<std::string_view, 5> SHIPPED_GAP_DEFAULTS = {"", "0", "1", "10", "19"};

// The segment's row, or null for a text that is not exactly one of SEGMENTS.
const SegmentInfo* segment_info(std::string_view name);

// The strike of a rung label at an at-the-money strike; none for a text that is not a rung.
std::optional<double> strike_for_label(std::string_view label, double atm, double step, std::string_view option_type);
// The rung label of a strike; empty without a positive at-the-money strike or step.
std::string label_for_strike(double strike, std::optional<double> atm, double step, std::string_view option_type);
// A stored segment made safe (exact, case-sensitive match, else the default).
std::string restored_segment(std::optional<std::string_view> stored);
// A stored strike count made safe: a whole number among STRIKE_VIEWS, else the default.
int restored_strike_view(std::optional<std::string_view> stored);
// The engine's unit word of a ticket unit label; points for anything unknown.
std::string_view unit_of(std::string_view label);
std::string default_sl_l_diff(std::string_view segment);
bool sl_l_diff_is_a_default(std::string_view gap, std::string_view unit_label);

}  // namespace velmora::runtime
