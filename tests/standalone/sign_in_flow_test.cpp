// Connect to Submit to a signed-in process: the platform on loopback TLS, the account's rows and
// settings, the attempt counter, the execution mode, the book and the wait for spot prices.

#include "standalone_fixture.h"

#include "fakes/fake_http_server.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "fakes/test_tls.h"
#include "instrument_fixture.h"
#include "scripted_broker.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/sign_in_flow.h"
#include "standalone/ui/login_window.h"
#include "ui/kit/kit_theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora::standalone::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A feed that is open at once and prices what it is asked for (spots only when `prices`).
class InstantFeed final : public PriceFeed {
 public:
  explicit InstantFeed(bool prices) : prices_(prices) {}
  void start(FeedEvents events) override { events_ = std::move(events); }
  void subscribe_token(const std::string& token, const std::string&) override {
    if (prices_ && events_.on_price) events_.on_price(token, 100.0);
  }
  void close() override {}

 private:
  bool prices_;
  FeedEvents events_;
};

struct FlowWorld : ScalperWorld {
  fakes::FakeHttpServer platform{[this](const fakes::FakeRequest& r) {
                                   if (during_platform) during_platform();
                                   fakes::FakeReply reply;
                                   reply.body =
                                       fakes::FakePlatform::scalpers_product(json::parse(r.body, nullptr, false),
                                                                             fakes::SCALPERS_CLIENT_TOKEN, version)
                                           .dump();
                                   return reply;
                                 },
                                 &fakes::TestCa::shared()};
  // Set before the first call: runs inside each platform request, and inside each call of the broker
  // the sign-in makes.
  std::function<void()> during_platform;
  std::function<void(const Call&)> during_broker;
  std::string version = "2.1.61";
  AccountFiles files{folder.path(), fakes::protector_for_user("me")};
  std::shared_ptr<ScriptedBroker> api;
  std::vector<std::chrono::milliseconds> pauses;
  int saves = 0;
  bool save_throws = false;
  bool feed_prices = true;
  std::unique_ptr<SignInFlow> flow;

  FlowWorld() {
    Deployment d;
    d.platform_origin = platform.origin();
    d.client_token = fakes::SCALPERS_CLIENT_TOKEN;
    d.ca_file = fakes::TestCa::shared().ca_file();
    SignInFlow::Deps deps;
    deps.save_instruments = [this](const std::string&) {
      ++saves;
      if (save_throws) throw std::runtime_error("cannot make the instruments folder");
    };
    deps.login.instruments_dir = folder.path() / "instruments";
    deps.login.make_broker = [this](const std::string& broker) {
      api = std::make_shared<ScriptedBroker>(broker);
      if (during_broker) api->during(during_broker);
      // Each broker's session as its login returns it.
      api->otherwise("login", broker == "Dhan" ? Answer::with({{"access-token", "tok"}, {"dhanClientId", "1100001"}})
                                               : Answer::with({{"Authorization", "Bearer tok"}, {"ID", "A111"}}));
      return api;
    };
    deps.make_feed = [this](const std::string&, const json&) { return std::make_unique<InstantFeed>(feed_prices); };
    deps.pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(d);
      // The spot wait's steps let the adapter's thread hand the subscriptions to the feed.
      if (d == 100ms) std::this_thread::sleep_for(20ms);
    };
    flow = std::make_unique<SignInFlow>(s(), d, files, deps);
  }
  ~FlowWorld() { flow.reset(); }

  SubmitInput input(const AccountView& v) {
    SubmitInput in;
    for (const auto& row : v.rows) in.fields.push_back({row.key, row.value});
    return in;
  }
  bool logged_in() {
    return s().g.read([](const ProcessData& d) { return d.Login; });
  }
};

