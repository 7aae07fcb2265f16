// The Scalping Mode window opened from the real Home window's ticket, over the small day of
// instrument files, prices set as the feed would, the subscription adapter over a feed that
// records what it sends, and virtual time.
#include "standalone/ui/scalp_window.h"
#include "engine_fixture.h"
#include "instrument_fixture.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/home_tools.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/ticket.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

using ui::ScalpWindow;

// What the adapter hands to the broker's stream.
class RecordingFeed final : public PriceFeed {
 public:
  void start(FeedEvents) override {}
  // Counts by token and ignores the symbol, so a token subscribed twice shows as 2. The lock
  // allows the adapter to call from a thread other than the test's.
  void subscribe_token(const std::string& token, const std::string&) override {
    std::lock_guard lock(mu_);
    ++sent_[token];
  }
  void close() override {}
  // Returns a copy, so the test can walk the counts without holding the lock.
  std::map<std::string, int> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, int> sent_;
};

// Real Home window, ticket and tools over the engine's test state. Subscriptions run from the
// window through the shared lambda to the Subscriber and on to the recording feed. Tests set
// prices with price() and call the window's counter() to run a pass by hand instead of waiting for
// its timer.
struct ScalpWorld : EngineWorld {
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<AccountFiles> files;
  RecordingFeed feed;
  std::unique_ptr<Subscriber> apisub;
  std::unique_ptr<ui::HomeWindow> home;
  std::unique_ptr<ui::HomeTools> tools;

  // The mode picks the strike view: "ATM/OTM/ITM" lists labels resolved around the ATM, "Strike
  // Prices" lists the strikes themselves in an editable box.
  explicit ScalpWorld(const std::string& mode = "ATM/OTM/ITM") : EngineWorld(true, "None") {
    market = load_market(s(), "Dhan", fixture_files());
    // Written before the Home window is built below, so the ticket starts with the ATM and the
    // view in place.
    s().g.write([&](ProcessData& d) {
      d.atmN = "22500";
      d.f_id = "C1.p";
      d.segment_setting = "Index Options";
      d.atm_setting = mode;
      d.nf_price = {true, 22510, false};
    });
    // Fills the ladder tables first, because the next line dereferences the prices table. Only
    // NIFTY's rungs are then replaced in a copy, and the other symbols keep theirs. With the ATM
    // at 22500 and rungs 50 apart, 2 OTM is 22600 for a CE and 22400 for a PE.
    dl_atms(s().GSTRIKE);
    LadderTable prices = *s().GSTRIKE.get(GS_PRICES);
    prices["NIFTY"] = {"22400", "22450", "22500", "22550", "22600"};
    s().GSTRIKE.replace(GS_PRICES, prices);
    files = std::make_unique<AccountFiles>(folder.path());
    // A default rather than a scripted answer, so it serves any number of margin calls.
    broker->otherwise("margin", Answer::with({{"margin_avail", 1000.0}, {"margin_used", 0.0}}));
    apisub = std::make_unique<Subscriber>(feed, [] {});
    // Reaches the adapter through this world, and copies of it go to both the ticket and the
    // entries. The adapter must therefore outlive the Home window and the tools.
    const auto subscribe = [this](const std::string& token, const std::string& symbol) {
      apisub->subscribe(token, symbol);
    };

    ui::HomeServices h;
    h.ticket.market = market;
    h.ticket.subscribe = subscribe;
    h.ticket.broker = broker;
    h.ticket.files = files.get();
    home = std::make_unique<ui::HomeWindow>(s(), std::move(h));
    EntryDeps deps;
    deps.broker = broker;
    deps.subscribe = subscribe;
    deps.market = [m = market] { return m; };
    // A fixed margin reply, the same for any request the entries make.
    deps.span = [](const std::string&) { return std::string(R"({"totalPositionMargin": 100000.0})"); };
    deps.player = player;
    tools = std::make_unique<ui::HomeTools>(*home, s(), *engine, player, std::move(deps));
  }
  // The tools hold a reference to the Home window, and both hold the lambda that uses the adapter,
  // so they go in this order.
  ~ScalpWorld() {
    tools.reset();
    home.reset();
    apisub.reset();
  }
  auto& ticket_form() { return home->ticket()->form(); }
  // Ticks Scalping Mode and presses the ticket's window button.
  ScalpWindow& launch() {
    ticket_form().quick_checkbox->setChecked(true);
    QTest::mouseClick(ticket_form().scalp_launch, Qt::LeftButton);
    ScalpWindow* w = tools->scalp_window();
    // A throw fails the test at once; gtest's ASSERT macros cannot be used in a function that
    // returns a value.
    if (!w) throw std::runtime_error("no Scalping Mode window");
    return *w;
  }
  // Looks in one expiry only. Strikes here are whole numbers, so the exact comparison of doubles
  // holds. A missing contract gives "?" and not an empty string, which would match a token the
  // window has emptied.
  std::string token_of(double strike, const char* type) {
    for (const auto& e : market->all_scripts)
      if (e.key == "NIFTY")
        for (const auto& r : e.options)
          if (r.expiry == "2026-03-12" && r.strike == strike && r.type == type) return r.record.token;
    return "?";
  }
  // A copy of the state at this moment. Take a new one after each pass, as an older copy does not
  // follow later writes.
  ProcessData g() {
    return s().g.read([](const ProcessData& d) { return d; });
  }
  // A text that is not in the list gives index -1, which leaves the box with no choice instead of
  // failing here.
  static void choose(QComboBox* box, const char* text) { box->setCurrentIndex(box->findText(text)); }
  // Counts visible windows, so one that is hidden and still waiting to be deleted is left out.
  int shown_windows() {
    int n = 0;
    for (QWidget* top : QApplication::topLevelWidgets())
      if (qobject_cast<ScalpWindow*>(top) && top->isVisible()) ++n;
    return n;
  }
};

