// The scalper's exits of a leg whose earlier order may still land (one question, and the exit only
// on Yes), Exit Selected past a leg whose exit already works, a cancel that met a fill, and the
// late order's news taking the place of its "not confirmed" notice.

#include "window_fixture.h"

#include "box_answers.h"
#include "held_leg.h"
#include "leg_alarm_cases.h"

#include "engine/activity.h"
#include "engine/ledger_commits.h"
#include "ui/held_exit.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/screen.h"

#include <QCheckBox>
#include <QLabel>
#include <QScopeGuard>
#include <QTableWidget>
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
  // Every call of the window's pages and of this book has answered.
  void all_idle() {
    VL_TRY_VERIFY(book->running() == 0 && (!window || (window->book->running() == 0 &&
                                                       window->dashboard->calls_in_flight() == 0)));
  }
  // Dhan's live sells get `answer`, each first waiting at `gate` while it is closed.
  void dhan_sells(runtime_kit::Gate& gate, fakes::ScriptedAdapter::Answer answer) {
    adapter(DHAN)->set_script([this, &gate, answer](const engine::OrderRequest& r) {
      log.add(DHAN, r);
      if (r.direction != "sell") return fakes::ScriptedAdapter::Answer::accept;
      gate.pass();
      return answer;
    });
  }
  // A book's row of the leg, read afresh: its STATUS and whether its Exit takes a press.
  static QString status_in(BookPanel* b, const std::string& id) {
    b->refresh();
    const auto& k = b->keys();
    const auto it = std::find(k.begin(), k.end(), id);
    const auto* item = it == k.end() ? nullptr : b->table->item(static_cast<int>(it - k.begin()), 13);
    return item ? item->text() : QString();
  }
  static QPushButton* exit_in(BookPanel* b, const std::string& id) {
    const auto& k = b->keys();
    const auto it = std::find(k.begin(), k.end(), id);
    return it == k.end() ? nullptr : b->button_at(static_cast<int>(it - k.begin()), BookPanel::FIRST_ACTION);
  }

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


