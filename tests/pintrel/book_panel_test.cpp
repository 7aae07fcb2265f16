// The TradeBook over a paper (and, where the broker matters, live) scalper service: widgets kept
// across refreshes, ticks through rebuilds, the row shapes, and the outcomes the engine gave.

#include "pages_fixture.h"

#include "box_answers.h"
#include "engine/ledger_commits.h"
#include "fakes/ledger_seed.h"
#include "held_leg.h"
#include "machine_zone.h"
#include "ui/held_exit.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/partial_exit.h"
#include "ui/screen.h"
#include "ui/wendrel/common.h"

#include <QCheckBox>
#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QScopeGuard>
#include <QTableWidget>
#include <QTest>
#include <QTimeZone>

#include <thread>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::BookPanel;

class PintrelBook : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    book = host_page(new BookPanel(svc, [this](const QString& e) { sounds << e; }));
    QObject::connect(book, &BookPanel::acted, [this](const QString& t) { said.acted << t; });
    QObject::connect(book, &BookPanel::failed, [this](const QString& t) { said.failed << t; });
  }
  int row_of(const std::string& key) const {
    const auto& k = book->keys();
    const auto it = std::find(k.begin(), k.end(), key);
    return it == k.end() ? -1 : static_cast<int>(it - k.begin());
  }
  QString text(int row, int col) const {
    const auto* item = book->table->item(row, col);
    return item ? item->text() : QString();
  }
  std::vector<QWidget*> widgets_of(int row) const {
    std::vector<QWidget*> out;
    for (int c = BookPanel::FIRST_ACTION; c <= BookPanel::TICK_COLUMN; ++c)
      out.push_back(book->table->cellWidget(row, c));
    return out;
  }
  void idle() { VL_TRY_VERIFY(book->running() == 0); }
  // A live leg on Zerodha and one on Dhan, each on an account of its own (a fake broker answers one
  // call at a time), listed; from now on Zerodha's sells wait at `gate` while it is closed.
  std::pair<engine::Trade, engine::Trade> legs_with_zerodha_sells_at(runtime_kit::Gate& gate) {
    svc->set_mode("live");
    svc->set_selected_keys({ZERODHA});
    auto on_zerodha = enter(25'000, "CE")[0];
    svc->set_selected_keys({DHAN});
    auto on_dhan = enter(25'050, "CE")[0];
    book->refresh();
    gate.close();
    adapter(ZERODHA)->set_script([this, &gate](const engine::OrderRequest& r) {
      log.add(ZERODHA, r);
      if (r.direction == "sell") gate.pass();
      return fakes::ScriptedAdapter::Answer::accept;
    });
    return {std::move(on_zerodha), std::move(on_dhan)};
  }

  BookPanel* book = nullptr;
  Said said;
  QStringList sounds;
};

TEST_F(PintrelBook, SameKeysKeepEveryWidgetAndOnlyChangedCellsAreWritten) {
  const auto legs = enter();
  ASSERT_EQ(legs.size(), 2u);
  book->refresh();
  ASSERT_EQ(book->table->rowCount(), 2);
  const int r = row_of(legs[0].id);
  const auto before = widgets_of(r);
  for (auto* w : before) ASSERT_NE(w, nullptr);
  EXPECT_EQ(book->button_at(r, 15)->text(), "Exit");
  EXPECT_EQ(book->button_at(r, 19)->text(), "EDIT");
  book->tick_box(legs[0].id)->setChecked(true);

  book->refresh();
  const long quiet = book->cells_written();
  book->refresh();
  EXPECT_EQ(book->cells_written(), quiet);  // nothing changed, nothing written

  price(nifty(25'000, "CE"), 112.5);
  book->refresh();
  EXPECT_EQ(widgets_of(r), before);
  EXPECT_TRUE(book->tick_box(legs[0].id)->isChecked());
  EXPECT_EQ(text(r, 8), "112.50");
  // Two rows: LTP and PNL moved on each.
  EXPECT_EQ(book->cells_written() - quiet, 4);
  EXPECT_EQ(book->selected_ids(), std::vector<std::string>{legs[0].id});
}

// Entry and exit times read in India's time on a machine whose clock runs on UTC.
TEST_F(PintrelBook, TimesAreIndiasOnAMachineClockOfAnotherZone) {
  const velmora::test::MachineZone utc("UTC0");
  const auto legs = enter();
  ASSERT_FALSE(legs.empty());
  book->refresh();
  const int r = row_of(legs[0].id);
  ASSERT_GE(r, 0);
  const std::string opened = svc->ledger().get_trade(legs[0].id)->opened_at;
  // The stored stamp is India's wall time already: shown as stored, never moved by the machine's zone.
  EXPECT_EQ(text(r, 0).toStdString(), opened.substr(11, 8)) << opened;
}

// A header button pressed twice says its outcome once on screen: stacked toasts covered the
// header's own buttons.
TEST_F(PintrelBook, OutcomesReplaceEachOtherOverTheHeader) {
  book->window()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(book->window()));
  for (int i = 0; i < 2; ++i) book->exit_selected();  // nothing ticked: refused both times
  idle();
  int shown = 0;
  for (auto* bar : ui::kit::InfoBar::bars_of(book))
    if (!bar->isHidden()) ++shown;
  EXPECT_EQ(shown, 1);
}

TEST_F(PintrelBook, AClosingLegLosesItsBoxAndTickAndANewLegKeepsTheOthers) {
  const auto first = enter();
  book->refresh();
  for (const auto& l : first) book->tick_box(l.id)->setChecked(true);

  svc->engine().exit(first[0].id, std::nullopt, "MANUAL_EXIT");
  book->refresh();
  const int closed = row_of(first[0].id);
  ASSERT_GE(closed, 0);  // the row stays
  for (auto* w : widgets_of(closed)) EXPECT_EQ(w, nullptr);
  EXPECT_EQ(book->tick_box(first[0].id), nullptr);
  // STATUS of a closed leg is its exit reason; its exit price and time show that it is out.
  EXPECT_EQ(text(closed, 13), "EXIT CLICKED");
  EXPECT_NE(text(closed, 11), "--");
  EXPECT_FALSE(text(closed, 12).isEmpty());
  EXPECT_EQ(text(row_of(first[1].id), 13), "RUNNING");
  EXPECT_EQ(text(row_of(first[1].id), 11), "--");
  EXPECT_EQ(book->selected_ids(), std::vector<std::string>{first[1].id});

  const auto second = enter(25'050, "PE");
  book->refresh();  // new keys: a rebuild
  ASSERT_EQ(book->table->rowCount(), 4);
  EXPECT_TRUE(book->tick_box(first[1].id)->isChecked());
  EXPECT_FALSE(book->tick_box(second[0].id)->isChecked());
  EXPECT_EQ(book->selected_ids(), std::vector<std::string>{first[1].id});
  // Every row's widgets sit in its own cells: closed rows hold none, and each box is its leg's.
  for (int r = 0; r < 4; ++r) {
    const std::string& key = book->keys()[static_cast<std::size_t>(r)];
    QWidget* holder = book->table->cellWidget(r, BookPanel::TICK_COLUMN);
    EXPECT_EQ(holder != nullptr, key != first[0].id) << r;
    if (holder) {
      EXPECT_EQ(holder->findChild<QCheckBox*>(), book->tick_box(key)) << r;
    }
  }
  // Select-all with nothing tickable is cleared on the next refresh.
  svc->engine().exit_all("paper");
  book->check_all->setChecked(true);
  book->refresh();
  EXPECT_FALSE(book->check_all->isChecked());
  EXPECT_TRUE(book->selected_ids().empty());
}

TEST_F(PintrelBook, PartialExitSplitsTheLegIntoExitRowsAndItsOpenRest) {
  svc->set_selected_keys({DHAN});
  runtime::ScalpForm form;
  form.amount = "3";
  const auto legs = enter(25'000, "CE", "buy", 100.0, form);
  ASSERT_EQ(legs.size(), 1u);
  price(nifty(25'000, "CE"), 110.0);
  ASSERT_TRUE(svc->engine().exit_lots(legs[0].id, 1).ok);
  book->refresh();
  ASSERT_EQ(book->table->rowCount(), 2);
  const int rest = row_of(legs[0].id);
  const int part = 1 - rest;
  EXPECT_EQ(rest, 1);  // the open rest follows its exit rows
  EXPECT_EQ(text(part, 5), "75");
  EXPECT_EQ(text(part, 11), "110.00");
  EXPECT_EQ(text(part, 14), "750.00");
  EXPECT_EQ(text(rest, 5), "150");
  EXPECT_EQ(text(rest, 11), "--");
  for (auto* w : widgets_of(part)) EXPECT_EQ(w, nullptr);
  EXPECT_NE(book->tick_box(legs[0].id), nullptr);
  EXPECT_EQ(book->button_at(rest, 15)->text(), "Exit");
}

TEST_F(PintrelBook, LevelsPricesAndTotal) {
  svc->set_selected_keys({DHAN});
  runtime::ScalpForm form;
  form.sl = "24850";
  form.sl_unit = "UNDERLYING";
  const auto legs = enter(25'000, "CE", "buy", 100.0, form);
  ASSERT_EQ(legs.size(), 1u);
  book->refresh();
  EXPECT_EQ(text(0, 9), "24850 (idx)");
  EXPECT_EQ(text(0, 10), "--");
  EXPECT_EQ(text(0, 3), "25000");
  EXPECT_EQ(text(0, 4), "CE");
  EXPECT_EQ(text(0, 6), "BUY");
  EXPECT_EQ(book->total->text(), "0.00");
  price(nifty(25'000, "CE"), 90.0);
  book->refresh();
  EXPECT_EQ(text(0, 14), "-750.00");
  EXPECT_EQ(book->total->text(), "-750.00");
  EXPECT_GE(book->table->columnWidth(6), QFontMetrics(book->table->font()).horizontalAdvance("SELL") + 28);
}

TEST_F(PintrelBook, RowButtonsWaitForTheBrokerWithoutBeingRebuilt) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  const auto legs = enter();
  ASSERT_EQ(legs.size(), 1u);
  book->refresh();
  QPushButton* exit = book->button_at(0, 15);
  broker.close();
  exit->click();
  ASSERT_TRUE(broker.wait_for_waiters(1));
  EXPECT_TRUE(book->busy(legs[0].id));
  for (int c = 15; c < 20; ++c) EXPECT_FALSE(book->button_at(0, c)->isEnabled()) << c;
  book->half_exit_row(legs[0].id);  // one action per leg at a time
  EXPECT_EQ(said.failed.value(0), "An action is still running for this position.");
  book->refresh();
  EXPECT_EQ(book->button_at(0, 15), exit);
  broker.open();
  VL_TRY_COMPARE(said.acted.value(0), QString("Exit sent."));
  EXPECT_FALSE(book->busy(legs[0].id));
  EXPECT_EQ(sounds, QStringList{"exit"});
  EXPECT_TRUE(toasts().contains("Exit sent."));
}

// A leg a square-off has queued says so and offers no exit beside it (its levels stay live); once
// its exit went the row offers it again. The row names its account as every screen does.
TEST_F(PintrelBook, ALegQueuedInASquareOffSaysSoAndOffersNoExit) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  const auto legs = enter();
  ASSERT_EQ(legs.size(), 1u);
  const auto queue = [&](bool queued) {
    svc->ledger().update_trade(seed_key(), legs[0].id, [queued](engine::Trade& t) {
      if (queued)
        t.raw[engine::EXIT_INTENT_KEY] = engine::Json{{"reason", "KILL_SWITCH"}, {"exitSent", false}};
      else
        t.raw.erase(engine::EXIT_INTENT_KEY);
    });
    book->refresh();
  };
  queue(true);
  EXPECT_EQ(text(0, 1), QStringLiteral("Dhan 1100001"));
  EXPECT_EQ(text(0, 13).toStdString(), runtime::SQUARE_OFF_STATUS);
  // Exit, Half Exit and Partial Exit go; the levels stay.
  for (int c = 15; c < 20; ++c) EXPECT_EQ(book->button_at(0, c)->isEnabled(), c >= 18) << c;
  queue(false);
  EXPECT_EQ(text(0, 13), QStringLiteral("RUNNING"));
  for (int c = 15; c < 20; ++c) EXPECT_TRUE(book->button_at(0, c)->isEnabled()) << c;
}

// Every press that takes ticked legs obeys the rule of the row's own Exit: a leg a square-off has
// queued (the bought leg waiting for the sold legs' exits) is passed by and named, and only the
// other ticked leg's order goes. Its tick stays, and so does its queued exit.
TEST_F(PintrelBook, PressesOverTickedLegsPassAQueuedLegAndNameIt) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  const auto queued = enter(25'000, "CE")[0];
  svc->ledger().update_trade(seed_key(), queued.id, [](engine::Trade& t) {
    t.raw[engine::EXIT_INTENT_KEY] = engine::Json{{"reason", "EXIT_ALL"}, {"exitSent", false}};
  });
  const QString queued_name = ui::leg_on(*svc->trade(queued.id));
  const std::string queued_token = nifty(25'000, "CE").token;

  struct Press {
    const char* name;
    QPushButton* BookPanel::*button;
    double strike;  // of a fresh leg ticked beside the queued one
  };
  const Press presses[] = {{"Exit Selected", &BookPanel::exit_selected_btn, 25'050},
                           {"Half Exit", &BookPanel::half_btn, 25'100},
                           {"Flip CE/PE", &BookPanel::flip_option_btn, 24'950},
                           {"Flip Buy/Sell", &BookPanel::flip_side_btn, 24'900}};
  for (const auto& p : presses) {
    SCOPED_TRACE(p.name);
    const auto normal = enter(p.strike, "CE")[0];
    const std::string normal_token = nifty(p.strike, "CE").token;
    book->refresh();
    ASSERT_EQ(text(row_of(queued.id), 13).toStdString(), runtime::SQUARE_OFF_STATUS);
    book->tick_box(queued.id)->setChecked(true);
    book->tick_box(normal.id)->setChecked(true);
    const std::size_t sent_before = log.copy().size();
    const std::size_t flips_before = flips.size();
    said = {};

    (book->*p.button)->click();
    // A CE/PE flip waits for its exit to fill before it enters the other side.
    VL_TRY_VERIFY_WITH_TIMEOUT(book->running() == 0, 20'000);

    bool normal_went = false;
    const auto sends = log.copy();
    for (std::size_t i = sent_before; i < sends.size(); ++i) {
      EXPECT_NE(sends[i].token, queued_token) << "an order went for the queued leg";
      normal_went = normal_went || sends[i].token == normal_token;
    }
    for (std::size_t i = flips_before; i < flips.size(); ++i) {
      EXPECT_NE(flips[i].first, queued.id) << "the queued leg was flipped";
      normal_went = normal_went || flips[i].first == normal.id;
    }
    EXPECT_TRUE(normal_went);
    const QString named = said.failed.join(QLatin1Char('\n'));
    EXPECT_TRUE(named.contains(queued_name) && named.contains(QStringLiteral("square-off"))) << named.toStdString();
    ASSERT_TRUE(svc->trade(queued.id)->is_open());
    ASSERT_NE(book->tick_box(queued.id), nullptr);
    EXPECT_TRUE(book->tick_box(queued.id)->isChecked());
  }

  // A press that takes one leg obeys it too: the header's Partial Exit with the queued leg alone
  // ticked opens no dialog, and the row's own Exit or Half Exit pressed before the next refresh
  // turned them off sends nothing.
  for (const auto& id : book->selected_ids())
    if (id != queued.id) book->tick_box(id)->setChecked(false);
  ASSERT_EQ(book->selected_ids(), std::vector<std::string>{queued.id});
  said = {};
  const std::size_t sent_before = log.copy().size();
  book->partial_btn->click();
  book->exit_row(queued.id);
  book->half_exit_row(queued.id);
  idle();
  EXPECT_TRUE(book->last_partial.isNull());
  EXPECT_EQ(log.copy().size(), sent_before);
  ASSERT_EQ(said.failed.size(), 3);
  for (const auto& line : said.failed) EXPECT_TRUE(line.contains(queued_name)) << line.toStdString();
}

TEST_F(PintrelBook, PendingEntryShowsCancelAndARefusedCancelIsNeverSent) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  adapter(DHAN)->fill_at_once = false;
  const auto legs = enter();
  ASSERT_EQ(legs.size(), 1u);
  book->refresh();
  EXPECT_EQ(book->button_at(0, 15)->text(), "Cancel");
  EXPECT_EQ(book->button_at(0, 16), nullptr);
  ASSERT_NE(book->tick_box(legs[0].id), nullptr);

  // A cancel the broker does not take never reads as sent.
  const auto second = enter(25'050, "PE");
  book->refresh();
  const int r = row_of(second[0].id);
  ASSERT_EQ(book->button_at(r, 15)->text(), "Cancel");
  adapter(DHAN)->cancel_fails = true;
  book->button_at(r, 15)->click();
  idle();
  ASSERT_EQ(said.failed.size(), 1);
  EXPECT_NE(said.failed[0], ui::CANCEL_SENT);
  EXPECT_TRUE(said.acted.isEmpty());
}

TEST_F(PintrelBook, ShutdownWaitsForWorkersAndDropsTheirLaterAnswers) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  const auto legs = enter();
  book->refresh();
  broker.close();
  book->button_at(0, 15)->click();
  ASSERT_TRUE(broker.wait_for_waiters(1));
  book->shutdown(50);  // the broker still holds the call: the wait ends at its budget
  broker.open();
  VL_TRY_VERIFY(!svc->trade(legs[0].id)->is_open());
  QTest::qWait(200);  // the worker's own end, and any answer it would have sent
  EXPECT_TRUE(said.acted.isEmpty());
  EXPECT_TRUE(said.failed.isEmpty());
  EXPECT_TRUE(sounds.isEmpty());
}

TEST_F(PintrelBook, LegAwaitingVerificationGetsNoBox) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  const auto legs = enter();
  svc->ledger().update_trade(seed_key(), legs[0].id, [](engine::Trade& t) { t.raw["position_verification"] = true; });
  book->refresh();
  EXPECT_EQ(book->tick_box(legs[0].id), nullptr);
  for (auto* w : widgets_of(0)) EXPECT_EQ(w, nullptr);
}

TEST_F(PintrelBook, TrailNowReportsDoneAndRefusedLegsApart) {
  const auto winners = enter(25'000, "CE");
  const auto losers = enter(25'000, "PE");
  price(nifty(25'000, "CE"), 130.0);
  price(nifty(25'000, "PE"), 80.0);
  book->refresh();
  book->check_all->setChecked(true);
  book->trail_btn->click();
  idle();
  EXPECT_EQ(said.acted, QStringList{"Stop moved to cost. (2 positions)"});
  ASSERT_EQ(said.failed.size(), 1);
  EXPECT_TRUE(said.failed[0].startsWith("2 position(s) refused: ")) << said.failed[0].toStdString();
  EXPECT_EQ(sounds, QStringList{"modify"});
  // Only the refused legs stay ticked.
  auto ticked = book->selected_ids();
  std::sort(ticked.begin(), ticked.end());
  std::vector<std::string> want{losers[0].id, losers[1].id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ticked, want);
}

TEST_F(PintrelBook, HeaderActionsWithoutLegsAndFlipsSkippingFutures) {
  struct Case {
    QPushButton* BookPanel::*button;
    const char* refusal;
  };
  const Case cases[] = {{&BookPanel::trail_btn, "No open position to trail."},
                        {&BookPanel::flip_option_btn, "No active position to flip CE/PE."},
                        {&BookPanel::flip_side_btn, "No active position to flip Buy/Sell."},
                        {&BookPanel::half_btn, "No open position to half exit."},
                        {&BookPanel::partial_btn, "Tick the position to exit part of."},
                        {&BookPanel::exit_selected_btn, "Tick the positions to exit."}};
  for (const auto& c : cases) {
    said.failed.clear();
    (book->*c.button)->click();
    idle();
    EXPECT_EQ(said.failed, QStringList{c.refusal}) << c.refusal;
  }
  said.failed.clear();
  book->exit_all_btn->click();
  idle();
  EXPECT_EQ(said.failed, QStringList{"Nothing is open."});

  // Two ticked: one leg only.
  enter();
  book->refresh();
  book->check_all->setChecked(true);
  said.failed.clear();
  book->partial_btn->click();
  EXPECT_EQ(said.failed, QStringList{"Pick one position for this."});

  // A futures leg cannot take a CE/PE flip.
  svc->engine().exit_all("paper");
  svc->set_segment("Index Futures");
  svc->select_instrument("NIFTY");
  const auto fut = svc->arm("FUT");
  ASSERT_TRUE(fut);
  price(fut->contract, 25'010);
  ASSERT_TRUE(svc->scalp("FUT", "buy").at(0).ok);
  book->refresh();
  book->check_all->setChecked(true);
  said.failed.clear();
  book->flip_option_btn->click();
  idle();
  EXPECT_EQ(said.failed, QStringList{"Nothing that was ticked can take this action."});
  std::lock_guard g(mu);
  EXPECT_TRUE(flips.empty());
}

// A refusal of one ticked leg never leaves the others open: each goes, and the refused one is named.
TEST_F(PintrelBook, ExitSelectedGoesOnPastARefusal) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  enter(25'000, "CE");
  enter(25'050, "CE");
  enter(25'100, "CE");
  book->refresh();
  ASSERT_EQ(book->keys().size(), 3u);
  const auto order = book->keys();
  book->check_all->setChecked(true);
  // The broker refuses the first leg's exit.
  refused_token = svc->trade(order[0])->token;
  book->exit_selected_btn->click();
  idle();
  EXPECT_EQ(said.acted, QStringList{"Exit sent for 2 position(s)."});
  ASSERT_EQ(said.failed.size(), 1);
  const QString refused = ui::leg_on(*svc->trade(order[0]));
  EXPECT_TRUE(said.failed[0].startsWith("1 position(s) not exited. " + refused + ": ")) << said.failed[0].toStdString();
  EXPECT_TRUE(svc->trade(order[0])->is_open());
  EXPECT_FALSE(svc->trade(order[1])->is_open());
  EXPECT_FALSE(svc->trade(order[2])->is_open());
  EXPECT_EQ(book->selected_ids(), std::vector<std::string>{order[0]});
}

// Each leg of Exit Selected shows as its answer comes: at the press every row says its exit waits for
// the broker; a refusal stands on its leg's row while a slower leg still waits at its broker, and
// stays there after the press's closing line, until the leg is out or an exit works for it.
TEST_F(PintrelBook, ExitSelectedShowsEachRefusalAsItComesAndKeepsIt) {
  runtime_kit::Gate gate;
  const auto [slow, refused] = legs_with_zerodha_sells_at(gate);
  const auto opened = qScopeGuard([&] {
    gate.open();
    idle();
    refused_token.clear();
    script();
  });
  const auto status = [&](const std::string& id) { return text(row_of(id), 13); };
  refused_token = refused.token;
  book->check_all->setChecked(true);
  book->exit_selected_btn->click();
  EXPECT_EQ(status(slow.id), BookPanel::EXIT_WAITING);  // at once, before any answer
  ASSERT_TRUE(gate.wait_for_waiters(1));
  VL_TRY_VERIFY(status(refused.id).startsWith("EXIT REFUSED: "));  // while the other leg still waits
  EXPECT_EQ(status(slow.id), BookPanel::EXIT_WAITING);
  EXPECT_TRUE(svc->trade(slow.id)->is_open());
  gate.open();
  idle();
  EXPECT_FALSE(svc->trade(slow.id)->is_open());
  EXPECT_NE(status(slow.id), BookPanel::EXIT_WAITING);
  EXPECT_EQ(said.acted, QStringList{"Exit sent for 1 position(s)."});
  ASSERT_EQ(said.failed.size(), 1);
  EXPECT_TRUE(said.failed[0].startsWith("1 position(s) not exited. " + ui::leg_on(refused) + ": "))
      << said.failed[0].toStdString();
  book->refresh();
  EXPECT_TRUE(status(refused.id).startsWith("EXIT REFUSED: ")) << status(refused.id).toStdString();
  EXPECT_EQ(book->selected_ids(), std::vector<std::string>{refused.id});
  refused_token.clear();
  ASSERT_TRUE(svc->engine().exit(refused.id).ok);
  book->refresh();
  EXPECT_FALSE(status(refused.id).startsWith("EXIT REFUSED"));
}

// Legs held for the trader's word and confirmed by one Yes: each one's answer is told as its own exit
// ends, never after the slowest, and each row says its exit waits for the broker until then.
TEST_F(PintrelBook, EachConfirmedExitIsToldAsItEnds) {
  runtime_kit::Gate gate;
  const auto [slow, quick] = legs_with_zerodha_sells_at(gate);
  const auto opened = qScopeGuard([&] {
    gate.open();
    idle();
    script();
  });
  ui_test::hold_for_position_check(svc->ledger(), slow.id, "VL-LOST-S");
  ui_test::hold_for_position_check(svc->ledger(), quick.id, "VL-LOST-Q");
  book->refresh();
  book->check_all->setChecked(true);
  ui_test::BoxAnswers answers(true);
  book->exit_selected_btn->click();
  // The question comes on this thread once both answers are in; the Yes sends the exits.
  VL_TRY_VERIFY(gate.wait_for_waiters(1, 0.01));
  EXPECT_EQ(answers.texts.size(), 1);
  EXPECT_EQ(text(row_of(slow.id), 13), BookPanel::EXIT_WAITING);
  const QString quick_sent = "Exit sent for " + ui::leg_on(quick) + ".";
  VL_TRY_VERIFY(toasts().contains(quick_sent));  // while the slow one still waits
  EXPECT_FALSE(svc->trade(quick.id)->is_open());
  gate.open();
  idle();
  EXPECT_FALSE(svc->trade(slow.id)->is_open());
  EXPECT_EQ(said.acted, QStringList{"Exit sent for 2 position(s)."});
}

// A ticked leg whose exit runs elsewhere (the ticket's, a stop's) holds the leg: the press names it
// at once and exits the others without waiting for that exit's broker call.
TEST_F(PintrelBook, ExitSelectedPassesALegWhoseExitRunsElsewhereWithoutWaiting) {
  runtime_kit::Gate gate;
  const auto [held, free] = legs_with_zerodha_sells_at(gate);
  ASSERT_EQ(book->keys().size(), 2u);
  // The leg is being exited by another press: its exit waits at the broker.
  std::thread elsewhere([this, id = held.id] { svc->engine().exit(id, std::nullopt, "MANUAL_EXIT"); });
  const runtime_kit::JoinAfterOpening join{gate, elsewhere};
  ASSERT_TRUE(gate.wait_for_waiters(1));
  book->check_all->setChecked(true);
  book->exit_selected_btn->click();
  idle();  // while the other exit still waits at the broker
  EXPECT_FALSE(svc->trade(free.id)->is_open());
  EXPECT_TRUE(svc->trade(held.id)->is_open());
  EXPECT_EQ(said.acted, QStringList{"Exit sent for 1 position(s)."});
  EXPECT_EQ(said.failed, QStringList{"1 position(s) not exited. " + ui::leg_on(held) + ": " +
                                     QString::fromLatin1(ui::ANOTHER_EXIT_RUNS)});
  gate.open();
  VL_TRY_VERIFY(!svc->trade(held.id)->is_open());
  int exits = 0;  // the press sent no second exit of the leg being exited
  for (const auto& s : log.copy()) exits += s.token == held.token && s.direction == "sell";
  EXPECT_EQ(exits, 1);
}

// A stray second exit filled after the leg's own (an opposite position at the broker, not the leg's)
// stays out of the leg's exit price and P&L on its TradeBook row.
TEST_F(PintrelBook, ALegsExitFiguresAreItsOwnExitsNotAStraySecondOne) {
  svc->set_selected_keys({DHAN});
  const auto leg = enter(25'000, "CE", "buy", 100.0)[0];
  price(nifty(25'000, "CE"), 90.0);
  ASSERT_TRUE(svc->engine().exit(leg.id, std::nullopt, "MANUAL_EXIT").ok);
  const auto closed = *svc->trade(leg.id);
  ASSERT_FALSE(closed.is_open());
  ASSERT_TRUE(closed.entry_price && closed.exit_price);
  const double own_exit = *closed.exit_price;
  const double own_pnl = closed.realized_pnl;
  ASSERT_LT(own_pnl, 0.0);
  engine::TradeOrder stray;
  for (const auto& o : svc->ledger().orders_for(leg.id))
    if (o.purpose == "exit") stray = o;
  ASSERT_FALSE(stray.id.empty());
  stray.id = engine::new_id();
  stray.user_order_id = "exit-stray";
  stray.avg_price = own_exit + 40.0;
  svc->ledger().save_order(seed_key(), stray);
  const auto now = svc->ledger().recompute_trade_state(seed_key(), leg.id);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->exit_price, own_exit);
  EXPECT_DOUBLE_EQ(now->realized_pnl, own_pnl);
  book->refresh();
  const int r = row_of(leg.id);
  ASSERT_GE(r, 0);
  EXPECT_EQ(text(r, 11), QString::number(own_exit, 'f', 2));
  EXPECT_EQ(text(r, 14), ui::wendrel::fmt(own_pnl));
}

// A ticked leg whose own row exit is still out at the broker is not exited twice: the others go,
// and the line names it with why.
TEST_F(PintrelBook, ExitSelectedNamesALegWhoseRowExitIsStillOut) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  enter(25'000, "CE");
  enter(25'050, "CE");
  enter(25'100, "CE");
  book->refresh();
  ASSERT_EQ(book->keys().size(), 3u);
  const auto order = book->keys();
  book->check_all->setChecked(true);
  broker.close();
  book->button_at(0, 15)->click();  // the first row's Exit waits at the broker
  ASSERT_TRUE(broker.wait_for_waiters(1));
  ASSERT_TRUE(book->busy(order[0]));
  book->exit_selected_btn->click();
  broker.open();
  idle();
  for (const auto& id : order) EXPECT_FALSE(svc->trade(id)->is_open());
  EXPECT_TRUE(said.acted.contains("Exit sent for 2 position(s).")) << said.acted.join(" | ").toStdString();
  ASSERT_EQ(said.failed.size(), 1) << said.acted.join(" | ").toStdString();
  const QString busy = ui::leg_on(*svc->trade(order[0]));
  EXPECT_EQ(said.failed[0], "1 position(s) not exited. " + busy +
                                ": another action on it is still running, so no second exit was sent.");
}

TEST_F(PintrelBook, ExitAllCountsWhatTheEngineSent) {
  enter();
  enter(25'050, "PE");
  book->refresh();
  book->exit_all_btn->click();
  idle();
  EXPECT_EQ(said.acted, QStringList{"Exit All sent for 4 position(s)."});
  EXPECT_TRUE(open_legs().empty());
  EXPECT_EQ(sounds, QStringList{"exit"});
}

// The two header buttons the page adds are sized like the form's own beside them.
TEST_F(PintrelBook, AddedHeaderButtonsMatchTheirNeighbours) {
  EXPECT_EQ(book->half_btn->sizeHint().height(), book->partial_btn->sizeHint().height());
  EXPECT_EQ(book->manual_closed_btn->sizeHint().height(), book->exit_selected_btn->sizeHint().height());
  QCoreApplication::processEvents();
  EXPECT_EQ(book->half_btn->height(), book->partial_btn->height());
}

TEST_F(PintrelBook, DialogsOpenForTheRowsLeg) {
  svc->set_selected_keys({DHAN});
  const auto legs = enter();
  book->refresh();
  book->button_at(0, 17)->click();
  ASSERT_TRUE(book->last_partial);
  EXPECT_EQ(book->last_partial->trade_id(), legs[0].id);
  EXPECT_TRUE(book->last_partial->isWindow());
  // Each dialog opens over the middle of the book's window, wherever that is.
  const QPoint middle = book->window()->frameGeometry().center();
  EXPECT_LE((book->last_partial->frameGeometry().center() - middle).manhattanLength(), 4);
  book->button_at(0, 19)->click();
  ASSERT_TRUE(book->last_edit);
  EXPECT_EQ(book->last_edit->trade_id(), legs[0].id);
  EXPECT_LE((book->last_edit->frameGeometry().center() - middle).manhattanLength(), 4);
  // The edit dialog's refusal reaches the page's signal without a toast.
  book->last_edit->sl->setText("0");
  book->last_edit->apply();
  EXPECT_EQ(book->last_edit->message->text(), "Stoploss cannot be 0");
  svc->engine().exit(legs[0].id, std::nullopt, "MANUAL_EXIT");
  book->last_edit->sl->setText("10");
  book->last_edit->apply();
  idle();
  EXPECT_EQ(said.failed, QStringList{"This position is not open."});
  EXPECT_TRUE(toasts().isEmpty());
}

TEST_F(PintrelBook, ExitOfALegClosedMeanwhileSaysNothingWasSent) {
  const auto leg = enter(25'000, "CE")[0];
  book->refresh();
  ASSERT_GE(row_of(leg.id), 0);
  // Closed by something else before this press reached the engine.
  ASSERT_TRUE(svc->engine().exit(leg.id, std::nullopt, "MANUAL_EXIT").ok);
  ASSERT_FALSE(svc->trade(leg.id)->is_open());
  const auto sends_before = log.copy().size();
  book->exit_row(leg.id);
  idle();
  EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
  EXPECT_EQ(said.failed, QStringList{"The position was already closed: no exit sent."});
  EXPECT_EQ(log.copy().size(), sends_before);
  EXPECT_TRUE(sounds.isEmpty());
}

// A live entry still resting at the broker can be ticked, but no exit press counts it: nothing is
// sent for it, the line names it as waiting, no exit sound plays, and the entry keeps working.
TEST_F(PintrelBook, AnEntryStillWaitingAtTheBrokerIsNeverCountedAsExited) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  adapter(DHAN)->fill_at_once = false;
  const auto resting = enter(25'000, "CE")[0];
  adapter(DHAN)->fill_at_once = true;
  book->refresh();
  ASSERT_NE(book->tick_box(resting.id), nullptr);
  const QString waiting = ui::display_symbol(resting) + " is still waiting at the broker: no exit sent.";
  const QString named = "1 position(s) not exited. " + ui::leg_on(resting) +
                        ": still waiting at the broker: no exit sent.";  // Exit Selected names each leg
  const auto sends_before = log.copy().size();
  for (QPushButton* press : {book->exit_selected_btn, book->half_btn}) {
    said = {};
    book->tick_box(resting.id)->setChecked(true);
    press->click();
    idle();
    EXPECT_TRUE(said.acted.isEmpty()) << press->text().toStdString() << ": " << said.acted.join("|").toStdString();
    EXPECT_EQ(said.failed, QStringList{press == book->exit_selected_btn ? named : waiting})
        << press->text().toStdString();
  }
  EXPECT_TRUE(sounds.isEmpty());
  EXPECT_EQ(log.copy().size(), sends_before);
  EXPECT_EQ(ui::resting_entries(*svc).size(), 1);  // still working at the broker

  // Beside an open leg: that one exits, the waiting one is named, whichever row comes first.
  const auto open = enter(25'050, "CE")[0];
  book->refresh();
  said = {};
  book->check_all->setChecked(true);
  book->exit_selected_btn->click();
  idle();
  EXPECT_EQ(said.acted, QStringList{"Exit sent for 1 position(s)."});
  EXPECT_EQ(said.failed, QStringList{named});
  EXPECT_FALSE(svc->trade(open.id)->is_open());
  EXPECT_EQ(ui::resting_entries(*svc).size(), 1);
  svc->engine().cancel(resting.id);
}


// A press on a row, or a ticked leg closing under the pointer, never moves the view: the rows update
// in place and the next click at the same place lands on the row it is over. The row pressed is the
// one cut by the view's bottom edge, as a scrolled book's last row on screen is.
TEST_F(PintrelBook, TheBookNeverScrollsUnderThePointer) {
  book->resize(1200, 320);
  // The window has the keyboard, as the trader's does: a click gives its widget the focus.
  QApplication::setActiveWindow(host);
  host->activateWindow();
  for (const double strike : {24'950.0, 25'000.0, 25'050.0})
    for (const char* type : {"CE", "PE"}) enter(strike, type);
  for (const char* press : {"row Exit", "row Half Exit", "a ticked leg closing"}) {
    SCOPED_TRACE(press);
    book->refresh();
    QCoreApplication::processEvents();
    auto* table = book->table;
    auto* bar = table->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    bar->setValue(0);
    // The open leg's row that the view's bottom edge cuts.
    const int bottom = table->viewport()->height() - 1;
    int row = table->rowAt(bottom);
    ASSERT_GE(row, 0);
    while (row >= 0 && !svc->trade(book->keys()[static_cast<std::size_t>(row)])->is_open()) --row;
    ASSERT_GE(row, 1);
    bar->setValue(std::max(0, row - table->rowAt(bottom)) + bar->value());
    const int at = bar->value();
    const QPoint spot(table->viewport()->width() / 2, table->rowViewportPosition(row) + 2);
    ASSERT_EQ(table->rowAt(spot.y()), row);
    const std::string id = book->keys()[static_cast<std::size_t>(row)];
    // Pressed as a mouse presses: the widget under it is the one the focus would take.
    if (std::string(press) == "a ticked leg closing") {
      QTest::mouseClick(book->tick_box(id), Qt::LeftButton);
      ASSERT_TRUE(book->tick_box(id)->isChecked());
      ASSERT_TRUE(svc->engine().exit(id).ok);
    } else {
      const int column = BookPanel::FIRST_ACTION + (std::string(press) == "row Exit" ? 0 : 1);
      QTest::mouseClick(book->button_at(row, column), Qt::LeftButton);
    }
    idle();
    VL_TRY_VERIFY(!svc->trade(id)->is_open());
    book->refresh();
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), at);
    EXPECT_EQ(table->rowAt(spot.y()), row);
    EXPECT_EQ(book->keys()[static_cast<std::size_t>(row)], id);
  }
}

}  // namespace
}  // namespace velmora::pintrel_test
