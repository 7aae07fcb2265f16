// The Home window's Option Chain page over the real ticket, entries and exits: rows around the ATM,
// their contracts and prices, the lots box shared with the ticket, and trades from its buttons.
#include "standalone/ui/option_chain.h"
#include "engine_fixture.h"
#include "instrument_fixture.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/home_tools.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/signal_bus.h"
#include "standalone/ui/ticket.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/opt2_ui.h"

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

namespace b = legacy::brokerapi;

// NIFTY at the current expiry from 22000 to 23000 without the 22700 CE, one NIFTY contract of the
// next expiry, and ZINC options 2.5 apart.
b::InstrumentFiles chain_files() {
  b::InstrumentFiles f = fixture_files(false);
  b::OptionMapEntry nifty{"NIFTY", false, {}, {}};
  int tok = 40000;
  for (int strike = 22000; strike <= 23000; strike += 50)
    for (const char* type : {"CE", "PE"}) {
      if (strike == 22700 && std::string(type) == "CE") continue;
      nifty.options.push_back({"2026-03-12",
                               double(strike),
                               type,
                               {std::to_string(tok++), "NIFTY" + std::to_string(strike) + type, "NFO"}});
    }
  nifty.options.push_back({"2026-03-19", 22700, "CE", {"49999", "NIFTY22700CE-NEXT", "NFO"}});
  f.main.option_map.push_back(nifty);
  f.main.lot_sizes.push_back({"NIFTY", 75});
  f.main.expiries.push_back({"NIFTY", {"2026-03-12", "2026-03-19"}});
  f.futures.futures.push_back({"NIFTY", {{"35001"}, {"2026-03-26"}, {"NIFTY26MARFUT"}, {"NFO"}}});
  b::OptionMapEntry zinc{"ZINC", false, {}, {}};
  tok = 70000;
  for (double strike = 237.5; strike <= 287.5; strike += 2.5)
    for (const char* type : {"CE", "PE"})
      zinc.options.push_back({"2026-03-31", strike, type, {std::to_string(tok++), "ZINC" + std::string(type), "MCX"}});
  f.main.option_map.push_back(zinc);
  return f;
}

std::vector<std::string> ladder_from(int first, int last, int step) {
  std::vector<std::string> out;
  for (int k = first; k <= last; k += step) out.push_back(std::to_string(k));
  return out;
}

struct ChainWorld : EngineWorld {
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<AccountFiles> files;
  std::unique_ptr<ui::HomeWindow> home;
  std::unique_ptr<ui::HomeTools> tools;
  std::vector<std::string> subscribed;  // the page's and ticket's subscriptions (GUI thread)

