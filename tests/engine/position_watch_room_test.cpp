// The position watch over its own face, with a host that stands in for the engine: the room one
// account and contract leave an exit or a parked order of a raised leg, figured from the latest read
// and every order of the contract's legs (both tools) since.

#include "engine/ledger.h"
#include "engine/position_watch.h"
#include "fakes/env_guard.h"
#include "fakes/ledger_seed.h"

#include "base/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::testing_engine {
namespace {

using namespace velmora::engine;
namespace fs = std::filesystem;

constexpr const char* ACCOUNT = "Dhan:C1";
constexpr const char* SYMBOL = "NIFTY26D2924000CE";

struct Host : PositionWatch::Host {
  TimePoint at{};
  Ledger* ledger = nullptr;
  std::vector<std::string> synced, raised;
  std::map<std::string, OrderStatus> book;  // the broker's own book, by broker order id
  TimePoint now() const override { return at; }
  void emit(const std::string&, const std::string&) override {}
  void raise(const Trade& leg, const std::string&) override {
    raised.push_back(leg.id);
    ledger->update_trade(seed_key(), leg.id, [](Trade& t) { t.raw[POSITION_CHECK_KEY] = "found"; });
  }
  std::optional<OrderStatus> read_order(const std::string&, const TradeOrder& o) override {
    auto it = book.find(o.broker_order_id.value_or(""));
    return it == book.end() ? std::nullopt : std::optional<OrderStatus>(it->second);
  }
  void check_soon(const std::string&, const std::vector<std::string>&) override {}
  void sync_parked(const std::string& id) override { synced.push_back(id); }
  std::optional<Trade> update_leg(const std::string& id, const std::function<void(Trade&)>& change) override {
    return ledger->update_trade(seed_key(), id, change);
  }
};

class WatchRoom : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("watch_room_" + new_id());
    fs::create_directories(dir_);
    env_ = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir_.string());
    read_at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours(6);  // 11:30 in India
    host.at = read_at;
    host.raised.clear();
    host.synced.clear();
    host.book.clear();
    ledger = std::make_unique<Ledger>(dir_ / "velmora.db", Ledger::ScopeFn{}, [this] { return host.at; });
    host.ledger = ledger.get();
    watch = std::make_unique<PositionWatch>(*ledger, "wendrel", host);
  }
  void TearDown() override {
    watch.reset();
    ledger.reset();
    base::close_loggers();
    env_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // India time `s` seconds from the read.
  std::string at(double s) const {
    return iso_local(read_at + std::chrono::milliseconds(static_cast<std::int64_t>(s * 1000)));
  }
  // A bought leg of `qty`, filled `s` seconds from the read, raised or not.
  Trade leg(std::int64_t qty, bool raised, double s = -600, const std::string& tool = "wendrel") {
    Trade t;
    t.id = "leg-" + std::to_string(++legs_);
    t.app_type = tool;
    t.account_key = ACCOUNT;
    t.broker = "Dhan";
    t.client_id = "C1";
    t.mode = "live";
    t.symbol = SYMBOL;
    t.exchange = "NFO";
    t.token = "111";
    t.direction = "buy";
    t.quantity = qty;
    t.product_type = "MIS";
    t.status = "opening";
    t.sl_price = 90.0;
    if (raised) t.raw[POSITION_CHECK_KEY] = "found";
    ledger->save_trade(seed_key(), t);
    order(t, "entry", "buy", qty, qty, s);
    return *ledger->get_trade(t.id);
  }
  // An order of the leg placed `s` seconds from the read, `filled` of `qty` (working while not all).
  TradeOrder order(const Trade& t, const std::string& purpose, const std::string& side, std::int64_t qty,
                   std::int64_t filled, double s, bool working = false) {
    TradeOrder o;
    o.id = "o-" + std::to_string(++orders_);
    o.trade_id = t.id;
    o.account_key = t.account_key;
    o.broker_order_id = "B" + o.id;
    o.symbol = t.symbol;
    o.exchange = t.exchange;
    o.token = t.token;
    o.direction = side;
    o.quantity = qty;
    o.order_type = "LIMIT";
    o.product_type = "MIS";
    o.purpose = purpose;
    o.status = working ? "open" : filled > 0 ? "complete" : "cancelled";
    o.filled_qty = filled;
    o.placed_at = at(s);
    if (filled > 0) o.executed_at = at(s);
    ledger->save_order(seed_key(), o);
    ledger->recompute_trade_state(seed_key(), t.id);
    return o;
  }
  void broker(std::int64_t net) { watch->read(ACCOUNT, {{"NFO", "111", SYMBOL, "MIS", net, net}}, read_at); }
  Trade now(const Trade& t) { return *ledger->get_trade(t.id); }

  fs::path dir_;
  std::unique_ptr<fakes::EnvGuard> env_;
  TimePoint read_at{};
  Host host;
  std::unique_ptr<Ledger> ledger;
  std::unique_ptr<PositionWatch> watch;
  int legs_ = 0, orders_ = 0;
};

