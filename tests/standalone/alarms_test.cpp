// What the Home window shows of dangers only the broker or the trader can settle: an entry whose
// outcome nothing can learn, a stop or exit of unknown fate, a cancel not confirmed. Over the whole
// Home window offscreen, as the program builds it.
#include "standalone/engine/alarms.h"
#include "held_calls.h"
#include "home_fixture.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/trade_window.h"
#include "ui/kit/message_box.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velmora::standalone::test {
namespace {

const char* const UNKNOWN_ALARM = "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!";
const char* const UNKNOWN_ENTRY_ALARM =
    "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE its outcome is unknown: check the broker's order book; if it filled, it "
    "has no stop !!";

// An entry whose answer was lost where nothing can look it up: Home counts it beside the open
// positions, never among them, and the close question names it and the cancel a finished trade left
// unconfirmed, for what they are; the close does not wait for either.
TEST(HomeAlarms, AnEntryOfUnknownOutcomeIsCountedApartAndTheCloseNamesWhatItLeaves) {
  HomeToolsWorld w(false);
  w.home->show();
  ui::MainWindow* ticket = w.home->ticket();
  ticket->tick_timer()->stop();
  TradeRecord lost = w.option();
  lost.status = STATUS_PENDING;
  lost.entry_state = ENTRY_SENDING;
  const std::size_t i = w.add(lost);
  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).entry_state == ENTRY_UNKNOWN; }, 10000));
  TradeRecord done = w.option();
  done.status = STATUS_FINISHED;
  done.cancel_unconfirmed = "S7";
  w.add(done);
  w.add(w.option());
  w.s().g.write([](ProcessData& d) { d.open_order = 1; });  // the main loop's count of open trades
  ticket->counter();
  EXPECT_EQ(w.form().positions->text(), "1 + 1 unknown");

  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  auto* left = question->findChild<QLabel*>("unsettledWork");
  ASSERT_NE(work, nullptr);
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(work->isHidden()) << work->text().toStdString();
  EXPECT_EQ(left->text().toStdString(),
            "Not settled at the broker: the entry of NIFTY 22500 CE: its outcome is unknown: check the broker's "
            "order book; if it filled, it has no stop; 1 cancel not confirmed (NIFTY 22500 CE order S7): the order "
            "may still be working - check the broker's order book. Closing does not wait for it.");
  question->accept();
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  EXPECT_NE(w.folder.log("scalper_error.log").find("not settled at the broker: the entry of NIFTY 22500 CE"),
            std::string::npos);
}

// A broker whose order book can be searched by tag, read while `down` fails; once it can be read,
// the order is there under "E5".
class BookReads final : public LegacyBroker {
 public:
  explicit BookReads(std::shared_ptr<LegacyBroker> in) : in_(std::move(in)) {}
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
    if (down) throw std::runtime_error("the order book read failed: connection reset by peer");
    return nlohmann::json{{"stat", "Ok"}, {"norenordno", "E5"}, {"status", "OPEN"}};
  }
  std::atomic<bool> down{true};

 private:
  std::shared_ptr<LegacyBroker> in_;
};