  ChainWorld() : EngineWorld(true, "None") {
    market = load_market(s(), "Dhan", chain_files());
    s().g.write([](ProcessData& d) {
      d.f_id = "C1.p";
      d.segment_setting = "Index Options";
      d.atm_setting = "ATM/OTM/ITM";
      d.lotsize["BANKNIFTY"] = 15;
    });
    dl_atms(s().GSTRIKE);
    price(s().g.read([](const ProcessData& d) { return d.nft; }), 22510);
    set_ladder("NIFTY", index_ladder(IndexId::NIFTY, s().last_ltp, s().g, *sleeper));
    for (const auto& e : market->all_scripts)
      if (e.key == "NIFTY")
        for (const auto& r : e.options) price(r.record.token, 100);
    files = std::make_unique<AccountFiles>(folder.path());
    broker->otherwise("margin", Answer::with({{"margin_avail", 1000.0}, {"margin_used", 0.0}}));

    ui::HomeServices h;
    h.ticket.market = market;
    h.ticket.subscribe = [this](const std::string& token, const std::string&) { subscribed.push_back(token); };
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
    home->show();
  }
  ~ChainWorld() {
    tools.reset();
    home.reset();
  }
  void set_ladder(const std::string& symbol, std::vector<std::string> ladder, const char* table = GS_PRICES) {
    LadderTable t = *s().GSTRIKE.get(table);
    t[symbol] = std::move(ladder);
    s().GSTRIKE.replace(table, std::move(t));
  }
  ui::OptionChainWindow& page() { return *home->option_chain(); }
  auto& chain() { return page().form(); }
  auto& ticket() { return home->ticket()->form(); }
  void show_chain() { home->switch_to("optionChainInterface"); }
  void count(const char* n) { chain().strike_no->setCurrentText(n); }
  // The row's widget of a column: 0 CE price, 1 strike, 2 PE price.
  QPushButton* cell(int column, int row) {
    QLayout* l = column == 0   ? static_cast<QLayout*>(chain().ce_ltp_layout)
                 : column == 1 ? static_cast<QLayout*>(chain().strike_layout)
                               : static_cast<QLayout*>(chain().pe_ltp_layout);
    return qobject_cast<QPushButton*>(l->itemAt(row)->widget());
  }
  QPushButton* grid(QGridLayout* g, int row, int column) {
    return qobject_cast<QPushButton*>(g->itemAtPosition(row, column)->widget());
  }
  int row_of(const std::string& strike) {
    const auto s = page().strikes();
    return static_cast<int>(std::find(s.begin(), s.end(), strike) - s.begin());
  }
  std::string token(const std::string& strike, const char* type) {
    for (const auto& e : market->all_scripts)
      if (e.key == "NIFTY")
        for (const auto& r : e.options)
          if (r.expiry == "2026-03-12" && r.type == type && r.strike == std::stod(strike)) return r.record.token;
    return {};
  }
  std::vector<TradeRecord> with_status(const char* status) {
    std::vector<TradeRecord> out;
    for (std::size_t i = 0; i < s().dff.size(); ++i)
      if (auto r = s().dff.copy(i); r.status == status) out.push_back(r);
    return out;
  }
};

TEST(ChainStrikes, RowsAroundTheAtmInTheLadderOrAroundIt) {
  const auto whole = [](double v) { return std::to_string(std::llround(v)); };
  const auto nifty = ladder_from(21000, 23950, 50);  // ATM 22500 well inside
  struct Case {
    const char* name;
    std::vector<std::string> ladder;
    const char* atm;
    int count;
    std::size_t rows;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"count 5", nifty, "22500", 5, 5, "22400", "22600"},
      {"count 10", nifty, "22500", 10, 11, "22250", "22750"},
      {"count 15", nifty, "22500", 15, 15, "22150", "22850"},
      {"count 20", nifty, "22500", 20, 21, "22000", "23000"},
      {"a count never offered", nifty, "22500", 7, 5, "22400", "22600"},
      {"ATM third rung", ladder_from(22400, 23000, 50), "22500", 10, 8, "22400", "22750"},
      {"ATM second from the top", ladder_from(22000, 22550, 50), "22500", 10, 7, "22250", "22550"},
      {"ATM past the ladder", ladder_from(21000, 22300, 50), "22500", 10, 11, "22250", "22750"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rows = ui::chain_strikes(c.ladder, c.atm, c.count, 50, whole);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), c.rows);
    EXPECT_EQ(rows->front(), c.first);
    EXPECT_EQ(rows->back(), c.last);
  }
  // ZINC's rungs carry their decimal; its ATM is found by value, not by text.
  const std::vector<std::string> zinc{"255.0", "257.5", "260.0", "262.5", "265.0", "267.5", "270.0"};
  const auto z = ui::chain_strikes(zinc, "262.50", 5, 2.5, [](double v) { return as_held(v); });
  ASSERT_TRUE(z);
  EXPECT_EQ(*z, (std::vector<std::string>{"257.5", "260.0", "262.5", "265.0", "267.5"}));
  const auto moved = ui::chain_strikes(zinc, "300.0", 5, 2.5, [](double v) { return as_held(v); });
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, (std::vector<std::string>{"295.0", "297.5", "300.0", "302.5", "305.0"}));
  // Near zero no strike at or below 0 is made.
  EXPECT_EQ(ui::chain_strikes({"500"}, "50", 10, 50, whole)->front(), "50");

  // Nothing to build from.
  EXPECT_FALSE(ui::chain_strikes(nifty, "", 10, 50, whole));
  EXPECT_FALSE(ui::chain_strikes(nifty, "22,500", 10, 50, whole));
  EXPECT_FALSE(ui::chain_strikes({}, "22500", 10, 50, whole));
  EXPECT_FALSE(ui::chain_strikes(ladder_from(21000, 22300, 50), "22500", 10, 0, whole));
}

