// The Home launcher: the tiles, the terminal's launch flow (one sync and one window however often
// the tile is clicked, a raise when open), the "Connect a broker first" guard, and a sign-out that
// closes the sign-in's window, stops its service and leaves nothing for the next sign-in.

#include "kit.h"
#include "qt_wait.h"

#include "brokers/broker_session.h"
#include "fakes/fake_protector.h"
#include "fakes/ledger_seed.h"
#include "shell/app_context.h"
#include "shell/workers.h"
#include "ui/kit/navigation.h"
#include "ui/kit/notices.h"
#include "ui/page.h"
#include "ui/pages/launcher_page.h"
#include "ui/tool_launcher.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora::wendrel_test {
namespace {

using runtime_kit::DHAN;
namespace fs = std::filesystem;

// Fixture that drives the launch flow against a small shell window, with hooks standing in for
// making the service, syncing and asking. Tests read the counters `made`, `syncs` and `asked` to
// see which steps ran, and close `gate` to hold a sync midway. Sign-ins stay in `contexts` until
// TearDown has wound their windows and services down.
class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_window.add_page(new ui::Page(nullptr, QStringLiteral("launcher"), QStringLiteral("Home")), ui::kit::Icon::home,
                          QStringLiteral("Home"), QStringLiteral("launcher"));
    // The connect-first guard navigates to the key "brokers", so that page has to exist here for
    // the test to see the switch.
    shell_window.add_page(new ui::Page(nullptr, QStringLiteral("brokers"), QStringLiteral("Brokers")),
                          ui::kit::Icon::people, QStringLiteral("Brokers"), QStringLiteral("brokers"));
    shell_window.resize(1200, 800);
    shell_window.show();
    ui::WendrelLaunchHooks hooks;
    // Counted per call, so a window reopened on the same sign-in must leave `made` unchanged,
    // while a second sign-in raises it to 2.
    hooks.make_service = [this](const std::shared_ptr<shell::AppContext>&) {
      ++made;
      return std::shared_ptr<runtime::WendrelService>(kit.service());
    };
    // The count rises before the gate, so a held sync already reads as 1. This runs off the test's
    // thread: the test goes on to wait for it at the gate. Accounts are synced before the service
    // starts.
    hooks.sync_and_start = [this](runtime::WendrelService& svc) {
      ++syncs;
      gate.pass();
      auto keys = svc.sync_accounts();
      svc.start();
      return keys;
    };
    hooks.on_window = [this](ui::wendrel::WendrelWindow* w) {
      // `answer` is read when the question is asked, so a test can change the reply after the
      // window exists.
      w->set_ask([this](QWidget*, const QString&, const QString&) {
        ++asked;
        return answer;
      });
    };
    ui::set_wendrel_launch_hooks(hooks);
  }

  void TearDown() override {
    // A sync still held at the gate would never end, and the wait on `loading` below would run to
    // its timeout.
    gate.open();
    for (auto& ctx : contexts) {
      if (auto* r = ui::wendrel_record(ctx.get())) {
        VL_TRY_VERIFY_WITH_TIMEOUT(!r->loading, 10000);
      }
      ui::close_tool_windows(ctx.get(), false);
    }
    // The windows' calls still running write to the contexts' services: they end first.
    shell::wait_for_calls();
    // Objects given to deleteLater() are not deleted by a plain processEvents() here, so their
    // deferred deletes are sent by hand while the services they use still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The hooks capture this fixture and are held outside it, so they are replaced before it is
    // destroyed.
    ui::set_wendrel_launch_hooks({});
    // A sign-in that never got past the guard has no service, hence the null check.
    for (auto& ctx : contexts)
      if (auto svc = ctx->service("wendrel")) svc->stop();
    contexts.clear();
  }

  // A sign-in of the kit's user with its accounts; `connected` accounts hold a broker session.
  std::shared_ptr<shell::AppContext> sign_in(const std::string& name, const std::vector<std::string>& connected) {
    platform_api::LoginResult result;
    result.user.name = name;
    result.user.email = "demo@velmora.example";
    result.broker_accounts = kit.accounts;
    shell::ContextOptions options;
    // Numbered by the sign-ins so far, signin_0 then signin_1, so that two sign-ins in one test
    // share no data on disk.
    options.data_dir = kit.dir / ("signin_" + std::to_string(contexts.size()));
    fs::create_directories(options.data_dir);
    options.protector = fakes::protector_for_user("kit");
    auto ctx = shell::AppContext::create(result, nullptr, options);
    for (const auto& key : connected) {
      // Splits at the first colon: "a:b:c" gives "a" and "b:c". A key without a colon would give
      // the whole key for both parts, because npos + 1 wraps to 0.
      const auto cut = key.find(':');
      ctx->sessions()->put(std::make_shared<brokers::BrokerSession>(
          brokers::BrokerSession::make(key.substr(0, cut), key.substr(cut + 1), {{"access-token", "t"}})));
    }
    contexts.push_back(ctx);
    return ctx;
  }

  QStringList notices() {
    QStringList out;
    // Hidden bars may still be listed, so only those not hidden count as notices.
    for (auto* bar : ui::kit::InfoBar::bars_of(&shell_window))
      if (!bar->isHidden()) out << bar->title();
    return out;
  }

  // Declared first and so destroyed last, after the window and the contexts that were built from
  // it.
  runtime_kit::Kit kit;
  runtime_kit::Gate gate;
  ui::kit::NavigationWindow shell_window;
  std::vector<std::shared_ptr<shell::AppContext>> contexts;
  std::atomic<int> made{0};
  // Atomic because the sync hook raises it on another thread while the test reads it.
  std::atomic<int> syncs{0};
  int asked = 0;
  bool answer = true;
};

