// The strategy builder page over a paper service of the kit's signed-in world (NIFTY on two expiries,
// strikes every 50, ticks pushed by the test): quick setups and the strip they produce, placing
// from the page (one placement at a time, strict typed figures, only placed legs leaving the sheet),
// the Price field following the live price, closing while orders are out, and the margin poll
// behind FUNDS.

#include "kit.h"
#include "market_fixture.h"
#include "qt_wait.h"

#include "builder/templates.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "ui/kit/widgets.h"
#include "ui/theme.h"
#include "ui/wendrel/builder/analysis_column.h"
#include "ui/wendrel/builder/builder_view.h"
#include "ui/wendrel/builder/payoff_chart.h"
#include "ui/wendrel/common.h"

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>

#include <QThread>

#include <gtest/gtest.h>

#include <thread>

namespace velmora::runtime_kit {
namespace {

using ui::wendrel::AnalysisColumn;
using ui::wendrel::StrategyBuilderView;

marketdata::Date day(int y, unsigned m, unsigned d) {
  return marketdata::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

const marketdata::Date WEEKLY = day(2030, 1, 3);
const marketdata::Date MONTHLY = day(2030, 1, 31);

const builder::StrategyTemplate& setup_named(std::string_view id) {
  for (const auto& t : builder::STRATEGY_TEMPLATES)
    if (t.id == id) return t;
  throw std::logic_error("no such setup");
}

// A live adapter whose margin reads are counted and may be held at a gate.
class CountingAdapter : public fakes::ScriptedAdapter {
 public:
  using ScriptedAdapter::ScriptedAdapter;
  std::atomic<int> rms_calls{0};
  Gate rms_gate;

  void set_available(double v) {
    std::lock_guard g(mu_);
    figures_.available = v;
  }
  engine::RmsFigures rms() override {
    ++rms_calls;
    rms_gate.pass();
    std::lock_guard g(mu_);
    return figures_;
  }

 private:
  std::mutex mu_;
  engine::RmsFigures figures_;
};

class BuilderView : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::ToolContext ctx = kit.context();
    ctx.live_adapter = [this](const std::string& broker, const nlohmann::json&,
                              const std::optional<platform_api::ProxyCredential>&,
                              const std::string&) -> std::shared_ptr<engine::BrokerAdapter> {
      auto adapter = std::make_shared<CountingAdapter>(broker + "Live");
      adapter->clock = kit.clock.fn();
      std::lock_guard g(adapters_mu);
      adapters.push_back(adapter);
      return adapter;
    };
    // As the launcher makes it: shared with the view's workers, deleted on the GUI thread.
    svc.reset(new runtime::WendrelService(ctx), [](runtime::WendrelService* s) {
      if (QThread::currentThread() == s->thread())
        delete s;
      else
        s->deleteLater();
    });
    sig.watch(*svc);
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN}));
    view = std::make_unique<StrategyBuilderView>(svc);
    view->resize(1500, 900);
  }

  void TearDown() override {
    for (auto& a : all_adapters()) {
      a->rms_gate.open();
    }
    placement_gate.open();
    drop_view();
    // Polls and placements touch the service: they end before it goes.
    for (const auto& h : handles) VL_TRY_VERIFY_WITH_TIMEOUT(!shell::alive(h), 10000);
  }

  void drop_view() {
    if (!view) return;
    handles.push_back(view->analysis->margin_worker());
    handles.push_back(view->placement_worker());
    view.reset();
  }

  std::vector<std::shared_ptr<CountingAdapter>> all_adapters() {
    std::lock_guard g(adapters_mu);
    return adapters;
  }

  void price(const marketdata::Date& expiry, double strike, const std::string& right, double ltp) {
    auto c = svc->builder_contract("NIFTY", expiry, strike, right);
    ASSERT_TRUE(c) << strike << right;
    kit.tick(DHAN, c->exchange, c->token, ltp);
  }
  void spot(double ltp) {
    auto rt = svc->_primary();
    ASSERT_TRUE(rt);
    const marketdata::Contract* ref = rt->master->reference("NIFTY", svc->market().today());
    ASSERT_TRUE(ref);
    kit.tick(DHAN, ref->exchange, ref->token, ltp);
  }

  // Spot 24,020, the weekly 24000 CE at 100 and 24100 CE at 50, then "Bull Call Spread" from its button.
  void load_bull_call_spread() {
    spot(24020);
    price(WEEKLY, 24000, "CE", 100);
    price(WEEKLY, 24100, "CE", 50);
    view->on_show();
    ASSERT_EQ(view->shelf(), "Bullish");
    QPushButton* button = nullptr;
    for (QPushButton* b : view->setup_buttons)
      if (b->text() == "  Bull Call Spread") button = b;
    ASSERT_TRUE(button);
    button->click();
    ASSERT_EQ(view->state().legs.size(), 2u);
  }

  QString metric(int index) const { return view->analysis->metrics[static_cast<std::size_t>(index)].value->text(); }

  std::vector<std::pair<std::string, std::string>> trade_events() const {
    std::lock_guard g(sig.mu);
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [action, id] : sig.changed)
      if (!id.empty()) out.emplace_back(action, id);
    return out;
  }

  Kit kit;
  Signals sig;
  Gate placement_gate;
  std::mutex adapters_mu;
  std::vector<std::shared_ptr<CountingAdapter>> adapters;
  std::vector<shell::WorkerHandle> handles;
  std::shared_ptr<runtime::WendrelService> svc;
  std::unique_ptr<StrategyBuilderView> view;
};

