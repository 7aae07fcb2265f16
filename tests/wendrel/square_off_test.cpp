// The terminal's answers to what the engine settles for it: Exit All over legs whose earlier order
// may still land (one question for those, the rest gone already, each confirmed leg sent on its own;
// the kill switch asks nothing), the legs a basket placed after Exit All, and a cancel from the Order
// Book of an entry part of which filled.

#include "page_fixture.h"

#include "box_answers.h"
#include "held_leg.h"

#include "shell/workers.h"
#include "ui/held_exit.h"
#include "ui/screen.h"

#include <QScopeGuard>

#include <algorithm>
#include <atomic>

namespace velmora::wendrel_test {
namespace {

using ui_test::BoxAnswers;
using ui_test::hold_for_position_check;

class WendrelSquareOff : public PageFixture {
 protected:
  std::shared_ptr<fakes::ScriptedAdapter> dhan() {
    for (const auto& c : kit.adapter_calls())
      if (c.account_key == DHAN) return c.adapter;
    return nullptr;
  }
  int exits_of(const engine::Trade& leg) {
    int n = 0;
    for (const auto& s : log.copy()) n += s.token == leg.token && s.account == leg.account_key && s.direction == "sell";
    return n;
  }
  void outcome(const QStringList& titles) {
    VL_TRY_VERIFY(std::any_of(titles.begin(), titles.end(), [&](const QString& t) { return !toast_text(t).isEmpty(); }));
  }
};

// Exit All over a held leg and a free one: the free one goes at once, one question names the held
// one and its order; Yes exits it confirmed, No sends nothing and names it. The kill switch after a
// No asks nothing and squares the held leg off too.
TEST_F(WendrelSquareOff, ExitAllAsksOnceForTheHeldLegsAfterTheRestWent) {
  svc->set_selected_keys({DHAN});
  for (const bool yes : {true, false}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    const engine::Trade free = open_live(yes ? 24100 : 24300).back();
    std::vector<engine::Trade> both = open_live(yes ? 24200 : 24400);
    ASSERT_EQ(both.size(), 2u);
    const engine::Trade held = both[0].id == free.id ? both[1] : both[0];
    hold_for_position_check(svc->ledger(), held.id, yes ? "VL-LOST-Y" : "VL-LOST-N");
    page->refresh_books();
    clear_toasts();
    BoxAnswers answers(yes);
    answers.meanwhile = [&] { EXPECT_FALSE(svc->trade(free.id)->is_open()); };
    page->exit_all();
    VL_TRY_VERIFY(answers.texts.size() == 1);
    EXPECT_TRUE(answers.texts[0].contains(ui::display_symbol(held))) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(yes ? "VL-LOST-Y" : "VL-LOST-N")) << answers.texts[0].toStdString();
    EXPECT_FALSE(answers.texts[0].contains(ui::display_symbol(free))) << answers.texts[0].toStdString();
    if (yes) {
      VL_TRY_VERIFY(!svc->trade(held.id)->is_open());
      EXPECT_EQ(exits_of(held), 1);
      // The first stage's "Exit All" toast may still be up beside the confirmed one's.
      VL_TRY_VERIFY(toast_texts(QStringLiteral("Exit All"))
                        .contains(QStringLiteral("Exit requested for the 1 position(s) you confirmed.")));
      EXPECT_TRUE(toast_text(QStringLiteral("Not exited")).isEmpty());
    } else {
      outcome({"No exit sent"});
      EXPECT_EQ(toast_text(QStringLiteral("No exit sent")), ui::held_exit_declined({{ui::display_symbol(held), {}, {}}}));
      EXPECT_TRUE(svc->trade(held.id)->is_open());
      EXPECT_EQ(exits_of(held), 0);
      // The kill switch squares it off without a further question.
      page->prompts().confirm = [](const QString&, const QString&) { return true; };
      page->request_kill_switch();
      outcome({"Kill switch ON"});
      EXPECT_EQ(answers.texts.size(), 1);
      EXPECT_FALSE(svc->trade(held.id)->is_open());
    }
    EXPECT_EQ(exits_of(free), 1);
  }
}

// The kill switch exits a leg whose earlier exit may still land without a question of its own: its
// one question names that leg and says a second exit may double it.
TEST_F(WendrelSquareOff, TheKillSwitchQuestionNamesTheLegsWhoseEarlierExitMayStillLand) {
  svc->set_selected_keys({DHAN});
  const engine::Trade doubtful = open_live(24100).back();
  const engine::Trade plain = open_live(24200).back();
  QStringList asked;
  page->prompts().confirm = [&](const QString&, const QString& text) {
    asked << text;
    return false;
  };
  page->request_kill_switch();
  hold_for_position_check(svc->ledger(), doubtful.id, "VL-LOST-K");
  page->request_kill_switch();
  ASSERT_EQ(asked.size(), 2);
  EXPECT_EQ(asked[0], ui::wendrel::KILL_CONFIRM);
  EXPECT_TRUE(asked[1].startsWith(ui::wendrel::KILL_CONFIRM)) << asked[1].toStdString();
  EXPECT_TRUE(asked[1].contains(ui::leg_on(doubtful))) << asked[1].toStdString();
  EXPECT_FALSE(asked[1].contains(ui::leg_on(plain))) << asked[1].toStdString();
  EXPECT_TRUE(asked[1].contains(QStringLiteral("a second exit may double it"))) << asked[1].toStdString();
  EXPECT_FALSE(svc->engine().kill_switch_active());  // a No sends nothing
  EXPECT_EQ(exits_of(doubtful) + exits_of(plain), 0);
}

// A Yes over a held leg that another exit closed while the question was up sends nothing: the
// screen says so, and no "Exit requested" counts it.
TEST_F(WendrelSquareOff, AYesOverAHeldLegClosedMeanwhileCountsNoExit) {
  svc->set_selected_keys({DHAN});
  const engine::Trade free = open_live(24100).back();
  std::vector<engine::Trade> both = open_live(24200);
  ASSERT_EQ(both.size(), 2u);
  const engine::Trade held = both[0].id == free.id ? both[1] : both[0];
  hold_for_position_check(svc->ledger(), held.id, "VL-LOST-C");
  page->refresh_books();
  clear_toasts();
  BoxAnswers answers(true);
  answers.meanwhile = [&] { svc->engine().exit(held.id, std::nullopt, "MANUAL_EXIT", std::nullopt, true); };
  page->exit_all();
  VL_TRY_VERIFY(answers.texts.size() == 1);
  outcome({"No exit sent"});
  EXPECT_EQ(exits_of(held), 1);  // the other exit's only
  const QStringList said = toast_texts(QStringLiteral("Exit All"));
  EXPECT_FALSE(said.contains(QStringLiteral("Exit requested for the 1 position(s) you confirmed."))) << said.join("|").toStdString();
  EXPECT_FALSE(said.contains(QStringLiteral("Exit requested for the 0 position(s) you confirmed."))) << said.join("|").toStdString();
}

// A Yes over held legs sends each on a worker of its own: while one leg's exit waits at its broker,
// the other leg goes.
TEST_F(WendrelSquareOff, AYesSendsEachHeldLegWithoutWaitingForASlowOne) {
  const std::vector<engine::Trade> legs = open_live(24100);  // one on each account: a broker answers one call at a time
  ASSERT_EQ(legs.size(), 2u);
  for (const auto& leg : legs) hold_for_position_check(svc->ledger(), leg.id, "VL-LOST-" + leg.account_key);
  page->refresh_books();
  // The first exit sent, whichever leg's, waits at the gate.
  runtime_kit::Gate slow;
  std::atomic<int> exits{0};
  for (const auto& c : kit.adapter_calls())
    c.adapter->set_script([this, &slow, &exits, account = c.account_key](const engine::OrderRequest& r) {
      log.add(account, r);
      if (r.direction == "sell" && exits++ == 0) slow.pass();
      return fakes::ScriptedAdapter::Answer::accept;
    });
  slow.close();
  const auto release = qScopeGuard([&] {
    slow.open();
    script();
  });
  clear_toasts();
  BoxAnswers answers(true);
  page->exit_all();
  VL_TRY_VERIFY(answers.texts.size() == 1);
  ASSERT_TRUE(slow.wait_for_waiters(1));
  const auto out = [&] {
    return std::count_if(legs.begin(), legs.end(), [&](const auto& l) { return !svc->trade(l.id)->is_open(); });
  };
  VL_TRY_COMPARE(out(), 1);
  slow.open();
  VL_TRY_COMPARE(out(), 2);
  VL_TRY_VERIFY(toast_texts(QStringLiteral("Exit All"))
                    .contains(QStringLiteral("Exit requested for the 2 position(s) you confirmed.")));
  for (const auto& leg : legs) EXPECT_EQ(exits_of(leg), 1);
}

// Exit All pressed while the basket is out exits the legs the basket placed once it returns, and
// counts only the exits it sent: a placed leg found closed by then is named as sent nothing.
TEST_F(WendrelSquareOff, TheLegsPlacedAfterExitAllCountOnlyTheExitsSent) {
  ASSERT_TRUE(place_held_at_broker());
  // Every call begun from the press on waits at the gate, the square-off's too: what the page's own
  // exits meet is then set by the test alone.
  runtime_kit::Gate held;
  held.close();
  shell::test_seam::set_before_call([&held] { held.pass(); });
  const auto release = qScopeGuard([&] {
    shell::test_seam::set_before_call({});
    held.open();
  });
  page->exit_all();
  broker.open();
  VL_TRY_VERIFY(!page->placing());
  const auto legs = svc->ledger().open_trades("wendrel", std::string("live"));
  ASSERT_EQ(legs.size(), 2u);
  const engine::Trade& closed = legs[0].account_key == ZERODHA ? legs[0] : legs[1];
  const engine::Trade& open = &closed == &legs[0] ? legs[1] : legs[0];
  ASSERT_TRUE(svc->engine().exit(closed.id, std::nullopt, "MANUAL_EXIT").ok);
  ASSERT_FALSE(svc->trade(closed.id)->is_open());
  shell::test_seam::set_before_call({});
  held.open();
  VL_TRY_VERIFY(toast_texts(QStringLiteral("Exit All"))
                    .contains(QStringLiteral("Exit requested for the 1 leg(s) placed after Exit All.")));
  VL_TRY_VERIFY(toast_text(QStringLiteral("No exit sent")).contains(page->_who(ZERODHA)));
  EXPECT_FALSE(toast_text(QStringLiteral("No exit sent")).contains(page->_who(DHAN)));
  VL_TRY_VERIFY(!svc->trade(open.id)->is_open());
  EXPECT_EQ(exits_of(open), 1);
  EXPECT_EQ(exits_of(closed), 1);  // the test's own
}

// A cancel from the Order Book of a working entry part of which filled: with the rest's cancel
// confirmed the toast says the position is open with what filled; while the broker still shows the
// rest working it says nothing was cancelled yet. Neither says the entry filled.
TEST_F(WendrelSquareOff, ACancelOfAPartFilledEntrySaysWhatBecameOfTheRest) {
  svc->set_selected_keys({DHAN});
  for (const bool confirmed : {true, false}) {
    SCOPED_TRACE(confirmed ? "confirmed" : "still working");
    dhan()->fill_at_once = false;
    const double strike = confirmed ? 24100 : 24200;
    open_live(strike);
    std::string resting;
    for (const auto& l : svc->ledger().trades())
      if (l.mode == "live" && l.status == "opening") resting = l.id;
    ASSERT_FALSE(resting.empty());
    const auto leg = *svc->trade(resting);
    fakes::ScriptedAdapter::BrokerOrder entry;
    for (const auto& o : dhan()->orders())
      if (o.request.contract.token == leg.token) entry = o;
    const std::int64_t part = entry.request.quantity / 3;
    ASSERT_GT(part, 0);
    dhan()->fill(entry.id, 100.0, part);
    dhan()->cancel_later = !confirmed;
    clear_toasts();
    page->cancel_order(QString::fromStdString(resting));
    outcome({"Cancel", "Cancel not confirmed", "Entry filled", "Not cancelled"});
    EXPECT_TRUE(toast_text(QStringLiteral("Entry filled")).isEmpty());
    const auto now = svc->trade(resting);
    ASSERT_TRUE(now);
    if (confirmed) {
      EXPECT_EQ(toast_text(QStringLiteral("Cancel")),
                QStringLiteral("The rest of the entry was cancelled; the position is open with %1.").arg(part));
      EXPECT_TRUE(now->is_open());
      EXPECT_EQ(now->open_quantity, part);
      // A second Cancel finds nothing working: nothing is said to be sent.
      clear_toasts();
      page->cancel_order(QString::fromStdString(resting));
      outcome({"Cancel", "Nothing to cancel", "Not cancelled"});
      EXPECT_TRUE(toast_text(QStringLiteral("Cancel")).isEmpty());
      EXPECT_TRUE(toast_text(QStringLiteral("Nothing to cancel")).startsWith("Nothing of the entry"))
          << toast_titles().join("|").toStdString();
    } else {
      const QString text = toast_text(QStringLiteral("Cancel not confirmed"));
      EXPECT_TRUE(text.startsWith("Nothing was cancelled yet")) << text.toStdString();
      EXPECT_FALSE(text.contains("filled")) << text.toStdString();
      EXPECT_TRUE(toast_text(QStringLiteral("Cancel")).isEmpty());
    }
    dhan()->cancel_later = false;
    dhan()->carry_out_cancels();
    dhan()->fill_at_once = true;
  }
}

}  // namespace
}  // namespace velmora::wendrel_test
