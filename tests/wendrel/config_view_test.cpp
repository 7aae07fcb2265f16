// The Config view: the warning while no account is ticked (a lone account included), the boxes and
// dots of each account, the terminal value, the Save it emits, and a load/save round trip over a
// paper service of the signed-in kit world.

#include "kit.h"

#include "ui/theme.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/config_view.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace velmora;
using namespace velmora::ui::wendrel;

namespace {

ConfigAccount account(const std::string& broker, const std::string& client_id, bool connected) {
  return ConfigAccount{broker + ":" + client_id, client_id, broker, client_id, connected};
}

const std::vector<ConfigAccount> THREE = {account("Dhan", "1100001", true), account("Zerodha", "ZR1234", false),
                                          account("Fyers", "FY9", true)};

// Saves as the page does: the keys go to the service, the terminal value is reported.
struct Saves {
  explicit Saves(ConfigurationView& view) {
    QObject::connect(&view, &ConfigurationView::saved,
                     [this](const std::vector<std::string>& keys, const QString& terminal) {
                       saved.emplace_back(keys, terminal);
                     });
  }
  std::vector<std::pair<std::vector<std::string>, QString>> saved;
};

}  // namespace

TEST(ConfigurationView, WarnsWhileNoAccountIsTickedEvenALoneOne) {
  struct Case {
    std::size_t accounts;
    std::vector<std::string> ticked;
    bool warning;
    bool empty;
  };
  const Case cases[] = {
      {0, {}, false, true},
      {1, {}, true, false},  // the basket refuses until the lone account is ticked
      {1, {"Dhan:1100001"}, false, false},
      {2, {}, true, false},
      {2, {"Zerodha:ZR1234"}, false, false},
      {3, {"Somebody:else"}, true, false},  // a ticked key with no box ticks nothing
  };
  ConfigurationView view;
  for (const auto& c : cases) {
    const std::vector<ConfigAccount> accounts(THREE.begin(), THREE.begin() + static_cast<long>(c.accounts));
    view.load(accounts, c.ticked);
    EXPECT_EQ(!view.warning->isHidden(), c.warning) << c.accounts << " accounts";
    EXPECT_EQ(!view.empty->isHidden(), c.empty) << c.accounts << " accounts";
    EXPECT_EQ(view.boxes.size(), c.accounts);
  }
  EXPECT_EQ(view.warning->text(), "No account selected — orders cannot be placed until you choose at least one.");
  EXPECT_EQ(view.empty->text(), "No broker accounts found. Connect one on the Brokers page.");
}

TEST(ConfigurationView, TogglingABoxReevaluatesTheWarning) {
  ConfigurationView view;
  view.load({THREE[0], THREE[1]}, {});
  EXPECT_FALSE(view.warning->isHidden());
  view.box("Zerodha:ZR1234")->click();
  EXPECT_TRUE(view.warning->isHidden());
  view.box("Zerodha:ZR1234")->click();
  EXPECT_FALSE(view.warning->isHidden());

  view.load({THREE[0]}, {});
  EXPECT_FALSE(view.warning->isHidden());
  view.box("Dhan:1100001")->setChecked(true);
  EXPECT_TRUE(view.warning->isHidden());
}

TEST(ConfigurationView, CellsShowBrokerClientIdAndConnectionTwoPerRow) {
  ConfigurationView view;
  view.load(THREE, {"Fyers:FY9", "Dhan:1100001"});
  ASSERT_EQ(view.boxes.size(), 3u);
  // Named as every screen of the tools names an account.
  EXPECT_EQ(view.boxes[0].second->text(), "Dhan 1100001");
  EXPECT_EQ(view.boxes[1].second->text(), "Zerodha ZR1234");
  EXPECT_EQ(view.selected(), (std::vector<std::string>{"Dhan:1100001", "Fyers:FY9"})) << "load order, not tick order";

  const auto dots = view.findChildren<QLabel*>(QStringLiteral("wendrelAccountDot"));
  ASSERT_EQ(dots.size(), 3);
  QStringList tips;
  for (const QLabel* d : dots) tips << d->toolTip();
  EXPECT_EQ(tips, (QStringList{"Connected", "Not connected", "Connected"}));
  EXPECT_TRUE(dots[1]->styleSheet().contains(ROSE));
  EXPECT_TRUE(dots[0]->styleSheet().contains(EMERALD));

  // Index 2 sits on the second row, first column.
  int row = -1, col = -1, span_r = 0, span_c = 0;
  const int at = view.grid->indexOf(view.boxes[2].second->parentWidget());
  ASSERT_GE(at, 0);
  view.grid->getItemPosition(at, &row, &col, &span_r, &span_c);
  EXPECT_EQ(std::make_pair(row, col), std::make_pair(1, 0));

  // A reload forgets every earlier cell.
  view.load({THREE[1]}, {});
  EXPECT_EQ(view.grid->count(), 1);
  EXPECT_EQ(view.findChildren<QCheckBox*>().size(), 1);
  EXPECT_EQ(view.box("Dhan:1100001"), nullptr);
}

