/*
 * Tests how the engine judges price age and market hours, picks trading adapters, and stores
 * settings and sampled profit series. Time is injected: a test owns a `now` variable, the feed and
 * runtime clocks read it by reference or pointer, and moving it ages ticks already ingested. Ticks
 * go into a real feed service, and FeedPrices or an AccountRuntime reads them back, so the
 * freshness rules run without a network. The storage tests run a Ledger on a database file in a
 * temporary directory of their own, removed afterwards.
 */
#include "engine/engine_records.h"
#include "engine/feed_prices.h"
#include "engine/ledger.h"
#include "engine/mtm_sampler.h"
#include "fakes/zone_guard.h"
#include "marketdata/feed_service.h"
#include "marketdata/market_data_hub.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <thread>

using namespace velmora::engine;
namespace fs = std::filesystem;
using velmora::marketdata::Contract;

namespace {

// The instant of a wall time in India, whatever zone the machine is set to.
TimePoint india_time(int y, int mo, int d, int h, int mi, int s = 0) {
  using namespace std::chrono;
  // sys_days counts in UTC and India is 330 minutes ahead, so the offset is subtracted: 11:00 on
  // 14 December becomes 05:30 UTC that day.
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} - minutes{330};
}

double epoch(TimePoint t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

// A real feed service on a settable clock, fed ticks directly.
struct Ticks {
  // Points at the test's own variable, which must outlive the feed because the feed's clock reads
  // through it on every call.
  TimePoint* now;
  // Must stay declared before prices: members are initialised in declaration order, and prices is
  // built from feed.
  std::shared_ptr<velmora::marketdata::FeedService> feed;
  FeedPrices prices;
  explicit Ticks(TimePoint* n)
      : now(n),
        feed(std::make_shared<velmora::marketdata::FeedService>("Dhan", [n] { return epoch(*n); })),
        prices(feed) {}
  // The caller gives the timestamp instead of the clock, so a tick can be already old when it
  // arrives.
  void tick(const Contract& c, double ltp, TimePoint at) {
    velmora::marketdata::Tick t;
    t.exchange = c.exchange;
    t.token = c.token;
    t.ltp = ltp;
    t.ts = epoch(at);
    feed->ingest(t);
  }
};

// Token and lot size are fixed, so two contracts made here differ by exchange alone.
Contract contract(std::string exchange) {
  Contract c;
  c.exchange = std::move(exchange);
  c.token = "42";
  c.lot_size = 75;
  return c;
}

// Gives each test a directory with a fresh id in its name, so runs do not share a database and two
// Ledgers in one test can open the same file.
class TempDb : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("records_test_" + new_id());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string db() const { return (dir_ / "velmora.db").string(); }
  fs::path dir_;
};

}  // namespace

// The same two-minute-old price is refused while the contract's exchange is open and accepted once
// it is closed. At 16:00 the equity session is over but MCX still trades, so NSE gets 101.5 and
// MCX gets nothing.
TEST(FreshPrice, SessionGated) {
  // 2026-12-14 is a Monday.
  TimePoint now = india_time(2026, 12, 14, 11, 0);
  Ticks ticks(&now);
  const MarketSessions s;
  // Captures now by reference, so each call stamps the tick two minutes before whatever now holds
  // at that moment.
  auto age_two_minutes = [&](const Contract& c) { ticks.tick(c, 101.5, now - std::chrono::minutes(2)); };
  const Contract nse = contract("NSE"), mcx = contract("MCX");
  age_two_minutes(nse);
  EXPECT_FALSE(fresh_price(ticks.prices, nse, s, now));
  now = india_time(2026, 12, 14, 16, 0);
  age_two_minutes(nse);
  age_two_minutes(mcx);
  EXPECT_EQ(fresh_price(ticks.prices, nse, s, now), 101.5);
  EXPECT_FALSE(fresh_price(ticks.prices, mcx, s, now));
  now = india_time(2026, 12, 13, 11, 0);  // Sunday
  age_two_minutes(nse);
  EXPECT_EQ(fresh_price(ticks.prices, nse, s, now), 101.5);
  // A closed market relaxes only the age limit; a price must still exist.
  EXPECT_FALSE(fresh_price(ticks.prices, contract("BSE"), s, now));  // never ticked

  // The closing time itself counts as in session and half a second later does not, so the
  // comparison must not truncate to whole seconds or minutes.
  EXPECT_TRUE(in_session("NFO", india_time(2026, 12, 14, 15, 31, 0), s));
  EXPECT_FALSE(in_session("NFO", india_time(2026, 12, 14, 15, 31, 0) + std::chrono::milliseconds(500), s));
  EXPECT_TRUE(in_session("NFO", india_time(2026, 12, 14, 9, 15), s));
  EXPECT_FALSE(in_session("MCX", india_time(2026, 12, 14, 23, 57), s));
  // An empty stored time falls back to the default, while a close with seconds is honoured: 15:10
  // is inside the default hours but past 15:00:30.
  const auto custom = MarketSessions::from_dict(Json::parse(R"({"equity_close":"15:00:30","equity_open":""})"));
  EXPECT_EQ(custom.equity_open, "09:15");
  EXPECT_FALSE(in_session("NSE", india_time(2026, 12, 14, 15, 10), custom));
}

