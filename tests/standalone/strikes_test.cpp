/*
 * Checks how strike ladders are built from a last traded price. Each test stores an instrument's
 * token in the shared process data, publishes a price under that token and asks for the ladder,
 * which is centred on the price rounded to the strike step. The index path also stores the spot
 * and the at-the-money strike back in the process data. A recording sleeper stands in for real
 * waiting, so the tests can compare how long a missing or unusable price was waited for.
 */
#include "standalone_fixture.h"

#include "standalone/engine/strikes.h"

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;

struct IndexCase {
  IndexId id;
  double price;
  const char* atm;
  std::size_t rungs;
  const char* first;
  const char* last;
};

TEST(StrikeLadders, IndexLaddersCentreOnTheAtm) {
  // A price halfway between two strikes goes to the even multiple of the step: 22425 / 50 = 448.5
  // gives 448, so 22400, and 12012.5 / 25 = 480.5 gives 12000. The 60-rung ladders hold 30 strikes
  // below the centre and 29 above (22450 - 1500 = 20950, 22450 + 1450 = 23900); MIDCPNIFTY holds
  // 50 below and 10 above.
  const IndexCase cases[] = {
      {IndexId::NIFTY, 22437.2, "22450", 60, "20950", "23900"},
      {IndexId::NIFTY, 22425, "22400", 60, "20900", "23850"},
      {IndexId::MIDCPNIFTY, 12012.5, "12000", 61, "10750", "12250"},
      {IndexId::BANKNIFTY, 48249.9, "48200", 60, "45200", "51100"},
      {IndexId::SENSEX, 73050, "73000", 60, "70000", "75900"},
  };
  for (const IndexCase& c : cases) {
    ScalperWorld w;
    const IndexInfo& info = index_info(c.id);
    w.s().g.write([&](ProcessData& d) { d.*info.token = "T"; });
    w.price("T", c.price);
    const Ladder ladder = index_ladder(c.id, w.s().last_ltp, w.s().g, *w.sleeper);
    // Must stop the test on a wrong size, since front() and back() need a ladder that is not
    // empty.
    ASSERT_EQ(ladder.size(), c.rungs) << info.name;
    EXPECT_EQ(ladder.front(), c.first) << info.name;
    EXPECT_EQ(ladder.back(), c.last) << info.name;
    w.s().g.read([&](const ProcessData& d) {
      EXPECT_EQ(d.*info.atm, c.atm);
      EXPECT_DOUBLE_EQ((d.*info.spot).price, c.price);
    });
    EXPECT_TRUE(w.sleeper->sleeps().empty());
  }
}

TEST(StrikeLadders, NoUsablePriceGivesAnEmptyLadderAfterItsWaits) {
  struct Case {
    const char* name;
    IndexId id;
    std::optional<double> price;
    std::chrono::milliseconds waited;
    bool spot_stored;
  };
  // A price that never arrives costs one second, one that arrives but cannot be used costs two.
  // Only the SENSEX row stores its spot, yet it too leaves the at-the-money strike empty.
  const Case cases[] = {
      {"no price", IndexId::NIFTY, std::nullopt, 1000ms, false},
      {"NaN", IndexId::NIFTY, NaN, 2000ms, false},
      {"zero", IndexId::BANKNIFTY, 0.0, 2000ms, false},
      {"negative", IndexId::FINNIFTY, -5.0, 2000ms, false},
      {"infinite", IndexId::NIFTY, std::numeric_limits<double>::infinity(), 2000ms, false},
      {"SENSEX at 10000", IndexId::SENSEX, 10000.0, 2000ms, true},
  };
  for (const Case& c : cases) {
    ScalperWorld w;
    const IndexInfo& info = index_info(c.id);
    w.s().g.write([&](ProcessData& d) { d.*info.token = "T"; });
    if (c.price) w.price("T", *c.price);
    EXPECT_TRUE(index_ladder(c.id, w.s().last_ltp, w.s().g, *w.sleeper).empty()) << c.name;
    EXPECT_EQ(w.sleeper->slept(), c.waited) << c.name;
    w.s().g.read([&](const ProcessData& d) {
      EXPECT_EQ((d.*info.spot).has, c.spot_stored) << c.name;
      EXPECT_TRUE((d.*info.atm).empty()) << c.name;
    });
  }
}