TEST(SignInFlow, ConnectChooseAndSubmitSignInTheDemoDhanAccount) {
  FlowWorld w;
  write_fixture_files(w.folder.path() / "instruments", "Dhan");
  ConnectResult c = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_EQ(c.kind, SignInResult::Kind::accepted);
  ASSERT_EQ(c.accounts.size(), 2u);
  EXPECT_FALSE(c.preselect) << "nothing chosen before";
  EXPECT_FALSE(c.upgrade_version) << "the same version is no upgrade";

  AccountView v = w.flow->choose(c.accounts[0]);
  EXPECT_FALSE(v.static_ip_row) << "Dhan hides the static-IP row";
  ASSERT_EQ(v.rows.size(), 7u);
  EXPECT_EQ(v.rows[0].label, "User Id");
  EXPECT_EQ(v.rows[0].value, "1100001");
  EXPECT_TRUE(v.rows[0].read_only);
  EXPECT_EQ(v.rows[1].label, "Api Key (App Id)");
  EXPECT_FALSE(v.paper) << "an account without a settings file opens on Live";

  SubmitInput in = w.input(v);
  in.fields[4].second = "12\u200B34\u00A0";  // PIN pasted with invisible characters
  in.paper_selected = true;
  SubmitResult r = w.flow->submit(in);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(r.message, "Logging in...");
  EXPECT_TRUE(w.logged_in());
  EXPECT_TRUE(r.spot_prices);
  EXPECT_EQ(w.api->calls("login")[0].args.at("mpin"), "1234");
  EXPECT_TRUE(w.flow->paper());
  EXPECT_EQ(w.s().book_path().filename().string().rfind("Dhan_1100001_paper", 0), 0u);
  w.s().g.read([](const ProcessData& d) {
    EXPECT_TRUE(d.dff_restore_done);
    EXPECT_EQ(d.f_id, "1100001.p");
  });

  // The settings file is written protected, and the next run preselects the account and opens on Paper.
  auto saved = w.files.read_account("1100001");
  ASSERT_TRUE(saved);
  EXPECT_EQ((*saved)["execution"], true);
  EXPECT_EQ((*saved)["login"], "Success");
  EXPECT_EQ((*saved)["mpin"], "1234");
  EXPECT_FALSE(saved->contains("access_token")) << "empty fields are left out";
  ConnectResult again = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_TRUE(again.preselect);
  EXPECT_EQ(*again.preselect, 0u);
  EXPECT_TRUE(w.flow->choose(again.accounts[0]).paper);
}

TEST(SignInFlow, AttemptsTermsAndTheSpotWait) {
  FlowWorld w;
  w.version = "2.1.100";
  ConnectResult c = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_EQ(c.kind, SignInResult::Kind::accepted);
  EXPECT_EQ(c.upgrade_version, "2.1.100");
  AccountView v = w.flow->choose(c.accounts[1]);
  EXPECT_TRUE(v.static_ip_row);
  EXPECT_EQ(v.rows.size(), 4u) << "Angel One shows no API SECRET row";

  // Attempt 1: the download fails. Attempt 2: the files cannot be read.
  w.save_throws = true;
  SubmitResult r1 = w.flow->submit(w.input(v));
  EXPECT_EQ(r1.message, "Unable to Download Tokens");
  w.save_throws = false;
  SubmitInput paper = w.input(v);
  paper.paper_selected = true;
  SubmitResult r2 = w.flow->submit(paper);
  EXPECT_EQ(r2.message, "Unable to Download Tokens ( Try: 2 )");
  EXPECT_FALSE(w.logged_in());
  EXPECT_EQ(w.saves, 2);

  // Attempt 3 signs in with the terms unticked: Live is not taken.
  write_fixture_files(w.folder.path() / "instruments", "AngelOne");
  w.feed_prices = false;
  SubmitInput in = w.input(v);
  in.paper_selected = false;
  in.terms_ticked = false;
  w.flow->choose(c.accounts[1]);
  SubmitResult r4 = w.flow->submit(in);
  ASSERT_TRUE(r4.ok) << r4.message;
  EXPECT_TRUE(w.flow->paper()) << "terms unticked: Paper kept";
  EXPECT_FALSE(r4.spot_prices);
  // No spot prices: twenty pauses of 100 ms, then the sign-in ends all the same.
  EXPECT_EQ(std::count(w.pauses.begin(), w.pauses.end(), 100ms), SPOT_WAIT_TRIES);
  EXPECT_TRUE(w.logged_in());

  const std::string orders = w.folder.log("orderlog.log");
  EXPECT_EQ(count_of(orders, "clicked submit"), 3u);
  EXPECT_EQ(w.flow->attempts(), 3);
  EXPECT_EQ(count_of(orders, "clicked connect"), 1u);
}

