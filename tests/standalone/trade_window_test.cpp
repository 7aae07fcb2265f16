// The TradeBook window offscreen over a fixture book: cells, colours and buttons per kind of row,
// rows keyed by their record across new trades, the row and header actions.

#include "standalone/ui/trade_window.h"
#include "exits_fixture.h"
#include "held_calls.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/ui/edit_trade_window.h"
#include "standalone/ui/partial_exit_window.h"
#include "standalone/ui/style.h"
#include "ui/kit/kit_theme.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QHeaderView>
#include <QScrollBar>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QStyle>
#include <QTableWidget>
#include <QTest>

#include <cmath>
#include <cstdlib>
#include <functional>

namespace velmora::standalone::test {
namespace {

struct BookWorld : ExitsWorld {
  std::unique_ptr<ui::TradeWindow> win;
  std::size_t finished = 0, waiting = 0, canrej = 0, open1 = 0;

  explicit BookWorld(const std::string& brokr = "Dhan") : ExitsWorld(true, "SL", brokr) {
    TradeRecord f = option();
    f.status = STATUS_FINISHED;
    f.token = "F";
    f.ENTRY_TIME = "09:20:00";
    f.Stop_Loss = NaN;
    f.UN_SL = 22400;
    f.EXIT = Value::of(110.5);
    f.Exit_Time = "09:30:00";
    f.EXIT_TYPE = "STOPLOSS";
    f.PNL = -1234.5;
    f.STRIKE = Value::of(22450.0);  // as an entry stores it: a number
    finished = add(f);
    TradeRecord x = option();
    x.status = STATUS_PENDING;
    x.token = "X";
    x.ENTRY = Value::of("");
    x.Stop_Loss = NaN;
    x.order_type = "LMT";
    waiting = add(x);
    TradeRecord c = option();
    c.token = "C";
    c.EXIT = Value::of("CAN/REJ");
    c.EXIT_TYPE = "SL Hit";
    canrej = add(c);
    TradeRecord o = option();
    o.token = "T1";
    o.ENTRY = Value::of(245.5);
    o.Stop_Loss = 100;
    o.ENTRY_TIME = "09:40:00";
    open1 = add(o);
    win = std::make_unique<ui::TradeWindow>(s(), *engine, player, flip_fn());
  }
  // A waiting entry of status `status` ("CurrentX" or "CurrentY") and type `type`, priced by `token`.
  TradeRecord entry_waiting(const char* status, const char* token, const char* type) {
    TradeRecord r = option();
    r.status = status;
    r.token = token;
    r.ENTRY = Value::of("");
    r.order_type = type;
    return r;
  }
  QTableWidget* t() { return win->table(); }
  QString cell(int row, int col) {
    auto* item = t()->item(row, col);
    return item ? item->text() : QString("<none>");
  }
  QWidget* widget(int row, int col) { return t()->cellWidget(row, col); }
  QPushButton* button(int row, int col) { return qobject_cast<QPushButton*>(widget(row, col)); }
  // Whether the cell's text is drawn whole: wrapped at its words within the sheet's padding and the
  // style's focus margin on both sides, in no more lines than its row holds.
  bool whole(int row, int col) {
    const QString text = cell(row, col);
    const int margin = t()->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t()) + 1;
    const int inner = t()->visualItemRect(t()->item(row, col)).width() - 2 * 3 - 2 * margin;
    const QRect need = QFontMetrics(t()->font()).boundingRect(QRect(0, 0, inner, 1 << 20),
                                                              Qt::TextWordWrap | Qt::AlignCenter, text);
    return need.width() <= inner && need.height() <= t()->rowHeight(row);
  }
};

TEST(TradeWindow, CellsColoursAndButtonsPerKindOfRow) {
  BookWorld w;
  EXPECT_EQ(w.win->windowTitle(), "TradeWindow");
  EXPECT_EQ(w.t()->columnCount(), 19);
  EXPECT_EQ(w.t()->horizontalHeaderItem(12)->text(), "STATUS");
  // At least its header's text within the header's 5 px padding.
  QFont head("Segoe UI");
  head.setPixelSize(11);
  EXPECT_GE(w.t()->columnWidth(13), QFontMetrics(head).horizontalAdvance("PNL") + 2 * 5);
  w.price("T1", 250);
  w.price("F", 120);
  w.s().g.write([](ProcessData& d) { d.total_pnl = -1009.46; });
  w.win->trade_updater();
  ASSERT_EQ(w.t()->rowCount(), 4);

  // Row 0: the open trade, valued at the pass's price.
  EXPECT_EQ(w.cell(0, 0), "09:40:00");
  EXPECT_EQ(w.cell(0, 2), "22500");
  EXPECT_EQ(w.cell(3, 2), "22450");
  EXPECT_EQ(w.cell(0, 6), "245.5");
  EXPECT_EQ(w.cell(0, 7), "250.0");
  EXPECT_EQ(w.cell(0, 8), "100.0");
  EXPECT_EQ(w.cell(0, 9), "-");
  EXPECT_EQ(w.cell(0, 13), "225.00");
  EXPECT_EQ(w.t()->item(0, 13)->foreground().color(), ui::pnl_colour(true, velmora::ui::kit::theme().is_dark()));
  EXPECT_DOUBLE_EQ(w.rec(w.open1).PNL, 225);
  EXPECT_DOUBLE_EQ(w.rec(w.open1).LTP, 250);
  for (int c = 14; c <= 18; ++c) EXPECT_NE(w.widget(0, c), nullptr) << c;
  EXPECT_EQ(w.button(0, 15)->text(), "Half Exit");
  // Row 1: an exit that ended "CAN/REJ" leaves the trade open and actionable.
  EXPECT_EQ(w.cell(1, 10), "CAN/REJ");
  EXPECT_EQ(w.cell(1, 12), "SL Hit");
  EXPECT_NE(w.button(1, 14), nullptr);
  // Row 2: the waiting entry: no entry, "Cancel Now", no trade buttons.
  EXPECT_EQ(w.cell(2, 6), "");
  EXPECT_EQ(w.cell(2, 7), "-");
  EXPECT_EQ(w.cell(2, 8), "-");
  ASSERT_NE(w.button(2, 12), nullptr);
  EXPECT_EQ(w.button(2, 12)->text(), "Cancel Now");
  EXPECT_EQ(w.widget(2, 14), nullptr);
  // Row 3: the closed trade: its underlying stop, its exit, a red P&L with separators.
  EXPECT_EQ(w.cell(3, 7), "-");
  EXPECT_EQ(w.cell(3, 8), "22400.0");
  EXPECT_EQ(w.cell(3, 10), "110.5");
  EXPECT_EQ(w.cell(3, 12), "STOPLOSS");
  EXPECT_EQ(w.cell(3, 13), "-1,234.50");
  EXPECT_EQ(w.t()->item(3, 13)->foreground().color(), ui::pnl_colour(false, velmora::ui::kit::theme().is_dark()));
  EXPECT_EQ(w.widget(3, 18), nullptr);
  EXPECT_DOUBLE_EQ(w.rec(w.finished).PNL, -1234.5);  // a closed trade's P&L is not revalued
  EXPECT_EQ(w.win->findChild<QLabel*>("label123")->text(), "-1,009.50");
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.OldLen; }), 4);
}

