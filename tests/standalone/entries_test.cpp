#include "entry_fixture.h"
#include "standalone/engine/exits.h"

#include "standalone/ui/entries.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velmora::standalone::test {
namespace {

using namespace std::chrono_literals;
using ui::TicketEntries;

// The bare ticket form with the entries over it, on a small NIFTY day (ATM 23450, lot 25).
struct Ticket : EntryWorld {
  QWidget widget;
  velmora::ui::pintrel::layout::M2_ui::Ui_Form form;
  std::unique_ptr<TicketEntries> entries;

  explicit Ticket(bool paper = true) : EntryWorld(paper) {
    form.setupUi(&widget);
    form.symbol->addItems({"NIFTY", "NSE"});
    for (auto* box : {form.strike, form.ce_stk, form.pe_stk}) {
      box->setEditable(true);
      box->addItems({"ATM", "2 OTM", "23450"});
    }
    for (auto* box : {form.target_pts_mtm, form.sl_pts_mtm})
      box->addItems({"PTS", "MTM", "PERC(%)", "ABSOLUTE", "UNDERLYING"});
    form.sl_pts_mtm1->addItems({"PERC(%)", "PTS"});
    form.ordertype_dropdown->addItems({"MIS", "NRML"});
    form.mkt_lmt_box->addItems({"MARKET", "LIMIT", "BUY ABOVE/SELL BELOW", "UNDERLYING"});
    form.under_symbol->addItems({"NIFTY", "BANKNIFTY", "NSE"});
    form.buysell->setText("BUY");
    form.cepe->setText("CE");
    form.qty->setText("1");
    for (int strike = 23350; strike <= 23550; strike += 50)
      for (const char* type : {"CE", "PE"}) price(std::to_string(strike) + type, 100);
    entries = std::make_unique<TicketEntries>(form, s(), *engine, deps());
  }
  ~Ticket() {
    entries.reset();
    if (service) service->close();
  }
  template <class F>
  bool settle(F&& f, int ms = 10000) {
    return QTest::qWaitFor([&] { return f(); }, ms);
  }
  void idle() {
    ASSERT_TRUE(settle([&] { return entries->idle(); }));
  }
  QString line() const { return form.processLabel->text(); }
  std::vector<std::string> bucket(const std::string& name) {
    return s().g.read([&](const ProcessData& d) {
      auto it = d.quick_en.find(name);
      return it == d.quick_en.end() ? std::vector<std::string>{} : it->second;
    });
  }
};

TEST(TicketEntry, BothOptionsTwoStepsOutOfTheMoney) {
  Ticket t;
  t.form.cepe->setText("CE&&PE");
  t.form.strike->setCurrentText("2 OTM");
  t.form.target->setText("20");
  t.entries->entered(0);
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 2; }));
  t.idle();
  auto book = t.book();
  std::sort(book.begin(), book.end(), [](auto& a, auto& b) { return a.CE_PE < b.CE_PE; });
  EXPECT_EQ(book[0].CE_PE, "CE");
  EXPECT_DOUBLE_EQ(book[0].STRIKE.num(), 23550);
  EXPECT_EQ(book[0].g_stk, " + 100");
  EXPECT_EQ(book[1].CE_PE, "PE");
  EXPECT_DOUBLE_EQ(book[1].STRIKE.num(), 23350);
  EXPECT_EQ(book[1].g_stk, " - 100");
  for (const TradeRecord& r : book) {
    EXPECT_EQ(r.QTY, 25);
    EXPECT_EQ(r.OrderType, "I");
    EXPECT_DOUBLE_EQ(r.Target, 120.0);
    EXPECT_EQ(r.status, STATUS_CURRENT);
  }
  EXPECT_TRUE(t.form.exitButton->isEnabled());
  EXPECT_EQ(t.form.under_symbol->currentText(), "NIFTY");
  EXPECT_TRUE(t.settle([&] { return t.line() == PROCEEDED_TEXT; }));
}