// An entry whose answer was lost while the broker's book cannot be read may have filled with no
// stop: from its first failed look-up Home counts it beside the open positions and the status line
// names it; once a read finds its order, both settle.
TEST(HomeAlarms, AnEntryWhoseBookCannotBeReadIsCountedAndNamedFromItsFirstFailedLookUp) {
  HomeToolsWorld w(false);
  auto api = std::make_shared<BookReads>(w.broker);
  w.engine->set_broker(api, {{"Authorization", "Bearer t"}});
  w.broker->otherwise("query", Answer::open());
  w.home->show();
  ui::MainWindow* ticket = w.home->ticket();
  ticket->tick_timer()->stop();
  ui::AlarmLine* line = w.home->alarm_line();
  TradeRecord sent = w.option();
  sent.status = STATUS_PENDING;
  sent.order_type = "LMT";
  sent.order_price = 105;
  sent.entry_state = ENTRY_SENDING;
  sent.order_tag = "na1234";
  sent.order_sent_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(w.clock->wall().time_since_epoch()).count();
  const std::size_t i = w.add(sent);
  w.s().g.write([](ProcessData& d) { d.open_order = 0; });
  ticket->counter();
  // A limit entry on its way is a waiting entry until its fate is read.
  EXPECT_EQ(w.form().positions->text(), "0 + 1 waiting");
  EXPECT_EQ(standing_alarm(w.s()), "");

  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).book_unread && !w.banner().empty(); }, 10000));
  ticket->counter();
  line->refresh();
  EXPECT_EQ(w.form().positions->text(), "0 + 1 unknown");
  EXPECT_EQ(line->text().toStdString(),
            "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE its outcome is not known yet: the broker cannot be read - if it "
            "filled, it has no stop !!");

  api->down = false;
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).order_id == "E5"; }, 10000));
  EXPECT_FALSE(w.rec(i).book_unread);
  w.s().g.write([](ProcessData& d) { d.refresh = 0; });
  ticket->counter();
  line->refresh();
  // Found resting at the broker: waiting, and no longer an alarm.
  EXPECT_EQ(w.form().positions->text(), "0 + 1 waiting");
  EXPECT_EQ(line->text(), "");
}

// A live limit entry resting at the broker may fill while the program is closed, and then has no
// stop until the next start: the close question names it, and the close neither waits for it nor
// cancels it.
TEST(HomeAlarms, TheCloseNamesAnEntryRestingAtTheBrokerAndLeavesItAsItStands) {
  HomeToolsWorld w(false);
  w.s().set_account("Dhan", "C1", false);
  w.home->show();
  w.home->ticket()->tick_timer()->stop();
  TradeRecord limit = w.option("BUY", false);
  limit.status = STATUS_PENDING;
  limit.order_type = "LMT";
  limit.order_price = 95;
  limit.order_id = "N7";
  limit.ENTRY = Value::of("");
  const std::size_t i = w.add(limit);
  w.price(limit.token, 100);
  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.broker->calls("query").empty(); }, 10000));

  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  auto* left = question->findChild<QLabel*>("unsettledWork");
  ASSERT_NE(work, nullptr);
  ASSERT_NE(left, nullptr);
  EXPECT_TRUE(work->isHidden()) << work->text().toStdString();
  EXPECT_EQ(left->text().toStdString(),
            "Not settled at the broker: 1 entry resting at the broker (NIFTY 22500 CE): if it fills while Pintrel "
            "is closed, it has no stop until the next start. Closing does not wait for it.");
  question->accept();
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  const TradeRecord after = w.rec(i);
  EXPECT_EQ(after.status, STATUS_PENDING);
  EXPECT_FALSE(after.cancel_pending);
  EXPECT_TRUE(w.broker->calls("cancel").empty());
  EXPECT_NE(w.folder.log("scalper_error.log").find("not settled at the broker: 1 entry resting at the broker"),
            std::string::npos);
}

// A live entry whose placement is still out when the close's wait runs out is named, in the line the
// close shows while it waits and in the log as it goes, with what it means.
TEST(HomeAlarms, AnEntryStillBeingPlacedWhenTheCloseGivesUpIsNamed) {
  // The placement's answer is held until the test ends (or fails).
  HeldEntryWorld held("place", false);
  auto& w = held.w;
  w.broker->otherwise("place", Answer::placed("E1"));
  w.broker->otherwise("query", Answer::filled(100));
  held.buy();
  ASSERT_TRUE(held.hold.reached());
  ASSERT_EQ(w.s().dff.size(), 1u);
  const std::string name = trade_name(w.rec(0));
  ASSERT_FALSE(name.empty());
  const std::string named = "1 entry (placing " + name + ")";

  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  ASSERT_NE(work, nullptr);
  EXPECT_NE(work->text().toStdString().find(named), std::string::npos) << work->text().toStdString();
  question->accept();
  EXPECT_TRUE(w.terminated.empty());
  const std::string line = w.home->closing_line()->text().toStdString();
  EXPECT_EQ(line.rfind("Closing: waiting for " + named, 0), 0u) << line;

  w.clock->advance(std::chrono::milliseconds(ui::HomeWindow::CLOSE_WAIT_MS));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.terminated.empty(); }, 10000));
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  EXPECT_NE(w.folder.log("scalper_error.log")
                .find("closing: the entry of " + name +
                      " is left unconfirmed - if it fills, it has no stop until the next start"),
            std::string::npos)
      << w.folder.log("scalper_error.log");
}

