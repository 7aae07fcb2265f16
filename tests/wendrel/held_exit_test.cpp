// The terminal's exits of a leg whose earlier order may still land (one question, and the exit only
// on Yes), Exit Selected past a leg whose exit is still out, a cancel that met a fill, and the late
// order's news taking the place of its "not confirmed" notice.

#include "page_fixture.h"

#include "box_answers.h"
#include "held_leg.h"
#include "leg_alarm_cases.h"

#include "engine/ledger_commits.h"
#include "ui/held_exit.h"
#include "ui/screen.h"
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/positions_panel.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPushButton>

#include <algorithm>

namespace velmora::wendrel_test {
namespace {

using ui_test::BoxAnswers;
using ui_test::hold_for_position_check;

class WendrelHeldExit : public PageFixture {
 protected:
  std::size_t exits_sent() {
    std::size_t n = 0;
    for (const auto& c : kit.adapter_calls())
      for (const auto& o : c.adapter->orders()) n += o.request.direction == "sell";
    return n;
  }
  // Waits for a toast of one of the titles (the press's outcome).
  void outcome(const QStringList& titles) {
    VL_TRY_VERIFY(std::any_of(titles.begin(), titles.end(), [&](const QString& t) { return !toast_text(t).isEmpty(); }));
  }
};

// A row's exits over a held leg: one question naming the leg and the order that may still land; No
// sends nothing and says so, Yes sends that exit once.
TEST_F(WendrelHeldExit, EachRowExitAsksOnceAndSendsOnlyOnYes) {
  struct Case {
    const char* kind;
    bool yes;
    const char* done;
  };
  const Case cases[] = {
      {"exit", false, ""},       {"exit", true, "Exit requested."},
      {"half_exit", false, ""},  {"half_exit", true, "Half exit requested."},
      {"exit_lots", false, ""},  {"exit_lots", true, "Exit requested."},
  };
  double strike = 24000;
  int n = 0;
  std::optional<engine::Trade> leg;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + (c.yes ? " / Yes" : " / No"));
    if (!leg || !svc->trade(leg->id)->is_open()) {
      svc->set_selected_keys({DHAN});
      const auto legs = open_live(strike += 100);
      ASSERT_EQ(legs.size(), 1u);
      leg = legs[0];
      hold_for_position_check(svc->ledger(), leg->id, "VL-LOST-" + std::to_string(++n));
    }
    clear_toasts();
    const auto sent_before = exits_sent();
    BoxAnswers answers(c.yes);
    page->row_action(QString::fromLatin1(c.kind), QString::fromStdString(leg->id), 1);
    outcome({"Done", "No exit sent", "Rejected"});
    ASSERT_EQ(answers.texts.size(), 1);
    const QString name = ui::display_symbol(*leg);
    EXPECT_TRUE(answers.texts[0].contains(name)) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(QStringLiteral("VL-LOST-%1").arg(n))) << answers.texts[0].toStdString();
    if (c.yes) {
      EXPECT_EQ(exits_sent(), sent_before + 1);
      EXPECT_FALSE(svc->trade(leg->id)->is_open());
      EXPECT_EQ(toast_text(QStringLiteral("Done")), QString::fromLatin1(c.done));
    } else {
      EXPECT_EQ(exits_sent(), sent_before);
      EXPECT_TRUE(svc->trade(leg->id)->is_open());
      EXPECT_EQ(toast_text(QStringLiteral("No exit sent")), ui::held_exit_declined({{name, {}, {}}}));
      EXPECT_TRUE(toast_text(QStringLiteral("Rejected")).isEmpty());
    }
  }
}

