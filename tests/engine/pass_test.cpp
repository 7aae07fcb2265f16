// The one-second pass: stage order, slow live status reads, a failing stage, overlap, triggered
// underlying entries, parked paper fills and the MTM sample.

#include "engine_fixture.h"

#include "base/paths.h"
#include "engine/mtm_sampler.h"
#include "engine/runtime_engine_impl.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

using namespace velmora::testing_engine;

namespace {

// A broker whose status reads can be held, as a gateway that answers only after 10 seconds.
class GatedAdapter : public ScriptedAdapter {
 public:
  using ScriptedAdapter::ScriptedAdapter;

  velmora::engine::OrderStatus order_status(const std::string& id) override {
    {
      std::unique_lock g(mu_);
      note_thread();
      ++entered_;
      if (held_) {
        ++waiting_;
        cv_.notify_all();
        cv_.wait_for(g, std::chrono::seconds(10), [&] { return !held_; });
        --waiting_;
      }
    }
    cv_.notify_all();
    return ScriptedAdapter::order_status(id);
  }
  velmora::engine::PlaceOutcome place_order(const velmora::engine::OrderRequest& r) noexcept override {
    {
      std::unique_lock g(mu_);
      note_thread();
      ++places_waiting_;
      cv_.notify_all();
      cv_.wait_for(g, std::chrono::seconds(10), [&] { return !places_held_; });
      --places_waiting_;
    }
    return ScriptedAdapter::place_order(r);
  }
  void cancel_order(const std::string& id) override {
    {
      std::lock_guard g(mu_);
      note_thread();
    }
    ScriptedAdapter::cancel_order(id);
  }
  // Counts from now the calls made on thread `id` (a status read, a placement, a cancel).
  void watch_thread(std::thread::id id) {
    std::lock_guard g(mu_);
    watched_ = id;
    on_watched_ = 0;
  }
  int calls_on_watched() {
    std::lock_guard g(mu_);
    return on_watched_;
  }
  // While set, the broker's order book cannot be searched.
  std::atomic<bool> blind{false};
  velmora::engine::LookupResult find_order(const velmora::engine::OrderLookup& q) override {
    if (blind.load()) return {};
    return ScriptedAdapter::find_order(q);
  }
  void hold_places(bool on) {
    {
      std::lock_guard g(mu_);
      places_held_ = on;
    }
    cv_.notify_all();
  }
  int places_waiting() {
    std::lock_guard g(mu_);
    return places_waiting_;
  }
  void hold() {
    std::lock_guard g(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard g(mu_);
    return waiting_;
  }
  int entered() {
    std::lock_guard g(mu_);
    return entered_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool places_held_ = false;
  int places_waiting_ = 0;
  int waiting_ = 0;
  int entered_ = 0;
  std::thread::id watched_{};
  int on_watched_ = 0;
  void note_thread() { on_watched_ += std::this_thread::get_id() == watched_; }
};

// Records the stages the pass runs, in order; a stage can be made to wait for the test.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> seen;
  std::string hold_at;
  bool holding = false;

  void operator()(std::string_view stage, const std::string& subject) {
    std::unique_lock g(mu);
    seen.emplace_back(std::string(stage), subject);
    cv.notify_all();
    if (!hold_at.empty() && stage == hold_at) {
      holding = true;
      cv.notify_all();
      cv.wait_for(g, std::chrono::seconds(10), [&] { return hold_at.empty(); });
      holding = false;
    }
  }
  template <class F>
  bool wait(F f) {
    std::unique_lock g(mu);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return f(); });
  }
  std::vector<std::string> stages() {
    std::lock_guard g(mu);
    std::vector<std::string> out;
    for (const auto& [s, subject] : seen) out.push_back(s);
    return out;
  }
  int count(const std::string& stage, const std::string& subject = {}) {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& [s, sub] : seen) n += s == stage && (subject.empty() || sub == subject);
    return n;
  }
  void clear() {
    std::lock_guard g(mu);
    seen.clear();
  }
  void release() {
    {
      std::lock_guard g(mu);
      hold_at.clear();
    }
    cv.notify_all();
  }
};

class PassTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    gated = std::make_shared<GatedAdapter>("DhanGated");
    gated->clock = clock.fn();
    dhan_live = gated;
    make_engine();
    events = std::make_shared<Events>();
    engine->add_listener([ev = events](const std::string& action, const std::string& id) {
      std::lock_guard g(ev->mu);
      ev->seen.emplace_back(action, id);
    });
    EngineAccess::d(*engine).pass_probe = [this](std::string_view s, const std::string& subject) { probe(s, subject); };
  }

  void TearDown() override {
    probe.release();
    gated->release();
    gated->hold_places(false);
    EngineFixture::TearDown();
  }

  // The triggered entries handed to the placement workers have all been sent.
  bool triggers_done() {
    auto& d = EngineAccess::d(*engine);
    std::lock_guard g(d.pass_mu);
    return d.underlying_in_flight.empty();
  }
  void tick_and_settle() {
    engine->tick();
    ASSERT_TRUE(eventually([&] { return triggers_done(); }));
  }

  struct Events {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
  };
  int events_of(const std::string& action, const std::string& id) {
    std::lock_guard g(events->mu);
    int n = 0;
    for (const auto& [a, t] : events->seen) n += a == action && t == id;
    return n;
  }

  void index_tick(double price) {
    velmora::marketdata::Tick t;
    t.exchange = "NSE";
    t.token = "13";  // the NIFTY spot on Dhan
    t.ltp = price;
    t.ts = clock.epoch_s();
    dhan_feed->ingest(t);
  }

  // A stop resting in the paper book of the Dhan account, recorded as the leg's parked order.
  TradeOrder park_paper_stop(const Trade& leg, double trigger) {
    OrderRequest r;
    r.contract = option("Dhan", "111", 24000, "CE");
    r.direction = "sell";
    r.quantity = leg.open_quantity;
    r.order_type = "SL-M";
    r.product_type = "MIS";
    r.trigger_price = trigger;
    const auto placed = engine->account("Dhan:C1")->adapter("paper")->place_order(r);
    EXPECT_TRUE(placed.ok);
    TradeOrder o;
    o.id = new_id();
    o.trade_id = leg.id;
    o.account_key = leg.account_key;
    o.broker_order_id = placed.broker_order_id;
    o.user_order_id = "stop_loss-" + leg.id.substr(0, 8);
    o.symbol = leg.symbol;
    o.exchange = leg.exchange;
    o.token = leg.token;
    o.direction = "sell";
    o.quantity = leg.open_quantity;
    o.order_type = "SL-M";
    o.product_type = "MIS";
    o.trigger_price = trigger;
    o.purpose = "stop_loss";
    o.status = "open";
    o.placed_at = iso_local(clock.now());
    o.raw["level"] = trigger;
    o.raw["terminal"] = true;
    ledger->save_order(seed_key(), o);
    return o;
  }

  std::shared_ptr<GatedAdapter> gated;
  std::shared_ptr<Events> events;
  Probe probe;
};

const std::vector<std::string> HEAD = {"_expire_global_settings_for_new_day",
                                       "_settle_expired_once_a_day",
                                       "_schedule_position_verification",
                                       "_start_fast_lane",
                                       "_hold_feed_for_open_legs",
                                       "_evaluate_pending_underlying",
                                       "_refresh_pending_orders"};

}  // namespace

TEST_F(PassTest, StagesRunInTheirFixedOrderBooksLiveThenPaper) {
  const Trade live = open_leg("live");
  const Trade paper = open_leg("paper");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  probe.clear();
  engine->tick();
  std::vector<std::string> expected = HEAD;
  for (const char* s : {"_evaluate_trade_risk", "_evaluate_global_risk", "_evaluate_trade_risk",
                        "_evaluate_global_risk", "_evaluate_auto_exit_time", "_sample_mtm"})
    expected.push_back(s);
  EXPECT_EQ(probe.stages(), expected);
  std::lock_guard g(probe.mu);
  EXPECT_EQ(probe.seen.at(7).second, live.id);
  EXPECT_EQ(probe.seen.at(8).second, "live");
  EXPECT_EQ(probe.seen.at(9).second, paper.id);
  EXPECT_EQ(probe.seen.at(10).second, "paper");
}