// What the exit of a raised bought leg of 75 may sell, per what else the contract's legs did around the
// read (+: seconds after it).
TEST_F(WatchRoom, AnExitMaySellWhatTheReadHoldsLessEveryExitOfTheContractSinceAndEveryOtherParkedOrder) {
  struct Row {
    const char* name;
    std::int64_t broker;
    std::function<void(const Trade& mine, const Trade& other)> around;
    std::int64_t room;
  };
  const std::vector<Row> rows = {
      {"nothing else", 75, [](const Trade&, const Trade&) {}, 75},
      {"the other leg's exit sent since and filled", 75,
       [&](const Trade&, const Trade& o) { order(o, "exit", "sell", 75, 75, 5); }, 0},
      {"the other leg's exit sent since, working", 75,
       [&](const Trade&, const Trade& o) { order(o, "exit", "sell", 75, 0, 5, true); }, 0},
      {"the other leg's exit sent before, still working", 75,
       [&](const Trade&, const Trade& o) { order(o, "exit", "sell", 75, 0, -5, true); }, 0},
      {"the other leg's exit sent and filled before", 150,
       [&](const Trade&, const Trade& o) { order(o, "exit", "sell", 75, 75, -5); }, 150},
      {"this leg's own part exit sent since and filled", 75,
       [&](const Trade& m, const Trade&) { order(m, "partial_exit", "sell", 75, 75, 5); }, 0},
      {"the other leg's stop and target resting (one of them fills)", 150,
       [&](const Trade&, const Trade& o) {
         order(o, "stop_loss", "sell", 75, 0, -60, true);
         order(o, "target", "sell", 75, 0, -60, true);
       },
       75},
      {"this leg's own stop resting (cancelled before its exit)", 75,
       [&](const Trade& m, const Trade&) { order(m, "stop_loss", "sell", 75, 0, -60, true); }, 75},
      {"the other leg's exit cancelled unfilled since", 75,
       [&](const Trade&, const Trade& o) { order(o, "exit", "sell", 75, 0, 5); }, 75},
      {"the other leg bought 75 more since", 75,
       [&](const Trade&, const Trade& o) { order(o, "entry", "buy", 75, 75, 5); }, 150},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    const Trade mine = leg(75, true);
    const Trade other = leg(75, false);
    broker(r.broker);
    r.around(mine, other);
    EXPECT_EQ(watch->exit_room(now(mine)), r.room);
  }
}

// A leg not raised sells what it holds; a raised one with no read of this run uses the figure its last
// read left on it, and orders placed after that read spend it.
TEST_F(WatchRoom, TheRoomComesFromTheLatestReadOrTheLegsRecordOfIt) {
  const Trade plain = leg(75, false);
  EXPECT_EQ(watch->exit_room(plain), std::nullopt);
  const Trade mine = leg(75, true);
  EXPECT_EQ(watch->exit_room(mine), std::nullopt) << "no read of any run";
  ledger->update_trade(seed_key(), mine.id, [&](Trade& t) {
    t.raw[POSITION_BROKER_NET_KEY] = 75;
    t.raw[POSITION_READ_AT_KEY] = at(0);
  });
  EXPECT_EQ(watch->exit_room(now(mine)), 75);
  order(plain, "exit", "sell", 75, 75, 5);
  EXPECT_EQ(watch->exit_room(now(mine)), 0);
  // While the reads fail the last good one stands, and says since when they fail.
  broker(150);
  EXPECT_EQ(watch->exit_room(now(mine)), 75);
  host.at = read_at + std::chrono::seconds(40);
  watch->read_failed(ACCOUNT, "timeout");
  EXPECT_EQ(watch->exit_room(now(mine)), 75);
  const auto basis = watch->basis(ACCOUNT);
  ASSERT_TRUE(basis);
  EXPECT_EQ(basis->read_at, at(0));
  EXPECT_EQ(basis->unreadable_since, at(40));
}

