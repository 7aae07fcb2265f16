// The book as a kill at any broker call leaves it, restored into a fresh process: every order the
// broker may hold is in a record, and a restored record looks its order up instead of sending it
// again.

#include "entry_fixture.h"
#include "live_angel.h"
#include "live_dhan.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"

#include <future>
#include <thread>

namespace velmora::standalone::test {
namespace {
using namespace std::chrono_literals;
using Pass = TradeEngine::Pass;

// The book file's text at the moment each broker call arrives (a save from inside the call).
struct Saves {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> at;  // call kind, book text
  void watch(EngineWorld& w) {
    w.broker->during([this, &w](const Call& c) {
      const std::string text = encode_book(w.s().dff.snapshot());
      std::lock_guard lock(mu);
      at.emplace_back(c.kind, text);
    });
  }
};

// A fresh process on the saved book: the records, then the start-up restore's monitors.
void restart(EngineWorld& w, const std::string& book) {
  for (TradeRecord& r : decode_book(book)) w.add(std::move(r));
  w.s().restore(w.engine->restore_hooks([](const std::string&, const std::string&) {}));
}

TEST(RestartDuringALiveEntry, AKillAtEachCallNeverSendsTheEntryAgain) {
  Saves saves;
  {
    EntryWorld w;
    w.price("23450CE", 100);
    w.broker->script("place", Answer::placed("E1"));
    w.broker->script("query", Answer::open());
    w.broker->script("query", Answer::filled(104.3));
    saves.watch(w);
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    ASSERT_EQ(w.rec(0).status, STATUS_CURRENT);
  }
  ASSERT_EQ(saves.at.size(), 3u);
  for (const auto& [kind, book] : saves.at) {
    SCOPED_TRACE("killed at the " + kind + " call");
    const std::vector<TradeRecord> saved = decode_book(book);
    ASSERT_EQ(saved.size(), 1u);  // the slice is in every save, from before its order left
    EntryWorld w;
    w.price("23450CE", 104.4);
    w.broker->otherwise("query", Answer::filled(104.3));
    restart(w, book);
    if (kind == "place") {
      // Its fate is unknown: nothing is sent, the user is told to look at the broker, and the
      // record waits for the user to clear it.
      EXPECT_EQ(saved[0].entry_state, ENTRY_SENDING);
      ASSERT_TRUE(w.eventually([&] { return !w.banner().empty(); }));
      EXPECT_EQ(w.banner(),
                "!! ORDER STATUS UNKNOWN - NIFTY 23450 CE its outcome is unknown: check the broker's order book; if "
                "it filled, it has no stop !!");
      EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
      EXPECT_TRUE(w.broker->calls().empty());
    } else {
      // Accepted: its number is in the record, and the restored record watches that order.
      EXPECT_EQ(saved[0].order_id, "E1");
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }));
      EXPECT_DOUBLE_EQ(w.rec(0).ENTRY.num(), 104.3);
      EXPECT_EQ(arg_of(w.broker->calls("query").front(), "OrderNO"), "E1");
      EXPECT_TRUE(w.broker->calls("place").empty());
    }
  }
}

TEST(RestartDuringALiveEntry, AnUnderlyingEntryConfirmingItsOrderIsWatchedNotPlacedAgain) {
  Saves saves;
  TradeRecord waiting;
  {
    EntryWorld w;
    w.price("23450CE", 100);
    waiting = w.slice();
    waiting.status = STATUS_UNDERLYING;
    waiting.order_type = "UNDERLYING";
    waiting.order_price = 23500;
    waiting.data_dict = EntryWorld::stops(20, 10);
    const std::size_t i = w.add(waiting);
    w.broker->script("place", Answer::placed("U1"));
    w.broker->script("query", Answer::open());
    w.broker->script("query", Answer::filled(100.2));
    saves.watch(w);
    TradeEngine::PendingWatch pw;
    pw.index = i;
    EXPECT_EQ(w.engine->under_pass(pw), Pass::go_on);  // below the level
    w.s().g.write([](ProcessData& d) { d.nf_price = {true, 23510, false}; });
    EXPECT_EQ(w.engine->under_pass(pw), Pass::ended);
    ASSERT_EQ(w.rec(i).status, STATUS_CURRENT);
  }
  ASSERT_EQ(saves.at.size(), 3u);
  for (const auto& [kind, book] : saves.at) {
    SCOPED_TRACE("killed at the " + kind + " call");
    EntryWorld w;
    w.price("23450CE", 100.3);
    w.s().g.write([](ProcessData& d) { d.nf_price = {true, 23520, false}; });
    w.broker->otherwise("query", Answer::filled(100.2));
    restart(w, book);
    if (kind == "place") {
      ASSERT_TRUE(w.eventually([&] { return !w.banner().empty(); }));
      EXPECT_EQ(w.rec(0).status, STATUS_UNDERLYING);
      // The scripted broker cannot look an order up: the entry waits as one of unknown outcome.
      EXPECT_EQ(w.rec(0).entry_state, ENTRY_UNKNOWN);
    } else {
      EXPECT_EQ(decode_book(book)[0].order_id, "U1");
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }));
      EXPECT_DOUBLE_EQ(w.rec(0).ENTRY.num(), 100.2);
    }
    EXPECT_TRUE(w.broker->calls("place").empty());
  }
}