TEST(ScalpWindow, LaunchCopiesTheTicketsBoxesAndLabelsResolveAroundTheAtm) {
  ScalpWorld w;
  auto& t = *w.home->ticket();
  // Chosen before the launch, so the new window has something other than the default to copy.
  ScalpWorld::choose(t.ce_box(), "1 ITM");
  ScalpWindow& win = w.launch();
  EXPECT_EQ(win.windowTitle(), "Scalping Mode");
  EXPECT_EQ(win.symbol(), "NIFTY");
  EXPECT_EQ(win.minimumSize(), win.maximumSize());
  // Plain lists of the ticket's labels, at the ticket's choices.
  ASSERT_NE(win.ce_box(), nullptr);
  EXPECT_FALSE(win.ce_box()->isEditable());
  EXPECT_EQ(win.ce_box()->count(), t.ce_box()->count());
  EXPECT_EQ(win.ce_box()->currentText(), "1 ITM");
  EXPECT_EQ(win.pe_box()->currentText(), t.pe_box()->currentText());
  EXPECT_EQ(win.ce_box()->size(), QSize(150, 33));

  // A choice here moves the ticket's box to the same place (one way).
  ScalpWorld::choose(win.ce_box(), "2 OTM");
  ScalpWorld::choose(win.pe_box(), "2 OTM");
  EXPECT_EQ(t.ce_box()->currentText(), "2 OTM");
  EXPECT_EQ(t.pe_box()->currentText(), "2 OTM");

  // OTM runs in opposite directions for the two sides: two rungs above 22500 for the CE, two below
  // for the PE. Both need a price before the pass, or their labels would stay empty.
  w.price(w.token_of(22600, "CE"), 101.5);
  w.price(w.token_of(22400, "PE"), 88);
  win.counter();
  const ProcessData g = w.g();
  EXPECT_EQ(g.ce_tok, w.token_of(22600, "CE"));
  EXPECT_EQ(g.pe_tok, w.token_of(22400, "PE"));
  EXPECT_EQ(g.ce_stkz, "22600");
  EXPECT_EQ(g.pe_stkz, "22400");
  EXPECT_EQ(win.form().ce_ltp->text(), "22600 (LTP: 101.5)");
  // A whole price is written with one decimal, so 88 shows as 88.0.
  EXPECT_EQ(win.form().pe_ltp->text(), "22400 (LTP: 88.0)");
}

