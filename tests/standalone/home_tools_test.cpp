// The Home window with its entries, exits, strip and TradeBook plugged in, as the program builds
// it: a press of the ticket's buttons reaches the trade engine and the book.
#include "standalone/ui/home_tools.h"
#include "home_fixture.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/config.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/option_chain.h"
#include "standalone/ui/settings_page.h"
#include "standalone/ui/strip.h"
#include "standalone/ui/ticket.h"
#include "standalone/ui/trade_window.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/message_box.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/layout/settingwindow_ui.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableWidget>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

TEST(HomeTools, ButtonsOfTheTicketEnterExitAndOpenTheTradeBook) {
  HomeToolsWorld w;
  w.home->show();
  w.form().qty->setText("1");

  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.with_status(STATUS_CURRENT).empty(); }, 10000))
      << w.form().processLabel->text().toStdString();
  const TradeRecord open = w.with_status(STATUS_CURRENT).front();
  EXPECT_EQ(open.BUY_SELL, "BUY");
  EXPECT_EQ(open.CE_PE, "CE");
  // One lot of the day's files.
  EXPECT_EQ(open.QTY, w.s().g.read([](const ProcessData& d) { return d.lotsize.at("NIFTY"); }));

  // The TradeBook tab opens the TradeBook over the same book and goes back to Home.
  w.home->switch_to("tradeInterface");
  ASSERT_NE(w.tools->tradebook(), nullptr);
  w.tools->tradebook()->trade_updater();
  EXPECT_EQ(w.tools->tradebook()->table()->rowCount(), 1);
  w.home->switch_to("tradeInterface");  // a second click leaves one TradeBook
  QTest::qWait(1);
  int shown = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (qobject_cast<ui::TradeWindow*>(top) && top->isVisible()) ++shown;
  EXPECT_EQ(shown, 1);

  // A level typed into the strip's box and applied with Return reaches the trade, and the strip
  // goes on refreshing afterwards.
  w.s().g.write([](ProcessData& d) { d.open_order = 1; });  // the main loop's count
  w.tools->strip().pass();
  w.form().rt_tr_inp->setFocus();
  w.form().rt_tr_inp->clear();
  QTest::keyClicks(w.form().rt_tr_inp, "120");
  QTest::keyClick(w.form().rt_tr_inp, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.copy(0).Target == 120.0; }, 5000))
      << w.form().processLabel->text().toStdString();
  EXPECT_TRUE(w.home->ticket()->strip_timer()->isActive());
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.tools->strip().refreshing(); }, 5000));

  QTest::mouseClick(w.form().exitButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).empty(); }, 10000))
      << w.form().processLabel->text().toStdString();
  EXPECT_EQ(w.with_status(STATUS_FINISHED).size(), 1u);
}

TEST(HomeTools, TheGlobalExitCardsFollowTheirTickBoxesFromTheStart) {
  HomeToolsWorld w;
  // The enable rules ran once the hooks were filled: the cards start disabled.
  EXPECT_FALSE(w.form().profit->isEnabled());
  EXPECT_FALSE(w.form().under_profit->isEnabled());
  w.form().glob->setChecked(true);
  EXPECT_TRUE(w.form().profit->isEnabled());
  EXPECT_TRUE(w.form().updateButton->isEnabled());
}

// Equity has a search line in place of the strike box: its price line follows the script typed
// there, Enter (and its key) trades that script, and a fill reading the ticket's exit settings finds
// no strike box either.
TEST(HomeTools, EnterInEquityTradesTheScriptOfTheSearchLine) {
  HomeToolsWorld w;
  w.home->show();
  w.home->settings()->segment_box()->setCurrentText("Equity");
  ASSERT_EQ(w.form().symbol->currentText(), "NSE");
  ASSERT_NE(w.home->ticket()->search_box(), nullptr);
  EXPECT_EQ(w.form().strike, nullptr);
  // No script yet: the price line has no price to show, not the option's left from before.
  w.home->ticket()->counter();
  EXPECT_EQ(w.form().LTP->text().toStdString(), "(LTP: --)");
  w.price("2885", 2500);
  w.form().qty->setText("3");
  w.home->ticket()->search_box()->setText("RELIANCE");
  w.home->ticket()->counter();
  EXPECT_EQ(w.form().LTP->text().toStdString(), "(LTP: 2500)");

  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.with_status(STATUS_CURRENT).empty(); }, 10000))
      << w.form().processLabel->text().toStdString();
  const TradeRecord open = w.with_status(STATUS_CURRENT).front();
  EXPECT_EQ(open.SYMBOL, "NSE");
  EXPECT_EQ(as_held(open.STRIKE), "RELIANCE");
  EXPECT_EQ(open.tradingsymbol, "RELIANCE-EQ");
  EXPECT_EQ(open.token, "2885");
  EXPECT_EQ(open.QTY, 3);
  EXPECT_DOUBLE_EQ(open.ENTRY.num(), 2500);
}