TEST(SignInFlow, PaperSelectedIsPaperAfterAFailedLiveSubmit) {
  FlowWorld w;
  ConnectResult c = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_EQ(c.kind, SignInResult::Kind::accepted);
  AccountView v = w.flow->choose(c.accounts[1]);
  // Live with the terms agreed fails at the instrument files.
  SubmitInput live = w.input(v);
  live.paper_selected = false;
  live.terms_ticked = true;
  EXPECT_FALSE(w.flow->submit(live).ok);
  write_fixture_files(w.folder.path() / "instruments", "AngelOne");
  SubmitInput paper = w.input(v);
  paper.paper_selected = true;
  paper.terms_ticked = false;
  ASSERT_TRUE(w.flow->submit(paper).ok);
  EXPECT_TRUE(w.flow->paper());
  EXPECT_TRUE(w.s().paperTrade());
}

TEST(SignInFlow, RefusedAndUnreachableSignIns) {
  FlowWorld w;
  ConnectResult bad = w.flow->connect(fakes::DEMO_EMAIL, "wrong");
  EXPECT_EQ(bad.kind, SignInResult::Kind::refused);
  EXPECT_EQ(bad.message, "Please Try Again");
  EXPECT_TRUE(bad.accounts.empty());
  EXPECT_EQ(w.flow->remembered(), std::make_pair(std::string(fakes::DEMO_EMAIL), std::string("wrong")));

  w.platform.stop();
  ConnectResult off = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  EXPECT_EQ(off.kind, SignInResult::Kind::unreachable);
  EXPECT_EQ(off.message, "") << "no message when the platform cannot be reached";
  const std::string orders = w.folder.log("orderlog.log");
  EXPECT_NE(orders.find("invalid details"), std::string::npos);
  EXPECT_NE(orders.find("internet issue"), std::string::npos);
  EXPECT_EQ(orders.find(fakes::DEMO_PASSWORD), std::string::npos);
  EXPECT_EQ(w.folder.log("scalper_error.log").find(fakes::DEMO_PASSWORD), std::string::npos);
}

