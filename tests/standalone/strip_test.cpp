// The recent-trade strip of the Home ticket and the resting-order modify behind it and the Edit
// Trade window: the scripted broker for the call fields, the loopback Angel One for a live edit.

#include "standalone/ui/strip.h"
#include "exits_fixture.h"
#include "fakes/fake_angel_one.h"
#include "fakes/fake_market.h"
#include "fakes/fake_route_table.h"
#include "legacy/brokerapi/angel_one.h"
#include "live_angel.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/order_modifier.h"
#include "standalone/ui/edit_trade_window.h"
#include "standalone/ui/style.h"
#include "ui/pintrel/layout/editwindow_ui.h"

#include <QTest>

#include <thread>

namespace velmora::standalone::test {
namespace {

struct StripWorld : ExitsWorld {
  ui::RecentTradeStrip strip;
  explicit StripWorld(bool paper = true, const std::string& terminal = "SL")
      : ExitsWorld(paper, terminal), strip(form, s(), *engine, player) {
    s().g.write([](ProcessData& d) { d.open_order = 1; });
  }
};

TEST(RecentTradeStrip, ShowsTheNewestOpenTradeAndGreysTheBrokersLevels) {
  struct Case {
    const char* terminal;
    bool tr_enabled, sl_enabled;
  };
  for (const Case c :
       {Case{"SL", true, false}, Case{"Target", false, true}, Case{"Both", false, false}, Case{"None", true, true}}) {
    StripWorld w(false, c.terminal);
    TradeRecord older = w.option();
    older.Target = 500;
    w.add(older);
    TradeRecord r = w.option();
    r.LTP = 105;
    r.PNL = 250;
    w.add(r);  // target unset, stop 90
    w.strip.pass();
    EXPECT_EQ(w.form.rt_en_price->text(), "Entry: 100.0") << c.terminal;
    EXPECT_EQ(w.form.rt_pnl->text(), "P&L: 250.0");
    EXPECT_EQ(w.form.rt_ltp->text(), "LTP: 105.0");
    EXPECT_EQ(w.form.rt_tr_inp->text(), "") << c.terminal;
    EXPECT_EQ(w.form.rt_sl_inp->text(), "90.0") << c.terminal;
    EXPECT_EQ(w.form.rt_tr_inp->isEnabled(), c.tr_enabled) << c.terminal;
    EXPECT_EQ(w.form.rt_tr_p->isEnabled(), c.tr_enabled) << c.terminal;
    EXPECT_EQ(w.form.rt_sl_inp->isEnabled(), c.sl_enabled) << c.terminal;
    EXPECT_EQ(w.form.rt_sl_m->isEnabled(), c.sl_enabled) << c.terminal;
  }
}

TEST(RecentTradeStrip, SteppersShowMinusAndPlus) {
  StripWorld w;
  const auto image = [](const QIcon& icon) { return icon.pixmap(16, 16).toImage(); };
  for (auto [b, icon] :
       {std::pair{w.form.rt_tr_m, ui::CustomIcons::MINUS}, std::pair{w.form.rt_tr_p, ui::CustomIcons::PLUS},
        std::pair{w.form.rt_sl_m, ui::CustomIcons::MINUS}, std::pair{w.form.rt_sl_p, ui::CustomIcons::PLUS}}) {
    SCOPED_TRACE(b->objectName().toStdString());
    ASSERT_FALSE(b->icon().isNull());
    EXPECT_EQ(image(b->icon()), image(ui::custom_icon(icon)));
    EXPECT_EQ(b->size(), QSize(25, 25));
  }
  EXPECT_NE(image(ui::custom_icon(ui::CustomIcons::MINUS)), image(ui::custom_icon(ui::CustomIcons::PLUS)));
}

TEST(RecentTradeStrip, WithoutAnOpenTradeAndWhileTheUserTypes) {
  StripWorld w(true, "SL");
  w.s().g.write([](ProcessData& d) { d.open_order = 0; });
  w.form.rt_tr_inp->setText("12");
  w.form.rt_sl_inp->setText("34");
  w.strip.pass();
  EXPECT_EQ(w.form.rt_en_price->text(), "Entry: 0.0");
  EXPECT_EQ(w.form.rt_pnl->text(), "P&L: 0.0");
  EXPECT_EQ(w.form.rt_tr_inp->text(), "");
  EXPECT_FALSE(w.form.rt_tr_inp->isEnabled());
  EXPECT_EQ(w.form.rt_sl_inp->text(), "");  // no trade open: no level shown, the broker's neither
  w.strip.rt_add("Target");
  w.strip.rt_sl_update();
  EXPECT_EQ(w.s().dff.size(), 0u);

  // A typed value is not overwritten by the refresh until it is applied.
  w.s().g.write([](ProcessData& d) { d.open_order = 1; });
  const auto i = w.add(w.option());
  w.strip.pass();
  w.form.rt_sl_inp->setEnabled(true);
  w.form.rt_sl_inp->clear();
  QTest::keyClicks(w.form.rt_sl_inp, "88");
  EXPECT_FALSE(w.strip.refreshing());
  w.s().dff.update(i, [](TradeRecord& r) { r.ENTRY = Value::of(101.0); });
  w.strip.pass();
  EXPECT_EQ(w.form.rt_sl_inp->text(), "88");
  EXPECT_EQ(w.form.rt_en_price->text(), "Entry: 100.0");
  w.strip.rt_sl_update();
  EXPECT_TRUE(w.strip.refreshing());
  EXPECT_EQ(w.rec(i).Stop_Loss, 88);
}

// Once the last open trade has closed, neither box shows its levels, whoever holds them.
TEST(RecentTradeStrip, NoLevelIsShownOnceTheLastTradeHasClosed) {
  for (const char* terminal : {"SL", "Target", "Both", "None"}) {
    SCOPED_TRACE(terminal);
    StripWorld w(false, terminal);
    TradeRecord r = w.option();
    r.Target = 120;
    const auto i = w.add(r);
    w.strip.pass();
    ASSERT_EQ(w.form.rt_tr_inp->text(), "120.0");
    ASSERT_EQ(w.form.rt_sl_inp->text(), "90.0");
    w.s().dff.update(i, [](TradeRecord& rec) { rec.status = STATUS_FINISHED; });
    w.s().g.write([](ProcessData& d) { d.open_order = 0; });
    w.strip.pass();
    EXPECT_EQ(w.form.rt_tr_inp->text(), "");
    EXPECT_EQ(w.form.rt_sl_inp->text(), "");
  }
}

TEST(RecentTradeStrip, StepsAndAppliesOnTheNewestOpenTrade) {
  StripWorld w(true);
  TradeRecord older = w.option();
  const auto o = w.add(older);
  TradeRecord r = w.option();
  r.Target = 101.25;
  r.Stop_Loss = 99.25;
  const auto i = w.add(r);

  w.strip.rt_add("Target");
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 102.2);  // 102.25 to the even tenth
  EXPECT_EQ(w.form.rt_tr_inp->text(), "102.2");
  w.strip.rt_add("Stop Loss");
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 100.25);  // a stop is kept as typed
  EXPECT_DOUBLE_EQ(w.rec(i).StopLossPrice, 90.2);
  EXPECT_EQ(w.rec(o).Stop_Loss, 90);
  EXPECT_TRUE(std::isnan(w.rec(o).Target));
  // Paper: the sound, nothing sent.
  ASSERT_TRUE(w.pump_until([&] { return w.player->plays == 2; }));
  EXPECT_TRUE(w.broker->calls().empty());