// The expiry chosen on Settings is the one the ticket shows and the one every entry trades: the
// ticket's Enter and the chain's B both take the later expiry's contract.
TEST(HomeTools, EntriesTradeTheExpiryChosenOnSettings) {
  HomeToolsWorld w;
  w.home->show();
  w.home->settings()->form().comboBox_2->setCurrentText("2026-03-19");
  ASSERT_EQ(w.s().g.read([](const ProcessData& d) { return d.current_expiry.at("NIFTY"); }), "2026-03-19");
  const auto expiry_of = [&](const std::string& token) {
    for (const auto& e : w.market->all_scripts)
      for (const auto& r : e.options)
        if (r.record.token == token) return r.expiry;
    return std::string("none");
  };
  w.form().qty->setText("1");
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 1; }, 10000))
      << w.form().processLabel->text().toStdString();
  TradeRecord r = w.with_status(STATUS_CURRENT).back();
  EXPECT_EQ(expiry_of(r.token), "2026-03-19");
  EXPECT_DOUBLE_EQ(r.ENTRY.num(), 200);

  QPushButton button;
  button.setProperty("ID", QStringList{"PE", "BUY", "22500", "pe_buy"});
  w.tools->entries().opt_entered(&button);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 2; }, 10000))
      << w.form().processLabel->text().toStdString();
  r = w.with_status(STATUS_CURRENT).back();
  EXPECT_EQ(r.CE_PE, "PE");
  EXPECT_EQ(expiry_of(r.token), "2026-03-19");

  // The TradeBook names the expiry each trade trades.
  w.home->switch_to("tradeInterface");
  ASSERT_NE(w.tools->tradebook(), nullptr);
  w.tools->tradebook()->trade_updater();
  EXPECT_EQ(w.tools->tradebook()->table()->item(0, 1)->text(), "NIFTY 19MAR26");
}

// A quantity that needs more orders at the freeze limit than are placed at once is refused with
// its sentence before anything is placed, for a market entry and for a waiting limit entry.
TEST(HomeTools, AQuantityOfTooManyOrdersIsRefusedWithItsSentence) {
  for (const char* kind : {"MARKET", "LIMIT"}) {
    SCOPED_TRACE(kind);
    HomeToolsWorld w;
    w.home->show();
    w.form().mkt_lmt_box->setCurrentText(kind);
    w.form().order_price->setText("95");
    w.form().qty->setText("1000000");
    QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.form().processLabel->text().isEmpty(); }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.tools->entries().idle(); }, 10000));
    EXPECT_TRUE(w.form().processLabel->text().startsWith("Quantity ")) << w.form().processLabel->text().toStdString();
    EXPECT_TRUE(w.form().processLabel->text().endsWith("at most 100 are placed at once."))
        << w.form().processLabel->text().toStdString();
    EXPECT_EQ(w.s().dff.size(), 0u);
  }
}

// A flip of a limit trade re-enters as a waiting entry once, however often it is pressed; a
// square-off while the re-entry waits for its price drops it with a line.
TEST(HomeTools, AFlipIntoAWaitingEntryReEntersOnceAndNeverAcrossASquareOff) {
  for (const bool square_off : {false, true}) {
    SCOPED_TRACE(square_off ? "square-off" : "two presses");
    HomeToolsWorld w(false);
    w.home->show();
    const legacy::brokerapi::OptionMapEntry* nifty = nullptr;
    for (const auto& e : w.market->all_scripts)
      if (e.key == "NIFTY") nifty = &e;
    ASSERT_NE(nifty, nullptr);
    TradeRecord old = w.option();
    for (const auto& o : nifty->options)
      if (o.expiry == "2026-03-12" && o.strike == 22500 && o.type == "CE") old.token = o.record.token;
    ASSERT_FALSE(old.token.empty());
    old.STRIKE = Value::of(22500.0);
    old.order_type = "LMT";
    old.max_qty = 1800;
    const auto i = w.add(old);
    w.form().order_price->setText("105");  // the sell's limit, above the last price

    w.hold_pauses();  // the re-entries wait for the contract's price
    w.tools->entries().flip(old.idx, false, false);
    w.tools->entries().flip(old.idx, false, false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.latched_threads >= 2; }, 10000));
    if (square_off) exit_all(w.s(), false);
    w.price(old.token, 100);
    w.release();
    w.s().dff.update(i, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.tools->entries().idle(); }, 10000));
    const auto waiting = w.with_status(STATUS_PENDING);
    if (square_off) {
      EXPECT_TRUE(waiting.empty());
      // The line reaches the ticket through the window's event queue, after the worker is done.
      EXPECT_TRUE(QTest::qWaitFor([&] { return w.form().processLabel->text() == FLIP_SQUARED_OFF_TEXT; }, 10000))
          << w.form().processLabel->text().toStdString();
    } else {
      ASSERT_EQ(waiting.size(), 1u) << w.form().processLabel->text().toStdString();
      EXPECT_EQ(waiting[0].BUY_SELL, "SELL");
      EXPECT_EQ(waiting[0].order_price, 105);
    }
  }
}