TEST(TicketEntry, ScalpingButtonSlicesFillTheirBucket) {
  Ticket t;
  t.form.qty->setText("80");
  t.form.ce_stk->setCurrentText("23450");
  t.entries->entered(1);
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 2; }));
  t.idle();
  std::vector<std::int64_t> qty;
  std::vector<std::string> ids;
  for (const TradeRecord& r : t.book()) {
    qty.push_back(r.QTY);
    ids.push_back(r.idx);
    EXPECT_EQ(r.BUY_SELL, "BUY");
  }
  std::sort(qty.begin(), qty.end());
  EXPECT_EQ(qty, (std::vector<std::int64_t>{200, 1800}));
  auto bucket = t.bucket("ce_buy");
  std::sort(bucket.begin(), bucket.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(bucket, ids);  // every id in the bucket finds its record
  EXPECT_TRUE(t.bucket("pe_buy").empty());

  // 0 lots: no slice, no order, no message.
  Ticket zero;
  zero.form.qty->setText("0");
  zero.entries->entered(5);
  zero.idle();
  QTest::qWait(20);
  EXPECT_TRUE(zero.book().empty());
  EXPECT_EQ(zero.line(), "");
}

TEST(TicketEntry, RefusalsShowTheirMessageAndPlaceNothing) {
  struct Case {
    void (*set)(Ticket&);
    int rev;
    const char* message;  // null: logged, the line left as it was
  };
  const Case cases[] = {
      {[](Ticket& t) { t.form.symbol->setCurrentText("NSE"), t.form.strike->setCurrentText(""); }, 0, "Select Script"},
      {[](Ticket& t) { t.form.sl->setText("0"); }, 0, "Stoploss cannot be 0"},
      {[](Ticket& t) { t.form.lots_cap->setChecked(true), t.form.qty->setText(""); }, 0,
       "Capital Value cannot be Empty"},
      {[](Ticket& t) { t.form.sl->setText("120"), t.form.sl_pts_mtm->setCurrentText("ABSOLUTE"); }, 1,
       "Stoploss > LTP"},
      {[](Ticket& t) { t.form.target->setText("23300"), t.form.target_pts_mtm->setCurrentText("UNDERLYING"); }, 5,
       "Target cannot be < LTP."},
      {[](Ticket& t) { t.form.lots_cap->setChecked(true), t.form.qty->setText("1000"); }, 1,
       "Auto Postion Size Qty: 0"},
      {[](Ticket& t) { t.form.mkt_lmt_box->setCurrentText("LIMIT"), t.form.order_price->setText("105"); }, 0,
       "!!! Order Price > LTP!!!"},
      {[](Ticket& t) { t.form.mkt_lmt_box->setCurrentText("UNDERLYING"); }, 0, "!!! Enter Underlying Price !!!"},
      {[](Ticket& t) { t.form.qty->setText("1.5"); }, 0, nullptr},
      {[](Ticket& t) { t.form.strike->setCurrentText("7 XTM"); }, 0, nullptr},
      {[](Ticket& t) { t.form.strike->setCurrentText("23475"); }, 0, ""},  // no such contract: logged
      {[](Ticket& t) { t.price("23450CE", NaN), t.form.strike->setCurrentText("23450"); }, 0, NO_PRICE_TEXT},
  };
  for (const Case& c : cases) {
    Ticket t;
    const QString before = t.line();
    c.set(t);
    t.entries->entered(c.rev);
    t.idle();
    QTest::qWait(10);
    // A silent refusal leaves the line as it was.
    EXPECT_EQ(t.line().toStdString(), c.message ? std::string(c.message) : before.toStdString());
    EXPECT_TRUE(t.book().empty()) << (c.message ? c.message : "silent");
  }
}

