// The Option Chain's E over the real Home window, Live at a scripted Dhan: an E pressed while the
// B it follows is still being confirmed exits the trade that entry opens, and one on an entry whose
// outcome is lost never writes it off.
#include "held_calls.h"
#include "home_fixture.h"
#include "standalone/engine/alarms.h"
#include "standalone/ui/option_chain.h"

#include <QPushButton>
#include <QTest>

namespace velmora::standalone::test {
namespace {

// The chain at a scripted Dhan over the real Home window, its buy and exit buttons of one strike.
struct ChainWorld {
  HomeToolsWorld w;
  QPushButton* buy = nullptr;
  QPushButton* exit = nullptr;
  ChainWorld() {
    w.s().set_account("Dhan", "C1", false);
    LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);
    prices["NIFTY"] = {"22400", "22450", "22500"};
    w.s().GSTRIKE.replace(GS_PRICES, prices);
    w.home->show();
    w.form().qty->setText("1");
    w.home->switch_to("optionChainInterface");
    for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
      if (b->text() == "B" && b->isVisibleTo(w.home.get())) buy = b;
    if (!buy) return;
    const QString bucket = buy->property("ID").toStringList().value(3);
    for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
      if (b->text() == "E" && b->property("ID").toString() == bucket) exit = b;
  }
};

TEST(ChainExit, AnEPressedWhileItsEntryIsConfirmedExitsTheTradeItOpens) {
  ChainWorld c;
  auto& w = c.w;
  ASSERT_NE(c.buy, nullptr);
  ASSERT_NE(c.exit, nullptr);

  // The entry's first read at the broker is held until the E has been pressed.
  Hold hold;
  w.broker->during([stop = hold.stop()](const Call& call) {
    if (call.kind == "query") stop();
  });
  w.broker->otherwise("query", Answer::filled(100.0));

  QTest::mouseClick(c.buy, Qt::LeftButton);
  ASSERT_TRUE(hold.reached());
  ASSERT_EQ(w.broker->calls("place").size(), 1u);
  QTest::mouseClick(c.exit, Qt::LeftButton);
  QTest::qWait(50);  // the press's own work runs before the broker answers
  hold.release();

  // The entry fills; the exit asked for meanwhile goes out and closes the trade.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.size() == 1 && w.rec(0).status == STATUS_FINISHED; }, 20000))
      << "status " << (w.s().dff.size() ? w.rec(0).status : std::string("none"));
  const auto places = w.broker->calls("place");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(arg_of(places[0], "OrderSide"), "B");
  EXPECT_EQ(arg_of(places[1], "OrderSide"), "S");
}

// An entry whose placement answer is lost at a broker whose book cannot be searched by tag stays
// watched as of unknown outcome whether its E came while it was sent or after: the E is no
// trader's clear, and an E on such an entry says what it cannot know.
TEST(ChainExit, AnEOnAnEntryWhoseAnswerIsLostKeepsItWatchedAndSaysSo) {
  for (const bool while_sent : {true, false}) {
    SCOPED_TRACE(while_sent ? "E while the placement is out" : "E once the outcome is unknown");
    ChainWorld c;
    auto& w = c.w;
    ASSERT_NE(c.buy, nullptr);
    ASSERT_NE(c.exit, nullptr);
    Hold hold(!while_sent);
    w.broker->during([stop = hold.stop()](const Call& call) {
      if (call.kind == "place") stop();
    });
    w.broker->script("place", Answer::sent());  // the request left; its answer never came
    const auto unknown = [&] { return w.s().dff.size() == 1 && entry_outcome_unknown(w.rec(0)); };

    QTest::mouseClick(c.buy, Qt::LeftButton);
    if (while_sent) {
      ASSERT_TRUE(hold.reached());
      QTest::mouseClick(c.exit, Qt::LeftButton);
      QTest::qWait(50);  // the exit's request is marked on the record being sent
      hold.release();
      ASSERT_TRUE(QTest::qWaitFor([&] { return w.banner().find("ORDER STATUS UNKNOWN") != std::string::npos; }, 10000))
          << "status " << w.rec(0).status << " " << w.rec(0).EXIT_TYPE;
    } else {
      ASSERT_TRUE(QTest::qWaitFor(unknown, 10000));
      QTest::mouseClick(c.exit, Qt::LeftButton);
      EXPECT_EQ(w.form().processLabel->text().toStdString(),
                "the entry of " + trade_name(w.rec(0)) +
                    ": its outcome is unknown: check the broker's order book; if it filled, it has no stop");
    }
    // Watched passes later it is still the unknown entry it was, its alarm up.
    QTest::qWait(300);
    EXPECT_TRUE(unknown()) << "status " << w.rec(0).status << " " << w.rec(0).EXIT_TYPE;
    EXPECT_NE(standing_alarm(w.s()).find("ORDER STATUS UNKNOWN"), std::string::npos);
    EXPECT_EQ(w.broker->calls("place").size(), 1u);
    EXPECT_TRUE(w.broker->calls("cancel").empty());
  }
}

// An E pressed before the chain's entry has reached its broker (the click's worker still sizing it)
// finds the entry in its bucket and exits the trade it opens, as the ticket's E does: at once after
// a B, and while a sell in capital mode waits for its SPAN margin.
TEST(ChainExit, AnEPressedBeforeItsEntryIsSizedExitsTheTradeItOpens) {
  for (const bool sell : {false, true}) {
    SCOPED_TRACE(sell ? "S sized by its SPAN margin" : "B, then E at once");
    ChainWorld c;
    auto& w = c.w;
    QPushButton* enter = c.buy;
    QPushButton* exit = c.exit;
    if (sell) {
      enter = exit = nullptr;
      for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
        if (b->text() == "S" && b->isVisibleTo(w.home.get())) enter = b;
      ASSERT_NE(enter, nullptr);
      const QString bucket = enter->property("ID").toStringList().value(3);
      for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
        if (b->text() == "E" && b->property("ID").toString() == bucket) exit = b;
      w.form().lots_cap->setChecked(true);
      w.form().qty->setText("100000");  // one lot at the SPAN margin of 100,000
    }
    ASSERT_NE(enter, nullptr);
    ASSERT_NE(exit, nullptr);
    Hold hold(!sell);
    w.on_span = hold.stop();
    w.broker->otherwise("query", Answer::filled(100.0));

    QTest::mouseClick(enter, Qt::LeftButton);
    if (sell) {
      ASSERT_TRUE(hold.reached());
    }
    QTest::mouseClick(exit, Qt::LeftButton);
    hold.release();

    ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.size() == 1 && w.rec(0).status == STATUS_FINISHED; }, 20000))
        << "status " << (w.s().dff.size() ? w.rec(0).status : std::string("none"));
    const auto places = w.broker->calls("place");
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(arg_of(places[0], "OrderSide"), sell ? "S" : "B");
    EXPECT_EQ(arg_of(places[1], "OrderSide"), sell ? "B" : "S");
    w.on_span = nullptr;
  }
}