// The window's fixed size is taken with the strike boxes it shows, so at that size nothing is cut:
// every shown control lies inside what holds it, in both strike views.
TEST(ScalpWindow, ItsFixedSizeHoldsEverythingItShows) {
  for (const char* view : {"ATM/OTM/ITM", "Strike Prices"}) {
    SCOPED_TRACE(view);
    ScalpWorld w(view);
    ScalpWindow& win = w.launch();
    // Geometry is settled once the window is really on screen; measured earlier, the controls
    // could still have their sizes from before the layout.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));
    EXPECT_EQ(win.minimumSize(), win.maximumSize());
    win.resize(win.maximumSize());
    QApplication::processEvents();
    for (QWidget* c : win.findChildren<QWidget*>()) {
      // Hidden controls take no room, and a child that is a window of its own, such as a popup,
      // has its geometry in screen coordinates, not its parent's.
      if (!c->isVisibleTo(&win) || !c->parentWidget() || c->isWindow()) continue;
      EXPECT_TRUE(c->parentWidget()->rect().contains(c->geometry()))
          << c->metaObject()->className() << " '" << c->objectName().toStdString() << "' at x " << c->x() << ", "
          << c->width() << " wide, in " << c->parentWidget()->width() << " px";
    }
  }
}

TEST(ScalpWindow, StrikePricesShowThePriceAfterABlankAndArrowKeysStepTheFocusedBox) {
  ScalpWorld w("Strike Prices");
  ScalpWindow& win = w.launch();
  ASSERT_TRUE(win.ce_box()->isEditable());
  ScalpWorld::choose(win.ce_box(), "22500");
  ScalpWorld::choose(win.pe_box(), "22500");
  // Prices all NIFTY options, so whichever strike is chosen can resolve; the PE at 22500 then gets
  // a price of its own to tell the two sides apart.
  for (const auto& e : w.market->all_scripts)
    if (e.key == "NIFTY")
      for (const auto& r : e.options) w.price(r.record.token, 100);
  w.price(w.token_of(22500, "PE"), 95.25);
  win.counter();
  // The label starts with the blank because this view leaves the strike text in the state empty,
  // as the check on ce_stkz shows.
  EXPECT_EQ(win.form().ce_ltp->text(), " (LTP: 100.0)");
  EXPECT_EQ(win.form().pe_ltp->text(), " (LTP: 95.25)");
  EXPECT_EQ(w.g().ce_stkz, "");

  // Keys pressed in the box itself, as the user types them.
  QLineEdit* edit = win.ce_box()->lineEdit();
  struct Case {
    const char* before;
    Qt::Key key;
    const char* after;
  };
  // The step is 50. From 20, a step down would be -30 and stops at 0; text that is not a number
  // stays as typed.
  const Case cases[] = {{"22450", Qt::Key_Up, "22500"},
                        {"22450", Qt::Key_Down, "22400"},
                        {"20", Qt::Key_Down, "0"},
                        {"abc", Qt::Key_Up, "abc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.before) + (c.key == Qt::Key_Up ? " up" : " down"));
    win.ce_box()->setCurrentText(c.before);
    QTest::keyClick(edit, c.key);
    EXPECT_EQ(win.ce_box()->currentText(), c.after);
    // The ticket's box, whose strike B and S enter, shows the same strike.
    EXPECT_EQ(w.home->ticket()->ce_box()->currentText(), c.after);
  }
  // Without a step for the symbol nothing changes.
  w.s().g.write([](ProcessData& d) { d.ArC.erase("NIFTY"); });
  win.ce_box()->setCurrentText("22450");
  QTest::keyClick(edit, Qt::Key_Up);
  EXPECT_EQ(win.ce_box()->currentText(), "22450");
  // Letters and Return typed into a box are text, never a trade.
  QTest::keyClicks(edit, "bs");
  QTest::keyClick(edit, Qt::Key_Return);
  // Gives the event loop time to run anything the keys might have started, so that a count of zero
  // means something.
  QTest::qWait(50);
  EXPECT_EQ(w.s().dff.size(), 0u);

  // B enters the strike stepped to here.
  w.s().g.write([](ProcessData& d) { d.ArC["NIFTY"] = 50; });
  w.ticket_form().qty->setText("1");
  win.ce_box()->setCurrentText("22500");
  // 22500 plus the restored step of 50 is 22550, the strike whose token the trade must carry.
  QTest::keyClick(edit, Qt::Key_Up);
  QTest::mouseClick(win.form().ce_buy, Qt::LeftButton);
  // The entry finishes after the click has returned, so the test waits for the record instead of
  // reading it straight away.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.size() == 1; }, 10000))
      << w.ticket_form().processLabel->text().toStdString();
  EXPECT_EQ(w.rec(0).token, w.token_of(22550, "CE"));
}

TEST(ScalpWindow, StepsAreWrittenTheWayTheLadderWritesItsRungs) {
  struct Case {
    const char* text;
    const char* symbol;
    double step;
    int direction;
    // Empty when no step can be made: the step is 0, or the text is a label or blank.
    std::optional<QString> after;
  };
  // Whole rungs stay without decimals (45000 + 100 gives 45100), while ZINC's 2.5 step keeps one
  // even on a whole result: 262.5 + 2.5 gives 265.0. A step down ends at 0, both when it lands
  // there exactly and when it would go below.
  const Case cases[] = {
      {"45000", "BANKNIFTY", 100, +1, "45100"}, {"50", "BANKNIFTY", 100, -1, "0"},
      {"262.5", "ZINC", 2.5, +1, "265.0"},      {"100", "BANKNIFTY", 100, -1, "0"},
      {"22450", "NIFTY", 0, +1, std::nullopt},  {"2 OTM", "NIFTY", 50, +1, std::nullopt},
      {"", "NIFTY", 50, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.symbol) + " " + c.text);
    EXPECT_EQ(ui::stepped_strike(c.text, c.symbol, c.step, c.direction), c.after);
  }
}

