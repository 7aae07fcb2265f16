// The terminal's Automation view over a paper tool service of the kit: legs opened through the
// engine in the paper book, rules saved through the form and listed below it.

#include "kit.h"
#include "qt_wait.h"

#include "automation/service.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "ui/theme.h"
#include "ui/wendrel/automation_view.h"
#include "ui/wendrel/common.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

namespace velmora::runtime_kit {
namespace {

using engine::Json;
using ui::wendrel::AutomationView;
using ui::wendrel::ChoiceGrid;

const marketdata::Date MONTHLY{std::chrono::year(2030), std::chrono::month(1), std::chrono::day(31)};

QString plain(const QString& rich) {
  QTextDocument doc;
  doc.setHtml(rich);
  return doc.toPlainText();
}

class AutomationViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = std::shared_ptr<runtime::WendrelService>(kit.service());
    ASSERT_EQ(svc->sync_accounts(), std::vector<std::string>{DHAN});
    svc->set_selected_keys({DHAN});
    view = std::make_unique<AutomationView>(svc);
    view->resize(1200, 900);
    view->show();
    view->on_show();
  }
  // A worker shares the service; it must be done before the kit under the service goes.
  void TearDown() override {
    if (view) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return !view->busy(); }, 10000));
    }
    view.reset();
    svc.reset();
  }

  // A NIFTY option of the monthly expiry, bought through the engine in the paper book.
  std::string open_leg(double strike, const std::string& right = "CE") {
    const auto* c = svc->engine().account(DHAN)->master->contract("NIFTY", MONTHLY, strike, right);
    EXPECT_TRUE(c) << strike << right;
    if (!c) return {};
    kit.tick(DHAN, c->exchange, c->token, 120.0);
    engine::EntryIntent intent;
    intent.contract = *c;
    intent.direction = "buy";
    intent.lots = 1;
    intent.settle_wait_s = 0.2;
    const auto placed = svc->engine().place(intent, std::vector<std::string>{DHAN}, "paper");
    if (placed.size() != 1 || !placed[0].ok || !placed[0].trade) {
      ADD_FAILURE() << "entry refused";
      return {};
    }
    const std::string id = placed[0].trade->id;
    EXPECT_TRUE(eventually([&] {
      auto t = svc->trade(id);
      return t && t->status == "open";
    }));
    view->refresh();
    return id;
  }

  void choose(ChoiceGrid* grid, const char* id) {
    const int index = grid->findData(QString::fromLatin1(id));
    ASSERT_GT(index, 0) << id;
    grid->setCurrentIndex(index);
  }
  QLineEdit* box(const std::string& key) { return qobject_cast<QLineEdit*>(view->condition_input(key)); }
  QComboBox* combo(const std::string& key) { return qobject_cast<QComboBox*>(view->condition_input(key)); }

  // "When NIFTY is at or above <level>", exit, on the given legs.
  void level_exit_rule(const std::vector<std::string>& legs, const QString& level) {
    choose(view->condition_grid, "underlying_level");
    ASSERT_TRUE(box("level"));
    box("level")->setText(level);
    for (const auto& id : legs) {
      ASSERT_TRUE(view->leg_check(id)) << id;
      view->leg_check(id)->setChecked(true);
    }
    choose(view->action_grid, "exit");
  }

  Kit kit;
  std::shared_ptr<runtime::WendrelService> svc;
  std::unique_ptr<AutomationView> view;
};

