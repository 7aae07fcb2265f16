// The scalper's exits of a leg whose earlier order may still land (one question, and the exit only
// on Yes), Exit Selected past a leg whose exit already works, a cancel that met a fill, and the
// late order's news taking the place of its "not confirmed" notice.

#include "window_fixture.h"

#include "box_answers.h"
#include "held_leg.h"
#include "leg_alarm_cases.h"

#include "ui/held_exit.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/screen.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::BookPanel;
using ui_test::BoxAnswers;
using ui_test::hold_for_position_check;

class PintrelHeldExit : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    svc->set_selected_keys({DHAN});
    book = host_page(new BookPanel(svc, [this](const QString& e) { sounds << e; }));
    QObject::connect(book, &BookPanel::acted, [this](const QString& t) { said.acted << t; });
    QObject::connect(book, &BookPanel::failed, [this](const QString& t) { said.failed << t; });
  }
  int row_of(const std::string& id) const {
    const auto& k = book->keys();
    const auto it = std::find(k.begin(), k.end(), id);
    return it == k.end() ? -1 : static_cast<int>(it - k.begin());
  }
  void tick_only(const std::string& id) {
    book->check_all->setChecked(false);
    book->tick_box(id)->setChecked(true);
  }
  void idle() { VL_TRY_VERIFY(book->running() == 0); }

  BookPanel* book = nullptr;
  Said said;
  QStringList sounds;
};

// Every exit press of the book over a held leg: one question naming the leg and the order that may
// still land; No sends nothing and says so, Yes sends that exit once.
TEST_F(PintrelHeldExit, EachExitOfTheBookAsksOnceAndSendsOnlyOnYes) {
  struct Case {
    const char* press;
    bool yes;
    const char* sent;
  };
  const Case cases[] = {
      {"row Exit", false, ""},        {"row Exit", true, "Exit sent."},
      {"row Half Exit", false, ""},   {"row Half Exit", true, "Half exit sent."},
      {"Half Exit", false, ""},       {"Half Exit", true, "Half exit sent."},
      {"Exit Selected", false, ""},   {"Exit Selected", true, "Exit sent for 1 position(s)."},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.press) + (c.yes ? " / Yes" : " / No"));
    const auto legs = enter(25'000, "CE");
    ASSERT_EQ(legs.size(), 1u);
    const std::string id = legs[0].id;
    const std::string ref = "VL-LOST-" + std::to_string(++n);
    hold_for_position_check(svc->ledger(), id, ref);
    book->refresh();
    ASSERT_GE(row_of(id), 0);
    said = {};
    sounds.clear();
    BoxAnswers answers(c.yes);
    const std::string press = c.press;
    if (press == "row Exit") book->button_at(row_of(id), BookPanel::FIRST_ACTION)->click();
    if (press == "row Half Exit") book->button_at(row_of(id), BookPanel::FIRST_ACTION + 1)->click();
    if (press == "Half Exit") {
      tick_only(id);
      book->half_btn->click();
    }
    if (press == "Exit Selected") {
      tick_only(id);
      book->exit_selected_btn->click();
    }
    idle();
    ASSERT_EQ(answers.texts.size(), 1);
    const QString name = ui::display_symbol(legs[0]);
    EXPECT_TRUE(answers.texts[0].contains(name)) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(QString::fromStdString(ref))) << answers.texts[0].toStdString();
    if (c.yes) {
      EXPECT_FALSE(svc->trade(id)->is_open());
      EXPECT_EQ(said.acted, QStringList{QString::fromLatin1(c.sent)});
      EXPECT_TRUE(said.failed.isEmpty()) << said.failed.join("|").toStdString();
      EXPECT_EQ(sounds, QStringList{"exit"});
    } else {
      EXPECT_TRUE(svc->trade(id)->is_open());
      EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
      EXPECT_EQ(said.failed, QStringList{ui::held_exit_declined({{name, {}, {}}})});
      EXPECT_TRUE(sounds.isEmpty());
      ASSERT_TRUE(svc->engine().exit(id, std::nullopt, "MANUAL_EXIT", std::nullopt, true).ok);
    }
  }
}

// The ticket's Exit over a held leg: No leaves the line saying nothing went out, Yes exits it.
TEST_F(PintrelHeldExit, TheTicketsExitAsksAndSendsOnlyOnYes) {
  auto* w = make_window();
  w->show();
  const auto leg = enter(25'000, "CE")[0];
  hold_for_position_check(svc->ledger(), leg.id, "VL-LOST-T");
  const QString name = ui::display_symbol(leg);
  auto* status = w->dashboard->ui().processLabel;
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes ? "Yes" : "No");
    BoxAnswers answers(yes);
    w->dashboard->ui().exitButton->click();
    VL_TRY_VERIFY(answers.texts.size() == 1 && w->dashboard->calls_in_flight() == 0);
    EXPECT_TRUE(answers.texts[0].contains("VL-LOST-T")) << answers.texts[0].toStdString();
    if (yes) {
      VL_TRY_VERIFY(!svc->trade(leg.id)->is_open());
      EXPECT_TRUE(status->text().startsWith("Exit sent for " + name)) << status->text().toStdString();
    } else {
      EXPECT_TRUE(svc->trade(leg.id)->is_open());
      EXPECT_EQ(status->text(), ui::held_exit_declined({{name, {}, {}}}));
    }
  }
}

