// The Home window with its entries, exits, strip and TradeBook plugged in, as the program builds
// it: a press of the ticket's buttons reaches the trade engine and the book.
#include "engine_fixture.h"
#include "instrument_fixture.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/home_tools.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/strip.h"
#include "standalone/ui/ticket.h"
#include "standalone/ui/trade_window.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QApplication>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

struct HomeToolsWorld : EngineWorld {
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<AccountFiles> files;
  std::unique_ptr<ui::HomeWindow> home;
  std::unique_ptr<ui::HomeTools> tools;

  HomeToolsWorld() : EngineWorld(true, "None") {
    market = load_market(s(), "Dhan", fixture_files());
    s().g.write([](ProcessData& d) {
      d.atmN = "22450";
      d.f_id = "C1.p";
      d.segment_setting = "Index Options";
      d.atm_setting = "ATM/OTM/ITM";
      d.nf_price = {true, 22460, false};
    });
    dl_atms(s().GSTRIKE);
    // Every NIFTY option of the day has a price.
    for (const auto& e : market->all_scripts)
      if (e.key == "NIFTY")
        for (const auto& r : e.options) price(r.record.token, 100);
    files = std::make_unique<AccountFiles>(folder.path());
    broker->otherwise("margin", Answer::with({{"margin_avail", 1000.0}, {"margin_used", 0.0}}));

    ui::HomeServices h;
    h.ticket.market = market;
    h.ticket.subscribe = [](const std::string&, const std::string&) {};
    h.ticket.broker = broker;
    h.ticket.files = files.get();
    h.open_tradebook = [this] { tools->open_tradebook(); };
    home = std::make_unique<ui::HomeWindow>(s(), std::move(h));
    EntryDeps deps;
    deps.broker = broker;
    deps.subscribe = [](const std::string&, const std::string&) {};
    deps.market = [m = market] { return m; };
    deps.span = [](const std::string&) { return std::string(R"({"totalPositionMargin": 100000.0})"); };
    deps.player = player;
    tools = std::make_unique<ui::HomeTools>(*home, s(), *engine, player, std::move(deps));
  }
  ~HomeToolsWorld() {
    tools.reset();
    home.reset();
  }
  auto& form() { return home->ticket()->form(); }
  std::vector<TradeRecord> with_status(const char* status) {
    std::vector<TradeRecord> out;
    for (std::size_t i = 0; i < s().dff.size(); ++i)
      if (auto r = s().dff.copy(i); r.status == status) out.push_back(r);
    return out;
  }
};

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

}  // namespace
}  // namespace velmora::standalone::test