// A double click: the second press comes while the first entry is still being placed, and opens
// no second trade; Exit likewise closes the newest trade and leaves the next one open.
TEST(HomeTools, ASecondPressWhileTheFirstRunsDoesNothing) {
  HomeToolsWorld w(false);
  w.home->show();
  w.form().qty->setText("1");
  const std::string token = w.s().g.read([](const ProcessData& d) { return d.searchttoken; });
  ASSERT_FALSE(token.empty());
  w.hold_pauses();  // the entry waits for its price
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.latched_threads > 0; }, 10000));
  EXPECT_TRUE(w.tools->entries().entering(0));
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  QTest::keyClick(w.home->ticket(), Qt::Key_Z);
  w.price(token, 100);
  w.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tools->entries().entering(0); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.tools->entries().idle(); }, 10000));
  EXPECT_EQ(w.with_status(STATUS_CURRENT).size(), 1u);
  // Once placed, the next press enters again.
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 2; }, 10000));

  // A chain button likewise: its second press comes while the first fill still waits for the
  // ticket's exit fields (no event is handled in between).
  QPushButton chain;
  chain.setProperty("ID", QStringList{"CE", "BUY", "22450", "ce_buy"});
  w.tools->entries().opt_entered(&chain);
  w.tools->entries().opt_entered(&chain);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tools->entries().chain_entering(&chain); }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.tools->entries().idle(); }, 10000));
  EXPECT_EQ(w.with_status(STATUS_CURRENT).size(), 3u);

  w.hold_pauses();  // the three monitors pause between passes: the first exit stays under way
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.latched_threads >= 3; }, 10000));
  QTest::mouseClick(w.form().exitButton, Qt::LeftButton);
  QTest::mouseClick(w.form().exitButton, Qt::LeftButton);
  const auto open = w.with_status(STATUS_CURRENT);
  ASSERT_EQ(open.size(), 3u);
  EXPECT_FALSE(open[0].sqf);
  EXPECT_FALSE(open[1].sqf);
  EXPECT_TRUE(open[2].sqf);
  w.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 2; }, 10000));
  for (const auto& r : w.with_status(STATUS_CURRENT)) EXPECT_FALSE(r.sqf);
}

// A double click is one press even when the first press's action has already returned (a Paper
// fill, or a quick broker): Qt hands the second press over as a double-click event.
TEST(HomeTools, ADoubleClickIsOnePress) {
  HomeToolsWorld w;
  LadderTable prices = *w.s().GSTRIKE.get(GS_PRICES);  // the chain's rows
  prices["NIFTY"] = {"22400", "22450", "22500"};
  w.s().GSTRIKE.replace(GS_PRICES, prices);
  w.home->show();
  w.form().qty->setText("1");
  auto& entries = w.tools->entries();
  // The first press, its action run to the end, then the second half of the double click.
  const auto double_click = [](QWidget* b, const std::function<bool()>& done) {
    QTest::mouseClick(b, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(done, 10000));
    QTest::mouseDClick(b, Qt::LeftButton);
    QTest::mouseRelease(b, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(done, 10000));
  };
  const auto open = [&] { return w.with_status(STATUS_CURRENT).size(); };

  w.home->switch_to("optionChainInterface");
  QPushButton* chain_buy = nullptr;
  for (auto* b : w.home->option_chain()->findChildren<QPushButton*>())
    if (b->text() == "B" && b->isVisibleTo(w.home.get())) chain_buy = b;
  ASSERT_NE(chain_buy, nullptr);
  double_click(chain_buy, [&] { return entries.idle() && !entries.chain_entering(chain_buy) && open() > 0; });
  EXPECT_EQ(open(), 1u) << "the chain's B";

  w.home->switch_to("homeInterface");
  double_click(w.form().entryButton, [&] { return entries.idle() && !entries.entering(0) && open() > 1; });
  EXPECT_EQ(open(), 2u) << "Enter";

  // Each exit is done once its trade has left the open ones.
  double_click(w.form().exitButton, [&] {
    const auto now = w.with_status(STATUS_CURRENT);
    return now.size() < 2 && std::none_of(now.begin(), now.end(), [](const TradeRecord& r) { return r.sqf; });
  });
  EXPECT_EQ(open(), 1u) << "Exit";

  // Single presses in a row still act each time.
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return open() == 2; }, 10000));
}