TEST(ChainStrikes, PriceTextsHaveTwoDecimalsAndCommas) {
  const std::pair<double, const char*> cases[] = {{0, "0.00"},
                                                  {5.5, "5.50"},
                                                  {999.999, "1,000.00"},
                                                  {1234.5, "1,234.50"},
                                                  {1234567.891, "1,234,567.89"},
                                                  {std::nan(""), "0.00"},
                                                  {-1234.5, "-1,234.50"}};
  for (const auto& [price, text] : cases) EXPECT_EQ(ui::chain_price_text(price).toStdString(), text) << price;
}

TEST(OptionChainPage, ShownInAnOptionSegmentItBuildsRowsWithContractsAndTheAccent) {
  ChainWorld w;
  EXPECT_TRUE(w.page().rows_out_of_date());  // announced before the page was ever shown
  EXPECT_TRUE(w.page().strikes().empty());
  w.subscribed.clear();
  w.show_chain();
  EXPECT_EQ(w.chain().symbol->text(), "NIFTY");
  EXPECT_EQ(w.page().strikes(), (std::vector<std::string>{"22400", "22450", "22500", "22550", "22600"}));
  EXPECT_TRUE(w.page().opt_chain_ltp_timer()->isActive());
  EXPECT_TRUE(w.page().opt_timer2()->isActive());

  w.count("10");
  const auto strikes = w.page().strikes();
  ASSERT_EQ(strikes.size(), 11u);
  EXPECT_EQ(strikes.front(), "22250");
  EXPECT_EQ(strikes.back(), "22750");
  for (int r = 0; r < 11; ++r) {
    auto* strike = qobject_cast<velmora::ui::kit::PushButton*>(w.cell(1, r));
    ASSERT_NE(strike, nullptr);
    EXPECT_EQ(strike->text().toStdString(), strikes[static_cast<std::size_t>(r)]);
    EXPECT_EQ(strike->primary(), strikes[static_cast<std::size_t>(r)] == "22500")
        << strikes[static_cast<std::size_t>(r)];
  }
  EXPECT_EQ(w.cell(0, 0)->height(), 35);
  EXPECT_EQ(w.cell(2, 0)->height(), 30);

  // Each row's contracts of the current expiry, subscribed as built.
  EXPECT_EQ(w.page().ltp_tokens().at("CE_22500"), w.token("22500", "CE"));
  EXPECT_EQ(w.page().ltp_tokens().at("PE_22250"), w.token("22250", "PE"));
  EXPECT_NE(std::find(w.subscribed.begin(), w.subscribed.end(), w.token("22750", "PE")), w.subscribed.end());

  // The row buttons carry what the ticket's entries and exits read.
  const int atm = w.row_of("22500");
  auto id = [](QPushButton* b) { return b->property("ID"); };
  EXPECT_EQ(id(w.grid(w.chain().ce_buy_layout, atm, 0)).toStringList(),
            (QStringList{"CE", "BUY", "22500", "ce_buy_NIFTY_22500"}));
  EXPECT_EQ(id(w.grid(w.chain().ce_buy_layout, atm, 1)).toString(), "ce_buy_NIFTY_22500");
  EXPECT_EQ(id(w.grid(w.chain().pe_sell_layout, atm, 0)).toStringList(),
            (QStringList{"PE", "SELL", "22500", "pe_sell_NIFTY_22500"}));
  EXPECT_EQ(id(w.grid(w.chain().pe_sell_layout, atm, 1)).toString(), "pe_sell_NIFTY_22500");
  EXPECT_EQ(w.grid(w.chain().ce_sell_layout, atm, 0)->text(), "S");

  // The 22700 CE has no contract at the current expiry (only at the next one): its cell stays
  // "0.00" and its buttons keep their ID; every other cell shows its price.
  const int missing = w.row_of("22700");
  EXPECT_EQ(w.page().ltp_tokens().at("CE_22700"), "");
  w.price(w.token("22500", "CE"), 1234.5);
  w.price("49999", 555);
  w.page().update_opt_chain_ltp();
  EXPECT_EQ(w.cell(0, missing)->text(), "0.00");
  EXPECT_EQ(w.cell(2, missing)->text(), "100.00");
  EXPECT_EQ(w.cell(0, atm)->text(), "1,234.50");
  EXPECT_EQ(id(w.grid(w.chain().ce_buy_layout, missing, 0)).toStringList(),
            (QStringList{"CE", "BUY", "22700", "ce_buy_NIFTY_22700"}));
  EXPECT_EQ(id(w.grid(w.chain().ce_sell_layout, missing, 1)).toString(), "ce_sell_NIFTY_22700");

  // Back on Home both timers stop; in a segment without options the tab shows an empty area.
  w.home->switch_to("homeInterface");
  EXPECT_FALSE(w.page().opt_chain_ltp_timer()->isActive());
  w.s().g.write([](ProcessData& d) { d.segment_setting = "Index Futures"; });
  w.show_chain();
  EXPECT_FALSE(w.page().isVisible());
  EXPECT_FALSE(w.page().opt_chain_ltp_timer()->isActive());
  EXPECT_FALSE(w.page().opt_timer2()->isActive());
}