TEST_F(BuilderView, BullCallSpreadFillsTheSheetAndTheStrip) {
  load_bull_call_spread();
  const auto& legs = view->state().legs;
  EXPECT_EQ(legs[0].side, "buy");
  EXPECT_EQ(legs[0].strike, 24000);
  EXPECT_EQ(legs[1].side, "sell");
  EXPECT_EQ(legs[1].strike, 24100);
  for (const auto& l : legs) {
    EXPECT_EQ(l.right, "CE");
    EXPECT_EQ(l.expiry, WEEKLY);
    EXPECT_EQ(l.lots, 1);
  }
  EXPECT_EQ(view->notice(), "Bull Call Spread loaded.");
  EXPECT_EQ(view->structure_label->text(), "Bull Call Spread");
  EXPECT_EQ(view->spot_label->text(), "Spot 24,020.00");
  ASSERT_EQ(view->rows.size(), 2u);
  EXPECT_EQ(view->rows[0].price->text(), "100.00");
  EXPECT_EQ(view->rows[1].price->text(), "50.00");
  EXPECT_TRUE(view->place_btn->isEnabled());

  EXPECT_EQ(metric(AnalysisColumn::MAX_PROFIT), "3,750");
  EXPECT_EQ(metric(AnalysisColumn::MAX_LOSS), "-3,750");
  EXPECT_EQ(metric(AnalysisColumn::REWARD_RISK), "1 : 1.00");
  EXPECT_EQ(metric(AnalysisColumn::BREAKEVEN), "24,050");
  EXPECT_EQ(view->analysis->metrics[AnalysisColumn::NET].caption->text(), "NET DEBIT");
  EXPECT_EQ(metric(AnalysisColumn::NET), "3,750");
  EXPECT_EQ(view->analysis->metrics[AnalysisColumn::NET].color, ui::wendrel::SKY);
  EXPECT_TRUE(view->analysis->chart->ranges());
  EXPECT_EQ(view->analysis->pnl_table->rowCount(), 2);
  EXPECT_EQ(view->analysis->pnl_table->item(1, 1)->text(), "-75");
  EXPECT_EQ(view->analysis->greeks_table->item(0, 1)->text(), "+75");

  // The chart's read-out goes to the Analysis title row; leaving the plot clears it.
  Q_EMIT view->analysis->chart->hovered(24010.4, -3000.0);
  EXPECT_EQ(view->analysis->analysis_panel->subtitle->text(), "At 24,010: -3,000 at expiry");
  Q_EMIT view->analysis->chart->hovered(std::nullopt, std::nullopt);
  EXPECT_EQ(view->analysis->analysis_panel->subtitle->text(), "");
  view->analysis->breakevens_box->setCurrentText("Target");
  EXPECT_EQ(view->state().breakeven_view, "target");

  // Clear empties the sheet: no table, the empty text, nothing to place, no structure name.
  view->clear_btn->click();
  EXPECT_TRUE(view->state().legs.empty());
  EXPECT_TRUE(view->legs_table->isHidden());
  EXPECT_FALSE(view->empty_label->isHidden());
  EXPECT_FALSE(view->place_btn->isEnabled());
  EXPECT_EQ(view->structure_label->text(), "");
  EXPECT_EQ(metric(AnalysisColumn::MAX_PROFIT), "--");
  EXPECT_FALSE(view->analysis->chart->ranges());
}