TEST_F(AutomationViewTest, ARuleMadeFromTheBoxesIsSavedOnAWorkerAndHeadsTheTable) {
  // Nothing to watch yet: the note, and no way to save.
  ASSERT_TRUE(view->no_legs_note);
  EXPECT_TRUE(view->no_legs_note->text().startsWith("Open a position first"));
  EXPECT_TRUE(view->empty_label->isVisible());
  EXPECT_FALSE(view->save_btn->isEnabled());

  kit.tick(DHAN, "NSE", "13", 24000.0);  // the index, below the level
  const std::string leg = open_leg(24000);
  ASSERT_TRUE(view->leg_check(leg));
  EXPECT_EQ(view->leg_check(leg)->text(), "24000 CE (1100001)   BUY  x75");

  level_exit_rule({leg}, "24,500");  // digit grouping reads as the number
  EXPECT_EQ(combo("symbol")->currentText(), "NIFTY");
  const QString said = "When NIFTY is at or above 24,500.00 \u2192 24000 CE (1100001) \u2192 Exit";
  EXPECT_EQ(plain(view->sentence->text()), said);
  EXPECT_TRUE(view->problem->text().isEmpty());
  ASSERT_TRUE(view->save_btn->isEnabled());

  view->save_btn->click();
  // The create runs on a worker: its answer needs the GUI thread's event loop to land.
  EXPECT_TRUE(view->saving());
  EXPECT_FALSE(view->save_btn->isEnabled());
  view->save_btn->click();  // ignored while the first one runs
  VL_TRY_VERIFY(!view->saving());

  const auto rules = svc->automation().rules("paper");
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].condition.value("level", 0.0), 24500.0);

  // The form is empty again; the new rule heads the table.
  EXPECT_TRUE(view->condition_grid->currentData().isEmpty());
  EXPECT_TRUE(view->action_grid->currentData().isEmpty());
  EXPECT_FALSE(view->leg_check(leg)->isChecked());
  EXPECT_TRUE(view->sentence->text().isEmpty());
  EXPECT_FALSE(view->save_btn->isEnabled());
  ASSERT_EQ(view->rule_ids(), std::vector<std::string>{rules[0].id});
  auto* t = view->rules_table;
  EXPECT_TRUE(t->isVisible());
  EXPECT_EQ(t->item(0, 0)->text(), "Waiting");
  EXPECT_EQ(t->item(0, 1)->text(), said);
  EXPECT_EQ(t->item(0, 2)->text(), "24000 CE (1100001)");
  EXPECT_EQ(t->item(0, 3)->text(), "0");
  EXPECT_EQ(t->item(0, 4)->text(), said);
  EXPECT_EQ(view->rules_panel->subtitle->text(), "\u00b7 Forward Testing");
  EXPECT_EQ(view->rules_panel->figure_value->text(), "1 watching");
}

// Save rule stays where the pointer found it: neither the sentence appearing as the form completes
// nor a refusal written beside the button moves it.
TEST_F(AutomationViewTest, SaveRuleStaysPutWhileTheSentenceAndTheProblemAppear) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string leg = open_leg(24000);
  const auto where = [&] {
    QCoreApplication::processEvents();
    return view->save_btn->mapTo(view.get(), QPoint(0, 0));
  };
  // A first rule saved empties the form; the next one is built in the emptied form.
  level_exit_rule({leg}, QStringLiteral("24500"));
  view->save_btn->click();
  VL_TRY_VERIFY(!view->saving());
  ASSERT_EQ(svc->automation().rules("paper").size(), 1u);
  choose(view->condition_grid, "underlying_level");
  ASSERT_TRUE(box("level"));
  box("level")->setText(QStringLiteral("24500"));
  view->leg_check(leg)->setChecked(true);
  const QPoint before = where();
  EXPECT_TRUE(view->sentence->text().isEmpty());
  choose(view->action_grid, "exit");
  ASSERT_FALSE(view->sentence->text().isEmpty());
  EXPECT_EQ(where(), before) << "the sentence appearing";
  kit.tick(DHAN, "NSE", "13", 24600.0);
  view->save_btn->click();  // the level is already reached: refused, the reason beside the button
  VL_TRY_VERIFY(!view->saving());
  ASSERT_FALSE(view->problem->text().isEmpty());
  EXPECT_EQ(where(), before) << "the refusal appearing";
}

