// The Settings page over the scalper service: loading writes nothing, each box writes through with
// its word, the terminal change runs on a worker and reloads on refusal, and the connection dots
// follow the bus.

#include "pages_fixture.h"

#include "shell/signal_bus.h"
#include "ui/keymaps.h"
#include "ui/pintrel/logs_panel.h"
#include "ui/pintrel/settings_panel.h"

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
  engine::Json document() { return svc->ledger().get_kv(engine::SettingsStore::key_for("pintrel")); }
};

TEST_F(PintrelSettings, LoadingWritesNothingAndEmitsNothing) {
  svc->set_strikes_expiry("NIFTY", "2027-06-24");  // no longer among the offered dates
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
  for (const char* retired : {"FINNIFTY", "comboBox_3", "comboBox_8", "under_fnf", "MIDCPNIFTY", "BANKEX",
                              "comboBox_5x", "comboBox_10x", "under_bankex"}) {
    auto* w = page.findChild<QWidget*>(retired);
    ASSERT_NE(w, nullptr) << retired;
    EXPECT_TRUE(w->isHidden()) << retired;
  }
  // Supported brokers only, in the user's order, ticked as the service chose them.
  ASSERT_EQ(page.account_boxes.size(), 2u);
  EXPECT_EQ(page.account_boxes[0].first, DHAN);
  EXPECT_EQ(page.account_boxes[1].second->text(), "Zerodha  ·  ZR1234");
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
    ASSERT_EQ(changed.count(), 1) << c.word;
    EXPECT_EQ(changed.at(0).at(0).toString(), c.word);
    EXPECT_TRUE(c.stored()) << c.word;
  }
  EXPECT_EQ(failed.count(), 0);
}

TEST_F(PintrelSettings, TerminalChangeRunsOnAWorkerAndAFailureReloads) {
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  terminal_gate.close();
  page.terminal_box->setCurrentText("SL");
  ASSERT_TRUE(terminal_gate.wait_for_waiters(1));
  EXPECT_FALSE(page.terminal_box->isEnabled());
  {
    std::lock_guard g(mu);
    ASSERT_EQ(terminal_calls.size(), 1u);
    EXPECT_NE(terminal_calls[0].second, QThread::currentThread());
  }
  terminal_gate.open();
  VL_TRY_COMPARE(changed.count(), 1);
  EXPECT_EQ(changed.at(0).at(0).toString(), "terminal_mode");
  EXPECT_TRUE(page.terminal_box->isEnabled());
  EXPECT_EQ(svc->terminal_mode(), "SL");

  refuse_terminal = true;
  page.terminal_box->setCurrentText("Both");
  VL_TRY_COMPARE(failed.count(), 1);
  EXPECT_EQ(failed.at(0).at(0).toString(), "Protective orders could not be moved.");
  EXPECT_EQ(page.terminal_box->currentText(), "SL");
  EXPECT_EQ(changed.count(), 1);
}

TEST_F(PintrelSettings, ARefusedValueStaysQuietAndDotsFollowTheBus) {
  SettingsPanel page(svc);
  QSignalSpy changed(&page, &SettingsPanel::changed);
  QSignalSpy failed(&page, &SettingsPanel::failed);
  page.strikes_expiry.at("NIFTY")->addItem("later");
  page.strikes_expiry.at("NIFTY")->setCurrentText("later");
  ASSERT_EQ(failed.count(), 1);
  EXPECT_EQ(changed.count(), 0);

  QLabel* dot = page.dots.at(ZERODHA);
  EXPECT_EQ(dot->toolTip(), "Connected");
  Q_EMIT shell::signal_bus().broker_status_changed(QString(ZERODHA), "dropped", "");
  EXPECT_EQ(dot->toolTip(), "Not connected — connect it on the Brokers page");
  Q_EMIT shell::signal_bus().broker_status_changed(QString(ZERODHA), "connected", "");
  EXPECT_EQ(dot->toolTip(), "Connected");
}

TEST_F(PintrelSettings, LogsPageKeepsToOneLineAndShowsAllAgain) {
  ui::pintrel::ScalperLogsPage logs(svc);
  EXPECT_EQ(logs.objectName(), "logs");
  EXPECT_EQ(logs.sizePolicy().horizontalPolicy(), QSizePolicy::Ignored);
  EXPECT_FALSE(logs.table->wordWrap());
  EXPECT_EQ(logs.table->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_TRUE(logs.copy_btn->isHidden());
  EXPECT_TRUE(logs.empty->styleSheet().contains("font-size:12px"));
  logs.set_filter("error");
  logs.on_show();
  EXPECT_EQ(logs.filter(), "all");
  // The read runs against the kit's diary, which goes with the fixture: let it end first.
  VL_TRY_VERIFY(!logs.reading());
  logs.shutdown();
}

}  // namespace
}  // namespace velmora::pintrel_test
