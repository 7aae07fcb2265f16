// The terminal's window end to end over a paper service with two ticked accounts: the basket,
// the keys, the kill switch, the configuration, closing with work in flight, and the GUI thread
// staying free while a broker hangs.

#include "page_fixture.h"

#include "fakes/ledger_seed.h"
#include "leg_alarm_cases.h"
#include "window_geometry.h"

#include "shell/signal_bus.h"
#include "ui/kit/message_box.h"
#include "ui/kit/widgets.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/automation_view.h"
#include "ui/wendrel/builder/builder_view.h"
#include "ui/wendrel/chain_panel.h"
#include "ui/wendrel/config_view.h"
#include "ui/wendrel/confirm_box.h"
#include "ui/wendrel/entries_panel.h"
#include "ui/wendrel/logs_view.h"
#include "ui/wendrel/orders_panel.h"
#include "ui/wendrel/positions_panel.h"
#include "ui/wendrel/premium_cell.h"
#include "ui/wendrel/service_sources.h"
#include "ui/wendrel/settings_panel.h"

#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QWindow>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

namespace velmora::wendrel_test {
namespace {

using ui::wendrel::WendrelPage;

// A key pressed with the focus on no editor (an editor of the window keeps single keys).
void press(QWidget* w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
  if (QWidget* focus = QApplication::focusWidget()) focus->clearFocus();
  QTest::keyClick(w, key, mods);
  QCoreApplication::processEvents();
}

TEST_F(PageFixture, TheChainRendersAtmCentredAndBStagesALegWithItsChip) {
  price_chain();
  page->repaint_chain(true);
  QCoreApplication::processEvents();
  QTableWidget* t = page->chain->table;
  const auto view = svc->market().chain_view();
  ASSERT_TRUE(view && view->atm);
  ASSERT_EQ(t->rowCount(), static_cast<int>(view->rows.size()));
  int atm_row = -1;
  for (std::size_t i = 0; i < view->rows.size(); ++i)
    if (view->rows[i].strike == *view->atm) atm_row = static_cast<int>(i);
  ASSERT_GE(atm_row, 0);
  constexpr int STRIKE_COL = 2;
  EXPECT_EQ(t->item(atm_row, STRIKE_COL)->text(), QString::fromStdString(runtime::strike_text(*view->atm)));
  EXPECT_EQ(t->item(atm_row, STRIKE_COL)->foreground().color(), QColor(ui::wendrel::atm_text()));
  // The window has strikes either side of the money.
  EXPECT_GT(atm_row, 0);
  EXPECT_LT(atm_row, t->rowCount() - 1);

  QWidget* bs = t->cellWidget(atm_row, STRIKE_COL - 1);
  ASSERT_TRUE(bs);
  const auto buttons = bs->findChildren<QPushButton*>();
  ASSERT_EQ(buttons.size(), 2);
  QPushButton* buy = buttons[0]->text() == QStringLiteral("B") ? buttons[0] : buttons[1];
  QTest::mouseClick(buy, Qt::LeftButton);
  const auto leg = svc->staged_at(*view->atm, "CE");
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->direction, "buy");
  EXPECT_EQ(svc->staged().size(), 1u);
  const ui::wendrel::Markers expected{{{*view->atm, "CE"}, leg->contract.lot_size}};
  EXPECT_EQ(page->staged_markers(), expected);
  auto* chip = qobject_cast<ui::wendrel::PremiumCell*>(t->cellWidget(atm_row, 0));
  ASSERT_TRUE(chip);
  EXPECT_FALSE(chip->chip().isEmpty());
}

// The header's home button asks for the shell's window (closed or behind this one), nothing else:
// the terminal stays open.
TEST_F(PageFixture, TheHomeButtonAsksForTheShell) {
  int asked = 0;
  QObject receiver;
  QObject::connect(&shell::signal_bus(), &shell::SignalBus::shell_requested, &receiver, [&] { ++asked; });
  auto* home = window->findChild<QToolButton*>(QStringLiteral("wendrelShell"));
  ASSERT_TRUE(home);
  EXPECT_TRUE(home->isVisibleTo(window));
  EXPECT_FALSE(home->toolTip().isEmpty());
  QTest::mouseClick(home, Qt::LeftButton);
  QCoreApplication::processEvents();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(window->closing_done());
}

TEST_F(PageFixture, TheChainTakesItsHeldMarkersFromTheLastBooksRefresh) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = DHAN;
  t.mode = svc->mode();
  t.status = "open";
  t.direction = "sell";
  t.quantity = t.open_quantity = 150;
  t.opened_at = "2026-12-15T10:00:00.000";
  t.symbol = "NIFTY30JAN24200PE";
  t.raw = {{"underlying", "NIFTY"}, {"option_type", "PE"}, {"strike", 24200}, {"expiry", "2030-01-31"}};
  svc->ledger().save_trade(seed_key(), t);
  page->repaint_chain(true);  // a repaint reads no ledger: the leg is not held yet
  EXPECT_TRUE(page->held().empty());
  page->refresh_books();
  page->repaint_chain(true);
  EXPECT_EQ(page->held(), (ui::wendrel::Markers{{{24200, "PE"}, -150}}));
}

TEST_F(PageFixture, TwoPressesOfPlaceOrderPlaceTheBasketOnce) {
  svc->set_mode("live");
  stage(24100, "CE", "buy");
  broker.close();
  page->place_basket();
  ASSERT_TRUE(broker.wait_for_waiters(1));
  EXPECT_TRUE(page->placing());
  EXPECT_FALSE(page->entries->place_btn->isEnabled());
  page->place_basket();   // ignored while the first placement is out
  page->refresh_books();  // a repaint does not end the placement either
  EXPECT_TRUE(page->placing());
  EXPECT_FALSE(page->entries->place_btn->isEnabled());
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(!page->placing(), 10000);
  EXPECT_EQ(sends(), 2u);  // one leg, two accounts
  EXPECT_TRUE(svc->staged().empty());
  EXPECT_FALSE(page->entries->place_btn->isEnabled());  // nothing left to place
  EXPECT_EQ(toast_text(QStringLiteral("Placed")), QStringLiteral("Placed 1 leg(s)."));
  page->place_basket();  // nothing staged any more: nothing happens
  QTest::qWait(50);
  EXPECT_EQ(sends(), 2u);
}

// After PLACE ORDER is clicked, a Space, and then Tab and Space over every widget the focus chain
// reaches, send nothing: no button that sends, changes or cancels an order is in the chain.
TEST_F(PageFixture, TabAndSpaceOverThePageAfterAPlacementSendNothing) {
  svc->set_mode("live");
  price_chain();
  stage(24100, "CE", "buy");
  QTest::mouseClick(page->entries->place_btn, Qt::LeftButton);
  VL_TRY_VERIFY_WITH_TIMEOUT(!page->placing(), 10000);
  page->refresh_books();
  ASSERT_EQ(sends(), 2u);  // one leg, two accounts
  ASSERT_FALSE(page->adjust->bulk_buttons.empty());
  answer_close = false;
  // Anything the walk opens is answered No at once, so no question waits for a hand.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [] {
    const auto boxes = ui::kit::MessageBoxBase::open_boxes();  // a reject leaves the list
    for (auto* box : boxes) box->reject();
    if (QWidget* popup = QApplication::activePopupWidget()) popup->close();
    if (QWidget* modal = QApplication::activeModalWidget()) modal->close();
  });
  closer.start(10);

  // A press of Space on the focused widget; a list it opens is closed again at once.
  const auto space = [&] {
    QWidget* pressed = QApplication::focusWidget();
    if (pressed) QTest::keyClick(pressed, Qt::Key_Space);
    QCoreApplication::processEvents();
    while (QWidget* popup = QApplication::activePopupWidget()) {
      popup->close();
      QCoreApplication::processEvents();
    }
    // A picker the press opened is closed again, and the walk goes on from the pressed widget.
    for (QWidget* open : QApplication::topLevelWidgets())
      if (open != window && open->isVisible() && open->isAncestorOf(QApplication::focusWidget())) open->close();
    QCoreApplication::processEvents();
    if (QApplication::activeWindow() != window) {
      QApplication::setActiveWindow(window);
      window->activateWindow();
      QCoreApplication::processEvents();
    }
    if (pressed && pressed->isVisible() && QApplication::focusWidget() != pressed)
      pressed->setFocus(Qt::TabFocusReason);
  };
  // The next widget Tab reaches; a widget that keeps Tab for itself is stepped over as the chain
  // would be by the next Tab elsewhere.
  const auto tab = [&] {
    QWidget* from = QApplication::focusWidget();
    QTest::keyClick(from ? from : static_cast<QWidget*>(window), Qt::Key_Tab);
    QCoreApplication::processEvents();
    QWidget* to = QApplication::focusWidget();
    if (to && to != from) return to;
    if (!from) from = window->focusWidget() ? window->focusWidget() : static_cast<QWidget*>(window);
    for (QWidget* w = from->nextInFocusChain(); w && w != from; w = w->nextInFocusChain()) {
      if (w->window() == window && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
        w->setFocus(Qt::TabFocusReason);
        return w;
      }
    }
    return to;
  };
  space();  // the press that followed PLACE ORDER
  std::set<QWidget*> seen;
  for (int step = 0; step < 400; ++step) {
    QWidget* focus = tab();
    if (!focus || !seen.insert(focus).second) break;  // round the whole chain
    auto* b = qobject_cast<QPushButton*>(focus);
    EXPECT_FALSE(b && std::find(page->adjust->bulk_buttons.begin(), page->adjust->bulk_buttons.end(), b) !=
                          page->adjust->bulk_buttons.end())
        << b->text().toStdString();
    EXPECT_NE(focus, page->entries->place_btn);
    space();
  }
  EXPECT_GT(seen.size(), 3u);  // the walk did reach the page's fields
  QTest::qWait(100);           // any worker a press might have started
  EXPECT_EQ(sends(), 2u);
  EXPECT_TRUE(flips_copy().empty());
  // Nor is a leg staged for the next PLACE ORDER to send: the chain's B and S take no key.
  EXPECT_TRUE(svc->staged().empty()) << svc->staged().size() << " leg(s) staged by the keyboard";
}

// Saving the configuration hides its view with the focus on Save; Qt hands the focus on along the
// chain, and a Space then must not stage a chain leg that the next PLACE ORDER would send.
TEST_F(PageFixture, ASpaceAfterSavingTheConfigurationStagesNothing) {
  svc->set_mode("live");
  price_chain();
  // The chain's B and S are enabled once its quotes have come in.
  const auto priced = [&] {
    page->repaint_chain(true);
    for (auto* b : page->chain->findChildren<QPushButton*>(QStringLiteral("chainBuy")))
      if (b->isVisible() && b->isEnabled()) return true;
    return false;
  };
  VL_TRY_VERIFY(priced());
  page->show_view(QStringLiteral("config"));
  QCoreApplication::processEvents();
  QTest::mouseClick(page->config->save_btn, Qt::LeftButton);
  QCoreApplication::processEvents();
  for (int press = 0; press < 3; ++press) {
    if (QWidget* focus = QApplication::focusWidget()) QTest::keyClick(focus, Qt::Key_Space);
    QCoreApplication::processEvents();
  }
  EXPECT_TRUE(svc->staged().empty()) << svc->staged().size() << " leg(s) staged by the Space bar";
  EXPECT_EQ(sends(), 0u);
}

