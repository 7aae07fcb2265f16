// The terminal's window end to end over a paper service with two ticked accounts: the basket,
// the keys, the kill switch, the configuration, closing with work in flight, and the GUI thread
// staying free while a broker hangs.

#include "page_fixture.h"

#include "ui/kit/message_box.h"
#include "ui/screen.h"
#include "ui/kit/widgets.h"
#include "ui/wendrel/confirm_box.h"
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/automation_view.h"
#include "ui/wendrel/builder/builder_view.h"
#include "ui/wendrel/chain_panel.h"
#include "ui/wendrel/config_view.h"
#include "ui/wendrel/entries_panel.h"
#include "ui/wendrel/positions_panel.h"
#include "ui/wendrel/premium_cell.h"
#include "ui/wendrel/settings_panel.h"
#include "ui/wendrel/logs_view.h"
#include "ui/wendrel/orders_panel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTextDocument>
#include <QTimer>

#include <algorithm>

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
  EXPECT_EQ(t->item(atm_row, STRIKE_COL)->foreground().color(), QColor(ui::wendrel::WENDREL_RED));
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
  svc->ledger().save_trade(t);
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
  page->place_basket();  // ignored while the first placement is out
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

  clear_toasts();
  leg->sl = "";
  svc->set_selected_keys({});
  page->place_basket();
  EXPECT_EQ(toast_text(QStringLiteral("Select a broker account")),
            QStringLiteral("Select at least one broker account in Configuration first."));
  QTest::qWait(50);
  EXPECT_EQ(sends(), 0u);
  EXPECT_EQ(svc->staged().size(), 1u);
}

TEST_F(PageFixture, KeysWithNothingOpenSayNothingOpenAndSendNothing) {
  svc->set_mode("live");
  const std::vector<std::pair<Qt::Key, Qt::KeyboardModifiers>> keys = {
      {Qt::Key_X, Qt::NoModifier}, {Qt::Key_D, Qt::NoModifier}, {Qt::Key_F, Qt::NoModifier},
      {Qt::Key_Up, Qt::ShiftModifier}, {Qt::Key_Down, Qt::ShiftModifier}};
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

  press(page, Qt::Key_D);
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

TEST_F(PageFixture, SingleKeysNeverActWhileAnEditorOfTheWindowHasTheFocus) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  stage(24300, "PE", "sell");  // an entries row with its editors
  page->refresh_books();
  auto editors = page->findChildren<QLineEdit*>();
  editors.erase(std::remove_if(editors.begin(), editors.end(),
                               [](QLineEdit* e) { return !e->isVisible() || e->isReadOnly() || !e->isEnabled(); }),
                editors.end());
  ASSERT_FALSE(editors.isEmpty());
  clear_sends();
  for (QLineEdit* editor : editors) {
    editor->setFocus();
    ASSERT_TRUE(editor->hasFocus());
    for (Qt::Key key : {Qt::Key_X, Qt::Key_C, Qt::Key_D, Qt::Key_F}) QTest::keyClick(editor, key);
    QTest::keyClick(editor, Qt::Key_Up, Qt::ShiftModifier);
  }
  QTest::qWait(100);
  EXPECT_EQ(sends(), 0u);
  EXPECT_TRUE(flips_copy().empty());
  EXPECT_TRUE(page->shifting().empty());
  EXPECT_EQ(svc->ledger().open_trades("wendrel", std::string("live")).size(), open.size());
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
      {QStringLiteral("roll"), QVariantList{QStringLiteral("PE"), QStringLiteral("down"), 2}, QStringLiteral("PE shift"),
       QStringLiteral("No open PE positions to shift.")},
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
  svc->ledger().save_trade(t);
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
            QStringLiteral("All positions squared off; Wendrel is locked for today."));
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

TEST_F(PageFixture, ALevelEditAgainstAHangingBrokerKeepsTheGuiThreadTurning) {
  const auto open = open_live();
  ASSERT_FALSE(open.empty());
  const engine::Trade leg = open.front();
  // The broker holds the stop from now on: setting a level parks an order there.
  svc->engine().update_settings([](engine::AppSettings& s) { s.order_placing_in_terminal = "SL"; });
  page->prompts().levels = [](const QString&, std::optional<double>, std::optional<double>) {
    return std::make_optional(std::make_pair(std::optional<double>(80.0), std::optional<double>()));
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
    return std::optional<std::pair<std::optional<double>, std::optional<double>>>();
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

}  // namespace
}  // namespace velmora::wendrel_test