TEST_F(BuilderView, TwoPressesPlaceTheSheetOnceBuyFirst) {
  load_bull_call_spread();
  view->place_btn->click();
  EXPECT_TRUE(view->placing());
  EXPECT_FALSE(view->place_btn->isEnabled());
  view->place_btn->click();
  view->place();  // a press that reaches the page while one placement is out is ignored
  EXPECT_EQ(view->placements_started(), 1);

  VL_TRY_VERIFY(!view->placing());
  EXPECT_EQ(view->notice(), "Placed 2 leg(s). They appear on the dashboard like any other position.");
  EXPECT_TRUE(view->state().legs.empty());
  EXPECT_FALSE(view->place_btn->isEnabled());

  const auto trades = svc->ledger().trades();
  ASSERT_EQ(trades.size(), 2u);
  std::map<std::string, std::string> direction;
  for (const auto& t : trades) {
    EXPECT_EQ(t.mode, "paper");
    EXPECT_EQ(t.raw.value("source", ""), "wendrel_strategy_builder_v1");
    direction[t.id] = t.direction;
  }
  const auto events = trade_events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(direction[events.front().second], "buy");

  // Nothing more goes out after the results are in.
  QTest::qWait(50);
  EXPECT_EQ(svc->ledger().trades().size(), 2u);
}

// The refused leg stays for a correction; the two that went out leave, so pressing again sends only it.
TEST_F(BuilderView, ARefusedLegStaysAloneAndNamesTheRefusal) {
  load_bull_call_spread();
  view->add_leg();
  view->state().legs.back().expiry = day(2030, 1, 10);  // not listed
  const std::string refused = view->state().legs.back().key;
  view->place();
  VL_TRY_VERIFY(!view->placing());
  EXPECT_TRUE(view->notice().startsWith("2 placed, 1 not placed on every account: ")) << view->notice().toStdString();
  EXPECT_TRUE(view->notice().endsWith(" CE BUY: not sent \u2014 That contract is not in the master."))
      << view->notice().toStdString();
  ASSERT_EQ(view->state().legs.size(), 1u);
  EXPECT_EQ(view->state().legs[0].key, refused);
  EXPECT_TRUE(view->place_btn->isEnabled());
  EXPECT_EQ(svc->ledger().trades().size(), 2u);

  view->place();
  VL_TRY_VERIFY(!view->placing());
  EXPECT_EQ(svc->ledger().trades().size(), 2u);
}

TEST_F(BuilderView, LegsAddedWhileOrdersAreOutStayOnTheSheet) {
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  placement_gate.close();
  for (auto& a : all_adapters())
    a->set_script([this](const engine::OrderRequest&) {
      placement_gate.pass();
      return fakes::ScriptedAdapter::Answer::accept;
    });
  view->place();
  ASSERT_TRUE(placement_gate.wait_for_waiters(1));
  view->add_leg();  // the trader goes on editing while the orders are out
  ASSERT_EQ(view->state().legs.size(), 3u);
  const std::string added = view->state().legs.back().key;
  EXPECT_FALSE(view->place_btn->isEnabled());
  placement_gate.open();

  VL_TRY_VERIFY(!view->placing());
  ASSERT_EQ(view->state().legs.size(), 1u);
  EXPECT_EQ(view->state().legs[0].key, added);
  EXPECT_TRUE(view->place_btn->isEnabled());
  EXPECT_EQ(svc->ledger().trades().size(), 2u);
}

