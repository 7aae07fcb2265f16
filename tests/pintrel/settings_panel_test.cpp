// The Settings page over the scalper service: loading writes nothing, each box writes through with
// its word, the terminal change runs on a worker and reloads on refusal, and the connection dots
// follow the bus.

#include "pages_fixture.h"

#include "shell/signal_bus.h"
#include "ui/keymaps.h"
#include "ui/pintrel/logs_panel.h"
#include "ui/pintrel/settings_panel.h"
#include "ui/screen.h"
#include "ui/wendrel/config_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>

namespace velmora::pintrel_test {
namespace {

using ui::pintrel::SettingsPanel;

class PintrelSettings : public PagesFixture {
 protected:
  // Reads the saved settings straight from the ledger, so a test can compare them before and after
  // and catch a write that no signal announced.
  engine::Json document() { return svc->ledger().get_kv(engine::SettingsStore::key_for("pintrel")); }
};

TEST_F(PintrelSettings, LoadingWritesNothingAndEmitsNothing) {
  svc->set_strikes_expiry("NIFTY", "2027-06-24");  // no longer among the offered dates
  // Taken after the stale expiry is stored and before the page exists. A write by the constructor
  // or by load(), such as replacing that date with the one the box shows, would make the later
  // comparison fail.
  const auto before = document();
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  page.load();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(failed.count(), 0);
  EXPECT_EQ(document(), before);
  EXPECT_EQ(page.strikes_expiry.at("NIFTY")->currentText(), "2026-12-22");  // the nearest offered
  EXPECT_LE(page.strikes_expiry.at("NIFTY")->count(), 5);
  EXPECT_EQ(page.segment_box->currentText(), "Index Options");
  EXPECT_EQ(page.terminal_box->currentText(), QString::fromStdString(svc->terminal_mode()));
  EXPECT_EQ(page.mode_box->currentText(), "Forward Testing");
  // These widgets must still exist under their old object names but be hidden. isHidden() reports
  // an explicit hide, so it is meaningful even though the page itself is never shown; isVisible()
  // would be false for all of them here.
  for (const char* retired : {"FINNIFTY", "comboBox_3", "comboBox_8", "under_fnf", "MIDCPNIFTY", "BANKEX",
                              "comboBox_5x", "comboBox_10x", "under_bankex"}) {
    auto* w = page.findChild<QWidget*>(retired);
    ASSERT_NE(w, nullptr) << retired;
    EXPECT_TRUE(w->isHidden()) << retired;
  }
  // Supported brokers only, in the user's order, ticked as the service chose them.
  ASSERT_EQ(page.account_boxes.size(), 2u);
  EXPECT_EQ(page.account_boxes[0].first, DHAN);
  // Named as every screen of the tools names an account.
  EXPECT_EQ(page.account_boxes[1].second->text(), "Zerodha ZR1234");
  EXPECT_TRUE(page.account_boxes[1].second->isChecked());
  EXPECT_EQ(page.shortcut_labels.size(), 2 * ui::SHORTCUTS.size());
}

TEST_F(PintrelSettings, EachBoxWritesThroughWithItsWord) {
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  struct Case {
    std::function<void()> act;
    const char* word;
    std::function<bool()> stored;
  };
  // The cases run in order on one page and one service, so each starts from what the earlier ones
  // left. Each act has to move its box off the current value, because Qt's change signals do not
  // fire when the same value is set again.
  const Case cases[] = {
      {[&] { page.strike_label_box->setCurrentText("ATM/OTM/ITM"); }, "strike_view",
       [&] { return svc->strike_label_mode() == "ATM"; }},
      {[&] { page.underlying.at("NIFTY")->setCurrentText("Curr Month Fut"); }, "underlying_reference",
       [&] { return svc->underlying_reference("NIFTY") == "CURRENT"; }},
      {[&] { page.strikes_expiry.at("NIFTY")->setCurrentIndex(1); }, "expiry_scope",
       [&] { return svc->strikes_expiry("NIFTY") == page.strikes_expiry.at("NIFTY")->currentText().toStdString(); }},
      {[&] { page.account_boxes[0].second->setChecked(false); }, "accounts",
       [&] { return svc->saved_account_keys() == std::vector<std::string>{ZERODHA}; }},
      {[&] { page.mode_box->setCurrentText("Live"); }, "mode", [&] { return svc->mode() == "live"; }},
      {[&] { page.segment_box->setCurrentText("Index Futures"); }, "segment",
       [&] { return svc->segment() == "Index Futures"; }},
  };
  for (const auto& c : cases) {
    changed.clear();
    c.act();
    // The spy is cleared before each act, so a count of 1 means this box alone reported, and once.
    // It is an ASSERT because the next line reads the first entry, which an empty spy does not
    // have.
    ASSERT_EQ(changed.count(), 1) << c.word;
    EXPECT_EQ(changed.at(0).at(0).toString(), c.word);
    EXPECT_TRUE(c.stored()) << c.word;
  }
  EXPECT_EQ(failed.count(), 0);
}

// The boxes tick exactly the accounts the orders go to (both accounts are connected here): with
// nothing saved none is ticked and a line says where the next order goes (the paper book places on
// every account, the live book nowhere); the line follows the book and the boxes as they change.
TEST_F(PintrelSettings, TheTickedAccountsAreTheOnesOrdersGoTo) {
  // Returns the ticked keys in the order of the boxes, so comparing the result with a list checks
  // the order as well as the choice.
  const auto ticked = [](const SettingsPanel& page) {
    std::vector<std::string> keys;
    for (const auto& [key, box] : page.account_boxes)
      if (box->isChecked()) keys.push_back(key);
    return keys;
  };
  const QString paper_to_both = QStringLiteral(
      "No account ticked \u2014 the next paper order goes to every account: Dhan 1100001, Zerodha ZR1234. Live "
      "orders cannot be placed until you tick at least one.");
  struct Case {
    const char* name;
    const char* book;
    std::vector<std::string> saved;
    bool warned;
    QString line;
  };
  // In the last two cases the warning is hidden, yet its text is still checked: with an account
  // ticked it holds the standard wording whichever book is in use.
  const Case cases[] = {{"nothing saved, paper", "paper", {}, true, paper_to_both},
                        {"nothing saved, live", "live", {}, true, ui::wendrel::ConfigurationView::WARNING_TEXT},
                        {"one", "paper", {ZERODHA}, false, ui::wendrel::ConfigurationView::WARNING_TEXT},
                        {"both", "live", {DHAN, ZERODHA}, false, ui::wendrel::ConfigurationView::WARNING_TEXT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc->set_mode(c.book);
    svc->set_selected_keys(c.saved);
    // Built after the book and the accounts are set, and without a load() call, so this checks
    // what the constructor alone makes of the saved state.
    SettingsPanel page(svc);
    ASSERT_EQ(page.account_boxes.size(), 2u);
    EXPECT_EQ(ticked(page), c.saved);
    EXPECT_EQ(ticked(page), svc->selected_keys());
    ASSERT_TRUE(page.no_selection);
    EXPECT_EQ(page.no_selection->text(), c.line);
    EXPECT_EQ(!page.no_selection->isHidden(), c.warned);
    // Where a paper press with nothing ticked really goes.
    if (c.saved.empty() && std::string(c.book) == "paper") {
      // With nothing saved, selected_keys() stays empty while the order scope holds both accounts.
      // The warning line exists to tell the user about that difference.
      EXPECT_EQ(svc->order_scope().keys, (std::vector<std::string>{DHAN, ZERODHA}));
    }
  }

  svc->set_mode("paper");
  SettingsPanel page(svc);  // both ticked
  const auto box = [&](std::size_t i) { return page.account_boxes[i].second; };
  // Starting from both ticked: unticking box 0 leaves Zerodha, unticking box 1 leaves none and
  // brings up the warning, ticking box 1 gives Zerodha again, and ticking box 0 gives both. The
  // last result is Dhan then Zerodha although Zerodha was ticked first, so the order comes from
  // the list and not from the clicks.
  const struct {
    std::size_t box;
    bool tick;
    std::vector<std::string> orders_go_to;
  } clicks[] = {{0, false, {ZERODHA}}, {1, false, {}}, {1, true, {ZERODHA}}, {0, true, {DHAN, ZERODHA}}};
  for (const auto& click : clicks) {
    box(click.box)->setChecked(click.tick);
    EXPECT_EQ(svc->selected_keys(), click.orders_go_to);
    EXPECT_EQ(ticked(page), click.orders_go_to);
    EXPECT_EQ(page.no_selection->isHidden(), !click.orders_go_to.empty());
    if (click.orders_go_to.empty()) {
      EXPECT_EQ(page.no_selection->text(), paper_to_both);
    }
  }
  // The book changed with nothing ticked: the line follows it.
  box(0)->setChecked(false);
  box(1)->setChecked(false);
  EXPECT_EQ(page.no_selection->text(), paper_to_both);
  // The book is changed on the service and not through the page's own mode box, so the line has to
  // follow a change the page did not make.
  svc->set_mode("live");
  VL_TRY_COMPARE(page.no_selection->text(), ui::wendrel::ConfigurationView::WARNING_TEXT);
  svc->set_mode("paper");
  VL_TRY_COMPARE(page.no_selection->text(), paper_to_both);
}

TEST_F(PintrelSettings, TerminalChangeRunsOnAWorkerAndAFailureReloads) {
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  // The gate is closed before the box changes, so the worker is held inside the terminal call and
  // the state in between can be examined. Closed any later, the call might already have finished.
  terminal_gate.close();
  page.terminal_box->setCurrentText("SL");
  ASSERT_TRUE(terminal_gate.wait_for_waiters(1));
  EXPECT_FALSE(page.terminal_box->isEnabled());
  {
    // The calls are recorded on the worker's thread, hence the lock. The block ends before the
    // gate opens, so the test does not hold the mutex while the worker carries on.
    std::lock_guard g(mu);
    ASSERT_EQ(terminal_calls.size(), 1u);
    EXPECT_NE(terminal_calls[0].second, QThread::currentThread());
  }
  terminal_gate.open();
  VL_TRY_COMPARE(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), "terminal_mode");
  EXPECT_TRUE(page.terminal_box->isEnabled());
  EXPECT_EQ(svc->terminal_mode(), "SL");

  // After the refusal the box returns to "SL", the value still stored, and the changed count stays
  // at 1, so putting the box back is not announced as a new change.
  refuse_terminal = true;
  page.terminal_box->setCurrentText("Both");
  VL_TRY_COMPARE(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Protective orders could not be moved.");
  EXPECT_EQ(page.terminal_box->currentText(), "SL");
  EXPECT_EQ(changed.count(), 1);
}

// The mode changes, but legs whose parked orders the broker would not move are named, not dropped.
TEST_F(PintrelSettings, TerminalChangeThatLeftLegsOutOfStepSaysSo) {
  const auto legs = enter(25'000, "CE");
  ASSERT_EQ(legs.size(), 2u);
  {
    std::lock_guard g(mu);
    // Three entries cover two distinct legs, the first of them with both its stop and its target,
    // and the message is expected to say 2 and not 3.
    parked = {{legs[0].id, "sl", "Margin short."}, {legs[0].id, "target", "Margin short."}, {legs[1].id, "", ""}};
  }
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  page.terminal_box->setCurrentText("SL");
  VL_TRY_COMPARE(changed.count(), 1);
  // Both signals are expected, because the mode did change even though some orders stayed behind.
  // The failed count is read without a wait of its own, so the message must have arrived by the
  // time changed is seen.
  ASSERT_EQ(failed.count(), 1);
  const QString text = failed.at(0).at(0).toString();
  EXPECT_TRUE(text.startsWith("Set to SL, but the broker refused the parked order of 2 leg(s). ")) << text.toStdString();
  EXPECT_TRUE(text.contains(ui::display_symbol(legs[0]))) << text.toStdString();
  EXPECT_TRUE(text.endsWith(": Margin short.")) << text.toStdString();
  EXPECT_EQ(svc->terminal_mode(), "SL");
  EXPECT_TRUE(page.terminal_box->isEnabled());

  // Nothing left out of step: no message.
  {
    std::lock_guard g(mu);
    parked.clear();
  }
  page.terminal_box->setCurrentText("Both");
  // The spies are not cleared between the two changes: changed goes from 1 to 2, while failed
  // staying at 1 shows that the second change raised no message.
  VL_TRY_COMPARE(changed.count(), 2);
  EXPECT_EQ(failed.count(), 1);
}

TEST_F(PintrelSettings, ARefusedValueStaysQuietAndDotsFollowTheBus) {
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  // The item is added first because setCurrentText on a box that is not editable selects only text
  // already in its list. The service then refuses the word, which gives one failed signal and no
  // changed signal.
  page.strikes_expiry.at("NIFTY")->addItem("later");
  page.strikes_expiry.at("NIFTY")->setCurrentText("later");
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(changed.count(), 0);

  QLabel* dot = page.dots.at(ZERODHA);
  EXPECT_EQ(dot->toolTip(), "Connected");
  // Only the bus signal is sent; the test does not touch the account's connection. The tooltip is
  // read straight after each emit, so the page has to update within the emitting call.
  Q_EMIT shell::signal_bus().broker_status_changed(QString(ZERODHA), "dropped", "");
  EXPECT_EQ(dot->toolTip(), "Not connected — connect it on the Brokers page");
  Q_EMIT shell::signal_bus().broker_status_changed(QString(ZERODHA), "connected", "");
  EXPECT_EQ(dot->toolTip(), "Connected");
}

TEST_F(PintrelSettings, LogsPageKeepsToOneLineAndShowsAllAgain) {
  ui::pintrel::ScalperLogsPage logs(svc);
  EXPECT_EQ(logs.objectName(), "logs");
  // With an Ignored policy the layout disregards the page's width hint, so a long log line cannot
  // push the window wider.
  EXPECT_EQ(logs.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_FALSE(logs.table->wordWrap());
  EXPECT_EQ(logs.table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(logs.copy_btn->isHidden());
  EXPECT_TRUE(logs.empty->styleSheet().contains("font-size:12px"));
  // A filter left over from earlier must not hide rows when the page is opened again: on_show()
  // puts it back to "all".
  logs.set_filter("error");
  logs.on_show();
  EXPECT_EQ(logs.filter(), "all");
  // The read runs against the kit's diary, which goes with the fixture: let it end first.
  VL_TRY_VERIFY(!logs.reading());
  logs.shutdown();
}

}  // namespace
}  // namespace velmora::pintrel_test
