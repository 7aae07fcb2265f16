// The whole Connect of the demo Dhan account from the Brokers page: the sandbox platform issues the
// account a static IP whose gateway is the sandbox's CONNECT proxy, every broker host is the sandbox,
// and nothing between the card's button and the stores is played by the test.

#include "base/activity_log.h"
#include "base/secret_store.h"
#include "brokers/broker_session.h"
#include "brokers/session_store.h"
#include "data_dir_fixture.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "fakes/sandbox_broker.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"
#include "ui/pages/brokers_page.h"
#include "ui/theme.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <cstdlib>
#include <string>

using namespace velmora;

namespace {

const std::string DHAN = "Dhan:1100001";

class BrokersConnectE2E : public DataDirTest {
 protected:
  void SetUp() override {
    DataDirTest::SetUp();
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    broker_.start();
    platform_.set_static_ip_proxy("127.0.0.1", broker_.proxy().port());
    platform_.start();
    ::setenv("VL_BROKER_SANDBOX", broker_.origin().c_str(), 1);
    auto client = std::make_shared<platform_api::DesktopClient>(platform_.api_base());
    ctx_ = shell::AppContext::create(client->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD), client,
                                     {dir_.path().toStdString(), fakes::protector_for_user("demo"), nullptr, nullptr});
    hub_ = std::make_shared<marketdata::MarketDataHub>(dir_.path().toStdString());
    ctx_->set_hub(hub_);
  }
  void TearDown() override {
    hub_->stop_all();
    ::unsetenv("VL_BROKER_SANDBOX");
    DataDirTest::TearDown();
  }

  fakes::SandboxBroker broker_;
  fakes::FakePlatform platform_;
  std::shared_ptr<shell::AppContext> ctx_;
  std::shared_ptr<marketdata::MarketDataHub> hub_;
};

TEST_F(BrokersConnectE2E, DemoDhanConnectsFromTheCardThroughItsTunnel) {
  ui::BrokersPage page(ctx_);  // the connect layer's own login dispatch
  page.resize(1500, 900);
  page.show();
  ui::AccountCard* card = page.card(DHAN);
  ASSERT_TRUE(card);
  ASSERT_EQ(card->static_ip_box()->text().toStdString(), fakes::SANDBOX_STATIC_IP);
  ASSERT_EQ(card->status_text(), "Not connected");
  ASSERT_FALSE(ctx_->sessions()->get(DHAN));

  // What the sandbox prints for the demo card, with its ready token pasted so no browser runs.
  const auto& demo = broker_.account();
  EXPECT_EQ(card->box("_id")->text().toStdString(), demo.client_id);
  card->box("vc")->setText(QString::fromStdString(demo.app_id));
  card->box("apiHash")->setText(QString::fromStdString(demo.app_secret));
  card->box("mobile")->setText(QString::fromStdString(demo.mobile));
  card->box("mpin")->setText(QString::fromStdString(demo.pin));
  card->box("dob")->setText(QString::fromStdString(demo.totp_key));
  card->box("access_token")->setText(QString::fromStdString(broker_.auth().access_token()));

  QSignalSpy bus(&shell::signal_bus(), &shell::SignalBus::broker_status_changed);
  card->connect_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([card] { return !card->busy(); }, 30000));

  // The card reads connected and says so once on the bus.
  ASSERT_EQ(card->status_text(), "Connected till midnight") << card->failure_text().toStdString();
  EXPECT_TRUE(card->failure_text().isEmpty());
  EXPECT_TRUE(card->disconnect_button()->isEnabled());
  int connected = 0;
  for (const auto& args : bus) {
    EXPECT_NE(args[1].toString(), "error") << args[2].toString().toStdString();
    if (args[0].toString().toStdString() == DHAN && args[1].toString() == "connected") ++connected;
  }
  EXPECT_EQ(connected, 1);

  // The session carries the token the sandbox issued, in memory and in the secret store, where a
  // restart on the same day finds it.
  auto session = ctx_->sessions()->get(DHAN);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->header("access-token"), broker_.auth().access_token());
  brokers::BrokerSessionStore reopened(ctx_->secrets());
  reopened.load_saved(ctx_->accounts());
  ASSERT_TRUE(reopened.get(DHAN));
  EXPECT_EQ(reopened.get(DHAN)->header("access-token"), broker_.auth().access_token());
  EXPECT_EQ(ctx_->secrets()->get_credentials(DHAN).value("vc", ""), demo.app_id);

  // The egress was proven through the account's tunnel, with the gateway credential the platform issued.
  const auto egress = ctx_->egress();
  ASSERT_TRUE(egress.count(DHAN));
  EXPECT_EQ(egress.at(DHAN), std::optional<std::string>(fakes::SANDBOX_STATIC_IP));
  EXPECT_EQ(broker_.proxy().last_credential(),
            std::string(fakes::SANDBOX_PROXY_USER) + ":" + fakes::SANDBOX_PROXY_PASSWORD);
  EXPECT_GE(broker_.proxy().tunnels(), 2);  // the egress check and the login
  EXPECT_GE(broker_.trading().count("GET", "/v2/fundlimit"), 1);
  bool asked_for_connect = false;
  for (const auto& r : platform_.requests_to("/desktop/broker-accounts/101/static-ip"))
    asked_for_connect |= r.body.is_object() && r.body.value("purpose", "") == "connect";
  EXPECT_TRUE(asked_for_connect);

  // The diary has the broker line.
  base::activity_log().flush();
  bool diary = false;
  for (const auto& line : base::activity_log().today("platform")) {
    diary |= line.category == "broker" && line.client_id == demo.client_id && line.message == "Dhan 1100001 connected.";
  }
  EXPECT_TRUE(diary);

  // A tool takes up the account's feed on this session and prices stream from the sandbox (NIFTY spot).
  ASSERT_FALSE(hub_->feed(DHAN));  // nothing took it up yet: the Connect started none
  auto feed = hub_->ensure_feed(*session);
  feed->subscribe({{"NSE", "13"}});
  ASSERT_TRUE(QTest::qWaitFor([&feed] { return feed->ltp("NSE", "13", std::nullopt).has_value(); }, 15000))
      << feed->detail();

  // Disconnect pauses it; the next Connect moves the same feed onto the new session and prices flow again.
  card->disconnect_button()->click();
  EXPECT_TRUE(hub_->is_paused(DHAN));
  EXPECT_FALSE(ctx_->sessions()->get(DHAN));
  ASSERT_TRUE(QTest::qWaitFor([&feed] { return !feed->connected(); }, 5000));
  std::atomic<int> ticks{0};
  const auto listener = feed->add_listener([&ticks](const marketdata::Tick&) { ++ticks; });
  QTest::qWait(500);  // a frame already in flight at the pause may still land
  ticks = 0;
  QTest::qWait(700);  // the sandbox sends every 0.3 s
  EXPECT_EQ(ticks, 0);
  card->connect_button()->click();
  ASSERT_TRUE(QTest::qWaitFor([card] { return !card->busy(); }, 30000));
  ASSERT_EQ(card->status_text(), "Connected till midnight") << card->failure_text().toStdString();
  ASSERT_TRUE(ctx_->sessions()->get(DHAN));
  EXPECT_NE(ctx_->sessions()->get(DHAN), session);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !hub_->is_paused(DHAN) && feed->connected() && ticks > 0; }, 15000))
      << feed->detail();
  EXPECT_EQ(hub_->feed(DHAN), feed);
  feed->remove_listener(listener);
}

}  // namespace
