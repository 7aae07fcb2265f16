// Angel One's order reads through the session's one reader of the whole order book, against the
// loopback broker.

#include "entry_fixture.h"
#include "live_angel.h"

#include "base/india_day.h"

#include <chrono>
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

// The epoch nanoseconds of an India wall time on the test's day, and its text as Angel One's book writes it.
std::int64_t india_ns(int hh, int mm, int ss) {
  const base::LocalTime wall{std::chrono::local_days{std::chrono::year{2026} / 3 / 19}.time_since_epoch() +
                             std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss}};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::from_india(wall).time_since_epoch()).count();
}

// An order's tag comes round every 1,000 s: the look-up by tag takes only an order the book shows
// since the send, and no guess where two could be this one.
TEST(AngelOneOrderReads, TheLookUpByTagTakesOnlyAnOrderSinceTheSendAndNeverGuesses) {
  const auto row = [](const char* id, const char* tag, const char* updated) {
    nlohmann::json r{{"orderid", id}, {"ordertag", tag}, {"status", "complete"}, {"averageprice", 101.5}};
    if (*updated) r["updatetime"] = updated;
    return r;
  };
  const std::int64_t sent = india_ns(10, 15, 0);
  struct Case {
    const char* name;
    nlohmann::json book;
    const char* found;  // the order number found; "" none; nullptr a failed look-up
  };
  const Case cases[] = {
      {"only this order", {row("A2", "na123", "19-Mar-2026 10:15:01")}, "A2"},
      {"an order of 1,000 s before under the tag, then this one",
       {row("A1", "na123", "19-Mar-2026 09:58:21"), row("A2", "na123", "19-Mar-2026 10:15:01")},
       "A2"},
      {"another tag only", {row("A1", "na999", "19-Mar-2026 10:15:01")}, ""},
      {"only the older order under the tag", {row("A1", "na123", "19-Mar-2026 09:58:21")}, nullptr},
      {"two orders since the send", {row("A1", "na123", "19-Mar-2026 10:15:01"), row("A2", "na123", "")}, nullptr},
      {"a row without a time", {row("A2", "na123", "")}, "A2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeAngelOne fake;
    fake.start();
    fake.set_book(c.book);
    legacy::brokerapi::AngelOneOptions o;
    o.host = fake.origin();
    o.sleep = [](double) {};
    auto broker = angel_one_broker(std::make_shared<legacy::brokerapi::AngelOne>(o));
    const nlohmann::json headers = {{"Authorization", "Bearer " + fake.account().jwt},
                                    {"X-PrivateKey", fake.account().api_key}};
    if (!c.found) {
      EXPECT_THROW(broker->order_by_tag("na123", sent, headers), std::runtime_error);
      continue;
    }
    const auto found = broker->order_by_tag("na123", sent, headers);
    EXPECT_EQ(found ? found->value("norenordno", "") : std::string(), c.found);
  }
}

}  // namespace
}  // namespace velmora::standalone::test