TEST_F(PassTest, SlowLiveStatusReadsDelayNothingAfterTheRefreshAndAreNotAskedTwice) {
  gated->fill_at_once = false;
  tick(*dhan_feed, "111", 100.0);
  for (int i = 0; i < 3; ++i) {
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "LIMIT", 99.0), {{"Dhan:C1"}}, "live");
    ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
  }
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 10000));
  // Past the 1.5 s an order's unforced reads are spaced by, counted from the last follow-up read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  const int reads_before = gated->entered();

  gated->hold();  // from now on the gateway answers after 10 seconds
  probe.clear();
  auto first = std::async(std::launch::async, [&] { engine->tick(); });
  // The three reads go out together and are all still unanswered when the risk step runs.
  ASSERT_TRUE(probe.wait([&] {
    for (const auto& [s, subject] : probe.seen)
      if (s == "_evaluate_global_risk") return true;
    return false;
  }));
  EXPECT_EQ(gated->waiting(), 3);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(gated->entered(), reads_before + 3);

  // The next passes leave those legs alone until their reads come back.
  clock.advance_s(1.0);
  engine->tick();
  engine->tick();
  EXPECT_EQ(gated->entered(), reads_before + 3);
  EXPECT_EQ(gated->waiting(), 3);

  gated->release();
  ASSERT_TRUE(eventually([&] { return gated->waiting() == 0; }));
  // Once they are back the legs are read again (each order at most once per 1.5 s).
  EXPECT_TRUE(eventually(
      [&] {
        engine->tick();
        return gated->entered() > reads_before + 3;
      },
      8000));
}

TEST_F(PassTest, APassCalledWhileOneRunsReturnsAtOnce) {
  open_leg("paper");
  probe.hold_at = "_refresh_pending_orders";
  auto first = std::async(std::launch::async, [&] { engine->tick(); });
  ASSERT_TRUE(probe.wait([&] { return probe.holding; }));
  const auto before = probe.stages().size();
  engine->tick();  // returns without running a stage
  EXPECT_EQ(probe.stages().size(), before);
  probe.release();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(probe.count("_sample_mtm"), 1);
  // Once it is over the next pass runs whole; after stop none does.
  engine->tick();
  EXPECT_EQ(probe.count("_sample_mtm"), 2);
  engine->stop();
  engine->tick();
  EXPECT_EQ(probe.count("_sample_mtm"), 2);
}

TEST_F(PassTest, AStageThatFailsIsLoggedAndTheRestOfThePassRuns) {
  const Trade leg = open_leg("paper");
  // A closed row of today that no longer reads: holding today's legs' feeds fails on it.
  {
    SQLite::Statement st(ledger->conn(),
                         "INSERT INTO trades (id, app_type, account_key, mode, status, opened_at, closed_at, json) "
                         "VALUES ('broken', 'wendrel', 'Dhan:C1', 'paper', 'closed', ?, ?, '{not json')");
    const std::string now = iso_local(clock.now());
    st.bind(1, now);
    st.bind(2, now);
    st.exec();
  }
  probe.clear();
  engine->tick();
  EXPECT_EQ(probe.count("_evaluate_trade_risk", leg.id), 1);
  EXPECT_EQ(probe.count("_evaluate_auto_exit_time"), 1);
  EXPECT_EQ(probe.count("_sample_mtm"), 1);
  std::ifstream in(velmora::base::logs_dir() / "engine.log");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("tick stage _hold_feed_for_open_legs failed"), std::string::npos);
  EXPECT_EQ(text.find("tick stage _refresh_pending_orders failed"), std::string::npos);
}