TEST(KillDuringAnOrder, TheFileOnDiskHoldsTheOrderBeforeItLeaves) {
  struct Case {
    const char* name;
    bool split;
  };
  for (const Case c : {Case{"live entry", false}, Case{"split", true}}) {
    SCOPED_TRACE(c.name);
    EntryWorld w;
    w.s().g.write([](ProcessData& d) { d.dff_restore_done = true; });  // the day's book is loaded
    // The book file as each broker call arrives: what a kill there leaves for the restart.
    std::vector<std::pair<std::string, std::vector<TradeRecord>>> on_disk;
    w.broker->during(
        [&](const Call& call) { on_disk.emplace_back(call.kind, decode_book(read_file(w.s().book_path()))); });
    if (c.split) {
      w.price("T1", 101.23);
      TradeRecord r = w.option();
      r.QTY = 125;
      r.half_exit = true;
      const std::size_t i = w.add(r);
      auto watch = w.watch(i);
      w.engine->monitor_pass(watch);
    } else {
      w.price("23450CE", 100);
      w.broker->script("place", Answer::placed("E1"));
      w.broker->script("query", Answer::filled(100.5));
      w.service->fill_slice(
          w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    }
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(on_disk[0].first, "place");
    for (const auto& [kind, records] : on_disk) {
      if (c.split) {
        std::int64_t open_units = 0;
        for (const TradeRecord& rec : records) {
          if (rec.status == STATUS_CURRENT) open_units += rec.QTY;
        }
        EXPECT_EQ(open_units, 125) << kind;
        EXPECT_EQ(records.size(), 2u) << kind;
      } else {
        ASSERT_EQ(records.size(), 1u) << kind;
        EXPECT_EQ(records[0].entry_state, kind == "place" ? ENTRY_SENDING : ENTRY_CONFIRMING);
        if (kind != "place") {
          EXPECT_EQ(records[0].order_id, "E1");
        }
      }
    }
  }
}

// A trade restored with its resting orders reads them once: a stop that filled while the program
// was away (or an exit the process sent through it just before it ended) closes the trade from
// its fill; one still resting leaves the trade open. Nothing is placed either way (the exit's change
// of a filled stop goes first and the broker refuses it). The rest of a Half or Partial Exit, armed
// with its own stop once its part finished, is read the same.
TEST(RestartWithRestingOrders, AStopFilledWhileAwayClosesTheTradeFromItsFill) {
  for (const bool rest : {false, true}) {
    for (const bool filled : {true, false}) {
      SCOPED_TRACE(std::string(rest ? "the rest of a split, " : "a whole trade, ") +
                   (filled ? "filled while away" : "still resting"));
      EngineWorld w(false);
      w.price("T1", 101);
      w.broker->otherwise("query", filled ? Answer::filled(89.35) : Answer::open());
      w.broker->otherwise("modify", Answer::refused());
      std::vector<TradeRecord> book;
      if (rest) {
        TradeRecord part = w.option();
        part.QTY = 25;
        part.status = STATUS_FINISHED;
        part.EXIT = Value::of(95.0);
        part.EXIT_TYPE = "Half Exit";
        part.sl_order = "S0";
        book.push_back(part);
      }
      TradeRecord r = w.option();
      r.sl_order = "S1";
      if (rest) {
        r.QTY = 25;
        r.part_of = book[0].idx;
        r.idx = w.s().new_idx();
      }
      book.push_back(r);
      restart(w, encode_book(book));
      const std::size_t i = book.size() - 1;
      if (filled) {
        ASSERT_TRUE(w.eventually([&] { return w.rec(i).status == STATUS_FINISHED; }));
        EXPECT_EQ(w.rec(i).EXIT, Value::of(89.35));
        EXPECT_EQ(w.rec(i).EXIT_TYPE, "STOPLOSS");
      } else {
        ASSERT_TRUE(w.eventually([&] { return !w.broker->calls("query").empty(); }));
        EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
      }
      EXPECT_EQ(arg_of(w.broker->calls("query").front(), "OrderNO"), "S1");
      EXPECT_TRUE(w.broker->calls("place").empty());
      EXPECT_EQ(w.broker->calls("modify").size(), filled ? 1u : 0u);
    }
  }
}

TEST(KillDuringAnOrder, AnExitCaughtOnItsWayIsNeverSentAgainAfterTheRestart) {
  std::string book;
  {
    EngineWorld w(false);
    w.s().g.write([](ProcessData& d) { d.dff_restore_done = true; });
    w.price("T1", 101.23);
    TradeRecord r = w.option();
    r.sqf = true;
    const std::size_t i = w.add(r);
    w.broker->during([&](const Call& call) {
      if (call.kind == "place" && book.empty()) book = read_file(w.s().book_path());
    });
    auto watch = w.watch(i);
    w.engine->monitor_pass(watch);
    // Answered: the record knows its order and no longer fears a lost one.
    EXPECT_FALSE(w.rec(i).exit_unknown);
    EXPECT_EQ(w.rec(i).sl_order, "N1");
  }
  ASSERT_FALSE(book.empty());
  EngineWorld w(false);
  w.price("T1", 101.23);
  restart(w, book);
  ASSERT_TRUE(w.eventually([&] { return !w.banner().empty(); }));
  EXPECT_EQ(w.banner(), "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!");
  EXPECT_TRUE(w.broker->calls("place").empty());
}

// The broker as the process sees it up to a kill: the book file is taken as a placement leaves,
// and the placement then reaches the broker (or, `lost`, never does); its answer is never read.
class KilledAtPlacement final : public LegacyBroker {
 public:
  KilledAtPlacement(std::shared_ptr<LegacyBroker> in, std::function<void()> at_place, bool lost)
      : in_(std::move(in)), at_place_(std::move(at_place)), lost_(lost) {}
  std::string name() const override { return in_->name(); }
  nlohmann::json login(const Args& a) override { return in_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override {
    at_place_();
    if (lost_) throw std::runtime_error("the process ended with the order on its way");
    in_->place_order(a, h);
    throw std::runtime_error("the process ended before the answer");
  }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return in_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return in_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return in_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return in_->margin(h); }
  bool finds_by_tag() const override { return in_->finds_by_tag(); }
  std::string tag_of(const std::string& idx) const override { return in_->tag_of(idx); }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    return in_->order_by_tag(tag, sent_ns, h);
  }

 private:
  std::shared_ptr<LegacyBroker> in_;
  std::function<void()> at_place_;
  bool lost_;
};