TEST_F(AutomationViewTest, ALevelAlreadyReachedIsRefusedAndTheFormKept) {
  kit.tick(DHAN, "NSE", "13", 24600.0);
  const std::string leg = open_leg(24000);
  level_exit_rule({leg}, "24500");
  ASSERT_TRUE(view->save_btn->isEnabled());
  view->save_btn->click();
  VL_TRY_VERIFY(!view->saving());
  EXPECT_TRUE(view->problem->text().startsWith("That is already true right now ("))
      << view->problem->text().toStdString();
  EXPECT_TRUE(view->problem->text().endsWith("). Choose a level the market has not reached yet."));
  EXPECT_EQ(box("level")->text(), "24500");
  EXPECT_TRUE(view->leg_check(leg)->isChecked());
  EXPECT_TRUE(view->save_btn->isEnabled());
  EXPECT_TRUE(svc->automation().rules("paper").empty());
}

// A box holding text that is no number refuses the rule by name: no sentence, Save off, nothing
// created even when Save is pressed.
TEST_F(AutomationViewTest, ABoxThatHoldsNoNumberRefusesAndCreatesNothing) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string leg = open_leg(24000);

  struct Case {
    const char* condition;
    const char* key;
    const char* text;
    const char* problem;  // empty: accepted
  };
  const Case cases[] = {
      {"underlying_level", "level", "1k", "Level: \"1k\" is not a number."},
      {"underlying_level", "level", "24,50,0", "Level: \"24,50,0\" is not a number."},
      {"underlying_level", "level", "25,000", ""},
      {"legs_mtm", "profit", "5OO", "Profit: \"5OO\" is not a number."},
      {"legs_mtm", "loss", "1,500", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.condition) + " " + c.text);
    choose(view->condition_grid, c.condition);
    view->leg_check(leg)->setChecked(true);
    choose(view->action_grid, "exit");
    box(c.key)->setText(QString::fromUtf8(c.text));
    if (*c.problem) {
      EXPECT_EQ(view->problem->text(), QString::fromUtf8(c.problem));
      EXPECT_TRUE(view->sentence->text().isEmpty());
      EXPECT_FALSE(view->save_btn->isEnabled());
      EXPECT_TRUE(view->read_form().bad);
      view->save_btn->click();
      EXPECT_FALSE(view->saving());
    } else {
      EXPECT_TRUE(view->problem->text().isEmpty()) << view->problem->text().toStdString();
      EXPECT_TRUE(view->save_btn->isEnabled());
      EXPECT_FALSE(view->read_form().bad);
    }
    view->condition_grid->setCurrentIndex(0);
    view->leg_check(leg)->setChecked(false);
  }

  // A leg's strike change names its leg.
  choose(view->condition_grid, "underlying_level");
  box("level")->setText("25000");
  view->leg_check(leg)->setChecked(true);
  choose(view->action_grid, "shift_strike");
  ASSERT_TRUE(view->leg_box(leg));
  view->leg_box(leg)->setText("1oo");
  EXPECT_EQ(view->problem->text(), "24000 CE (1100001) points: \"1oo\" is not a number.");
  EXPECT_FALSE(view->save_btn->isEnabled());
  view->save_btn->click();
  EXPECT_FALSE(view->saving());
  EXPECT_TRUE(svc->automation().rules("paper").empty());
}