TEST(TicketEntry, CapitalBuysWholeLots) {
  Ticket t;
  t.price("23450CE", 101.7);
  t.form.strike->setCurrentText("23450");
  t.form.lots_cap->setChecked(true);
  t.form.qty->setText("10000");
  t.entries->entered(0);
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 1; }));
  EXPECT_EQ(t.rec(0).QTY, 75);  // premium 2542 a lot: 3 lots

  Ticket equity;
  equity.price("3045", 333);
  equity.form.symbol->setCurrentText("NSE");
  equity.form.strike->setCurrentText("SBIN");
  equity.form.lots_cap->setChecked(true);
  equity.form.qty->setText("10000");
  equity.entries->entered(0);
  ASSERT_TRUE(equity.settle([&] { return equity.book().size() == 1; }));
  EXPECT_EQ(equity.rec(0).QTY, 30);  // whole shares
  EXPECT_EQ(equity.rec(0).OrderType, "I");
  EXPECT_TRUE(equity.rec(0).perc1);
}

TEST(TicketEntry, CapitalSellsByTheSpanMarginOfOneLot) {
  Ticket t;
  t.form.strike->setCurrentText("23450");
  t.form.buysell->setText("SELL");
  t.form.lots_cap->setChecked(true);
  t.form.qty->setText("100000");
  t.entries->entered(0);
  t.idle();
  ASSERT_TRUE(t.settle([&] { return t.line() == "Margin 1Lot: 125000.0 >= 100000"; }));
  EXPECT_TRUE(t.book().empty());
  ASSERT_EQ(t.spans.size(), 1u);
  EXPECT_NE(t.spans[0].find(R"("contract":"NIFTY-26MAR26")"), std::string::npos);
  EXPECT_NE(t.spans[0].find(R"("tradeType":"SELL")"), std::string::npos);
}

TEST(TicketEntry, WaitingEntriesFromTheTicket) {
  Ticket t;
  t.form.strike->setCurrentText("23450");
  t.form.mkt_lmt_box->setCurrentText("LIMIT");
  t.form.order_price->setText("95.04");
  t.form.sl->setText("10");
  t.entries->entered(0);
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 1; }));
  t.idle();
  TradeRecord r = t.rec(0);
  EXPECT_EQ(r.status, STATUS_PENDING);
  EXPECT_EQ(r.order_type, "LMT");
  EXPECT_DOUBLE_EQ(r.order_price, 95.0);
  EXPECT_TRUE(r.order_id.empty());  // paper: nothing at the broker
  EXPECT_DOUBLE_EQ(r.data_dict.at("sl").num(), 10);

  Ticket u;
  u.form.strike->setCurrentText("23450");
  u.form.mkt_lmt_box->setCurrentText("UNDERLYING");
  u.form.order_price->setText("23500");
  u.form.qty->setText("80");
  u.entries->entered(0);
  ASSERT_TRUE(u.settle([&] { return u.book().size() == 2; }));
  u.idle();
  std::set<std::string> ids;
  for (const TradeRecord& one : u.book()) {
    EXPECT_EQ(one.status, STATUS_UNDERLYING);
    EXPECT_EQ(one.data_dict.at("under_sym").text, "nf_price");
    ids.insert(one.idx);
  }
  EXPECT_EQ(u.rec(0).QTY, 1800);
  EXPECT_EQ(u.rec(1).QTY, 200);
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(u.line(), PROCEEDED_TEXT);
}

TEST(TicketEntry, ChainButtonsFileTheirOwnBucket) {
  Ticket t;
  QPushButton button;
  button.setProperty("ID", QStringList{"CE", "BUY", "23450", "ce_buy_NIFTY_23450"});
  t.form.ordertype_dropdown->setCurrentText("NRML");
  t.entries->opt_entered(&button);
  t.idle();
  t.entries->opt_entered(&button);
  t.idle();
  ASSERT_EQ(t.book().size(), 2u);
  EXPECT_EQ(t.bucket("ce_buy_NIFTY_23450"), (std::vector<std::string>{t.rec(0).idx, t.rec(1).idx}));
  EXPECT_EQ(t.rec(0).OrderType, "M");
  EXPECT_EQ(t.rec(0).g_stk, "");
  EXPECT_FALSE(t.rec(0).perc1);

  QPushButton unpriced;
  unpriced.setProperty("ID", QStringList{"PE", "SELL", "23475", "pe_sell_NIFTY_23475"});
  t.entries->opt_entered(&unpriced);
  t.idle();
  EXPECT_EQ(t.book().size(), 2u);
  EXPECT_TRUE(t.bucket("pe_sell_NIFTY_23475").empty());
}