// Whichever press sent a leg's exit, its row in the TradeBook says the exit waits for the broker and
// offers no second Exit until the broker's answer is in: read from the exit order the engine saved
// before its call, not from the page that pressed.
TEST_F(PintrelHeldExit, WhicheverPressSentTheExitItsRowSaysItWaitsForTheBroker) {
  svc->set_mode("live");
  auto* w = make_window();
  w->show();
  w->open_book_window(true);
  runtime_kit::Gate gate;
  dhan_sells(gate, fakes::ScriptedAdapter::Answer::accept);
  const auto opened = qScopeGuard([&] {
    gate.open();
    all_idle();
    script();
  });
  const char* const presses[] = {"ticket Exit", "ticket Exit All", "TradeBook Exit All", "row Exit",
                                 "Exit Selected"};
  for (const char* p : presses) {
    const std::string press = p;
    SCOPED_TRACE(press);
    const auto leg = enter(25'000, "CE")[0];
    EXPECT_EQ(status_in(w->book, leg.id), QStringLiteral("RUNNING"));
    gate.close();
    if (press == "ticket Exit") w->dashboard->exit_one();
    if (press == "ticket Exit All") w->dashboard->exit_all();
    if (press == "TradeBook Exit All") w->book->exit_all_btn->click();
    if (press == "row Exit") exit_in(w->book, leg.id)->click();
    if (press == "Exit Selected") {
      w->book->check_all->setChecked(false);
      w->book->tick_box(leg.id)->setChecked(true);
      w->book->exit_selected_btn->click();
    }
    ASSERT_TRUE(gate.wait_for_waiters(1));
    // Every book of the tool says it, the window's and another one alike.
    for (BookPanel* b : {w->book, book}) {
      EXPECT_EQ(status_in(b, leg.id), BookPanel::EXIT_WAITING);
      ASSERT_TRUE(exit_in(b, leg.id));
      EXPECT_FALSE(exit_in(b, leg.id)->isEnabled());
    }
    gate.open();
    all_idle();
    VL_TRY_VERIFY(!svc->trade(leg.id)->is_open());
    EXPECT_NE(status_in(w->book, leg.id), BookPanel::EXIT_WAITING);
  }
}

// An exit whose broker answer never came is not told as sent: each press's line says the answer has
// not come and the order is being looked for, with no exit sound, and the row keeps saying the exit
// waits. A second press names no step this window cannot take.
TEST_F(PintrelHeldExit, AnExitWithoutTheBrokersAnswerIsNotToldAsSent) {
  svc->set_mode("live");
  // A ticket of its own: a window's alarms would take its line over.
  auto ticket = std::make_unique<ui::pintrel::ScalperDashboard>(svc, std::make_shared<ui::pintrel::Sounds>(false));
  runtime_kit::Gate open_gate;
  dhan_sells(open_gate, fakes::ScriptedAdapter::Answer::lost);
  const auto settled = [&] { VL_TRY_VERIFY(book->running() == 0 && ticket->calls_in_flight() == 0); };
  const auto scripted = qScopeGuard([&] {
    settled();
    script();
  });
  auto* line = ticket->ui().processLabel;
  const auto& played = ticket->sounds()->played;
  // The ticket's Exit takes the newest open leg: it goes first, while no other leg is open.
  for (const char* p : {"ticket Exit", "row Exit", "Exit Selected"}) {
    const std::string press = p;
    SCOPED_TRACE(press);
    const auto leg = enter(25'000, "CE")[0];
    book->refresh();
    said = {};
    sounds.clear();
    const auto exit_sounds = std::count(played.begin(), played.end(), std::string("exit"));
    const QString unanswered = ui::unanswered_line({ui::leg_on(leg)});
    if (press == "row Exit") exit_in(book, leg.id)->click();
    if (press == "Exit Selected") {
      tick_only(leg.id);
      book->exit_selected_btn->click();
    }
    if (press == "ticket Exit") ticket->exit_one();
    settled();
    if (press == "ticket Exit") {
      EXPECT_EQ(line->text(), unanswered);
    } else {
      EXPECT_TRUE(said.acted.isEmpty()) << said.acted.join("|").toStdString();
      EXPECT_EQ(said.failed, QStringList{unanswered});
    }
    EXPECT_FALSE(sounds.contains(QStringLiteral("exit")));
    EXPECT_EQ(std::count(played.begin(), played.end(), std::string("exit")), exit_sounds);
    EXPECT_TRUE(svc->trade(leg.id)->is_open());
    EXPECT_EQ(status_in(book, leg.id), BookPanel::EXIT_WAITING);
    EXPECT_FALSE(exit_in(book, leg.id)->isEnabled());
    // The ticket's second press: nothing more is sent, and the advice is what this window can do.
    const auto sent = log.copy().size();
    ticket->exit_one();
    settled();
    EXPECT_EQ(log.copy().size(), sent);
    EXPECT_TRUE(line->text().contains(QStringLiteral("answer has not come"))) << line->text().toStdString();
    EXPECT_FALSE(line->text().contains(QStringLiteral("not placed"))) << line->text().toStdString();
  }
}

// A "not placed" verdict on an exit whose answer never came is no refusal: the row and the alarm say
// the answer never came and the exit may still land, and a second exit goes only on the engine's
// question that says both could fill.
TEST_F(PintrelHeldExit, ANotPlacedExitIsNotCalledRefusedAndASecondExitAsksFirst) {
  svc->set_mode("live");
  auto* w = make_window();
  w->show();
  runtime_kit::Gate open_gate;
  dhan_sells(open_gate, fakes::ScriptedAdapter::Answer::held_up);
  const auto scripted = qScopeGuard([&] { script(); });
  const auto leg = enter(25'000, "CE")[0];
  book->refresh();
  exit_in(book, leg.id)->click();
  idle();
  // The engine's lookups, spaced out on its clock, find nothing: recorded as not placed.
  const auto marked = [&] { return svc->trade(leg.id)->raw.contains(engine::EXIT_REFUSED_KEY); };
  for (int i = 0; i < 20 && !marked(); ++i) {
    kit.clock.advance_s(30);
    svc->engine().reconcile_unconfirmed_orders();
    svc->engine().tick();
    QTest::qWait(20);
  }
  ASSERT_TRUE(marked());
  EXPECT_TRUE(svc->trade(leg.id)->is_open());
  const QString status = status_in(book, leg.id);
  EXPECT_FALSE(status.contains(QStringLiteral("REFUSED"))) << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral("MAY STILL LAND"))) << status.toStdString();
  const auto shown = [w](const QString& title) {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(w))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  };
  VL_TRY_COMPARE(shown(QString::fromLatin1(engine::EXIT_UNANSWERED_TITLE)).size(), 1);
  const QString alarm = shown(QString::fromLatin1(engine::EXIT_UNANSWERED_TITLE))[0];
  EXPECT_TRUE(shown(QStringLiteral("Exit refused")).isEmpty());
  EXPECT_FALSE(alarm.contains(QStringLiteral("refused"))) << alarm.toStdString();
  EXPECT_TRUE(alarm.contains(QStringLiteral("may still reach the broker"))) << alarm.toStdString();
  EXPECT_FALSE(alarm.contains(QStringLiteral("exit it yourself"))) << alarm.toStdString();
  // A second exit: the question first, and on No nothing goes.
  ASSERT_TRUE(exit_in(book, leg.id)->isEnabled());
  const auto sent = log.copy().size();
  BoxAnswers answers(false);
  exit_in(book, leg.id)->click();
  idle();
  ASSERT_EQ(answers.texts.size(), 1);
  EXPECT_TRUE(answers.texts[0].contains(QStringLiteral("may still reach the broker"))) << answers.texts[0].toStdString();
  EXPECT_TRUE(answers.texts[0].contains(QStringLiteral("If both fill"))) << answers.texts[0].toStdString();
  EXPECT_EQ(log.copy().size(), sent);
  EXPECT_TRUE(svc->trade(leg.id)->is_open());
}

}  // namespace
}  // namespace velmora::pintrel_test