TEST_F(PassTest, UnderlyingTriggerWaitsInItsDirectionAndGoesOutOnceWhenCrossed) {
  struct Row {
    const char* name;
    double level;
    double first_index;   // the index at the first pass
    const char* waiting;  // the order's message after it, or empty when it goes out at once
    double second_index;  // the index that crosses
    int u_check;
  } rows[] = {
      {"fall to the level", 23249, 23300, "Waiting for NIFTY to cross below 23249. Current 23300", 23249, 2},
      {"rise to the level", 23400, 23300, "Waiting for NIFTY to cross above 23400. Current 23300", 23400.5, 1},
      {"placed at the level", 23249, 23249, "", 0, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t placed_before = gated->placed();
    auto r = engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", row.level), {{"Dhan:C1"}},
                           "live");
    ASSERT_TRUE(r.at(0).ok) << r.at(0).message;
    const std::string id = r.at(0).trade->id;
    const std::string pending_id = orders_of(id, "entry").at(0).id;
    tick(*dhan_feed, "111", 100.0);
    index_tick(row.first_index);
    tick_and_settle();
    if (*row.waiting) {
      auto o = orders_of(id, "entry").at(0);
      EXPECT_EQ(o.order_type, "UNDERLYING");
      EXPECT_EQ(o.message, row.waiting);
      EXPECT_EQ(o.raw.value("uCheck", 0), row.u_check);
      EXPECT_EQ(gated->placed(), placed_before);
      index_tick(row.second_index);
      tick_and_settle();
    }
    auto entries = orders_of(id, "entry");
    ASSERT_EQ(entries.size(), 1u);
    const auto& o = entries[0];
    EXPECT_EQ(o.id, pending_id);  // the waiting row became the real order
    EXPECT_EQ(o.order_type, "LIMIT");
    EXPECT_DOUBLE_EQ(o.price, 105.0);  // buffered from the option's 100
    EXPECT_EQ(o.raw.value("uCheck", 0), row.u_check);
    EXPECT_EQ(o.raw.value("requested_order_type", ""), "UNDERLYING");
    ASSERT_TRUE(o.broker_order_id);
    EXPECT_EQ(o.broker_order_id->rfind("B", 0), 0u);
    EXPECT_EQ(gated->placed(), placed_before + 1);
    EXPECT_EQ(events_of("underlying_triggered", id), 1);
    clock.advance_s(2.0);
    tick_and_settle();
    EXPECT_EQ(gated->placed(), placed_before + 1);
  }
}

TEST_F(PassTest, TriggeredUnderlyingEntryIsCutAtTheFreezeLimit) {
  // 30 lots of 75 against NIFTY's limit of 1800.
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 30, "UNDERLYING", 23249), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok);
  tick(*dhan_feed, "111", 100.0);
  index_tick(23249);
  tick_and_settle();
  auto entries = orders_of(r.at(0).trade->id, "entry");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].quantity + entries[1].quantity, 2250);
  std::vector<std::int64_t> sent;
  for (const auto& o : gated->orders()) sent.push_back(o.request.quantity);
  EXPECT_EQ(sent, (std::vector<std::int64_t>{1800, 450}));
  EXPECT_EQ(entries[0].raw.value("freeze_chunk", ""), "1/2");
  EXPECT_EQ(ledger->get_trade(r.at(0).trade->id)->status, "open");
}

TEST_F(PassTest, ATriggeredEntryWhoseSaveFailsIsNotSentAndGoesOutOnceLater) {
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", 23249), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok);
  const std::string id = r.at(0).trade->id;
  ledger->conn().exec(
      "CREATE TRIGGER refuse_entry BEFORE UPDATE ON orders WHEN NEW.status = 'created' BEGIN SELECT "
      "RAISE(ABORT, 'disk I/O error'); END");
  tick(*dhan_feed, "111", 100.0);
  index_tick(23249);
  tick_and_settle();
  EXPECT_EQ(gated->placed(), 0u);
  EXPECT_EQ(orders_of(id, "entry").at(0).order_type, "UNDERLYING");
  EXPECT_EQ(events_of("underlying_triggered", id), 0);

  ledger->conn().exec("DROP TRIGGER refuse_entry");
  tick_and_settle();
  tick_and_settle();
  EXPECT_EQ(gated->placed(), 1u);
  EXPECT_EQ(events_of("underlying_triggered", id), 1);
}

TEST_F(PassTest, ACrossingWithoutAnOptionPriceIsRefusedOnce) {
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", 23249), {{"Dhan:C1"}}, "paper");
  ASSERT_TRUE(r.at(0).ok);
  const std::string id = r.at(0).trade->id;
  index_tick(23249);
  tick_and_settle();
  auto o = orders_of(id, "entry").at(0);
  EXPECT_EQ(o.status, "rejected");
  EXPECT_EQ(o.message, "Fresh live market price unavailable.");
  EXPECT_EQ(events_of("underlying_rejected", id), 1);
  tick(*dhan_feed, "111", 100.0);
  tick_and_settle();
  EXPECT_EQ(orders_of(id, "entry").at(0).status, "rejected");
  EXPECT_EQ(events_of("underlying_rejected", id), 1);
}