// A limit or stop entry waiting at the broker shows the price it waits for (a stop its trigger too),
// an entry on an underlying level that level; once filled, the row shows its fill.
TEST(TradeWindow, AWaitingEntryShowsItsPriceAndTrigger) {
  BookWorld w;
  TradeRecord stop = w.option();
  stop.status = STATUS_PENDING;
  stop.token = "S";
  stop.ENTRY = Value::of("");
  stop.order_type = "SL";
  stop.order_price = 112;
  stop.order_trigger = 110;
  const std::size_t s = w.add(stop);
  TradeRecord limit = stop;
  limit.token = "L";
  limit.order_type = "LMT";
  limit.order_price = 95.5;
  limit.order_trigger = NaN;
  w.add(limit);
  TradeRecord level = limit;
  level.status = STATUS_UNDERLYING;
  level.token = "U";
  level.order_type = "UNDERLYING";
  level.order_price = 22480;
  const std::size_t u = w.add(level);
  w.win->trade_updater();
  ASSERT_EQ(w.t()->rowCount(), 7);
  EXPECT_EQ(w.cell(0, 6), "UNDERLYING 22480.0");
  EXPECT_EQ(w.cell(1, 6), "LIMIT 95.5");
  EXPECT_EQ(w.cell(2, 6), "STOP 112.0 TRIG 110.0");
  for (int row = 0; row < 3; ++row) EXPECT_TRUE(w.whole(row, 6)) << w.cell(row, 6).toStdString();
  w.s().dff.update(s, [](TradeRecord& r) {
    r.status = STATUS_CURRENT;
    r.ENTRY = Value::of(112.5);
  });
  w.s().dff.update(u, [](TradeRecord& r) {
    r.status = STATUS_CURRENT;
    r.ENTRY = Value::of(101.3);
  });
  w.win->trade_updater();
  EXPECT_EQ(w.cell(0, 6), "101.3");
  EXPECT_EQ(w.cell(2, 6), "112.5");
}

// After Cancel Now a waiting entry reads "cancelling" for as long as its cancel is asked (again,
// while no read confirms it), then what the read found.
TEST(TradeWindow, AWaitingEntryReadsCancellingUntilItsCancelIsConfirmed) {
  BookWorld w;
  TradeRecord level = w.entry_waiting(STATUS_UNDERLYING, "U", "UNDERLYING");
  level.order_price = 22480;
  const std::size_t u = w.add(level);
  w.win->trade_updater();
  // Row 0 the underlying level, row 3 the limit entry.
  for (const int row : {0, 3}) {
    ASSERT_NE(w.button(row, 12), nullptr) << row;
    QTest::mouseClick(w.button(row, 12), Qt::LeftButton);
  }
  EXPECT_TRUE(w.rec(w.waiting).cancel_pending);
  for (int pass = 0; pass < 2; ++pass) {
    w.win->trade_updater();
    for (const int row : {0, 3}) {
      EXPECT_EQ(w.widget(row, 12), nullptr) << row;
      EXPECT_EQ(w.cell(row, 12), "cancelling") << row;
    }
  }
  w.s().dff.update(u, [](TradeRecord& r) {
    r.status = STATUS_FINISHED;
    r.EXIT_TYPE = "Cancelled";
  });
  w.win->trade_updater();
  EXPECT_EQ(w.cell(0, 12), "Cancelled");
  EXPECT_EQ(w.cell(3, 12), "cancelling");
}