// One press, one set of accounts and one book: an account ticked and the book switched while the BUY
// leg waits at the broker apply to the next press; no account gets a lone SELL leg.
TEST_F(BuilderView, EveryLegGoesToTheBookAndAccountsOfThePress) {
  kit.connect("Zerodha", "ZR1234");
  ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  placement_gate.close();
  for (auto& a : all_adapters())
    a->set_script([this](const engine::OrderRequest&) {
      placement_gate.pass();
      return fakes::ScriptedAdapter::Answer::accept;
    });
  view->place();
  ASSERT_TRUE(placement_gate.wait_for_waiters(1));  // the BUY leg at Dhan
  svc->set_selected_keys({DHAN, ZERODHA});
  svc->set_mode("paper");
  placement_gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(!view->placing(), 10000);
  const auto trades = svc->ledger().trades();
  ASSERT_EQ(trades.size(), 2u);
  for (const auto& t : trades) {
    EXPECT_EQ(t.account_key, DHAN) << t.direction;
    EXPECT_EQ(t.mode, "live") << t.direction;
  }
}

// A leg one account took and the other refused is open on the first: the notice names both per leg,
// wraps between words, and the leg leaves the sheet so a second press cannot send it again.
TEST_F(BuilderView, ALegTakenByOneAccountAndRefusedByAnotherNamesBoth) {
  kit.connect("Zerodha", "ZR1234");
  ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN, ZERODHA});
  for (const auto& a : all_adapters()) {
    const bool refuse = a->adapter_name().find("Zerodha") != std::string::npos;
    a->set_script([refuse](const engine::OrderRequest&) {
      return refuse ? fakes::ScriptedAdapter::Answer::refuse : fakes::ScriptedAdapter::Answer::accept;
    });
  }
  view->show();
  view->place();
  VL_TRY_VERIFY_WITH_TIMEOUT(!view->placing(), 10000);
  const QString notice = view->notice();
  // Zerodha's own feed has no price yet: it refuses with the engine's sentence, the trader reads it.
  EXPECT_TRUE(
      notice.startsWith("0 placed, 2 not placed on every account: 24000 CE BUY: placed on Dhan 1100001; "
                        "refused by Zerodha ZR1234 \u2014 "))
      << notice.toStdString();
  EXPECT_TRUE(notice.contains("24100 CE SELL: placed on Dhan 1100001; refused by Zerodha ZR1234"))
      << notice.toStdString();
  EXPECT_TRUE(view->state().legs.empty());
  EXPECT_TRUE(view->notice_label->wordWrap());
  EXPECT_TRUE(view->notice_label->isVisible());
}

TEST_F(BuilderView, TypedFiguresAreReadStrictlyBeforeAnythingIsSent) {
  load_bull_call_spread();
  view->show();
  QLineEdit* sl = view->rows[1].sl;
  QTest::keyClicks(sl, "abc");
  ASSERT_EQ(view->state().legs[1].sl, "abc");
  view->place_btn->click();
  EXPECT_EQ(view->notice(), "Not placed: 24100 CE: SL \"abc\" is not a number.");
  EXPECT_EQ(view->placements_started(), 0);
  EXPECT_EQ(view->state().legs.size(), 2u);
  EXPECT_TRUE(view->place_btn->isEnabled());
  EXPECT_TRUE(svc->ledger().trades().empty());

  sl->selectAll();
  QTest::keyClicks(sl, "1,000");
  ASSERT_EQ(view->state().legs[1].sl, "1,000");
  view->place_btn->click();
  VL_TRY_VERIFY(!view->placing());
  EXPECT_EQ(view->notice(), "Placed 2 leg(s). They appear on the dashboard like any other position.");
  bool seen = false;
  for (const auto& t : svc->ledger().trades()) {
    if (t.direction != "sell") continue;
    seen = true;
    EXPECT_DOUBLE_EQ(t.controls().sl, 1000.0);
  }
  EXPECT_TRUE(seen);
}