TEST(TicketEntry, ChainSlicesRunOneAfterAnotherLive) {
  Ticket t(false);
  QPushButton button;
  button.setProperty("ID", QStringList{"PE", "SELL", "23400", "pe_sell_NIFTY_23400"});
  t.form.qty->setText("150");  // 3750 units: 1800, 1800, 150
  t.broker->otherwise("query", Answer::filled(99.0));
  t.entries->opt_entered(&button);
  t.idle();
  ASSERT_EQ(t.book().size(), 3u);
  EXPECT_EQ(t.broker->calls("place").size(), 3u);
  EXPECT_EQ(t.bucket("pe_sell_NIFTY_23400").size(), 3u);
  EXPECT_EQ(t.rec(0).ENTRY.num(), 99.0);
}

// A broker that answers a placement only after a while.
class SlowBroker final : public LegacyBroker {
 public:
  explicit SlowBroker(std::shared_ptr<ScriptedBroker> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  nlohmann::json login(const Args& a) override { return inner_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override {
    std::this_thread::sleep_for(400ms);
    return inner_->place_order(a, h);
  }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return inner_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return inner_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return inner_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return inner_->margin(h); }

 private:
  std::shared_ptr<ScriptedBroker> inner_;
};

TEST(TicketEntry, ASlowBrokerNeverHoldsTheGuiThread) {
  Ticket t(false);
  t.entries.reset();
  EntryDeps d = t.deps();
  d.broker = std::make_shared<SlowBroker>(t.broker);
  t.entries = std::make_unique<TicketEntries>(t.form, t.s(), *t.engine, d);
  t.broker->otherwise("query", Answer::filled(101.0));
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(50);
  QElapsedTimer took;
  took.start();
  t.form.strike->setCurrentText("23450");
  t.entries->entered(0);
  EXPECT_LT(took.elapsed(), 100);  // the press returns at once
  // The slice is in the book from before its order leaves; it opens once the fill is read.
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 1 && t.rec(0).status == STATUS_CURRENT; }));
  EXPECT_GE(ticks, 5);  // 400 ms at the broker: the GUI timer kept firing
  EXPECT_EQ(t.rec(0).status, STATUS_CURRENT);
}

TEST(TicketFlip, TwoTickedFlipsReEnterIndependently) {
  Ticket t;
  t.sleeper->real_pause = 20ms;  // both re-entries look once a (virtual) second
  TradeRecord a = t.slice();
  a.idx = "A";
  a.checkbox = true;
  TradeRecord b = t.slice("SELL");
  b.idx = "B";
  b.checkbox = true;
  b.STRIKE = Value::of(23500.0);
  b.token = "23500CE";
  const std::size_t ia = t.add(a), ib = t.add(b);
  t.entries->flip("A", true, true);
  t.entries->flip("B", false, true);
  EXPECT_TRUE(t.rec(ia).sqf && !t.rec(ia).checkbox);
  EXPECT_TRUE(t.rec(ib).sqf);
  // Nothing re-enters while the old trades are open; B closes first, then A.
  QTest::qWait(50);
  EXPECT_EQ(t.book().size(), 2u);
  t.s().dff.update(ib, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 3; }));
  EXPECT_EQ(t.rec(2).BUY_SELL, "BUY");
  EXPECT_EQ(t.rec(2).token, "23500CE");
  t.s().dff.update(ia, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 4; }));
  EXPECT_EQ(t.rec(3).CE_PE, "PE");
  EXPECT_EQ(t.rec(3).token, "23450PE");
  ASSERT_TRUE(t.settle([&] { return t.rec(ia).EXIT_TYPE == "CE/PE Flipped" && t.rec(ib).EXIT_TYPE == "B/S Flipped"; }));
}