TEST(OptionChainPage, LaddersThatDoNotHoldTheAtmAndZincDecimals) {
  ChainWorld w;
  w.show_chain();
  w.count("10");
  // The ATM third in the ladder: two rows below it.
  w.set_ladder("NIFTY", ladder_from(22400, 23000, 50));
  w.page().opt_chain_create();
  EXPECT_EQ(w.page().strikes(), ladder_from(22400, 22750, 50));
  // The market moved past the ladder built at an older ATM: eleven rows around the new one.
  w.set_ladder("NIFTY", ladder_from(21000, 22300, 50));
  w.page().opt_chain_create();
  EXPECT_EQ(w.page().strikes(), ladder_from(22250, 22750, 50));
  EXPECT_TRUE(qobject_cast<velmora::ui::kit::PushButton*>(w.cell(1, 5))->primary());

  // ZINC in the MCX options segment: decimal strikes, contracts found by their decimal strike.
  w.s().g.write([](ProcessData& d) {
    d.segment_setting = "MCX Options";
    d.mcx_price["ZINC"] = {true, 263.4, false};
  });
  w.price("61001", 263.4);
  w.set_ladder("ZINC", getMCXSPs("ZINC", w.s().last_ltp, w.s().g, *w.sleeper), GS_MCX_STRIKES);
  w.count("5");
  w.page().XX("ZINC");
  EXPECT_EQ(w.page().strikes(), (std::vector<std::string>{"257.5", "260.0", "262.5", "265.0", "267.5"}));
  EXPECT_FALSE(w.page().ltp_tokens().at("CE_262.5").empty());
  EXPECT_NE(w.page().ltp_tokens().at("CE_262.5"), w.page().ltp_tokens().at("CE_265.0"));
  EXPECT_EQ(w.grid(w.chain().pe_buy_layout, 2, 0)->property("ID").toStringList(),
            (QStringList{"PE", "BUY", "262.5", "pe_buy_ZINC_262.5"}));
}

TEST(OptionChainPage, BadInputLeavesTheRowsOrEmptiesThemWithOneReport) {
  ChainWorld w;
  w.show_chain();
  const auto before = w.page().strikes();
  ASSERT_EQ(before.size(), 5u);
  // An exchange rebuilds nothing.
  for (const char* exchange : {"NSE", "BSE"}) {
    w.page().XX(exchange);
    EXPECT_EQ(w.page().strikes(), before) << exchange;
  }
  // No ATM: no rows (they would be another symbol's), and the reason between lines of asterisks.
  w.s().g.write([](ProcessData& d) { d.atmN = ""; });
  testing::internal::CaptureStdout();
  w.page().XX("NIFTY");
  EXPECT_FALSE(w.page().opt_chain_create());
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("********************\n"), std::string::npos) << out;
  EXPECT_NE(out.find("NIFTY"), std::string::npos) << out;
  EXPECT_TRUE(w.page().strikes().empty());
  EXPECT_EQ(w.chain().strike_layout->count(), 0);
  // A commodity without a price, a symbol without a ladder.
  w.s().g.write([](ProcessData& d) { d.atmN = "22500"; });
  ASSERT_TRUE(w.page().opt_chain_create());
  testing::internal::CaptureStdout();
  w.page().XX("GOLD");
  EXPECT_NE(testing::internal::GetCapturedStdout().find("GOLD"), std::string::npos);
  EXPECT_TRUE(w.page().strikes().empty());
  w.page().XX("NIFTY");
  ASSERT_FALSE(w.page().strikes().empty());
  w.set_ladder("NIFTY", {});
  testing::internal::CaptureStdout();
  EXPECT_FALSE(w.page().opt_chain_create());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("no strike ladder for NIFTY"), std::string::npos);
  EXPECT_TRUE(w.page().strikes().empty());
}