TEST_F(BuilderView, PriceFollowsTheLivePriceUntilTypedAndLtpRestoresIt) {
  load_bull_call_spread();
  view->show();
  StrategyBuilderView::LegRow row = view->rows[0];
  EXPECT_TRUE(row.price->property("following").toBool());

  price(WEEKLY, 24000, "CE", 110);
  view->refresh(false);
  EXPECT_EQ(row.price->text(), "110.00");
  // The timer's refresh rewrites texts only: the same editors stay under the pointer.
  EXPECT_EQ(view->rows[0].price, row.price);
  EXPECT_EQ(view->rows[0].lots, row.lots);
  EXPECT_EQ(metric(AnalysisColumn::NET), "4,500");

  row.price->selectAll();
  QTest::keyClicks(row.price, "95");
  EXPECT_TRUE(view->state().legs[0].price_touched);
  EXPECT_FALSE(row.price->property("following").toBool());
  EXPECT_EQ(metric(AnalysisColumn::NET), "3,375");  // (95 - 50) x 75
  price(WEEKLY, 24000, "CE", 120);
  view->refresh(false);
  EXPECT_EQ(row.price->text(), "95");
  EXPECT_EQ(metric(AnalysisColumn::NET), "3,375");

  // Lots typed digit by digit: the editor stays, a letter changes nothing, empty means 1.
  row.lots->selectAll();
  QTest::keyClicks(row.lots, "12");
  EXPECT_EQ(view->state().legs[0].lots, 12);
  EXPECT_EQ(view->rows[0].lots, row.lots);
  QTest::keyClicks(row.lots, "x");
  EXPECT_EQ(view->state().legs[0].lots, 12);
  row.lots->selectAll();
  QTest::keyClick(row.lots, Qt::Key_Backspace);
  EXPECT_EQ(view->state().legs[0].lots, 1);

  row.ltp->click();
  EXPECT_FALSE(view->state().legs[0].price_touched);
  ASSERT_EQ(view->rows.size(), 2u);
  EXPECT_EQ(view->rows[0].price->text(), "120.00");
  EXPECT_TRUE(view->rows[0].price->property("following").toBool());

  // Off the Payoff tab the timer leaves the table alone.
  view->analysis->view_switch->set_current_item("greeks");
  EXPECT_EQ(view->state().tab, "greeks");
  EXPECT_TRUE(view->analysis->chart->isHidden());
  EXPECT_FALSE(view->analysis->greeks_table->isHidden());
  price(WEEKLY, 24000, "CE", 130);
  view->refresh(false);
  EXPECT_EQ(view->rows[0].price->text(), "120.00");
}

TEST_F(BuilderView, ACalendarOnTheLastExpiryNamesItsMissingStrikes) {
  spot(24020);
  view->on_show();
  ASSERT_EQ(view->expiry_box->count(), 2);
  EXPECT_EQ(view->expiry_box->itemText(0), "3 Jan");
  view->expiry_box->setCurrentIndex(1);
  ASSERT_EQ(view->state().setup_expiry, MONTHLY);

  view->apply_setup(setup_named("calendar-call"));
  EXPECT_EQ(view->notice(),
            "Calendar with Calls loaded, but the chain has no strike at 24,000 \u2014 that leg is missing.");
  ASSERT_EQ(view->state().legs.size(), 1u);
  EXPECT_EQ(view->state().legs[0].side, "sell");
  EXPECT_EQ(view->state().legs[0].expiry, MONTHLY);

  view->apply_setup(setup_named("double-diagonal"));
  EXPECT_TRUE(view->notice().startsWith("Double Diagonal loaded, but the chain has no strike at "));
  EXPECT_TRUE(view->notice().endsWith(" \u2014 those legs are missing."));

  // On the first expiry the later one carries the far leg.
  view->expiry_box->setCurrentIndex(0);
  view->apply_setup(setup_named("calendar-call"));
  EXPECT_EQ(view->notice(), "Calendar with Calls loaded.");
  ASSERT_EQ(view->state().legs.size(), 2u);
  EXPECT_EQ(view->structure_label->text(), "Calendar with Calls");
}