TEST_F(PassTest, AParkedPaperStopFillsInThePassThatReachesItAndIsSettledThere) {
  const Trade leg = open_leg("paper");
  park_paper_stop(leg, 90.0);
  probe.clear();
  engine->tick();  // above the stop: nothing happens
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "open");
  EXPECT_EQ(probe.count("_settle_terminal_fill"), 0);

  tick(*dhan_feed, "111", 89.0);
  clock.advance_s(2.0);
  probe.clear();
  engine->tick();
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
  EXPECT_EQ(probe.count("_settle_terminal_fill", leg.id), 1);
  // Settled during the refresh, so the leg is no longer among the risk step's open legs.
  EXPECT_EQ(probe.count("_evaluate_trade_risk", leg.id), 0);
  engine->tick();
  EXPECT_EQ(probe.count("_settle_terminal_fill", leg.id), 1);
}

// A parked target that filled while its leg was busy elsewhere is settled by the leg's step, which
// cancels the stop beside it: the pass that hands it over calls no broker and waits on no leg.
TEST_F(PassTest, AParkedFillABusyLegLeftIsSettledByTheStepNotThePass) {
  const Trade leg = open_leg("live");
  gated->fill_at_once = false;
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "Both"; });
  engine->set_sl_target(leg.id, 90.0, 120.0);
  const auto stop = orders_of(leg.id, "stop_loss").at(0);
  const auto target = orders_of(leg.id, "target").at(0);
  auto& d = EngineAccess::d(*engine);
  std::promise<void> held, let_go;
  std::thread busy([&] {
    std::lock_guard op(d.leg_lock_of(leg.id));
    held.set_value();
    let_go.get_future().wait();
  });
  held.get_future().wait();
  gated->fill(*target.broker_order_id, 120.0);
  engine->_refresh_trade_orders(*ledger->get_trade(leg.id), true);
  {
    std::lock_guard g(d.pass_mu);
    EXPECT_EQ(d.settle_left.count(leg.id), 1u) << "the read settled the fill of a busy leg";
  }
  let_go.set_value();
  busy.join();
  gated->watch_thread(std::this_thread::get_id());
  engine->tick();
  EXPECT_EQ(gated->calls_on_watched(), 0) << "the pass called the broker";
  const auto stop_at_broker = [&] {
    for (const auto& o : gated->orders())
      if (o.id == *stop.broker_order_id) return o.status;
    return std::string();
  };
  ASSERT_TRUE(eventually([&] { return stop_at_broker() == "cancelled"; }));
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(leg.id)->status == "closed"; }));
  EXPECT_EQ(ledger->get_trade(leg.id)->last_exit_reason, "TERMINAL_TARGET_HIT");
  EXPECT_EQ(events_of("terminal_exit", leg.id), 1);
  engine->update_settings([](AppSettings& s) { s.order_placing_in_terminal = "None"; });
}