TEST(StrikeLadders, McxLadders) {
  struct Case {
    const char* name;
    double price;
    std::size_t rungs;
    const char* first;
    const char* last;
  };
  // ZINC: 261.3 / 2.5 = 104.52 rounds to 105, so the centre is 262.5, with 10 rungs below and 9
  // above. For NATURALGAS, 30 rungs below 140 would reach -10; the ladder starts at 0 instead and
  // runs in fives to 275, which makes 56 rungs.
  const Case cases[] = {
      {"ZINC", 261.3, 20, "237.5", "285.0"},
      {"GOLD", 72040, 60, "69000", "74900"},
      {"NATURALGAS", 140, 56, "0", "275"},
  };
  for (const Case& c : cases) {
    ScalperWorld w;
    w.s().g.write([](ProcessData& d) {
      d.MCXIndices = {{"ZINC", "1"}, {"GOLD", "2"}, {"NATURALGAS", "3"}};
      d.MCX_Range = {{"ZINC", 2.5}, {"GOLD", 100}, {"NATURALGAS", 5}};
    });
    w.price("1", 261.3);
    w.price("2", 72040);
    w.price("3", 140);
    const Ladder l = getMCXSPs(c.name, w.s().last_ltp, w.s().g, *w.sleeper);
    ASSERT_EQ(l.size(), c.rungs) << c.name;
    EXPECT_EQ(l.front(), c.first) << c.name;
    EXPECT_EQ(l.back(), c.last) << c.name;
    if (std::string(c.name) == "ZINC") {
      // With a fractional step, whole strikes keep their decimal too.
      EXPECT_EQ(l[1], "240.0");
    }
  }
}

TEST(StrikeLadders, McxWithoutTokenStepOrPriceIsEmpty) {
  ScalperWorld w;
  w.s().g.write([](ProcessData& d) {
    d.MCXIndices = {{"GOLD", "2"}, {"SILVER", "4"}, {"COPPER", "5"}};
    d.MCX_Range = {{"GOLD", 100}, {"COPPER", 5}};
  });
  w.price("2", 72040);
  w.price("4", 90000);
  EXPECT_TRUE(getMCXSPs("SILVER", w.s().last_ltp, w.s().g, *w.sleeper).empty());  // no step
  EXPECT_TRUE(getMCXSPs("CRUDEOIL", w.s().last_ltp, w.s().g, *w.sleeper).empty());  // no token
  // Checked before the COPPER call, which does wait: a missing step or token is given up on at
  // once.
  EXPECT_TRUE(w.sleeper->sleeps().empty());
  EXPECT_TRUE(getMCXSPs("COPPER", w.s().last_ltp, w.s().g, *w.sleeper).empty());  // no price
  EXPECT_EQ(w.sleeper->slept(), 1000ms);
}

TEST(StrikeLadders, RelativeLabelsAndTablesReplacedWhole) {
  const Ladder labels = relative_labels();
  ASSERT_EQ(labels.size(), 61u);
  EXPECT_EQ(labels.front(), "50 OTM");
  EXPECT_EQ(labels[49], "1 OTM");
  EXPECT_EQ(labels[50], "ATM");
  EXPECT_EQ(labels.back(), "10 ITM");

  ScalperWorld w;
  // Taken before the tables are filled, to show later that an update swaps in a new table and
  // leaves this one as it was.
  const auto before = w.s().GSTRIKE.get(GS_PRICES);
  EXPECT_TRUE(before->at("BANKEX").empty());
  w.s().g.write([](ProcessData& d) {
    d.nft = "26000";
    d.bnft = "26009";
    d.MCXIndices = {{"GOLD", "2"}};
    d.MCX_Range = {{"GOLD", 100}};
  });
  w.price("26000", 22437.2);
  w.price("26009", 48210);
  w.price("2", 72040);
  dl_atms(w.s().GSTRIKE);
  dl_strikes(w.s().GSTRIKE, w.s().last_ltp, w.s().g, *w.sleeper);
  const auto after = w.s().GSTRIKE.get(GS_PRICES);
  EXPECT_TRUE(before->at("NIFTY").empty()) << "a reader's copy never changes under it";
  EXPECT_EQ(after->at("NIFTY").front(), "20950");
  EXPECT_EQ(after->at("BANKNIFTY").size(), 60u);
  EXPECT_TRUE(after->at("SENSEX").empty());
  EXPECT_EQ(w.s().GSTRIKE.get(GS_MCX_STRIKES)->at("GOLD").front(), "69000");
  EXPECT_EQ(w.s().GSTRIKE.get(GS_MCX_ATM)->at("GOLD").size(), 61u);
  EXPECT_EQ(w.s().GSTRIKE.get(GS_RELATIVE)->at("MIDCPNIFTY"), labels);
  // Four indices without a price, a second each.
  EXPECT_EQ(w.sleeper->slept(), 4000ms);
}

}  // namespace
}  // namespace velmora::standalone::test