// However long the entry's worker takes to size it (its SPAN margin's answer slow in coming), an E
// pressed meanwhile is not given up while the entry is still on its way: it exits the trade.
TEST(ChainExit, AnEWaitsForItsEntryHoweverLongItsSizingTakes) {
  ChainWorld c;
  auto& w = c.w;
  QPushButton* sell = nullptr;
  for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
    if (b->text() == "S" && b->isVisibleTo(w.home.get())) sell = b;
  ASSERT_NE(sell, nullptr);
  const QString bucket = sell->property("ID").toStringList().value(3);
  QPushButton* exit = nullptr;
  for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
    if (b->text() == "E" && b->property("ID").toString() == bucket) exit = b;
  ASSERT_NE(exit, nullptr);
  w.form().lots_cap->setChecked(true);
  w.form().qty->setText("100000");  // one lot at the SPAN margin of 100,000
  Hold hold;
  w.on_span = hold.stop();
  w.broker->otherwise("query", Answer::filled(100.0));

  QTest::mouseClick(sell, Qt::LeftButton);
  ASSERT_TRUE(hold.reached());
  QTest::mouseClick(exit, Qt::LeftButton);
  // Two minutes pass before the margin comes back, and the exit looks for its trade again meanwhile.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.sleeper->sleeps().empty(); }, 10000));
  w.clock->advance(std::chrono::minutes(2));
  const std::size_t looked = w.sleeper->sleeps().size();
  (void)QTest::qWaitFor([&] { return w.sleeper->sleeps().size() >= looked + 3; }, 2000);  // none once given up
  hold.release();

  ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.size() == 1 && w.rec(0).status == STATUS_FINISHED; }, 20000))
      << "status " << (w.s().dff.size() ? w.rec(0).status : std::string("none"));
  const auto places = w.broker->calls("place");
  ASSERT_EQ(places.size(), 2u);
  EXPECT_EQ(arg_of(places[0], "OrderSide"), "S");
  EXPECT_EQ(arg_of(places[1], "OrderSide"), "B");
  w.on_span = nullptr;
}

// An entry that ends before its first slice (its capital buys no lot) takes back the id it filed at
// the click: no E is left waiting for a record that will never come.
TEST(ChainExit, AnEntryEndedBeforeItsFirstSliceLeavesNothingInItsBucket) {
  ChainWorld c;
  auto& w = c.w;
  ASSERT_NE(c.buy, nullptr);
  const std::string bucket = c.exit->property("ID").toString().toStdString();
  w.form().lots_cap->setChecked(true);
  w.form().qty->setText("10");  // buys no lot at 100 a unit
  QTest::mouseClick(c.buy, Qt::LeftButton);
  const auto filed = [&] {
    return w.s().g.read([&](const ProcessData& d) {
      auto it = d.quick_en.find(bucket);
      return it == d.quick_en.end() ? std::size_t{0} : it->second.size();
    });
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return filed() == 0; }, 10000));
  EXPECT_EQ(w.s().dff.size(), 0u);
  EXPECT_TRUE(w.broker->calls("place").empty());
}

}  // namespace
}  // namespace velmora::standalone::test