// The close names the work under way; Confirm waits for it, saying so, and then writes the book.
TEST(HomeTools, AConfirmedCloseWaitsForTheEntriesUnderWay) {
  HomeToolsWorld w(false);
  w.home->show();
  w.form().qty->setText("1");
  const std::string token = w.s().g.read([](const ProcessData& d) { return d.searchttoken; });
  w.hold_pauses();
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.latched_threads > 0; }, 10000));

  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->text(), "Still running: 1 entry. Closing waits for it (up to 30 s).");
  question->accept();
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_TRUE(w.home->closing_line()->isVisibleTo(w.home.get()));
  EXPECT_TRUE(w.home->closing_line()->text().startsWith("Closing: waiting for 1 entry to finish"))
      << w.home->closing_line()->text().toStdString();
  // No new press is taken meanwhile.
  w.tools->entries().entered(5);
  EXPECT_FALSE(w.tools->entries().entering(5));

  w.price(token, 100);
  w.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.terminated.empty(); }, 10000));
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  std::ifstream in(w.s().book_path());
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(STATUS_CURRENT), std::string::npos) << "the entry placed meanwhile is in the book";
  EXPECT_EQ(w.with_status(STATUS_CURRENT).size(), 1u);
}

// A level typed in the strip goes to the trade the strip showed when typing began, even when a
// newer trade opens before Return; once that trade has closed, the level is refused with a line.
TEST(HomeTools, AStripLevelGoesToTheTradeShownWhenTypingBegan) {
  HomeToolsWorld w;
  w.home->show();
  w.s().g.write([](ProcessData& d) {
    d.terminal_setting = "None";
    d.open_order = 1;
  });
  const auto shown = w.add(w.option());
  w.tools->strip().pass();
  ASSERT_EQ(w.form().rt_sl_inp->text(), "90.0");
  const auto type = [&](const char* text) {
    w.form().rt_sl_inp->setFocus();
    w.form().rt_sl_inp->selectAll();
    QTest::keyClicks(w.form().rt_sl_inp, text);
  };

  type("95");
  const auto newer = w.add(w.option());
  w.tools->strip().pass();  // typing holds the strip on the trade it showed
  QTest::keyClick(w.form().rt_sl_inp, Qt::Key_Return);
  EXPECT_EQ(w.rec(shown).Stop_Loss, 95.0);
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);

  w.tools->strip().pass();  // now shows the newer trade
  type("85");
  w.s().dff.update(newer, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  QTest::keyClick(w.form().rt_sl_inp, Qt::Key_Return);
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);
  EXPECT_EQ(w.rec(shown).Stop_Loss, 95.0);
  EXPECT_EQ(w.form().processLabel->text(), "Trade is no longer open");
  EXPECT_TRUE(w.tools->strip().refreshing());
}

// An order call still at the broker (an exit or a level's order) holds the close too: its outcome
// reaches the book before the book is written.
TEST(HomeTools, AConfirmedCloseWaitsForAnOrderCallAtTheBroker) {
  HomeToolsWorld w(false);
  w.home->show();
  auto call = std::make_unique<Scalper::BrokerCall>(w.s());
  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->text(), "Still running: 1 order call. Closing waits for it (up to 30 s).");
  question->accept();
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_TRUE(w.home->closing_line()->text().startsWith("Closing: waiting for 1 order call to finish"))
      << w.home->closing_line()->text().toStdString();
  QTest::qWait(300);  // the window keeps running its events while it waits
  EXPECT_TRUE(w.terminated.empty());
  call.reset();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.terminated.empty(); }, 10000));
  EXPECT_EQ(w.terminated, std::vector<int>{9});
}

// An exit the trader asked for that has not gone out yet (its trade's monitor has not acted on it)
// is named by the close question, and a confirmed close waits for it: it goes out now, not at the
// next start.
TEST(HomeTools, AConfirmedCloseWaitsForAnExitAskedForThatHasNotGoneOut) {
  HomeToolsWorld w(false);
  w.s().set_account("Dhan", "C1", false);
  w.home->show();
  w.price("T1", 101);
  const std::size_t i = w.add(w.option());
  QTest::mouseClick(w.form().exitButton, Qt::LeftButton);
  ASSERT_TRUE(w.rec(i).sqf);
  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  ASSERT_NE(work, nullptr);
  EXPECT_EQ(work->text(), "Still running: 1 exit. Closing waits for it (up to 30 s).");
  question->accept();
  EXPECT_TRUE(w.terminated.empty());
  EXPECT_TRUE(w.home->closing_line()->text().startsWith("Closing: waiting for 1 exit to finish"))
      << w.home->closing_line()->text().toStdString();
  QTest::qWait(300);
  EXPECT_TRUE(w.terminated.empty());
  // The trade's monitor reaches the request: its exit goes out and fills, and the close goes on.
  w.broker->otherwise("query", Answer::filled(100.0));
  ASSERT_TRUE(w.engine->start_monitor(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.terminated.empty(); }, 10000));
  EXPECT_EQ(w.terminated, std::vector<int>{9});
  EXPECT_EQ(w.rec(i).status, STATUS_FINISHED);
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
  const std::vector<TradeRecord> saved = decode_book(read_file(w.s().book_path()));
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].status, STATUS_FINISHED);
}