// A Yes given over a leg that closed while the question was up: the confirmed call sends nothing,
// and the screen says so rather than "Exit requested.", from each row exit and the Exit key.
TEST_F(WendrelHeldExit, AYesOverALegClosedMeanwhileSaysNoExitWasSent) {
  page->prompts().lots = [](const QString&) { return std::optional<double>(1); };
  const std::pair<const char*, double> presses[] = {
      {"exit", 24100}, {"half_exit", 24200}, {"exit_lots", 24300}, {"exit_lots_prompt", 24400}, {"key", 24000}};
  int n = 0;
  for (const auto& [press, strike] : presses) {
    SCOPED_TRACE(press);
    svc->set_selected_keys({DHAN});
    const auto legs = open_live(strike);
    ASSERT_EQ(legs.size(), 1u);
    const engine::Trade leg = legs[0];
    hold_for_position_check(svc->ledger(), leg.id, "VL-LOST-Y" + std::to_string(++n));
    page->refresh_books();
    clear_toasts();
    BoxAnswers answers(true);
    // Closed by another exit while the trader reads the question.
    answers.meanwhile = [&] { svc->engine().exit(leg.id, std::nullopt, "MANUAL_EXIT", std::nullopt, true); };
    const auto sent_before = exits_sent();
    if (std::string(press) == "key")
      page->key_exit();
    else
      page->row_action(QString::fromLatin1(press), QString::fromStdString(leg.id), 1);
    outcome({"No exit sent", "Done", "Exit", "Rejected", "Not exited"});
    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_EQ(exits_sent(), sent_before + 1);  // the other exit's only
    EXPECT_FALSE(svc->trade(leg.id)->is_open());
    EXPECT_EQ(toast_text(QStringLiteral("No exit sent")), QStringLiteral("The position was ") + ui::ALREADY_CLOSED);
    EXPECT_TRUE(toast_text(QStringLiteral("Done")).isEmpty()) << toast_titles().join("|").toStdString();
    EXPECT_TRUE(toast_text(QStringLiteral("Exit")).isEmpty()) << toast_titles().join("|").toStdString();
  }
}

// A shift (the row's) or a flip (the key's) of a held leg exits it first, so it asks the same one
// question: No sends nothing and says so; Yes exits the leg and enters its replacement.
TEST_F(WendrelHeldExit, AShiftOrFlipOfAHeldLegAsksAndMovesItOnlyOnYes) {
  real_flip = true;
  struct Case {
    const char* press;
    bool yes;
    const char* done;       // the toast of a move made
    const char* new_right;  // the replacement's option type
    double new_strike;      // its strike, relative to the leg's
  };
  const Case cases[] = {
      {"shift", false, "Rolled", "", 0},   {"shift", true, "Rolled", "CE", 50},
      {"flip", false, "Flipped", "", 0},   {"flip", true, "Flipped", "PE", 0},
  };
  double strike = 24000;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.press) + (c.yes ? " / Yes" : " / No"));
    svc->set_selected_keys({DHAN});
    const auto legs = open_live(strike += 100);
    ASSERT_EQ(legs.size(), 1u);
    const engine::Trade leg = legs[0];
    const std::string ref = "VL-LOST-M" + std::to_string(++n);
    hold_for_position_check(svc->ledger(), leg.id, ref);
    page->refresh_books();
    clear_toasts();
    const auto sent_before = sends();
    BoxAnswers answers(c.yes);
    if (std::string(c.press) == "shift")
      page->row_action(QStringLiteral("roll"), QString::fromStdString(leg.id), QVariantList{QStringLiteral("up"), 1});
    else
      page->key_flip(QStringLiteral("option"));
    outcome({c.done, "No exit sent", "Shift not completed", "Shift refused", "Failed"});
    ASSERT_EQ(answers.texts.size(), 1);
    const QString name = ui::display_symbol(leg);
    EXPECT_TRUE(answers.texts[0].contains(name)) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(QString::fromStdString(ref))) << answers.texts[0].toStdString();
    const auto open = svc->ledger().open_trades("wendrel", std::string("live"));
    if (c.yes) {
      EXPECT_EQ(sends(), sent_before + 2);  // the exit, then the replacement
      EXPECT_FALSE(toast_text(QString::fromLatin1(c.done)).isEmpty()) << toast_titles().join("|").toStdString();
      EXPECT_FALSE(svc->trade(leg.id)->is_open());
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].raw.value("option_type", std::string()), c.new_right);
      EXPECT_DOUBLE_EQ(open[0].raw.value("strike", 0.0), strike + c.new_strike);
    } else {
      EXPECT_EQ(sends(), sent_before);
      EXPECT_TRUE(svc->trade(leg.id)->is_open());
      EXPECT_EQ(toast_text(QStringLiteral("No exit sent")), ui::held_exit_declined({{name, {}, {}}}));
      EXPECT_TRUE(toast_text(QString::fromLatin1(c.done)).isEmpty());
      ASSERT_EQ(open.size(), 1u);
    }
    // The next case starts with nothing open.
    svc->engine().exit_all("live", std::nullopt, "EXIT_ALL", std::nullopt, /*ask_over_doubt=*/false);
    VL_TRY_VERIFY(svc->ledger().open_trades("wendrel", std::string("live")).empty());
  }
}