TEST_F(PassTest, MtmSampleOfEachBook) {
  // Booked today: bought 75 at 100, sold at 110.
  tick(*dhan_feed, "111", 100.0);
  const Trade closed = open_leg("paper");
  tick(*dhan_feed, "111", 110.0);
  ASSERT_TRUE(engine->exit(closed.id).ok);
  const double booked = 75 * 10.0;
  // A commodity leg of an account that is not registered: its stored unrealised P&L counts.
  Trade mcx;
  mcx.id = new_id();
  mcx.app_type = "wendrel";
  mcx.account_key = "AliceBlue:A1";
  mcx.mode = "paper";
  mcx.symbol = "CRUDEOIL26DECFUT";
  mcx.exchange = "MCX";
  mcx.token = "4711";
  mcx.direction = "buy";
  mcx.quantity = mcx.open_quantity = 100;
  mcx.status = "open";
  mcx.entry_price = 6000.0;
  mcx.unrealized_pnl = 40.0;
  mcx.opened_at = iso_local(clock.now());

  struct Row {
    const char* name;
    bool with_mcx;
    bool with_open;
    double expect_equity;
    double expect_commodity;
  } rows[] = {
      {"closed only", false, false, booked, 0.0},
      {"open at a fresh price", false, true, booked + 75 * (104.0 - 100.0), 0.0},
      {"commodity leg", true, true, booked + 75 * (104.0 - 100.0), 40.0},
  };
  EXPECT_TRUE(engine->mtm_series("live").empty());  // a book with nothing today gets no point
  std::optional<Trade> open;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.with_open && !open) open = open_leg("paper");
    tick(*dhan_feed, "111", 104.0);
    if (row.with_mcx) ledger->save_trade(seed_key(), mcx);
    const auto before = engine->mtm_series("paper").size();
    engine->tick();
    engine->tick();  // at most one point a minute
    auto series = engine->mtm_series("paper");
    ASSERT_EQ(series.size(), before + 1);
    EXPECT_DOUBLE_EQ(series.back()[1].get<double>(), row.expect_equity);
    EXPECT_DOUBLE_EQ(series.back()[2].get<double>(), row.expect_commodity);
    EXPECT_DOUBLE_EQ(series.back()[0].get<double>(), clock.epoch_s());
    clock.advance_s(61.0);
  }
  EXPECT_TRUE(engine->mtm_series("live").empty());
}

TEST_F(PassTest, ALegThatClosesKeepsItsFeedUntilTheDayEnds) {
  auto held = [&](const std::string& id) {
    std::lock_guard g(EngineAccess::d(*engine).feeds_mu);
    return EngineAccess::d(*engine).leg_subs.count(id) > 0;
  };
  const Trade leg = open_leg("paper");
  engine->tick();
  EXPECT_TRUE(held(leg.id));
  ASSERT_TRUE(engine->exit(leg.id).ok);
  ASSERT_EQ(ledger->get_trade(leg.id)->status, "closed");
  engine->tick();
  EXPECT_TRUE(held(leg.id));

  // After a restart the same day, today's closed legs are held again.
  make_engine();
  EngineAccess::d(*engine).pass_probe = [this](std::string_view s, const std::string& subject) { probe(s, subject); };
  engine->tick();
  EXPECT_TRUE(held(leg.id));

  // The first pass of the next day lets it go.
  clock.advance_s(24 * 3600);
  tick(*dhan_feed, "111", 100.0);
  engine->tick();
  EXPECT_FALSE(held(leg.id));
}

TEST_F(PassTest, ExitsAndTriggeredEntriesThePassFiresNeverHoldIt) {
  const Trade leg = open_leg("live");
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", 23249), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok);
  const std::string pending = r.at(0).trade->id;
  GlobalSettings gs = engine->settings().global_settings;
  gs.auto_exit_time = "11:00";
  engine->update_global_settings(gs);
  const std::size_t placed = gated->placed();

  gated->hold_places(true);  // the broker takes every placement but answers only when let go
  tick(*dhan_feed, "111", 100.0);
  index_tick(23249);
  engine->tick();
  // The pass is over while the auto exit and the triggered entry both wait on the broker.
  ASSERT_TRUE(eventually([&] { return gated->places_waiting() == 2; }));
  EXPECT_EQ(engine->exits_running(leg.id), 1);
  EXPECT_FALSE(triggers_done());
  engine->tick();  // neither is started a second time
  gated->hold_places(false);
  ASSERT_TRUE(eventually([&] { return triggers_done() && engine->exits_running(leg.id) == 0; }));
  // The square-off squares off as Exit All does: the triggered entry, when its fill is read while the
  // square-off still runs, is exited with it (one exit more), and nothing is sent twice.
  const auto sent = gated->placed() - placed;
  EXPECT_TRUE(sent == 2 || sent == 3) << sent;
  if (sent == 3) {
    EXPECT_TRUE(eventually([&] { return ledger->get_trade(pending)->status == "closed"; }));
  }
  EXPECT_EQ(ledger->get_trade(leg.id)->status, "closed");
  EXPECT_EQ(events_of("underlying_triggered", pending), 1);
}