TEST_F(PageFixture, PlaceOrderRefusesUnreadableFiguresAndAnEmptyAccountChoice) {
  svc->set_mode("live");
  auto leg = stage(24100, "CE", "buy");
  ASSERT_TRUE(leg);
  struct Case {
    std::string order_type, price, sl, target;
    QString refusal;  // empty: the basket goes
  };
  const std::vector<Case> cases = {
      {"MARKET", "", "1k", "", QStringLiteral("NIFTY 24100 CE BUY: SL \"1k\" is not a number.")},
      {"LIMIT", "12O", "", "", QStringLiteral("NIFTY 24100 CE BUY: Price \"12O\" is not a number.")},
      {"MARKET", "", "", "ten", QStringLiteral("NIFTY 24100 CE BUY: Target \"ten\" is not a number.")},
      {"MARKET", "abc", "1,000", " ", QString()},  // a MARKET leg's price box is not read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sl + "|" + c.price + "|" + c.target);
    leg->order_type = c.order_type;
    leg->limit_price = c.price;
    leg->sl = c.sl;
    leg->target = c.target;
    const auto refusal = ui::wendrel::basket_refusal(svc->basket_copy());
    EXPECT_EQ(refusal.value_or(QString()), c.refusal);
  }

  leg->order_type = "MARKET";
  leg->sl = "1k";
  page->place_basket();
  EXPECT_EQ(toast_text(QStringLiteral("Not placed")), QStringLiteral("NIFTY 24100 CE BUY: SL \"1k\" is not a number."));
  EXPECT_FALSE(page->placing());
  EXPECT_EQ(svc->staged().size(), 1u);  // kept for the trader to fix

  // The lots box read strictly: "2.5" is refused by the leg's name, never sent as 2.
  clear_toasts();
  leg->sl = "";
  page->repaint_entries();
  auto* lots = page->entries->findChild<QLineEdit*>(QStringLiteral("lots"));
  ASSERT_TRUE(lots);
  lots->setText(QStringLiteral("2.5"));
  page->place_basket();
  EXPECT_EQ(toast_text(QStringLiteral("Not placed")),
            QStringLiteral("NIFTY 24100 CE BUY: Lots \"2.5\" is not a whole number of lots."));
  EXPECT_FALSE(page->placing());
  lots->setText(QStringLiteral("1"));

  clear_toasts();
  svc->set_selected_keys({});
  page->place_basket();
  EXPECT_EQ(toast_text(QStringLiteral("Select a broker account")),
            QStringLiteral("Tick at least one broker account on the Config page first, then Save."));
  QTest::qWait(50);
  EXPECT_EQ(sends(), 0u);
  EXPECT_EQ(svc->staged().size(), 1u);
  // Saving Config answers it: the notice goes at once.
  page->config_saved({DHAN}, QString::fromStdString(svc->terminal_mode()));
  QCoreApplication::processEvents();
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Select a broker account")));
}

TEST_F(PageFixture, ALegOneAccountTookIsPartlyPlacedNamingWhoTookItAndWhoRefused) {
  refused_account = ZERODHA;
  svc->set_mode("live");
  price_chain();
  stage(24100, "CE", "buy");
  page->place_basket();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Not placed")));
  EXPECT_EQ(toast_text(QStringLiteral("Partly placed")),
            QStringLiteral("Placed 0 of 1 leg(s) on every account. NIFTY 24100 CE BUY: placed on Dhan 1100001; "
                           "refused by Zerodha ZR1234 \u2014 Broker refused the order: RMS margin"));
  EXPECT_TRUE(svc->staged().empty());  // it went out: pressing again cannot send Dhan a second order
  EXPECT_EQ(svc->ledger().open_trades("wendrel", std::string("live")).size(), 1u);
}

TEST_F(PageFixture, KeysWithNothingOpenSayNothingOpenAndSendNothing) {
  svc->set_mode("live");
  const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys = {{Qt::Key_X, Qt::NoModifier},
                                                                       {Qt::Key_D, Qt::NoModifier},
                                                                       {Qt::Key_F, Qt::NoModifier},
                                                                       {Qt::Key_Up, Qt::ShiftModifier},
                                                                       {Qt::Key_Down, Qt::ShiftModifier}};
  for (const auto& [key, mods] : keys) {
    clear_toasts();
    press(page, key, mods);
    EXPECT_EQ(toast_text(QStringLiteral("Nothing open")),
              QStringLiteral("There is no open position for that key to act on."))
        << QKeySequence(key | mods).toString().toStdString();
  }
  QTest::qWait(50);
  EXPECT_EQ(sends(), 0u);
  EXPECT_TRUE(flips_copy().empty());
  EXPECT_TRUE(page->shifting().empty());
}

TEST_F(PageFixture, KeysActOnTheMostRecentOpenLeg) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  const auto target = svc->most_recent_open();
  ASSERT_TRUE(target);
  clear_sends();

  // Each flip runs on a worker and replaces the leg: a second flip of it waits for the first.
  flip_gate.close();
  press(page, Qt::Key_D);
  ASSERT_TRUE(flip_gate.wait_for_waiters(1));
  press(page, Qt::Key_F);  // the D flip of that leg is still out: ignored
  flip_gate.open();
  VL_TRY_VERIFY(page->shifting().empty());
  EXPECT_EQ(flips_copy().size(), 1u);
  press(page, Qt::Key_F);
  VL_TRY_COMPARE(flips_copy().size(), 2u);
  const auto flips = flips_copy();
  EXPECT_EQ(flips[0], std::make_pair(target->id, std::string("option")));
  EXPECT_EQ(flips[1], std::make_pair(target->id, std::string("side")));
  VL_TRY_VERIFY(toast_titles().contains(QStringLiteral("Flipped")));

  press(page, Qt::Key_X);
  VL_TRY_VERIFY_WITH_TIMEOUT(!svc->trade(target->id)->is_open(), 10000);
  const auto sent = log.copy();
  ASSERT_EQ(sent.size(), 1u);  // the one exit of that one leg
  EXPECT_EQ(sent[0].direction, "sell");
  VL_TRY_COMPARE(toast_text(QStringLiteral("Exit")), QStringLiteral("Exit requested."));
}

// The kinds of widget that take keys, listed here on their own rather than asked of the key map.
QString key_taker(QWidget* w) {
  if (auto* edit = qobject_cast<QLineEdit*>(w)) return edit->isReadOnly() ? QString() : QStringLiteral("edit");
  if (qobject_cast<QComboBox*>(w)) return QStringLiteral("combo");
  if (qobject_cast<QAbstractSpinBox*>(w)) return QStringLiteral("spin");
  if (qobject_cast<QAbstractSlider*>(w) && !qobject_cast<QScrollBar*>(w)) return QStringLiteral("slider");
  if (qobject_cast<QListView*>(w)) return QStringLiteral("list");
  if (auto* text = qobject_cast<QTextEdit*>(w)) return text->isReadOnly() ? QString() : QStringLiteral("editor");
  return {};
}

TEST_F(PageFixture, SingleKeysNeverActWhileAWidgetThatTakesKeysHasTheFocus) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  stage(24300, "PE", "sell");  // an entries row with its editors
  page->refresh_books();
  clear_sends();
  std::set<QString> kinds;
  int walked = 0;
  for (const auto& [view, title] : ui::wendrel::PAGES) {
    page->show_view(view);
    QCoreApplication::processEvents();
    QList<QPointer<QWidget>> focusable;
    for (QWidget* w : window->findChildren<QWidget*>())
      if (w->focusPolicy() != Qt::NoFocus && w->isVisible() && w->isEnabled()) focusable << w;
    for (const QPointer<QWidget>& w : focusable) {
      // A letter may change a drop-down and the panel rebuild its rows: gone widgets are skipped.
      if (!w || !w->isVisible() || key_taker(w).isEmpty()) continue;
      w->setFocus();
      ASSERT_EQ(QApplication::focusWidget(), w->focusProxy() ? w->focusProxy() : w.data())
          << view.toStdString() << " " << w->metaObject()->className();
      QWidget* focus = QApplication::focusWidget();
      for (Qt::Key key : {Qt::Key_X, Qt::Key_C, Qt::Key_D, Qt::Key_F}) QTest::keyClick(focus, key);
      QTest::keyClick(focus, Qt::Key_Up, Qt::ShiftModifier);
      if (w) kinds.insert(key_taker(w));
      ++walked;
    }
  }
  QTest::qWait(100);
  EXPECT_EQ(sends(), 0u);
  EXPECT_TRUE(flips_copy().empty());
  EXPECT_TRUE(page->shifting().empty());
  EXPECT_EQ(svc->ledger().open_trades("wendrel", std::string("live")).size(), open.size());
  EXPECT_GE(walked, 20);
  for (const char* kind : {"edit", "combo"}) EXPECT_TRUE(kinds.count(QString::fromLatin1(kind))) << kind;

  // A widget that takes no keys (a button) leaves the key to the window.
  page->show_view(QStringLiteral("dashboard"));
  QPushButton* button = nullptr;
  for (auto* b : page->findChildren<QPushButton*>())
    if (!button && b->isVisible() && b->isEnabled()) button = b;
  ASSERT_TRUE(button);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setFocus();
  QTest::keyClick(button, Qt::Key_D);
  VL_TRY_COMPARE(flips_copy().size(), 1u);
}

// The words of the error notice titled `title`, whichever came first; none while it has not come.
std::optional<QString> error_titled(ui::wendrel::WendrelWindow* window, const QString& title) {
  for (auto* bar : ui::kit::InfoBar::bars_of(window))
    if (!bar->isHidden() && bar->level() == ui::kit::InfoLevel::error && bar->title() == title) return bar->text();
  return std::nullopt;
}

TEST_F(PageFixture, EveryExitShowsTheBrokersRefusalAndCountsTheLegsStillOpen) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  page->refresh_books();
  refusing = true;
  const QString broker_says = QStringLiteral("Broker refused the order: RMS margin");
  struct Case {
    const char* name;
    std::function<void()> act;
    const char* title;
    const char* counted;  // how the text starts
  };
  const std::vector<Case> cases = {
      {"C key", [&] { press(page, Qt::Key_C); }, "Not exited", "2 leg(s) still open. "},
      {"X key", [&] { press(page, Qt::Key_X); }, "Not exited", "1 leg(s) still open. "},
      {"Exit Selected", [&] { page->exit_rows(svc->rows().position_rows()); }, "Not exited", "2 leg(s) still open. "},
      {"bulk CE exit", [&] { page->bulk_action(QStringLiteral("exit_side"), QStringLiteral("CE")); }, "Not exited",
       "2 leg(s) still open. "},
      {"bulk exit 1 lot", [&] { page->bulk_action(QStringLiteral("exit_lots"), 1); }, "Not exited",
       "2 leg(s) still open. "},
      {"bulk add 1 lot", [&] { page->bulk_action(QStringLiteral("add_lots"), 1); }, "Not added",
       "2 leg(s) not added. "},
      {"kill switch",
       [&] {
         page->prompts().confirm = [](const QString&, const QString&) { return true; };
         page->request_kill_switch();
       },
       "Kill switch ON", "Wendrel is locked for today, but 2 leg(s) are still open. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_toasts();
    c.act();
    // The press's own notice, found by its title: a leg's standing alarm may come before it.
    const QString own = QString::fromLatin1(c.title);
    VL_TRY_VERIFY_WITH_TIMEOUT(error_titled(window, own).has_value(), 10000);
    QTest::qWait(50);
    const QString text = error_titled(window, own).value_or(QString());
    EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.counted))) << c.name << ": " << text.toStdString();
    EXPECT_TRUE(text.contains(broker_says)) << c.name << ": " << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral(" — NIFTY "))) << c.name << ": " << text.toStdString();  // the leg by name
    for (const char* success : {"Exit All", "Exit", "Done", "Added"})
      EXPECT_FALSE(toast_titles().contains(QString::fromLatin1(success))) << c.name << " said " << success;
  }
  EXPECT_EQ(svc->ledger().open_trades("wendrel", std::string("live")).size(), 2u);
}