TEST(ScalpWindow, FuturesAndEquityPassesChangeNothing) {
  ScalpWorld w;
  ScalpWindow& win = w.launch();
  // Marks the label, and the write below marks the token, so a pass that touched either would
  // show.
  win.form().ce_ltp->setText("before");
  w.s().g.write([](ProcessData& d) {
    d.segment_setting = "Index Futures";
    d.ce_tok = "kept";
  });
  // With prices present, an options pass would have had something to write; the unchanged marks
  // therefore come from the segment.
  for (const auto& e : w.market->all_scripts)
    if (e.key == "NIFTY")
      for (const auto& r : e.options) w.price(r.record.token, 100);
  win.counter();
  EXPECT_EQ(win.form().ce_ltp->text(), "before");
  EXPECT_EQ(w.g().ce_tok, "kept");

  // A window opened over an exchange's scrips.
  w.s().g.write([](ProcessData& d) { d.segment_setting = "Equity"; });
  w.home->ticket()->update_segment("Equity");
  ASSERT_EQ(w.ticket_form().symbol->currentText(), "NSE");
  // Opened straight through the tools, over the symbol the ticket switched to with the segment.
  w.tools->launch_scalp();
  ScalpWindow* equity = w.tools->scalp_window();
  ASSERT_NE(equity, nullptr);
  EXPECT_EQ(equity->symbol(), "NSE");
  equity->counter();
  EXPECT_EQ(equity->form().ce_ltp->text(), "");
  EXPECT_EQ(w.g().ce_tok, "kept");
}