  // An unset level cannot be stepped.
  w.s().dff.update(i, [](TradeRecord& x) { x.Target = NaN; });
  w.form.rt_tr_inp->setText("7");
  w.strip.rt_sub("Target");
  EXPECT_TRUE(std::isnan(w.rec(i).Target));
  EXPECT_EQ(w.form.rt_tr_inp->text(), "7");
}

TEST(RecentTradeStrip, AStopNeverReachesZero) {
  StripWorld w(true);
  TradeRecord r = w.option();
  r.Stop_Loss = 1.5;
  const auto i = w.add(r);
  w.strip.pass();  // the strip shows the trade the level is typed for
  w.strip.rt_sub("Stop Loss");
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 0.5);
  w.strip.rt_sub("Stop Loss");
  EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 0.5);
  for (const char* typed : {"0", "-3", "abc", "nan", ""}) {
    w.form.rt_sl_inp->setText(typed);
    w.strip.rt_sl_update();
    EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 0.5) << typed;
  }
  w.pump(50);
  EXPECT_EQ(w.player->plays, 1);  // only the one step that applied
  EXPECT_EQ(count_of(w.folder.log("scalper_error.log"), "a stop must stay above 0"), 3u);
}

// A typed level of 0 or below is refused with a line on the window; the trade keeps its level.
TEST(RecentTradeStrip, ALevelOfZeroOrBelowIsRefusedAndSaysSo) {
  struct Case {
    bool target;
    const char* typed;
    const char* message;
  };
  const Case cases[] = {
      {true, "0", "Target must be above 0"},    {true, "-5", "Target must be above 0"},
      {true, "0.01", "Target must be above 0"},  // rounds to 0
      {false, "0", "Stoploss must be above 0"}, {false, "-3", "Stoploss must be above 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed + std::string(c.target ? " target" : " stop"));
    StripWorld w(true);
    TradeRecord r = w.option();
    r.Target = 120;
    const auto i = w.add(r);
    w.strip.pass();  // the strip shows the trade the level is typed for
    w.form.processLabel->clear();
    (c.target ? w.form.rt_tr_inp : w.form.rt_sl_inp)->setText(c.typed);
    if (c.target) {
      w.strip.rt_tr_update();
    } else {
      w.strip.rt_sl_update();
    }
    EXPECT_EQ(w.form.processLabel->text().toStdString(), c.message);
    EXPECT_DOUBLE_EQ(w.rec(i).Target, 120);
    EXPECT_DOUBLE_EQ(w.rec(i).Stop_Loss, 90);
    w.pump(20);
    EXPECT_EQ(w.player->plays, 0);
    EXPECT_EQ(w.rec(i).status, STATUS_CURRENT);
  }
  // A step of the target below 0 is refused with the same line.
  StripWorld w(true);
  TradeRecord r = w.option();
  r.Target = 0.5;
  const auto i = w.add(r);
  w.strip.pass();
  w.form.processLabel->clear();
  w.strip.rt_sub("Target");
  EXPECT_EQ(w.form.processLabel->text().toStdString(), "Target must be above 0");
  EXPECT_DOUBLE_EQ(w.rec(i).Target, 0.5);
}

TEST(RecentTradeStrip, StopLossPriceFollowsTheEntrysGap) {
  struct Case {
    const char* side;
    Value sl1;
    const char* sl1_type;
    bool perc1;
    double expected;
  };
  const Case cases[] = {
      {"BUY", Value::of(2.0), "PTS", false, 198.0},  {"BUY", Value::of(2.0), "PERC(%)", false, 196.0},
      {"BUY", Value::of(""), "", true, 198.0},       {"BUY", Value::of(""), "", false, 180.0},
      {"SELL", Value::of(2.0), "PTS", false, 202.0}, {"SELL", Value::of(2.0), "PERC(%)", false, 204.0},
      {"SELL", Value::of(""), "", true, 202.0},      {"SELL", Value::of(""), "", false, 220.0},
  };
  for (const Case& c : cases) {
    StripWorld w(true);
    TradeRecord r = w.option(c.side);
    r.perc1 = c.perc1;
    r.data_dict["sl1"] = c.sl1;
    r.data_dict["sl1_type"] = Value::of(c.sl1_type);
    const auto i = w.add(r);
    w.strip.pass();  // the strip shows the trade the level is typed for
    w.form.rt_sl_inp->setText("200");
    w.strip.rt_sl_update();
    EXPECT_DOUBLE_EQ(w.rec(i).StopLossPrice, c.expected) << c.side << " " << c.sl1_type << " " << c.perc1;
  }
}

// Live: what `order_modifier` sends for each setting and what it does with the reply.
TEST(OrderModifier, ModifiesOrPlacesWhatTheSettingGivesTheBroker) {
  {
    StripWorld w(false, "None");
    const auto i = w.add(w.option());
    w.strip.pass();  // the strip shows the trade the level is typed for
    w.form.rt_sl_inp->setText("95");
    w.strip.rt_sl_update();
    w.pump(50);
    EXPECT_EQ(w.rec(i).Stop_Loss, 95);
    EXPECT_TRUE(w.broker->calls().empty());
  }
  StripWorld w(false, "SL");
  TradeRecord r = w.option();
  r.sl_order = "S1";
  r.Target = 120;
  const auto i = w.add(r);
  w.strip.pass();  // the strip shows the trade the level is typed for
  w.form.rt_sl_inp->setText("95");
  w.strip.rt_sl_update();
  ASSERT_TRUE(w.pump_until([&] { return w.player->plays == 1; }));
  auto mods = w.broker->calls("modify");
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(arg_of(mods[0], "OrderNO"), "S1");
  EXPECT_EQ(arg_of(mods[0], "OrderType"), "STOPLIMIT");
  EXPECT_EQ(arg_of(mods[0], "Advance"), "STOPLOSS");
  EXPECT_EQ(arg_of(mods[0], "Trigger"), "95.0");
  EXPECT_EQ(arg_of(mods[0], "Price"), "85.5");
  EXPECT_EQ(arg_of(mods[0], "OrderSide"), "S");
  EXPECT_EQ(arg_of(mods[0], "Quantity"), "50");
  EXPECT_EQ(arg_of(mods[0], "Tag"), "avw");
  EXPECT_EQ(arg_of(mods[0], "ProductType"), "I");
  EXPECT_NE(w.folder.log("orderlog.log").find("MAIN order EDIT WINDOW modified S1"), std::string::npos);
  // The target stays in the terminal with "SL".
  w.form.rt_tr_inp->setText("125");
  w.strip.rt_tr_update();
  w.pump(50);
  EXPECT_EQ(w.rec(i).Target, 125);
  EXPECT_EQ(w.broker->calls().size(), 1u);

  // Without a resting stop a new one is placed and its number kept.
  w.s().dff.update(i, [](TradeRecord& x) {
    x.sl_order.clear();
    x.sl_check = false;
  });
  w.form.rt_sl_inp->setText("96");
  w.strip.rt_sl_update();
  ASSERT_TRUE(w.pump_until([&] { return w.player->plays == 2; }));
  EXPECT_EQ(w.rec(i).sl_order, "N1");
  EXPECT_TRUE(w.rec(i).sl_check);
  EXPECT_NE(w.folder.log("orderlog.log").find("sl_order order placed EDIT WINDOW N1"), std::string::npos);
}

TEST(OrderModifier, ARefusalIsReportedAndNeverWrittenUpAsDone) {
  StripWorld w(false, "SL");
  TradeRecord r = w.option();
  r.sl_order = "S1";
  const auto i = w.add(r);
  w.strip.pass();  // the strip shows the trade the level is typed for
  w.broker->script("modify", Answer::with({{"stat", "Not Ok"}, {"status", "Not Ok"}}));
  w.form.rt_sl_inp->setText("95");
  w.strip.rt_sl_update();
  ASSERT_TRUE(w.pump_until([&] { return w.form.processLabel->text() == "!!! order modify failed !!!"; }));
  EXPECT_EQ(w.player->plays, 0);
  EXPECT_EQ(w.rec(i).Stop_Loss, 95);  // the record keeps the new level
  EXPECT_EQ(w.folder.log("orderlog.log").find("modified"), std::string::npos);
  EXPECT_NE(w.folder.log("scalper_error.log").find("Modifier Error S1"), std::string::npos);

  // A refused placement stores nothing, so the next apply places again.
  w.s().dff.update(i, [](TradeRecord& x) { x.sl_order.clear(); });
  w.broker->script("place", Answer::refused());
  w.form.processLabel->clear();
  w.form.rt_sl_inp->setText("94");
  w.strip.rt_sl_update();
  ASSERT_TRUE(w.pump_until([&] { return !w.form.processLabel->text().isEmpty(); }));
  EXPECT_EQ(w.form.processLabel->text(), "!!! order modify failed !!!");
  EXPECT_TRUE(w.rec(i).sl_order.empty());
  w.form.rt_sl_inp->setText("93");
  w.strip.rt_sl_update();
  ASSERT_TRUE(w.pump_until([&] { return w.player->plays == 1; }));
  EXPECT_EQ(w.broker->calls("place").size(), 2u);
  EXPECT_EQ(w.rec(i).sl_order, "N1");
}

// A resting stop whose placement may have reached the broker is never placed a second time: the
// record keeps the doubt, the window says so, and a later apply sends nothing.
TEST(OrderModifier, APlacementOfUnknownFateIsNeverPlacedAgain) {
  for (const fakes::LostAnswer lost : fakes::LOST_ANSWERS) {
    SCOPED_TRACE(fakes::to_string(lost));
    ExitsWorld w(false, "SL", "AngelOne");
    ui::RecentTradeStrip strip(w.form, w.s(), *w.engine, w.player);
    w.s().g.write([](ProcessData& d) { d.open_order = 1; });
    LiveAngel live("T1", 100.0);
    w.engine->set_broker(live.broker, live.headers);
    const auto i = w.add(w.option());
    strip.pass();  // the strip shows the trade the level is typed for
    const std::string place = "/rest/secure/angelbroking/order/v1/placeOrder";
    live.fake.lose_next_order_answer(lost);
    w.form.processLabel->clear();
    w.form.rt_sl_inp->setText("95");
    strip.rt_sl_update();
    ASSERT_TRUE(w.pump_until([&] { return !w.form.processLabel->text().isEmpty(); }));
    EXPECT_EQ(w.form.processLabel->text(), MODIFY_UNKNOWN);
    EXPECT_EQ(live.fake.recorder().count("POST", place), 1);
    EXPECT_TRUE(w.rec(i).sl_unknown);
    EXPECT_TRUE(w.rec(i).sl_order.empty());
    EXPECT_EQ(w.banner(), "!! ORDER STATUS UNKNOWN - NIFTY 22500 CE check the broker's order book !!");
    EXPECT_EQ(w.player->plays, 0);
    EXPECT_EQ(w.folder.log("orderlog.log").find("placed"), std::string::npos);

    // Neither a later apply nor the trade's monitor arming it places another stop.
    w.form.processLabel->clear();
    w.form.rt_sl_inp->setText("94");
    strip.rt_sl_update();
    ASSERT_TRUE(w.pump_until([&] { return !w.form.processLabel->text().isEmpty() || w.player->plays > 0; }));
    EXPECT_EQ(live.fake.recorder().count("POST", place), 1);
    EXPECT_EQ(w.form.processLabel->text(), MODIFY_UNKNOWN);
    EXPECT_EQ(w.rec(i).Stop_Loss, 94);
    w.s().dff.update(i, [](TradeRecord& r) { r.sl_check = false; });
    w.price("T1", 100);
    auto watch = w.watch(i);
    EXPECT_EQ(w.engine->monitor_pass(watch), TradeEngine::Pass::go_on);
    EXPECT_EQ(live.fake.recorder().count("POST", place), 1);
    EXPECT_EQ(w.player->plays, 0);
  }
}

// An edit never sends a resting order that could sell a second time: none is placed while an
// exit's answer is lost, and an exit order held in the stop's place is not turned into a stop.
TEST(OrderModifier, AnEditSendsNothingOverAnExitOrderOrAnExitInDoubt) {
  struct Case {
    const char* name;
    const char* key;
    void (*setup)(TradeRecord&);
    ModifyOutcome::Kind kind;
  };
  const Case cases[] = {
      {"stop, exit in doubt", "sl_order", [](TradeRecord& r) { r.exit_unknown = true; }, ModifyOutcome::Kind::unknown},
      {"target, exit in doubt", "tr_order",
       [](TradeRecord& r) {
         r.exit_unknown = true;
         r.Target = 130;
       },
       ModifyOutcome::Kind::unknown},
      {"stop over an exit order", "sl_order",
       [](TradeRecord& r) {
         r.sl_order = "E1";
         r.sl_exit = true;
       },
       ModifyOutcome::Kind::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineWorld w(false, "Both");
    TradeRecord r = w.option();
    c.setup(r);
    const auto i = w.add(r);
    const ModifyOutcome out = order_modifier(w.s(), *w.engine, w.player.get(), i, c.key, ModifierMember::edit_window);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_NE(modify_message(out), nullptr);
    EXPECT_TRUE(w.broker->calls().empty()) << w.broker->sequence();
    EXPECT_EQ(w.rec(i).sl_order, r.sl_order);
    EXPECT_TRUE(w.rec(i).tr_order.empty());
    EXPECT_EQ(w.player->plays, 0);
  }
}

// A placement that takes a while at the broker, so that the other party comes in meanwhile.
class SlowPlacing final : public LegacyBroker {
 public:
  explicit SlowPlacing(std::shared_ptr<ScriptedBroker> inner) : inner_(std::move(inner)) {}
  std::atomic<int> placing{0};
  std::string name() const override { return inner_->name(); }
  nlohmann::json login(const Args& a) override { return inner_->login(a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override {
    ++placing;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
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

TEST(OrderModifier, AnEditRacingTheArmingOfARemainderLeavesOneRestingStop) {
  for (const bool monitor_first : {true, false}) {
    EngineWorld w(false, "SL");
    auto slow = std::make_shared<SlowPlacing>(w.broker);
    w.engine->set_broker(slow, {{"Authorization", "Bearer t"}});
    w.price("T1", 100);
    const auto i = w.add(w.option("BUY", false));
    auto edit = [&] {
      w.s().dff.update(i, [](TradeRecord& r) {
        r.Stop_Loss = 95;
        r.StopLossPrice = 85.5;
      });
      return order_modifier(w.s(), *w.engine, w.player.get(), i, "sl_order", ModifierMember::edit_window);
    };
    ModifyOutcome out;
    if (monitor_first) {
      ASSERT_TRUE(w.engine->start_monitor(i));
      ASSERT_TRUE(w.eventually([&] { return slow->placing == 1; }));
      out = edit();  // comes in while the monitor's stop is on its way
      EXPECT_EQ(out.kind, ModifyOutcome::Kind::modified);
    } else {
      std::thread t([&] { out = edit(); });
      ASSERT_TRUE(w.eventually([&] { return slow->placing == 1; }));
      ASSERT_TRUE(w.engine->start_monitor(i));  // arms while the edit's stop is on its way
      t.join();
      EXPECT_EQ(out.kind, ModifyOutcome::Kind::placed);
    }
    ASSERT_TRUE(w.eventually([&] { return w.rec(i).sl_check && !w.rec(i).sl_order.empty(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a few more monitor passes
    w.engine.reset();                                            // joins the monitor
    EXPECT_EQ(w.broker->calls("place").size(), 1u) << monitor_first << ": " << w.broker->sequence();
    EXPECT_EQ(w.rec(i).sl_order, "N1");
  }
}

TEST(OrderModifier, ALiveEditMovesTheRestingStopAtTheLoopbackBroker) {
  ExitsWorld w(false, "SL", "AngelOne");
  LiveAngel live("T1", 100.0);
  auto& market = live.market;
  w.engine->set_broker(live.broker, live.headers);
  w.price("T1", 100);
  const auto i = w.add(w.option("BUY", false));
  auto watch = w.watch(i);
  ASSERT_EQ(w.engine->monitor_pass(watch), TradeEngine::Pass::go_on);
  ASSERT_EQ(market->orders().size(), 1u);
  ASSERT_EQ(market->orders()[0].trigger, 90);

  auto* edit = new ui::EditWindow(w.s(), *w.engine, w.player, i);
  QPointer<ui::EditWindow> alive(edit);
  edit->setAttribute(Qt::WA_DeleteOnClose);
  edit->show();
  edit->form().sl->setText("95");
  edit->form().sl_pts_mtm->setCurrentText("ABSOLUTE");
  edit->action_clicked();
  EXPECT_EQ(edit->form().label_update->text(), "Stoploss Updated");
  ASSERT_TRUE(w.pump_until([&] { return market->orders()[0].trigger == 95; }));
  EXPECT_DOUBLE_EQ(market->orders()[0].price, 85.5);
  EXPECT_EQ(market->orders()[0].status, "trigger pending");
  EXPECT_EQ(market->orders().size(), 1u);
  ASSERT_TRUE(w.pump_until([&] { return w.player->plays == 1; }));
  EXPECT_NE(w.folder.log("orderlog.log").find("order EDIT WINDOW modified " + w.rec(i).sl_order), std::string::npos);
  // The window closes itself a second after a completed update.
  ASSERT_TRUE(w.pump_until([&] { return alive.isNull(); }, 5000));
}

}  // namespace
}  // namespace velmora::standalone::test