TEST(HomeTools, RunningWorkIsNamedInFull) {
  struct Case {
    ui::RunningWork work;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0, false}, ""},
      {{1, 0, false}, "1 entry"},
      {{2, 1, false}, "2 entries and 1 flip"},
      {{0, 2, true}, "2 flips and Exit All"},
      {{3, 1, true}, "3 entries, 1 flip and Exit All"},
      {{0, 0, false, 1}, "1 order call"},
      {{1, 0, true, 2}, "1 entry, Exit All and 2 order calls"},
      {{0, 0, false, 0, 1}, "1 exit"},
      {{0, 0, false, 1, 2, {"NIFTY 23450 CE"}}, "1 order call, 2 exits and 1 entry being confirmed (NIFTY 23450 CE)"},
      {{0, 0, false, 0, 0, {"NIFTY 23450 CE", "GOLD"}}, "2 entries being confirmed (NIFTY 23450 CE, GOLD)"},
      // Entries still in their placing job's hands are named after it.
      {{1, 0, false, 1, 0, {}, {}, {}, {}, {"NIFTY 24100 CE"}}, "1 entry (placing NIFTY 24100 CE) and 1 order call"},
      {{0, 1, false, 0, 0, {}, {}, {}, {}, {"NIFTY 24100 CE"}}, "1 flip (placing NIFTY 24100 CE)"},
      {{2, 1, false, 0, 0, {}, {}, {}, {}, {"NIFTY 24100 CE", "GOLD"}},
       "2 entries (placing NIFTY 24100 CE, GOLD) and 1 flip"},
      // What the close does not wait for is not running work.
      {{0, 0, false, 0, 0, {}, {"NIFTY 23450 CE"}, {"NIFTY 23500 PE order 7"}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ui::running_text(c.work).toStdString(), c.text);
    EXPECT_EQ(c.work.any(), *c.text != '\0') << c.text;
  }
}

TEST(HomeTools, WhatACloseLeavesUnsettledIsNamedInFull) {
  // Each entry comes named in its own alarm's words.
  static constexpr const char* UNKNOWN_NOTE =
      "the entry of GOLD: its outcome is unknown: check the broker's order book; if it filled, it has no stop";
  static constexpr const char* ONCE_READ_NOTE =
      "the entry of NIFTY 23500 PE: its fill is not read yet: Pintrel exits it once the fill is read - do not exit it "
      "at the broker";
  struct Case {
    std::vector<std::string> unknown, cancels;
    std::string text;
    std::vector<std::string> resting{};
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{UNKNOWN_NOTE}, {}, UNKNOWN_NOTE},
      {{UNKNOWN_NOTE, ONCE_READ_NOTE}, {}, std::string(UNKNOWN_NOTE) + "; " + ONCE_READ_NOTE},
      {{},
       {"NIFTY 23450 CE order 7"},
       "1 cancel not confirmed (NIFTY 23450 CE order 7): the order may still be working - check the broker's order "
       "book"},
      {{UNKNOWN_NOTE},
       {"NIFTY 23450 CE order 7", "NIFTY 23450 PE order 9"},
       std::string(UNKNOWN_NOTE) +
           "; 2 cancels not confirmed (NIFTY 23450 CE order 7, NIFTY 23450 PE order 9): the orders may still "
           "be working - check the broker's order book"},
      {{},
       {},
       "1 entry resting at the broker (NIFTY 23450 CE): if it fills while Pintrel is closed, it has no stop until "
       "the next start",
       {"NIFTY 23450 CE"}},
      {{UNKNOWN_NOTE},
       {"NIFTY 23450 CE order 7"},
       std::string(UNKNOWN_NOTE) +
           "; 2 entries resting at the broker (NIFTY 23450 CE, CRUDEOIL): if they fill while Pintrel is "
           "closed, they have no stop until the next start; 1 cancel not confirmed (NIFTY 23450 CE order 7): the order "
           "may still be working - check the broker's order book",
       {"NIFTY 23450 CE", "CRUDEOIL"}},
  };
  for (const auto& c : cases) {
    ui::RunningWork w;
    w.unknown = c.unknown;
    w.cancels = c.cancels;
    w.resting = c.resting;
    EXPECT_EQ(ui::unsettled_text(w).toStdString(), c.text);
    EXPECT_FALSE(w.any());
  }
}