// A waiting row says what its record is, and its button does what it says: a market entry (or a
// flip's re-entry) reads as one whatever limit carries it; one on its way, part filled, or of
// unknown outcome, says so; an entry that ended without a fill keeps what it was placed as.
TEST(TradeWindow, AWaitingRowSaysWhereItsOrderStands) {
  struct Case {
    const char* name;
    std::function<void(TradeRecord&)> state;
    const char* entry;
    const char* button;  // nullptr: none
    const char* after;   // STATUS once pressed
  };
  const auto live = [](TradeRecord& r) {
    r.order_price = 147.7;
    r.market_entry = true;
    r.order_id = "N5";
    r.entry_state = ENTRY_CONFIRMING;
  };
  const Case cases[] = {
      {"market entry on its way", live, "MARKET - on its way", "Cancel Now", "cancelling - exited if it fills first"},
      {"flip re-entry on its way",
       [&](TradeRecord& r) {
         live(r);
         r.reentry_of = "T0";
       },
       "MARKET - on its way", "Cancel Now", "cancelling - exited if it fills first"},
      {"market entry whose reads fail",
       [&](TradeRecord& r) {
         live(r);
         r.book_unread = true;
       },
       "MARKET - outcome unknown", "Cancel When Read", "cancel waits for a read - exited if it filled"},
      {"limit entry nothing can find",
       [](TradeRecord& r) {
         r.order_price = 95.5;
         r.entry_state = ENTRY_UNKNOWN;
       },
       "LIMIT 95.5 - outcome unknown", "Stop Watching", "stopping the watch"},
      {"limit entry resting at the broker",
       [](TradeRecord& r) {
         r.order_price = 95.5;
         r.order_id = "N6";
       },
       "LIMIT 95.5", "Cancel Now", "cancelling"},
      {"limit entry part filled while the rest works",
       [](TradeRecord& r) {
         r.order_price = 95.5;
         r.order_id = "N6";
         r.part_filled = true;
         r.held_qty = 25;
       },
       "LIMIT 95.5 - 25 of 50 filled", "Cancel Now", "cancelling the rest, then filled units exit"},
      {"limit entry cancelled",
       [](TradeRecord& r) {
         r.order_price = 95.5;
         r.order_id = "N6";
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "Cancelled";
       },
       "LIMIT 95.5", nullptr, "Cancelled"},
      {"market entry rejected",
       [&](TradeRecord& r) {
         live(r);
         r.entry_state.clear();
         r.status = STATUS_REJECTED;
         r.EXIT_TYPE = "REJECTED";
       },
       "MARKET", nullptr, "REJECTED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookWorld w;
    TradeRecord x = w.entry_waiting(STATUS_PENDING, "W", "LMT");
    c.state(x);
    const std::size_t i = w.add(x);
    w.win->trade_updater();
    EXPECT_EQ(w.cell(0, 6).toStdString(), c.entry);
    if (!c.button) {
      EXPECT_EQ(w.widget(0, 12), nullptr);
      EXPECT_EQ(w.cell(0, 12).toStdString(), c.after);
      continue;
    }
    ASSERT_NE(w.button(0, 12), nullptr);
    EXPECT_EQ(w.button(0, 12)->text().replace(QLatin1Char('\n'), QLatin1Char(' ')).toStdString(), c.button);
    QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
    EXPECT_TRUE(w.rec(i).cancel_pending);
    EXPECT_EQ(w.rec(i).cancel_by, CANCEL_BY_ROW);
    w.win->trade_updater();
    EXPECT_EQ(w.widget(0, 12), nullptr);
    EXPECT_EQ(w.cell(0, 12).toStdString(), c.after);
  }
}

// An open row whose exit was asked and is not yet confirmed says so, whichever press or rule asked
// it; a trade the trader asked to cancel that filled first says so once exited, while its record
// keeps the exit type the book file holds.
TEST(TradeWindow, ARowSaysItsExitWaitsAndWhatACancelTooLateBecame) {
  struct Case {
    const char* name;
    std::function<void(BookWorld&, std::size_t)> act;
    const char* status;
  };
  const Case cases[] = {
      {"Exit pressed on the row",
       [](BookWorld& w, std::size_t) { QTest::mouseClick(w.button(0, 14), Qt::LeftButton); },
       "exiting, not confirmed yet"},
      {"a stop the broker filled",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.sqf = true;
           r.EXIT_TYPE = "STOPLOSS";
         });
       },
       "STOPLOSS - exiting, not confirmed yet"},
      {"the day's loss limit",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.update_clicked = true;
           r.update_msg = "Global SL Hit";
         });
       },
       "Global SL Hit - exiting, not confirmed yet"},
      {"filled before the cancel, its exit sent",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.sqf = true;
           r.filled_before_cancel = true;
         });
       },
       "Filled before the cancel - exiting, not confirmed yet"},
      {"filled before the cancel, exited",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.sqf = true;
           r.filled_before_cancel = true;
           r.status = STATUS_FINISHED;
           r.EXIT = Value::of(101.5);
           r.EXIT_TYPE = "Exit Clicked";
         });
       },
       "Filled before the cancel - exited"},
      // The square-off that asked the cancel names the exit of what filled first, never a cancel
      // nobody pressed.
      {"filled before Exit All's cancel, exited",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.filled_before_cancel = true;
           r.cancel_by = CANCEL_BY_EXIT_ALL;
           r.status = STATUS_FINISHED;
           r.EXIT = Value::of(101.5);
           r.EXIT_TYPE = "Exit Clicked";
         });
       },
       "Exit All: filled units - exited"},
      {"filled before E's cancel, its exit sent",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.sqf = true;
           r.filled_before_cancel = true;
           r.cancel_by = CANCEL_BY_E;
         });
       },
       "E: filled units - exiting, not confirmed yet"},
      {"filled before the day target's cancel, exited",
       [](BookWorld& w, std::size_t i) {
         w.s().dff.update(i, [](TradeRecord& r) {
           r.filled_before_cancel = true;
           r.update_clicked = true;
           r.update_msg = "Global TGT Hit";
           r.cancel_by = "Global TGT Hit";
           r.status = STATUS_FINISHED;
           r.EXIT = Value::of(101.5);
           r.EXIT_TYPE = "Global TGT Hit";
         });
       },
       "Global TGT Hit: filled units - exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookWorld w;
    w.win->trade_updater();
    ASSERT_NE(w.button(0, 14), nullptr);
    EXPECT_EQ(w.cell(0, 12), "");
    c.act(w, w.open1);
    w.win->trade_updater();
    EXPECT_EQ(w.cell(0, 12).toStdString(), c.status);
  }
  // The book file keeps the stored exit type; the flag rides beside it.
  BookWorld w;
  w.s().dff.update(w.open1, [](TradeRecord& r) {
    r.filled_before_cancel = true;
    r.status = STATUS_FINISHED;
    r.EXIT = Value::of(101.5);
    r.EXIT_TYPE = "Exit Clicked";
  });
  const std::vector<TradeRecord> back = decode_book(encode_book({w.rec(w.open1)}));
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].EXIT_TYPE, "Exit Clicked");
  EXPECT_EQ(back[0].status, STATUS_FINISHED);
  EXPECT_TRUE(back[0].filled_before_cancel);
  w.s().dff.update(w.open1, [](TradeRecord& r) { r.cancel_by = CANCEL_BY_E; });
  EXPECT_EQ(decode_book(encode_book({w.rec(w.open1)}))[0].cancel_by, CANCEL_BY_E);
}