TEST_F(BuilderView, AddLegAndWalkStayOnListedStrikes) {
  view->on_show();
  view->add_leg();  // no spot: the middle rung
  ASSERT_EQ(view->state().legs.size(), 1u);
  EXPECT_EQ(view->state().legs[0].strike, 24250);
  view->state().legs[0].strike = 24460;  // not listed: walking starts from 24450
  view->walk(view->state().legs[0].key, +1);
  EXPECT_EQ(view->state().legs[0].strike, 24460);
  view->walk(view->state().legs[0].key, -1);
  EXPECT_EQ(view->state().legs[0].strike, 24400);
  view->rows[0].up->click();
  EXPECT_EQ(view->state().legs[0].strike, 24450);

  spot(24020);
  view->add_leg();
  EXPECT_EQ(view->state().legs[1].strike, 24000);
  view->rows[1].down->click();  // the bottom of the ladder
  EXPECT_EQ(view->state().legs[1].strike, 24000);
  EXPECT_EQ(view->structure_label->text(), "Custom");

  // Another underlying empties the sheet and offers its own expiries.
  view->underlying_box->setCurrentText("BANKNIFTY");
  EXPECT_TRUE(view->state().legs.empty());
  ASSERT_EQ(view->expiry_box->count(), 1);
  EXPECT_EQ(view->expiry_box->itemText(0), "30 Jan");
  view->underlying_box->setCurrentText("SENSEX");
  EXPECT_EQ(view->expiry_box->count(), 0);
  view->add_leg();  // no expiry: nothing
  EXPECT_TRUE(view->state().legs.empty());
}

TEST_F(BuilderView, ClosingWhileOrdersAreOutNeitherCrashesNorPlacesTwice) {
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  placement_gate.close();
  const auto adapter = all_adapters().front();
  adapter->set_script([this](const engine::OrderRequest&) {
    placement_gate.pass();
    return fakes::ScriptedAdapter::Answer::accept;
  });
  view->place();
  ASSERT_TRUE(placement_gate.wait_for_waiters(1));
  const shell::WorkerHandle worker = view->placement_worker();
  ASSERT_TRUE(shell::alive(worker));

  // The terminal's wait runs out while the broker still holds the first leg; the view goes anyway.
  view->shutdown(20);
  EXPECT_TRUE(shell::alive(worker));
  drop_view();
  placement_gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(!shell::alive(worker), 10000);
  QTest::qWait(50);  // deliveries to the gone view are dropped
  EXPECT_EQ(adapter->placed(), 2u);
  EXPECT_EQ(svc->ledger().trades().size(), 2u);
}

// Whoever owned the service lets go while a placement is out (the terminal closes, the user signs
// out): the worker keeps it alive, its orders go out once, and it goes on the GUI thread afterwards.
TEST_F(BuilderView, APlacementOutlivingItsViewKeepsTheServiceAlive) {
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  placement_gate.close();
  const auto adapter = all_adapters().front();
  adapter->set_script([this](const engine::OrderRequest&) {
    placement_gate.pass();
    return fakes::ScriptedAdapter::Answer::accept;
  });
  view->place();
  ASSERT_TRUE(placement_gate.wait_for_waiters(1));
  const shell::WorkerHandle worker = view->placement_worker();
  view->shutdown(20);
  drop_view();
  const std::weak_ptr<runtime::WendrelService> weak = svc;
  svc.reset();
  EXPECT_FALSE(weak.expired());

  placement_gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(!shell::alive(worker), 10000);
  VL_TRY_VERIFY(weak.expired());
  EXPECT_EQ(adapter->placed(), 2u);
}

TEST_F(BuilderView, ShutdownWaitsForAPlacementStillOut) {
  load_bull_call_spread();
  svc->set_mode("live");
  svc->set_selected_keys({DHAN});
  placement_gate.close();
  const auto adapter = all_adapters().front();
  adapter->set_script([this](const engine::OrderRequest&) {
    placement_gate.pass();
    return fakes::ScriptedAdapter::Answer::accept;
  });
  view->place();
  ASSERT_TRUE(placement_gate.wait_for_waiters(1));
  std::thread broker([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    placement_gate.open();
  });
  view->shutdown(10000);
  broker.join();
  EXPECT_FALSE(shell::alive(view->placement_worker()));
  EXPECT_EQ(adapter->placed(), 2u);
  // Its result still arrives while the view exists.
  VL_TRY_VERIFY(!view->placing());
  EXPECT_TRUE(view->state().legs.empty());
}

TEST_F(BuilderView, TheRepaintTimerRunsOnlyWhileShown) {
  EXPECT_FALSE(view->repaint_timer.isActive());
  view->show();
  EXPECT_TRUE(view->repaint_timer.isActive());
  EXPECT_EQ(view->repaint_timer.interval(), 700);
  view->hide();
  EXPECT_FALSE(view->repaint_timer.isActive());
  view->show();
  view->shutdown();
  EXPECT_FALSE(view->repaint_timer.isActive());
  view->hide();
  view->show();
  EXPECT_FALSE(view->repaint_timer.isActive());
}

