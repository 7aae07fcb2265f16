#include "entry_fixture.h"
#include "standalone/engine/entry_rules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora::standalone::test {
namespace {

// A broker whose order book is searched by tag: an order is found under any tag with `found`.
class FindsByTag final : public LegacyBroker {
 public:
  FindsByTag(std::shared_ptr<ScriptedBroker> in, std::string found) : in_(std::move(in)), found_(std::move(found)) {}
  std::string name() const override { return in_->name(); }
  nlohmann::json login(const Args& a) override { return in_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override { return in_->place_order(a, h); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return in_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return in_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return in_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return in_->margin(h); }
  bool finds_by_tag() const override { return true; }
  std::optional<nlohmann::json> order_by_tag(const std::string&, std::int64_t, const nlohmann::json&) override {
    return nlohmann::json{{"norenordno", found_}};
  }

 private:
  std::shared_ptr<ScriptedBroker> in_;
  std::string found_;
};

enum class Path { polls, waiting, by_tag };

struct Filled {
  TradeRecord trade;
  std::size_t places = 0;
};

// A live market slice bought at the broker's average 155.45, its fill read by `path`: in the
// entry's own polls, by its waiting monitor after the polls gave up, or after its answer was lost
// and the order was found by its tag.
Filled fill_by(Path path) {
  EntryWorld w;
  w.price("23450CE", 155.3);
  std::shared_ptr<LegacyBroker> broker = w.broker;
  if (path == Path::by_tag) {
    broker = std::make_shared<FindsByTag>(w.broker, "E9");
    w.engine->set_broker(broker, {{"Authorization", "Bearer t"}});
    w.broker->script("place", Answer::sent());
  } else {
    w.broker->script("place", Answer::placed("E9"));
  }
  if (path == Path::waiting)
    for (int i = 0; i < FILL_POLLS; ++i) w.broker->script("query", Answer::open());
  w.broker->otherwise("query", Answer::filled(155.45));
  EntryDeps d = w.deps();
  d.broker = broker;
  w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  EXPECT_TRUE(w.eventually([&] { return w.book().size() == 1 && w.rec(0).status == STATUS_CURRENT; }));
  return {w.rec(0), w.broker->calls("place").size()};
}

// Whichever path learns of the fill, the trade is the one the fill made: booked at the broker's
// average to the paisa, and a market trade, so its flip re-enters at market instead of waiting
// for a price from the ticket's empty Price field.
TEST(FillPaths, AMarketEntryIsTheSameTradeWhicheverPathFindsItsFill) {
  const Filled reference = fill_by(Path::polls);
  ASSERT_EQ(reference.trade.status, STATUS_CURRENT);
  EXPECT_DOUBLE_EQ(reference.trade.ENTRY.num(), 155.45);
  EXPECT_EQ(reference.trade.order_type, "");
  const FlipContext flip{FlipKind::option, false, "ATM", "23450", "9", "10:20:00"};
  for (const auto& [path, name] : {std::pair{Path::waiting, "filled while waiting"},
                                   std::pair{Path::by_tag, "found by its tag"}}) {
    SCOPED_TRACE(name);
    const Filled f = fill_by(path);
    const TradeRecord& r = f.trade;
    ASSERT_EQ(r.status, STATUS_CURRENT);
    EXPECT_EQ(f.places, 1u);
    EXPECT_DOUBLE_EQ(r.ENTRY.num(), reference.trade.ENTRY.num());
    EXPECT_EQ(r.order_type, reference.trade.order_type);
    EXPECT_EQ(std::isnan(r.order_price), std::isnan(reference.trade.order_price));
    const auto again = flipped_record(r, flip);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->CE_PE, "PE");
    EXPECT_EQ(again->order_type, flipped_record(reference.trade, flip)->order_type);
  }
}

// An entry whose answer was lost and that its watch found by its tag is entered at the time the
// broker filled it, not when the fill was read.
TEST(FillPaths, AnEntryFoundByItsTagIsEnteredAtTheBrokersFillTime) {
  EntryWorld w;
  w.price("23450CE", 155.3);
  auto broker = std::make_shared<FindsByTag>(w.broker, "E9");
  w.engine->set_broker(broker, {{"Authorization", "Bearer t"}});
  w.broker->script("place", Answer::sent());
  w.broker->otherwise("query", Answer::with({{"stat", "Ok"},
                                             {"status", "COMPLETE"},
                                             {"avgprc", 155.45},
                                             {"filltime", "19-Mar-2026 09:58:07"}}));
  EntryDeps d = w.deps();
  d.broker = broker;
  w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }));
  EXPECT_EQ(w.rec(0).ENTRY_TIME, "09:58:07");
  EXPECT_NE(w.s().time_text(), "09:58:07");
}

// The broker's time of a fill as the book shows it: the time of day of each broker's text, and
// none where the reply has no usable one (the read's own time is used then).
TEST(FillPaths, TheBrokersFillTimeIsReadFromEachBrokersText) {
  const std::pair<nlohmann::json, const char*> cases[] = {
      {{{"filltime", "2026-03-19 10:15:02"}}, "10:15:02"},  // Dhan
      {{{"filltime", "19-Mar-2026 09:58:07"}}, "09:58:07"},  // Angel One
      {{{"filltime", "10:15:02"}}, "10:15:02"},
      {{{"filltime", "NA"}}, ""},
      {{{"filltime", "10:15"}}, ""},
      {{{"filltime", "2026-03-19 110:15:02"}}, ""},
      {{{"filltime", ""}}, ""},
      {{{"stat", "Ok"}}, ""},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(fill_time(reply), want) << reply.dump();
}

}  // namespace
}  // namespace velmora::standalone::test