// A limit entry cancelled from its row keeps the time it was placed at and its price; the cancel's
// time is its exit time.
TEST(TradeWindow, ACancelledEntryKeepsItsPlacingTimeAndPrice) {
  BookWorld w;
  TradeRecord x = w.entry_waiting(STATUS_PENDING, "W", "LMT");
  x.order_price = 95.5;
  x.ENTRY_TIME = "09:15:00";
  const std::size_t i = w.add(x);
  w.price("W", 100);
  ASSERT_TRUE(w.engine->start_pending(i));
  w.win->trade_updater();
  ASSERT_NE(w.button(0, 12), nullptr);
  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).status == STATUS_FINISHED; }, 10000));
  w.win->trade_updater();
  EXPECT_EQ(w.cell(0, 0).toStdString(), "09:15:00");
  EXPECT_EQ(w.cell(0, 6).toStdString(), "LIMIT 95.5");
  EXPECT_EQ(w.cell(0, 12).toStdString(), "Cancelled");
  EXPECT_EQ(w.cell(0, 11).toStdString(), w.rec(i).Exit_Time);
  EXPECT_FALSE(w.rec(i).Exit_Time.empty());
}

// Cancel Now on a live market entry still being confirmed sends the cancel of its order at the
// watch's next read, as the button says.
TEST(TradeWindow, CancelNowOnAnEntryOnItsWaySendsItsCancel) {
  BookWorld w;
  w.s().set_account("Dhan", "C1", false);
  TradeRecord x = w.entry_waiting(STATUS_PENDING, "W", "LMT");
  x.order_price = 147.7;
  x.market_entry = true;
  x.order_id = "N5";
  x.entry_state = ENTRY_CONFIRMING;
  const std::size_t i = w.add(x);
  w.broker->otherwise("query", Answer::open());
  w.price("W", 150);
  w.win->trade_updater();
  ASSERT_NE(w.button(0, 12), nullptr);
  ASSERT_EQ(w.button(0, 12)->text(), "Cancel Now");
  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.broker->calls("cancel").empty(); }, 10000));
  EXPECT_EQ(arg_of(w.broker->calls("cancel")[0], "OrderNO"), "N5");
}

// Cancel Now sends the entry's cancel at the press, while its watch still waits on a read of the
// order that does not come back; the watch then reads on and sends no second cancel.
TEST(TradeWindow, CancelNowSendsTheCancelAtThePressWhileTheWatchWaitsOnARead) {
  BookWorld w;
  w.s().set_account("Dhan", "C1", false);
  TradeRecord x = w.entry_waiting(STATUS_PENDING, "W", "LMT");
  x.order_price = 95.5;
  x.order_id = "N5";
  const std::size_t i = w.add(x);
  Hold hold;  // let go before the world ends
  w.broker->during([stop = hold.stop(true)](const Call& c) {
    if (c.kind == "query") stop();
  });
  w.price("W", 150);
  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(hold.reached());
  w.win->trade_updater();
  ASSERT_NE(w.button(0, 12), nullptr);
  ASSERT_EQ(w.button(0, 12)->text(), "Cancel Now");
  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.broker->calls("cancel").empty(); }, 5000));
  EXPECT_EQ(arg_of(w.broker->calls("cancel")[0], "OrderNO"), "N5");
  EXPECT_EQ(w.broker->calls("query").size(), 1u);  // the read still out
  w.broker->script("query", Answer::cancelled());
  hold.release();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).status == STATUS_FINISHED; }, 10000));
  EXPECT_EQ(w.rec(i).EXIT_TYPE, "Cancelled");
  EXPECT_EQ(w.broker->calls("cancel").size(), 1u);
}

// An entry closed as "Check Broker" may hold units at the broker with no stop: its row carries the
// trader's "Broker Checked" in place of its status until pressed, and its alarm stands until then.
TEST(TradeWindow, ACheckBrokerRowKeepsItsAlarmUntilTheTraderMarksItChecked) {
  BookWorld w;
  TradeRecord x = w.entry_waiting(STATUS_PENDING, "CB", "LMT");
  x.order_id = "N9";
  const std::size_t i = w.add(x);
  w.win->trade_updater();
  ASSERT_NE(w.button(0, 12), nullptr);
  EXPECT_EQ(w.button(0, 12)->text(), "Cancel Now");
  // Its order ended after a part filled.
  w.s().dff.update(i, [](TradeRecord& r) {
    r.status = STATUS_FINISHED;
    r.EXIT_TYPE = "Check Broker";
  });
  const std::string alarm =
      "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE its outcome is unknown: check the broker's order book; if it filled, "
      "it has no stop !!";
  for (int pass = 0; pass < 3; ++pass) {
    w.win->trade_updater();
    ASSERT_NE(w.button(0, 12), nullptr);
    EXPECT_EQ(w.button(0, 12)->text(), "Broker Checked");
    EXPECT_EQ(w.cell(0, 12), "");
    EXPECT_EQ(w.widget(0, 14), nullptr);
    EXPECT_EQ(standing_alarm(w.s()), alarm);
  }
  // The other closed row keeps its reason and no button.
  EXPECT_EQ(w.widget(4, 12), nullptr);
  EXPECT_EQ(w.cell(4, 12), "STOPLOSS");

  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  EXPECT_TRUE(w.rec(i).broker_checked);
  EXPECT_EQ(standing_alarm(w.s()), "");
  w.win->trade_updater();
  EXPECT_EQ(w.widget(0, 12), nullptr);
  EXPECT_EQ(w.cell(0, 12), "Check Broker");
}