TEST(ScalpWindow, EachSideResolvesOnItsOwnAndAMinuteOfPassesSendsEachTokenOnce) {
  ScalpWorld w;
  ScalpWindow& win = w.launch();
  ScalpWorld::choose(win.ce_box(), "ATM");
  ScalpWorld::choose(win.pe_box(), "ATM");
  const std::string ce = w.token_of(22500, "CE"), pe = w.token_of(22500, "PE");
  w.price(ce, 100);  // the PE has no price yet
  // The price changes halfway, so the last label proves that later passes still refresh it. The
  // clock is virtual, and the passes take no real waiting.
  for (int pass = 0; pass < 120; ++pass) {
    if (pass == 60) w.price(ce, 104.5);
    win.counter();
    w.clock->advance(std::chrono::milliseconds(ScalpWindow::TICK_MS));
  }
  // The CE label moved with its price; the PE row emptied its own token only.
  EXPECT_EQ(win.form().ce_ltp->text(), "22500 (LTP: 104.5)");
  EXPECT_EQ(win.form().pe_ltp->text(), "");
  EXPECT_EQ(w.g().ce_tok, ce);
  EXPECT_EQ(w.g().pe_tok, "");

  // Sending is queued in the adapter, so the counts are complete only after the drain.
  w.apisub->drain();
  const auto sent = w.feed.sent();
  // Asserted first because at() throws for a token that was never sent.
  ASSERT_TRUE(sent.count(ce) && sent.count(pe));
  EXPECT_EQ(sent.at(ce), 1);
  EXPECT_EQ(sent.at(pe), 1);
  for (const auto& [token, n] : sent) EXPECT_EQ(n, 1) << token;

  // The missing price was logged once in that minute, and again after it with the count.
  const std::string marker = "no price yet for token " + pe;
  // The first of the 120 passes wrote the line and the other 119 were held back and counted. The
  // next pass falls outside the minute, so it writes a second line carrying that 119.
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), marker), 1u);
  win.counter();
  const std::string log = w.folder.log("scalper_error.log");
  EXPECT_EQ(count_of(log, marker), 2u);
  EXPECT_NE(log.find("(and 119 more time(s)"), std::string::npos);

  // The price arrives: the PE side follows on the next pass.
  w.price(pe, 80);
  win.counter();
  EXPECT_EQ(win.form().pe_ltp->text(), "22500 (LTP: 80.0)");
  EXPECT_EQ(w.g().pe_tok, pe);
}

TEST(ScalpWindow, ARowWithoutAContractEmptiesItsOwnToken) {
  ScalpWorld w("Strike Prices");
  ScalpWindow& win = w.launch();
  for (const auto& e : w.market->all_scripts)
    if (e.key == "NIFTY")
      for (const auto& r : e.options) w.price(r.record.token, 100);
  // Typed into the editable box, since 22510 lies between two rungs and is not in the list.
  win.ce_box()->setCurrentText("22510");  // no such strike
  ScalpWorld::choose(win.pe_box(), "22550");
  // Puts in a token from an earlier choice: the pass must clear it, or an action on the CE side
  // could use a contract the box no longer shows. The PE side still resolves in the same pass.
  w.s().g.write([](ProcessData& d) { d.ce_tok = "old"; });
  win.counter();
  EXPECT_EQ(w.g().ce_tok, "");
  EXPECT_EQ(w.g().pe_tok, w.token_of(22550, "PE"));
  EXPECT_NE(w.folder.log("scalper_error.log").find("no contract at 22510.0"), std::string::npos);
}