TEST(OptionChainPage, AnnouncementsRebuildOnlyAShownPage) {
  ChainWorld w;
  w.show_chain();
  w.home->switch_to("homeInterface");
  ASSERT_FALSE(w.page().isVisible());
  QPointer<QPushButton> old_strike = w.cell(1, 0);

  // Announced while hidden: the caption follows, the rows wait.
  w.s().g.write([](ProcessData& d) { d.atmN = "22700"; });
  for (int i = 0; i < 3; ++i) Q_EMIT ui::signalBus().symbol_updte("NIFTY");
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(w.page().rows_out_of_date());
  EXPECT_EQ(w.page().strikes().at(2), "22500");
  EXPECT_FALSE(old_strike.isNull());

  // Shown: rebuilt around the ATM of now.
  w.show_chain();
  EXPECT_FALSE(w.page().rows_out_of_date());
  EXPECT_EQ(w.page().strikes().at(2), "22700");
  // While shown an announcement rebuilds at once.
  w.s().g.write([](ProcessData& d) { d.atmN = "22600"; });
  Q_EMIT ui::signalBus().symbol_updte("NIFTY");
  EXPECT_EQ(w.page().strikes().at(2), "22600");
}

TEST(OptionChainPage, LotsBoxUnitsSteppersAndArrowKeys) {
  ChainWorld w;
  w.show_chain();
  auto& c = w.chain();
  // Units beside the box: lots times the lot size; empty in capital mode, in Equity, without a lot size.
  w.page().XX("BANKNIFTY");
  c.qty->setText("3");
  EXPECT_EQ(c.qty_Label->text(), " (45)");
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.QTY; }), "3");
  c.qty->setText("2.5");
  EXPECT_EQ(c.qty_Label->text(), "");
  c.lots_cap->setChecked(true);
  EXPECT_EQ(c.qty->text(), "1000");  // the capital held in g
  c.qty->setText("25000");
  EXPECT_EQ(c.qty_Label->text(), "");
  EXPECT_EQ(w.s().g.read([](const ProcessData& d) { return d.CAP; }), "25000");
  // The two switches move together and the quantity goes across.
  EXPECT_TRUE(w.ticket().lots_cap->isChecked());
  EXPECT_EQ(w.ticket().qty->text(), "25000");
  w.ticket().lots_cap->setChecked(false);
  EXPECT_FALSE(c.lots_cap->isChecked());
  EXPECT_EQ(c.qty->text(), w.ticket().qty->text());
  c.qty->setText("4");
  EXPECT_EQ(w.ticket().qty->text(), "4");  // edits of the page reach the ticket
  w.page().XX("NOLOTS");
  c.qty->setText("2");
  EXPECT_EQ(c.qty_Label->text(), "");
  w.page().XX("BANKNIFTY");
  w.s().g.write([](ProcessData& d) { d.segment_setting = "Equity"; });
  c.qty->setText("3");
  EXPECT_EQ(c.qty_Label->text(), "");
  w.s().g.write([](ProcessData& d) { d.segment_setting = "Index Options"; });

  // Steppers never go below 1; arrow keys act only in the box and may write 0 or empty it.
  struct Step {
    const char* before;
    bool up;
    const char* after;
  };
  for (const Step& s : {Step{"1", false, "1"}, Step{"3", false, "2"}, Step{"2.7", true, "3"}, Step{"abc", true, "1"},
                        Step{"abc", false, "1"}}) {
    c.qty->setText(s.before);
    QTest::mouseClick(s.up ? c.qty_up : c.qty_dw, Qt::LeftButton);
    EXPECT_EQ(c.qty->text(), s.after) << s.before << (s.up ? " up" : " down");
  }
  QApplication::setActiveWindow(w.home.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.home.get()));
  for (const Step& s : {Step{"44", true, "45"}, Step{"1", false, "0"}, Step{"0", false, ""}, Step{"abc", true, "abc"},
                        Step{"2.5", false, "1"}}) {
    c.qty->setText(s.before);
    c.qty->setFocus();
    QKeyEvent key(QEvent::KeyPress, s.up ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier);
    QApplication::sendEvent(&w.page(), &key);
    EXPECT_EQ(c.qty->text(), s.after) << s.before << (s.up ? " up" : " down");
  }
  // Elsewhere the keys do nothing here.
  c.qty->setText("7");
  c.opt_tr_inp->setFocus();
  QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
  QApplication::sendEvent(&w.page(), &up);
  EXPECT_EQ(c.qty->text(), "7");
}