// The hours are India's on a machine set to any zone: 09:20 in India is in session, 09:20 on the
// machine's clock is not, and India's Monday morning is still the machine's Sunday in the west.
TEST(FreshPrice, SessionHoursAreIndiasWhateverTheMachineZone) {
  using namespace std::chrono;
  const MarketSessions s;
  // This is 14:20 UTC, which is 19:50 in India and so after the equity close.
  const TimePoint new_york_0920 = sys_days{2026y / 12 / 14} + 14h + 20min;  // EST, UTC-5
  // POSIX zone strings count hours west of UTC as positive, so XST5 is UTC-5 and IST-5:30 is
  // UTC+5:30.
  for (const char* zone : {"America/New_York", "XST5", "UTC0", "IST-5:30"}) {
    // Lives inside the loop body, so one zone's guard is destroyed before the next is created.
    velmora::fakes::ZoneGuard guard(zone);
    EXPECT_TRUE(in_session("NFO", india_time(2026, 12, 14, 9, 20), s)) << zone;
    EXPECT_FALSE(in_session("NFO", new_york_0920, s)) << zone;
    EXPECT_FALSE(in_session("NFO", india_time(2026, 12, 12, 9, 20), s)) << zone;  // India's Saturday
    EXPECT_TRUE(in_session("MCX", india_time(2026, 12, 14, 23, 0), s)) << zone;
  }
}

TEST(AccountRuntime, AdaptersByMode) {
  TimePoint now = india_time(2026, 12, 14, 11, 0);
  Ticks ticks(&now);
  auto rt = std::make_shared<AccountRuntime>();
  rt->account_key = "Dhan:C1";
  rt->feed = ticks.feed;  // read through the feed itself
  rt->clock = [&] { return now; };
  // Caught by hand because the message text is checked too; ADD_FAILURE covers the case where
  // nothing is thrown.
  try {
    rt->adapter("live");
    ADD_FAILURE();
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "Broker session is not ready.");
  }
  auto paper = rt->adapter("paper");
  // Both calls must give the same object, so an order placed through one handle can be looked up
  // through the other.
  EXPECT_EQ(paper, rt->adapter("paper"));
  auto live = std::make_shared<PaperAdapter>(PriceFn{});  // any adapter stands in for a session here
  rt->set_live_adapter(live);
  EXPECT_EQ(rt->adapter("live"), live);
  // Setting null ends the live session again: asking for the adapter throws instead of returning
  // null.
  rt->set_live_adapter(nullptr);
  EXPECT_THROW(rt->adapter("live"), EngineError);
  EXPECT_EQ(paper->mode(), "paper");

  // Paper fills take the feed's price when it is at most 60 seconds old.
  OrderRequest r;
  r.contract = contract("NFO");
  r.direction = "buy";
  r.quantity = 75;
  r.order_type = "MARKET";
  ticks.tick(r.contract, 120.0, now - std::chrono::seconds(90));
  EXPECT_FALSE(paper->place_order(r).ok);  // stale in market hours
  // Same price as the refused tick, so age is the only difference between the refusal and the
  // fill.
  ticks.tick(r.contract, 120.0, now - std::chrono::seconds(5));
  auto placed = paper->place_order(r);
  ASSERT_TRUE(placed.ok);
  EXPECT_DOUBLE_EQ(paper->order_status(*placed.broker_order_id).avg_price, 120.0);
}

// Outside market hours too: a paper fill never takes a price older than 60 seconds.
TEST(AccountRuntime, PaperFillsNeedARecentPriceOutsideHours) {
  // The loop variable is a copy that the feed and runtime clocks refer to; both are created in the
  // body and go before it does.
  for (TimePoint now : {india_time(2026, 12, 14, 20, 0), india_time(2026, 12, 12, 11, 0)}) {  // evening, Saturday
    Ticks ticks(&now);
    auto rt = std::make_shared<AccountRuntime>();
    rt->feed = ticks.feed;
    rt->clock = [&] { return now; };
    auto paper = rt->adapter("paper");
    OrderRequest r;
    r.contract = contract("NFO");
    r.direction = "buy";
    r.quantity = 75;
    r.order_type = "MARKET";
    // 61 and 59 seconds sit on either side of the 60-second limit. The price changes to 121 in the
    // second tick, which shows that the fill used the newer one.
    ticks.tick(r.contract, 120.0, now - std::chrono::seconds(61));
    EXPECT_FALSE(paper->place_order(r).ok);
    ASSERT_TRUE(rt->fresh_price(r.contract));  // the session-gated rule still accepts it
    ticks.tick(r.contract, 121.0, now - std::chrono::seconds(59));
    auto placed = paper->place_order(r);
    ASSERT_TRUE(placed.ok);
    EXPECT_DOUBLE_EQ(paper->order_status(*placed.broker_order_id).avg_price, 121.0);
  }
}