TEST(ScalpWindow, T2CNowActsOnTheNewestOpenTradeOnlyWhenNotAtALoss) {
  struct Case {
    double pnl;
    bool trails;
  };
  // The limit is inclusive: 0.0 trails and -0.1 does not. The older trade's profit of 500 changes
  // nothing in either case, because the newest open trade alone decides.
  for (const Case c : {Case{0.0, true}, Case{-0.1, false}}) {
    SCOPED_TRACE(c.pnl);
    ScalpWorld w;
    ScalpWindow& win = w.launch();
    const auto older = w.add(w.trade("1", "BUY", STATUS_CURRENT, 500));
    const auto newest = w.add(w.trade("2", "BUY", STATUS_CURRENT, c.pnl));
    QTest::mouseClick(win.form().t2c_main_btn, Qt::LeftButton);
    EXPECT_EQ(w.rec(newest).trail_now, Value::of_flag(c.trails));
    EXPECT_EQ(w.rec(older).trail_now, Value::of_flag(false));
  }
}

TEST(ScalpWindow, BuyAndExitButtonsTradeThroughTheTicketsEntriesAndQuickExits) {
  ScalpWorld w;
  for (const auto& e : w.market->all_scripts)
    if (e.key == "NIFTY")
      for (const auto& r : e.options) w.price(r.record.token, 100);
  // The quantity is set on the ticket, because the window's buttons enter through the ticket's
  // form.
  w.ticket_form().qty->setText("1");
  ScalpWindow& win = w.launch();
  ScalpWorld::choose(win.ce_box(), "2 OTM");

  QTest::mouseClick(win.form().ce_buy, Qt::LeftButton);
  // Waits for the trade to be current and not just recorded, since the exit below needs an open
  // position.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.s().dff.size() == 1 && w.rec(0).status == STATUS_CURRENT; }, 10000))
      << w.ticket_form().processLabel->text().toStdString();
  EXPECT_EQ(w.rec(0).token, w.token_of(22600, "CE"));
  EXPECT_EQ(w.rec(0).BUY_SELL, "BUY");
  // The buy is filed under its own side and direction, so the PE sell exit further down finds
  // nothing even though a CE was bought.
  const auto bucket = w.g().quick_en.at("ce_buy");
  ASSERT_EQ(bucket.size(), 1u);

  QTest::mouseClick(win.form().ce_buy_ex, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.rec(0).status == STATUS_FINISHED; }, 10000));
  // The sell side's exit has nothing to exit.
  QTest::mouseClick(win.form().pe_sell_ex, Qt::LeftButton);
  EXPECT_EQ(w.ticket_form().processLabel->text(), "!!! No Position Exists !!!");
}