// A kill while an exit order (a split's part, or a trade without resting orders) was on its way to
// Angel One: after the restart the record finds that order in the broker's book by its tag and
// holds what the broker holds, and sends a second exit only for one read dead, or absent once the
// wait for it has passed.
TEST(KillDuringAnOrder, AnExitOfUnknownFateIsFoundInAngelOnesBookByItsTag) {
  enum class Then { filled, working, cancelled, lost };
  struct Case {
    const char* name;
    Then then;
    int placed;  // exit orders the broker received in all
  };
  for (const Case c : {Case{"filled", Then::filled, 1}, Case{"still working", Then::working, 1},
                       Case{"cancelled at the broker", Then::cancelled, 2}, Case{"never arrived", Then::lost, 1}}) {
    SCOPED_TRACE(c.name);
    // Below the exit's limit, the order waits at the broker until the price comes back.
    LiveAngel live("T1", c.then == Then::working || c.then == Then::cancelled ? 80.0 : 100.0);
    std::string book;
    {
      EngineWorld w(false, "SL", "AngelOne");
      w.s().g.write([](ProcessData& d) { d.dff_restore_done = true; });
      w.engine->set_broker(std::make_shared<KilledAtPlacement>(
                               live.broker, [&] { book = read_file(w.s().book_path()); }, c.then == Then::lost),
                           live.headers);
      w.price("T1", 100);
      TradeRecord r = w.option();
      r.sqf = true;
      const std::size_t i = w.add(r);
      auto watch = w.watch(i);
      w.engine->monitor_pass(watch);
    }
    ASSERT_FALSE(book.empty());
    const std::vector<TradeRecord> saved = decode_book(book);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_TRUE(saved[0].exit_unknown);
    ASSERT_FALSE(saved[0].order_tag.empty());
    const auto orders = live.market->orders();
    ASSERT_EQ(orders.size(), c.then == Then::lost ? 0u : 1u);
    if (c.then != Then::lost) {
      EXPECT_EQ(orders[0].tag, saved[0].order_tag);
    }
    if (c.then == Then::cancelled) {
      ASSERT_TRUE(live.market->cancel(orders[0].id));
    }
    if (c.then == Then::working) {
      ASSERT_EQ(orders[0].status, "open");
    }
    live.price->store(100.0);

    EngineWorld w(false, "SL", "AngelOne");
    w.engine->set_broker(live.broker, live.headers);
    // The lost one restarts before the feed's first price: looking its exit up needs none, and no
    // "exit failed" is shown for want of one.
    if (c.then != Then::lost) w.price("T1", 100);
    restart(w, book);
    if (c.then == Then::lost) {
      // Absent may still be on its way: nothing is sent until the wait has passed.
      ASSERT_TRUE(w.eventually([&] { return !w.banner().empty(); }));
      EXPECT_EQ(w.banner(), "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!");
      EXPECT_EQ(w.rec(0).status, STATUS_CURRENT);
      EXPECT_EQ(live.fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), 0);
      w.price("T1", 100);
      w.clock->advance(ORDER_ARRIVAL_WAIT);
    }
    // The close is written before the look-up's own mark is cleared (a crash between them must not
    // lose the tag): the two are waited for together.
    ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED && !w.rec(0).exit_unknown; },
                             std::chrono::seconds(20)))
        << w.banner();
    EXPECT_FALSE(w.rec(0).exit_unknown);
    EXPECT_EQ(w.rec(0).EXIT, Value::of(100.0));
    EXPECT_EQ(live.fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), c.placed);
    long long held = 0;
    for (const auto& p : live.market->positions()) held += p.quantity;
    EXPECT_EQ(held, -50);
  }
}

// A kill while a live entry was on its way to Angel One: after the restart the record finds its
// order in the broker's book by its tag and becomes the trade the broker holds; one never arrived
// ends unsent once the wait has passed. Nothing is placed again.
TEST(RestartDuringALiveEntry, AnEntryKilledOnItsWayToAngelOneIsFoundByItsTag) {
  for (const bool arrived : {true, false}) {
    SCOPED_TRACE(arrived ? "arrived and filled" : "never arrived");
    LiveAngel live("23450CE", 100.0);
    std::string book;
    {
      EntryWorld w;
      w.s().g.write([](ProcessData& pd) { pd.dff_restore_done = true; });
      w.price("23450CE", 100);
      EntryDeps d = w.deps();
      d.broker = std::make_shared<KilledAtPlacement>(
          live.broker, [&] { book = read_file(w.s().book_path()); }, !arrived);
      d.headers = live.headers;
      w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
      w.service->fill_slice(
          w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    }
    ASSERT_FALSE(book.empty());
    const std::vector<TradeRecord> saved = decode_book(book);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].entry_state, ENTRY_SENDING);
    ASSERT_FALSE(saved[0].order_tag.empty());
    const auto orders = live.market->orders();
    ASSERT_EQ(orders.size(), arrived ? 1u : 0u);

    EntryWorld w;
    w.engine->set_broker(live.broker, live.headers);
    w.price("23450CE", 100);
    restart(w, book);
    if (arrived) {
      EXPECT_EQ(orders[0].tag, saved[0].order_tag);
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_CURRENT; }, std::chrono::seconds(20)))
          << w.banner();
      EXPECT_EQ(w.rec(0).order_id, orders[0].id);
      EXPECT_DOUBLE_EQ(w.rec(0).ENTRY.num(), 100);
      EXPECT_DOUBLE_EQ(w.rec(0).Stop_Loss, 90);
    } else {
      // Absent may still be on its way: the record waits, then ends unsent.
      const std::string book_path = "/rest/secure/angelbroking/order/v1/getOrderBook";
      ASSERT_TRUE(w.eventually([&] {
        return live.fake.recorder().count("GET", book_path) + live.fake.recorder().count("POST", book_path) > 0;
      }));
      EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
      EXPECT_EQ(w.rec(0).entry_state, ENTRY_SENDING);
      w.clock->advance(ORDER_ARRIVAL_WAIT);
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }, std::chrono::seconds(20)));
      EXPECT_EQ(w.rec(0).EXIT_TYPE, "Cancelled");
    }
    EXPECT_EQ(w.banner(), "");
    EXPECT_EQ(live.fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"), arrived ? 1 : 0);
  }
}