TEST(OptionChainPage, RowButtonsTradeThroughTheTicket) {
  ChainWorld w;
  w.show_chain();
  w.ticket().qty->setText("1");
  const int atm = w.row_of("22500");
  QPushButton* buy = w.grid(w.chain().ce_buy_layout, atm, 0);
  QPushButton* buy_exit = w.grid(w.chain().ce_buy_layout, atm, 1);
  const auto bucket = [&] {
    return w.s().g.read([](const ProcessData& d) {
      auto it = d.quick_en.find("ce_buy_NIFTY_22500");
      return it == d.quick_en.end() ? std::vector<std::string>{} : it->second;
    });
  };

  QTest::mouseClick(buy, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bucket().size() == 1; }, 10000))
      << w.ticket().processLabel->text().toStdString();
  // The button takes its next press once the first entry has been placed.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.tools->entries().chain_entering(buy); }, 10000));
  QTest::mouseClick(buy, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return bucket().size() == 2; }, 10000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 2; }, 10000));
  const auto ids = bucket();
  const TradeRecord first = w.with_status(STATUS_CURRENT).front();
  EXPECT_EQ(first.CE_PE, "CE");
  EXPECT_EQ(first.BUY_SELL, "BUY");
  EXPECT_EQ(first.STRIKE.num(), 22500);
  EXPECT_EQ(ids.front(), first.idx);

  // E exits the newer of the two.
  QTest::mouseClick(buy_exit, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).size() == 1; }, 10000));
  EXPECT_EQ(w.with_status(STATUS_CURRENT).front().idx, ids.front());
  EXPECT_EQ(bucket(), std::vector<std::string>{ids.front()});

  // The recent-trade card speaks of the open one; Exit All closes it.
  w.page().recent_trade_upder();
  EXPECT_EQ(w.chain().opt_en_price->text(), "Entry: 100.0");
  QTest::mouseClick(w.chain().opt_exit_btn, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.with_status(STATUS_CURRENT).empty(); }, 10000));
  w.page().recent_trade_upder();
  EXPECT_EQ(w.chain().opt_en_price->text(), "Entry: 0.0");
  EXPECT_FALSE(w.chain().opt_sl_inp->isEnabled());
  EXPECT_FALSE(w.chain().opt_tr_p->isEnabled());
}

// E pressed while the row's entry is still on its way (its id in the row's bucket, its trade not
// yet in the book) exits that trade once it is there, as the ticket's E does.
TEST(OptionChainPage, EWhileTheEntryIsStillPlacedExitsTheTradeItBecomes) {
  ChainWorld w;
  w.show_chain();
  const int atm = w.row_of("22500");
  QPushButton* buy_exit = w.grid(w.chain().ce_buy_layout, atm, 1);
  TradeRecord r = w.option();
  w.s().g.write([&](ProcessData& d) { d.quick_en["ce_buy_NIFTY_22500"].push_back(r.idx); });
  QTest::mouseClick(buy_exit, Qt::LeftButton);
  const std::size_t i = w.add(r);
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.rec(i).sqf; }, 10000));
  EXPECT_TRUE(w.s().g.read([](const ProcessData& d) { return d.quick_en.at("ce_buy_NIFTY_22500").empty(); }));
}