TEST(ScalpWindow, TheStripGreysWhatItCannotChangeAndAppliesAsTheScalpingMember) {
  ScalpWorld w;
  ScalpWindow& win = w.launch();
  auto& f = win.form();
  // With no trade there is nothing to change, so the strip shows zero and its controls are off.
  win.recent_trade_upder();
  EXPECT_EQ(f.rt_en_price->text(), "Entry: 0.0");
  EXPECT_FALSE(f.rt_tr_inp->isEnabled());
  EXPECT_FALSE(f.rt_sl_p->isEnabled());

  struct Case {
    const char* terminal;
    double target, stop;
    const char *tr_text, *sl_text;
    bool tr_on, sl_on;
  };
  // Each row pairs a terminal setting with the levels a trade has. A NaN level shows as an empty
  // box. Under "None" the missing target is greyed while the stop of 90 can be changed; "SL" greys
  // the stop and leaves the target; "Both" greys the two of them, even the target of 120.
  const Case cases[] = {
      {"None", NaN, 90, "", "90.0", false, true},
      {"SL", 120, 90, "120.0", "90.0", true, false},
      {"Both", 120, NaN, "120.0", "", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    w.s().g.write([&](ProcessData& d) { d.terminal_setting = c.terminal; });
    TradeRecord r = w.option();
    r.Target = c.target;
    r.Stop_Loss = c.stop;
    r.LTP = 101;
    const auto i = w.add(r);
    win.recent_trade_upder();
    EXPECT_EQ(f.rt_en_price->text(), "Entry: 100.0");
    EXPECT_EQ(f.rt_ltp->text(), "LTP: 101.0");
    EXPECT_EQ(f.rt_tr_inp->text(), c.tr_text);
    EXPECT_EQ(f.rt_sl_inp->text(), c.sl_text);
    EXPECT_EQ(f.rt_tr_inp->isEnabled(), c.tr_on);
    EXPECT_EQ(f.rt_tr_m->isEnabled(), c.tr_on);
    EXPECT_EQ(f.rt_sl_inp->isEnabled(), c.sl_on);
    EXPECT_EQ(f.rt_sl_p->isEnabled(), c.sl_on);
    // Closed so that the next row's trade is the one open trade for the strip to show.
    w.s().dff.update(i, [](TradeRecord& rec) { rec.status = STATUS_FINISHED; });
  }

  // Steps and applies on the newest open trade, as this window's member (Paper: the sound only).
  w.s().g.write([](ProcessData& d) { d.terminal_setting = "None"; });
  TradeRecord r = w.option();
  // One step up from 101.25 ends at 102.2, not 102.25: the level is kept to one decimal, and the
  // box shows what was stored.
  r.Target = 101.25;
  const auto i = w.add(r);
  win.recent_trade_upder();
  ASSERT_TRUE(f.rt_tr_p->isEnabled());
  // The later waits compare with this count, so sounds played earlier in the test do not matter.
  const int plays = w.player->plays;
  QTest::mouseClick(f.rt_tr_p, Qt::LeftButton);
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.player->plays >= plays + 1; }, 5000));
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 102.2);
  EXPECT_EQ(f.rt_tr_inp->text(), "102.2");
  f.rt_sl_inp->setFocus();
  f.rt_sl_inp->clear();
  // Typing pauses the strip's refresh, which would otherwise write the trade's own level over the
  // half-typed text. Return applies the level and lets the refresh run again.
  QTest::keyClicks(f.rt_sl_inp, "95.5");
  EXPECT_FALSE(win.strip_refreshing());
  QTest::keyClick(f.rt_sl_inp, Qt::Key_Return);
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 95.5);
  EXPECT_TRUE(win.strip_refreshing());
  EXPECT_TRUE(QTest::qWaitFor([&] { return w.player->plays >= plays + 2; }, 5000));
  EXPECT_NE(w.folder.log("scalper_error.log").find("HERE IN Modifier Scalp"), std::string::npos);
}

// A level typed into a strip box and left there is not applied when the window goes: neither as it
// closes (the hide takes the focus off the box) nor as it is deleted with the box still focused.
// A level typed in the strip goes to the trade shown when typing began, not to one opened since;
// once that trade has closed it is refused, the line shown on the ticket.
TEST(ScalpWindow, AStripLevelGoesToTheTradeShownWhenTypingBegan) {
  ScalpWorld w;
  ScalpWindow& win = w.launch();
  auto& f = win.form();
  const auto shown = w.add(w.option());
  win.recent_trade_upder();
  ASSERT_EQ(f.rt_sl_inp->text(), "90.0");
  // Selecting the old text first makes the keys replace it; without that, 95 would be added to the
  // 90.0 already in the box.
  const auto type = [&](const char* text) {
    f.rt_sl_inp->setFocus();
    f.rt_sl_inp->selectAll();
    QTest::keyClicks(f.rt_sl_inp, text);
  };

  type("95");
  const auto newer = w.add(w.option());
  // A refresh in the middle of typing must not move the edit to the newer trade: 95 goes to the
  // older one, and the newer keeps its 90.
  win.recent_trade_upder();
  QTest::keyClick(f.rt_sl_inp, Qt::Key_Return);
  EXPECT_EQ(w.rec(shown).Stop_Loss, 95.0);
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);

  // With no edit under way the strip moves on to the newer trade, so 85 is meant for that one. It
  // closes before Return, and neither trade changes.
  win.recent_trade_upder();
  type("85");
  w.s().dff.update(newer, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  QTest::keyClick(f.rt_sl_inp, Qt::Key_Return);
  EXPECT_EQ(w.rec(newer).Stop_Loss, 90.0);
  EXPECT_EQ(w.rec(shown).Stop_Loss, 95.0);
  EXPECT_EQ(w.ticket_form().processLabel->text(), "Trade is no longer open");
  EXPECT_TRUE(win.strip_refreshing());
}