TEST_F(Launcher, TwoQuickClicksSyncOnceAndOpenOneWindowWhichALaterClickRaises) {
  auto ctx = sign_in("Asha", {DHAN});
  // Closed before the first click, so the second is certain to land while the sync is still
  // running.
  gate.close();
  ui::open_wendrel(ctx, &shell_window);
  ui::open_wendrel(ctx, &shell_window);  // ignored: the sync is running
  ASSERT_TRUE(gate.wait_for_waiters(1));
  auto* rec = ui::wendrel_record(ctx.get());
  ASSERT_TRUE(rec);
  EXPECT_TRUE(rec->loading);
  ASSERT_TRUE(rec->tip);
  EXPECT_EQ(rec->tip->title(), QStringLiteral("Opening Wendrel"));
  EXPECT_EQ(rec->tip->content(), ui::LOADING_TEXT);
  gate.open();
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  EXPECT_FALSE(rec->loading);
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(made.load(), 1);
  // The tip may already be gone; the check then gives a failed comparison instead of a null
  // dereference.
  EXPECT_EQ(rec->tip ? rec->tip->content() : QString(), QStringLiteral("Ready · 1 account(s)"));
  auto svc = std::dynamic_pointer_cast<runtime::WendrelService>(ctx->service("wendrel"));
  ASSERT_TRUE(svc);
  EXPECT_TRUE(svc->running());
  EXPECT_EQ(rec->page->svc, svc.get());

  rec->window->showMinimized();
  ui::open_wendrel(ctx, &shell_window);  // open: raised, no new sync
  QCoreApplication::processEvents();
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_FALSE(rec->window->isMinimized());

  // Closed: the service stops; the next click syncs again and starts the same service.
  rec->window->close();
  // The record outlives its window, so `rec` stays usable and `window` is read afresh after each
  // close and reopen.
  VL_TRY_VERIFY(!rec->window);
  EXPECT_FALSE(svc->running());
  ui::open_wendrel(ctx, &shell_window);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  EXPECT_EQ(syncs.load(), 2);
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(rec->page->svc, svc.get());
  EXPECT_TRUE(svc->running());
}

