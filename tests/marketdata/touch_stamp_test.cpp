// Each side of the touch is as fresh as the tick that carried it: a tick without depth leaves the
// sides as old as they were, and a side carried empty replaces the old price with an empty one.

#include <gtest/gtest.h>

#include "marketdata/feed_service.h"
#include "marketdata/kotak_frames.h"
#include "marketdata/upstox_connector.h"
#include "upstox_feed.pb.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

using namespace velmora::marketdata;

namespace {

Tick quote(double ts, double ltp, std::optional<double> bid, std::optional<double> ask) {
  Tick t;
  t.exchange = "NFO";
  t.token = "7";
  t.ltp = ltp;
  t.bid = bid;
  t.ask = ask;
  t.ts = ts;
  return t;
}

}  // namespace

TEST(TouchStamps, EachSideKeepsTheStampOfTheTickThatCarriedIt) {
  struct Row {
    const char* name;
    std::vector<Tick> ticks;
    std::optional<double> bid;
    double bid_at;
    std::optional<double> ask;
    double ask_at;
  } rows[] = {
      {"a first tick with depth stamps both sides", {quote(100, 100, 99, 101)}, 99, 100, 101, 100},
      {"a first tick without depth stamps neither", {quote(100, 100, std::nullopt, std::nullopt)}, std::nullopt, 0,
       std::nullopt, 0},
      {"trades without depth leave the touch as old as it was",
       {quote(100, 100, 80, 101), quote(400, 100, std::nullopt, std::nullopt), quote(700, 100, std::nullopt, std::nullopt)},
       80, 100, 101, 100},
      {"an empty bid replaces the old one and is stamped",
       {quote(100, 100, 80, 101), quote(160, 100, 0.0, 101)}, 0.0, 160, 101, 160},
      {"one side carried alone leaves the other's stamp", {quote(100, 100, 80, 101), quote(130, 0, 82, std::nullopt)},
       82, 130, 101, 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FeedService f("Dhan", [] { return 1000.0; });
    for (const auto& t : row.ticks) f.ingest(t);
    const auto s = f.snapshot("NFO", "7");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->bid, row.bid);
    EXPECT_EQ(s->bid_at, row.bid_at);
    EXPECT_EQ(s->ask, row.ask);
    EXPECT_EQ(s->ask_at, row.ask_at);
    EXPECT_EQ(s->ts, row.ticks.back().ts);  // the row itself is as fresh as its last tick
  }
}

// A market level without any quote is an empty book, carried as such.
TEST(TouchStamps, UpstoxEmptyMarketLevelIsAnEmptyTouch) {
  velmora::upstox::FeedResponse r;
  auto* m = (*r.mutable_feeds())["NSE_FO|5"].mutable_fullfeed()->mutable_marketff();
  m->mutable_ltpc()->set_ltp(50);
  m->mutable_marketlevel();
  UpstoxConnector::Decoder d;
  std::map<std::string, Tick> got;
  ASSERT_TRUE(d.decode(r.SerializeAsString(), 1.0, [&](const Tick& t) { got[t.token] = t; }));
  ASSERT_EQ(got.count("NSE_FO|5"), 1u);
  EXPECT_EQ(got.at("NSE_FO|5").bid, 0.0);
  EXPECT_EQ(got.at("NSE_FO|5").ask, 0.0);
}

// A depth packet whose bid side has no entries carries an empty bid, not an absent one.
TEST(TouchStamps, KotakSideWithoutEntriesIsEmpty) {
  std::string packet(160, '\0');
  auto put = [&packet](std::size_t at, auto v) { std::memcpy(packet.data() + at, &v, sizeof v); };
  put(0, std::uint16_t{160});   // size
  put(2, std::uint16_t{7208});  // a depth packet
  put(4, std::int8_t{2});       // NFO
  packet[5] = 2;                // level 2
  put(9, std::uint32_t{43210});
  put(69, std::uint32_t{10150});  // last price, in paise
  put(89, std::uint32_t{0});      // bid entries
  put(93, std::uint32_t{1});      // ask entries: the first right after the header
  put(152, std::int32_t{10175});
  std::vector<Tick> got;
  parse_kotak_packets(packet, KOTAK_DEFAULT_DIVIDERS, 1.0, [&got](const Tick& t) { got.push_back(t); });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_DOUBLE_EQ(got[0].ltp, 101.5);
  EXPECT_EQ(got[0].bid, 0.0);
  EXPECT_EQ(got[0].ask, 101.75);
}