TEST(ConfigurationView, TerminalValueOutsideTheFourShowsNoneAndSaveEmitsTheChoice) {
  ConfigurationView view;
  Saves s(view);
  EXPECT_EQ(view.terminal->count(), 4);
  view.load(THREE, {"Zerodha:ZR1234"}, QStringLiteral("Both"));
  EXPECT_EQ(view.terminal->currentText(), "Both");
  view.load(THREE, {"Zerodha:ZR1234"}, QStringLiteral("Parked"));
  EXPECT_EQ(view.terminal->currentText(), "None");

  view.terminal->setCurrentText(QStringLiteral("SL"));
  view.boxes[2].second->setChecked(true);
  view.save_btn->click();
  ASSERT_EQ(s.saved.size(), 1u);
  EXPECT_EQ(s.saved[0].first, (std::vector<std::string>{"Zerodha:ZR1234", "Fyers:FY9"}));
  EXPECT_EQ(s.saved[0].second, "SL");
}

TEST(ConfigurationView, FollowsThemeSwitches) {
  const QString before = ui::theme::mode();
  ui::theme::apply_theme(QStringLiteral("dark"));
  ConfigurationView view;
  view.load({THREE[0]}, {});
  auto* cell = view.findChild<QFrame*>(QStringLiteral("wendrelAccountCell"));
  ASSERT_NE(cell, nullptr);
  EXPECT_TRUE(cell->styleSheet().contains(ui::theme::DARK.SURFACE_2));
  ui::theme::apply_theme(QStringLiteral("light"));
  EXPECT_TRUE(cell->styleSheet().contains(ui::theme::LIGHT.SURFACE_2));
  bool title_light = false;
  for (const QLabel* l : view.findChildren<QLabel*>())
    if (l->text() == QLatin1String("Wendrel Configuration")) title_light = l->styleSheet().contains(ui::theme::LIGHT.TEXT);
  EXPECT_TRUE(title_light);
  ui::theme::apply_theme(before);
}

// The page's load and save over a paper service: supported accounts in the sign-in's order, the
// service's saved keys ticked (connected or not), and Save storing the new choice for the next load.
TEST(ConfigurationView, LoadAndSaveRoundTripOverThePaperService) {
  runtime_kit::Kit kit;
  auto svc = kit.service();
  ASSERT_FALSE(svc->sync_accounts().empty());

  const auto accounts = config_accounts(svc->context());
  ASSERT_EQ(accounts.size(), 2u) << "the unsupported broker's account is left out";
  EXPECT_EQ(accounts[0].key, runtime_kit::DHAN);
  EXPECT_TRUE(accounts[0].connected);
  EXPECT_EQ(accounts[1].key, runtime_kit::ZERODHA);
  EXPECT_FALSE(accounts[1].connected);

  ConfigurationView view;
  QObject::connect(&view, &ConfigurationView::saved,
                   [&](const std::vector<std::string>& keys, const QString&) { svc->set_selected_keys(keys); });
  view.load(accounts, svc->saved_account_keys(), QString::fromStdString(svc->terminal_mode()));
  EXPECT_EQ(view.terminal->currentText(), "None");
  EXPECT_TRUE(view.selected().empty());
  EXPECT_FALSE(view.warning->isHidden());

  // The disconnected account is ticked and saved.
  view.box(runtime_kit::ZERODHA)->setChecked(true);
  view.save_btn->click();
  EXPECT_EQ(svc->saved_account_keys(), (std::vector<std::string>{runtime_kit::ZERODHA}));

  // Edits left unsaved are dropped by the next load; the saved choice comes back, its dot rose.
  view.box(runtime_kit::DHAN)->setChecked(true);
  view.load(config_accounts(svc->context()), svc->saved_account_keys(), QString::fromStdString(svc->terminal_mode()));
  EXPECT_EQ(view.selected(), (std::vector<std::string>{runtime_kit::ZERODHA}));
  EXPECT_TRUE(view.warning->isHidden());
  const auto dots = view.findChildren<QLabel*>(QStringLiteral("wendrelAccountDot"));
  ASSERT_EQ(dots.size(), 2);
  EXPECT_EQ(dots[1]->toolTip(), "Not connected");
}