// An entry whose outcome nothing can learn cannot be cancelled (its order's number is unknown): its
// row offers to stop watching it, not a cancel; pressed, the row and the status line say nothing was
// cancelled, and its alarm stands until the trader presses the row's Broker Checked.
TEST(TradeWindow, ACancelNowThatCannotCancelSaysSoAndKeepsTheAlarm) {
  BookWorld w;
  TradeRecord x = w.option();
  x.status = STATUS_PENDING;
  x.token = "U";
  x.ENTRY = Value::of("");
  x.order_type = "LMT";
  x.entry_state = ENTRY_SENDING;  // sent, its answer lost, and no look-up can find it
  const std::size_t i = w.add(x);
  ASSERT_TRUE(w.engine->start_pending(i));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).entry_state == ENTRY_UNKNOWN && !w.banner().empty(); }, 10000));
  const std::string alarm =
      "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE its outcome is unknown: check the broker's order book; if it filled, "
      "it has no stop !!";
  EXPECT_EQ(standing_alarm(w.s()), alarm);
  w.win->trade_updater();
  ASSERT_NE(w.button(0, 12), nullptr);
  EXPECT_EQ(w.button(0, 12)->text(), "Stop Watching");
  w.clear_banner();

  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).status == STATUS_FINISHED && !w.banner().empty(); }, 10000));
  EXPECT_EQ(w.banner(),
            "!! NOT CANCELLED - NIFTY 22500 CE its order number is unknown: check the broker's order book, then press "
            "Broker Checked !!");
  EXPECT_EQ(w.rec(i).EXIT_TYPE, "Check Broker");
  EXPECT_FALSE(w.rec(i).broker_checked);
  EXPECT_EQ(standing_alarm(w.s()), alarm);
  EXPECT_EQ(unknown_entry_names(w.s()), std::vector<std::string>{"NIFTY 22500 CE"});
  for (int pass = 0; pass < 2; ++pass) {
    w.win->trade_updater();
    ASSERT_NE(w.button(0, 12), nullptr);
    EXPECT_EQ(w.button(0, 12)->text().replace(QLatin1Char('\n'), QLatin1Char(' ')), "Not Cancelled - Broker Checked");
  }

  QTest::mouseClick(w.button(0, 12), Qt::LeftButton);
  EXPECT_TRUE(w.rec(i).broker_checked);
  EXPECT_EQ(standing_alarm(w.s()), "");
  EXPECT_TRUE(unknown_entry_names(w.s()).empty());
  w.win->trade_updater();
  EXPECT_EQ(w.widget(0, 12), nullptr);
  EXPECT_EQ(w.cell(0, 12), "Check Broker");
}

// A live trade exited from its row: STATUS keeps the exit's reason ("Exit Clicked"), and the row
// shows the leg closed by what the fill wrote: no LTP, the exit price and time, no row controls.
TEST(TradeWindow, ALiveExitThatFilledShowsTheLegClosedUnderItsReason) {
  ExitsWorld w(false);
  w.price("T1", 101);
  const std::size_t i = w.add(w.option());
  ui::TradeWindow win(w.s(), *w.engine, w.player, w.flip_fn());
  win.trade_updater();
  auto* exit = qobject_cast<QPushButton*>(win.table()->cellWidget(0, 14));
  ASSERT_NE(exit, nullptr);
  QTest::mouseClick(exit, Qt::LeftButton);
  w.broker->otherwise("query", Answer::filled(100.4));
  ASSERT_TRUE(w.engine->start_monitor(i));
  ASSERT_TRUE(w.pump_until([&] { return w.rec(i).status == STATUS_FINISHED; }));
  win.trade_updater();
  const auto cell = [&](int c) { return win.table()->item(0, c)->text().toStdString(); };
  EXPECT_EQ(cell(7), "-");
  EXPECT_EQ(cell(10), "100.4");
  EXPECT_EQ(cell(11), w.rec(i).Exit_Time);
  EXPECT_FALSE(cell(11).empty());
  EXPECT_EQ(cell(12), "Exit Clicked");
  for (int c = 14; c <= 18; ++c) EXPECT_EQ(win.table()->cellWidget(0, c), nullptr) << c;
  EXPECT_EQ(w.broker->calls("place").size(), 1u);
}

TEST(TradeWindow, OpensOnTheScreenWithWholeLabels) {
  BookWorld w;
  w.s().dff.update(w.open1, [](TradeRecord& r) {
    r.QTY = 1500;
    r.ENTRY_TIME = "09:40:00";
    r.PNL = -1151.25;
  });
  w.win->show();
  w.win->trade_updater();
  QCoreApplication::processEvents();  // lays the row's buttons out in their cells
  const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(w.win->width(), std::min(ui::TradeWindow::WIDTH, free.width()));
  EXPECT_TRUE(free.contains(w.win->frameGeometry().topLeft())) << w.win->frameGeometry().x();
  EXPECT_LE(w.win->frameGeometry().right(), free.right());
  const std::pair<int, int> cells[] = {{0, 14}, {0, 15}, {0, 16}, {0, 17}, {2, 12}};  // the row buttons, "Cancel Now"
  for (auto [row, c] : cells) {
    QPushButton* b = w.button(row, c);
    ASSERT_NE(b, nullptr) << c;
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
  }
  for (int c = 0; c <= 13; ++c) EXPECT_TRUE(w.whole(0, c)) << w.cell(0, c).toStdString();
}

// On a 1366 x 768 screen the whole book is in view without scrolling sideways: every column, STATUS,
// PNL and the row buttons of each kind of row included, a part-filled row's Cancel Now and the
// longest words a row says whole.
TEST(TradeWindow, EveryColumnIsInViewAt1366Px) {
  BookWorld w;
  TradeRecord part = w.entry_waiting(STATUS_PENDING, "P", "LMT");
  part.order_price = 95;
  part.order_id = "P1";
  part.QTY = 75;
  part.part_filled = true;
  part.held_qty = 25;
  w.add(part);
  TradeRecord cancelling = part;
  cancelling.cancel_pending = true;
  w.add(cancelling);
  TradeRecord squared = w.option();
  squared.status = STATUS_FINISHED;
  squared.QTY = 25;
  squared.EXIT = Value::of(99.25);
  squared.Exit_Time = "10:15:30";
  squared.filled_before_cancel = true;
  squared.update_clicked = true;
  squared.update_msg = "Global TGT Hit";
  squared.EXIT_TYPE = "Global TGT Hit";
  squared.PNL = -31.25;
  w.add(squared);
  w.win->setMinimumSize(0, 0);
  w.win->resize(1366, 680);
  w.win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.win.get()));
  w.win->trade_updater();
  QCoreApplication::processEvents();
  ASSERT_EQ(w.win->width(), 1366);
  QTableWidget* t = w.t();
  ASSERT_EQ(t->rowCount(), 7);
  EXPECT_EQ(w.cell(0, 12).toStdString(), "Global TGT Hit: filled units - exited");
  EXPECT_EQ(w.cell(1, 12).toStdString(), "cancelling the rest, then filled units exit");
  EXPECT_EQ(w.cell(2, 6).toStdString(), "LIMIT 95.0 - 25 of 75 filled");
  const int view = t->viewport()->width();
  EXPECT_EQ(t->horizontalScrollBar()->maximum(), 0);
  for (int c = 0; c < t->columnCount(); ++c)
    EXPECT_LE(t->columnViewportPosition(c) + t->columnWidth(c), view) << t->horizontalHeaderItem(c)->text().toStdString();
  // The part-filled row's Cancel Now and the open row's buttons, whole.
  const std::pair<int, int> buttons[] = {{2, 12}, {3, 14}, {3, 15}, {3, 16}, {3, 17}};
  for (auto [row, c] : buttons) {
    QPushButton* b = w.button(row, c);
    ASSERT_NE(b, nullptr) << row << ", " << c;
    EXPECT_GE(b->width(), b->sizeHint().width()) << b->text().toStdString();
    EXPECT_LE(b->mapTo(t->viewport(), QPoint(b->width(), 0)).x(), view) << b->text().toStdString();
  }
  ASSERT_NE(w.widget(3, 18), nullptr);
  EXPECT_LE(w.widget(3, 18)->mapTo(t->viewport(), QPoint(w.widget(3, 18)->width(), 0)).x(), view);
  for (int row = 0; row < t->rowCount(); ++row)
    for (int c = 0; c <= 13; ++c) {
      if (t->item(row, c)) {
        EXPECT_TRUE(w.whole(row, c)) << w.cell(row, c).toStdString();
      }
    }
}

