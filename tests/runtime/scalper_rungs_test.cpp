#include "runtime/scalper_rungs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace velmora::runtime {
namespace {

TEST(ScalperRungs, StrikeOfALabel) {
  struct Case {
    const char* label;
    const char* type;
    std::optional<double> strike;
  };
  // At an at-the-money strike of 25000 with a step of 50.
  const Case cases[] = {
      {"3 OTM", "CE", 25'150},         {"3 OTM", "PE", 24'850},       {"2 ITM", "CE", 24'900},
      {"2 ITM", "PE", 25'100},         {"ATM", "CE", 25'000},         {"ATM", "PE", 25'000},
      {"3 otm", "ce", 25'150},         {" atm ", "pe", 25'000},       {"0 OTM", "CE", 25'000},
      {"-2 OTM", "CE", 24'900},        {"+1 ITM", "PE", 25'050},      {"60 OTM", "PE", 22'000},
      {"11 ITM", "CE", 24'450},        {"1 OTM", "FUT", 24'950},      {"1 OTM", "", 24'950},
      {"2  OTM", "CE", 25'100},        {"2OTM", "CE", std::nullopt},  {"2 OTM X", "CE", std::nullopt},
      {"two OTM", "CE", std::nullopt}, {"OTM 2", "CE", std::nullopt}, {"2.5 OTM", "CE", std::nullopt},
      {"2 XTM", "CE", std::nullopt},   {"", "CE", std::nullopt},      {"   ", "CE", std::nullopt},
      {"- OTM", "CE", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strike_for_label(c.label, 25'000, 50, c.type), c.strike) << c.label << " " << c.type;

  EXPECT_EQ(strike_for_label("ATM", 0, 50, "CE"), std::nullopt);
  EXPECT_EQ(strike_for_label("ATM", -1, 50, "CE"), std::nullopt);
  EXPECT_EQ(strike_for_label("1 OTM", 25'000, 0, "CE"), std::nullopt);
}

TEST(ScalperRungs, LabelOfAStrike) {
  struct Case {
    double strike;
    const char* type;
    const char* label;
  };
  const Case cases[] = {
      {25'150, "CE", "3 OTM"},  {24'850, "PE", "3 OTM"}, {24'900, "CE", "2 ITM"},  {25'100, "PE", "2 ITM"},
      {25'000, "CE", "ATM"},    {25'025, "CE", "ATM"},   {25'075, "CE", "2 OTM"},  {25'125, "CE", "2 OTM"},
      {24'975, "PE", "ATM"},    {25'300, "CE", "6 OTM"}, {22'000, "PE", "60 OTM"}, {25'100, "ce", "2 OTM"},
      {25'100, "FUT", "2 ITM"}, {25'100, "", "2 ITM"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_for_strike(c.strike, 25'000, 50, c.type), c.label) << c.strike;

  EXPECT_EQ(label_for_strike(25'000, std::nullopt, 50, "CE"), "");
  EXPECT_EQ(label_for_strike(25'000, 0.0, 50, "CE"), "");
  EXPECT_EQ(label_for_strike(25'000, 25'000.0, 0, "CE"), "");
}

TEST(ScalperRungs, EveryLabelRoundTripsAndMirrorsOnTheOtherType) {
  ASSERT_EQ(ATM_LABELS().size(), 61u);
  EXPECT_EQ(ATM_LABELS().front(), "50 OTM");
  EXPECT_EQ(ATM_LABELS()[50], "ATM");
  EXPECT_EQ(ATM_LABELS().back(), "10 ITM");
  for (const auto& label : ATM_LABELS()) {
    for (const char* type : {"CE", "PE"}) {
      const auto strike = strike_for_label(label, 25'000, 50, type);
      ASSERT_TRUE(strike) << label;
      EXPECT_EQ(label_for_strike(*strike, 25'000.0, 50, type), label);
      // The same rung on the other type is the same distance on the other side of the money.
      const auto mirrored = strike_for_label(label, 25'000, 50, std::string(type) == "CE" ? "PE" : "CE");
      EXPECT_EQ(*mirrored - 25'000, 25'000 - *strike) << label;
    }
  }
}

TEST(ScalperRungs, RestoredSettings) {
  struct Seg {
    std::optional<std::string> stored;
    const char* restored;
  };
  const Seg segs[] = {
      {std::nullopt, "Index Options"},    {"", "Index Options"},
      {"index options", "Index Options"}, {"Equity", "Equity"},
      {"MCX Futures", "MCX Futures"},     {"MCX Futures ", "Index Options"},
  };
  for (const auto& c : segs) EXPECT_EQ(restored_segment(c.stored), c.restored) << c.stored.value_or("(none)");

  struct View {
    std::optional<std::string> stored;
    int restored;
  };
  const View views[] = {{std::nullopt, 10}, {"0", 10},  {"7", 10},    {"word", 10}, {"15", 15},
                        {"5", 5},           {"20", 20}, {"15.0", 10}, {"", 10},     {"25", 10}};
  for (const auto& c : views) EXPECT_EQ(restored_strike_view(c.stored), c.restored) << c.stored.value_or("(none)");
}

TEST(ScalperRungs, UnitsOfTicketLabels) {
  struct Case {
    const char* label;
    const char* unit;
  };
  const Case cases[] = {
      {"PTS", "points"},
      {" PTS ", "points"},
      {"MTM", "mtm"},
      {"PERC(%)", "percent"},
      {"perc(%)", "percent"},
      {"ABSOLUTE", "absolute"},
      {"UNDERLYING", "underlying"},
      {"PERCENT", "percent"},
      {"percent", "percent"},
      {"", "points"},
      {"RUPEES", "points"},
      {"%", "points"},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_of(c.label), c.unit) << c.label;
}

TEST(ScalperRungs, StopLimitGapDefaults) {
  EXPECT_EQ(default_sl_l_diff("Index Options"), "10");
  EXPECT_EQ(default_sl_l_diff("MCX Options"), "10");
  EXPECT_EQ(default_sl_l_diff("Equity"), "1");
  EXPECT_EQ(default_sl_l_diff("Index Futures"), "1");
  EXPECT_EQ(default_sl_l_diff("weekly OPTIONS"), "10");
  for (const auto& s : SEGMENTS) EXPECT_EQ(default_sl_l_diff(s.name), s.default_gap) << s.name;

  struct Case {
    const char* gap;
    const char* unit;
    bool is_default;
  };
  const Case cases[] = {
      {"5", "PERCENT", false},   {"10", "PTS", false},    {"19", "", true},         {"", "PTS", true},
      {"  ", "PERCENT", true},   {"10", "percent", true}, {" 1 ", "PERCENT", true}, {"0", "PERCENT", true},
      {"1.0", "PERCENT", false}, {"19", "PTS", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sl_l_diff_is_a_default(c.gap, c.unit), c.is_default) << "'" << c.gap << "' " << c.unit;
}

}  // namespace
}  // namespace velmora::runtime
