// The Home ticket over a real paper service: arming, entries and exits as the engine answered
// them, the read-outs, the figure blocks and the workers' lifetimes.

#include "ticket_fixture.h"
#include "support/test_paths.h"

#include "base/india_day.h"
#include "marketdata/tick.h"
#include "runtime/tool_market.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/typography.h"
#include "ui/theme.h"

#include <QAbstractItemModel>
#include <QCompleter>
#include <QScrollArea>
#include <QTest>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <functional>
#include <set>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::ScalperDashboard;

class PintrelTicket : public TicketFixture {
 protected:
  ui::pintrel::layout::M2_ui::Ui_Form& u() { return ticket->ui(); }
  // Waits for the ticket's calls to come back.
  void settle() { VL_TRY_VERIFY_WITH_TIMEOUT(ticket->calls_in_flight() == 0, 10000); }
  void load_nifty(double at = 25'000) {
    spot(at);
    ticket->_load_chain(QStringLiteral("NIFTY"));
  }
  void enter(std::optional<std::string> side = std::nullopt, std::optional<std::string> dir = std::nullopt) {
    ticket->enter(side, dir);
    settle();
  }
};

TEST_F(PintrelTicket, ConstructionLoadsNoChainAndLeavesEarlierTargetsAlone) {
  EXPECT_EQ(svc->market().chain(), nullptr);
  EXPECT_EQ(u().strike->count(), 0);
  EXPECT_EQ(u().symbol->currentText(), QStringLiteral("NIFTY"));
  spot(25'000);
  svc->select_chain("NIFTY", weekly, 3);
  ASSERT_TRUE(svc->arm("CE", 25'100));
  make_ticket();
  EXPECT_EQ(svc->armed("CE")->strike, 25'100);
  EXPECT_EQ(u().strike->count(), 0);
  EXPECT_EQ(u().mkt_lmt_box->currentText(), QStringLiteral("MARKET"));
  EXPECT_TRUE(u().LTP->isHidden());
}

TEST_F(PintrelTicket, StrikeBoxesFollowTheMoneyUntilThePicked) {
  load_nifty(25'000);
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("25000"));
  EXPECT_EQ(u().pe_stk->currentText(), QStringLiteral("25000"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'000);
  EXPECT_EQ(svc->armed("PE")->strike, 25'000);  // from the grid's own box

  spot(25'110);
  ticket->refresh_prices();
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("25100"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'100);

  ticket->choose_strike(u().strike, QStringLiteral("24950"));
  EXPECT_EQ(svc->armed("CE")->strike, 24'950);
  spot(25'200);
  ticket->refresh_prices();
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("24950"));

  // A refill keeps a listed pick; one that no longer lists it lands on the money.
  ticket->set_strikes(svc->market().ladder());
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("24950"));
  ticket->set_strikes({25'150, 25'200, 25'250});
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("25200"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'200);
  // A strike that is no number arms nothing.
  ticket->_rearm("CE", QStringLiteral("abc"));
  EXPECT_EQ(svc->armed("CE"), std::nullopt);
}

TEST_F(PintrelTicket, AtmModeArmsOnTheFirstTickWithAPrice) {
  svc->set_strike_label_mode("ATM");
  ticket->_load_chain(QStringLiteral("NIFTY"));  // the reference has no price yet
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("ATM"));
  EXPECT_EQ(u().strike->count(), 61);
  EXPECT_EQ(svc->armed("CE"), std::nullopt);
  ticket->refresh_prices();
  EXPECT_EQ(u().strike_Label->text(), QStringLiteral("Strike"));

  spot(25'010);
  price(nifty(25'000, "CE"), 1'015.8);
  ticket->refresh_prices();
  ASSERT_TRUE(svc->armed("CE"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'000);
  EXPECT_EQ(u().strike_Label->text(), QStringLiteral("Strike   25000 (1,015.80)"));

  // The rung stays and the armed strike follows the money.
  spot(25'060);
  ticket->refresh_prices();
  EXPECT_EQ(u().strike->currentText(), QStringLiteral("ATM"));
  EXPECT_EQ(svc->armed("CE")->strike, 25'050);
}

// A price typed for the strike on screen keeps that strike, in both label modes, until Enter: the
// order goes to the contract the ticket showed, never to one the market moved the boxes to meanwhile.
// Cleared, the boxes follow the money again.
TEST_F(PintrelTicket, ATypedPriceKeepsTheStrikeItWasTypedFor) {
  svc->set_selected_keys({DHAN});
  for (const char* mode : {"PRICES", "ATM"}) {
    SCOPED_TRACE(mode);
    svc->set_strike_label_mode(mode);
    make_ticket();
    spot(25'000);
    price(nifty(25'000, "CE"), 148);
    ticket->_load_chain(QStringLiteral("NIFTY"));
    ticket->refresh_prices();
    ASSERT_TRUE(svc->armed("CE"));
    ASSERT_EQ(svc->armed("CE")->strike, 25'000);
    const QString box = u().strike->currentText();
    u().mkt_lmt_box->setCurrentText(QStringLiteral("LIMIT"));
    u().order_price->setText(QStringLiteral("148.00"));

    spot(25'110);  // the money moves between the typed price and Enter
    ticket->refresh_prices();
    EXPECT_EQ(u().strike->currentText(), box);
    EXPECT_EQ(svc->armed("CE")->strike, 25'000);
    const std::size_t before = svc->ledger().trades().size();
    enter();
    const auto legs = svc->ledger().trades();
    ASSERT_EQ(legs.size(), before + 1) << status().toStdString();
    std::optional<engine::Trade> placed;
    for (const auto& leg : legs)
      if (!placed || leg.opened_at > placed->opened_at) placed = leg;
    EXPECT_EQ(placed->token, nifty(25'000, "CE").token) << placed->symbol;

    u().order_price->clear();
    ticket->refresh_prices();
    EXPECT_EQ(svc->armed("CE")->strike, 25'100);
    if (std::string(mode) == "PRICES") {
      EXPECT_EQ(u().strike->currentText(), QStringLiteral("25100"));
    }
    kit.clock.advance_s(1);
  }

  // A refill of the boxes that no longer lists the strike a price was typed for clears the price and
  // says why; Enter then asks for a price rather than sending it to the new strike.
  svc->set_strike_label_mode("PRICES");
  make_ticket();
  ticket->_load_chain(QStringLiteral("NIFTY"));
  ticket->refresh_prices();
  ASSERT_EQ(svc->armed("CE")->strike, 25'100);
  u().mkt_lmt_box->setCurrentText(QStringLiteral("LIMIT"));
  u().order_price->setText(QStringLiteral("148.00"));
  ticket->set_strikes({25'150, 25'200, 25'250});
  EXPECT_NE(svc->armed("CE")->strike, 25'100);
  EXPECT_TRUE(u().order_price->text().isEmpty());
  EXPECT_EQ(status(), QStringLiteral("Price cleared: the strike it was typed for is no longer on the ticket."));
  const std::size_t before = open_legs();
  enter();
  EXPECT_EQ(status(), QStringLiteral("Limit price is required."));
  EXPECT_EQ(open_legs(), before);
}

TEST_F(PintrelTicket, StrikeTitleAndGridHeadsShowWhatIsArmed) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120.5);
  ticket->refresh_prices();
  EXPECT_EQ(u().strike_Label->text(), QStringLiteral("Strike   (120.50)"));
  EXPECT_EQ(u().ce_box_check->text(), QStringLiteral("CE 25000"));
  EXPECT_EQ(u().ce_ltp->text(), QStringLiteral("(120.50)"));
  EXPECT_EQ(u().pe_ltp->text(), QStringLiteral("(--)"));

  u().cepe->setText(QStringLiteral("CE & PE"));
  ticket->_rearm_main(u().strike->currentText());
  ticket->refresh_prices();
  EXPECT_EQ(u().strike_Label->text(), QStringLiteral("Strike   CE 120.50   PE --"));
}

TEST_F(PintrelTicket, EquityArmsTheRestoredScripOrNothing) {
  load_nifty(25'000);  // the hidden strike box keeps "25000"
  svc->set_segment("Equity");
  ticket->reload_symbols();
  EXPECT_EQ(u().symbol->currentText(), QStringLiteral("NSE"));
  ASSERT_NE(ticket->scrip(), nullptr);
  EXPECT_EQ(ticket->scrip()->count(), 3);
  EXPECT_EQ(svc->armed("EQ"), std::nullopt);
  EXPECT_EQ(u().ordertype_dropdown->currentText(), QStringLiteral("MIS"));
  EXPECT_EQ(u().ordertype_dropdown->itemText(1), QStringLiteral("CNC"));
  enter();
  EXPECT_EQ(status(), QStringLiteral("Select a strike first."));

  ticket->scrip()->setCurrentText(QStringLiteral("TCS"));
  ASSERT_TRUE(svc->armed("EQ"));
  EXPECT_EQ(svc->armed("EQ")->contract.token, "11536");
  ticket->_load_chain(QStringLiteral("NSE"));  // the restored choice is armed again
  ASSERT_TRUE(svc->armed("EQ"));
  EXPECT_EQ(svc->armed("EQ")->contract.token, "11536");

  // A form refusal speaks of quantity on Equity and places nothing.
  svc->set_amount("");
  u().qty->clear();
  enter();
  EXPECT_EQ(status(), QStringLiteral("Qty cannot be Empty"));
  EXPECT_EQ(open_legs(), 0u);
}

// The form's first refusal, in the segment's words, and nothing sent.
TEST_F(PintrelTicket, FormRefusalsInTheirOrderAndTheSegmentsWords) {
  struct Case {
    const char* segment;
    bool capital;
    const char* amount;
    std::function<void(ui::pintrel::layout::M2_ui::Ui_Form&)> fill;
    const char* said;
  };
  const Case cases[] = {
      {"Equity", false, "", [](auto&) {}, "Qty cannot be Empty"},
      {"Equity", false, "0", [](auto&) {}, "Qty cannot be 0"},
      {"Index Options", false, "abc", [](auto&) {}, "Lots must be a number"},
      {"Index Options", false, "-2", [](auto&) {}, "Lots cannot be negative"},
      {"Index Options", true, "1e", [](auto&) {}, "Capital Value must be a number"},
      // A minus sign never drops a level: each is refused with its field's words.
      {"Index Options", false, "1", [](auto& f) { f.sl->setText("-20"); }, "Stoploss cannot be negative"},
      {"Index Options", false, "1", [](auto& f) { f.target->setText("-30"); }, "Target cannot be negative"},
      {"Index Options", false, "1",
       [](auto& f) { f.sl->setText("20"), f.TSL->setChecked(true), f.xx->setText("-10"), f.yy->setText("5"); },
       "Trailing SL X can't be negative"},
      {"Index Options", false, "1",
       [](auto& f) { f.sl->setText("20"), f.TSL->setChecked(true), f.xx->setText("10"), f.yy->setText("-5"); },
       "Trailing SL Y can't be negative"},
      {"Index Options", false, "1", [](auto& f) { f.T2C->setChecked(true), f.sl_to_cost->setText("-3"); },
       "Trail sl to cost Cannot be negative"},
      {"Equity", true, "", [](auto&) {}, "Capital Value cannot be Empty"},
      {"Equity", false, "1", [](auto& f) { f.sl->setText("0"), f.target->setText("0"); }, "Stoploss cannot be 0"},
      {"Equity", false, "1", [](auto& f) { f.TSL->setChecked(true); }, "Stoploss cannot be Empty"},
      {"Equity", false, "1", [](auto& f) { f.sl->setText("20"), f.TSL->setChecked(true), f.yy->setText("5"); },
       "X and Y Cannot be Empty"},
      {"Index Options", false, "1", [](auto& f) { f.T2C->setChecked(true); }, "Trail sl to cost Cannot be Empty"},
      // Last: the reset leaves the SL-L box alone.
      {"Index Options", false, "1", [](auto& f) { f.sl1->setText("-1"); }, "SL-L cannot be negative"},
  };
  for (const auto& c : cases) {
    svc->set_segment(c.segment);
    ticket->reset_trailing_fields();
    svc->set_amount("", c.capital);
    u().lots_cap->setChecked(c.capital);
    u().qty->setText(QString::fromLatin1(c.amount));
    c.fill(u());
    ticket->enter();
    EXPECT_EQ(status(), QString::fromLatin1(c.said)) << c.segment << " " << c.said;
    EXPECT_EQ(ticket->calls_in_flight(), 0);
  }
  EXPECT_EQ(sends(), 0u);
  EXPECT_EQ(open_legs(), 0u);
}

TEST_F(PintrelTicket, ATwoSidedEntryNamesEveryAccountThatTookIt) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'000, "PE"), 110);
  u().cepe->setText(QStringLiteral("CE & PE"));
  ticket->_rearm_main(u().strike->currentText());
  enter();
  EXPECT_EQ(status(), QStringLiteral("BUY CE+PE placed on Dhan 1100001, Zerodha ZR1234."));
  EXPECT_EQ(sounded("entry"), 1);
  EXPECT_EQ(open_legs(), 4u);
}

TEST_F(PintrelTicket, APlacedSideAndARefusedOneAreBothReported) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  u().cepe->setText(QStringLiteral("CE & PE"));
  ticket->_rearm_main(u().strike->currentText());
  svc->disarm("PE");
  u().buysell->setText(QStringLiteral("SELL"));
  enter();
  EXPECT_EQ(status(), QStringLiteral("SELL CE placed on Dhan 1100001, Zerodha ZR1234. PE: Select a strike first."));
  EXPECT_EQ(sounded("entry"), 1);

  // One account refusing a placed side is named with the broker's sentence.
  svc->set_mode("live");
  refuse_zerodha = true;
  u().cepe->setText(QStringLiteral("CE"));
  enter();
  EXPECT_TRUE(status().startsWith(QStringLiteral("SELL CE placed on Dhan 1100001. Zerodha ZR1234: ")))
      << status().toStdString();
  EXPECT_EQ(sounded("entry"), 2);
}

TEST_F(PintrelTicket, RefusalsShowTheEnginesSentenceAndNoSound) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  u().mkt_lmt_box->setCurrentText(QStringLiteral("LIMIT"));
  enter();
  EXPECT_EQ(status(), QStringLiteral("Limit price is required."));
  EXPECT_EQ(open_legs(), 0u);
  ticket->exit_all();
  settle();
  EXPECT_EQ(status(), QStringLiteral("Nothing is open."));
  ticket->exit_one();
  EXPECT_EQ(status(), QStringLiteral("No open position to exit."));
  ticket->flip("side");
  settle();
  EXPECT_EQ(status(), QStringLiteral("No active position to flip Buy/Sell."));
  ticket->trail_to_cost_now();
  EXPECT_EQ(status(), QStringLiteral("No open position to trail."));
  EXPECT_TRUE(sounds->played.empty());
}

TEST_F(PintrelTicket, SideExitsTakeTheNewestLegUntilNoneIsLeft) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  for (int i = 0; i < 3; ++i) {
    enter("CE", "buy");
    kit.clock.advance_s(1);
  }
  ASSERT_EQ(open_legs(), 3u);
  for (std::size_t left : {2u, 1u, 0u}) {
    ticket->exit_side("CE", "buy");
    settle();
    VL_TRY_COMPARE(open_legs(), left);
  }
  EXPECT_EQ(sounded("exit"), 3);
  ticket->exit_side("CE", "buy");
  EXPECT_EQ(status(), QStringLiteral("No open BUY CE position."));
  EXPECT_EQ(sounded("exit"), 3);
}

TEST_F(PintrelTicket, AnExitAlreadyInFlightIsShownAsTheEngineSaidIt) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  enter("CE", "buy");
  ASSERT_EQ(open_legs(), 1u) << status().toStdString();
  // The exit rests at the broker and a cancel of it is taken but never carried out.
  for (const auto& a : adapters)
    if (a->adapter_name() == "DhanLive") a->fill_at_once = false, a->cancel_later = true;
  const std::size_t before = sends();
  ticket->exit_one();
  settle();
  EXPECT_TRUE(status().startsWith(QStringLiteral("Exit sent for NIFTY"))) << status().toStdString();
  EXPECT_TRUE(status().endsWith(QStringLiteral(" on Dhan 1100001."))) << status().toStdString();
  EXPECT_EQ(sounded("exit"), 1);
  ticket->exit_one();  // the same leg, its exit still working
  settle();
  // Named with its account: the same contract may be open on several.
  EXPECT_EQ(status(),
            QStringLiteral("NIFTY 22 Dec 25000 CE on Dhan 1100001: An exit is already in flight for this position."));
  EXPECT_EQ(sounded("exit"), 1);
  EXPECT_EQ(sends(), before + 1);  // one exit order, never a second
}

TEST_F(PintrelTicket, TheGuiKeepsTickingWhileAnEntryAndAFlipWait) {
  svc->set_mode("live");
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(10);

  // The broker holds the calls until the test opens its gate: ticks seen meanwhile are the GUI's.
  broker.close();
  ticket->enter("CE", "buy");
  ASSERT_TRUE(broker.wait_for_waiters(2));  // both accounts at the broker at once
  ticks = 0;
  VL_TRY_VERIFY(ticks > 3);
  EXPECT_EQ(ticket->calls_in_flight(), 1);
  broker.open();
  settle();
  EXPECT_EQ(open_legs(), 2u);

  flip_gate.close();
  ticket->flip("side");
  ASSERT_TRUE(flip_gate.wait_for_waiters(1));
  ticks = 0;
  VL_TRY_VERIFY(ticks > 3);
  EXPECT_EQ(ticket->calls_in_flight(), 1);
  flip_gate.open();
  settle();
  EXPECT_TRUE(status().startsWith(QStringLiteral("Flipped"))) << status().toStdString();
  // Named as the books name the leg, never by the broker's raw symbol.
  EXPECT_TRUE(status().contains(QStringLiteral("NIFTY 22 Dec 25000 CE"))) << status().toStdString();
  EXPECT_FALSE(status().contains(QString::fromStdString(nifty(25'000, "CE").trading_symbol))) << status().toStdString();
  EXPECT_EQ(sounded("modify"), 1);
}

TEST_F(PintrelTicket, OneMarginPollAtATimeAndNoneOnPaper) {
  ticket->refresh_figures();
  EXPECT_EQ(ticket->margin_polls_started(), 0);
  EXPECT_EQ(ticket->block_value(0, QStringLiteral("margin_avail"))->text(), QStringLiteral("--"));

  svc->set_mode("live");
  margins.close();
  ticket->refresh_figures();
  ticket->refresh_figures();
  EXPECT_EQ(ticket->margin_polls_started(), 1);
  ASSERT_TRUE(margins.wait_for_waiters(1));
  margins.open();
  VL_TRY_VERIFY(!ticket->margin_poll_running());
  VL_TRY_COMPARE(ticket->block_value(0, QStringLiteral("margin_avail"))->text(), QStringLiteral("50,000.00"));
  EXPECT_EQ(ticket->block_value(1, QStringLiteral("margin_used"))->text(), QStringLiteral("1,250.00"));
  ticket->refresh_figures();  // fresh figures: no poll
  EXPECT_EQ(ticket->margin_polls_started(), 1);
}

TEST_F(PintrelTicket, OnePositionsFiguresAgreeWithinATickAndMarginIsReadAgainAfterAFill) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  svc->set_mode("live");
  ticket->refresh_figures();
  VL_TRY_VERIFY(!ticket->margin_poll_running());
  const int polls = ticket->margin_polls_started();
  ASSERT_EQ(polls, 1);
  enter("CE", "buy");
  ASSERT_EQ(open_legs(), 1u);
  QCoreApplication::processEvents();  // the fill's events reach the ticket

  // The price moves: one tick later the card's Unrealized MTM says what the Recent Trade strip says.
  price(nifty(25'000, "CE"), 131.5);
  ticket->refresh_prices();
  const auto leg = svc->most_recent_open();
  ASSERT_TRUE(leg);
  const double pnl = (131.5 - leg->entry_price.value_or(0.0)) * static_cast<double>(leg->open_quantity);
  EXPECT_EQ(ticket->block_value(0, QStringLiteral("unrealizedM2M"))->text(), ScalperDashboard::money(pnl));
  EXPECT_TRUE(u().rt_pnl->text().contains(ScalperDashboard::money(pnl))) << u().rt_pnl->text().toStdString();
  // The fill asked for the broker's margin again, though the last read is seconds old.
  EXPECT_GT(ticket->margin_polls_started(), polls);
}

TEST_F(PintrelTicket, DestroyingTheTicketDuringAPollOrAnEntryIsSafe) {
  svc->set_mode("live");
  margins.close();
  ticket->refresh_figures();
  ASSERT_TRUE(margins.wait_for_waiters(1));
  ticket.reset();
  margins.open();
  EXPECT_TRUE(workers_done());

  make_ticket();
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  broker.close();
  ticket->enter("CE", "buy");
  ASSERT_TRUE(broker.wait_for_waiters(2));
  ticket.reset();
  broker.open();
  EXPECT_TRUE(workers_done());
  EXPECT_EQ(open_legs(), 2u);  // the call ran to its end; its answer had nowhere to go
  EXPECT_TRUE(sounds->played.empty());
}

TEST_F(PintrelTicket, PriceTicksAddNoSubscriptions) {
  load_nifty(25'000);
  ticket->start();
  const std::size_t held = svc->market().held_subscriptions();
  const auto feed = kit.hub->feed(DHAN)->subscribed().size();
  for (int i = 0; i < 100; ++i) {
    spot(25'000 + i % 7);
    ticket->refresh_prices();
  }
  EXPECT_EQ(svc->market().held_subscriptions(), held);
  EXPECT_EQ(kit.hub->feed(DHAN)->subscribed().size(), feed);
  ticket->stop();
}

TEST_F(PintrelTicket, RecentTradeShowsTheRunningLeg) {
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  ticket->refresh_prices();
  EXPECT_EQ(u().rt_en_price->text(), QStringLiteral("Entry: --"));
  EXPECT_EQ(u().rt_pnl->text(), QStringLiteral("PNL: --"));
  price(nifty(25'000, "CE"), 120);
  ticket->start();
  enter("CE", "sell");
  ASSERT_EQ(open_legs(), 1u);
  const auto leg = svc->most_recent_open();
  price(nifty(25'000, "CE"), *leg->entry_price + 2);
  QTest::qWait(50);  // the service's `changed` reaches the ticket
  ticket->refresh_prices();
  const double want = -2.0 * static_cast<double>(leg->open_quantity);
  EXPECT_EQ(u().rt_pnl->text(), QStringLiteral("PNL: ") + ScalperDashboard::money(want));
  EXPECT_TRUE(u().rt_pnl->styleSheet().contains(ui::theme::RED));
  ticket->stop();
}

TEST_F(PintrelTicket, FigureBlocksOnePerAccountNeverSummed) {
  ticket->refresh_figures();
  ASSERT_EQ(ticket->figure_blocks(), 2);  // two ticked accounts
  EXPECT_EQ(ticket->block_head(0)->text(), QStringLiteral("Dhan 1100001"));
  EXPECT_EQ(ticket->block_head(1)->text(), QStringLiteral("Zerodha ZR1234"));
  EXPECT_EQ(ticket->block_value(1, QStringLiteral("positions"))->text(), QStringLiteral("0"));
  EXPECT_EQ(ticket->block_value(1, QStringLiteral("margin_avail"))->text(), QStringLiteral("--"));

  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  enter("CE", "buy");
  svc->set_selected_keys({DHAN});  // Zerodha has a leg: still shown
  ticket->refresh_figures();
  ASSERT_EQ(ticket->figure_blocks(), 2);
  EXPECT_EQ(ticket->block_value(0, QStringLiteral("positions"))->text(), QStringLiteral("1"));
  EXPECT_EQ(ticket->block_value(1, QStringLiteral("positions"))->text(), QStringLiteral("1"));
  EXPECT_EQ(ticket->positions_scroll()->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);

  ticket->exit_all();
  settle();
  EXPECT_EQ(status(), QStringLiteral("Exit All sent for 1 position(s)."));  // the ticked account's leg
}

TEST_F(PintrelTicket, OneAccountShowsOneBlockWithoutAHeading) {
  svc->set_selected_keys({DHAN});
  ticket->refresh_figures();
  ASSERT_EQ(ticket->figure_blocks(), 1);
  EXPECT_TRUE(ticket->block_head(0)->isHidden());
  EXPECT_EQ(u().positions->text(), QStringLiteral("0"));
  EXPECT_EQ(u().realizedM2M->text(), QStringLiteral("--"));
  EXPECT_EQ(ticket->positions_scroll()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
}

TEST_F(PintrelTicket, TheAmountBoxShowsItsWholeHint) {
  QLineEdit* qty = u().qty;
  ASSERT_FALSE(qty->placeholderText().isEmpty());
  const int hint = QFontMetrics(qty->font()).horizontalAdvance(qty->placeholderText());
  ticket->show();
  ticket->resize(ticket->minimumSizeHint());
  QCoreApplication::processEvents();
  // At the ticket's smallest size the hint still fits inside the box's frame.
  EXPECT_GE(qty->width(), hint + ScalperDashboard::_field_chrome(qty)) << qty->width();
}

TEST_F(PintrelTicket, AtItsSmallestTheFiguresCardShowsItsLastRowWhole) {
  ticket->refresh_figures();
  ticket->show();
  ticket->resize(ticket->minimumSizeHint());
  QCoreApplication::processEvents();
  QWidget* viewport = ticket->positions_scroll()->viewport();
  QLabel* last = ticket->block_value(0, QStringLiteral("margin_used"));
  ASSERT_TRUE(last);
  const int bottom = last->mapTo(viewport, QPoint(0, last->height())).y();
  EXPECT_LE(bottom, viewport->height()) << "viewport " << viewport->height();
}

TEST_F(PintrelTicket, WideTheSteppersStayBesideTheirBoxes) {
  ticket->show();
  ticket->resize(2400, 1000);
  QCoreApplication::processEvents();
  auto& f = u();
  const std::tuple<QToolButton*, QToolButton*, QLineEdit*> steppers[] = {
      {f.qty_up, f.qty_dw, f.qty}, {f.sl_up, f.sl_dw, f.sl}, {f.tr_up, f.tr_dw, f.target}, {f.sl1_up, f.sl1_dw, f.sl1}};
  for (const auto& [up, down, box] : steppers) {
    const QRect field(box->mapTo(ticket.get(), QPoint(0, 0)), box->size());
    for (QToolButton* b : {up, down}) {
      const QRect r(b->mapTo(ticket.get(), QPoint(0, 0)), b->size());
      const int gap = std::min(std::abs(r.left() - field.right()), std::abs(field.left() - r.right()));
      EXPECT_LE(gap, 12) << box->objectName().toStdString() << " " << b->objectName().toStdString();
    }
  }
}

TEST_F(PintrelTicket, FeedDotByWatchedAccounts) {
  spot(25'000);
  EXPECT_EQ(ticket->_feed_state(),
            (std::pair<std::optional<bool>, QString>{true, "Live prices on Dhan 1100001, Zerodha ZR1234."}));
  kit.clock.advance_s(90);
  kit.tick(DHAN, "NSE", "13", 25'010);  // Zerodha silent for 90 s
  EXPECT_EQ(ticket->_feed_state(), (std::pair<std::optional<bool>, QString>{
                                       std::nullopt, "Live prices on Dhan 1100001. No prices from Zerodha ZR1234."}));
  svc->set_selected_keys({DHAN});  // unticked and down: only noted
  EXPECT_EQ(ticket->_feed_state(),
            (std::pair<std::optional<bool>, QString>{
                true, "Live prices on Dhan 1100001. Not traded here, and no prices from Zerodha ZR1234."}));
  kit.clock.advance_s(30);  // a tick 30 s old still counts
  EXPECT_EQ(ticket->_feed_state().first, std::optional<bool>(true));
  kit.clock.advance_s(31);
  EXPECT_EQ(ticket->_feed_state().first, std::optional<bool>(false));
}

// A feed whose connection stays up but which has stopped ticking gives no prices while the market
// is open: the dot goes red past the stale limit and green again with the next tick. With the
// market shut no tick is due, so the connection alone keeps it green.
TEST_F(PintrelTicket, AConnectedFeedGoneSilentTurnsTheDotRedWhileTheMarketIsOpen) {
  using namespace std::chrono;
  // Tuesday 15 December 2026 and Saturday 19 December, in India's hours whatever the machine's zone.
  const auto india = [](int day, int hour, int minute) {
    return sys_days{year(2026) / December / day} + hours(hour) + minutes(minute) - base::INDIA_UTC_OFFSET;
  };
  for (const char* key : {DHAN, ZERODHA}) {
    kit.hub->feed(key)->on_state(true, "");
    kit.hub->feed(key)->subscribe({{"MCX", "472790"}});  // a commodity future: due ticks all evening
  }
  struct Case {
    const char* name;
    engine::TimePoint at;
    double silent_s;
    bool live;
  };
  const Case cases[] = {
      {"equity session, a tick a second ago", india(15, 11, 0), 1, true},
      {"equity session, silent just inside the limit", india(15, 11, 0), marketdata::STALE_AFTER_S, true},
      {"equity session, silent past the limit", india(15, 11, 0), marketdata::STALE_AFTER_S + 1, false},
      {"equity session, silent for an hour", india(15, 11, 0), 3600, false},
      {"before the open, silent all night", india(15, 8, 30), 12 * 3600, true},
      {"commodity evening, a feed carrying MCX silent", india(15, 20, 0), 600, false},
      {"Saturday, silent for a day", india(19, 11, 0), 24 * 3600, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit.clock.set(c.at - duration_cast<milliseconds>(duration<double>(c.silent_s)));
    spot(25'000);
    kit.clock.set(c.at);
    EXPECT_EQ(ticket->_feed_state().first, std::optional<bool>(c.live));
    ticket->refresh_status();
    const QString colour = c.live ? ui::theme::GREEN : ui::theme::RED;
    EXPECT_TRUE(u().right_status->text().contains(QStringLiteral("<span style=\"color:%1;font-size:14px\">\u25CF</span> "
                                                                 "<span style=\"color:%2\">Live Feed</span>")
                                                      .arg(colour, ui::theme::MUTED)))
        << u().right_status->text().toStdString();
    spot(25'005);  // the ticks come back
    EXPECT_EQ(ticket->_feed_state().first, std::optional<bool>(true));
  }
}

TEST(PintrelTicketRules, PnlTextAndColour) {
  struct Case {
    std::optional<double> pnl;
    const char* text;
    const QString* colour;
  };
  const Case cases[] = {{std::nullopt, "PNL: --", &ui::theme::MUTED},
                        {-100.0, "PNL: -100.00", &ui::theme::RED},
                        {-0.004, "PNL: 0.00", &ui::theme::MUTED},
                        {1234.5, "PNL: 1,234.50", &ui::theme::GREEN}};
  for (const auto& c : cases) {
    const auto [text, colour] = ScalperDashboard::pnl_text(c.pnl);
    EXPECT_EQ(text, QString::fromLatin1(c.text));
    EXPECT_EQ(colour, *c.colour) << c.text;
  }
  EXPECT_EQ(ScalperDashboard::strike_text(24'950), QStringLiteral("24950"));
  EXPECT_EQ(ScalperDashboard::strike_text(415.5), QStringLiteral("415.5"));
}

TEST(PintrelTicketRules, TypeScaleCss) {
  EXPECT_EQ(ui::pintrel::css(), QStringLiteral("font-size:12px"));
  EXPECT_EQ(ui::pintrel::css(ui::pintrel::TITLE_PX, true), QStringLiteral("font-size:14px;font-weight:700"));
  EXPECT_EQ(ui::pintrel::title_font(QFont()).pixelSize(), 14);
  EXPECT_EQ(ui::pintrel::body_font(QFont()).pixelSize(), 12);
}

TEST(PintrelTicketRules, SoundsAnswerWhetherTheyStarted) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("pintrel_sounds_" + std::to_string(QCoreApplication::applicationPid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  ui::pintrel::Sounds s(true, dir);
  EXPECT_FALSE(s.play("entry"));  // no file yet
  const fs::path shipped = fs::path(velmora::test::data_dir()).parent_path().parent_path() / "resource";
  fs::copy_file(shipped / "entry.wav", dir / "entry.wav");
  EXPECT_TRUE(s.play("entry"));
  EXPECT_FALSE(s.play("applause"));
  EXPECT_EQ(s.played, (std::vector<std::string>{"entry", "entry", "applause"}));
  ui::pintrel::Sounds off(false, dir);
  EXPECT_FALSE(off.play("entry"));
  EXPECT_TRUE(fs::exists(ui::pintrel::SOUND_DIR() / "exit.wav"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::pintrel_test

namespace velmora::pintrel_test {
namespace {

// An entry, an exit and a refused entry in both themes, each line as the engine answered. With
// VL_TICKET_SHOTS naming a folder, the shown ticket is saved there after each step.
TEST_F(PintrelTicket, InBothThemesAfterAnEntryAnExitAndARefusal) {
  svc->set_selected_keys({DHAN});
  spot(25'000);
  ticket->_load_chain(QStringLiteral("NIFTY"));
  price(nifty(25'000, "CE"), 120);
  const QString shots = qEnvironmentVariable("VL_TICKET_SHOTS");
  ticket->resize(ticket->sizeHint());
  ticket->show();
  auto shot = [&](const QString& theme, const char* step) {
    ticket->refresh_prices();
    ticket->refresh_figures();
    QCoreApplication::processEvents();
    if (!shots.isEmpty()) ticket->grab().save(shots + QStringLiteral("/ticket-%1-%2.png").arg(theme, step));
  };
  for (const QString& theme : {QStringLiteral("light"), QStringLiteral("dark")}) {
    ui::theme::apply_theme(theme);
    ticket->enter("CE", "buy");
    VL_TRY_COMPARE(ticket->calls_in_flight(), 0);
    EXPECT_EQ(status(), QStringLiteral("BUY CE placed on Dhan 1100001.")) << theme.toStdString();
    shot(theme, "entry");
    ticket->exit_one();
    VL_TRY_COMPARE(ticket->calls_in_flight(), 0);
    EXPECT_TRUE(status().startsWith(QStringLiteral("Exit sent for NIFTY 22 Dec 25000 CE on Dhan 1100001")))
        << status().toStdString();
    shot(theme, "exit");
    ticket->ui().mkt_lmt_box->setCurrentText(QStringLiteral("LIMIT"));
    ticket->enter();
    VL_TRY_COMPARE(ticket->calls_in_flight(), 0);
    EXPECT_EQ(status(), QStringLiteral("Limit price is required."));
    shot(theme, "refused");
    ticket->ui().mkt_lmt_box->setCurrentText(QStringLiteral("MARKET"));
  }
  ui::theme::apply_theme(QStringLiteral("dark"));
}

}  // namespace
}  // namespace velmora::pintrel_test

namespace velmora::pintrel_test {
namespace {

// A master of 400 cash scrips: the box lists the first 300, its completer searches all of them.
TEST(PintrelTicketScrips, TypingFindsScripsBeyondTheListedOnes) {
  namespace fs = std::filesystem;
  const fs::path csv =
      fs::temp_directory_path() / ("pintrel_scrips_" + std::to_string(QCoreApplication::applicationPid()) + ".csv");
  {
    std::ofstream out(csv);
    out << "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
           "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
           "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
    for (int i = 0; i < 400; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "S%03d", i);
      std::string n = name;
      if (i == 350) n = "ZACCEL";
      if (i == 10) n = "BACC";
      out << "NSE,E," << 5000 + i << ",EQUITY,," << n << ",1.0," << n << ",,,XX,5.0000,NA,ES,EQ," << n << "\n";
    }
  }
  {
    runtime_kit::Kit kit(csv.string());  // an absolute name is read as it is
    auto svc = std::make_shared<runtime::PintrelService>(kit.context());
    ASSERT_EQ(svc->sync_accounts(), std::vector<std::string>{DHAN});
    svc->set_segment("Equity");
    ScalperDashboard ticket(svc, std::make_shared<ui::pintrel::Sounds>(false));
    ticket.reload_symbols();
    ASSERT_NE(ticket.scrip(), nullptr);
    EXPECT_EQ(ticket.scrip()->count(), ScalperDashboard::SCRIP_BROWSE_LIMIT);
    EXPECT_EQ(ticket.scrip()->findText(QStringLiteral("ZACCEL")), -1);
    auto* completer = ticket.scrip()->completer();
    ASSERT_NE(completer, nullptr);
    completer->setCompletionPrefix(QStringLiteral("acc"));
    QStringList found;
    for (int r = 0; r < completer->completionModel()->rowCount(); ++r)
      found << completer->completionModel()->index(r, 0).data().toString();
    EXPECT_EQ(found, (QStringList{QStringLiteral("BACC"), QStringLiteral("ZACCEL")}));
  }
  fs::remove(csv);
}

TEST_F(PintrelTicket, AnEntryOfUnknownOutcomeIsNotCalledPlacedAndTheEnginesVerdictFollows) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  for (const auto& a : adapters)
    if (a->adapter_name() == "DhanLive")
      a->set_script([this](const engine::OrderRequest& r) {
        log.add(DHAN, r);
        return fakes::ScriptedAdapter::Answer::lost;  // no answer, and nothing at the broker
      });
  enter("CE", "buy");
  EXPECT_EQ(status(), QStringLiteral("BUY CE sent on Dhan 1100001: the broker has not confirmed it; looking it up."));
  engine::Ledger::TradeQuery q;
  q.app_type = svc->app_type();
  const auto working = svc->ledger().trades_with_working_orders(q);
  ASSERT_EQ(working.size(), 1u);
  const std::string id = working[0].id;
  ASSERT_TRUE(svc->outcome_unknown(id));

  // The engine's lookups, spaced out on its clock, end with the order not at the broker.
  for (int i = 0; i < 20 && svc->outcome_unknown(id); ++i) {
    kit.clock.advance_s(30);
    svc->engine().reconcile_unconfirmed_orders();
  }
  ASSERT_FALSE(svc->outcome_unknown(id));
  VL_TRY_VERIFY(status().startsWith(QStringLiteral("Entry NIFTY 22 Dec 25000 CE on Dhan 1100001 refused: ")));
  EXPECT_TRUE(status().endsWith(QStringLiteral("recorded as not placed."))) << status().toStdString();
  // The verdict is also toasted, for longer than the line lasts.
  const auto bars = ui::kit::InfoBar::bars_of(ticket.get());
  ASSERT_EQ(bars.size(), 1);
  EXPECT_EQ(bars[0]->text(), status());
  EXPECT_EQ(bars[0]->duration(), ui::pintrel::ScalperDashboard::VERDICT_MS);
}

TEST_F(PintrelTicket, ASecondPressWhileTheEntryIsOutIsIgnoredAndTheLineSaysItIsOut) {
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  svc->set_mode("live");
  broker.close();
  ticket->enter("CE", "buy");
  EXPECT_EQ(status(), QStringLiteral("BUY CE sending\u2026"));
  ticket->enter("CE", "buy");
  EXPECT_EQ(ticket->calls_in_flight(), 1);
  // The line's time runs out while the broker still holds the call: it keeps saying so.
  auto* say_timer = ticket->findChild<QTimer*>(QStringLiteral("say_timer"));
  ASSERT_TRUE(say_timer);
  ASSERT_TRUE(QMetaObject::invokeMethod(say_timer, "timeout"));
  EXPECT_EQ(status(), QStringLiteral("BUY CE sending\u2026"));
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(ticket->calls_in_flight() == 0, 10000);
  EXPECT_EQ(open_legs(), 2u);  // one per ticked account
  // Free again once it returned.
  ticket->enter("CE", "buy");
  VL_TRY_VERIFY_WITH_TIMEOUT(ticket->calls_in_flight() == 0, 10000);
  EXPECT_EQ(open_legs(), 4u);
}

// Exit and each flip take no second press while their call is out: by then the newest leg may be
// another one, or the flipped leg itself.
TEST_F(PintrelTicket, ExitAndTheFlipsTakeNoSecondPressWhileTheirCallIsOut) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'000, "PE"), 110);
  for (int i = 0; i < 2; ++i) {
    enter("CE", "buy");
    kit.clock.advance_s(1);
  }
  ASSERT_EQ(open_legs(), 2u);

  const std::size_t before = sends();
  broker.close();
  ticket->exit_one();
  ASSERT_TRUE(broker.wait_for_waiters(1));
  ticket->exit_one();
  EXPECT_EQ(ticket->calls_in_flight(), 1);
  broker.open();
  settle();
  EXPECT_EQ(sends(), before + 1);
  EXPECT_EQ(open_legs(), 1u);
  EXPECT_EQ(sounded("exit"), 1);

  struct Case {
    const char* what;
    int modify_after;
  };
  for (const Case& c : {Case{"side", 1}, Case{"option", 2}}) {
    broker.close();
    ticket->flip(c.what);
    ASSERT_TRUE(broker.wait_for_waiters(1)) << c.what;  // the flip's exit at the broker
    ticket->flip(c.what);
    EXPECT_EQ(ticket->calls_in_flight(), 1) << c.what;
    broker.open();
    settle();
    EXPECT_EQ(sounded("modify"), c.modify_after) << c.what << ": " << status().toStdString();
    EXPECT_EQ(open_legs(), 1u) << c.what;
  }

  // Free again once the call came back.
  ticket->exit_one();
  settle();
  EXPECT_EQ(sounded("exit"), 2);
  EXPECT_EQ(open_legs(), 0u);
}

// One press, one book and one set of accounts: a book switched or an account ticked while the CE side
// waits at the broker apply to the next press; the PE side goes where the CE side went.
TEST_F(PintrelTicket, BothSidesOfAnEntryGoToTheBookAndAccountsOfThePress) {
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  load_nifty(25'000);
  price(nifty(25'000, "CE"), 120);
  price(nifty(25'000, "PE"), 110);
  u().cepe->setText(QStringLiteral("CE & PE"));
  ticket->_rearm_main(u().strike->currentText());
  broker.close();
  ticket->enter();
  ASSERT_TRUE(broker.wait_for_waiters(1));  // CE at Dhan
  svc->set_mode("paper");
  svc->set_selected_keys({DHAN, ZERODHA});
  broker.open();
  settle();
  EXPECT_EQ(status(), QStringLiteral("BUY CE+PE placed on Dhan 1100001."));
  const auto live = svc->ledger().open_trades("pintrel", std::string("live"));
  ASSERT_EQ(live.size(), 2u);
  std::set<std::string> sides;
  for (const auto& leg : live) {
    EXPECT_EQ(leg.account_key, DHAN);
    sides.insert(leg.raw.value("option_type", std::string()));
  }
  EXPECT_EQ(sides, (std::set<std::string>{"CE", "PE"}));
  EXPECT_TRUE(svc->ledger().open_trades("pintrel", std::string("paper")).empty());
}

}  // namespace
}  // namespace velmora::pintrel_test