// Half Exit of every open leg with both legs held: one question names both, and Yes exits both.
TEST_F(WendrelHeldExit, AnExitOfEveryLegAsksOneQuestionForAllTheHeldLegs) {
  const auto legs = open_live();
  ASSERT_EQ(legs.size(), 2u);
  hold_for_position_check(svc->ledger(), legs[0].id, "VL-LOST-A");
  hold_for_position_check(svc->ledger(), legs[1].id, "VL-LOST-B");
  page->refresh_books();
  const auto sent_before = exits_sent();
  BoxAnswers answers(true);
  page->bulk_action(QStringLiteral("half_exit"), QVariant());
  outcome({"Done", "Not exited"});
  ASSERT_EQ(answers.texts.size(), 1);
  EXPECT_TRUE(answers.texts[0].contains("VL-LOST-A") && answers.texts[0].contains("VL-LOST-B"))
      << answers.texts[0].toStdString();
  EXPECT_EQ(exits_sent(), sent_before + 2);
  for (const auto& leg : legs) EXPECT_FALSE(svc->trade(leg.id)->is_open());
  EXPECT_EQ(toast_text(QStringLiteral("Done")), QStringLiteral("Exit requested for 2 leg(s)."));
}

// Exit Selected over three legs: one exits, one has its row's Exit still out at the broker, one is
// held for the trader's word. The busy leg gets no second exit and is named with why, and the one
// question comes while its exit is still out, not after it.
TEST_F(WendrelHeldExit, ExitSelectedGoesPastALegBeingExitedAndAsksWithoutWaitingOnIt) {
  // The busy leg on an account of its own: a fake broker answers one call at a time.
  std::vector<engine::Trade> legs;
  const std::pair<std::string, double> opens[] = {{DHAN, 24100}, {ZERODHA, 24200}, {DHAN, 24300}};
  for (const auto& [key, strike] : opens) {
    svc->set_selected_keys({key});
    for (const auto& t : open_live(strike))
      if (std::none_of(legs.begin(), legs.end(), [&](const auto& l) { return l.id == t.id; })) legs.push_back(t);
  }
  ASSERT_EQ(legs.size(), 3u);
  const engine::Trade &a = legs[0], &b = legs[1], &c = legs[2];
  ASSERT_EQ(b.account_key, ZERODHA);
  hold_for_position_check(svc->ledger(), c.id, "VL-LOST-C");
  // Only the busy leg's broker waits at the gate.
  for (const auto& k : kit.adapter_calls())
    if (k.account_key == DHAN)
      k.adapter->set_script([this](const engine::OrderRequest& r) {
        log.add(DHAN, r);
        return fakes::ScriptedAdapter::Answer::accept;
      });
  page->refresh_books();
  auto* panel = page->positions;
  const auto row_of = [&](const std::string& id) {
    const auto& rows = panel->rows();
    for (std::size_t r = 0; r < rows.size(); ++r)
      for (const auto& t : rows[r].trades)
        if (t && t->id == id) return static_cast<int>(r);
    return -1;
  };
  for (const auto* leg : {&a, &b, &c}) ASSERT_GE(row_of(leg->id), 0);
  clear_toasts();
  broker.close();
  panel->exit_button(row_of(b.id))->click();
  ASSERT_TRUE(broker.wait_for_waiters(1));

  BoxAnswers answers(true);
  for (const auto* leg : {&a, &b, &c}) panel->tick_box(row_of(leg->id))->setChecked(true);
  panel->exit_selected_btn->click();
  VL_TRY_VERIFY(answers.texts.size() == 1);
  EXPECT_TRUE(answers.texts[0].contains(ui::display_symbol(c))) << answers.texts[0].toStdString();
  EXPECT_TRUE(answers.texts[0].contains("VL-LOST-C")) << answers.texts[0].toStdString();
  EXPECT_FALSE(answers.texts[0].contains(ui::display_symbol(b))) << answers.texts[0].toStdString();
  VL_TRY_VERIFY(!svc->trade(a.id)->is_open() && !svc->trade(c.id)->is_open());
  EXPECT_TRUE(svc->trade(b.id)->is_open());  // its first exit is still at the gate
  EXPECT_EQ(toast_text(QStringLiteral("Not exited")),
            QStringLiteral("1 leg(s) still open. ") + page->_who(ZERODHA) + QStringLiteral(" — ") +
                ui::display_symbol(b) +
                QStringLiteral(": Another exit of it is still running, so no second exit was sent."));

  broker.open();
  VL_TRY_VERIFY(!svc->trade(b.id)->is_open());
  std::size_t exits_of_b = 0;  // the press sent no second exit of the leg being exited
  for (const auto& s : log.copy()) exits_of_b += s.token == b.token && s.direction == "sell";
  EXPECT_EQ(exits_of_b, 1u);
}