// An alarm about a position that may have no stop is the status line's resting text while its danger
// holds: shown at the first tick over a book that holds it (as at every start), back after a passing
// message is cleared, and gone at the tick after it is settled.
TEST(HomeAlarms, AnAlarmStaysWhileItsDangerHoldsAndComesBackAtEveryStart) {
  struct Case {
    const char* name;
    std::function<void(TradeRecord&)> danger, settle;
    const char* alarm;
  };
  const Case cases[] = {
      {"an entry of unknown outcome",
       [](TradeRecord& r) {
         r.status = STATUS_PENDING;
         r.entry_state = ENTRY_UNKNOWN;
       },
       [](TradeRecord& r) {  // the trader clears it from the TradeBook
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "Check Broker";
         r.entry_state.clear();
         r.broker_checked = true;
       },
       UNKNOWN_ENTRY_ALARM},
      {"an entry closed as Check Broker",
       [](TradeRecord& r) {
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "Check Broker";
       },
       [](TradeRecord& r) { r.broker_checked = true; }, UNKNOWN_ENTRY_ALARM},
      {"a cancel not confirmed",
       [](TradeRecord& r) {
         r.status = STATUS_FINISHED;
         r.cancel_unconfirmed = "T7";
       },
       [](TradeRecord& r) { r.cancel_unconfirmed.clear(); },
       "!! CANCEL NOT CONFIRMED - NIFTY 22500 CE order T7 may still be working - check the broker !!"},
      {"a stop of unknown fate", [](TradeRecord& r) { r.sl_unknown = true; },
       [](TradeRecord& r) { r.status = STATUS_FINISHED; }, UNKNOWN_ALARM},
      {"an exit of unknown fate", [](TradeRecord& r) { r.exit_unknown = true; },
       [](TradeRecord& r) { r.exit_unknown = false; }, UNKNOWN_ALARM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w(false);
    TradeRecord r = w.option();
    c.danger(r);
    const std::size_t i = w.add(r);
    // A start over a book that holds the danger.
    w.home->show();
    ui::MainWindow* ticket = w.home->ticket();
    ticket->tick_timer()->stop();
    ui::AlarmLine* alarm = w.home->alarm_line();
    alarm->refresh();
    EXPECT_EQ(alarm->text().toStdString(), c.alarm);
    EXPECT_TRUE(alarm->isVisible());
    // A passing message shows on the status line and is cleared; the alarm stays on its own line.
    QLabel* line = w.form().processLabel;
    w.s().g.write([](ProcessData& d) { d.refresh = 0; });
    line->setText("Exited");
    for (int tick = 0; tick < 20; ++tick) {
      ticket->counter();
      alarm->refresh();
      EXPECT_TRUE(alarm->isVisible()) << tick;
    }
    EXPECT_EQ(line->text(), "");
    EXPECT_EQ(alarm->text().toStdString(), c.alarm);
    EXPECT_EQ(standing_alarm(w.s()), c.alarm);
    // Settled: gone at the next look.
    w.s().dff.update(i, c.settle);
    alarm->refresh();
    EXPECT_EQ(alarm->text(), "");
    EXPECT_EQ(standing_alarm(w.s()), "");
  }
}

// An entry of NIFTY <strike> CE on its way whose fill no read can find, its exit on the record or not.
TradeRecord unread_entry(HomeToolsWorld& w, const char* strike, bool exit_asked) {
  TradeRecord r = w.option();
  r.STRIKE = Value::of(strike);
  r.status = STATUS_PENDING;
  r.order_type = "LMT";
  r.order_price = 105;
  r.market_entry = true;
  r.order_id = std::string("E") + strike;
  r.entry_state = ENTRY_CONFIRMING;
  r.book_unread = true;
  r.sqf = exit_asked;
  return r;
}

constexpr const char* NO_EXIT_WORDS =
    "its outcome is not known yet: the broker cannot be read - if it filled, it has no stop";
constexpr const char* EXIT_WORDS =
    "its fill is not read yet: Pintrel exits it once the fill is read - do not exit it at the broker";

// However many entries cannot be read, the alarm line names every one under one head with their
// count, those with no exit on their record (no stop and nothing to exit them) first, each group in
// book order, words they share said once; it stays so tick after tick.
TEST(HomeAlarms, EveryUnreadEntryIsNamedTheOneWithNoExitFirst) {
  struct Case {
    const char* name;
    bool older_exit, newer_exit;
    std::string line;
  };
  const Case cases[] = {
      {"the older one's exit on its record", true, false,
       std::string("!! ORDER STATUS UNKNOWN (2) - NIFTY 22600 CE ") + NO_EXIT_WORDS + "; NIFTY 22500 CE " +
           EXIT_WORDS + " !!"},
      {"neither exited", false, false,
       std::string("!! ORDER STATUS UNKNOWN (2) - NIFTY 22500 CE, NIFTY 22600 CE - each: ") + NO_EXIT_WORDS + " !!"},
      {"both exited", true, true,
       std::string("!! ORDER STATUS UNKNOWN (2) - NIFTY 22500 CE, NIFTY 22600 CE - each: ") + EXIT_WORDS + " !!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w(false);
    w.s().set_account("Dhan", "C1", false);
    w.add(unread_entry(w, "22500", c.older_exit));
    w.add(unread_entry(w, "22600", c.newer_exit));
    w.home->show();
    ui::MainWindow* ticket = w.home->ticket();
    ticket->tick_timer()->stop();
    w.s().g.write([](ProcessData& d) {
      d.refresh = 0;
      d.open_order = 0;
    });
    ui::AlarmLine* alarm = w.home->alarm_line();
    for (int tick = 0; tick < 12; ++tick) {
      ticket->counter();
      alarm->refresh();
      ASSERT_EQ(alarm->text().toStdString(), c.line) << "tick " << tick;
      ASSERT_TRUE(alarm->isVisible()) << "tick " << tick;
    }
    EXPECT_EQ(w.form().positions->text(), "0 + 2 unknown");
  }
}

// The close question names each entry in the very words of its alarm on the alarm line: never "if
// it filled, it has no stop" of an entry whose exit is on its record.
TEST(HomeAlarms, TheCloseQuestionSaysOfEachEntryWhatItsAlarmSays) {
  struct Case {
    const char* name;
    std::function<void(TradeRecord&)> make;
    const char* head;
    const char* words;
  };
  const Case cases[] = {
      {"unread, its exit on the record", [](TradeRecord& r) { r.sqf = true; }, "ORDER STATUS UNKNOWN", EXIT_WORDS},
      {"unread, cancel asked", [](TradeRecord& r) { r.cancel_pending = true; }, "ORDER STATUS UNKNOWN", EXIT_WORDS},
      {"unread, nothing asked", [](TradeRecord&) {}, "ORDER STATUS UNKNOWN", NO_EXIT_WORDS},
      {"of unknown outcome",
       [](TradeRecord& r) {
         r.book_unread = false;
         r.entry_state = ENTRY_UNKNOWN;
       },
       "ORDER STATUS UNKNOWN", "its outcome is unknown: check the broker's order book; if it filled, it has no stop"},
      {"part filled while the rest works",
       [](TradeRecord& r) {
         r.book_unread = false;
         r.entry_state.clear();
         r.QTY = 75;
         r.part_filled = true;
         r.held_qty = 25;
       },
       "PART FILLED",
       "25 of 75 units filled and held with no stop while the rest works - Exit All exits them and cancels the "
       "rest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w(false);
    w.s().set_account("Dhan", "C1", false);
    TradeRecord r = unread_entry(w, "22500", false);
    c.make(r);
    w.add(r);
    w.home->show();
    ui::MainWindow* ticket = w.home->ticket();
    ticket->tick_timer()->stop();
    w.s().g.write([](ProcessData& d) { d.refresh = 0; });
    ticket->counter();
    ui::AlarmLine* alarm = w.home->alarm_line();
    alarm->refresh();
    EXPECT_EQ(alarm->text().toStdString(), std::string("!! ") + c.head + " - NIFTY 22500 CE " + c.words + " !!");
    w.home->close();
    auto* question = w.home->close_question();
    ASSERT_NE(question, nullptr);
    auto* left = question->findChild<QLabel*>("unsettledWork");
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->text().toStdString(), std::string("Not settled at the broker: the entry of NIFTY 22500 CE: ") +
                                              c.words + ". Closing does not wait for it.");
    question->reject();
  }
}

// Whether a label showing exactly `text` is in view in `window`.
bool in_view(const QWidget* window, const std::string& text) {
  for (const QLabel* l : window->findChildren<QLabel*>())
    if (l->isVisible() && l->text().toStdString() == text) return true;
  return false;
}

// Whatever note the status line holds (one that stands while its state lasts included) and
// whichever trading page is shown, an alarm whose danger holds stays in view.
TEST(HomeAlarms, TheStandingAlarmIsInViewWhateverNoteStandsAndOnEveryTradingPage) {
  struct Case {
    const char* name;
    std::function<void(HomeToolsWorld&)> act;
    const char* note;  // what the status line holds meanwhile (nullptr: not looked at)
    // The window the trader looks at: the main window unless said.
    std::function<QWidget*(HomeToolsWorld&)> window = [](HomeToolsWorld& w) -> QWidget* { return w.home.get(); };
  };
  const Case cases[] = {
      {"CE&PE selected",
       [](HomeToolsWorld& w) {
         QTest::mouseClick(w.form().cepe, Qt::LeftButton);
         QTest::mouseClick(w.form().cepe, Qt::LeftButton);
       },
       ui::MSG_BOTH_OPTIONS},
      {"Update refused",
       [](HomeToolsWorld& w) {
         QTest::mouseClick(w.form().advanced_btn, Qt::LeftButton);
         w.form().glob->click();
         w.s().g.write([](ProcessData& d) { d.currentSum = -900; });
         w.form().loss->setText("840");
         QTest::mouseClick(w.form().updateButton, Qt::LeftButton);
       },
       "Enter Value > 900.00 in L"},
      {"the Option Chain page", [](HomeToolsWorld& w) { w.home->switch_to("optionChainInterface"); }, nullptr},
      {"the TradeBook window", [](HomeToolsWorld& w) { w.home->switch_to("tradeInterface"); }, nullptr,
       [](HomeToolsWorld& w) -> QWidget* { return w.tools->tradebook(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HomeToolsWorld w(false);
    TradeRecord r = w.option();
    r.sl_unknown = true;  // a stop of unknown fate
    w.add(r);
    w.home->show();
    ui::MainWindow* ticket = w.home->ticket();
    ticket->tick_timer()->stop();
    c.act(w);
    for (int round = 0; round < 3; ++round) {
      for (int tick = 0; tick < 8; ++tick) ticket->counter();
      QTest::qWait(600);  // a look at the book on the window's own timers
      QWidget* window = c.window(w);
      ASSERT_NE(window, nullptr);
      EXPECT_TRUE(in_view(window, UNKNOWN_ALARM)) << "after " << (round + 1) * 8 << " ticks";
      if (c.note) {
        EXPECT_EQ(w.form().processLabel->text().toStdString(), c.note);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::standalone::test