TEST_F(AutomationViewTest, HowOftenFollowsTheConditionAndTheMostFiresBox) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string leg = open_leg(24000);

  // A condition that cannot repeat puts How often back to Once and locks it.
  choose(view->condition_grid, "underlying_move");
  view->repeat_box->setCurrentIndex(1);
  EXPECT_TRUE(view->max_fires_box->isVisible());
  EXPECT_EQ(view->max_fires_box->text(), "3");
  choose(view->condition_grid, "legs_mtm");
  EXPECT_EQ(view->repeat_box->currentText(), "Once");
  EXPECT_FALSE(view->repeat_box->isEnabled());
  EXPECT_FALSE(view->max_fires_box->isVisible());

  // Clearing the chosen card empties the inputs it had.
  choose(view->condition_grid, "premium_difference");
  ASSERT_TRUE(box("points"));
  view->condition_grid->cards()[3]->click();
  EXPECT_TRUE(view->condition_grid->currentData().isEmpty());
  EXPECT_FALSE(view->condition_input("points"));

  // Market moves by points: its inputs, and an otherwise complete recurring rule.
  choose(view->condition_grid, "underlying_move");
  EXPECT_EQ(combo("symbol")->currentText(), "NIFTY");
  EXPECT_EQ(combo("direction")->currentText(), "up or down");
  ASSERT_TRUE(box("points") && box("reference_price") && view->use_current_btn);
  box("points")->setText("50");
  box("reference_price")->setText("24,000");
  view->leg_check(leg)->setChecked(true);
  choose(view->action_grid, "shift_strike");
  view->leg_box(leg)->setText("100");
  view->repeat_box->setCurrentIndex(1);

  struct Case {
    const char* text;
    std::int64_t fires;
    const char* problem;
  };
  const Case cases[] = {
      {"3", 3, ""},
      {"", 1, ""},
      {"2.7", 2, ""},
      {"60", 60, "How many times must be between 1 and 50."},
      {"x3", 1, "How many times: \"x3\" is not a number."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    view->max_fires_box->setText(QString::fromUtf8(c.text));
    EXPECT_EQ(view->read_form().max_fires, c.fires);
    EXPECT_EQ(view->problem->text(), QString::fromUtf8(c.problem));
    EXPECT_EQ(view->save_btn->isEnabled(), !*c.problem);
  }
}

TEST_F(AutomationViewTest, ShiftRowsShowWhereEachLegWouldLand) {
  kit.tick(DHAN, "NSE", "13", 24040.0);
  const std::string call = open_leg(24000, "CE");
  const std::string put = open_leg(24000, "PE");
  choose(view->condition_grid, "underlying_level");
  box("level")->setText("24500");
  view->leg_check(call)->setChecked(true);
  view->leg_check(put)->setChecked(true);
  choose(view->action_grid, "shift_strike");

  ASSERT_TRUE(view->leg_box(call) && view->leg_box(put));
  EXPECT_EQ(view->leg_box(call)->text(), "0");
  EXPECT_EQ(view->leg_box(put)->text(), "0");
  EXPECT_EQ(view->problem->text(), "Every leg is set to 0 \u2014 nothing would move.");
  EXPECT_FALSE(view->save_btn->isEnabled());

  view->leg_box(call)->setText("100");
  VL_TRY_COMPARE(view->landing_note(call)->text(), QString("\u2192 24100 CE"));
  VL_TRY_COMPARE(view->landing_note(put)->text(), QString("\u2192 24000 PE  (already there)"));
  EXPECT_TRUE(view->save_btn->isEnabled());

  view->basis_box->setCurrentIndex(1);  // from ATM when it fires
  EXPECT_EQ(view->landing_note(call)->text(), "\u2192 ATM +100 when it fires");
  EXPECT_EQ(view->landing_note(put)->text(), "\u2192 ATM +0 when it fires");
  EXPECT_TRUE(view->save_btn->isEnabled());
  // A preview still running when the basis changed does not overwrite the ATM notes.
  VL_TRY_VERIFY(!view->previewing());
  EXPECT_EQ(view->landing_note(call)->text(), "\u2192 ATM +100 when it fires");

  // Closest premium: rows start empty with no note; a typed premium lands on the strike whose live
  // premium is nearest (24000 CE trades at 120, 24050 CE at 110).
  const auto* c24050 = svc->engine().account(DHAN)->master->contract("NIFTY", MONTHLY, 24050, "CE");
  ASSERT_TRUE(c24050);
  kit.tick(DHAN, c24050->exchange, c24050->token, 110.0);
  choose(view->action_grid, "shift_premium");
  ASSERT_TRUE(view->leg_box(call));
  EXPECT_TRUE(view->leg_box(call)->text().isEmpty());
  EXPECT_TRUE(view->landing_note(call)->text().isEmpty());
  EXPECT_EQ(view->problem->text(), "Type the closest premium for 24000 CE (1100001).");
  view->leg_box(call)->setText("118");
  VL_TRY_COMPARE(view->landing_note(call)->text(), QString("\u2192 24000 CE  (already there)"));
  view->leg_box(call)->setText("105");
  VL_TRY_COMPARE(view->landing_note(call)->text(), QString("\u2192 24050 CE"));
  EXPECT_TRUE(view->landing_note(put)->text().isEmpty());

  // Match premiums needs one CE and one PE: two calls are refused.
  const std::string second_call = open_leg(24100, "CE");
  view->leg_check(put)->setChecked(false);
  view->leg_check(second_call)->setChecked(true);
  choose(view->action_grid, "match_premium");
  EXPECT_EQ(view->problem->text(), "Match premiums needs one CE and one PE.");
}