// Exit All that leaves legs open names each of them, by account and contract, with its own reason,
// and never claims every position was exited.
TEST_F(PageFixture, ExitAllNamesEveryLegItDidNotExit) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  page->refresh_books();
  refusing = true;
  clear_toasts();
  press(page, Qt::Key_C);
  // The press's own notice, found by its title: a leg's standing alarm may come before it.
  VL_TRY_VERIFY_WITH_TIMEOUT(error_titled(window, QStringLiteral("Not exited")).has_value(), 10000);
  const QString text = error_titled(window, QStringLiteral("Not exited")).value_or(QString());
  EXPECT_TRUE(text.startsWith(QStringLiteral("2 leg(s) still open. "))) << text.toStdString();
  for (const auto& leg : open) {
    const auto account = svc->engine().account(leg.account_key);
    ASSERT_TRUE(account);
    const QString named = QString::fromStdString(account->broker + " " + account->client_id) + QStringLiteral(" — ") +
                          ui::display_symbol(leg) + QStringLiteral(": Broker refused the order: RMS margin");
    EXPECT_TRUE(text.contains(named)) << text.toStdString();
  }
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Exit All")));
  EXPECT_FALSE(text.contains(QStringLiteral("every open position")));
}

// Exit All pressed while a basket goes out: the legs the basket sends after the square-off was
// read are exited as well once they are placed, each exactly once, and nothing is left open.
TEST_F(PageFixture, ExitAllDuringAPlacementLeavesNoLegOfItOpen) {
  svc->set_mode("live");
  price_chain();
  const auto ce = stage(24100, "CE", "buy");
  const auto pe = stage(24200, "PE", "sell");
  ASSERT_TRUE(ce && pe);
  const std::string ce_token = ce->contract.token, pe_token = pe->contract.token;
  // The BUY leg waits at one gate, the SELL leg (sent after every BUY) at another.
  runtime_kit::Gate ce_gate, pe_gate;
  ce_gate.close();
  pe_gate.close();
  for (const auto& c : kit.adapter_calls()) {
    c.adapter->set_script([&, account = c.account_key](const engine::OrderRequest& r) {
      if (r.contract.token == ce_token && r.direction == "buy") ce_gate.pass();
      if (r.contract.token == pe_token && r.direction == "sell") pe_gate.pass();
      log.add(account, r);
      return fakes::ScriptedAdapter::Answer::accept;
    });
  }
  struct Opened {
    ~Opened() {
      a.open();
      b.open();
    }
    runtime_kit::Gate& a;
    runtime_kit::Gate& b;
  } opened{ce_gate, pe_gate};
  page->place_basket();
  ASSERT_TRUE(ce_gate.wait_for_waiters(1));
  press(page, Qt::Key_C);
  QTest::qWait(200);  // the square-off's worker takes its look at the book while the BUY leg is out
  ce_gate.open();
  const auto sends_of = [&](const std::string& token, const std::string& direction) {
    int n = 0;
    for (const auto& x : log.copy())
      if (x.token == token && x.direction == direction) ++n;
    return n;
  };
  (void)QTest::qWaitFor([&] { return sends_of(ce_token, "sell") >= 1; }, 3000);
  pe_gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(!page->placing(), 10000);
  VL_TRY_VERIFY_WITH_TIMEOUT(svc->ledger().open_trades("wendrel", std::string("live")).empty(), 10000);
  QTest::qWait(200);  // a second exit would have gone out by now
  EXPECT_EQ(sends_of(ce_token, "buy"), 2);
  EXPECT_EQ(sends_of(ce_token, "sell"), 2);
  // The SELL leg was still to go when Exit All began: it is not sent and stays staged.
  EXPECT_EQ(sends_of(pe_token, "sell"), 0);
  EXPECT_EQ(sends_of(pe_token, "buy"), 0);
  const auto staged = svc->staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0]->key, pe->key);
}

TEST_F(PageFixture, ARefusedParkedStopSaysSoWhenTheTerminalSettingChanges) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  svc->engine().set_sl_target(open.front().id, 80.0, std::nullopt);  // watched by the terminal for now
  real_terminal = true;
  refusing = true;
  clear_toasts();
  page->config_saved({DHAN, ZERODHA}, QStringLiteral("SL"));
  VL_TRY_VERIFY_WITH_TIMEOUT(error_titled(window, QStringLiteral("Order Placing in Terminal")).has_value(), 10000);
  const QString text = error_titled(window, QStringLiteral("Order Placing in Terminal")).value_or(QString());
  EXPECT_TRUE(text.startsWith(QStringLiteral("Set to SL, but the broker refused the parked order of 1 leg(s). ")))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Broker refused the order: RMS margin"))) << text.toStdString();

  // Accepted: the plain notice.
  refusing = false;
  clear_toasts();
  page->config_saved({DHAN, ZERODHA}, QStringLiteral("Both"));
  VL_TRY_COMPARE_WITH_TIMEOUT(toast_text(QStringLiteral("Order Placing in Terminal")),
                              QStringLiteral("Protective orders are now held by: Both."), 10000);
}

TEST_F(PageFixture, ALevelTypoIsRefusedByNameAndLeavesTheStopAsItWas) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  const engine::Trade leg = open.front();
  svc->engine().set_sl_target(leg.id, 80.0, std::nullopt);
  page->prompts().levels = [](const QString&, std::optional<double>, std::optional<double>) {
    return std::make_optional(
        ui::wendrel::LevelsAnswer{std::nullopt, std::nullopt, QStringLiteral("Stop loss: \"9O\" is not a number.")});
  };
  clear_toasts();
  page->row_action(QStringLiteral("edit_levels"), QString::fromStdString(leg.id), QVariant());
  QTest::qWait(100);
  EXPECT_EQ(toast_text(QStringLiteral("Level refused")), QStringLiteral("Stop loss: \"9O\" is not a number."));
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Levels set")));
  EXPECT_EQ(svc->trade(leg.id)->sl_price, 80.0);
}

// At the window's minimum size every button keeps the width its text needs (panels scroll instead),
// every drop-down shows its longest entry whole, and the Kill Switch is in sight.
TEST_F(PageFixture, AtTheMinimumSizeNoTextIsClippedAndTheKillSwitchIsInSight) {
  open_live();  // open legs: the adjustments' bulk buttons and rows are up
  page->refresh_books();
  window->showNormal();
  // The floor the window keeps: the given minimum, raised to what its panels need.
  window->resize(window->minimumSize().expandedTo(ui::wendrel::MIN_SIZE));
  QTest::qWait(100);
  ASSERT_EQ(window->size(), window->minimumSize().expandedTo(ui::wendrel::MIN_SIZE));
  const QRect in_sight = window->rect();
  QStringList clipped;
  for (QPushButton* b : page->dashboard->findChildren<QPushButton*>()) {
    if (!b->isVisible() || b->text().isEmpty()) continue;
    if (b->width() < b->sizeHint().width())
      clipped << b->text() + QStringLiteral(" %1<%2").arg(b->width()).arg(b->sizeHint().width());
  }
  // Nor does the grid run past the window's edges to make room: what does not fit scrolls.
  EXPECT_LE(page->dashboard->minimumSizeHint().width(), page->dashboard->width());
  EXPECT_LE(page->dashboard->minimumSizeHint().height(), page->dashboard->height());
  for (QComboBox* box : page->dashboard->findChildren<QComboBox*>()) {
    if (!box->isVisible() || box->count() == 0) continue;
    // The same kind of box with the same sheet and entries, sized to its contents.
    std::unique_ptr<QComboBox> whole(qobject_cast<ui::kit::ComboBox*>(box) ? new ui::kit::ComboBox() : new QComboBox());
    whole->setStyleSheet(box->styleSheet());
    whole->setFont(box->font());
    for (int i = 0; i < box->count(); ++i) whole->addItem(box->itemText(i));
    whole->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    whole->ensurePolished();
    if (box->width() < whole->sizeHint().width())
      clipped << box->currentText() + QStringLiteral(" %1<%2").arg(box->width()).arg(whole->sizeHint().width());
  }
  EXPECT_TRUE(clipped.isEmpty()) << clipped.join(QStringLiteral(", ")).toStdString();
  QPushButton* kill = nullptr;
  for (QPushButton* b : page->settings->findChildren<QPushButton*>())
    if (b->text().startsWith(QStringLiteral("Kill Switch"))) kill = b;
  ASSERT_TRUE(kill);
  const QRect kill_at(kill->mapTo(window, QPoint(0, 0)), kill->size());
  EXPECT_TRUE(kill->isVisible());
  EXPECT_TRUE(in_sight.contains(kill_at)) << kill_at.y() << "+" << kill_at.height() << " in " << in_sight.height();
  // Nothing of the settings panel's scroll hides it: it is drawn where it says it is.
  EXPECT_EQ(kill->visibleRegion().boundingRect().size(), kill->size());
}

// Notices live in a band of their own: at the window's smallest size, with open legs (their rows'
// Exit buttons up) and more sticky notices than the band shows, none lies over an input or a button,
// and the newest is in view or a scroll of the band away.
TEST_F(PageFixture, NoticesLieOverNoInputAtTheSmallestSize) {
  open_live();
  page->refresh_books();
  window->showNormal();
  // As a bare window system sizes it, with no window manager to hold it to its minimum.
  window->windowHandle()->resize(1, 1);
  // The window takes its floor back on its own event: on a loaded machine that may take a while.
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->size() == window->minimumSize(); }, 5000))
      << window->width() << "x" << window->height();
  for (int i = 1; i <= 4; ++i)
    page->_toast(QStringLiteral("error"), QStringLiteral("Exit refused %1").arg(i),
                 QStringLiteral("The broker refused the exit of this leg; exit it yourself at the broker."), true);
  QCoreApplication::processEvents();
  EXPECT_EQ(ui_test::inputs_under_notices(window).join(QStringLiteral(", ")), QString());
  const auto bars = ui::kit::InfoBar::bars_of(window);
  ASSERT_GE(bars.size(), 4);
  EXPECT_TRUE(ui_test::whole_or_a_scroll_away(ui::kit::NoticeArea::of(window), bars.last()));
  EXPECT_TRUE(window->rect().contains(ui_test::in_window(ui::kit::NoticeArea::of(window))));
}