// Settings, then the TradeBook tab, then Home: the strike view chosen on Settings is loaded.
TEST(HomeTools, HomeAfterSettingsAndTheTradeBookReloadsTheStrikes) {
  HomeToolsWorld w;
  w.home->show();
  w.home->switch_to("settingInterface");
  w.home->settings()->form().comboBox_strike->setCurrentText("Strike Prices");
  w.home->switch_to("tradeInterface");
  ASSERT_NE(w.tools->tradebook(), nullptr);
  w.home->switch_to("homeInterface");
  EXPECT_EQ(w.form().strike_Label->text(), "Strike");
}

// The theme switched on the ticket is the theme of the next start; the file's other items stay.
TEST(HomeTools, TheThemeChosenIsKeptForTheNextStart) {
  namespace kit = velmora::ui::kit;
  struct Restore {
    kit::ThemeMode mode = kit::theme().mode();
    ~Restore() { kit::theme().set_mode(mode); }
  } restore;
  HomeToolsWorld w;
  const auto file = w.folder.path() / "resource" / "config.json";
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << R"({"Kit": {"ThemeColor": "#112233"}, "Strategy": {"TokenTime": "09:30"}})";
  kit::theme().set_mode(kit::ThemeMode::light);
  QTest::mouseClick(w.form().themeButton, Qt::LeftButton);
  Config c = read_config(file);
  EXPECT_EQ(c.themeMode, ThemeSetting::dark);
  EXPECT_EQ(c.themeColor, "#112233");
  EXPECT_EQ(c.tokenTime, "09:30");
  QTest::mouseClick(w.form().themeButton, Qt::LeftButton);
  EXPECT_EQ(read_config(file).themeMode, ThemeSetting::light);
}

// Until a figure is known its label reads "--", never the form's sample figures; the GOLD figure's
// future is asked for whatever the segment.
TEST(HomeTools, FiguresReadDashesUntilKnown) {
  HomeToolsWorld w;
  auto& f = w.form();
  const std::pair<QLabel*, const char*> shown[] = {
      {f.p01, "NIFTY: --"}, {f.p02, "SENSEX: --"},   {f.p03, "BNF: --"},    {f.p04, "GOLD: --"},
      {f.ce_ltp, "LTP: "},  {f.unrealizedM2M, "--"}, {f.margin_avail, "--"}};
  for (auto [label, text] : shown) EXPECT_EQ(label->text().toStdString(), text) << label->objectName().toStdString();
  EXPECT_GE(w.subscribed_to("60001"), 1);
  w.home->ticket()->counter();
  EXPECT_EQ(f.p01->text(), "NIFTY: 22460.00");
  EXPECT_EQ(f.p04->text(), "GOLD: --");
  w.s().g.write([](ProcessData& d) { d.mcx_price["GOLD"] = Spot{true, 88123.5, false}; });
  w.home->ticket()->counter();
  EXPECT_EQ(f.p04->text(), "GOLD: 88123.50");
}

// The ticket's buttons hold their whole text, the side and option buttons each of theirs.
// The Lots/Capital switch keeps the height its outline is drawn in, on the ticket and on the chain
// page, at the window's default size and at its smallest.
TEST(HomeTools, TheLotsSwitchIsNeverSqueezedBelowItsOutline) {
  HomeToolsWorld w;
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  for (const bool smallest : {false, true}) {
    if (smallest) w.home->resize(w.home->minimumSize());
    for (const char* page : {"optionChainInterface", "homeInterface"}) {
      w.home->switch_to(page);
      QApplication::processEvents();
      for (QWidget* sw :
           {static_cast<QWidget*>(w.form().lots_cap), static_cast<QWidget*>(w.home->option_chain()->form().lots_cap)}) {
        if (!sw->isVisibleTo(w.home.get())) continue;
        EXPECT_GE(sw->height(), sw->sizeHint().height()) << page << (smallest ? " smallest" : " default");
        EXPECT_GE(sw->width(), sw->sizeHint().width()) << page << (smallest ? " smallest" : " default");
      }
    }
  }
}