// The hub hands out read-only masters; an account runtime takes one as it is.
TEST(AccountRuntime, TakesTheHubsMaster) {
  Contract c = contract("NFO");
  c.broker = "Dhan";
  // The loader callback replaces reading from disk: it ignores the path and the flag and builds a
  // master holding the one contract.
  velmora::marketdata::MarketDataHub hub(
      fs::temp_directory_path(), [c](const std::string& broker, const fs::path&, bool) {
        return std::make_shared<const velmora::marketdata::ContractMaster>(broker, std::vector<Contract>{c});
      });
  AccountRuntime rt;
  rt.master = hub.master("Dhan");
  ASSERT_NE(rt.master, nullptr);
  // Compares pointers, so a second request must return the same master and not an equal copy.
  EXPECT_EQ(rt.master, hub.master("Dhan"));
  // by_key returns a pointer into the master's own list, so the result is usable only while the
  // master is alive.
  EXPECT_EQ(rt.master->by_key("NFO", "42"), &rt.master->contracts().front());
}

TEST(EntryIntent, Defaults) {
  EntryIntent i;
  i.contract = contract("NFO");
  i.lots = 3;
  // 3 lots of 75 make 225. The settle wait below is 1.5 until settle_wait_s is set, and then that
  // value replaces it.
  EXPECT_EQ(i.quantity(), 225);
  EXPECT_DOUBLE_EQ(i.settle_wait(), 1.5);
  i.settle_wait_s = 5;
  EXPECT_DOUBLE_EQ(i.settle_wait(), 5);
  EXPECT_EQ(i.order_type, "MARKET");
  EXPECT_EQ(i.source, "wendrel_terminal_v1");
}

TEST(AppSettings, DefaultsAndStoredForm) {
  // A null document is valid input and yields the defaults.
  const AppSettings none = AppSettings::from_dict(nullptr);
  EXPECT_EQ(none.default_mode, "paper");
  EXPECT_TRUE(none.default_account_keys.empty());
  EXPECT_EQ(none.order_placing_in_terminal, "None");
  EXPECT_EQ(none.global_settings.underlying_symbol, "NIFTY");
  EXPECT_EQ(none.global_risk_state.dump(), R"({"live":null,"paper":null})");

  // Null and empty-string values fall back to defaults, real values are kept, and an unrecognised
  // key is tolerated but does not appear in the written form below.
  const auto s = AppSettings::from_dict(Json::parse(
      R"({"global_risk_state":null,"default_mode":"","strike_label_mode":"","strike_view":15,
          "default_account_keys":["Dhan:C1"],"trade_defaults":{"sl":"10"},"unknown":1})"));
  EXPECT_EQ(s.global_risk_state.dump(), R"({"live":null,"paper":null})");
  EXPECT_EQ(s.default_mode, "paper");
  EXPECT_EQ(s.strike_label_mode, "PRICES");
  EXPECT_EQ(s.strike_view, 15);
  EXPECT_EQ(s.default_account_keys, std::vector<std::string>{"Dhan:C1"});

  const Json d = s.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The expected list is not alphabetical, so the order in which to_dict writes its fields is
  // pinned as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "default_account_keys", "default_mode", "global_settings", "global_risk_state", "auto_exit_state",
                      "kill_switch_date", "global_settings_day", "order_placing_in_terminal", "trade_defaults",
                      "expiry_scopes", "underlying_expiries", "strike_label_mode", "segment", "strike_view"}));
  EXPECT_EQ(AppSettings::from_dict(d).to_dict(), d);
}