// Shown maximised, as the launcher shows it, or not, and then sized by a bare window system far below
// its floor: the window keeps to the floor its order buttons need, every one of them whole and in
// sight, and that floor fits a 1366 x 768 screen under a task bar and a title bar.
TEST_F(PageFixture, AtAnySizeMaximisedOrNotEveryOrderButtonIsWholeAndInSight) {
  open_live();
  page->refresh_books();
  const QSize laptop = ui_test::laptop_room();
  const QList<QAbstractButton*> named{page->positions->exit_all_btn, page->positions->exit_selected_btn,
                                      page->positions->manual_btn,   page->entries->place_btn,
                                      page->entries->clear_btn,      page->settings->kill_btn};
  for (const bool maximised : {true, false}) {
    for (const QSize asked : {QSize(100, 100), QSize(600, 480), QSize(1, 1)}) {
      SCOPED_TRACE((maximised ? std::string("maximised ") : std::string("normal ")) + std::to_string(asked.width()) +
                   "x" + std::to_string(asked.height()));
      if (maximised)
        window->showMaximized();
      else
        window->showNormal();
      QCoreApplication::processEvents();
      ui_test::force_size(window, asked);
      EXPECT_GE(window->width(), window->minimumWidth());
      EXPECT_GE(window->height(), window->minimumHeight());
      EXPECT_LE(window->minimumWidth(), laptop.width());
      EXPECT_LE(window->minimumHeight(), laptop.height());
      QStringList squeezed;
      for (QAbstractButton* b : named)
        if (b->width() < b->sizeHint().width()) squeezed << ui_test::name_of(b);
      EXPECT_EQ(squeezed.join(QStringLiteral(", ")).toStdString(), "");
      EXPECT_EQ(ui_test::out_of_sight(named).join(QStringLiteral(", ")).toStdString(), "");
    }
  }
  // The strategy builder's order button too, with its charts scrolling beside it.
  page->stack->setCurrentWidget(page->builder);
  window->showNormal();
  ui_test::force_size(window, QSize(1, 1));
  EXPECT_LE(window->minimumHeight(), laptop.height());
  EXPECT_EQ(ui_test::out_of_sight({page->builder->place_btn}).join(QStringLiteral(", ")).toStdString(), "");
  EXPECT_EQ(ui_test::order_buttons_not_whole(window).join(QStringLiteral(", ")).toStdString(), "");
}

// With one to five standing alarms the window's floor fits the program's room on a 1366 x 768 screen,
// and each alarm's line is in view without a scroll at every size that screen allows and in a
// taller window, on the page of open legs and on the strategy builder.
TEST_F(PageFixture, EveryStandingAlarmIsInViewAtEveryLaptopSize) {
  ui_test::pointer_away();
  open_live();
  page->refresh_books();
  window->showNormal();
  const QSize room = *ui::available_size(window);
  for (int i = 1; i <= 5; ++i) {
    page->_toast(QStringLiteral("error"), QStringLiteral("Exit refused %1").arg(i),
                 QStringLiteral("The broker refused the exit of this leg; exit it yourself at the broker."), true);
    for (QWidget* view : {page->dashboard, static_cast<QWidget*>(page->builder)}) {
      page->stack->setCurrentWidget(view);
      for (const QSize size : ui_test::laptop_sizes()) {
        SCOPED_TRACE(std::to_string(i) + " alarms on " + view->objectName().toStdString() + " at " +
                     std::to_string(size.width()) + "x" + std::to_string(size.height()));
        ui_test::force_size(window, size);
        QCoreApplication::processEvents();
        EXPECT_LE(window->minimumWidth(), room.width());
        EXPECT_LE(window->minimumHeight(), room.height());
        EXPECT_EQ(ui_test::alarms_out_of_view(window).join(QStringLiteral(", ")).toStdString(), "");
      }
    }
  }
}

