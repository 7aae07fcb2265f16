// The scalper's launcher: the Home tile opens one window after one sync however often it is
// pressed, a later press raises it, closing stops the service; Sign out closes the window (asking
// when legs are open, No keeps it and the sign-in) and a new sign-in gets its own window.

#include "kit.h"
#include "qt_wait.h"

#include "brokers/broker_session.h"
#include "engine/ledger.h"
#include "fakes/fake_protector.h"
#include "fakes/ledger_seed.h"
#include "runtime/pintrel_service.h"
#include "shell/app_context.h"
#include "shell/workers.h"
#include "ui/kit/navigation.h"
#include "ui/kit/notices.h"
#include "ui/page.h"
#include "ui/pages/launcher_page.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/window.h"
#include "ui/tool_launcher.h"

#include <QApplication>
#include <QPushButton>

#include <gtest/gtest.h>

#include <atomic>

namespace velmora::pintrel_test {
namespace {

using runtime_kit::DHAN;
namespace fs = std::filesystem;

class PintrelLauncher : public ::testing::Test {
 protected:
  PintrelLauncher() : kit("scalper_kit_dhan.csv") {}

  void SetUp() override {
    shell_window.add_page(new ui::Page(nullptr, QStringLiteral("launcher"), QStringLiteral("Home")),
                          ui::kit::Icon::home, QStringLiteral("Home"), QStringLiteral("launcher"));
    shell_window.add_page(new ui::Page(nullptr, QStringLiteral("brokers"), QStringLiteral("Brokers")),
                          ui::kit::Icon::people, QStringLiteral("Brokers"), QStringLiteral("brokers"));
    shell_window.resize(1200, 800);
    shell_window.show();
    ui::PintrelLaunchHooks hooks;
    hooks.make_service = [this](const std::shared_ptr<shell::AppContext>&) {
      ++made;
      return std::make_shared<runtime::PintrelService>(kit.context());
    };
    hooks.sync_and_start = [this](runtime::PintrelService& svc) {
      ++syncs;
      gate.pass();
      auto keys = svc.sync_accounts();
      svc.start();
      return keys;
    };
    hooks.on_window = [this](ui::pintrel::PintrelWindow* w) {
      w->set_ask([this](QWidget* over, const QString&, const QString&) {
        ++asked;
        hidden_when_asked = over->isMinimized() || !over->isVisible();
        return answer;
      });
    };
    hooks.prime_wait_ms = 0;  // the kit's feed has no spot: shown at once
    ui::set_pintrel_launch_hooks(hooks);
  }

  void TearDown() override {
    gate.open();
    for (auto& ctx : contexts) {
      if (auto* r = ui::pintrel_record(ctx.get())) {
        VL_TRY_VERIFY_WITH_TIMEOUT(!r->loading, 10000);
      }
      ui::close_tool_windows(ctx.get(), false);
    }
    // The windows' calls still running write to the contexts' services: they end first.
    shell::wait_for_calls();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ui::set_pintrel_launch_hooks({});
    for (auto& ctx : contexts)
      if (auto svc = ctx->service("pintrel")) svc->stop();
    contexts.clear();
  }

  std::shared_ptr<shell::AppContext> sign_in(const std::string& name, const std::vector<std::string>& connected) {
    platform_api::LoginResult result;
    result.user.name = name;
    result.user.email = "demo@velmora.example";
    result.broker_accounts = kit.accounts;
    shell::ContextOptions options;
    options.data_dir = kit.dir / ("signin_" + std::to_string(contexts.size()));
    fs::create_directories(options.data_dir);
    options.protector = fakes::protector_for_user("kit");
    auto ctx = shell::AppContext::create(result, nullptr, options);
    for (const auto& key : connected) {
      const auto cut = key.find(':');
      ctx->sessions()->put(std::make_shared<brokers::BrokerSession>(
          brokers::BrokerSession::make(key.substr(0, cut), key.substr(cut + 1), {{"access-token", "t"}})));
    }
    contexts.push_back(ctx);
    return ctx;
  }