// A cancel of a resting entry that the broker filled first, from the order book and from the row:
// the screen says the position is open, never that a cancel went out.
TEST_F(WendrelHeldExit, ACancelThatMetAFillSaysThePositionIsOpen) {
  svc->set_selected_keys({DHAN});
  for (const bool from_row : {false, true}) {
    SCOPED_TRACE(from_row ? "row" : "order book");
    auto broker_side = [&] {
      for (const auto& c : kit.adapter_calls())
        if (c.account_key == DHAN) return c.adapter;
      return std::shared_ptr<fakes::ScriptedAdapter>();
    }();
    broker_side->fill_at_once = false;
    broker_side->cancel_fails = false;
    const auto before = broker_side->orders().size();
    open_live(from_row ? 24300 : 24200);
    const auto at_broker = broker_side->orders();
    ASSERT_EQ(at_broker.size(), before + 1);
    std::string resting;  // the entry still resting: its leg is not open yet
    for (const auto& l : svc->ledger().trades())
      if (l.token == at_broker.back().request.contract.token && l.mode == "live") resting = l.id;
    ASSERT_FALSE(resting.empty());
    broker_side->fill(at_broker.back().id, 100.0);
    broker_side->cancel_fails = true;
    clear_toasts();
    if (from_row)
      page->row_action(QStringLiteral("cancel"), QString::fromStdString(resting), QVariant());
    else
      page->cancel_order(QString::fromStdString(resting));
    outcome({"Entry filled", "Cancel", "Done", "Not cancelled", "Rejected"});
    const auto now = svc->trade(resting);
    ASSERT_TRUE(now && now->is_open());
    EXPECT_EQ(toast_text(QStringLiteral("Entry filled")),
              QStringLiteral("The entry filled before the cancel: %1 is open with %2.")
                  .arg(ui::display_symbol(*now))
                  .arg(now->open_quantity));
    EXPECT_TRUE(toast_text(QStringLiteral("Cancel")).isEmpty());
    EXPECT_TRUE(toast_text(QStringLiteral("Done")).isEmpty());
    broker_side->cancel_fails = false;
    broker_side->fill_at_once = true;
  }
}

// The late order's news takes the place of that leg's "Order not confirmed" notice; another leg's
// notice stays.
TEST_F(WendrelHeldExit, TheLateOrderReplacesItsLegsNotConfirmedNotice) {
  svc->set_selected_keys({DHAN});
  open_live(24100);
  const auto legs = open_live(24200);
  ASSERT_EQ(legs.size(), 2u);
  clear_toasts();
  const auto shown = [this](const QString& title) {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  };
  ui_test::leg_alarm::lose_an_entry(svc->engine(), svc->ledger(), legs[0]);
  ui_test::leg_alarm::lose_an_entry(svc->engine(), svc->ledger(), legs[1]);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 2);
  ui_test::leg_alarm::find_late(svc->engine(), svc->ledger(), legs[0]);
  VL_TRY_COMPARE(shown("Order reached the broker").size(), 1);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
  // The notices name a leg by its strike and type.
  const auto strike_of = [](const engine::Trade& t) {
    const auto v = t.raw.value("strike", engine::Json());
    const QString strike = v.is_number() ? QString::number(v.get<double>())
                                         : QString::fromStdString(v.is_string() ? v.get<std::string>() : "?");
    return strike + QStringLiteral(" CE");
  };
  EXPECT_TRUE(shown("Order reached the broker")[0].contains(strike_of(legs[0])))
      << shown("Order reached the broker")[0].toStdString();
  EXPECT_TRUE(shown("Order not confirmed")[0].contains(strike_of(legs[1])))
      << shown("Order not confirmed")[0].toStdString();
}