// The broker as a live entry meets it when its answer is held past the client's time-out: the
// order reaches the broker (or, `lost`, never does) and the call fails as a time-out after the
// request went out. The process runs on.
class AnswerHeld final : public LegacyBroker {
 public:
  AnswerHeld(std::shared_ptr<LegacyBroker> in, bool lost) : in_(std::move(in)), lost_(lost) {}
  std::string name() const override { return in_->name(); }
  nlohmann::json login(const Args& a) override { return in_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override {
    if (!lost_) in_->place_order(a, h);
    throw base::HttpError(base::HttpError::Kind::timeout, "Operation timed out after 20002 milliseconds", 28, true, 0);
  }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return in_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return in_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return in_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return in_->margin(h); }
  bool finds_by_tag() const override { return in_->finds_by_tag(); }
  std::string tag_of(const std::string& idx) const override { return in_->tag_of(idx); }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    return in_->order_by_tag(tag, sent_ns, h);
  }

 private:
  std::shared_ptr<LegacyBroker> in_;
  bool lost_;
};

// A live entry at Angel One whose answer is held past 20 s is not written off: its record keeps
// its tag and is looked up in the broker's book in the running program. Found filled, the trade
// opens with its stop at the broker; found resting, it is watched until it fills; never there, it
// ends unsent once the wait has passed, with a line. Nothing is placed twice, and no position is
// left without its record.
TEST(UnknownEntry, AnAngelOneEntryWhoseAnswerIsHeldIsLookedUpByItsTag) {
  enum class Then { fills, rests, never_appears };
  for (const Then then : {Then::fills, Then::rests, Then::never_appears}) {
    SCOPED_TRACE(then == Then::fills ? "fills" : then == Then::rests ? "rests" : "never appears");
    // The slice's limit is 105.0: at 110 the order rests at the broker.
    LiveAngel live("23450CE", then == Then::rests ? 110.0 : 100.0);
    EntryWorld w;
    w.s().g.write([](ProcessData& pd) { pd.terminal_setting = "SL"; });
    w.price("23450CE", 100);
    w.engine->set_broker(live.broker, live.headers);
    EntryDeps d = w.deps();
    d.broker = std::make_shared<AnswerHeld>(live.broker, then == Then::never_appears);
    d.headers = live.headers;
    w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    ASSERT_EQ(w.book().size(), 1u);
    const TradeRecord sent = w.rec(0);
    EXPECT_EQ(sent.EXIT_TYPE, "");
    EXPECT_FALSE(sent.order_tag.empty());
    EXPECT_EQ(sent.data_dict, EntryWorld::stops(20, 10));
    const auto orders = live.market->orders();
    ASSERT_EQ(orders.size(), then == Then::never_appears ? 0u : 1u);
    if (then == Then::fills) {
      ASSERT_TRUE(w.eventually([&] { return !w.rec(0).sl_order.empty(); }, std::chrono::seconds(20))) << w.banner();
      const TradeRecord r = w.rec(0);
      EXPECT_EQ(r.status, STATUS_CURRENT);
      EXPECT_EQ(r.order_id, orders[0].id);
      EXPECT_DOUBLE_EQ(r.ENTRY.num(), 100);
      EXPECT_DOUBLE_EQ(r.Stop_Loss, 90);
      ASSERT_EQ(live.market->orders().size(), 2u);
      EXPECT_EQ(live.market->orders()[1].status, "trigger pending");
    } else if (then == Then::rests) {
      EXPECT_EQ(orders[0].tag, sent.order_tag);
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).order_id == orders[0].id; }, std::chrono::seconds(20)));
      EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
      live.price->store(104.0);
      ASSERT_TRUE(w.eventually([&] { return !w.rec(0).sl_order.empty(); }, std::chrono::seconds(20)));
      EXPECT_EQ(w.rec(0).status, STATUS_CURRENT);
      EXPECT_DOUBLE_EQ(w.rec(0).ENTRY.num(), 104);
      EXPECT_DOUBLE_EQ(w.rec(0).Stop_Loss, 94);
    } else {
      const std::string book_path = "/rest/secure/angelbroking/order/v1/getOrderBook";
      ASSERT_TRUE(w.eventually([&] {
        return live.fake.recorder().count("GET", book_path) + live.fake.recorder().count("POST", book_path) > 0;
      }));
      EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
      EXPECT_EQ(w.engine->entries_awaited(), std::vector<std::string>{"NIFTY 23450 CE"});
      EXPECT_TRUE(unknown_entry_names(w.s()).empty());
      w.clock->advance(ORDER_ARRIVAL_WAIT);
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }, std::chrono::seconds(20)));
      EXPECT_EQ(w.rec(0).EXIT_TYPE, "Cancelled");
      EXPECT_NE(w.folder.log("orderlog.log").find("never reached the broker"), std::string::npos);
    }
    EXPECT_TRUE(w.engine->entries_awaited().empty());
    EXPECT_EQ(w.banner(), "");
    EXPECT_EQ(live.fake.recorder().count("POST", "/rest/secure/angelbroking/order/v1/placeOrder"),
              then == Then::fills || then == Then::rests ? 2 : 0);
    long long held = 0;
    for (const auto& p : live.market->positions()) held += p.quantity;
    EXPECT_EQ(held, then == Then::never_appears ? 0 : 75);
  }
}