// A flip of an entry part filled while its rest works: the rest is cancelled and the 25 held units
// exited, and only once they have gone does the re-entry go, for those 25, at the market.
TEST(TicketFlip, APartFilledEntryFlipsItsHeldUnits) {
  Ticket t;
  t.sleeper->real_pause = 20ms;
  TradeRecord a = t.slice();
  a.idx = "A";
  a.status = STATUS_PENDING;
  a.order_type = "LMT";
  a.order_price = 95;
  a.order_id = "L1";
  a.part_filled = true;
  a.held_qty = 25;
  a.held_avg = 100.5;
  const std::size_t ia = t.add(a);
  t.entries->flip("A", false, false);
  EXPECT_TRUE(t.rec(ia).cancel_pending && t.rec(ia).sqf);
  QTest::qWait(50);
  EXPECT_EQ(t.book().size(), 1u);
  // The rest cancelled: the 25 are the trade, then exited.
  t.s().dff.update(ia, [](TradeRecord& r) {
    r.status = STATUS_CURRENT;
    r.QTY = 25;
    r.ENTRY = Value::of(100.5);
    r.part_filled = false;
  });
  QTest::qWait(50);
  EXPECT_EQ(t.book().size(), 1u);
  t.s().dff.update(ia, [](TradeRecord& r) { r.status = STATUS_FINISHED; });
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 2; }));
  EXPECT_EQ(t.rec(1).BUY_SELL, "SELL");
  EXPECT_EQ(t.rec(1).QTY, 25);
  EXPECT_EQ(t.rec(1).reentry_of, "A");
}

// The old trade's exit failed and it stays open: the re-entry gives up, and the row neither reads
// as flipped nor keeps Exit from taking it as the open trade it is.
TEST(TicketFlip, AFlipWhoseOldTradeStaysOpenLeavesItsRowOpen) {
  Ticket t;
  TradeRecord a = t.slice();
  a.idx = "A";
  const std::size_t ia = t.add(a);
  t.entries->flip("A", false, false);
  EXPECT_EQ(t.entries->flips_running(), 2);
  t.idle();
  EXPECT_EQ(t.entries->flips_running(), 0);
  EXPECT_EQ(t.book().size(), 1u);
  EXPECT_EQ(t.rec(ia).status, STATUS_CURRENT);
  EXPECT_EQ(t.rec(ia).EXIT_TYPE, "");
  EXPECT_EQ(exit_newest(t.s()).message, MSG_EXITED);
}

TEST(TicketFlip, ALimitTradeFlipsIntoANewWaitingEntryFromTheTicketsPrice) {
  Ticket t;
  TradeRecord a = t.slice();
  a.order_type = "LMT";
  a.data_dict = EntryWorld::stops(20, 10);
  t.add(a);
  t.entries->flip(a.idx, false, false);  // the price field is empty
  t.idle();
  ASSERT_TRUE(t.settle([&] { return t.line() == "!!! Enter Order Price !!!"; }));
  EXPECT_EQ(t.book().size(), 1u);
  t.s().dff.update(0, [](TradeRecord& r) { r.sqf = false; });
  t.form.order_price->setText("105");
  t.entries->flip(a.idx, false, false);
  t.idle();
  ASSERT_TRUE(t.settle([&] { return t.book().size() == 2; }));
  EXPECT_EQ(t.rec(1).BUY_SELL, "SELL");
  EXPECT_EQ(t.rec(1).status, STATUS_PENDING);
  EXPECT_EQ(t.rec(1).data_dict, EntryWorld::stops(20, 10));
}

}  // namespace
}  // namespace velmora::standalone::test