TEST_F(AutomationViewTest, UseCurrentFillsTheLivePriceOnlyWhenThereIsOne) {
  choose(view->condition_grid, "underlying_move");
  view->use_current_btn->click();
  VL_TRY_VERIFY(!view->reading_price());
  EXPECT_TRUE(box("reference_price")->text().isEmpty());

  kit.tick(DHAN, "NSE", "13", 24012.56);
  view->use_current_btn->click();
  VL_TRY_VERIFY(!view->reading_price());
  EXPECT_EQ(box("reference_price")->text(), "24012.6");  // six significant digits
}

// Symbols and client ids reach the rich-text sentence as text, never as markup.
TEST_F(AutomationViewTest, TheSentenceEscapesSymbolsAndClientIds) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = svc->app_type();
  t.account_key = DHAN;
  t.broker = "Dhan";
  t.client_id = "<i>1100001</i>";
  t.mode = "paper";
  t.symbol = "<b>NIFTY</b>";
  t.exchange = "NSE";
  t.token = "999999";
  t.direction = "sell";
  t.quantity = 75;
  t.product_type = "MIS";
  t.status = "open";
  t.open_quantity = 75;
  t.entry_price = 100.0;
  t.opened_at = engine::iso_local(kit.clock.now());
  svc->ledger().save_trade(seed_key(), t);
  view->refresh();

  ASSERT_TRUE(view->leg_check(t.id));
  EXPECT_EQ(view->leg_check(t.id)->text(), "<b>NIFTY</b> (<i>1100001</i>)   SELL  x75");
  choose(view->condition_grid, "legs_mtm");
  box("profit")->setText("500");
  view->leg_check(t.id)->setChecked(true);
  choose(view->action_grid, "exit");

  const QString rich = view->sentence->text();
  EXPECT_TRUE(rich.startsWith("<b>"));
  EXPECT_TRUE(rich.contains("&lt;b&gt;NIFTY&lt;/b&gt; (&lt;i&gt;1100001&lt;/i&gt;)")) << rich.toStdString();
  EXPECT_EQ(plain(rich), QString("When the P&L of these legs reaches profit \u20b9500.00 \u2192 <b>NIFTY</b> "
                                 "(<i>1100001</i>) \u2192 Exit"));
}

// Long answers take the spare width and no more: every row's Delete stays in view,
// with no sideways scrolling to reach it.
TEST_F(AutomationViewTest, EveryDeleteIsInViewBesideALongRule) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string a = open_leg(24000);
  const std::string b = open_leg(24100);
  svc->automation().create("paper", Json{{"type", "legs_mtm"}, {"profit", 1.0}, {"loss", 612.0}}, {a, b},
                           Json{{"type", "exit"}});
  view->refresh();
  ASSERT_EQ(view->rules_table->rowCount(), 1);
  for (const int width : {1890, 1470}) {  // full screen, and the window at its default size
    SCOPED_TRACE(width);
    view->resize(width, 900);
    QCoreApplication::processEvents();
    QTableWidget* t = view->rules_table;
    const QRect cell = t->visualRect(t->model()->index(0, t->columnCount() - 1));
    EXPECT_GE(cell.left(), 0);
    EXPECT_LE(cell.right(), t->viewport()->width());
    EXPECT_EQ(t->horizontalScrollBar()->maximum(), 0);
  }
}