  void open_leg(runtime::PintrelService& svc) {
    engine::Trade t;
    t.id = engine::new_id();
    t.app_type = "pintrel";
    t.account_key = DHAN;
    t.mode = "paper";
    t.status = "open";
    t.direction = "buy";
    t.quantity = t.open_quantity = 75;
    t.opened_at = "2026-12-15T10:00:00.000";
    t.symbol = "NIFTY22DEC25000CE";
    svc.ledger().save_trade(seed_key(), t);
  }

  // An entry resting unfilled at the broker: nothing open yet, one order working.
  void resting_entry(runtime::PintrelService& svc) {
    engine::Trade t;
    t.id = engine::new_id();
    t.app_type = "pintrel";
    t.account_key = DHAN;
    t.mode = "paper";
    t.status = "opening";
    t.direction = "buy";
    t.quantity = 75;
    t.opened_at = "2026-12-15T10:00:00.000";
    t.symbol = "NIFTY22DEC25000CE";
    svc.ledger().save_trade(seed_key(), t);
    engine::TradeOrder o;
    o.id = engine::new_id();
    o.trade_id = t.id;
    o.account_key = DHAN;
    o.broker_order_id = "B-1";
    o.symbol = t.symbol;
    o.direction = "buy";
    o.quantity = 75;
    o.order_type = "LIMIT";
    o.price = 1.0;
    o.purpose = "entry";
    o.status = "open";
    o.placed_at = t.opened_at;
    svc.ledger().save_order(seed_key(), o);
  }

  runtime_kit::Kit kit;
  runtime_kit::Gate gate;
  ui::kit::NavigationWindow shell_window;
  std::vector<std::shared_ptr<shell::AppContext>> contexts;
  std::atomic<int> made{0};
  std::atomic<int> syncs{0};
  int asked = 0;
  bool answer = true;
  bool hidden_when_asked = true;
};

TEST_F(PintrelLauncher, TheTileOpensOneWindowAfterOneSyncALaterPressRaisesItAndClosingStopsTheService) {
  auto ctx = sign_in("Asha", {DHAN});
  ui::LauncherPage home(ctx);
  auto* tile = home.tile(QStringLiteral("pintrel"));
  ASSERT_TRUE(tile);
  EXPECT_FALSE(tile->note);
  ASSERT_TRUE(tile->open_btn->isEnabled());
  gate.close();
  ui::open_pintrel(ctx, &shell_window);
  ui::open_pintrel(ctx, &shell_window);  // ignored: the sync is running
  ASSERT_TRUE(gate.wait_for_waiters(1));
  auto* rec = ui::pintrel_record(ctx.get());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->loading);
  ASSERT_TRUE(rec->tip);
  EXPECT_EQ(rec->tip->title(), QStringLiteral("Opening Pintrel"));
  EXPECT_EQ(rec->tip->content(), ui::LOADING_TEXT);
  gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  VL_TRY_VERIFY(rec->window->isVisible());
  EXPECT_FALSE(rec->loading);
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(rec->dashboard, rec->window->dashboard);
  ASSERT_TRUE(rec->tip);
  EXPECT_TRUE(rec->tip->done());
  EXPECT_EQ(rec->tip->content(), QStringLiteral("Ready · 1 account(s)"));
  auto svc = std::dynamic_pointer_cast<runtime::PintrelService>(ctx->service("pintrel"));
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->running());
  EXPECT_TRUE(rec->window->running());

  rec->window->showMinimized();
  tile->open_btn->click();  // open: raised, no new sync
  QCoreApplication::processEvents();
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_FALSE(rec->window->isMinimized());

  // Closed: the record forgets window and ticket, the service stops; the next press syncs again,
  // builds a new window and ticket over the same service.
  QPointer<ui::pintrel::ScalperDashboard> old_ticket = rec->dashboard;
  rec->window->close();
  VL_TRY_VERIFY(!rec->window);
  EXPECT_FALSE(rec->dashboard);
  EXPECT_FALSE(svc->running());
  ui::open_pintrel(ctx, &shell_window);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(old_ticket);
  EXPECT_EQ(&rec->window->svc(), svc.get());
  EXPECT_TRUE(svc->running());
}