TEST(ScalpWindow, AWindowThatGoesNeverAppliesALevelLeftInItsStrip) {
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "closed");
    ScalpWorld w;
    ScalpWindow& win = w.launch();
    // Becomes null when the window is destroyed, so the check at the end never touches a dead
    // object.
    QPointer<ScalpWindow> alive(&win);
    auto& f = win.form();
    TradeRecord r = w.option();
    r.Stop_Loss = 90;
    const auto i = w.add(r);
    win.recent_trade_upder();
    ASSERT_TRUE(f.rt_sl_inp->isEnabled());
    // Qt gives a control keyboard focus only in the active window, and the test depends on the box
    // losing a real focus.
    QApplication::setActiveWindow(&win);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&win));
    f.rt_sl_inp->setFocus();
    ASSERT_TRUE(f.rt_sl_inp->hasFocus());
    f.rt_sl_inp->clear();
    QTest::keyClicks(f.rt_sl_inp, "95.5");
    if (deleted)
      delete &win;
    else
      win.close();
    // Lets the event loop carry out the deletion that follows a close; after the direct delete the
    // window is already gone.
    QTest::qWait(1);
    EXPECT_TRUE(alive.isNull());  // it deletes itself once closed
    EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 90);
  }
}

TEST(ScalpWindow, OneWindowAtATimeClosedWithScalpingModeOrATheme) {
  ScalpWorld w;
  w.launch();
  QPointer<ScalpWindow> first = w.tools->scalp_window();
  // A second launch while one window is open replaces it and does not add another.
  w.launch();
  QTest::qWait(1);
  EXPECT_TRUE(first.isNull());
  EXPECT_EQ(w.shown_windows(), 1);

  // A symbol reload while it is shown opens a fresh one over the reloaded boxes.
  QPointer<ScalpWindow> before = w.tools->scalp_window();
  // The reload refills the ticket's boxes, so the window copied from the old lists is replaced,
  // and the counts below must agree again.
  w.home->ticket()->load_strikes("NIFTY");
  QTest::qWait(1);
  ASSERT_NE(w.tools->scalp_window(), nullptr);
  EXPECT_TRUE(before.isNull());
  EXPECT_EQ(w.tools->scalp_window()->ce_box()->count(), w.home->ticket()->ce_box()->count());
  EXPECT_EQ(w.shown_windows(), 1);

  // Unticking Scalping Mode closes it; the timers stop with it.
  QPointer<ScalpWindow> second = w.tools->scalp_window();
  QTimer* timer = second->timer();
  // The timer may be destroyed along with its window before the check. The slot then clears the
  // local pointer, so the check does not read a deleted timer.
  QObject::connect(timer, &QObject::destroyed, [&timer] { timer = nullptr; });
  w.ticket_form().quick_checkbox->setChecked(false);
  EXPECT_TRUE(timer == nullptr || !timer->isActive());
  QTest::qWait(1);
  EXPECT_EQ(w.shown_windows(), 0);
  EXPECT_FALSE(w.tools->scalp_window());

  // A theme switch closes it as well.
  w.launch();
  w.home->ticket()->change_app_theme();
  QTest::qWait(1);
  EXPECT_EQ(w.shown_windows(), 0);
  w.home->ticket()->change_app_theme();
}

TEST(ScalpWindow, ClosingStopsBothTimers) {
  ScalpWorld w;
  ScalpWindow win(w.s(), *w.engine, {});
  // Both timers run from construction, before the window is shown, so closing it has to stop them.
  EXPECT_TRUE(win.timer()->isActive());
  EXPECT_TRUE(win.strip_timer()->isActive());
  win.show();
  win.close();
  EXPECT_FALSE(win.timer()->isActive());
  EXPECT_FALSE(win.strip_timer()->isActive());
}

}  // namespace
}  // namespace velmora::standalone::test