TEST_F(AutomationViewTest, DeleteRemovesItsRowAtOnceAndARefreshKeepsTheButtons) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string a = open_leg(24000);
  const std::string b = open_leg(24100);
  const auto first = svc->automation().create(
      "paper", Json{{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 24500}}, {a},
      Json{{"type", "exit"}});
  const auto second = svc->automation().create(
      "paper", Json{{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "lte"}, {"level", 23500}}, {b},
      Json{{"type", "exit"}});
  view->refresh();
  ASSERT_EQ(view->rule_ids(), (std::vector<std::string>{second.id, first.id}));  // newest first
  QPushButton* top = view->delete_button(0);
  QPushButton* below = view->delete_button(1);
  ASSERT_TRUE(top && below);
  EXPECT_EQ(top->toolTip(), "There is no edit: delete this rule and add it again.");

  // Nothing changed shape: the same buttons stay under the pointer, also across the timer's refresh.
  kit.tick(DHAN, "NSE", "13", 24010.0);
  view->refresh();
  EXPECT_EQ(view->delete_button(0), top);
  EXPECT_EQ(view->delete_button(1), below);

  top->click();
  EXPECT_EQ(view->rule_ids(), std::vector<std::string>{first.id});
  EXPECT_EQ(view->rules_table->rowCount(), 1);
  const auto left = svc->automation().rules("paper");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, first.id);

  view->delete_button(0)->click();
  EXPECT_TRUE(view->rule_ids().empty());
  EXPECT_TRUE(view->empty_label->isVisible());
  EXPECT_FALSE(view->rules_table->isVisible());
  EXPECT_TRUE(view->rules_panel->figure_value->text().isEmpty());
}

// Today's rules of the book, each status in its word and colour; the figure counts the ones still
// watching, and a rule of an earlier day is not listed.
TEST_F(AutomationViewTest, TheTableListsTodaysRulesWithTheirStatus) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string leg = open_leg(24000);
  const auto legs = svc->automation().legs_for({leg}, "paper");
  const std::string today = engine::iso_local(kit.clock.now());
  struct Case {
    const char* status;
    const char* word;
    QString colour;
  };
  const std::vector<Case> cases = {
      {"waiting", "Waiting", ui::wendrel::INDIGO}, {"firing", "Firing\u2026", ui::wendrel::AMBER_TXT},
      {"done", "Done", ui::wendrel::EMERALD},      {"cancelled", "Cancelled", ui::theme::MUTED},
      {"failed", "Failed", ui::wendrel::ROSE},     {"paused_for_review", "Paused_for_review", ui::theme::TEXT},
  };
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto r = automation::AutomationRule::make();
    r.mode = "paper";
    r.status = cases[i].status;
    r.condition = Json{{"type", "premium_change"}, {"direction", "up"}, {"value", 10}, {"unit", "pts"}};
    r.legs = legs;
    r.action = Json{{"type", "shift_strike"}, {"basis", "current"}, {"offsets", {{leg, 100}}}};
    r.recurring = i == 0;
    r.max_fires = 3;
    r.fired_count = i == 0 ? 1 : 0;
    r.created_at = today.substr(0, 11) + "09:0" + std::to_string(i) + ":00.000";
    r.message = i == 0 ? "Shifted 24000 CE \u2192 24100 CE." : "";
    svc->automation().store().insert(r);
    ids.insert(ids.begin(), r.id);  // newest first
  }
  auto old = automation::AutomationRule::make();
  old.mode = "paper";
  old.status = "done";
  old.condition = Json{{"type", "legs_mtm"}, {"profit", 500}};
  old.legs = legs;
  old.action = Json{{"type", "exit"}};
  old.created_at = engine::iso_local(kit.clock.now() - std::chrono::hours(24));
  svc->automation().store().insert(old);

  view->refresh();
  ASSERT_EQ(view->rule_ids(), ids);
  auto* t = view->rules_table;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int row = static_cast<int>(cases.size() - 1 - i);
    SCOPED_TRACE(cases[i].status);
    EXPECT_EQ(t->item(row, 0)->text(), QString::fromUtf8(cases[i].word));
    EXPECT_EQ(t->item(row, 0)->foreground().color(), QColor(cases[i].colour));
  }
  const int recurring = static_cast<int>(cases.size() - 1);
  EXPECT_EQ(t->item(recurring, 3)->text(), "1 / 3");
  EXPECT_EQ(t->item(recurring, 4)->text(), "Shifted 24000 CE \u2192 24100 CE.");
  EXPECT_EQ(t->item(0, 3)->text(), "0");
  EXPECT_EQ(view->rules_panel->figure_value->text(), "2 watching");
}