// Alarms coming while the pointer rests on the page move nothing under it; the band takes their room
// once the pointer leaves the window, and then every one of them is in view.
TEST_F(PageFixture, AlarmsComingMoveNothingUnderThePointer) {
  open_live();
  page->refresh_books();
  window->showNormal();
  ui_test::force_size(window, QSize(1366, 680));
  QAbstractButton* exit_all = page->positions->exit_all_btn;
  ASSERT_TRUE(exit_all->isVisible());
  QCursor::setPos(exit_all->mapToGlobal(exit_all->rect().center()));
  QCoreApplication::processEvents();
  const QRect aimed = ui_test::in_window(exit_all);
  for (int i = 1; i <= 5; ++i) {
    page->_toast(QStringLiteral("error"), QStringLiteral("Exit refused %1").arg(i),
                 QStringLiteral("The broker refused the exit of this leg; exit it yourself at the broker."), true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(ui_test::in_window(exit_all), aimed) << i << " alarms";
  }
  QCursor::setPos(window->frameGeometry().bottomRight() + QPoint(200, 200));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(ui_test::alarms_out_of_view(window).join(QStringLiteral(", ")).toStdString(), "");
}

// Standing alarms are never out of sight: at the window's smallest size each of them (one as long as
// the scalper's "Order not confirmed") shows its first line whole, in the band's view or a scroll of
// the band away, with the oldest on top; a newer passing notice and a newer alarm push none of them
// out; with up to five of them the window's floor still fits a 1366 x 768 screen; and More shows an
// alarm's whole text in view.
TEST_F(PageFixture, EveryStandingAlarmShowsItsFirstLineAndANewerNoticePushesNoneOut) {
  window->showNormal();
  ui_test::force_size(window, QSize(1, 1));
  ASSERT_EQ(window->size(), window->minimumSize());
  auto* band = ui::kit::NoticeArea::of(window);
  ASSERT_TRUE(band);
  const QSize laptop = ui_test::laptop_room();
  const QString long_words = QStringLiteral(
      "The broker took the order but has not confirmed it: Dhan 1100001 did not list it within the wait. The "
      "program keeps asking for it every few seconds and will show the fill or the refusal here; do not place "
      "it again at the broker until this line says how it ended, or it may double.");
  const auto whole = [](ui::kit::InfoBar* bar) {
    auto* line = bar->findChild<QLabel*>(QStringLiteral("vl_info_bar_line"));
    const bool first_line = bar->one_line() ? line && line->isVisible() && !line->text().isEmpty() : true;
    return first_line && ui_test::shown_part(bar) == ui_test::in_window(bar);
  };
  // Each alarm whole where the band shows it, or once the band is scrolled to it; the oldest in view.
  const auto alarms_in_sight = [&] {
    QStringList out;
    const auto bars = ui::kit::InfoBar::bars_of(window);
    bool first = true;
    for (auto* bar : bars) {
      if (!bar->standing()) continue;
      const bool now = whole(bar);
      if (first && !now) out << bar->title() + QStringLiteral(" (the oldest) not in view");
      first = false;
      if (now) continue;
      if (!whole(bar) && !ui_test::whole_or_a_scroll_away(band, bar))
        out << bar->title() + QStringLiteral(" %1 of %2 shown")
                                  .arg(ui_test::shown_part(bar).height())
                                  .arg(ui_test::in_window(bar).height());
    }
    return out.join(QStringLiteral(", "));
  };
  const auto refused = [&](int i) {
    page->_toast(QStringLiteral("error"), QStringLiteral("Exit refused %1").arg(i),
                 QStringLiteral("The broker refused the exit of this leg; exit it yourself at the broker."), true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
  };
  page->_toast(QStringLiteral("error"), QStringLiteral("Order not confirmed"), long_words, true);
  refused(1);
  EXPECT_EQ(alarms_in_sight(), QString());

  page->_toast(QStringLiteral("info"), QStringLiteral("Exit"), QStringLiteral("Exit requested."));
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  EXPECT_EQ(alarms_in_sight(), QString());
  ui::kit::InfoBar* passing = nullptr;
  for (auto* bar : ui::kit::InfoBar::bars_of(window))
    if (bar->title() == QStringLiteral("Exit")) passing = bar;
  ASSERT_TRUE(passing);
  // At the floor the alarms keep the band's room; a passing notice may be a scroll away under them.
  EXPECT_TRUE(ui_test::whole_or_a_scroll_away(band, passing)) << "the newest passing notice is in reach";

  for (int i = 2; i <= 4; ++i) {
    SCOPED_TRACE(std::to_string(i + 1) + " alarms");
    refused(i);
    EXPECT_EQ(alarms_in_sight().toStdString(), "");
    EXPECT_LE(window->minimumHeight(), laptop.height());
    EXPECT_EQ(ui_test::inputs_under_notices(window).join(QStringLiteral(", ")), QString());
    EXPECT_GE(window->height(), window->minimumHeight());
  }

  // The rest on demand: the long one's whole text in a popup inside the screen; the window keeps
  // its size.
  ui::kit::InfoBar* longest = ui::kit::InfoBar::bars_of(window).first();
  ASSERT_EQ(longest->title(), QStringLiteral("Order not confirmed"));
  ASSERT_TRUE(longest->more_button()->isVisible());
  const QSize before = window->size();
  QTest::mouseClick(longest->more_button(), Qt::LeftButton);
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
  ASSERT_TRUE(longest->words_popup());
  auto* words = longest->words_popup()->findChild<QLabel*>(QStringLiteral("vl_info_bar_words_text"));
  ASSERT_TRUE(words);
  EXPECT_TRUE(words->isVisible());
  EXPECT_EQ(words->text(), long_words);
  EXPECT_TRUE(window->screen()->availableGeometry().contains(longest->words_popup()->frameGeometry()));
  EXPECT_EQ(window->size(), before);
}

// On a 1366 x 768 screen with no window manager (its whole area available), the window opens inside
// it as the launcher opens it (maximised) and as a plain show, with three accounts' margins on the
// entries' line, and a later show after a size past the screen is inside it too: Clear All, Add Qty,
// the kill switch of Global Settings and an alarm's More all whole on the screen.
TEST_F(PageFixture, EveryShowOfTheWindowIsInsideALaptopScreen) {
  ASSERT_EQ(window->screen()->geometry().size(), QSize(1366, 768));
  open_live();
  window->close_without_asking();
  delete window;
  const std::vector<ui::wendrel::FigureItem> margins{{"Dhan:1100001", "Dhan 1100001", -104'370.56},
                                                    {"Zerodha:ZR1234", "Zerodha ZR1234", 250'000.0},
                                                    {"Upstox:UP7788", "Upstox UP7788", 98'000.0}};
  const auto outside = [&] {
    const QRect screen = window->screen()->availableGeometry();
    QStringList out;
    if (!screen.contains(window->frameGeometry()))
      out << QStringLiteral("the window at %1,%2 %3x%4")
                 .arg(window->frameGeometry().x())
                 .arg(window->frameGeometry().y())
                 .arg(window->frameGeometry().width())
                 .arg(window->frameGeometry().height());
    QList<QWidget*> named{page->entries->clear_btn, page->settings->kill_btn, page->settings};
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
      if (b->text() == QStringLiteral("Add Qty") && b->isVisible()) named << b;
    int alarms = 0;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (bar->standing() && ++alarms) named << bar->more_button();
    if (alarms == 0) out << QStringLiteral("no alarm");
    for (QWidget* w : named) {
      const QRect at(w->mapToGlobal(QPoint(0, 0)), w->size());
      if (!w->isVisible() || !screen.contains(at) || ui_test::shown_part(w) != ui_test::in_window(w))
        out << ui_test::name_of(w) + QStringLiteral(" at %1,%2 %3x%4 shown %5x%6")
                                         .arg(at.x())
                                         .arg(at.y())
                                         .arg(at.width())
                                         .arg(at.height())
                                         .arg(ui_test::shown_part(w).width())
                                         .arg(ui_test::shown_part(w).height());
    }
    return out.join(QStringLiteral(", ")).toStdString();
  };
  for (const bool maximised : {true, false}) {
    SCOPED_TRACE(maximised ? "maximised" : "normal");
    page = new ui::wendrel::WendrelPage(svc);
    window = new ui::wendrel::WendrelWindow(page);
    page->entries->set_margin(margins);
    if (maximised)
      window->showMaximized();
    else
      window->show();
    page->on_ready();
    page->refresh_books();
    page->_toast(QStringLiteral("error"), QStringLiteral("Exit refused"),
                 QStringLiteral("The broker refused the exit of this leg, so the position is open with nothing "
                                "working to close it. It is not sent again on its own: exit it yourself at the "
                                "broker, or press Exit on its row once the broker takes orders again."),
                 true);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(outside(), "");
    // Shown again after a size past the screen (its contents asked for more while it was hidden).
    window->hide();
    window->setWindowState(Qt::WindowNoState);
    window->resize(1600, 900);
    window->show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(outside(), "");
    window->close_without_asking();
    delete window;
  }
  page = new ui::wendrel::WendrelPage(svc);
  window = new ui::wendrel::WendrelWindow(page);
  window->show();
}

// The margin line is drawn where no button lies over it, at the window's smallest size with both
// accounts' figures, and it follows the positions: a fill is read from the broker at once, with no
// wait for the minute's poll.
TEST_F(PageFixture, TheMarginLineLiesUnderNoButtonAndIsReadAgainWhenALegFills) {
  auto broker_has = [&](double available) {
    for (const auto& c : kit.adapter_calls()) c.adapter->set_rms({available, 0.0});
  };
  auto shows = [&](double available) {
    const QString text = ui::wendrel::fmt(available, 0);
    return QTest::qWaitFor([&] { return page->entries->figure_value->text().contains(text); }, 10000);
  };
  page->margin_timer->stop();  // only the page's answers to the legs' moves poll the broker here
  broker_has(-103'983.0);
  svc->set_mode("live");
  page->refresh_margin();
  ASSERT_TRUE(shows(-103'983.0)) << page->entries->figure_value->text().toStdString();

  window->showNormal();
  ui_test::force_size(window, QSize(1, 1));
  QCoreApplication::processEvents();
  const QRect figure = ui_test::shown_part(page->entries->figure_value);
  EXPECT_EQ(figure, ui_test::in_window(page->entries->figure_value)) << "the figures are cut";
  QStringList over;
  for (QAbstractButton* b : window->findChildren<QAbstractButton*>())
    if (b->isVisible() && ui_test::shown_part(b).intersects(figure)) over << ui_test::name_of(b);
  EXPECT_EQ(over.join(QStringLiteral(", ")), QString());

  // A put-right fills: the broker's margin moves, and the line reads it without being asked.
  broker_has(100'435.0);
  ASSERT_EQ(open_live().size(), 2u);
  EXPECT_TRUE(shows(100'435.0)) << page->entries->figure_value->text().toStdString();
}

// An entry whose broker answer never arrived offers "Not placed"; it asks first (naming the broker's
// order book), and only a Yes records it, on a worker.
TEST_F(PageFixture, AnUnconfirmedOrderIsMarkedNotPlacedOnlyAfterTheQuestion) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = DHAN;
  t.broker = "Dhan";
  t.client_id = "1100001";
  t.mode = "live";
  t.status = "opening";
  t.direction = "buy";
  t.quantity = 75;
  t.opened_at = "2030-01-02T10:00:00.000";
  t.symbol = "NIFTY30JAN24100CE";
  svc->ledger().save_trade(seed_key(), t);
  engine::TradeOrder o;
  o.id = engine::new_id();
  o.trade_id = t.id;
  o.account_key = DHAN;
  o.symbol = t.symbol;
  o.direction = "buy";
  o.quantity = 75;
  o.order_type = "MARKET";
  o.purpose = "entry";
  o.status = "sent";  // sent, and no broker order id came back
  o.placed_at = engine::now_iso();
  svc->ledger().save_order(seed_key(), o);

  page->show_view(QStringLiteral("orders"));
  QPushButton* button = page->orders->findChild<QPushButton*>(QStringLiteral("not_placed"));
  ASSERT_TRUE(button);
  EXPECT_FALSE(page->orders->findChild<QPushButton*>(QStringLiteral("cancel")));
  QString asked_title, asked_text;
  bool yes = false;
  page->prompts().confirm = [&](const QString& title, const QString& text) {
    asked_title = title;
    asked_text = text;
    return yes;
  };
  button->click();
  EXPECT_EQ(asked_title, ui::wendrel::NOT_PLACED_TITLE);
  EXPECT_TRUE(asked_text.contains(QStringLiteral("broker's order book"))) << asked_text.toStdString();
  QTest::qWait(100);
  EXPECT_EQ(svc->ledger().get_order(o.id)->status, "sent");  // No changes nothing

  yes = true;
  button->click();
  VL_TRY_VERIFY_WITH_TIMEOUT(svc->ledger().get_order(o.id)->status == "rejected", 10000);
  VL_TRY_COMPARE(toast_text(QStringLiteral("Not placed")), QStringLiteral("The order is recorded as not placed."));
}

TEST(NamedLegs, TradingSymbolsInASentenceReadAsTheBooksNameTheContracts) {
  const auto leg = [](const char* symbol, double strike) {
    engine::Trade t;
    t.symbol = symbol;
    t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"expiry", "2026-12-15"}, {"strike", strike}};
    return t;
  };
  const std::vector<engine::Trade> legs{leg("NIFTY-Dec2026-23750-CE", 23750), leg("NIFTY-Dec2026-23800-CE", 23800)};
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"Rolled NIFTY-Dec2026-23750-CE to NIFTY-Dec2026-23800-CE.",
       "Rolled NIFTY 15 Dec 23750 CE to NIFTY 15 Dec 23800 CE."},
      {"Exit of NIFTY-Dec2026-23750-CE refused: RMS margin", "Exit of NIFTY 15 Dec 23750 CE refused: RMS margin"},
      {"Nothing to name here.", "Nothing to name here."},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ui::wendrel::named_legs(QString::fromLatin1(c.text), legs), QString::fromLatin1(c.want)) << c.text;
}

TEST_F(PageFixture, AnalyticsNameTheContractsAsTheBooksDo) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  page->exit_all();
  VL_TRY_VERIFY_WITH_TIMEOUT(svc->ledger().open_trades("wendrel").empty(), 10000);
  const QString name = ui::display_symbol(open.front());
  ASSERT_NE(name, QString::fromStdString(open.front().symbol));  // the two names differ for this contract
  // The same contract closed once more under another broker's own spelling of it.
  const auto closed = svc->ledger().get_trade(open.back().id);
  ASSERT_TRUE(closed);
  engine::Trade twin = *closed;
  twin.id = engine::new_id();
  twin.symbol = "NIFTY30JAN24100CE";
  svc->ledger().save_trade(seed_key(), twin);
  ASSERT_EQ(ui::display_symbol(twin), name);
  ui::wendrel::ServiceAnalyticsSource source(svc);
  ui::wendrel::AnalyticsQuery query;
  query.start = "2000-01-01";
  query.end = "2100-12-31";
  const auto summary = source.analytics_summary(query);
  ASSERT_FALSE(summary.trades.empty());
  for (const auto& t : summary.trades) EXPECT_EQ(QString::fromStdString(t.symbol), name);
  for (const auto& row : summary.by_symbol) EXPECT_EQ(QString::fromStdString(row.key), name);
  // Two brokers' spellings of one contract are one row.
  ASSERT_EQ(summary.by_symbol.size(), 1u);
  EXPECT_EQ(summary.by_symbol[0].trades, 3);

  // The symbol picker offers the same name, and choosing it narrows to that contract's trades.
  EXPECT_EQ(source.analytics_symbols(), std::vector<std::string>{name.toStdString()});
  struct Case {
    std::string symbol;
    std::size_t trades;
  };
  for (const auto& c : {Case{name.toStdString(), summary.trades.size()}, Case{"NIFTY 31 Jan 99999 CE", 0}}) {
    query.symbol = c.symbol;
    const auto narrowed = source.analytics_summary(query);
    EXPECT_EQ(narrowed.trades.size(), c.trades) << c.symbol;
    EXPECT_EQ(narrowed.metrics.total_trades, static_cast<std::int64_t>(c.trades)) << c.symbol;
  }
}

TEST_F(PageFixture, BulkRequestsWithNothingOpenSaySoInTheirOwnWords) {
  struct Case {
    QString kind;
    QVariant payload;
    QString title, text;
  };
  const std::vector<Case> cases = {
      {QStringLiteral("roll"), QVariantList{QStringLiteral("ALL"), QStringLiteral("up"), 1}, QStringLiteral("Shift"),
       QStringLiteral("No open positions to shift.")},
      {QStringLiteral("roll"), QVariantList{QStringLiteral("PE"), QStringLiteral("down"), 2},
       QStringLiteral("PE shift"), QStringLiteral("No open PE positions to shift.")},
      {QStringLiteral("exit_side"), QStringLiteral("CE"), QStringLiteral("CE exit"),
       QStringLiteral("No open CE positions to exit.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title.toStdString());
    clear_toasts();
    page->bulk_action(c.kind, c.payload);
    VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(c.title), 10000);
    EXPECT_EQ(toast_text(c.title), c.text);
  }
  EXPECT_EQ(sends(), 0u);
}

TEST_F(PageFixture, ARejectedEntryNamesItsAccountAndLeg) {
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = DHAN;
  t.broker = "Dhan";
  t.client_id = "1100001";
  t.mode = "paper";
  t.status = "rejected";
  t.direction = "buy";
  t.symbol = "NIFTY30JAN24100CE";
  t.last_status_error = "Insufficient funds";
  t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24100}, {"expiry", "2030-01-31"}};
  svc->ledger().save_trade(seed_key(), t);
  svc->engine().emit("entry_rejected", t.id);
  VL_TRY_VERIFY(toast_titles().contains(QStringLiteral("Rejected")));
  EXPECT_EQ(toast_text(QStringLiteral("Rejected")),
            QStringLiteral("Dhan 1100001 — ") + ui::display_symbol(t) + QStringLiteral(": Insufficient funds"));
}

TEST_F(PageFixture, TwoQuickShiftUpsStartOneShift) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  const auto target = svc->most_recent_open();
  ASSERT_TRUE(target);
  clear_sends();
  broker.close();  // the shift's exit waits at the broker
  press(page, Qt::Key_Up, Qt::ShiftModifier);
  ASSERT_TRUE(broker.wait_for_waiters(1));
  press(page, Qt::Key_Up, Qt::ShiftModifier);
  EXPECT_EQ(page->shifting(), (std::set<std::string>{target->id}));
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(page->shifting().empty(), 20000);
  // One exit and one re-entry of that leg: the second press sent nothing.
  const auto sent = log.copy();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].direction, "sell");
  EXPECT_EQ(sent[1].direction, "buy");
  EXPECT_FALSE(svc->trade(target->id)->is_open());
}

TEST_F(PageFixture, TheKillSwitchConfirmsOnceThenLocks) {
  open_live();
  int asked_kill = 0;
  page->prompts().confirm = [&](const QString& title, const QString& text) {
    ++asked_kill;
    EXPECT_EQ(title, QStringLiteral("Kill Switch"));
    EXPECT_EQ(text, ui::wendrel::KILL_CONFIRM);
    // It squares off this tool's legs only, and says so.
    EXPECT_TRUE(text.contains(QStringLiteral("every open position of Wendrel"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Pintrel's positions are not touched"))) << text.toStdString();
    page->request_kill_switch();  // a second request while the question is open is ignored
    return asked_kill == 1 ? false : true;
  };
  page->request_kill_switch();  // declined
  EXPECT_EQ(asked_kill, 1);
  EXPECT_FALSE(svc->engine().kill_switch_active());
  page->request_kill_switch();
  EXPECT_EQ(asked_kill, 2);
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Kill switch ON")), 10000);
  EXPECT_TRUE(svc->engine().kill_switch_active());
  EXPECT_EQ(toast_text(QStringLiteral("Kill switch ON")),
            QStringLiteral("Every Wendrel position squared off; Wendrel is locked for today."));
  VL_TRY_VERIFY_WITH_TIMEOUT(svc->ledger().open_trades("wendrel").empty(), 10000);
  // Locked: the basket is refused by the engine for every leg.
  clear_toasts();
  stage(24200, "CE", "buy");
  page->place_basket();
  VL_TRY_VERIFY_WITH_TIMEOUT(!page->placing(), 10000);
  EXPECT_TRUE(toast_text(QStringLiteral("Not placed")).contains(QStringLiteral("Kill switch is active")))
      << toast_text(QStringLiteral("Not placed")).toStdString();
}

TEST_F(PageFixture, ConfigSaveSetsTheAccountsAndChangesTheTerminalOnceOnAWorker) {
  page->config_saved({DHAN}, QStringLiteral("SL"));
  EXPECT_EQ(svc->saved_account_keys(), (std::vector<std::string>{DHAN}));
  EXPECT_EQ(page->current_view(), QStringLiteral("dashboard"));
  EXPECT_EQ(toast_text(QStringLiteral("Configuration saved")), QStringLiteral("Trading accounts updated."));
  VL_TRY_VERIFY(toast_titles().contains(QStringLiteral("Order Placing in Terminal")));
  EXPECT_EQ(toast_text(QStringLiteral("Order Placing in Terminal")),
            QStringLiteral("Protective orders are now held by: SL."));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(terminal_calls.size(), 1u);
    EXPECT_EQ(terminal_calls[0].first, "SL");
    EXPECT_NE(terminal_calls[0].second, QThread::currentThread());
  }
  // The same value again changes no protective order.
  page->config_saved({DHAN, ZERODHA}, QStringLiteral("SL"));
  QTest::qWait(100);
  std::lock_guard g(mu);
  EXPECT_EQ(terminal_calls.size(), 1u);
  EXPECT_EQ(svc->saved_account_keys(), (std::vector<std::string>{DHAN, ZERODHA}));
}

// Brokers number one contract each their own way (here Zerodha's ids are not Dhan's).
class OwnIdsFixture : public PageFixture {
 protected:
  void SetUp() override {
    kit.token_prefix["Zerodha"] = "Z";
    PageFixture::SetUp();
  }
  QString staged_ltp() const {
    const auto* item = page->entries->table->item(0, ui::wendrel::EntriesPanel::LTP_COL);
    return item ? item->text() : QString();
  }
};

// A leg staged while Dhan led keeps its price on the entries' line once the configuration leaves
// Zerodha alone: it is read from Zerodha's own listing of the contract, never left at "--".
TEST_F(OwnIdsFixture, AStagedLegKeepsItsPriceWhenTheConfigurationChangesTheLeadingAccount) {
  const auto leg = stage(24100, "CE", "buy", 101.5);
  ASSERT_TRUE(leg);
  ASSERT_EQ(leg->contract.broker, "Dhan");
  VL_TRY_VERIFY(staged_ltp() == QStringLiteral("101.50"));
  kit.tick(ZERODHA, leg->contract.exchange, "Z" + leg->contract.token, 102.25);
  page->config_saved({ZERODHA}, QStringLiteral("None"));
  VL_TRY_VERIFY(staged_ltp() == QStringLiteral("102.25"));
}

// A leg the broker's positions did not confirm at start is still open in the ledger and at the
// broker as far as anyone knows: its Live Positions row says it is to be reviewed, listed with the
// live rows, never "Exited".
TEST_F(PageFixture, ALegAwaitingItsPositionCheckIsNeverShownAsExited) {
  const auto legs = open_live();
  ASSERT_EQ(legs.size(), 2u);
  const engine::Trade& missing = legs[0].account_key == DHAN ? legs[0] : legs[1];
  svc->ledger().update_trade(seed_key(), missing.id,
                             [](engine::Trade& t) { t.raw["position_verification"] = "missing"; });
  page->request_books_refresh();
  const auto row_of = [&]() -> int {
    const auto& rows = page->positions->rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i].account_key == DHAN) return static_cast<int>(i);
    return -1;
  };
  const auto exit_cell = [&]() -> QTableWidgetItem* {
    const int r = row_of();
    return r < 0 ? nullptr : page->positions->table->item(r, ui::wendrel::PositionsPanel::EXIT_COL);
  };
  VL_TRY_VERIFY(exit_cell() && exit_cell()->text() == QStringLiteral("Review"));
  EXPECT_EQ(exit_cell()->toolTip(), QStringLiteral("POSITION MISSING - REVIEW"));
  EXPECT_FALSE(page->positions->exit_button(row_of()));
}

TEST_F(PageFixture, ALevelEditAgainstAHangingBrokerKeepsTheGuiThreadTurning) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  const engine::Trade leg = open.front();
  // The broker holds the stop from now on: setting a level parks an order there.
  svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  page->prompts().levels = [](const QString&, std::optional<double>, std::optional<double>) {
    return std::make_optional(ui::wendrel::LevelsAnswer{80.0, std::nullopt, {}});
  };
  broker.close();
  int beats = 0;
  QTimer beat;
  beat.setInterval(50);
  QObject::connect(&beat, &QTimer::timeout, [&] { ++beats; });
  beat.start();
  page->row_action(QStringLiteral("edit_levels"), QString::fromStdString(leg.id), QVariant());
  ASSERT_TRUE(broker.wait_for_waiters(1, 10.0));
  QTest::qWait(400);
  EXPECT_GE(beats, 4);  // the GUI thread went on while the broker hung
  // A second edit of the same leg while one runs asks nothing.
  bool asked_again = false;
  page->prompts().levels = [&](const QString&, std::optional<double>, std::optional<double>) {
    asked_again = true;
    return std::optional<ui::wendrel::LevelsAnswer>();
  };
  page->row_action(QStringLiteral("edit_levels"), QString::fromStdString(leg.id), QVariant());
  EXPECT_FALSE(asked_again);
  broker.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Levels set")), 10000);
  EXPECT_TRUE(toast_text(QStringLiteral("Levels set")).startsWith(QStringLiteral("SL 80.00 and target -- set for ")));
  EXPECT_EQ(svc->trade(leg.id)->sl_price, 80.0);
}

TEST_F(PageFixture, EscWithARollInFlightAsksClosesAndTheRollStillReachesTheLedger) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  const auto target = svc->most_recent_open();
  ASSERT_TRUE(target);
  broker.close();  // the shift's exit waits at the broker past the close's 3 s wait
  press(page, Qt::Key_Up, Qt::ShiftModifier);
  ASSERT_TRUE(broker.wait_for_waiters(1));
  const std::vector<shell::WorkerHandle> workers = page->worker_handles();
  ASSERT_FALSE(workers.empty());
  QPointer<ui::wendrel::WendrelWindow> gone(window);
  int closed = 0;
  QObject::connect(window, &ui::wendrel::WendrelWindow::closed, [&] { ++closed; });
  press(page, Qt::Key_Escape);
  EXPECT_EQ(asked, 1);  // legs are open: it asked first
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(page->is_shut_down());
  delete window;  // the page and its worker handles go; the worker itself does not
  window = nullptr;
  broker.open();
  // The roll finishes on its own: the old leg closed, a new one open a strike up.
  ASSERT_TRUE(runtime_kit::eventually(
      [&] {
        const auto leg = svc->trade(target->id);
        return leg && !leg->is_open() && svc->ledger().open_trades("wendrel", std::string("live")).size() == 2;
      },
      20000));
  // The test's world (diary, ledger) goes with the fixture: the roll's worker ends first.
  for (const auto& w : workers) VL_TRY_VERIFY_WITH_TIMEOUT(!shell::alive(w), 20000);
  QCoreApplication::processEvents();
}

