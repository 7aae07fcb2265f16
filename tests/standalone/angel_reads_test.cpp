// Angel One's order reads through the session's one reader of the whole order book, against the
// loopback broker.

#include "entry_fixture.h"
#include "live_angel.h"

#include <thread>

namespace velmora::standalone::test {
namespace {

constexpr const char* BOOK = "/rest/secure/angelbroking/order/v1/getOrderBook";

TEST(AngelOneOrderReads, OneBookReadServesEveryCallerAskingAtOnce) {
  EntryWorld w;  // no resting orders: nothing else reads the book
  LiveAngel live("23450CE", 100.0);
  EntryDeps d = w.deps();
  d.broker = live.broker;
  d.headers = live.headers;
  w.engine->set_broker(d.broker, d.headers);
  EntryService service(w.s(), *w.engine, d);
  w.price("23450CE", 100);
  service.fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_EQ(w.rec(0).status, STATUS_CURRENT);
  const std::string order = w.rec(0).order_id;
  ASSERT_FALSE(order.empty());

  const int before = live.fake.recorder().count("GET", BOOK);
  constexpr int CALLERS = 6;
  std::vector<nlohmann::json> replies(CALLERS);
  std::vector<std::thread> callers;
  for (int i = 0; i < CALLERS; ++i) {
    callers.emplace_back([&, i] {
      replies[i] = live.broker->single_order_history({{"OrderNO", order}}, live.headers);
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& reply : replies) {
    EXPECT_EQ(confirmed_fill(reply), 100.0) << reply.dump();
  }
  // Six callers, at most two reads: the one under way when some asked and the next one.
  EXPECT_LE(live.fake.recorder().count("GET", BOOK) - before, 2);
  EXPECT_GE(live.fake.recorder().count("GET", BOOK) - before, 1);
  // A caller asking after those reads gets a read of its own, never an earlier answer.
  const int reads = live.fake.recorder().count("GET", BOOK);
  EXPECT_EQ(confirmed_fill(live.broker->single_order_history({{"OrderNO", order}}, live.headers)), 100.0);
  EXPECT_EQ(live.fake.recorder().count("GET", BOOK), reads + 1);
  service.close();
}

}  // namespace
}  // namespace velmora::standalone::test