// The row Exit of the adjustments, like every exit press: while the leg's exit waits for the broker,
// the leg's row says so and offers no second exit (Exit, 50%, Qty, one lot less), until the answer is
// in; then the leg is out and its row goes.
TEST_F(WendrelHeldExit, ARowWhoseExitWaitsForTheBrokerSaysSoAndOffersNoSecondExit) {
  using P = ui::wendrel::AdjustmentsPanel;
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  page->refresh_books();
  ASSERT_EQ(page->adjust->rows().size(), 1u);
  ASSERT_EQ(page->adjust->row_button(0, P::EXIT_COL)->text(), QStringLiteral("Exit"));
  broker.close();
  page->adjust->row_button(0, P::EXIT_COL)->click();
  ASSERT_TRUE(broker.wait_for_waiters(1));
  page->refresh_books();
  QPushButton* exit = page->adjust->row_button(0, P::EXIT_COL);
  EXPECT_EQ(exit->text(), P::EXIT_WAITING);
  EXPECT_FALSE(exit->isEnabled());
  for (int c : {P::EXIT_HALF_COL, P::EXIT_QTY_COL, P::QTY_COL})
    EXPECT_FALSE(page->adjust->row_button(0, c)->isEnabled()) << c;
  EXPECT_TRUE(page->adjust->row_button(0, P::EDIT_COL)->isEnabled());  // its levels stay live
  // Its Positions row says the same, and neither its Exit nor Exit Selected takes it.
  ASSERT_EQ(page->positions->rows().size(), 1u);
  QPushButton* row_exit = page->positions->exit_button(0);
  ASSERT_TRUE(row_exit);
  EXPECT_EQ(row_exit->text(), P::EXIT_WAITING);
  EXPECT_FALSE(row_exit->isEnabled());
  EXPECT_EQ(row_exit->toolTip().toStdString(), runtime::EXIT_WAITING_STATUS);
  EXPECT_FALSE(page->positions->tick_box(0)->isEnabled());
  broker.open();
  VL_TRY_VERIFY(!svc->trade(legs[0].id)->is_open());
  VL_TRY_VERIFY((page->refresh_books(), page->adjust->rows().empty()));
}

// Legs a square-off has queued (the press stored on them, their exit not sent yet) say so on every
// row and offer no exit beside it; once their exit goes, the rows offer it again.
TEST_F(WendrelHeldExit, ALegQueuedInASquareOffSaysSoAndOffersNoExit) {
  using P = ui::wendrel::AdjustmentsPanel;
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  const auto queue = [&](bool queued) {
    svc->ledger().update_trade(seed_key(), legs[0].id, [queued](engine::Trade& t) {
      if (queued)
        t.raw[engine::EXIT_INTENT_KEY] = engine::Json{{"reason", "EXIT_ALL"}, {"exitSent", false}};
      else
        t.raw.erase(engine::EXIT_INTENT_KEY);
    });
    page->refresh_books();
  };
  queue(true);
  ASSERT_EQ(page->adjust->rows().size(), 1u);
  ASSERT_EQ(page->positions->rows().size(), 1u);
  for (QPushButton* exit : {page->adjust->row_button(0, P::EXIT_COL), page->positions->exit_button(0)}) {
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->text(), QStringLiteral("In square-off\u2026"));
    EXPECT_FALSE(exit->isEnabled());
    EXPECT_EQ(exit->toolTip().toStdString(), runtime::SQUARE_OFF_STATUS);
  }
  EXPECT_FALSE(page->adjust->row_button(0, P::EXIT_HALF_COL)->isEnabled());
  queue(false);
  for (QPushButton* exit : {page->adjust->row_button(0, P::EXIT_COL), page->positions->exit_button(0)}) {
    ASSERT_TRUE(exit);
    EXPECT_EQ(exit->text(), QStringLiteral("Exit"));
    EXPECT_TRUE(exit->isEnabled());
  }
}

}  // namespace
}  // namespace velmora::wendrel_test