TEST_F(PageFixture, ABurstOfEngineEventsRefreshesTheBooksOnceAndOneMarginPollRunsAtATime) {
  // Only the burst's refreshes and the test's polls are counted: the page's own periods stay out.
  page->books_timer->stop();
  page->margin_timer->stop();
  QCoreApplication::processEvents();
  const int before = page->books_refreshes();
  for (int i = 0; i < 50; ++i) Q_EMIT svc->changed(QStringLiteral("opened"), QString());
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->books_refreshes() > before; }, 10000));
  QCoreApplication::processEvents();  // whatever the burst left queued runs now
  EXPECT_FALSE(page->books_soon->isActive());
  EXPECT_EQ(page->books_refreshes() - before, 1);

  svc->set_mode("live");
  QCoreApplication::processEvents();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->margin_running(); }, 10000));
  const int polls = page->margin_polls();
  for (int i = 0; i < 5; ++i) page->refresh_margin();  // the first is still out: the rest wait for it
  EXPECT_EQ(page->margin_polls() - polls, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->margin_running(); }, 10000));
  page->refresh_margin();
  EXPECT_EQ(page->margin_polls() - polls, 2);
}

// The margin line follows the broker: the refresh one period after the last never shows that
// read again, and after a fill the next refresh reads the broker however young its figures are.
TEST_F(PageFixture, AMarginRefreshReadsTheBrokerAfterItsPeriodAndAfterAFill) {
  auto broker_has = [&](double available) {
    for (const auto& c : kit.adapter_calls()) c.adapter->set_rms({available, 0.0});
  };
  auto shows = [&](double available) {
    const QString text = ui::wendrel::fmt(available, 0);
    return QTest::qWaitFor([&] { return page->entries->figure_value->text().contains(text); }, 10000);
  };
  broker_has(-365'496.0);
  svc->set_mode("live");
  page->refresh_margin();
  ASSERT_TRUE(shows(-365'496.0)) << page->entries->figure_value->text().toStdString();

  // The timer's next tick, one period on.
  broker_has(47'144.0);
  kit.clock.advance_s(ui::wendrel::MARGIN_REFRESH_MS / 1000.0);
  page->refresh_margin();
  EXPECT_TRUE(shows(47'144.0)) << page->entries->figure_value->text().toStdString();

  // A leg fills a second later.
  broker_has(12'000.0);
  ASSERT_EQ(open_live().size(), 2u);
  kit.clock.advance_s(1);
  page->refresh_margin();
  EXPECT_TRUE(shows(12'000.0)) << page->entries->figure_value->text().toStdString();
}

TEST_F(PageFixture, TheCloseWaitsOnceForAllWorkersNotOncePerWorker) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  broker.close();
  page->exit_rows(svc->rows().position_rows());  // two exits, both held at the broker
  ASSERT_TRUE(broker.wait_for_waiters(2));
  const std::vector<shell::WorkerHandle> workers = page->worker_handles();
  QElapsedTimer clock;
  clock.start();
  page->shutdown(400);
  EXPECT_LT(clock.elapsed(), 700);  // one 400 ms budget, not 400 ms per worker
  broker.open();
  for (const auto& h : workers) VL_TRY_VERIFY_WITH_TIMEOUT(!shell::alive(h), 10000);
}

TEST_F(PageFixture, ClosingWhileThePlacementIsOutAsksFirst) {
  ASSERT_TRUE(place_held_at_broker());
  QString question;
  window->set_ask([&](QWidget*, const QString&, const QString& text) {
    question = text;
    return false;
  });
  window->close();
  EXPECT_EQ(question, ui::wendrel::CLOSE_WHILE_PLACING_TEXT);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(page->is_shut_down());
  broker.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
}

// An entry resting unfilled at the broker: the close asks first and names it, as the scalper's does.
TEST_F(PageFixture, ClosingWhileAnEntryWaitsAtTheBrokerAsksNamingIt) {
  svc->set_mode("live");
  price_chain();
  for (const auto& c : kit.adapter_calls()) c.adapter->fill_at_once = false;
  auto leg = stage(24100, "CE", "buy");
  ASSERT_TRUE(leg);
  leg->order_type = "LIMIT";
  leg->limit_price = "95";
  page->place_basket();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
  ASSERT_FALSE(page->has_open_legs());
  const QStringList resting = page->resting_entries();
  ASSERT_EQ(resting.size(), 1);
  EXPECT_TRUE(resting[0].startsWith(QStringLiteral("BUY NIFTY "))) << resting[0].toStdString();
  EXPECT_TRUE(resting[0].endsWith(QStringLiteral(" 24100 CE, LIMIT at 95.00: Dhan 1100001, Zerodha ZR1234")))
      << resting[0].toStdString();

  QString question;
  window->set_ask([&](QWidget*, const QString&, const QString& text) {
    question = text;
    return false;
  });
  window->close();
  EXPECT_EQ(question, ui::close_question(ui::wendrel::CLOSE_WITH_WORKING_TEXT, resting));
  EXPECT_TRUE(question.contains(QStringLiteral("Still waiting at the broker:\n") + resting[0]))
      << question.toStdString();
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(page->is_shut_down());
  for (const auto& t : svc->ledger().trades()) svc->engine().cancel(t.id);
  ASSERT_TRUE(QTest::qWaitFor([&] { return page->resting_entries().isEmpty(); }, 10000));
}

// One press, one set of accounts and one book: Config, Save and a book switch while the basket's
// BUY leg waits at the broker apply to the next press; no account gets a lone leg of this one.
TEST_F(PageFixture, EveryBasketLegGoesToTheBookAndAccountsOfThePress) {
  svc->set_mode("live");
  price_chain();
  stage(24100, "CE", "buy");
  stage(24200, "CE", "sell");
  broker.close();
  page->place_basket();
  ASSERT_TRUE(broker.wait_for_waiters(2));  // the BUY leg, at both accounts
  page->config_saved({DHAN}, QString::fromStdString(svc->terminal_mode()));
  svc->set_mode("paper");
  broker.open();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
  std::map<std::string, int> legs_of;
  for (const auto& t : svc->ledger().trades()) {
    EXPECT_EQ(t.mode, "live") << t.account_key << " " << t.direction;
    ++legs_of[t.account_key];
  }
  EXPECT_EQ(legs_of, (std::map<std::string, int>{{DHAN, 2}, {ZERODHA, 2}}));
  EXPECT_EQ(svc->saved_account_keys(), std::vector<std::string>{DHAN});  // for the next press
}

TEST_F(PageFixture, ClosingWithOpenLegsAsksAndNoKeepsTheWindow) {
  open_live();
  answer_close = false;
  window->close();
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(page->is_shut_down());
  answer_close = true;
  window->close();
  EXPECT_EQ(asked, 2);
  EXPECT_FALSE(window->isVisible());
  EXPECT_TRUE(page->is_shut_down());
  EXPECT_FALSE(page->books_timer->isActive());
  page->shutdown();  // a second shutdown does nothing
}

// The question names the book whose positions would go unwatched, both when both hold some.
TEST_F(PageFixture, TheCloseQuestionNamesTheBooksHoldingTheOpenLegs) {
  QStringList questions;
  window->set_ask([&](QWidget*, const QString&, const QString& text) {
    questions << text;
    return false;
  });
  const QString rest = QStringLiteral(
      " While Wendrel is closed it stops watching their stop-loss, target and global rules until you open it "
      "again (orders already parked at the broker stay there).\n\nClose the window anyway?");

  svc->set_mode("paper");
  price_chain();
  stage(24100, "CE", "buy");
  page->place_basket();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
  ASSERT_FALSE(svc->ledger().open_trades("wendrel", std::string("paper")).empty());
  window->close();
  ASSERT_FALSE(open_live().empty());
  window->close();

  EXPECT_EQ(questions, (QStringList{QStringLiteral("Positions are still open in Forward Testing.") + rest,
                                    QStringLiteral("Positions are still open in Live and Forward Testing.") + rest}));
  EXPECT_TRUE(window->isVisible());
}

TEST_F(PageFixture, EscWithADialogOpenClosesTheDialogOnly) {
  auto* box = new ui::wendrel::ConfirmBox(QStringLiteral("Kill Switch"), ui::wendrel::KILL_CONFIRM, window);
  box->open();
  press(page, Qt::Key_X);  // the order keys wait behind an open dialog
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Nothing open")));
  press(page, Qt::Key_Escape);
  EXPECT_FALSE(box->is_open());
  EXPECT_TRUE(window->isVisible());
  EXPECT_FALSE(page->is_shut_down());
  press(page, Qt::Key_Escape);  // nothing open, no leg: the window closes without asking
  EXPECT_EQ(asked, 0);
  EXPECT_FALSE(window->isVisible());
}

TEST_F(PageFixture, ViewsFollowWhoeverChoseThemAndTheHeaderFitsItsWidth) {
  const std::vector<std::pair<QString, QWidget*>> views = {
      {QStringLiteral("orders"), static_cast<QWidget*>(page->orders)},
      {QStringLiteral("builder"), static_cast<QWidget*>(page->builder)},
      {QStringLiteral("automation"), static_cast<QWidget*>(page->automation)},
      {QStringLiteral("logs"), static_cast<QWidget*>(page->logs)},
      {QStringLiteral("analytics"), static_cast<QWidget*>(page->analytics)},
      {QStringLiteral("config"), static_cast<QWidget*>(page->config)},
      {QStringLiteral("dashboard"), page->dashboard}};
  for (const auto& [key, view] : views) {
    page->show_view(key);
    EXPECT_EQ(page->tabs->current_item(), key);
    EXPECT_EQ(page->current_view(), key);
    const auto title = std::find_if(ui::wendrel::PAGES.begin(), ui::wendrel::PAGES.end(),
                                    [&](const auto& p) { return p.first == key; });
    EXPECT_EQ(page->menu_btn->text(), title->second);
    ASSERT_TRUE(view) << key.toStdString();
    EXPECT_EQ(page->stack->currentWidget(), view) << key.toStdString();
  }
  page->menu->actions().at(5)->trigger();  // Logs from the menu
  EXPECT_EQ(page->tabs->current_item(), QStringLiteral("logs"));
  EXPECT_EQ(page->menu_btn->text(), QStringLiteral("Logs"));
  EXPECT_EQ(page->stack->currentWidget(), static_cast<QWidget*>(page->logs));

  // Narrow: the menu button, titled with the view; wide: the strip; never both.
  const auto header_width = [&](int width) {
    QResizeEvent resized(QSize(width, page->header->height()), page->header->size());
    QCoreApplication::sendEvent(page->header, &resized);
  };
  header_width(700);
  EXPECT_TRUE(page->menu_btn->isVisibleTo(page->header));
  EXPECT_FALSE(page->tabs->isVisibleTo(page->header));
  header_width(2600);
  EXPECT_FALSE(page->menu_btn->isVisibleTo(page->header));
  EXPECT_TRUE(page->tabs->isVisibleTo(page->header));
  header_width(1);  // a collapsed bar changes nothing
  EXPECT_TRUE(page->tabs->isVisibleTo(page->header));
}

// Across the window's widths, before and after the watch's prices arrive (they widen it), a page
// strip in sight shows every item's whole text: its button is as wide as the text in bold, with the
// sheet's padding and border.
TEST_F(PageFixture, ThePageStripNeverCutsAnItemsText) {
  const auto fits = [&](int width, const char* when) {
    if (!page->tabs->isVisibleTo(page->header)) return;
    for (auto* b : page->tabs->findChildren<QPushButton*>()) {
      QFont bold = b->font();
      bold.setWeight(QFont::DemiBold);
      EXPECT_GE(b->width(), QFontMetrics(bold).horizontalAdvance(b->text()) + 30)
          << b->text().toStdString() << " at " << width << " px " << when;
    }
  };
  const QString price = QStringLiteral("  88,888.88 \u25B2");
  for (int width = 1180; width <= 2200; width += 20) {
    window->resize(width, 800);
    for (const QString& s : ui::wendrel::WATCH_SYMBOLS) page->watch[s]->setText(s + QStringLiteral("  --"));
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    fits(width, "with dashes");
    for (const QString& s : ui::wendrel::WATCH_SYMBOLS) page->watch[s]->setText(s + price);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    fits(width, "with prices");
    EXPECT_TRUE(page->tabs->isVisibleTo(page->header) != page->menu_btn->isVisibleTo(page->header)) << width;
  }
}

// Widgets drawn from the palette alone (the header's page menu, a plain label) take the window's
// theme, not the application's (the shell's): light text on the dark header, dark on the light one.
TEST_F(PageFixture, PaletteDrawnTextsFollowTheTerminalsTheme) {
  const QString before = ui::theme::mode();
  for (const char* mode : {"dark", "light", "dark"}) {
    SCOPED_TRACE(mode);
    ui::theme::apply_theme(QString::fromLatin1(mode));
    const QColor back(ui::theme::SURFACE);
    for (const auto role : {QPalette::ButtonText, QPalette::WindowText}) {
      const QColor text = page->menu_btn->palette().color(role);
      EXPECT_EQ(text, QColor(ui::theme::TEXT)) << role;
      EXPECT_GT(std::abs(text.lightness() - back.lightness()), 100) << role;
    }
    // The header's icon buttons under the mouse stay on the header's shade, never the shell's panel.
    for (QToolButton* b : {page->theme_btn, page->shell_btn}) {
      b->setAttribute(Qt::WA_UnderMouse, true);
      const QImage shot = b->grab().toImage();
      b->setAttribute(Qt::WA_UnderMouse, false);
      const QColor corner = shot.pixelColor(shot.width() / 2, 1);
      EXPECT_LT(std::abs(corner.lightness() - back.lightness()), 40)
          << b->objectName().toStdString() << " " << corner.name().toStdString();
    }
    // The page menu pressed (its list open) keeps the header's shade under its light text.
    page->menu_btn->setDown(true);
    const QImage pressed = page->menu_btn->grab().toImage();
    page->menu_btn->setDown(false);
    const QColor panel = pressed.pixelColor(pressed.width() / 2, 2);
    EXPECT_LT(std::abs(panel.lightness() - back.lightness()), 40) << panel.name().toStdString();
  }
  ui::theme::apply_theme(before);
}

TEST_F(PageFixture, TheMarketWatchShowsMutedDashesWithoutAPrice) {
  page->repaint_watch();
  for (const QString& s : ui::wendrel::WATCH_SYMBOLS) {
    QTextDocument plain;
    plain.setHtml(page->watch[s]->text());
    EXPECT_EQ(plain.toPlainText(), s + QStringLiteral("  --"));  // two non-breaking blanks
    EXPECT_TRUE(page->watch[s]->text().contains(ui::theme::MUTED)) << s.toStdString();
    EXPECT_EQ(page->watch[s]->toolTip(), s + QStringLiteral(": --"));
  }
}

TEST_F(PageFixture, GlobalSettingsReadDigitGroupsAndRefuseTextThatIsNoNumber) {
  QLineEdit* loss = page->settings->fields.at("mtm_loss");
  loss->setText(QStringLiteral("1k"));
  page->settings->update_btn->click();
  EXPECT_EQ(toast_text(QStringLiteral("Not saved")), QStringLiteral("Loss: \"1k\" is not a number."));
  EXPECT_FALSE(toast_titles().contains(QStringLiteral("Saved")));
  EXPECT_EQ(svc->global_settings().mtm_loss, 0.0);
  page->refresh_books();
  EXPECT_EQ(loss->text(), QStringLiteral("1k"));  // the saved record did not change: the form is left alone

  clear_toasts();
  loss->setText(QStringLiteral("1,000"));
  page->settings->update_btn->click();
  EXPECT_EQ(toast_text(QStringLiteral("Saved")),
            QStringLiteral("Trade settings saved — they apply from the next monitor tick."));
  EXPECT_EQ(svc->global_settings().mtm_loss, 1000.0);
  page->refresh_books();
  loss->setText(QStringLiteral("2,500"));  // typing, not saved yet
  page->refresh_books();
  EXPECT_EQ(loss->text(), QStringLiteral("2,500"));
  // A rule the engine blanks (as after a global exit) leaves the form within a refresh.
  engine::GlobalSettings blanked = svc->global_settings();
  blanked.mtm_loss = 0;
  svc->update_global_settings(blanked);
  page->refresh_books();
  EXPECT_NE(loss->text(), QStringLiteral("2,500"));
}

TEST_F(PageFixture, TheKillButtonAsksThroughThePage) {
  int asked_kill = 0;
  page->prompts().confirm = [&](const QString&, const QString&) {
    ++asked_kill;
    return false;
  };
  page->settings->kill_btn->click();
  EXPECT_EQ(asked_kill, 1);
  EXPECT_FALSE(svc->engine().kill_switch_active());
}

TEST_F(PageFixture, TheConfigViewLoadsTheSignInsAccountsAndSavesTheChoice) {
  page->show_view(QStringLiteral("config"));
  ASSERT_EQ(page->config->boxes.size(), 2u);  // the unsupported broker's account is not offered
  EXPECT_EQ(page->config->boxes[0].first, DHAN);
  EXPECT_TRUE(page->config->boxes[0].second->isChecked());
  EXPECT_TRUE(page->config->boxes[1].second->isChecked());
  page->config->boxes[1].second->setChecked(false);
  page->config->terminal->setCurrentText(QStringLiteral("Target"));
  page->config->save_btn->click();
  EXPECT_EQ(svc->saved_account_keys(), (std::vector<std::string>{DHAN}));
  EXPECT_EQ(page->current_view(), QStringLiteral("dashboard"));
  VL_TRY_VERIFY(toast_titles().contains(QStringLiteral("Order Placing in Terminal")));
  {
    std::lock_guard g(mu);
    ASSERT_EQ(terminal_calls.size(), 1u);
    EXPECT_EQ(terminal_calls[0].first, "Target");
  }
  // Leaving without Save and coming back shows the saved choice, not the edits.
  page->show_view(QStringLiteral("config"));
  page->config->boxes[1].second->setChecked(true);
  page->show_view(QStringLiteral("dashboard"));
  page->show_view(QStringLiteral("config"));
  EXPECT_FALSE(page->config->boxes[1].second->isChecked());
  EXPECT_EQ(page->config->terminal->currentText(), QStringLiteral("Target"));
}

TEST_F(PageFixture, PanelButtonsAndTheCKeyExitThroughTheEngine) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  page->refresh_books();
  ASSERT_EQ(page->adjust->rows().size(), 2u);
  EXPECT_TRUE(page->positions->show_client());  // two accounts ticked
  clear_sends();
  const std::string first = page->adjust->rows()[0].trade->id;
  QPushButton* exit = page->adjust->row_button(0, ui::wendrel::AdjustmentsPanel::EXIT_COL);
  ASSERT_TRUE(exit);
  exit->click();
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Done")), 10000);
  EXPECT_EQ(toast_text(QStringLiteral("Done")), QStringLiteral("Exit requested."));
  EXPECT_FALSE(svc->trade(first)->is_open());
  EXPECT_EQ(log.copy().size(), 1u);

  press(page, Qt::Key_C);
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Exit All")), 10000);
  VL_TRY_VERIFY_WITH_TIMEOUT(svc->ledger().open_trades("wendrel").empty(), 10000);
  EXPECT_EQ(log.copy().size(), 2u);  // the other leg's exit only
}

TEST_F(PageFixture, ExitedManuallyRecordsEveryOpenLegOfTheRowsWithoutTheBroker) {
  const auto open = open_live();
  ASSERT_EQ(open.size(), 2u);
  page->refresh_books();
  const auto rows = svc->rows().position_rows();
  ASSERT_EQ(rows.size(), 2u);
  clear_sends();
  std::vector<runtime::PositionRow> offered;
  page->prompts().manual_exit = [&](const std::vector<runtime::PositionRow>& r) {
    offered = r;
    std::vector<std::pair<runtime::PositionRow, double>> items;
    for (const auto& row : r) items.emplace_back(row, 95.0);
    return std::make_optional(items);
  };
  page->manual_exit_rows(rows);
  ASSERT_EQ(offered.size(), 2u);
  VL_TRY_VERIFY_WITH_TIMEOUT(toast_titles().contains(QStringLiteral("Exited Manually")), 10000);
  EXPECT_EQ(toast_text(QStringLiteral("Exited Manually")),
            QStringLiteral("Manual exit recorded for 2 positions. The broker was not contacted."));
  EXPECT_TRUE(svc->ledger().open_trades("wendrel").empty());
  EXPECT_EQ(sends(), 0u);
  // With no open leg among the rows no dialog opens.
  offered.clear();
  page->manual_exit_rows(svc->rows().position_rows());
  EXPECT_TRUE(offered.empty());
}

// At 1920x1080 every column of the Adjustments panel a trader acts on, up to Cancel, is in view
// without scrolling sideways, with both accounts' legs listed (the Client ID column shown).
TEST_F(PageFixture, AdjustmentsActingColumnsAreInViewAt1920x1080) {
  using P = ui::wendrel::AdjustmentsPanel;
  window->resize(1920, 1080);
  ASSERT_EQ(open_live().size(), 2u);
  page->refresh_books();
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
  QTableWidget* t = page->adjust->table;
  ASSERT_EQ(t->rowCount(), 2);
  ASSERT_EQ(t->horizontalScrollBar()->value(), 0);
  const QHeaderView* h = t->horizontalHeader();
  for (int c = P::EXIT_COL; c <= P::CANCEL_COL; ++c) {
    EXPECT_LE(h->sectionViewportPosition(c) + h->sectionSize(c), t->viewport()->width())
        << P::HEADERS.at(c).toStdString() << " ends at " << h->sectionViewportPosition(c) + h->sectionSize(c) << " of "
        << t->viewport()->width();
    // and whole: a narrowed button still shows all of its text
    const QList<QPushButton*> buttons =
        t->cellWidget(0, c) ? t->cellWidget(0, c)->findChildren<QPushButton*>() : QList<QPushButton*>{};
    for (const QPushButton* b : buttons)
      EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()), b->contentsRect().width()) << b->text().toStdString();
  }
}

// The engine's alarm about a leg stays on screen while the doubt lasts, however long the look-up
// takes; the leg's later news takes it down and stays in its place.
TEST_F(PageFixture, ALegsAlarmStaysUntilItsLaterNewsReplacesIt) {
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24200);
  ASSERT_FALSE(legs.empty());
  clear_toasts();
  const auto bars = [this](const QString& title) {
    QList<ui::kit::InfoBar*> found;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) found << bar;
    return found;
  };
  ui_test::leg_alarm::lose_an_entry(svc->engine(), svc->ledger(), legs[0]);
  VL_TRY_COMPARE(bars(QStringLiteral("Order not confirmed")).size(), 1);
  EXPECT_EQ(bars(QStringLiteral("Order not confirmed"))[0]->duration(), ui::kit::InfoBar::STICKY);
  ui_test::leg_alarm::find_late(svc->engine(), svc->ledger(), legs[0]);
  VL_TRY_COMPARE(bars(QStringLiteral("Order not confirmed")).size(), 0);
  ASSERT_EQ(bars(QStringLiteral("Order reached the broker")).size(), 1);
  EXPECT_EQ(bars(QStringLiteral("Order reached the broker"))[0]->duration(), ui::kit::InfoBar::STICKY);
}

// A stray second exit filled after the leg's own (an opposite position at the broker, not the leg's)
// stays out of the Position Book's exit average and P&L for that leg.
TEST_F(PageFixture, APositionsExitFiguresAreItsLegsOwnExitsNotAStraySecondOne) {
  svc->set_selected_keys({DHAN});
  const auto legs = open_live(24100);
  ASSERT_EQ(legs.size(), 1u);
  const engine::Trade leg = legs[0];
  for (const char* key : {DHAN, ZERODHA}) kit.tick(key, leg.exchange, leg.token, 90.0);
  ASSERT_TRUE(svc->engine().exit(leg.id, std::nullopt, "MANUAL_EXIT").ok);
  const auto closed = *svc->trade(leg.id);
  ASSERT_FALSE(closed.is_open());
  ASSERT_TRUE(closed.exit_price);
  const double own_exit = *closed.exit_price;
  const double own_pnl = closed.realized_pnl;
  engine::TradeOrder stray;
  for (const auto& o : svc->ledger().orders_for(leg.id))
    if (o.purpose == "exit") stray = o;
  ASSERT_FALSE(stray.id.empty());
  stray.id = engine::new_id();
  stray.user_order_id = "exit-stray";
  stray.avg_price = own_exit + 40.0;
  svc->ledger().save_order(seed_key(), stray);
  ASSERT_TRUE(svc->ledger().recompute_trade_state(seed_key(), leg.id));
  page->refresh_books();
  auto* panel = page->positions;
  int r = -1;
  for (std::size_t i = 0; i < panel->rows().size(); ++i)
    for (const auto& t : panel->rows()[i].trades)
      if (t && t->id == leg.id) r = static_cast<int>(i);
  ASSERT_GE(r, 0);
  const auto cell = [&](int col) {
    const auto* item = panel->table->item(r, col);
    return item ? item->text() : QString();
  };
  EXPECT_EQ(cell(ui::wendrel::PositionsPanel::EXIT_AVG_COL), ui::wendrel::fmt(own_exit, 2));
  EXPECT_EQ(cell(ui::wendrel::PositionsPanel::PNL_COL), ui::wendrel::fmt(own_pnl, 2));
}

}  // namespace
}  // namespace velmora::wendrel_test