// Whatever a row says, the book stays in a 1366 px window: no column widens past it, no sideways
// scroll, every row button and the tick box in view, and a long text takes more lines of its row.
TEST(TradeWindow, NoRowWidensTheBookPast1366Px) {
  struct Case {
    const char* name;
    std::function<void(BookWorld&)> rows;
  };
  const auto finished_by = [](BookWorld& w, const char* why, bool exiting) {
    TradeRecord r = w.option();
    r.status = exiting ? STATUS_CURRENT : STATUS_FINISHED;
    r.EXIT = Value::of(99.25);
    r.Exit_Time = "10:15:30";
    r.filled_before_cancel = true;
    r.update_clicked = true;
    r.update_msg = why;
    r.EXIT_TYPE = why;
    r.sqf = exiting;
    r.PNL = -12345.5;
    w.add(r);
  };
  const Case cases[] = {
      {"open rows show their buttons",
       [](BookWorld& w) {
         for (int i = 0; i < 3; ++i) {
           TradeRecord o = w.option();
           o.QTY = 1800;
           o.SYMBOL = "MIDCPNIFTY";
           o.ENTRY = Value::of(1245.65);
           o.Stop_Loss = 1200.05;
           o.Target = 1299.95;
           w.add(o);
         }
       }},
      {"a long status on two lines",
       [&](BookWorld& w) { finished_by(w, "Global Loss Limit Hit by the day's total", false); }},
      {"an exit under way with a long reason",
       [&](BookWorld& w) { finished_by(w, "Global Loss Limit Hit by the day's total", true); }},
      {"a status of one long word",
       [](BookWorld& w) {
         TradeRecord r = w.option();
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "GLOBAL_LOSS_LIMIT_HIT_BY_THE_DAYS_TOTAL_BEFORE_THE_TARGET";
         w.add(r);
       }},
      {"a check broker row with its longest button",
       [](BookWorld& w) {
         TradeRecord r = w.option();
         r.status = STATUS_FINISHED;
         r.EXIT_TYPE = "Check Broker";
         r.cancel_refused = true;
         w.add(r);
       }},
      {"a part-filled stop entry",
       [](BookWorld& w) {
         TradeRecord part = w.entry_waiting(STATUS_PENDING, "P", "SL");
         part.order_price = 245.65;
         part.order_trigger = 240.25;
         part.order_id = "P1";
         part.QTY = 1800;
         part.part_filled = true;
         part.held_qty = 1500;
         w.add(part);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BookWorld w;
    c.rows(w);
    w.win->setMinimumSize(0, 0);
    w.win->resize(1366, 680);
    w.win->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.win.get()));
    w.win->trade_updater();
    QCoreApplication::processEvents();
    ASSERT_EQ(w.win->width(), 1366);
    QTableWidget* t = w.t();
    const int view = t->viewport()->width();
    EXPECT_EQ(t->horizontalScrollBar()->maximum(), 0);
    for (int col = 0; col < t->columnCount(); ++col)
      EXPECT_LE(t->columnViewportPosition(col) + t->columnWidth(col), view)
          << t->horizontalHeaderItem(col)->text().toStdString();
    for (int row = 0; row < t->rowCount(); ++row) {
      for (int col = 0; col <= 13; ++col)
        if (t->item(row, col) && !t->item(row, col)->text().contains(QLatin1Char('_'))) {
          EXPECT_TRUE(w.whole(row, col)) << w.cell(row, col).toStdString();
        }
      for (int col = 12; col < t->columnCount(); ++col) {
        QWidget* control = w.widget(row, col);
        if (!control) continue;
        EXPECT_GE(control->width(), control->sizeHint().width()) << row << ", " << col;
        EXPECT_LE(control->mapTo(t->viewport(), QPoint(control->width(), 0)).x(), view) << row << ", " << col;
      }
    }
    // A word longer than its column breaks inside the word: every character is drawn.
    for (int row = 0; row < t->rowCount(); ++row)
      if (w.cell(row, 12).contains(QLatin1Char('_'))) {
        const int room = t->columnWidth(12) - 2 * 3 - 2 * (t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1);
        const QRect need = QFontMetrics(t->font()).boundingRect(QRect(0, 0, room, 1 << 20), Qt::TextWrapAnywhere,
                                                                w.cell(row, 12));
        EXPECT_GE(t->rowHeight(row), need.height()) << w.cell(row, 12).toStdString();
      }
  }
}

// The sheet's selection has no background: a selected cell's text would vanish into it.
TEST(TradeWindow, AClickSelectsNoCell) {
  BookWorld w;
  w.win->show();
  w.win->trade_updater();
  QCoreApplication::processEvents();
  const QRect cell = w.t()->visualItemRect(w.t()->item(3, 12));
  QTest::mouseClick(w.t()->viewport(), Qt::LeftButton, {}, cell.center());
  EXPECT_TRUE(w.t()->selectionModel()->selectedIndexes().isEmpty());
}