TEST_F(BuilderView, AStaleMarginCacheStartsOnePollAndDrawingNeverAsksTheBroker) {
  const auto adapter = all_adapters().front();
  adapter->rms_gate.close();
  adapter->set_available(250000);
  ASSERT_TRUE(svc->rows().margins_stale());

  load_bull_call_spread();
  EXPECT_EQ(view->analysis->margin_polls_started(), 1);
  ASSERT_TRUE(adapter->rms_gate.wait_for_waiters(1));
  EXPECT_EQ(metric(AnalysisColumn::FUNDS), "Dhan 1100001 --");
  for (int i = 0; i < 5; ++i) {
    view->refresh(false);
    view->analysis->recompute();
  }
  view->refresh(true);
  EXPECT_EQ(view->analysis->margin_polls_started(), 1);
  EXPECT_EQ(adapter->rms_calls.load(), 1);

  adapter->rms_gate.open();
  VL_TRY_VERIFY(!shell::alive(view->analysis->margin_worker()));
  view->refresh(false);
  EXPECT_EQ(metric(AnalysisColumn::FUNDS), "Dhan 1100001 250,000");
  EXPECT_EQ(view->analysis->margin_polls_started(), 1);

  kit.clock.advance_s(61);
  view->refresh(false);
  EXPECT_EQ(view->analysis->margin_polls_started(), 2);
  VL_TRY_VERIFY(!shell::alive(view->analysis->margin_worker()));
  EXPECT_EQ(adapter->rms_calls.load(), 2);
}

TEST_F(BuilderView, TheTargetSliderMovesTheTargetOnlyAndResetReturnsEverything) {
  spot(24000);
  price(WEEKLY, 24000, "CE", 100);
  view->on_show();
  view->apply_setup(setup_named("buy-call"));
  auto* col = view->analysis;
  EXPECT_EQ(metric(AnalysisColumn::MAX_PROFIT), "Unlimited");
  EXPECT_EQ(col->metrics[AnalysisColumn::NET].caption->text(), "NET DEBIT");
  EXPECT_EQ(col->target_label->text(), "Target price  24,000");
  EXPECT_EQ(col->iv_label->text(), "IV change  +0.00");
  const QString be = metric(AnalysisColumn::BREAKEVEN);
  const QString at_target = col->pnl_table->item(0, 4)->text();

  col->target_slider->setValue(100);
  EXPECT_EQ(col->target_label->text(), "Target price  26,400");
  EXPECT_EQ(metric(AnalysisColumn::BREAKEVEN), be);
  EXPECT_NE(col->pnl_table->item(0, 4)->text(), at_target);
  // At expiry at 26,400 the call is worth 2,400: (2,400 - 100) x 75.
  EXPECT_EQ(col->pnl_table->item(0, 6)->text(), "172,500");

  col->iv_slider->setValue(1000);
  EXPECT_EQ(col->iv_label->text(), "IV change  +10.00");
  EXPECT_DOUBLE_EQ(view->state().iv_offset, 0.1);
  view->state().legs[0].iv_override = 0.3;
  col->days_slider->setValue(5);
  EXPECT_EQ(col->days_label->text(), "Days from now  5");

  col->reset_btn->click();
  EXPECT_EQ(col->target_slider->value(), 0);
  EXPECT_EQ(col->days_slider->value(), 0);
  EXPECT_EQ(col->iv_slider->value(), 0);
  EXPECT_FALSE(view->state().legs[0].iv_override);
  EXPECT_EQ(col->target_label->text(), "Target price  24,000");
  EXPECT_EQ(col->pnl_table->item(0, 4)->text(), at_target);

  // A sold leg: credit in the sell colour, quantities and greeks negated.
  view->state().legs[0].side = "sell";
  view->state().legs[0].lots = 2;
  view->refresh(true);
  EXPECT_EQ(col->metrics[AnalysisColumn::NET].caption->text(), "NET CREDIT");
  EXPECT_EQ(metric(AnalysisColumn::NET), "15,000");
  EXPECT_EQ(col->metrics[AnalysisColumn::NET].color, ui::wendrel::AMBER);
  EXPECT_EQ(col->greeks_table->item(0, 1)->text(), "-150");
  // Negated too, unless it rounds to nothing: then 0.00, never a negative zero.
  const QString negated = col->greeks_table->item(0, 3)->text();
  EXPECT_TRUE(negated.startsWith('-') || negated == "0.00") << negated.toStdString();
  EXPECT_NE(negated, "-0.00");
}