TEST_F(AutomationViewTest, ATickedLegThatClosesElsewhereLeavesTheRule) {
  kit.tick(DHAN, "NSE", "13", 24000.0);
  const std::string a = open_leg(24000);
  const std::string b = open_leg(24100);
  level_exit_rule({a, b}, "24500");
  QCheckBox* kept = view->leg_check(b);
  ASSERT_EQ(view->read_form().legs, (std::vector<std::string>{a, b}));

  svc->ledger().update_trade(seed_key(), a, [](engine::Trade& t) {
    t.status = "closed";
    t.open_quantity = 0;
  });
  view->refresh();
  EXPECT_EQ(view->listed_legs(), std::vector<std::string>{b});
  EXPECT_EQ(view->read_form().legs, std::vector<std::string>{b});
  EXPECT_TRUE(view->leg_check(b)->isChecked());
  EXPECT_NE(plain(view->sentence->text()).indexOf("24100 CE"), -1);
  EXPECT_EQ(plain(view->sentence->text()).indexOf("24000 CE"), -1);
  // The same list again rebuilds nothing.
  kept = view->leg_check(b);
  view->refresh();
  EXPECT_EQ(view->leg_check(b), kept);
}

TEST_F(AutomationViewTest, TheRefreshTimerRunsOnlyWhileTheViewIsShown) {
  EXPECT_TRUE(view->timer->isActive());
  view->hide();
  EXPECT_FALSE(view->timer->isActive());
  view->show();
  view->on_show();
  EXPECT_TRUE(view->timer->isActive());
  view->shutdown();
  EXPECT_FALSE(view->timer->isActive());
  view->hide();
  view->show();
  view->on_show();
  EXPECT_FALSE(view->timer->isActive());

  // A view built and never shown never starts it.
  AutomationView hidden(svc);
  hidden.on_show();
  EXPECT_FALSE(hidden.timer->isActive());
}

TEST(ChoiceGridTest, AnswersLikeAComboBoxAndClearsOnASecondClick) {
  ChoiceGrid grid({{"a", "A", "first"}, {"b", "B", "second"}, {"c", "C", "third"}, {"d", "D", "fourth"}}, 3);
  std::vector<QString> heard;
  QObject::connect(&grid, &ChoiceGrid::changed, [&](const QString& id) { heard.push_back(id); });
  EXPECT_EQ(grid.count(), 5);
  EXPECT_EQ(grid.itemData(0), "");
  EXPECT_EQ(grid.itemData(2), "b");
  EXPECT_EQ(grid.itemData(5), "");
  EXPECT_EQ(grid.findData("d"), 4);
  EXPECT_EQ(grid.findData("z"), -1);

  grid.cards()[2]->click();
  EXPECT_EQ(grid.currentData(), "c");
  EXPECT_TRUE(grid.cards()[2]->isChecked());
  grid.cards()[2]->click();  // the chosen card again clears it
  EXPECT_EQ(grid.currentData(), "");
  EXPECT_FALSE(grid.cards()[2]->isChecked());
  grid.setCurrentIndex(1);
  grid.setCurrentIndex(1);  // already so: nothing
  grid.setCurrentIndex(9);  // out of range clears
  EXPECT_EQ(heard, (std::vector<QString>{"c", "", "a", ""}));
}

}  // namespace
}  // namespace velmora::runtime_kit