// An entry found by its tag after its answer was lost holds a close until its stop is at the broker:
// named while it rests there and while its fill is handed to its trade's monitor, it lets the close
// go only once the trade is armed.
TEST(CloseDuringALiveEntry, AnEntryFoundByItsTagHoldsTheCloseUntilItsStopIsPlaced) {
  // The slice's limit is 105.0: at 110 the order rests at the broker.
  LiveAngel live("23450CE", 110.0);
  EntryWorld w;
  w.s().g.write([](ProcessData& pd) { pd.terminal_setting = "SL"; });
  w.price("23450CE", 100);
  w.engine->set_broker(live.broker, live.headers);
  EntryDeps d = w.deps();
  d.broker = std::make_shared<AnswerHeld>(live.broker, false);
  d.headers = live.headers;
  w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  const auto orders = live.market->orders();
  ASSERT_EQ(orders.size(), 1u);
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).order_id == orders[0].id; }, std::chrono::seconds(20)));
  EXPECT_EQ(w.rec(0).entry_state, ENTRY_CONFIRMING);
  EXPECT_EQ(w.engine->entries_awaited(), std::vector<std::string>{"NIFTY 23450 CE"});
  const auto close_free = [&] { return w.engine->entries_awaited().empty() && w.s().broker_calls_in_flight() == 0; };
  EXPECT_FALSE(close_free());
  live.price->store(104.0);
  // Looked at over and over until the stop is placed: the close is never free before.
  bool free_unarmed = false;
  ASSERT_TRUE(w.eventually(
      [&] {
        const bool free = close_free();
        const bool armed = !w.rec(0).sl_order.empty();
        if (free && !armed) free_unarmed = true;
        return armed;
      },
      std::chrono::seconds(20)));
  EXPECT_FALSE(free_unarmed);
  EXPECT_TRUE(w.eventually(close_free));
  EXPECT_EQ(w.rec(0).status, STATUS_CURRENT);
  EXPECT_DOUBLE_EQ(w.rec(0).Stop_Loss, 94);
}

// A live entry at Dhan whose placement answer is lost, while the program runs or across a kill and
// restart: it went out under its record's own tag as its correlation id, saved before it left, and
// is found in Dhan's book by it and armed like any entry, its stop at the broker. Nothing is placed
// twice and no alarm stays.
TEST(UnknownEntry, ADhanEntryWhoseAnswerIsLostIsFoundByItsCorrelationIdAndArmed) {
  for (const bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "found after a restart" : "found by the running watch");
    LiveDhan live("23450CE", 100.0);
    std::string book;
    auto w = std::make_unique<EntryWorld>();
    w->s().g.write([](ProcessData& pd) {
      pd.terminal_setting = "SL";
      pd.dff_restore_done = true;
    });
    w->price("23450CE", 100);
    // The killed process's own watch never runs: its engine has no broker.
    if (!restarted) w->engine->set_broker(live.broker, live.headers);
    EntryDeps d = w->deps();
    if (restarted) {
      d.broker = std::make_shared<KilledAtPlacement>(
          live.broker, [&] { book = read_file(w->s().book_path()); }, false);
    } else {
      d.broker = std::make_shared<AnswerHeld>(live.broker, false);
    }
    d.headers = live.headers;
    w->service = std::make_unique<EntryService>(w->s(), *w->engine, std::move(d));
    w->service->fill_slice(
        w->slice(), [] { return EntryWorld::stops(20, 10); }, {}, w->status());
    const auto orders = live.market->orders();
    ASSERT_EQ(orders.size(), 1u);
    if (restarted) {
      // The record was on disk with its tag before the order left.
      ASSERT_FALSE(book.empty());
      const std::vector<TradeRecord> saved = decode_book(book);
      ASSERT_EQ(saved.size(), 1u);
      EXPECT_EQ(saved[0].entry_state, ENTRY_SENDING);
      EXPECT_EQ(orders[0].tag, saved[0].order_tag);
      w.reset();
      w = std::make_unique<EntryWorld>();
      w->s().g.write([](ProcessData& pd) { pd.terminal_setting = "SL"; });
      w->engine->set_broker(live.broker, live.headers);
      w->price("23450CE", 100);
      restart(*w, book);
    } else {
      EXPECT_EQ(orders[0].tag, w->rec(0).order_tag);
    }
    ASSERT_FALSE(orders[0].tag.empty());
    ASSERT_TRUE(w->eventually([&] { return !w->rec(0).sl_order.empty(); }, std::chrono::seconds(20))) << w->banner();
    const TradeRecord r = w->rec(0);
    EXPECT_EQ(r.status, STATUS_CURRENT);
    EXPECT_EQ(r.order_id, orders[0].id);
    EXPECT_DOUBLE_EQ(r.ENTRY.num(), 100);
    EXPECT_DOUBLE_EQ(r.Stop_Loss, 90);
    ASSERT_EQ(live.market->orders().size(), 2u);
    EXPECT_EQ(live.market->orders()[1].status, "trigger pending");
    EXPECT_EQ(live.fake.count("POST", "/v2/orders"), 2);
    EXPECT_TRUE(unknown_entry_names(w->s()).empty());
    EXPECT_EQ(w->banner(), "");
  }
}

// Dhan's book as it stands when an entry's answer is lost: the order never arrived, and the book
// already holds a filled order of the day whose id shares the last 12 digits of the entry's own
// (one sent 1,000 s earlier, when those digits came round).
class LostBesideAnEarlierOrder final : public LegacyBroker {
 public:
  LostBesideAnEarlierOrder(std::shared_ptr<LegacyBroker> in, std::shared_ptr<fakes::FakeMarket> market)
      : in_(std::move(in)), market_(std::move(market)) {}
  std::string name() const override { return in_->name(); }
  nlohmann::json login(const Args& a) override { return in_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json&) override {
    const std::string tag = a.at("Tag");
    fakes::FakeMarket::Order earlier;
    earlier.id = "EARLIER1";
    earlier.tag = findable_tag(tag.substr(2));
    earlier.exchange = "NSE_FNO";
    earlier.token = "23450CE";
    earlier.symbol = "NIFTY26MAR23450CE";
    earlier.side = "BUY";
    earlier.type = "LIMIT";
    earlier.product = "INTRADAY";
    earlier.quantity = 75;
    earlier.price = 105;
    market_->place(earlier);
    sent_tag = tag;
    throw base::HttpError(base::HttpError::Kind::timeout, "Operation timed out after 20002 milliseconds", 28, true, 0);
  }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return in_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return in_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return in_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return in_->margin(h); }
  bool finds_by_tag() const override { return in_->finds_by_tag(); }
  std::string tag_of(const std::string& idx) const override { return in_->tag_of(idx); }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    return in_->order_by_tag(tag, sent_ns, h);
  }
  std::string sent_tag;

 private:
  std::shared_ptr<LegacyBroker> in_;
  std::shared_ptr<fakes::FakeMarket> market_;
};