// Two stores on separate Ledgers change different fields of one stored record at the same time. If
// update loaded and saved without excluding the other writer, one side would overwrite the other's
// entry and a count would fall below 100.
TEST_F(TempDb, SettingsStoreKeepsConcurrentChanges) {
  Ledger one(db()), two(db());
  SettingsStore a(one, "wendrel"), b(two, "wendrel");
  EXPECT_EQ(a.key(), "wendrel:settings");
  constexpr int N = 100;
  std::thread t1([&] {
    for (int i = 0; i < N; ++i) a.update([&](AppSettings& s) { s.trade_defaults["a" + std::to_string(i)] = i; });
  });
  std::thread t2([&] {
    for (int i = 0; i < N; ++i) b.update([&](AppSettings& s) { s.expiry_scopes["b" + std::to_string(i)] = i; });
  });
  t1.join();
  t2.join();
  const AppSettings s = SettingsStore(one, "wendrel").load();
  EXPECT_EQ(s.trade_defaults.size(), static_cast<std::size_t>(N));
  EXPECT_EQ(s.expiry_scopes.size(), static_cast<std::size_t>(N));
  // Settings are kept per application name, so another name still loads plain defaults.
  EXPECT_EQ(SettingsStore(one, "pintrel").load().to_dict(), AppSettings{}.to_dict());
}

TEST_F(TempDb, MtmSamplerEveryMinuteAndAcrossMidnight) {
  Ledger ledger(db());
  double now = 1'000'000.0;
  MtmSampler sampler(ledger, "wendrel", [&] { return now; });
  // Amounts are rounded to two decimals when stored: 300.004 becomes 300.0 and -120.006 becomes
  // -120.01.
  EXPECT_TRUE(sampler.maybe_sample("live", 300.004, -120.006, "2026-12-14"));
  now += 30;
  EXPECT_FALSE(sampler.maybe_sample("live", 1, 1, "2026-12-14"));
  EXPECT_TRUE(sampler.maybe_sample("paper", 5, 0, "2026-12-14"));  // books sample apart
  now += 30;
  // Exactly 60 seconds after the first live sample, which is enough; the refused call at 30
  // seconds did not restart the wait.
  EXPECT_TRUE(sampler.maybe_sample("live", 2, 2, "2026-12-14"));
  auto live = sampler.series("live", "2026-12-14");
  ASSERT_EQ(live.size(), 2u);
  EXPECT_DOUBLE_EQ(live[0].e, 300.0);
  EXPECT_DOUBLE_EQ(live[0].c, -120.01);
  EXPECT_EQ(ledger.get_kv(MtmSampler::key_for("wendrel", "live", "2026-12-14"))[0].dump(), "[1000000.0,300.0,-120.01]");

  // The first call of a new day empties both books of the old day and samples at once.
  now += 5;
  // Only 5 seconds after the last live sample, so it is the change of day that lets this one
  // through.
  EXPECT_TRUE(sampler.maybe_sample("live", 9, 0, "2026-12-15"));
  EXPECT_TRUE(sampler.series("live", "2026-12-14").empty());
  EXPECT_TRUE(sampler.series("paper", "2026-12-14").empty());
  EXPECT_EQ(sampler.series("live", "2026-12-15").size(), 1u);
  EXPECT_EQ(MtmSampler::key_for("wendrel", "live", "2026-09-22"), "mtm:wendrel:live:2026-09-22");
}

// Times 0 to 1999 are seeded and the append adds 2000, making 2001 points. The oldest 1000 are
// dropped, leaving 1000 to 2000, which is 1001 points with the newest kept.
TEST_F(TempDb, MtmSeriesHalvesPastTheCap) {
  Ledger ledger(db());
  MtmSampler sampler(ledger, "pintrel", [] { return 0.0; });
  Json list = Json::array();
  for (int i = 0; i < 2000; ++i) list.push_back(MtmPoint{double(i), 0, 0}.to_list());
  ledger.set_kv(MtmSampler::key_for("pintrel", "live", "2026-12-14"), list);
  // The last argument is the new point's time; the sampler's own clock returns 0 and is not used
  // here.
  sampler.append("live", 1, 2, "2026-12-14", 2000);
  const auto s = sampler.series("live", "2026-12-14");
  ASSERT_EQ(s.size(), 1001u);
  EXPECT_DOUBLE_EQ(s.front().t, 1000);
  EXPECT_DOUBLE_EQ(s.back().t, 2000);
  // Times are stored to one decimal, so 12.345 comes back as 12.3.
  EXPECT_DOUBLE_EQ(MtmPoint::from_list(MtmPoint{12.345, 1.005, 2}.to_list()).t, 12.3);
}

TEST(MtmSplit, ByExchange) {
  // The exchange is matched regardless of case, as "mcx" shows, and a missing amount adds nothing,
  // so BFO leaves equity at 300.
  const auto [equity, commodity] = split_by_hours({{"NFO", 300.0}, {"mcx", -120.0}, {"BFO", std::nullopt}});
  EXPECT_DOUBLE_EQ(equity, 300);
  EXPECT_DOUBLE_EQ(commodity, -120);
}