TEST(LoginWindowOffscreen, ConnectChooseAndSubmitCloseTheWindowSignedIn) {
  FlowWorld w;
  write_fixture_files(w.folder.path() / "instruments", "AngelOne");
  w.files.write_last(json{{"email", fakes::DEMO_EMAIL}, {"password", fakes::DEMO_PASSWORD}, {"broker", "AngelOne"}});
  ui::LoginWindow window(*w.flow);
  window.show();
  EXPECT_EQ(window.windowTitle(), "Pintrel 2.1.61");
  auto* email = window.findChild<QLineEdit*>("emailIdEntry");
  ASSERT_TRUE(email);
  EXPECT_EQ(email->text().toStdString(), fakes::DEMO_EMAIL) << "prefilled from the last sign-in";
  EXPECT_FALSE(window.findChild<QCheckBox*>("brightdata_checkbox")->isVisible());

  // Enter in a field presses Connect; a held Enter (its repeats) presses nothing more.
  QTest::keyClick(email, Qt::Key_Return);
  EXPECT_TRUE(window.busy());
  QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
  QCoreApplication::sendEvent(email, &repeat);
  auto* broker = window.findChild<QComboBox*>("broker");
  ASSERT_TRUE(QTest::qWaitFor([&] { return broker->count() == 2 && !window.busy(); }, 10000));
  EXPECT_EQ(window.message().toStdString(), ui::CONNECTED_TEXT) << "a Connect that worked says so";
  EXPECT_EQ(broker->currentText(), "Angel") << "the last broker is preselected";
  EXPECT_TRUE(window.findChild<QCheckBox*>("brightdata_checkbox")->isVisible());
  EXPECT_TRUE(window.findChild<QRadioButton*>("live")->isChecked());
  EXPECT_TRUE(window.findChild<QLineEdit*>("cred_mpin"));
  EXPECT_FALSE(window.findChild<QLineEdit*>("cred_apiHash")) << "no API SECRET row for Angel One";

  auto* submit = window.findChild<QPushButton*>("submitbutton");
  window.findChild<QRadioButton*>("pprTra")->setChecked(true);
  // With a broker chosen, Enter presses Submit.
  QTest::keyClick(window.findChild<QLineEdit*>("cred_mpin"), Qt::Key_Return);
  EXPECT_FALSE(submit->isEnabled()) << "disabled while the step runs";
  ASSERT_TRUE(QTest::qWaitFor([&] { return window.signed_in(); }, 10000)) << window.message().toStdString();
  EXPECT_EQ(window.message(), "Logging in...");
  EXPECT_FALSE(window.isVisible());
  EXPECT_TRUE(w.logged_in());
  EXPECT_TRUE(w.flow->paper());
}

// The account's book held by another running copy: Submit says so, signs nothing in, and leaves the
// window open to try again.
TEST(LoginWindowOffscreen, ABookHeldByAnotherCopyIsNamedAndNothingSignsIn) {
  FlowWorld w;
  write_fixture_files(w.folder.path() / "instruments", "AngelOne");
  w.files.write_last(json{{"email", fakes::DEMO_EMAIL}, {"password", fakes::DEMO_PASSWORD}, {"broker", "AngelOne"}});
  const ConnectResult c = w.flow->connect(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  ASSERT_EQ(c.kind, SignInResult::Kind::accepted);
  const auto angel =
      std::find_if(c.accounts.begin(), c.accounts.end(), [](const BrokerAccount& a) { return a.broker == "AngelOne"; });
  ASSERT_NE(angel, c.accounts.end());
  const AccountView v = w.flow->choose(*angel);
  Scalper holder(w.folder.path(), w.clock, std::make_shared<VirtualSleeper>(*w.clock), [](int) {});
  holder.set_account(v.account.broker, v.account.client_id, true);
  holder.getDFF();

  ui::LoginWindow window(*w.flow);
  window.show();
  QTest::keyClick(window.findChild<QLineEdit*>("emailIdEntry"), Qt::Key_Return);
  auto* broker = window.findChild<QComboBox*>("broker");
  ASSERT_TRUE(QTest::qWaitFor([&] { return broker->count() == 2 && !window.busy(); }, 10000));
  ASSERT_EQ(broker->currentText(), "Angel");
  window.findChild<QRadioButton*>("pprTra")->setChecked(true);
  auto* submit = window.findChild<QPushButton*>("submitbutton");
  submit->click();
  // The outcome is shown once the step's answer is back on the window's thread.
  ASSERT_FALSE(submit->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return submit->isEnabled() || window.signed_in(); }, 10000));
  EXPECT_EQ(window.message(), BOOK_IN_USE_TEXT);
  EXPECT_FALSE(window.signed_in());
  EXPECT_FALSE(w.logged_in());
  EXPECT_TRUE(window.isVisible());
  EXPECT_TRUE(submit->isEnabled());
}