TEST_F(PintrelLauncher, WithoutAConnectedSupportedAccountItSaysConnectABrokerFirst) {
  auto ctx = sign_in("Asha", {runtime_kit::UNSUPPORTED});
  ui::open_pintrel(ctx, &shell_window);
  QStringList titles;
  for (auto* bar : ui::kit::InfoBar::bars_of(&shell_window))
    if (!bar->isHidden()) titles << bar->title();
  EXPECT_TRUE(titles.contains(QStringLiteral("Connect a broker first")));
  EXPECT_EQ(shell_window.current_key(), QStringLiteral("brokers"));
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(syncs.load(), 0);
}

TEST_F(PintrelLauncher, SignOutWithAnOpenLegAsksNoKeepsTheWindowAndANewSignInGetsItsOwn) {
  auto first = sign_in("Asha", {DHAN});
  ui::open_pintrel(first, &shell_window);
  auto* rec = ui::pintrel_record(first.get());
  ASSERT_TRUE(rec);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  auto svc = std::dynamic_pointer_cast<runtime::PintrelService>(first->service("pintrel"));
  open_leg(*svc);

  // The window was minimised: the question comes up over it, in sight.
  rec->window->showMinimized();
  QCoreApplication::processEvents();
  answer = false;
  EXPECT_FALSE(ui::close_tool_windows(first.get(), true));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(hidden_when_asked);
  EXPECT_TRUE(rec->window);
  EXPECT_TRUE(svc->running());
  EXPECT_TRUE(rec->window->running());

  answer = true;
  QPointer<ui::pintrel::PintrelWindow> old_window = rec->window;
  EXPECT_TRUE(ui::close_tool_windows(first.get(), true));
  EXPECT_EQ(asked, 2);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old_window);
  EXPECT_FALSE(svc->running());

  // The next user: a service and window of its own; the old window is never reached again.
  auto second = sign_in("Ravi", {DHAN});
  ui::open_pintrel(second, &shell_window);
  auto* rec2 = ui::pintrel_record(second.get());
  ASSERT_TRUE(rec2);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec2->window, 10000);
  EXPECT_NE(&rec2->window->svc(), svc.get());
  EXPECT_EQ(made.load(), 2);
  EXPECT_FALSE(ui::pintrel_record(first.get()) && ui::pintrel_record(first.get())->window);
}

TEST_F(PintrelLauncher, SignOutWithAnEntryRestingAtTheBrokerAsksOverTheWindow) {
  auto ctx = sign_in("Asha", {DHAN});
  ui::open_pintrel(ctx, &shell_window);
  auto* rec = ui::pintrel_record(ctx.get());
  ASSERT_TRUE(rec);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  auto svc = std::dynamic_pointer_cast<runtime::PintrelService>(ctx->service("pintrel"));
  resting_entry(*svc);
  ASSERT_FALSE(rec->window->has_open_legs());
  rec->window->showMinimized();
  QCoreApplication::processEvents();
  answer = false;
  EXPECT_FALSE(ui::close_tool_windows(ctx.get(), true));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(hidden_when_asked);
  EXPECT_TRUE(rec->window);
  EXPECT_TRUE(svc->running());
  answer = true;
  EXPECT_TRUE(ui::close_tool_windows(ctx.get(), true));
}

TEST_F(PintrelLauncher, SigningOutDuringTheSyncOpensNothingAndStopsTheService) {
  auto ctx = sign_in("Asha", {DHAN});
  gate.close();
  ui::open_pintrel(ctx, &shell_window);
  ASSERT_TRUE(gate.wait_for_waiters(1));
  EXPECT_TRUE(ui::close_tool_windows(ctx.get(), true));
  gate.open();
  auto* rec = ui::pintrel_record(ctx.get());
  ASSERT_TRUE(rec);
  VL_TRY_VERIFY_WITH_TIMEOUT(!rec->loading, 10000);
  QCoreApplication::processEvents();
  EXPECT_FALSE(rec->window);
  EXPECT_FALSE(ctx->service("pintrel")->running());
}

TEST_F(PintrelLauncher, TheSelfTestsLauncherAndScreensLoad) {
  EXPECT_NO_THROW(ui::load_pintrel_launcher());
  EXPECT_NO_THROW(ui::load_pintrel_screens());
}

}  // namespace
}  // namespace velmora::pintrel_test
