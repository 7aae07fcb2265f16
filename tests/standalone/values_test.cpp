/*
 * Pins down the engine's rules for rounding, writing values as text, splitting quantities into
 * orders, counting lots and naming book files. The tests call plain functions with fixed inputs,
 * mostly from tables, and share no state, so their order does not matter.
 */
#include "standalone/engine/book_file.h"
#include "standalone/engine/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::standalone {
namespace {

TEST(HdRound, RoundsToTenthsHalvesToEvenAndUpDown) {
  struct Case {
    double in;
    Rounding how;
    double out;
  };
  // Counted in tenths, 100.25 is 1002.5 and goes to the even 1002, while 100.35 is 1003.5 and goes
  // to 1004. A value already on a tenth, such as 100.1, is not pushed further by rounding up.
  const Case cases[] = {
      {100.25, Rounding::round, 100.2}, {100.35, Rounding::round, 100.4},   {100.05, Rounding::round, 100.0},
      {100.26, Rounding::round, 100.3}, {-100.25, Rounding::round, -100.2}, {100.01, Rounding::up, 100.1},
      {100.09, Rounding::down, 100.0},  {100.1, Rounding::up, 100.1},       {0.0, Rounding::round, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(hd_round(c.in, c.how), c.out) << c.in;
  }
  // NaN never equals itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(hd_round(NaN)));
}

TEST(HdRound, LeavesWhatIsNotANumberAsItIs) {
  EXPECT_EQ(hd_round(Value::of("")).text, "");
  EXPECT_TRUE(hd_round(Value::of("")).is_text());
  EXPECT_EQ(hd_round(Value::of("CAN/REJ")).text, "CAN/REJ");
  EXPECT_TRUE(hd_round(Value::none()).is_nan());
  EXPECT_DOUBLE_EQ(hd_round(Value::of(100.25)).num(), 100.2);
}

TEST(AsHeld, WritesNumbersTheWayTheyAreHeld) {
  EXPECT_EQ(as_held(100.0), "100.0");
  EXPECT_EQ(as_held(262.5), "262.5");
  EXPECT_EQ(as_held(1000.0), "1000.0");
  EXPECT_EQ(as_held(0.1), "0.1");
  EXPECT_EQ(as_held(NaN), "nan");
  EXPECT_EQ(as_held(Value::of_flag(false)), "False");
  EXPECT_EQ(as_held(Value::of("bye")), "bye");
}

TEST(QtyListGiver, SlicesByTheLargestOrder) {
  struct Case {
    std::int64_t qty, largest;
    std::vector<std::int64_t> slices;
  };
  // Full slices come first and the remainder last: 2000 by 900 leaves 200. An exact multiple adds
  // no empty slice, and a quantity of zero gives no orders.
  const Case cases[] = {
      {5400, 1800, {1800, 1800, 1800}},
      {2000, 900, {900, 900, 200}},
      {1800, 900, {900, 900}},
      {0, 900, {}},
      {25, 900, {25}},
  };
  for (const Case& c : cases) EXPECT_EQ(qty_list_giver(c.qty, c.largest), c.slices) << c.qty << " by " << c.largest;
  EXPECT_THROW(qty_list_giver(100, 0), std::invalid_argument);
  EXPECT_THROW(qty_list_giver(-1, 900), std::invalid_argument);
}

TEST(QtyListGiver, MoreThanAHundredOrdersAreRefusedWithASentence) {
  // Exactly 100 orders are still accepted; one unit more needs an order of its own, the 101st.
  EXPECT_EQ(qty_list_giver(180000, 1800).size(), 100u);
  EXPECT_EQ(slices_refusal(180000, 1800), std::nullopt);
  const std::string sentence = "Quantity 180001 needs 101 orders of 1800: at most 100 are placed at once.";
  EXPECT_EQ(slices_refusal(180001, 1800), sentence);
  try {
    qty_list_giver(180001, 1800);
    ADD_FAILURE() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(e.what(), sentence);
  }
  // The ticket's "10000000" of NIFTY: refused, not 5,556 orders.
  EXPECT_THROW(qty_list_giver(10000000, 1800), std::invalid_argument);
}

TEST(HalfExitLots, HalvesWholeLotsDownAtLeastOne) {
  struct Case {
    Value lots;
    std::int64_t out;
  };
  // The fraction is dropped before and after halving: 5.9 counts as 5 lots, half is 2.5, so 2 are
  // exited. Results below one, text and a missing value give 1.
  const Case cases[] = {{Value::of(1.0), 1}, {Value::of(4.0), 2}, {Value::of(5.0), 2}, {Value::of(5.9), 2},
                        {Value::of(0.5), 1}, {Value::of("x"), 1}, {Value::none(), 1}};
  for (const Case& c : cases) EXPECT_EQ(half_exit_lots(c.lots), c.out) << as_held(c.lots);
}

TEST(LotHelpers, UseTheLotSizeOrOne) {
  // A symbol absent from the table counts as having a lot size of 1. Lots may be fractional: 30 /
  // 25 is 1.2.
  const LotTable lots{{"NIFTY", 25}};
  EXPECT_EQ(qty_calc(lots, "NIFTY", 3), 75);
  EXPECT_EQ(qty_calc(lots, "GOLD", 3), 3);
  EXPECT_DOUBLE_EQ(lot_calc(lots, "NIFTY", 30), 1.2);
  EXPECT_EQ(lot_multiplier(lots, "NIFTY"), 25);
  EXPECT_EQ(lot_multiplier(lots, "GOLD"), 1);
}

TEST(BookFileName, AClientIdNeverLeavesTheFolder) {
  struct Case {
    std::string id, base;
  };
  // Dots, slashes, spaces and NUL bytes become a percent sign and two hex digits. The explicit
  // length of 3 keeps the NUL, where a plain literal would end at "a".
  const Case cases[] = {
      {"AB1234", "Dhan_AB1234_live"}, {"../x", "Dhan_%2E%2E%2Fx_live"},
      {"a/b", "Dhan_a%2Fb_live"},     {std::string("a\0b", 3), "Dhan_a%00b_live"},
      {"..", "Dhan_%2E%2E_live"},     {"x y", "Dhan_x%20y_live"},
  };
  for (const Case& c : cases) {
    const std::string base = book_base_name("Dhan", c.id, false);
    EXPECT_EQ(base, c.base);
    EXPECT_EQ(base.find('/'), std::string::npos);
    EXPECT_EQ(base.find('\0'), std::string::npos);
  }
  EXPECT_EQ(book_base_name("AngelOne", "Z9", true), "AngelOne_Z9_paper");
  EXPECT_THROW(book_base_name("Dhan", "", true), std::invalid_argument);
}

}  // namespace
}  // namespace velmora::standalone