// The window closed while its Connect or Submit is out: it stays, saying it closes once the call
// has ended, and closes then; the sign-in returns only once that call has ended (it reaches the
// flow, the files and the scalper, which go next), and a Submit that ends signed in after the close
// opens nothing.
TEST(LoginWindowOffscreen, ClosedDuringACallTheSignInReturnsOnlyOnceTheCallHasEnded) {
  for (const bool submit : {false, true}) {
    SCOPED_TRACE(submit ? "Submit's broker login held" : "Connect's platform request held");
    FlowWorld w;
    write_fixture_files(w.folder.path() / "instruments", "AngelOne");
    w.files.write_last(json{{"email", fakes::DEMO_EMAIL}, {"password", fakes::DEMO_PASSWORD}, {"broker", "AngelOne"}});
    std::promise<void> release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<bool> armed{false}, held{false}, closed{false}, returned{false};
    const auto hold = [&] {
      if (armed && !held.exchange(true)) go.wait();
    };
    w.during_platform = hold;
    w.during_broker = [&](const Call& c) {
      if (c.kind == "login") hold();
    };
    ui::LoginWindow window(*w.flow);
    window.show();
    if (submit) {
      QTest::keyClick(window.findChild<QLineEdit*>("emailIdEntry"), Qt::Key_Return);
      ASSERT_TRUE(QTest::qWaitFor(
          [&] { return window.findChild<QComboBox*>("broker")->count() == 2 && !window.busy(); }, 10000));
      window.findChild<QRadioButton*>("pprTra")->setChecked(true);
    }
    armed = true;
    QTest::keyClick(window.findChild<QLineEdit*>(submit ? "cred_mpin" : "emailIdEntry"), Qt::Key_Return);
    ASSERT_TRUE(window.busy());
    // The trader closes the window once the call is held at the other end.
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, &window, [&] {
      if (!held) return;
      closer.stop();
      window.close();
      // Never a process with no window, waiting on a call.
      EXPECT_TRUE(window.isVisible());
      EXPECT_EQ(window.message().toStdString(), ui::CLOSING_TEXT);
      closed = true;
    });
    closer.start(1);
    QTimer::singleShot(10000, &window, [&] {  // a call never held fails below, never hangs
      window.close();
      closed = true;
    });
    // Let go once the sign-in has returned, or after a while inside its wait.
    std::thread releaser([&] {
      while (!closed) std::this_thread::sleep_for(1ms);
      for (int i = 0; i < 500 && !returned; ++i) std::this_thread::sleep_for(1ms);
      release.set_value();
    });
    const bool signed_in = ui::run_until_closed(window);
    const std::size_t still_out = shell::calls_running();
    returned = true;
    releaser.join();
    shell::wait_for_calls();
    EXPECT_TRUE(held);
    EXPECT_EQ(still_out, 0u) << "the sign-in returned while its call was still out";
    EXPECT_FALSE(signed_in);
    EXPECT_FALSE(window.isVisible());
  }
}

// The form's plain labels and buttons stand out from the window's background in either theme, also
// after a switch while the window is open.
TEST(LoginWindowOffscreen, FormTextStandsOutFromTheBackgroundInBothThemes) {
  namespace kit = velmora::ui::kit;
  struct Restore {
    kit::ThemeMode mode = kit::theme().mode();
    ~Restore() { kit::theme().set_mode(mode); }
  } restore;
  FlowWorld w;
  ui::LoginWindow window(*w.flow);
  window.show();
  for (kit::ThemeMode mode : {kit::ThemeMode::dark, kit::ThemeMode::light, kit::ThemeMode::dark}) {
    kit::theme().set_mode(mode);
    QCoreApplication::processEvents();
    const int back = window.normalBackgroundColor().lightness();
    const QWidget* parts[] = {window.findChild<QLabel*>("BodyLabel_3"), window.findChild<QLabel*>("BodyLabel"),
                              window.findChild<QRadioButton*>("pprTra"), window.findChild<QCheckBox*>("terms")};
    for (const QWidget* part : parts) {
      ASSERT_TRUE(part);
      const int text = part->palette().color(QPalette::WindowText).lightness();
      EXPECT_GE(std::abs(text - back), 128) << part->objectName().toStdString() << " text " << text << " on " << back;
    }
  }
}

}  // namespace
}  // namespace velmora::standalone::test