// Dhan's correlation id carries the record's whole id (it fits Dhan's 25 characters): an entry
// whose answer is lost is never taken for an earlier order of the day that shares the last 12
// digits of its id. It ends unsent once the wait has passed.
TEST(UnknownEntry, ADhanEntryIsNeverTakenForAnEarlierOrderSharingItsIdsTail) {
  LiveDhan live("23450CE", 100.0);
  EntryWorld w;
  w.s().g.write([](ProcessData& pd) {
    pd.terminal_setting = "SL";
    pd.dff_restore_done = true;
  });
  w.price("23450CE", 100);
  w.engine->set_broker(live.broker, live.headers);
  auto lost = std::make_shared<LostBesideAnEarlierOrder>(live.broker, live.market);
  EntryDeps d = w.deps();
  d.broker = lost;
  d.headers = live.headers;
  w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
  w.service->fill_slice(
      w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  ASSERT_EQ(w.book().size(), 1u);
  const std::string tag = w.rec(0).order_tag;
  EXPECT_EQ(lost->sent_tag, tag);
  // "na" and the whole record id: letters and digits within Dhan's 25 characters.
  ASSERT_GT(tag.size(), 14u);
  EXPECT_LE(tag.size(), 25u);
  EXPECT_TRUE(is_findable_tag(tag));
  ASSERT_EQ(live.market->orders().size(), 1u);
  EXPECT_EQ(live.market->orders()[0].status, "complete");
  ASSERT_TRUE(w.eventually([&] { return live.fake.count("GET", "/v2/orders") >= 2; }));
  EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
  EXPECT_EQ(w.rec(0).entry_state, ENTRY_SENDING);
  EXPECT_EQ(w.rec(0).order_id, "");
  w.clock->advance(ORDER_ARRIVAL_WAIT);
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }, std::chrono::seconds(20)));
  EXPECT_EQ(w.rec(0).EXIT_TYPE, "Cancelled");
  EXPECT_EQ(w.rec(0).order_id, "");
  EXPECT_EQ(live.market->orders().size(), 1u);
}

// Dhan's book as a relay that drops its answers leaves it: every look-up by tag fails while `down`.
class BookDown final : public LegacyBroker {
 public:
  BookDown(std::shared_ptr<LegacyBroker> in, std::shared_ptr<std::atomic<bool>> down)
      : in_(std::move(in)), down_(std::move(down)) {}
  std::string name() const override { return in_->name(); }
  nlohmann::json login(const Args& a) override { return in_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override { return in_->place_order(a, h); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return in_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return in_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return in_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return in_->margin(h); }
  bool finds_by_tag() const override { return in_->finds_by_tag(); }
  std::string tag_of(const std::string& idx) const override { return in_->tag_of(idx); }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    ++looked;
    if (down_->load()) throw std::runtime_error("the order book read failed: connection reset by peer");
    return in_->order_by_tag(tag, sent_ns, h);
  }
  std::atomic<int> looked{0};

 private:
  std::shared_ptr<LegacyBroker> in_;
  std::shared_ptr<std::atomic<bool>> down_;
};

// A Dhan entry filled at the broker with its answer lost, while the broker's book cannot be read:
// from the first failed look-up it is the standing alarm and an entry of unknown outcome, in the
// running program and from the book after a restart, however long the reads fail; it is never
// taken for "never arrived". Once a read finds it, it is armed and the alarm goes.
TEST(UnknownEntry, AnEntryWhoseBookCannotBeReadIsAnAlarmUntilFoundAcrossARestart) {
  const std::string alarm =
      "!! ORDER STATUS UNKNOWN - NIFTY 23450 CE its outcome is not known yet: the broker cannot be read - if it "
      "filled, it has no stop !!";
  LiveDhan live("23450CE", 100.0);
  auto down = std::make_shared<std::atomic<bool>>(true);
  std::string book;
  {
    EntryWorld w;
    w.s().g.write([](ProcessData& pd) {
      pd.terminal_setting = "SL";
      pd.dff_restore_done = true;
    });
    w.price("23450CE", 100);
    w.engine->set_broker(std::make_shared<BookDown>(live.broker, down), live.headers);
    EntryDeps d = w.deps();
    d.broker = std::make_shared<AnswerHeld>(live.broker, false);
    d.headers = live.headers;
    w.service = std::make_unique<EntryService>(w.s(), *w.engine, std::move(d));
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    ASSERT_EQ(live.market->orders().size(), 1u);
    EXPECT_EQ(live.market->orders()[0].status, "complete");  // the position is held, with no stop
    ASSERT_TRUE(w.eventually([&] { return w.rec(0).book_unread; }));
    EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
    EXPECT_EQ(standing_alarm(w.s()), alarm);
    EXPECT_EQ(unknown_entry_names(w.s()), std::vector<std::string>{"NIFTY 23450 CE"});
    ASSERT_TRUE(w.eventually([&] { return w.banner() == alarm; })) << w.banner();
    // Saved with the mark: the file on disk holds the alarm.
    book = read_file(w.s().book_path());
  }
  ASSERT_EQ(decode_book(book).size(), 1u);
  EXPECT_TRUE(decode_book(book)[0].book_unread);

  EntryWorld w;
  w.s().g.write([](ProcessData& pd) { pd.terminal_setting = "SL"; });
  auto api = std::make_shared<BookDown>(live.broker, down);
  w.engine->set_broker(api, live.headers);
  w.price("23450CE", 100);
  for (TradeRecord& r : decode_book(book)) w.add(std::move(r));
  // From the book, before any read.
  EXPECT_EQ(standing_alarm(w.s()), alarm);
  EXPECT_EQ(unknown_entry_names(w.s()).size(), 1u);
  w.s().restore(w.engine->restore_hooks([](const std::string&, const std::string&) {}));
  ASSERT_TRUE(w.eventually([&] { return w.banner() == alarm; })) << w.banner();
  // Long past the wait for an order to arrive, a failed read is still no "never arrived".
  w.clock->advance(2 * ORDER_ARRIVAL_WAIT);
  const int before = api->looked.load();
  ASSERT_TRUE(w.eventually([&] { return api->looked.load() >= before + 2; }));
  EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
  EXPECT_EQ(standing_alarm(w.s()), alarm);

  down->store(false);
  ASSERT_TRUE(w.eventually([&] { return !w.rec(0).sl_order.empty(); }, std::chrono::seconds(20))) << w.banner();
  EXPECT_EQ(w.rec(0).status, STATUS_CURRENT);
  EXPECT_FALSE(w.rec(0).book_unread);
  EXPECT_EQ(standing_alarm(w.s()), "");
  EXPECT_TRUE(unknown_entry_names(w.s()).empty());
  EXPECT_EQ(live.fake.count("POST", "/v2/orders"), 2);  // the entry once, and its stop
}