// The table is transparent over the window: its text must stand out from the window's background in
// either theme, also after a switch while the window is open.
TEST(TradeWindow, RowTextStandsOutFromTheBackgroundInBothThemes) {
  namespace kit = velmora::ui::kit;
  struct Restore {
    kit::ThemeMode mode = kit::theme().mode();
    ~Restore() { kit::theme().set_mode(mode); }
  } restore;
  BookWorld w;
  w.win->show();
  w.win->trade_updater();
  for (kit::ThemeMode mode : {kit::ThemeMode::dark, kit::ThemeMode::light, kit::ThemeMode::dark}) {
    kit::theme().set_mode(mode);
    QCoreApplication::processEvents();
    w.t()->ensurePolished();
    const int text = w.t()->palette().color(QPalette::Text).lightness();
    const int back = kit::colours(w.win.get()).window.lightness();
    EXPECT_GE(std::abs(text - back), 128)
        << (mode == kit::ThemeMode::dark ? "dark" : "light") << " text " << text << " on " << back;
  }
}

// Total MTM is the sum of the P&L the pass has just written, not the main loop's older sum.
TEST(TradeWindow, TotalFollowsTheRowsInTheSamePass) {
  BookWorld w;
  w.price("T1", 250);
  w.s().g.write([](ProcessData& d) { d.total_pnl = 0; });
  w.win->trade_updater();
  EXPECT_EQ(w.win->findChild<QLabel*>("label123")->text(), "-1,009.50");
  w.price("T1", 260);  // the open trade: 245.5 -> 260 on 50 units
  w.win->trade_updater();
  EXPECT_EQ(w.cell(0, 13), "725.00");
  EXPECT_EQ(w.win->findChild<QLabel*>("label123")->text(), "-509.50");
  // To the paisa: a day of 108.75 is neither cut nor rounded to a tenth.
  w.s().dff.update(w.finished, [](TradeRecord& r) { r.PNL = 108.75 - 725; });  // the open trade makes 725
  w.win->trade_updater();
  EXPECT_EQ(w.win->findChild<QLabel*>("label123")->text(), "108.75");
}

TEST(TradeWindow, RowsKeepTheirControlsAcrossNewTradesAndCloses) {
  BookWorld w;
  w.win->trade_updater();
  QWidget* exit_open = w.widget(0, 14);
  QWidget* box_canrej = w.widget(1, 18);
  QWidget* cancel = w.widget(2, 12);
  w.win->trade_updater();
  EXPECT_EQ(w.widget(2, 12), cancel);  // not re-created every pass

  const auto fresh = w.add(w.option());
  w.win->trade_updater();
  ASSERT_EQ(w.t()->rowCount(), 5);
  EXPECT_NE(w.widget(0, 14), nullptr);
  EXPECT_EQ(w.widget(1, 14), exit_open);
  EXPECT_EQ(w.widget(2, 18), box_canrej);
  EXPECT_EQ(w.widget(3, 12), cancel);
  // Each button still acts on its own trade.
  w.button(1, 14)->click();
  EXPECT_TRUE(w.rec(w.open1).sqf);
  EXPECT_FALSE(w.rec(fresh).sqf);
  qobject_cast<QCheckBox*>(w.widget(2, 18))->setChecked(true);
  EXPECT_TRUE(w.rec(w.canrej).checkbox);
  EXPECT_FALSE(w.rec(fresh).checkbox);

  // A closed trade loses its controls; a cancelled entry shows its exit type.
  w.button(3, 12)->click();
  EXPECT_TRUE(w.rec(w.waiting).cancel_pending);
  w.s().dff.update(w.open1, [](TradeRecord& r) {
    r.status = STATUS_FINISHED;
    r.EXIT_TYPE = "Exit Clicked";
  });
  w.win->trade_updater();
  for (int c = 14; c <= 18; ++c) EXPECT_EQ(w.widget(1, c), nullptr) << c;
  EXPECT_EQ(w.cell(1, 7), "-");
  EXPECT_EQ(w.cell(1, 12), "Exit Clicked");
  EXPECT_EQ(w.widget(3, 12), nullptr);
  w.s().dff.update(w.waiting, [](TradeRecord& r) {
    r.status = STATUS_FINISHED;
    r.EXIT_TYPE = "Cancelled";
  });
  w.win->trade_updater();
  EXPECT_EQ(w.cell(3, 12), "Cancelled");
}

TEST(TradeWindow, APassWritesOnlyTheCellsThatChanged) {
  BookWorld w;
  w.price("T1", 250);
  w.win->trade_updater();
  QSignalSpy written(w.t(), &QTableWidget::itemChanged);
  w.win->trade_updater();
  EXPECT_EQ(written.count(), 0);
  w.price("T1", 251);
  w.win->trade_updater();
  EXPECT_EQ(written.count(), 2);  // LTP and P&L of that one row
  EXPECT_EQ(w.cell(0, 13), "275.00");
}

TEST(TradeWindow, ABrokenRecordShowsItsTextAndTheRestRefreshes) {
  BookWorld w;
  TradeRecord bad = w.option();
  bad.token = "B";
  bad.ENTRY = Value::none();
  bad.wrong_kind = {"ENTRY"};
  bad.kept["ENTRY"] = "\"abc\"";
  w.add(bad);
  w.price("B", 10);
  w.price("T1", 250);
  w.win->trade_updater();
  w.price("B", 11);
  w.win->trade_updater();
  EXPECT_EQ(w.cell(0, 6), "abc");
  EXPECT_EQ(w.cell(0, 7), "11.0");
  EXPECT_EQ(w.cell(1, 13), "225.00");  // the row below it was refreshed
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "has no entry price to value"), 1u);
}