TEST_F(Launcher, WithoutAConnectedSupportedAccountItSaysConnectABrokerFirst) {
  // Connected only at a broker the program does not support.
  auto ctx = sign_in("Asha", {runtime_kit::UNSUPPORTED});
  ui::open_wendrel(ctx, &shell_window);
  EXPECT_TRUE(notices().contains(QStringLiteral("Connect a broker first")));
  EXPECT_EQ(shell_window.current_key(), QStringLiteral("brokers"));
  // Both counters at 0 show that the refusal comes before a service is made or a sync begun.
  EXPECT_EQ(made.load(), 0);
  EXPECT_EQ(syncs.load(), 0);
  // Either no record or one that is not loading is accepted; only a launch left pending fails.
  EXPECT_FALSE(ui::wendrel_record(ctx.get()) && ui::wendrel_record(ctx.get())->loading);
  EXPECT_TRUE(ui::connect_first_text(QStringLiteral("Wendrel"))
                  .startsWith(QStringLiteral("Wendrel trades through Alice Blue, Angel One, Dhan, Zerodha")));
}

TEST_F(Launcher, SignOutClosesTheWindowStopsTheServiceAndANewSignInGetsItsOwn) {
  auto first = sign_in("Asha", {DHAN});
  ui::open_wendrel(first, &shell_window);
  auto* rec = ui::wendrel_record(first.get());
  ASSERT_TRUE(rec);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  // A QPointer turns null when its object is destroyed, so the check below proves deletion and not
  // just hiding.
  QPointer<ui::wendrel::WendrelWindow> old_window = rec->window;
  // Holding this share keeps the old service's address in use, so the later pointer comparison
  // cannot be fooled by a new service placed at the same address.
  auto old_svc = first->service("wendrel");

  EXPECT_TRUE(ui::close_tool_windows(first.get(), true));  // no open leg: nothing to ask
  EXPECT_EQ(asked, 0);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(old_window);
  EXPECT_FALSE(old_svc->running());

  auto second = sign_in("Ravi", {DHAN});
  ui::open_wendrel(second, &shell_window);
  auto* rec2 = ui::wendrel_record(second.get());
  ASSERT_TRUE(rec2);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec2->window, 10000);
  EXPECT_NE(rec2->page->svc, static_cast<runtime::WendrelService*>(old_svc.get()));
  EXPECT_EQ(made.load(), 2);
}

TEST_F(Launcher, SignOutWithOpenLegsAsksAndNoKeepsTheWindowAndTheSignIn) {
  auto ctx = sign_in("Asha", {DHAN});
  ui::open_wendrel(ctx, &shell_window);
  auto* rec = ui::wendrel_record(ctx.get());
  ASSERT_TRUE(rec);
  VL_TRY_VERIFY_WITH_TIMEOUT(rec->window, 10000);
  auto svc = std::dynamic_pointer_cast<runtime::WendrelService>(ctx->service("wendrel"));
  engine::Trade t;
  t.id = engine::new_id();
  t.app_type = "wendrel";
  t.account_key = DHAN;
  t.mode = "paper";
  t.status = "open";
  t.direction = "buy";
  // All 75 are still open, which makes this a leg the sign-out must ask about.
  t.quantity = t.open_quantity = 75;
  t.opened_at = "2026-12-15T10:00:00.000";
  t.symbol = "NIFTY30JAN24100CE";
  svc->ledger().save_trade(seed_key(), t);

  // The terminal was minimised: the question comes up over it, in sight.
  rec->window->showMinimized();
  QCoreApplication::processEvents();
  // Starts as true so that the check below fails unless the question was really asked over a
  // visible window.
  bool hidden_when_asked = true;
  rec->window->set_ask([&](QWidget* over, const QString&, const QString&) {
    ++asked;
    hidden_when_asked = over->isMinimized() || !over->isVisible();
    return answer;
  });
  answer = false;
  // A "no" makes the call return false, which tells the caller that the sign-out must not go on;
  // window and service are left as they were.
  EXPECT_FALSE(ui::close_tool_windows(ctx.get(), true));
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(hidden_when_asked);
  EXPECT_TRUE(rec->window);
  EXPECT_TRUE(svc->running());
  answer = true;
  EXPECT_TRUE(ui::close_tool_windows(ctx.get(), true));
  EXPECT_EQ(asked, 2);
  VL_TRY_VERIFY(!rec->window);
  EXPECT_FALSE(svc->running());
}