// A CE/PE flip of a held leg, from the book's header button and from the ticket's: the flip exits
// the leg first, so it asks the same one question. No sends nothing and says so; Yes exits the leg
// and enters the put in its place.
TEST_F(PintrelHeldExit, AFlipOfAHeldLegAsksAndMovesItOnlyOnYes) {
  svc->set_mode("live");
  auto* w = make_window();
  w->show();
  auto* status = w->dashboard->ui().processLabel;
  struct Case {
    const char* press;
    bool yes;
  };
  const Case cases[] = {{"book", false}, {"book", true}, {"ticket", false}, {"ticket", true}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.press) + (c.yes ? " / Yes" : " / No"));
    const auto legs = enter(25'000, "CE");
    ASSERT_EQ(legs.size(), 1u);
    const std::string id = legs[0].id;
    const std::string ref = "VL-LOST-F" + std::to_string(++n);
    hold_for_position_check(svc->ledger(), id, ref);
    for (const double strike : {24'900.0, 25'000.0, 25'100.0}) price(nifty(strike, "PE"), 90.0);
    book->refresh();
    said = {};
    sounds.clear();
    status->clear();
    const auto placed = adapter(DHAN)->placed();
    BoxAnswers answers(c.yes);
    const QString name = ui::display_symbol(legs[0]);
    if (std::string(c.press) == "book") {
      tick_only(id);
      book->flip_option_btn->click();
      idle();
    } else {
      w->dashboard->ui().optflipButton->click();
      VL_TRY_VERIFY(answers.texts.size() == 1 && w->dashboard->calls_in_flight() == 0);
    }
    ASSERT_EQ(answers.texts.size(), 1);
    EXPECT_TRUE(answers.texts[0].contains(name)) << answers.texts[0].toStdString();
    EXPECT_TRUE(answers.texts[0].contains(QString::fromStdString(ref))) << answers.texts[0].toStdString();
    const auto open = open_legs();
    if (c.yes) {
      EXPECT_EQ(adapter(DHAN)->placed(), placed + 2);  // the exit, then the put
      EXPECT_FALSE(svc->trade(id)->is_open());
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].raw.value("option_type", std::string()), "PE");
      if (std::string(c.press) == "book") {
        EXPECT_EQ(said.acted, QStringList{"Flipped."});
        EXPECT_EQ(sounds, QStringList{"modify"});
      } else {
        EXPECT_TRUE(status->text().startsWith("Flipped")) << status->text().toStdString();
      }
    } else {
      EXPECT_EQ(adapter(DHAN)->placed(), placed);
      EXPECT_TRUE(svc->trade(id)->is_open());
      ASSERT_EQ(open.size(), 1u);
      EXPECT_EQ(open[0].id, id);
      const QString declined = ui::held_exit_declined({{name, {}, {}}});
      if (std::string(c.press) == "book") {
        EXPECT_EQ(said.failed, QStringList{declined});
        EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
      } else {
        EXPECT_EQ(status->text(), declined);
      }
      EXPECT_TRUE(sounds.isEmpty());
    }
    // The next case starts with nothing open.
    svc->engine().exit_all(svc->mode(), std::nullopt, "EXIT_ALL", std::nullopt, /*ask_over_doubt=*/false);
    VL_TRY_VERIFY(open_legs().empty());
  }
}