TEST(OptionChainPage, RecentTradeCardGreysWhatItCannotChange) {
  ChainWorld w;
  std::vector<std::pair<std::size_t, std::string>> modified;
  w.page().hooks().order_modifier = [&](std::size_t i, const std::string& key) { modified.emplace_back(i, key); };
  TradeRecord r = w.option();
  r.Target = NaN;
  const std::size_t i = w.add(r);
  auto& c = w.chain();
  struct Case {
    const char* terminal;
    bool tr_on, sl_on;
  };
  // No target: its box is greyed whoever owns it; the stop is the broker's under "SL" and "Both".
  for (const Case& k :
       {Case{"None", false, true}, Case{"SL", false, false}, Case{"Target", false, true}, Case{"Both", false, false}}) {
    w.s().g.write([&](ProcessData& d) { d.terminal_setting = k.terminal; });
    w.page().recent_trade_upder();
    EXPECT_EQ(c.opt_tr_inp->isEnabled(), k.tr_on) << k.terminal;
    EXPECT_EQ(c.opt_sl_inp->isEnabled(), k.sl_on) << k.terminal;
    EXPECT_EQ(c.opt_sl_m->isEnabled(), k.sl_on) << k.terminal;
    EXPECT_EQ(c.opt_sl_inp->text(), "90.0") << k.terminal;
    EXPECT_EQ(c.opt_tr_inp->text(), "") << k.terminal;
  }
  w.s().g.write([](ProcessData& d) { d.terminal_setting = "None"; });
  // A typed stop pauses the refresh until it is applied, then goes to the record and the resting order.
  w.page().recent_trade_upder();
  c.opt_sl_inp->clear();
  QTest::keyClicks(c.opt_sl_inp, "85");
  w.s().dff.update(i, [](TradeRecord& t) { t.ENTRY = Value::of(101.0); });
  w.page().recent_trade_upder();
  EXPECT_EQ(c.opt_en_price->text(), "Entry: 100.0");
  w.page().opt_sl_update();
  EXPECT_EQ(w.rec(i).Stop_Loss, 85.0);
  ASSERT_EQ(modified.size(), 1u);
  EXPECT_EQ(modified[0], (std::pair<std::size_t, std::string>{i, "sl_order"}));
  w.page().recent_trade_upder();
  EXPECT_EQ(c.opt_en_price->text(), "Entry: 101.0");
  w.page().rt_add("Stop Loss");
  EXPECT_EQ(w.rec(i).Stop_Loss, 86.0);
  EXPECT_EQ(c.opt_sl_inp->text(), "86.0");
  w.page().rt_add("Target");  // no target to step
  EXPECT_TRUE(std::isnan(w.rec(i).Target));
  EXPECT_EQ(modified.size(), 2u);

  // A level typed goes to the trade the card showed when typing began, not to one opened since;
  // once that trade has closed it is refused with a line and nothing is modified.
  std::vector<std::string> refused;
  w.page().hooks().refused = [&](const std::string& line) { refused.push_back(line); };
  w.page().recent_trade_upder();
  c.opt_sl_inp->clear();
  QTest::keyClicks(c.opt_sl_inp, "84");
  const std::size_t newer = w.add(w.option());
  w.page().recent_trade_upder();
  w.page().opt_sl_update();
  EXPECT_EQ(w.rec(i).Stop_Loss, 84.0);
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);
  ASSERT_EQ(modified.size(), 3u);
  EXPECT_EQ(modified[2], (std::pair<std::size_t, std::string>{i, "sl_order"}));
  w.page().recent_trade_upder();
  c.opt_sl_inp->clear();
  QTest::keyClicks(c.opt_sl_inp, "80");
  w.s().dff.update(newer, [](TradeRecord& t) { t.status = STATUS_FINISHED; });
  w.page().opt_sl_update();
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);
  EXPECT_EQ(w.rec(i).Stop_Loss, 84.0);
  EXPECT_EQ(modified.size(), 3u);
  EXPECT_EQ(refused, std::vector<std::string>{"Trade is no longer open"});
}

}  // namespace
}  // namespace velmora::standalone::test