TEST_F(BuilderView, RestylingTakesTheThemeInForce) {
  load_bull_call_spread();
  struct Restore {
    ~Restore() { ui::theme::apply_theme(QStringLiteral("dark")); }
  } restore;
  ui::theme::apply_theme(QStringLiteral("dark"));
  view->_style();
  const QString dark_border = ui::theme::BORDER;
  ui::theme::apply_theme(QStringLiteral("light"));
  ASSERT_NE(ui::theme::BORDER, dark_border);
  view->_style();
  EXPECT_TRUE(view->shelf_pills[1]->styleSheet().contains(ui::theme::BORDER));
  EXPECT_TRUE(view->rows[0].right->styleSheet().contains(ui::theme::BORDER));
  EXPECT_TRUE(view->rows[0].price->styleSheet().contains(ui::theme::MUTED));
  EXPECT_TRUE(view->legs_panel->styleSheet().contains(ui::theme::SURFACE));
  EXPECT_TRUE(view->analysis->iv_panel->styleSheet().contains(ui::theme::SURFACE));
  // The selected shelf keeps the tool's red whatever the theme.
  EXPECT_TRUE(view->shelf_pills[0]->styleSheet().contains(ui::wendrel::WENDREL_RED + "26"));
}

// The page in a window: the sheet beside its payoff, shaded green where it gains and red where it
// loses. With VL_BUILDER_SCREENSHOT set the grab is also saved there.
TEST_F(BuilderView, TheSheetAndItsPayoffDrawInAWindow) {
  // Three days before the weekly expiry, so the prices carry time value and the greeks are real.
  kit.clock.set(testing_runtime::local_time(2029, 12, 31, 11, 0));
  all_adapters().front()->set_available(250000);
  load_bull_call_spread();
  view->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
  VL_TRY_VERIFY(!shell::alive(view->analysis->margin_worker()));
  view->refresh(false);
  EXPECT_EQ(metric(AnalysisColumn::FUNDS), "Dhan 1100001 250,000");
  EXPECT_TRUE(metric(AnalysisColumn::POP).endsWith('%'));
  QCoreApplication::processEvents();
  const QImage chart = view->analysis->chart->grab().toImage().convertToFormat(QImage::Format_RGB32);
  ASSERT_FALSE(chart.isNull());
  int greens = 0, reds = 0;
  for (int y = 0; y < chart.height(); ++y)
    for (int x = 0; x < chart.width(); ++x) {
      const QColor c = chart.pixelColor(x, y);
      if (c.green() > c.red() + 20 && c.green() > c.blue()) ++greens;
      if (c.red() > c.green() + 20 && c.red() > c.blue()) ++reds;
    }
  EXPECT_GT(greens, 100);
  EXPECT_GT(reds, 100);
  const QImage page = view->grab().toImage();
  ASSERT_FALSE(page.isNull());
  const QString path = qEnvironmentVariable("VL_BUILDER_SCREENSHOT");
  if (!path.isEmpty()) {
    EXPECT_TRUE(page.save(path));
  }
}

// Spot and Target at one price, or a few rupees apart: their labels never sit on each other.
TEST(PayoffChart, SpotAndTargetLabelsNeverOverlap) {
  ui::wendrel::PayoffChart chart;
  chart.resize(600, 260);
  const ui::wendrel::PayoffChart::Curve curve{{23000, -5000}, {24000, 0}, {25000, 5000}};
  for (const double target : {24000.0, 24010.0, 24600.0}) {
    chart.set_data(curve, curve, {24000}, 24000.0, target, {});
    (void)chart.grab();
    const auto& labels = chart.rule_labels();
    ASSERT_EQ(labels.size(), 2u) << target;
    EXPECT_FALSE(labels[0].intersects(labels[1])) << target;
  }
}

}  // namespace
}  // namespace velmora::runtime_kit