// A leg raised by the comparison of a round, after its read: another leg's exit working from before
// the read, part filled then, fills the rest after it. That fill spends the room as any other.
TEST_F(WatchRoom, AFillAfterTheReadSpendsTheRoomOfALegRaisedAfterIt) {
  const Trade mine = leg(75, false);
  const Trade other = leg(150, false);
  TradeOrder exit = order(other, "exit", "sell", 150, 75, -5, true);
  host.book["B" + exit.id] = OrderStatus{"open", 75, 100, "", false};
  for (int round = 0; round < 2; ++round) {
    broker(75);  // the legs 150
    watch->judge(ACCOUNT, {{"NFO", "111", SYMBOL, "MIS", 75, 75}});
  }
  ASSERT_EQ(json_text(now(mine).raw.value(POSITION_CHECK_KEY, Json())), "found");
  EXPECT_EQ(watch->exit_room(now(mine)), 0) << "the exit's working rest may still fill";
  exit.filled_qty = 150;
  exit.status = "complete";
  ledger->save_order(seed_key(), exit);
  ledger->recompute_trade_state(seed_key(), other.id);
  EXPECT_EQ(watch->exit_room(now(mine)), 0) << "the fill after the read was not spent";
}

// The parked orders of a contract's raised legs share the room, first by id: two raised legs of 75
// where the broker holds 75 keep one stop between them. A read, or an exit of the contract, asks the
// legs whose parked orders stand above their room to be brought to it.
TEST_F(WatchRoom, ParkedOrdersShareTheRoomAndThoseAboveItAreCut) {
  const Trade a = leg(75, true);
  const Trade b = leg(75, true);
  order(a, "stop_loss", "sell", 75, 0, -60, true);
  TradeOrder b_stop = order(b, "stop_loss", "sell", 75, 0, -60, true);
  broker(75);
  EXPECT_EQ(host.synced, std::vector<std::string>{b.id});
  EXPECT_EQ(watch->parked_room(now(a)), 75);
  EXPECT_EQ(watch->parked_room(now(b)), 0);
  // Its step cancels b's stop; then a leg not raised sends its exit.
  b_stop.status = "cancelled";
  ledger->save_order(seed_key(), b_stop);
  const Trade c = leg(75, false);
  host.synced.clear();
  order(c, "exit", "sell", 75, 0, 5, true);
  watch->exit_left(now(c));
  EXPECT_EQ(host.synced, std::vector<std::string>{a.id});
  EXPECT_EQ(watch->parked_room(now(a)), 0);
  EXPECT_EQ(watch->parked_room(now(c)), std::nullopt) << "a leg not raised parks what it holds";
}

// The broker differs from the legs with a stop resting: the order shows in the broker's own book
// explains exactly what it filled there, so the second agreeing read raises; one that filled there
// unread explains that fill and no more, and one not answered yet may still explain all of its rest.
TEST_F(WatchRoom, AWorkingOrderExplainsOnlyWhatItsReadAtTheBrokerShows) {
  struct Row {
    const char* name;
    std::int64_t qty;                 // the leg and its stop
    std::optional<OrderStatus> stop;  // the broker's own book of the stop; none: no answer yet
    bool raised;
  };
  for (const auto& r : std::vector<Row>{
           {"resting, nothing filled", 75, OrderStatus{"open", 0, 0, "", false}, true},
           {"filled there, unread here", 75, OrderStatus{"complete", 75, 90, "", false}, false},
           {"half filled there, unread here: the other half unexplained", 150, OrderStatus{"open", 75, 90, "", false},
            true},
           {"no answer yet", 75, std::nullopt, false}}) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    const Trade mine = leg(r.qty, false, -600);
    TradeOrder stop = order(mine, "stop_loss", "sell", r.qty, 0, -60, true);
    if (r.stop) {
      host.book["B" + stop.id] = *r.stop;
    } else {
      stop.broker_order_id.reset();
      stop.status = "sent";
      ledger->save_order(seed_key(), stop);
    }
    for (int i = 0; i < 3; ++i) {
      host.at += std::chrono::seconds(31);
      watch->judge(ACCOUNT, {});  // the broker holds nothing
      if (i == 0) {
        EXPECT_TRUE(host.raised.empty()) << "raised on one read";
      }
    }
    EXPECT_EQ(host.raised, r.raised ? std::vector<std::string>{mine.id} : std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace velmora::testing_engine