// Where nothing can look the order up, an entry of unknown outcome keeps its record and its
// banner, which comes back at every start. The TradeBook's Cancel Now cannot cancel it (its
// order's number is unknown): the watch ends "Check Broker", says the cancel was not made, and the
// alarm stands, across starts, until the trader marks it checked at the broker.
TEST(UnknownEntry, WithoutALookUpTheBannerComesBackAtEveryStartUntilCleared) {
  // The strike as the banner writes it is not what this test is about.
  const auto unknown_banner = [](const std::string& b) {
    return b.rfind("!! ORDER STATUS UNKNOWN - NIFTY 23450", 0) == 0 &&
           b.find(" CE its outcome is unknown: check the broker's order book; if it filled, it has no stop !!") !=
               std::string::npos;
  };
  std::string book;
  {
    EntryWorld w;
    w.s().g.write([](ProcessData& pd) { pd.dff_restore_done = true; });
    w.price("23450CE", 100);
    w.broker->script("place", Answer::sent());
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
    ASSERT_TRUE(w.eventually([&] { return unknown_banner(w.banner()); }));
    EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
    EXPECT_EQ(w.rec(0).entry_state, ENTRY_UNKNOWN);
    EXPECT_EQ(unknown_entry_names(w.s()), std::vector<std::string>{"NIFTY 23450 CE"});
    EXPECT_TRUE(w.engine->entries_awaited().empty());
    // It stays: raised again a minute later.
    w.clear_banner();
    w.clock->advance(UNKNOWN_ENTRY_REMIND_EVERY);
    ASSERT_TRUE(w.eventually([&] { return unknown_banner(w.banner()); }));
    EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
    w.s().save_dff();
    book = read_file(w.s().book_path());
  }
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    EntryWorld w;
    w.s().g.write([](ProcessData& pd) { pd.dff_restore_done = true; });
    restart(w, book);
    ASSERT_TRUE(w.eventually([&] { return unknown_banner(w.banner()); }));
    EXPECT_EQ(w.rec(0).status, STATUS_PENDING);
    EXPECT_EQ(unknown_entry_names(w.s()).size(), 1u);
    EXPECT_TRUE(w.broker->calls("place").empty());
    if (start == 2) {
      const std::string sent_at = w.rec(0).ENTRY_TIME;
      w.clock->advance(std::chrono::minutes(5));  // the clear comes later than the order went out
      w.clear_banner();
      w.s().dff.update(0, [](TradeRecord& r) { r.cancel_pending = true; });
      ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }));
      EXPECT_EQ(w.rec(0).EXIT_TYPE, "Check Broker");
      EXPECT_TRUE(w.rec(0).cancel_refused);
      EXPECT_FALSE(w.rec(0).broker_checked);
      EXPECT_EQ(unknown_entry_names(w.s()), std::vector<std::string>{"NIFTY 23450 CE"});
      EXPECT_TRUE(unknown_banner(standing_alarm(w.s()))) << standing_alarm(w.s());
      ASSERT_TRUE(w.eventually([&] { return !w.banner().empty(); }));
      EXPECT_EQ(w.banner().rfind("!! NOT CANCELLED - NIFTY 23450", 0), 0u) << w.banner();
      EXPECT_NE(w.banner().find("its order number is unknown"), std::string::npos) << w.banner();
      EXPECT_EQ(w.rec(0).ENTRY_TIME, sent_at);
      EXPECT_NE(w.s().time_text(), sent_at);
      book = read_file(w.s().book_path());  // saved as it ended
    }
  }
  {
    EntryWorld w;
    restart(w, book);
    EXPECT_EQ(w.rec(0).status, STATUS_FINISHED);
    EXPECT_FALSE(w.engine->watched(0));
    EXPECT_TRUE(unknown_banner(standing_alarm(w.s())));
    EXPECT_EQ(unknown_entry_names(w.s()).size(), 1u);
    // The trader checked the broker.
    w.s().dff.update(0, [](TradeRecord& r) { r.broker_checked = true; });
    EXPECT_EQ(standing_alarm(w.s()), "");
    EXPECT_TRUE(unknown_entry_names(w.s()).empty());
    w.s().save_dff();
    book = read_file(w.s().book_path());
  }
  EntryWorld w;
  restart(w, book);
  EXPECT_EQ(w.rec(0).status, STATUS_FINISHED);
  EXPECT_FALSE(w.engine->watched(0));
  EXPECT_EQ(standing_alarm(w.s()), "");
  EXPECT_EQ(w.banner(), "");
}