// Three ticked legs: the first exits, the second's exit already works at the broker (it is being
// exited: named, and the loop goes on), the third is held and asked about; Yes exits it too.
TEST_F(PintrelHeldExit, ExitSelectedGoesPastALegWhoseExitWorksAndNamesIt) {
  svc->set_mode("live");
  const auto a = enter(25'000, "CE")[0];
  const auto b = enter(25'050, "CE")[0];
  const auto c = enter(25'100, "CE")[0];
  adapter(DHAN)->fill_at_once = false;
  ASSERT_TRUE(svc->engine().exit(b.id, std::nullopt, "MANUAL_EXIT").ok);  // rests at the broker
  adapter(DHAN)->fill_at_once = true;
  hold_for_position_check(svc->ledger(), c.id, "VL-LOST-C");
  book->refresh();
  book->check_all->setChecked(true);
  ASSERT_EQ(book->selected_ids().size(), 3u);
  BoxAnswers answers(true);
  book->exit_selected_btn->click();
  idle();
  EXPECT_FALSE(svc->trade(a.id)->is_open());
  EXPECT_FALSE(svc->trade(c.id)->is_open());
  int exits_of_b = 0;  // the press sent no second exit of the leg being exited
  for (const auto& o : adapter(DHAN)->orders())
    exits_of_b += o.request.contract.token == b.token && o.request.direction == "sell";
  EXPECT_EQ(exits_of_b, 1);
  ASSERT_EQ(answers.texts.size(), 1);
  EXPECT_TRUE(answers.texts[0].contains(ui::display_symbol(c))) << answers.texts[0].toStdString();
  EXPECT_FALSE(answers.texts[0].contains(ui::display_symbol(b)));
  EXPECT_EQ(said.acted, (QStringList{"Exit sent for 1 position(s).", "Exit sent for 1 position(s)."}));
  ASSERT_EQ(said.failed.size(), 1);
  EXPECT_TRUE(said.failed[0].startsWith("1 position(s) not exited. " + ui::leg_on(b) + ": "))
      << said.failed[0].toStdString();
  adapter(DHAN)->fill_at_once = false;
}

// A cancel of a resting entry that the broker filled first: the screen says the position is open,
// and no sound plays for a cancel that cancelled nothing.
TEST_F(PintrelHeldExit, ACancelThatMetAFillSaysThePositionIsOpen) {
  svc->set_mode("live");
  adapter(DHAN)->fill_at_once = false;
  const auto leg = enter(25'000, "CE")[0];
  book->refresh();
  ASSERT_EQ(book->button_at(row_of(leg.id), BookPanel::FIRST_ACTION)->text(), "Cancel");
  const auto at_broker = adapter(DHAN)->orders();
  ASSERT_EQ(at_broker.size(), 1u);
  adapter(DHAN)->fill(at_broker[0].id, 100.0);
  adapter(DHAN)->cancel_fails = true;
  book->button_at(row_of(leg.id), BookPanel::FIRST_ACTION)->click();
  idle();
  const auto now = svc->trade(leg.id);
  ASSERT_TRUE(now && now->is_open());
  EXPECT_EQ(said.failed, QStringList{QStringLiteral("The entry filled before the cancel: %1 is open with %2.")
                                         .arg(ui::display_symbol(leg))
                                         .arg(now->open_quantity)});
  EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
  EXPECT_TRUE(sounds.isEmpty());
  adapter(DHAN)->cancel_fails = false;
}

// A cancel that met a fill says what the leg holds now: a stop may have taken the fill out before the
// cancel came, and "open" would send the trader after a position that is not there. A cancel of an
// entry all off reads alike in both tools.
TEST(CancelShown, SaysWhatTheLegHoldsNow) {
  engine::Trade leg;
  leg.symbol = "NIFTY26D2225000CE";
  leg.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 25000}, {"expiry", "2026-12-22"}};
  const QString name = ui::display_symbol(leg);
  struct Case {
    const char* what;
    const char* status;
    std::int64_t open;
    QString text;
  };
  const Case cases[] = {
      {"still open", "open", 75, "The entry filled before the cancel: " + name + " is open with 75."},
      {"out already", "closed", 0, "The entry filled before the cancel: " + name + " holds nothing now."},
      {"flat, an exit working", "closing", 0, "The entry filled before the cancel: " + name + " holds nothing now."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine::CancelResult r;
    r.filled = true;
    r.already_terminal = true;
    r.filled_quantity = 75;
    r.trade = leg;
    r.trade->status = c.status;
    r.trade->open_quantity = c.open;
    const auto shown = ui::cancel_shown(r);
    EXPECT_EQ(shown.kind, ui::CancelShown::filled);
    EXPECT_EQ(shown.text, c.text);
  }
  engine::CancelResult off;
  off.ok = true;
  off.trade = leg;
  off.trade->status = "cancelled";
  EXPECT_EQ(ui::cancel_shown(off).kind, ui::CancelShown::cancelled);
  EXPECT_EQ(ui::cancel_shown(off).text, QStringLiteral("Cancel request sent."));
}

// The late order's news takes the place of that leg's "Order not confirmed" notice, whose advice
// (record a manual exit) no longer holds; another leg's notice stays.
TEST_F(PintrelHeldExit, TheLateOrderReplacesItsLegsNotConfirmedNotice) {
  auto* w = make_window();
  w->show();
  const auto a = enter(25'000, "CE")[0];
  const auto b = enter(25'050, "CE")[0];
  const auto shown = [w](const QString& title) {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(w))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  };
  ui_test::leg_alarm::lose_an_entry(svc->engine(), svc->ledger(), a);
  ui_test::leg_alarm::lose_an_entry(svc->engine(), svc->ledger(), b);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 2);
  ui_test::leg_alarm::find_late(svc->engine(), svc->ledger(), a);
  VL_TRY_COMPARE(shown("Order reached the broker").size(), 1);
  VL_TRY_COMPARE(shown("Order not confirmed").size(), 1);
  // The notices name a leg by its strike and type.
  const auto strike_of = [](const engine::Trade& t) {
    const auto v = t.raw.value("strike", engine::Json());
    const QString strike = v.is_number() ? QString::number(v.get<double>())
                                         : QString::fromStdString(v.is_string() ? v.get<std::string>() : "?");
    return strike + QStringLiteral(" CE");
  };
  EXPECT_TRUE(shown("Order reached the broker")[0].contains(strike_of(a)))
      << shown("Order reached the broker")[0].toStdString();
  EXPECT_TRUE(shown("Order not confirmed")[0].contains(strike_of(b)))
      << shown("Order not confirmed")[0].toStdString();
}

}  // namespace
}  // namespace velmora::pintrel_test