TEST_F(PassTest, AnAnswerLostOnALegThatClosedMeanwhileIsFoundByThePass) {
  const Trade leg = open_leg("live");
  // Added quantity reaches the broker and fills, but its answer is lost ...
  gated->blind = true;
  gated->set_script([](const OrderRequest& r) {
    return r.direction == "buy" ? ScriptedAdapter::Answer::reached_no_reply : ScriptedAdapter::Answer::accept;
  });
  const auto added = engine->add_quantity(leg.id, 1);
  ASSERT_TRUE(added.added) << added.message;
  gated->set_script(nullptr);
  ASSERT_TRUE(eventually([&] { return engine->pending_followups() == 0; }, 8000));
  // ... and the leg is exited for the quantity the program knows of.
  ASSERT_TRUE(engine->exit(leg.id).ok);
  // Not finished while the added quantity's order may still work.
  ASSERT_EQ(ledger->get_trade(leg.id)->status, "closing");
  auto lost = [&] {
    for (const auto& o : orders_of(leg.id, "entry"))
      if (!o.broker_order_id) return true;
    return false;
  };
  ASSERT_TRUE(lost());

  gated->blind = false;
  clock.advance_s(LOOKUP_FIRST_WAIT_S);  // the next lookup of the lost answer is due
  engine->tick();
  // The search runs on a status worker; the 75 that are still held at the broker show again, and the
  // leg being exited, they are exited with it (a new exit for them: nothing was sent again).
  ASSERT_TRUE(eventually([&] { return !lost(); }));
  EXPECT_TRUE(eventually(
      [&] {
        engine->tick();
        return ledger->get_trade(leg.id)->status == "closed";
      },
      8000));
  EXPECT_EQ(gated->placed(), 4u);  // entry, added quantity, exit, the exit of the found 75
}

TEST_F(PassTest, AWaitingUnderlyingEntrySubscribesItsIndexItself) {
  auto subscribed = [&] {
    for (const auto& k : dhan_feed->subscribed())
      if (k.first == "NSE" && k.second == "13") return true;
    return false;
  };
  ASSERT_FALSE(subscribed());
  auto r =
      engine->place(intent(option("Dhan", "111", 24000, "CE"), "buy", 1, "UNDERLYING", 23249), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(r.at(0).ok);
  tick_and_settle();
  EXPECT_TRUE(subscribed());
  // With the index's price it now receives, the entry goes out when the level is crossed.
  tick(*dhan_feed, "111", 100.0);
  index_tick(23300);
  tick_and_settle();
  index_tick(23240);
  tick_and_settle();
  EXPECT_EQ(events_of("underlying_triggered", r.at(0).trade->id), 1);
}

// The lane finds a leg by its instrument in an index the pass builds from the open legs: built
// again when a leg opens or closes, kept while only prices move.
TEST_F(PassTest, TheInstrumentIndexFollowsTheOpenLegs) {
  auto index = [&] { return EngineAccess::d(*engine).token_index.load(); };
  auto legs_on_111 = [&] {
    const auto ix = index();
    const auto it = ix->find(velmora::marketdata::FeedKey{"NFO", "111"});
    return it == ix->end() ? std::size_t{0} : it->second.size();
  };
  engine->tick();
  const Trade first = open_leg("paper");
  engine->tick();
  EXPECT_EQ(legs_on_111(), 1u);
  const auto built = index();
  clock.advance_s(1);
  tick(*dhan_feed, "111", 101.0);
  engine->tick();
  EXPECT_EQ(index(), built);
  open_leg("paper");
  engine->tick();
  EXPECT_EQ(legs_on_111(), 2u);
  ASSERT_TRUE(engine->exit(first.id).ok);
  engine->tick();
  EXPECT_EQ(legs_on_111(), 1u);
}

TEST_F(PassTest, ALegOpenedAndClosedBetweenTwoPassesStillHoldsItsFeed) {
  engine->tick();  // the day's closed legs have been read
  const Trade leg = open_leg("paper");
  ASSERT_TRUE(engine->exit(leg.id).ok);
  ASSERT_EQ(ledger->get_trade(leg.id)->status, "closed");
  engine->tick();
  std::lock_guard g(EngineAccess::d(*engine).feeds_mu);
  EXPECT_EQ(EngineAccess::d(*engine).leg_subs.count(leg.id), 1u);
}