// A kill while the trader's exit was on its way through the trade's resting stop: the exit's
// reason was on disk before the order left, so the fill read at the next start closes the trade
// as that exit, at the broker's time of the fill, never as its stop at the time of the read.
TEST(KillDuringAnOrder, AnExitFilledWhileAwayKeepsItsReasonAndTheBrokersTime) {
  std::string book;
  {
    EngineWorld w(false);
    w.s().g.write([](ProcessData& d) { d.dff_restore_done = true; });
    w.price("T1", 101);
    TradeRecord r = w.option();
    r.sl_order = "S1";
    const std::size_t i = w.add(r);
    w.s().dff.update(i, [](TradeRecord& x) { x.sqf = true; });  // the trader's Exit, not yet saved
    w.broker->otherwise("query", Answer::open());
    w.broker->during([&](const Call& call) {
      if (call.kind == "modify" && book.empty()) book = read_file(w.s().book_path());
    });
    auto watch = w.watch(i);
    w.engine->monitor_pass(watch);
  }
  ASSERT_FALSE(book.empty());
  EngineWorld w(false);
  w.price("T1", 101);
  w.clock->advance(std::chrono::minutes(7));  // the restart reads the fill long after it happened
  w.broker->otherwise(
      "query",
      Answer::with({{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", 100.35}, {"filltime", "2026-03-19 10:15:42"}}));
  w.broker->otherwise("modify", Answer::refused());  // the order has filled: no change is taken
  restart(w, book);
  ASSERT_TRUE(w.eventually([&] { return w.rec(0).status == STATUS_FINISHED; }));
  EXPECT_EQ(w.rec(0).EXIT_TYPE, "Exit Clicked");
  EXPECT_EQ(w.rec(0).Exit_Time, "10:15:42");
  EXPECT_NE(w.s().time_text(), "10:15:42");
  EXPECT_EQ(w.rec(0).EXIT, Value::of(100.35));
  EXPECT_TRUE(w.broker->calls("place").empty());
  for (const Call& c : w.broker->calls("modify")) EXPECT_EQ(arg_of(c, "OrderNO"), "S1");
}

// A live trade filled just before a close is not left at the broker without its stop: from the
// start of its monitor until its resting orders are placed it counts as an order call the close
// waits for.
TEST(CloseDuringALiveEntry, TheCloseWaitsForAFilledTradesStopToBePlaced) {
  {
    EngineWorld w(false, "SL");
    w.sleeper->real_pause = std::chrono::seconds(30);  // the monitor stays in its first pause
    w.price("T1", 100);
    const std::size_t i = w.add(w.option("BUY", false));
    ASSERT_TRUE(w.engine->start_monitor(i));
    EXPECT_EQ(w.s().broker_calls_in_flight(), 1u);
    EXPECT_FALSE(w.s().wait_broker_calls(std::chrono::milliseconds(1)));
    // A monitor that ends unarmed (the process stopping) lets the close go.
    w.s().stop();
    EXPECT_TRUE(w.s().wait_broker_calls(std::chrono::seconds(10)));
  }
  {
    EngineWorld w(false, "SL");
    w.price("T1", 100);
    w.broker->otherwise("place", Answer::placed("S1"));
    const std::size_t i = w.add(w.option("BUY", false));
    ASSERT_TRUE(w.engine->start_monitor(i));
    EXPECT_TRUE(w.s().wait_broker_calls(std::chrono::seconds(10)));
    EXPECT_EQ(w.rec(i).sl_order, "S1");
  }
  // A trade whose stop is placed, and a paper one, hold nothing.
  for (const bool paper : {false, true}) {
    EngineWorld w(paper, "SL");
    w.price("T1", 100);
    ASSERT_TRUE(w.engine->start_monitor(w.add(w.option("BUY", !paper))));
    EXPECT_EQ(w.s().broker_calls_in_flight(), 0u);
  }
}

TEST(CloseDuringALiveEntry, TheCloseWaitsForThePlacementToBeInTheBook) {
  EntryWorld w;
  w.price("23450CE", 100);
  EXPECT_TRUE(w.s().wait_broker_calls(std::chrono::milliseconds(0)));  // nothing out: no wait
  // The broker holds the placement until the close has started waiting.
  std::promise<void> waiting;
  std::shared_future<void> go = waiting.get_future().share();
  std::atomic<bool> in_call{false};
  w.broker->during([&](const Call& c) {
    if (c.kind != "place") return;
    in_call = true;
    go.wait();
  });
  w.broker->script("place", Answer::placed("E1"));
  w.broker->otherwise("query", Answer::filled(100.5));
  std::thread entry([&] {
    w.service->fill_slice(
        w.slice(), [] { return EntryWorld::stops(20, 10); }, {}, w.status());
  });
  ASSERT_TRUE(w.eventually([&] { return in_call.load(); }));
  EXPECT_EQ(w.s().broker_calls_in_flight(), 1u);
  // A close that cannot wait long enough says so; the book then holds the slice as being sent.
  EXPECT_FALSE(w.s().wait_broker_calls(std::chrono::milliseconds(1)));
  EXPECT_EQ(w.rec(0).entry_state, ENTRY_SENDING);
  EXPECT_NE(w.folder.log("scalper_error.log").find("still in flight"), std::string::npos);
  // Once the reply is in, the wait ends with the order's number in the book.
  waiting.set_value();
  EXPECT_TRUE(w.s().wait_broker_calls(std::chrono::seconds(10)));
  EXPECT_EQ(w.rec(0).order_id, "E1");
  entry.join();
}

TEST(RestartDuringASplit, EverySaveHoldsTheWholeQuantityAndTheRestWaitsForThePart) {
  Saves saves;
  {
    EngineWorld w(false);
    w.price("T1", 101.23);
    TradeRecord r = w.option();
    r.QTY = 125;
    r.sl_order = "S1";
    r.half_exit = true;
    const std::size_t i = w.add(r);
    saves.watch(w);
    w.broker->otherwise("query", Answer::open());
    auto watch = w.watch(i);
    w.engine->monitor_pass(watch);
  }
  ASSERT_FALSE(saves.at.empty());
  for (const auto& [kind, book] : saves.at) {
    SCOPED_TRACE("killed at a " + kind + " call");
    const std::vector<TradeRecord> saved = decode_book(book);
    std::int64_t open_units = 0;
    for (const TradeRecord& rec : saved) {
      if (rec.status == STATUS_CURRENT) open_units += rec.QTY;
    }
    EXPECT_EQ(open_units, 125);
    // Restored, the rest places no resting order of its own while the part is still open.
    EngineWorld w(false);
    w.price("T1", 101.23);
    w.broker->otherwise("query", Answer::open());
    for (TradeRecord& rec : decode_book(book)) w.add(std::move(rec));
    auto rest = w.watch(1);
    EXPECT_EQ(w.engine->monitor_pass(rest), Pass::go_on);
    EXPECT_TRUE(w.broker->calls("place").empty());
  }
}

}  // namespace
}  // namespace velmora::standalone::test
