#include "shell/tool_context.h"

#include "base/activity_log.h"
#include "base/log.h"
#include "fakes/fake_protector.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"
#include "runtime/pintrel_service.h"
#include "runtime/wendrel_service.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace velmora;
namespace fs = std::filesystem;

namespace {

class ToolContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vl-toolctx-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    platform_api::LoginResult r;
    platform_api::BrokerAccount a;
    a.broker = "Dhan";
    a.client_id = "1";
    r.broker_accounts = {a};
    r.market_sessions = {{"equity_close", "15:30"}};
    app_ =
        shell::AppContext::create(std::move(r), std::make_shared<platform_api::DesktopClient>("http://127.0.0.1:1/api"),
                                  {dir_, fakes::protector_for_user("u"), {}, {}});
  }
  void TearDown() override {
    app_.reset();
    base::close_loggers();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::shared_ptr<shell::AppContext> app_;
};

TEST_F(ToolContextTest, BothToolsShareOneHubAndReadTheSignInAfresh) {
  auto first = shell::tool_context(app_);
  auto second = shell::tool_context(app_);
  std::shared_ptr<marketdata::MarketDataHub> a, b;
  std::thread t([&] { a = first.hub(); });
  b = second.hub();
  t.join();
  ASSERT_TRUE(a);
  EXPECT_EQ(a, b);
  EXPECT_EQ(app_->hub(), a);
  EXPECT_EQ(first.account_keys(), std::set<std::string>{"Dhan:1"});
  EXPECT_EQ(first.market_sessions.at("equity_close"), "15:30");

  app_->set_proxy("Dhan:1", platform_api::ProxyCredential{"10.0.0.1", 3128, "u", "p", std::nullopt});
  ASSERT_TRUE(first.proxy("Dhan:1"));
  EXPECT_EQ(first.proxy("Dhan:1")->endpoint(), "10.0.0.1:3128");

  // Without a factory of its own the tool trades each account through its broker's live adapter.
  ASSERT_TRUE(first.live_adapter);
  auto dhan =
      first.live_adapter("Dhan", nlohmann::json{{"access-token", "t"}, {"dhanClientId", "1"}}, std::nullopt, "Dhan:1");
  ASSERT_TRUE(dhan);
  EXPECT_EQ(dhan->adapter_name(), "DhanAdapter");
  EXPECT_EQ(dhan->mode(), "live");

  // The context is held weakly: after the sign-in goes, nothing of it is reached.
  app_.reset();
  EXPECT_TRUE(first.accounts().empty());
  EXPECT_FALSE(first.hub());
  EXPECT_FALSE(first.proxy("Dhan:1"));
}

TEST_F(ToolContextTest, TheBusReachesTheServiceUntilItIsGone) {
  base::ActivityLog diary(dir_ / "activity.db", std::chrono::hours(1));
  auto ctx = shell::tool_context(app_);
  ctx.diary = &diary;
  ctx.ledger_path = dir_ / "velmora.db";
  std::atomic<int> accounts{0};
  {
    runtime::WendrelService service(ctx);
    shell::connect_broker_status(service);
    QObject::connect(
        &service, &runtime::DiscretionaryAppService::changed, &service,
        [&](const QString& action, const QString&) { accounts += action == QLatin1String("accounts"); },
        Qt::DirectConnection);
    Q_EMIT shell::signal_bus().broker_status_changed("Dhan:1", "disconnected", QString());
    Q_EMIT shell::signal_bus().broker_status_changed("Dhan:1", "connected", QString());
    ASSERT_TRUE(service.wait_idle(5));
    EXPECT_EQ(accounts.load(), 1);  // no session: nothing registered, the screens still told
    EXPECT_TRUE(service.registered_keys().empty());
  }
  Q_EMIT shell::signal_bus().broker_status_changed("Dhan:1", "connected", QString());
  EXPECT_EQ(accounts.load(), 1);
}

// Every change of a tool's legs reaches the bus at once, named by the tool, so the shell's books read
// again; a service gone tells nothing more.
TEST_F(ToolContextTest, EveryLegChangeOfAToolReachesTheBus) {
  base::ActivityLog diary(dir_ / "activity.db", std::chrono::hours(1));
  auto ctx = shell::tool_context(app_);
  ctx.diary = &diary;
  ctx.ledger_path = dir_ / "velmora.db";
  QStringList heard;
  const QObject listener;
  QObject::connect(&shell::signal_bus(), &shell::SignalBus::legs_changed, &listener,
                   [&](const QString& app, const QString& leg) { heard << app + QLatin1Char('/') + leg; });
  {
    runtime::WendrelService service(ctx);
    shell::connect_leg_changes(service);
    Q_EMIT service.changed(QStringLiteral("exit_ack"), QStringLiteral("leg-1"));
    EXPECT_EQ(heard, QStringList{QString::fromStdString(service.app_type()) + QStringLiteral("/leg-1")});
  }
  EXPECT_EQ(heard.size(), 1);
}

}  // namespace