TEST_F(Launcher, SigningOutDuringTheSyncOpensNothingAndStopsTheService) {
  auto ctx = sign_in("Asha", {DHAN});
  gate.close();
  ui::open_wendrel(ctx, &shell_window);
  ASSERT_TRUE(gate.wait_for_waiters(1));
  EXPECT_TRUE(ui::close_tool_windows(ctx.get(), true));
  gate.open();
  auto* rec = ui::wendrel_record(ctx.get());
  ASSERT_TRUE(rec);
  // The hook calls start() after the gate opens, later than the sign-out, so a stop made only at
  // sign-out would be undone. The service is therefore checked once loading has ended.
  VL_TRY_VERIFY_WITH_TIMEOUT(!rec->loading, 10000);
  EXPECT_FALSE(rec->window);
  EXPECT_FALSE(ctx->service("wendrel")->running());
}

// A worker holding the last share after the GUI loop ended cannot hand the service to that loop:
// it waits for the main thread at exit, which deletes it there.
TEST(ServiceOwnership, LetGoOnAWorkerAfterTheLoopEndedItIsDeletedAtExitOnTheMainThread) {
  runtime_kit::Kit kit;
  std::shared_ptr<runtime::WendrelService> svc = ui::gui_owned(kit.service().release());
  QThread* deleted_on = nullptr;
  // Connected without a receiver object, the lambda runs directly on the thread that destroys the
  // service, so it records where the deletion happened.
  QObject::connect(svc.get(), &QObject::destroyed, [&] { deleted_on = QThread::currentThread(); });
  // This flag outlives the test, so it is set back to false below for the tests that follow.
  ui::note_event_loop_ended(true);
  // The move leaves `svc` empty, so the worker's reset drops the last share; join() makes sure it
  // has happened before the checks.
  std::thread([s = std::move(svc)]() mutable { s.reset(); }).join();
  EXPECT_EQ(deleted_on, nullptr);
  // Returns how many services it deleted: 1 for the one left waiting, then 0 on the second call
  // because nothing remains.
  EXPECT_EQ(ui::reap_services(), 1);
  ui::note_event_loop_ended(false);
  EXPECT_EQ(deleted_on, QThread::currentThread());
  EXPECT_EQ(ui::reap_services(), 0);
}

TEST_F(Launcher, HomeWelcomesByNameElseByMailAndBothToolTilesOpen) {
  auto named = sign_in("Asha", {DHAN});
  ui::LauncherPage page(named);
  EXPECT_EQ(page.objectName(), QStringLiteral("launcher"));
  EXPECT_EQ(page.title_label()->text(), QStringLiteral("Welcome, Asha"));
  ASSERT_EQ(page.tiles.size(), 2u);
  EXPECT_EQ(page.tiles[0]->objectName(), QStringLiteral("tile_pintrel"));
  EXPECT_EQ(page.tiles[1]->objectName(), QStringLiteral("tile_wendrel"));
  EXPECT_EQ(page.tiles[1]->size(), QSize(372, 236));
  EXPECT_TRUE(page.tile(QStringLiteral("wendrel"))->open_btn->isEnabled());

  auto* scalper = page.tile(QStringLiteral("pintrel"));
  EXPECT_FALSE(scalper->note);
  EXPECT_TRUE(scalper->open_btn->isEnabled());

  // The name stays empty, so the welcome has to fall back to the mail address.
  platform_api::LoginResult nameless;
  nameless.user.email = "demo@velmora.example";
  shell::ContextOptions options;
  options.data_dir = kit.dir / "nameless";
  fs::create_directories(options.data_dir);
  options.protector = fakes::protector_for_user("kit");
  auto ctx = shell::AppContext::create(nameless, nullptr, options);
  ui::LauncherPage by_mail(ctx);
  EXPECT_EQ(by_mail.title_label()->text(), QStringLiteral("Welcome, demo@velmora.example"));
}

}  // namespace
}  // namespace velmora::wendrel_test