TEST(TradeWindow, EmptyBookAndHeaderActions) {
  ExitsWorld e(true);
  ui::TradeWindow empty(e.s(), *e.engine, e.player, e.flip_fn());
  empty.findChild<QCheckBox*>("check_all")->setChecked(true);
  empty.trade_updater();
  EXPECT_EQ(empty.table()->rowCount(), 0);
  EXPECT_EQ(empty.findChild<QLabel*>("label123")->text(), "0.00");
  EXPECT_FALSE(empty.findChild<QCheckBox*>("check_all")->isChecked());

  BookWorld w;
  w.win->trade_updater();
  w.win->checkall_click(true);
  EXPECT_TRUE(w.rec(w.open1).checkbox);
  EXPECT_TRUE(w.rec(w.canrej).checkbox);
  EXPECT_FALSE(w.rec(w.waiting).checkbox);
  EXPECT_TRUE(qobject_cast<QCheckBox*>(w.widget(0, 18))->isChecked());
  // Trail Now: the label ends with the verdict on the last ticked open trade.
  w.s().dff.update(w.open1, [](TradeRecord& r) { r.PNL = -5; });
  w.win->trail_now();
  EXPECT_EQ(w.win->message(), "Position should be in profit to trail SL to cost");
  EXPECT_EQ(w.rec(w.canrej).trail_now, Value::of_flag(true));
  EXPECT_EQ(w.rec(w.open1).trail_now, Value::of_flag(false));
  // Flips hand ticked trades over; futures are passed over by Flip CE/PE.
  w.s().dff.update(w.canrej, [](TradeRecord& r) { r.STRIKE = Value::of("NIFTY26MARFUT"); });
  w.win->flip_ce_pe();
  ASSERT_EQ(w.flips.size(), 1u);
  EXPECT_EQ(w.flips[0], std::make_tuple(w.rec(w.open1).idx, true, true));
  EXPECT_TRUE(w.rec(w.open1).sqf);
  EXPECT_FALSE(w.rec(w.open1).checkbox);
  EXPECT_FALSE(w.rec(w.canrej).sqf);
  // Exit Selected leaves the global lock and trail; a row's Exit empties it.
  w.s().g.write([](ProcessData& d) { d.trail_exit = LockTrail{}; });
  w.win->exit_selected();
  EXPECT_TRUE(w.rec(w.canrej).sqf);
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.trail_exit.has_value(); }));
  w.win->trade_exit(w.canrej);
  EXPECT_FALSE(w.s().g.read([](const ProcessData& d) { return d.trail_exit.has_value(); }));
}

TEST(TradeWindow, HalfExitOfOneLotExitsTheWholeTrade) {
  BookWorld w;
  w.s().dff.update(w.open1, [](TradeRecord& r) { r.QTY = 25; });
  w.win->half_trade_exit(w.open1);
  EXPECT_TRUE(w.rec(w.open1).sqf);
  EXPECT_FALSE(w.rec(w.open1).half_exit);
  w.win->half_trade_exit(w.canrej);  // 50 units, two lots
  EXPECT_TRUE(w.rec(w.canrej).half_exit);
  EXPECT_FALSE(w.rec(w.canrej).sqf);
}

// Exit All's account stands whole (wrapped at its words in the header's room) while its exits are
// under way, and is cleared by the first pass after they are done.
TEST(TradeWindow, ExitAllShowsItsOutcome) {
  BookWorld w("AngelOne");
  w.win->setMinimumSize(0, 0);
  w.win->resize(1366, 680);
  w.win->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w.win.get()));
  w.win->trade_updater();
  QLabel* note = w.win->findChild<QLabel*>("label1234t");
  const QRect table = w.t()->geometry();
  w.win->exit_all();
  ASSERT_TRUE(w.pump_until([&] { return !w.win->message().isEmpty(); }));
  // The waiting entry the trader placed is left as it stands, and said so.
  EXPECT_EQ(w.win->message(), "Exited All; the entry of NIFTY 22500 CE is still waiting - not cancelled");
  EXPECT_TRUE(w.rec(w.open1).sqf);
  EXPECT_TRUE(w.rec(w.canrej).sqf);
  EXPECT_FALSE(w.rec(w.waiting).sqf);
  EXPECT_FALSE(w.rec(w.waiting).cancel_pending);
  QCoreApplication::processEvents();
  const QRect need = QFontMetrics(note->font()).boundingRect(note->contentsRect(), Qt::TextWordWrap | Qt::AlignCenter,
                                                             note->text());
  EXPECT_LE(need.height(), note->contentsRect().height());
  EXPECT_LE(need.width(), note->contentsRect().width());
  EXPECT_EQ(w.t()->geometry(), table);  // the note moved no row
  w.win->trade_updater();
  EXPECT_FALSE(w.win->message().isEmpty());  // both exits still under way
  for (std::size_t i : {w.open1, w.canrej})
    w.s().dff.update(i, [](TradeRecord& r) {
      r.sqf = false;
      r.status = STATUS_FINISHED;
    });
  ASSERT_TRUE(w.pump_until([] { return !ui::exit_all_busy(); }));
  w.win->trade_updater();
  EXPECT_EQ(w.win->message(), "");
}

TEST(TradeWindow, RowWindowsReplaceTheirPredecessorAndTheTabKeepsOneWindow) {
  BookWorld w;
  w.win->trade_updater();
  w.win->edit_it(w.open1);
  QPointer<ui::EditWindow> first(w.win->edit_window());
  w.win->edit_it(w.canrej);
  w.pump(20);
  EXPECT_TRUE(first.isNull());
  EXPECT_NE(w.win->edit_window(), nullptr);
  w.win->partial_it(w.open1);
  QPointer<ui::PartialExWindow> p(w.win->partial_window());
  w.win->LaunchPartEx();
  w.pump(20);
  EXPECT_FALSE(p.isNull());  // the header's window has its own slot
  w.win->partial_it(w.canrej);
  w.pump(20);
  EXPECT_TRUE(p.isNull());
  w.win->edit_window()->close();
  w.win->partial_window()->close();
  w.win->header_partial_window()->close();

  QPointer<ui::TradeWindow> slot;
  auto make = [&] { return new ui::TradeWindow(w.s(), *w.engine, w.player, w.flip_fn()); };
  ui::TradeWindow* a = ui::open_trade_window(slot, make);
  QPointer<ui::TradeWindow> first_tab(a);
  EXPECT_TRUE(a->trade_upd_timer2()->isActive());
  EXPECT_EQ(a->table()->rowCount(), 4);
  ui::open_trade_window(slot, make);
  w.pump(20);
  EXPECT_TRUE(first_tab.isNull());
  int shown = 0;
  for (QWidget* top : QApplication::topLevelWidgets())
    if (qobject_cast<ui::TradeWindow*>(top) && top->isVisible()) ++shown;
  EXPECT_EQ(shown, 1);
  slot->close();
  w.pump(20);
}

}  // namespace
}  // namespace velmora::standalone::test