TEST(HomeTools, NoButtonOfTheTicketClipsItsText) {
  HomeToolsWorld w;
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  // The text's width against the room the button's style (its sheet's padding and border) leaves.
  const auto clipped = [&](QPushButton* b) {
    const QString shown = QString(b->text()).replace(QStringLiteral("&&"), QStringLiteral("&"));
    QStyleOptionButton opt;
    opt.initFrom(b);
    return b->fontMetrics().horizontalAdvance(shown) >
           b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
  };
  for (auto* b : w.home->ticket()->findChildren<QPushButton*>()) {
    if (!b->isVisibleTo(w.home.get()) || b->text().isEmpty()) continue;
    EXPECT_FALSE(clipped(b)) << b->objectName().toStdString() << " \"" << b->text().toStdString() << "\" in "
                             << b->width() << " px";
  }
  for (int i = 0; i < 2; ++i) {
    QTest::mouseClick(w.form().buysell, Qt::LeftButton);
    EXPECT_FALSE(clipped(w.form().buysell)) << w.form().buysell->text().toStdString();
  }
  for (int i = 0; i < 3; ++i) {
    QTest::mouseClick(w.form().cepe, Qt::LeftButton);
    EXPECT_FALSE(clipped(w.form().cepe)) << w.form().cepe->text().toStdString();
  }
}

// A target or stop the last price has already passed would exit the trade at once: the strip
// refuses it with the Edit Trade window's sentence and the price it passed, and keeps the level.
TEST(HomeTools, AStripLevelThePriceHasPassedIsRefusedNamingThePrice) {
  struct Case {
    const char* side;
    bool target;
    const char* typed;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"BUY", true, "130", "Target is less than LTP (134.3)"},
      {"BUY", true, "140", ""},
      {"BUY", false, "135", "Stoploss is greater than LTP (134.3)"},
      {"BUY", false, "134.3", "Stoploss is greater than LTP (134.3)"},  // at the price it fills at once
      {"BUY", false, "120", ""},
      {"SELL", true, "140", "Target is greater than LTP (134.3)"},
      {"SELL", true, "130", ""},
      {"SELL", false, "130", "Stoploss is less than LTP (134.3)"},
      {"SELL", false, "140", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.side) + (c.target ? " target " : " stop ") + c.typed);
    HomeToolsWorld w;
    w.home->show();
    w.s().g.write([](ProcessData& d) {
      d.terminal_setting = "None";
      d.open_order = 1;
    });
    TradeRecord r = w.option(c.side);
    r.Target = std::string(c.side) == "BUY" ? 150 : 120;
    r.Stop_Loss = std::string(c.side) == "BUY" ? 125 : 145;
    const auto i = w.add(r);
    w.price(r.token, 134.3);
    w.tools->strip().pass();
    QLineEdit* box = c.target ? w.form().rt_tr_inp : w.form().rt_sl_inp;
    const QString shown = box->text();
    w.form().processLabel->clear();
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, c.typed);
    QTest::keyClick(box, Qt::Key_Return);
    const TradeRecord after = w.rec(i);
    const double level = c.target ? after.Target : after.Stop_Loss;
    if (*c.refusal) {
      EXPECT_EQ(w.form().processLabel->text().toStdString(), c.refusal);
      EXPECT_DOUBLE_EQ(level, c.target ? r.Target : r.Stop_Loss);
      EXPECT_DOUBLE_EQ(after.StopLossPrice, r.StopLossPrice);
      w.tools->strip().pass();  // the box shows the trade's level again
      EXPECT_EQ(box->text(), shown);
    } else {
      EXPECT_DOUBLE_EQ(level, std::stod(c.typed));
      EXPECT_EQ(w.form().processLabel->text().toStdString().find("LTP"), std::string::npos);
    }
    EXPECT_EQ(after.status, STATUS_CURRENT);
  }

  // A step over the price is refused the same way: a bought trade's stop one below the price.
  HomeToolsWorld w;
  w.home->show();
  w.s().g.write([](ProcessData& d) {
    d.terminal_setting = "None";
    d.open_order = 1;
  });
  TradeRecord r = w.option();
  r.Stop_Loss = 133.5;
  const auto i = w.add(r);
  w.price(r.token, 134.3);
  w.tools->strip().pass();
  QTest::mouseClick(w.form().rt_sl_p, Qt::LeftButton);
  EXPECT_EQ(w.form().processLabel->text().toStdString(), "Stoploss is greater than LTP (134.3)");
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 133.5);
}

