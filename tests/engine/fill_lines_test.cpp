// Every fill the books show is told once, with its price, whichever path read it: the placement's
// answer, a later status read, a partial fill and its rest, an exit, a lot exit, a paper fill.

#include "engine_fixture.h"

#include "engine/activity.h"

#include <mutex>

using namespace velmora::testing_engine;

namespace {

class FillLines : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    engine->add_fill_listener([this](const FillNote& fill) {
      const auto leg = ledger->get_trade(fill.trade_id);
      const std::string line = describe_fill(fill, leg ? &*leg : nullptr).sentence;
      const std::string name = leg_name(leg ? &*leg : nullptr);
      std::lock_guard g(mu);
      // The leg's name is the same on every line; the rest is what the case expects.
      lines.push_back(line.rfind(name, 0) == 0 ? line.substr(name.size()) : line);
    });
  }
  std::vector<std::string> said() {
    std::lock_guard g(mu);
    return lines;
  }
  // Until `n` lines were told (a fill no event followed is told by the next pass).
  std::vector<std::string> wait_for(std::size_t n) {
    eventually([&] {
      engine->tick();
      return said().size() >= n;
    });
    engine->tick();  // and nothing more comes of the same fills
    return said();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST_F(FillLines, EachFillHasOneLineWithItsPrice) {
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> lines;
  };
  // A live market order goes out priced 5% through the last price (100), and fills there.
  const Case cases[] = {
      {"live entry filled in the placement's answer", [this] { open_leg("live"); }, {": entry bought 75 at 105.00."}},
      {"paper entry", [this] { open_leg("paper"); }, {": entry bought 75 at 100.00."}},
      {"live entry filled later, read by the follow-ups",
       [this] {
         dhan_live->fill_at_once = false;
         tick(*dhan_feed, "111", 100.0);
         engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 99), {{"Dhan:C1"}}, "live");
         dhan_live->fill(dhan_live->orders().back().id, 99.05);
       },
       {": entry bought 75 at 99.05."}},
      {"a partial fill, then the rest, read by status reads",
       [this] {
         dhan_live->fill_at_once = false;
         tick(*dhan_feed, "111", 100.0);
         auto r =
             engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 2, "LIMIT", 99), {{"Dhan:C1"}}, "live");
         const std::string bid = dhan_live->orders().back().id;
         auto read = [&] {
           const auto o = orders_of(r.at(0).trade->id, "entry").at(0);
           engine->refresh_order(*engine->account("Dhan:C1"), "live", o, true);
         };
         dhan_live->fill(bid, 99, 50);
         read();
         dhan_live->fill(bid, 98.5);
         read();
       },
       {": entry bought 50 at 99.00.", ": entry bought 100 at 98.25."}},
      {"an exit",
       [this] {
         const auto leg = open_leg("live");
         EXPECT_TRUE(engine->exit(leg.id).ok);
       },
       {": entry bought 75 at 105.00.", ": exit sold 75 at 95.00."}},
      {"a lot exit",
       [this] {
         const auto leg = open_leg("live", 2);
         EXPECT_TRUE(engine->exit_lots(leg.id, 1).ok);
       },
       {": entry bought 150 at 105.00.", ": partial exit sold 75 at 95.00."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(mu);
      lines.clear();
    }
    dhan_live->fill_at_once = true;
    c.act();
    EXPECT_EQ(wait_for(c.lines.size()), c.lines);
    dhan_live->fill_at_once = true;
    engine->exit_all("live");
    engine->exit_all("paper");
    wait_for(0);
  }
}

// A filled entry's line is its fill's: the acknowledgement adds no second one; an entry still
// working says it went out.
TEST_F(FillLines, TheAcknowledgementOfAFilledEntryAddsNoSecondLine) {
  const auto leg = open_leg("live");
  EXPECT_FALSE(describe("entry_ack", &leg));
  Trade working = leg;
  working.status = "opening";
  working.entry_price.reset();
  ASSERT_TRUE(describe("entry_ack", &working));
  EXPECT_EQ(describe("entry_ack", &working)->sentence, leg_name(&working) + " order sent.");
}

}  // namespace