// "0" reaches the apply and is refused with the engine's line; every edit that ends, taken or not,
// lets the strip refresh again.
TEST(HomeTools, AZeroTypedInTheStripIsRefusedAndTheStripRefreshesAgain) {
  HomeToolsWorld w;
  w.home->show();
  w.s().g.write([](ProcessData& d) {
    d.terminal_setting = "None";
    d.open_order = 1;
  });
  TradeRecord r = w.option();
  r.Target = 120;
  const auto i = w.add(r);
  w.tools->strip().pass();
  ASSERT_EQ(w.form().rt_tr_inp->text(), "120.0");
  const auto type = [&](QLineEdit* box, const char* text) {
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, text);
  };
  for (QLineEdit* box : {w.form().rt_tr_inp, w.form().rt_sl_inp}) {
    const bool target = box == w.form().rt_tr_inp;
    SCOPED_TRACE(target ? "target" : "stop");
    w.form().processLabel->clear();
    type(box, "0");
    EXPECT_FALSE(w.tools->strip().refreshing());
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_EQ(w.form().processLabel->text().toStdString(),
              target ? "Target must be above 0" : "Stoploss must be above 0");
    EXPECT_TRUE(w.tools->strip().refreshing());
    w.tools->strip().pass();
    EXPECT_EQ(box->text(), target ? "120.0" : "90.0");
  }
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 120);
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 90);

  // An emptied box (no value to apply) ends with Return, or with the focus leaving it.
  type(w.form().rt_tr_inp, "5");
  QTest::keyClick(w.form().rt_tr_inp, Qt::Key_Backspace);
  EXPECT_FALSE(w.tools->strip().refreshing());
  QTest::keyClick(w.form().rt_tr_inp, Qt::Key_Return);
  EXPECT_TRUE(w.tools->strip().refreshing());
  type(w.form().rt_sl_inp, "5");
  QTest::keyClick(w.form().rt_sl_inp, Qt::Key_Backspace);
  EXPECT_FALSE(w.tools->strip().refreshing());
  QFocusEvent leaving(QEvent::FocusOut, Qt::TabFocusReason);
  QApplication::sendEvent(w.form().rt_sl_inp, &leaving);
  EXPECT_TRUE(w.tools->strip().refreshing());
  // A newer trade opened meanwhile is what the strip shows now.
  TradeRecord newer = w.option();
  newer.Target = 150;
  w.add(newer);
  w.tools->strip().pass();
  EXPECT_EQ(w.form().rt_tr_inp->text(), "150.0");
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 120);
}

// The close question's buttons stay where they are when its "Still running" line goes: a click
// aimed at OK lands on OK.
TEST(HomeTools, TheCloseQuestionsButtonsStayPutWhenTheWorkEnds) {
  HomeToolsWorld w(false);
  w.home->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.home.get()));
  w.form().qty->setText("1");
  const std::string token = w.s().g.read([](const ProcessData& d) { return d.searchttoken; });
  w.hold_pauses();
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.latched_threads > 0; }, 10000));

  w.home->close();
  auto* question = w.home->close_question();
  ASSERT_NE(question, nullptr);
  auto* work = question->findChild<QLabel*>("runningWork");
  ASSERT_NE(work, nullptr);
  QTest::qWait(50);
  ASSERT_TRUE(work->isVisible());
  const auto where = [&](QWidget* b) { return b->mapTo(w.home.get(), QPoint(0, 0)); };
  const QPoint ok = where(question->yes_button());
  const QPoint cancel = where(question->cancel_button());

  w.price(token, 100);
  w.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !work->isVisible(); }, 10000));
  QTest::qWait(50);  // the layout settles
  EXPECT_EQ(where(question->yes_button()), ok);
  EXPECT_EQ(where(question->cancel_button()), cancel);
  question->reject();
}

// Back from Equity to Index Options the price line reads the strike's price at once.
TEST(HomeTools, BackFromEquityThePriceLineReadsTheStrikeAtOnce) {
  HomeToolsWorld w;
  w.home->show();
  w.home->ticket()->counter();
  ASSERT_TRUE(w.form().LTP->text().endsWith("(LTP: 100)")) << w.form().LTP->text().toStdString();
  w.home->settings()->segment_box()->setCurrentText("Equity");
  w.home->ticket()->counter();
  EXPECT_EQ(w.form().LTP->text().toStdString(), "(LTP: --)");
  w.home->settings()->segment_box()->setCurrentText("Index Options");
  const std::string token = w.s().g.read([](const ProcessData& d) { return d.searchttoken; });
  EXPECT_FALSE(token.empty());
  EXPECT_GT(w.subscribed_to(token), 0);
  w.home->ticket()->counter();
  EXPECT_TRUE(w.form().LTP->text().endsWith("(LTP: 100)")) << w.form().LTP->text().toStdString();
}

// An Equity script the day's files do not hold is named on the ticket's line; nothing is traded.
TEST(HomeTools, AnUnknownEquityScriptIsNamed) {
  HomeToolsWorld w;
  w.home->show();
  w.home->settings()->segment_box()->setCurrentText("Equity");
  ASSERT_NE(w.home->ticket()->search_box(), nullptr);
  w.form().qty->setText("3");
  w.home->ticket()->search_box()->setText("NOSUCHSCRIPT");
  QTest::mouseClick(w.form().entryButton, Qt::LeftButton);
  EXPECT_EQ(w.form().processLabel->text().toStdString(), "Script not found: NOSUCHSCRIPT");
  QTest::qWait(50);
  EXPECT_EQ(w.s().dff.size(), 0u);
}

}  // namespace
}  // namespace velmora::standalone::test
