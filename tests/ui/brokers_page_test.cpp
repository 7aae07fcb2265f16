/*
 * Drives the brokers page against a fake platform server and a scripted broker login, checking its
 * cards, toasts, bus signals, stored credentials and sessions. The fixture starts the server, logs
 * in and builds the app context. Each test then edits a copy of that login result or scripts a
 * reply, builds a page and presses its buttons. Logins run off the test's thread, so a test holds
 * one open, looks at the card meanwhile, releases it and waits for the final status. Replies,
 * popup answers and signal spies must be in place before the press that needs them.
 */
#include "ui/pages/brokers_page.h"
#include "qt_wait.h"

#include "base/activity_log.h"
#include "base/secret_store.h"
#include "brokers/broker_session.h"
#include "brokers/connect.h"
#include "brokers/session_store.h"
#include "contrast.h"
#include "data_dir_fixture.h"
#include "fakes/fake_platform.h"
#include "fakes/fake_protector.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"
#include "shell_fixture.h"
#include "ui/dialogs.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"
#include "ui/main_window.h"
#include "ui/page_registry.h"
#include "ui/theme.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

using namespace velmora;
using namespace std::chrono_literals;
using platform_api::BrokerAccount;
using ui::AccountCard;
using ui::BrokersPage;

namespace {

// Account keys have the form broker:client_id. Cards, sessions, credentials, proxies and bus
// signals are looked up by them, while the platform's static-IP paths use its own ids: 101 for
// this account and 102 for the Zerodha one.
const std::string DHAN = "Dhan:1100001";
const std::string ZERODHA = "Zerodha:ZR1234";

// A broker login played by the test: counts its runs, can be held open, fails on demand.
struct ScriptedLogin {
  // Atomic because the login runs on another thread while the test reads the count and flips hold.
  std::atomic<int> calls{0};
  std::atomic<bool> hold{false};
  // Empty means the login succeeds. This and the next two members are plain, unlocked objects, so
  // set them while no login is running.
  std::string fail;
  std::string progress;
  // Runs inside the login, as the connect layer's own steps would (its static-IP refresh).
  std::function<void(brokers::ConnectContext&, BrokerAccount&)> during;

  // The returned function keeps a pointer to this object, so the object must outlive each page and
  // login using it. The fixture owns it as a member, and pages are locals of the test body.
  ui::ConnectFn fn() {
    return [this](brokers::ConnectContext& c, BrokerAccount& a, const std::map<std::string, std::string>& values,
                  const std::function<void(const std::string&)>& report) {
      // Counted before the hold, so a test can see that a login has started while it is still held
      // open.
      ++calls;
      if (during) during(c, a);
      if (!progress.empty()) report(progress);
      while (hold) std::this_thread::sleep_for(5ms);
      // Looked at only after the hold is released, so a held login can end in failure as well as
      // in success.
      if (!fail.empty()) throw std::runtime_error(fail);
      // at() throws when the card passed no access_token, which would fail the login. Tests that
      // expect success on the Dhan card therefore call fill_dhan first.
      return std::make_shared<const brokers::BrokerSession>(
          brokers::BrokerSession::make(a.broker, a.client_id, {{"access-token", values.at("access_token")}}));
    };
  }
};

// Answers the next open popup of this type, as the user would.
template <class Dialog>
void answer_next(bool confirm) {
  // Call this before the click that opens the popup: a modal popup keeps that click from
  // returning, so the answer has to come from the event loop. The timer is on the heap because it
  // outlives this function, and it removes itself after one answer. If no such popup opens, it
  // goes on polling and would answer a later one.
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [timer, confirm] {
    for (QWidget* w : QApplication::allWidgets()) {
      auto* d = qobject_cast<Dialog*>(w);
      // Skips widgets of other types, and popups that exist but are not open yet or any more.
      if (!d || !d->is_open()) continue;
      // Stopped before the click, since the click may run events and a further tick could answer a
      // second popup.
      timer->stop();
      timer->deleteLater();
      (confirm ? d->yes_button() : d->cancel_button())->click();
      // Leaves the loop at once: the click may close and delete widgets that are still in the list
      // being walked.
      return;
    }
  });
  timer->start();
}

// Null until a toast with this title is on the window, so it serves as a wait condition as well as
// a lookup. With several of the same title, the first in the window's list is returned.
ui::kit::InfoBar* toast(QWidget* window, const QString& title) {
  for (auto* bar : ui::kit::InfoBar::bars_of(window)) {
    if (bar->title() == title) return bar;
  }
  return nullptr;
}

// Stands in for the main window: counts the platform pulls the page asks for.
class Host : public QWidget {
  Q_OBJECT
 public:
  int pulls = 0;
  // Invokable by name through the meta-object, so a caller needs nothing but a QWidget pointer to
  // reach it. The moc include at the end of the file supplies that meta-object.
  Q_INVOKABLE void refresh_from_platform() { ++pulls; }
};

// Shared set-up for the page tests: a running fake platform, a logged-in client and a context that
// keeps its files in the test's own data folder. login_ stays as the platform sent it; tests copy
// it, change the copy and hand that to ctx_->update().
class BrokersPageTest : public DataDirTest {
 protected:
  void SetUp() override {
    // First, because the context below is created in the folder the base class prepares.
    DataDirTest::SetUp();
    ui::theme::apply_theme(ui::theme::SHELL_MODE);
    // The server has to be running before its address is read and before the login, which needs a
    // reply from it.
    fake_.start();
    client_ = std::make_shared<platform_api::DesktopClient>(fake_.api_base());
    login_ = client_->login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
    ctx_ = shell::AppContext::create(login_, client_,
                                     {dir_.path().toStdString(), fakes::protector_for_user("u"), nullptr, nullptr});
  }

  // Builds a page on the scripted login. An empty connecting or clock leaves the choice to the
  // page.
  std::unique_ptr<BrokersPage> page(Host* host = nullptr, ui::ConnectingFn connecting = {},
                                    BrokersPage::MonotonicClock clock = {}) {
    auto p = std::make_unique<BrokersPage>(ctx_, host, login_fn_.fn(), std::move(connecting), std::move(clock));
    // Adding the page to the host's layout makes the host its Qt parent, while the unique_ptr
    // still owns it. Tests must declare the host before the page, so that the page is destroyed
    // first and detaches itself. In the other order the host would delete its child and the
    // unique_ptr would delete it again.
    if (host) host->setLayout(new QVBoxLayout), host->layout()->addWidget(p.get());
    return p;
  }
  // The smallest set of fields with which the Dhan card connects: given an access token, it does
  // not ask for the mobile number, PIN or TOTP.
  static void fill_dhan(AccountCard* card) {
    card->box("vc")->setText("app-1");
    card->box("apiHash")->setText("secret-1");
    card->box("access_token")->setText("token-1");
  }
  // Counts the static-IP calls made for one purpose: "request" when the user asks for an address,
  // "connect" when a login starts.
  int static_ip_calls(const std::string& platform_id, const std::string& purpose) {
    int n = 0;
    for (const auto& r : fake_.requests_to("/desktop/broker-accounts/" + platform_id + "/static-ip")) {
      // The object check comes first because value() throws on JSON that is not an object, such as
      // the body of a request that sent none.
      if (r.body.is_object() && r.body.value("purpose", "") == purpose) ++n;
    }
    return n;
  }

  // Declared first and so destroyed last, after the client and context members that talk to it.
  fakes::FakePlatform fake_;
  std::shared_ptr<platform_api::DesktopClient> client_;
  platform_api::LoginResult login_;
  std::shared_ptr<shell::AppContext> ctx_;
  ScriptedLogin login_fn_;
};

// Pairs of widths on either side of each step pin the exact boundaries. The steps at 928, 1364 and
// 1800 are 436 apart; a further one would fall at 2236, yet 3000 still gives four columns, so four
// is the cap.
TEST(BrokersPageColumns, ColumnsAtTheWindowWidths) {
  struct Case {
    int width;
    int columns;
  } cases[] = {{400, 1}, {927, 1}, {928, 2}, {1363, 2}, {1364, 3}, {1799, 3}, {1800, 4}, {3000, 4}};
  for (const auto& c : cases) EXPECT_EQ(BrokersPage::columns_for(c.width, 72), c.columns) << c.width;
}

TEST_F(BrokersPageTest, CardsInPlatformOrderReflowAcrossColumnBoundariesOnly) {
  auto p = page();
  ASSERT_EQ(p->cards().size(), 4u);  // Dhan, Zerodha, Shoonya, Angel One: all traded here
  EXPECT_EQ(p->cards()[0]->objectName(), "account_Dhan:1100001");
  EXPECT_EQ(p->cards()[2]->key(), "Finvasia:FA5678");
  EXPECT_EQ(p->cards()[0]->width(), ui::CARD_WIDTH);
  EXPECT_FALSE(p->empty_note()->isVisibleTo(p.get()));
  EXPECT_FALSE(p->web_only_note()->isVisibleTo(p.get()));

  // 1500 falls in the three-column range of the table above, 1950 in the four-column range and 900
  // in the single-column one.
  p->resize(1500, 900);
  p->show();
  VL_TRY_COMPARE(p->columns(), 3);
  int row = -1, col = -1, span = 0;
  // Both span outputs go to the same variable because neither is looked at.
  p->grid()->getItemPosition(p->grid()->indexOf(p->cards()[3]), &row, &col, &span, &span);
  // Cards fill row by row: index 3 in three columns gives row 3 / 3 = 1 and column 3 % 3 = 0.
  EXPECT_EQ(std::pair(row, col), std::pair(1, 0));
  // The stretch sits on the column after the last one holding cards, so spare width gathers to
  // their right and does not spread them apart.
  EXPECT_EQ(p->grid()->columnStretch(3), 1);
  EXPECT_EQ(p->grid()->columnStretch(2), 0);

  p->resize(1950, 900);
  VL_TRY_COMPARE(p->columns(), 4);
  p->grid()->getItemPosition(p->grid()->indexOf(p->cards()[3]), &row, &col, &span, &span);
  // With four columns the same card moves up: 3 / 4 = 0 and 3 % 4 = 3.
  EXPECT_EQ(std::pair(row, col), std::pair(0, 3));

  p->resize(900, 900);
  VL_TRY_COMPARE(p->columns(), 1);
  p->grid()->getItemPosition(p->grid()->indexOf(p->cards()[3]), &row, &col, &span, &span);
  // In a single column the row equals the index, 3.
  EXPECT_EQ(std::pair(row, col), std::pair(3, 0));
}

// A card calls the broker by the name every other screen uses; the platform's label stays when it
// names the broker that way too.
TEST_F(BrokersPageTest, ACardNamesItsBrokerAsEveryOtherScreenDoes) {
  // A copy, so that the fixture's own login result stays unchanged.
  auto result = login_;
  const auto extra = [&](const char* broker, const char* client_id, const char* label) {
    BrokerAccount a;
    a.broker = broker;
    a.client_id = client_id;
    a.label = label;
    result.broker_accounts.push_back(a);
  };
  // With no label, the name is built from the broker's display name and the client id. The next
  // label is kept because it contains "Angel One" in another case, so the comparison has to ignore
  // case.
  extra("AngelOne", "A222", "");
  extra("AngelOne", "A333", "ANGEL ONE desk");
  extra("Finvasia", "FA9", "");
  // Done before the page is built, so its first set of cards already includes the added accounts.
  ctx_->update(result);
  auto p = page();
  const std::map<std::string, QString> names = {{"Dhan:1100001", "Dhan main"},      {"Zerodha:ZR1234", "Zerodha ZR1234"},
                                                {"Finvasia:FA5678", "Shoonya"},     {"AngelOne:A111", "Angel One A111"},
                                                {"AngelOne:A222", "Angel One A222"}, {"AngelOne:A333", "ANGEL ONE desk"},
                                                {"Finvasia:FA9", "Shoonya FA9"}};
  // Stops here on a wrong count. In the loop below, names.at() throws for a card whose key is not
  // expected.
  ASSERT_EQ(p->cards().size(), names.size());
  for (const auto* card : p->cards()) EXPECT_EQ(card->name_label()->text(), names.at(card->key())) << card->key();
}

TEST_F(BrokersPageTest, UnsupportedBrokersAreNamedNotCarded) {
  auto result = login_;
  BrokerAccount fyers;
  fyers.broker = "Fyers";
  fyers.client_id = "FY1";
  // Three entries go in and two names come out: the identical pair collapses into "Fyers FY1",
  // while the labelled one appears under its label.
  result.broker_accounts.push_back(fyers);
  result.broker_accounts.push_back(fyers);  // named once
  BrokerAccount other = fyers;
  other.label = "Alpha desk";
  result.broker_accounts.push_back(other);
  ctx_->update(result);
  auto p = page();
  EXPECT_EQ(p->cards().size(), 4u);
  EXPECT_FALSE(p->empty_note()->isVisibleTo(p.get()));
  // "Alpha desk" comes first although it was added last, so the names do not follow the order of
  // the account list.
  EXPECT_EQ(p->web_only_note()->text(),
            "Also on your account, but not supported on desktop: Alpha desk, Fyers FY1. Desktop trades Alice Blue, "
            "Angel One, Dhan, Zerodha, Shoonya, Upstox, Kotak Neo, Groww and Firstock.");

  result.broker_accounts.clear();
  ctx_->update(result);
  // With no accounts left, the refresh has to remove the cards, bring up the empty note and take
  // away the unsupported-broker note.
  p->refresh();
  EXPECT_TRUE(p->cards().empty());
  EXPECT_TRUE(p->empty_note()->isVisibleTo(p.get()));
  EXPECT_FALSE(p->web_only_note()->isVisibleTo(p.get()));
}

TEST_F(BrokersPageTest, StaticIpViewIssuedAndNone) {
  auto p = page();
  AccountCard* dhan = p->card(DHAN);
  EXPECT_EQ(dhan->static_ip_caption()->text(), "Static IP (IPv4)");  // the address decides, not the broker
  EXPECT_EQ(dhan->static_ip_box()->text(), "203.0.113.10");
  // Object names of a card's fields replace the colon of the account key with an underscore,
  // unlike the name of the card itself.
  EXPECT_EQ(dhan->static_ip_box()->objectName(), "staticip_Dhan_1100001");
  EXPECT_EQ(dhan->static_ip_line()->text(), "Static IP 203.0.113.10   \u00b7   30 days left");
  EXPECT_EQ(dhan->static_ip_pill()->text(), "Static IP");
  EXPECT_FALSE(dhan->blank_hint()->isVisibleTo(dhan));
  EXPECT_FALSE(dhan->static_ip_button()->isVisibleTo(dhan));
  EXPECT_EQ(dhan->status_text(), "Not connected");
  EXPECT_FALSE(dhan->disconnect_button()->isEnabled());
  ASSERT_TRUE(dhan->findChild<QLabel*>("redirect_Dhan_1100001"));
  EXPECT_EQ(dhan->box("_id")->text(), "1100001");
  EXPECT_TRUE(dhan->box("_id")->isReadOnly());

  AccountCard* zerodha = p->card(ZERODHA);
  EXPECT_EQ(zerodha->static_ip_caption()->text(), "Static IP (IPv6)");  // no address: the broker's kind
  EXPECT_EQ(zerodha->static_ip_line()->text(), "No static IP yet.");
  EXPECT_FALSE(zerodha->static_ip_pill()->isVisibleTo(zerodha));
  EXPECT_TRUE(zerodha->static_ip_button()->isVisibleTo(zerodha));
  EXPECT_TRUE(zerodha->blank_hint()->isVisibleTo(zerodha));

  // Works on a copy of the card's account and hands it back through set_account, the path by which
  // a changed account reaches an existing card.
  BrokerAccount soon = dhan->account();
  soon.static_ip.expiring_soon = true;
  // Without a day count the line ends after the address, where the first view added "30 days
  // left".
  soon.static_ip.days_left.reset();
  soon.static_ip.static_ip = "2001:db8::7";
  dhan->set_account(soon);
  // The same Dhan card said IPv4 before; the new address alone switches the caption.
  EXPECT_EQ(dhan->static_ip_caption()->text(), "Static IP (IPv6)");
  EXPECT_EQ(dhan->static_ip_line()->text(), "Static IP 2001:db8::7");
  EXPECT_EQ(dhan->static_ip_pill()->text(), "IP changes soon");
  EXPECT_EQ(dhan->static_ip_pill()->colour(), ui::theme::AMBER);
}

// The cards and their pills read on the shell's grounds whichever theme a tool switched to, pills
// set after the switch included.
TEST_F(BrokersPageTest, CardsAndPillsReadWhateverTheToolsTheme) {
  Host host;  // a ground like the shell's window
  host.setObjectName(QStringLiteral("main_window"));
  host.setStyleSheet(QStringLiteral("QWidget#main_window { background: %1; }").arg(ui::theme::LIGHT.BG));
  // Pins the host to the shell's theme, so its ground should hold while apply_theme below switches
  // the application's theme.
  ui::theme::pin_shell_theme(&host);
  auto p = page(&host);
  host.resize(1500, 900);
  host.show();
  // The contrast check grabs the window's rendering and passes over widgets that are not visible,
  // so the window must be on screen first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  AccountCard* dhan = p->card(DHAN);
  AccountCard* zerodha = p->card(ZERODHA);
  for (const char* mode : {"dark", "light"}) {
    ui::theme::apply_theme(QString::fromLatin1(mode));
    {
      // The shell palette holds only inside these braces. The statuses and the account are set
      // after it has ended, which covers pills coloured while the tool's theme is the current one.
      const ui::theme::ShellPalette shell;  // as the shell's window restyles its pages
      ui::theme::restyle_tree(p.get());
    }
    dhan->set_status(QStringLiteral("failed"), QStringLiteral("Login failed"));
    zerodha->set_status(QStringLiteral("connecting"), {});
    BrokerAccount soon = dhan->account();
    soon.static_ip.expiring_soon = true;
    dhan->set_account(soon);
    // Lets pending style and layout work finish before the window is grabbed.
    QCoreApplication::processEvents();
    // Makes sure the warning pill is there in this pass; without it the check below could pass
    // with nothing amber to read.
    ASSERT_EQ(dhan->static_ip_pill()->text(), "IP changes soon");
    // Uses the default minimum ratio of 4.5. Disabled widgets are skipped, so a button that is off
    // at this moment is not judged.
    const auto low = contrast::low_contrast(p.get());
    EXPECT_TRUE(low.empty()) << mode << ":\n" << contrast::describe(low).toStdString();
  }
  // The theme belongs to the whole application, so it is put back for whatever runs next.
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
}

TEST_F(BrokersPageTest, GetStaticIpAsksFirstThenTakesTheNewAddress) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* zerodha = p->card(ZERODHA);

  // Declining comes first, to show that the press alone sends no request to the platform.
  answer_next<ui::ConfirmStaticIpRequest>(false);
  zerodha->static_ip_button()->click();
  EXPECT_EQ(static_ip_calls("102", "request"), 0);

  answer_next<ui::ConfirmStaticIpRequest>(true);
  zerodha->static_ip_button()->click();
  // The click returns while the request is still under way; the button is off meanwhile so that a
  // second request cannot start.
  EXPECT_FALSE(zerodha->static_ip_button()->isEnabled());
  VL_TRY_VERIFY(toast(&host, "Static IP assigned"));
  EXPECT_EQ(toast(&host, "Static IP assigned")->text(), "Static IP active.");
  EXPECT_EQ(static_ip_calls("102", "request"), 1);
  EXPECT_EQ(zerodha->static_ip_box()->text(), "203.0.113.22");
  EXPECT_FALSE(zerodha->static_ip_button()->isVisibleTo(zerodha));
  // The new address also gives the account a proxy in the context, not just a new text on the
  // card.
  ASSERT_TRUE(ctx_->proxy(ZERODHA));
  EXPECT_EQ(ctx_->proxy(ZERODHA)->endpoint(), "127.0.0.1:3128");

  // The refusal arrives as a normal 200 reply with its reason in the body, so the page has to read
  // state and not rely on the HTTP status. can_request leaves the button usable for another try.
  fake_.script_json("/desktop/broker-accounts/103/static-ip", 200,
                    {{"state", "refused"}, {"message", "No addresses left today."}, {"can_request", true}});
  answer_next<ui::ConfirmStaticIpRequest>(true);
  p->card("Finvasia:FA5678")->static_ip_button()->click();
  VL_TRY_VERIFY(toast(&host, "Static IP not issued"));
  EXPECT_EQ(toast(&host, "Static IP not issued")->text(), "No addresses left today.");
  EXPECT_TRUE(p->card("Finvasia:FA5678")->static_ip_button()->isEnabled());
}

TEST_F(BrokersPageTest, DoubleConnectRunsOneLoginAndAnnouncesIt) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  ctx_->set_egress(DHAN, std::string("203.0.113.10"));
  auto hub = std::make_shared<marketdata::MarketDataHub>();
  ctx_->set_hub(hub);
  // Created before the first press so that no signal is missed; the count below relies on it.
  QSignalSpy bus(&shell::signal_bus(), &shell::SignalBus::broker_status_changed);
  // Set before the press: the login must still be running when the second and third presses
  // arrive.
  login_fn_.hold = true;
  login_fn_.progress = "Proving the tunnel\u2026";

  dhan->connect_button()->click();
  // Calls the card directly because the button is already off, so the card's own busy check is
  // what gets tested.
  dhan->connect_account();  // a second press while the first runs
  EXPECT_TRUE(dhan->busy());
  EXPECT_FALSE(dhan->connect_button()->isEnabled());
  EXPECT_EQ(dhan->connect_button()->toolTip(), "Connecting\u2026 wait for this login to finish");
  // The login reports progress from its own thread, so the text reaches the card through the event
  // loop and has to be waited for.
  VL_TRY_COMPARE(dhan->status_text(), QString("Proving the tunnel\u2026"));
  dhan->connect_account();
  login_fn_.hold = false;

  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));
  EXPECT_EQ(login_fn_.calls, 1);
  // One static-IP read as well as one login: the extra presses were turned away before any step of
  // connecting.
  EXPECT_EQ(static_ip_calls("101", "connect"), 1);
  EXPECT_TRUE(ctx_->sessions()->get(DHAN));
  EXPECT_TRUE(dhan->disconnect_button()->isEnabled());
  EXPECT_TRUE(dhan->connect_button()->isEnabled());
  ASSERT_TRUE(toast(&host, "Connected"));
  EXPECT_EQ(toast(&host, "Connected")->text(), "Dhan main: token valid till midnight via 203.0.113.10.");
  EXPECT_EQ(toast(&host, "Connected")->duration(), ui::TOAST_MS);
  // Three presses, one announcement. The signal carries the account key, the new state and a
  // message, in that order.
  ASSERT_EQ(bus.count(), 1);
  EXPECT_EQ(bus[0][0].toString(), QString::fromStdString(DHAN));
  EXPECT_EQ(bus[0][1].toString(), "connected");
  // Saved before the login, every field of the broker.
  auto saved = ctx_->secrets()->get_credentials(DHAN);
  // These fields come from the secret store, not from the boxes on the card.
  EXPECT_EQ(saved.value("vc", ""), "app-1");
  EXPECT_EQ(saved.value("access_token", ""), "token-1");

  // Disconnecting finishes within the click, so the status, the session and the second signal are
  // checked without waiting.
  dhan->disconnect_button()->click();
  EXPECT_EQ(dhan->status_text(), "Not connected");
  EXPECT_FALSE(ctx_->sessions()->get(DHAN));
  EXPECT_EQ(bus.count(), 2);
  EXPECT_EQ(bus[1][1].toString(), "disconnected");
}

// The focus stays on the card pressed: Connect (and Disconnect) turn themselves off while they
// work, and Qt then handed the focus on to the next field of the chain, another card's Static IP box.
TEST_F(BrokersPageTest, ConnectAndDisconnectKeepTheFocusOnTheirOwnCard) {
  Host host;
  auto p = page(&host);
  host.show();
  // A widget reports keyboard focus only while its window is active, so the test cannot start
  // before that.
  QApplication::setActiveWindow(&host);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
  AccountCard* dhan = p->card(DHAN);
  ASSERT_TRUE(p->card(ZERODHA));
  fill_dhan(dhan);
  // Names the focused widget in failure messages, to show where the focus went.
  const auto focus_name = [] {
    QWidget* f = QApplication::focusWidget();
    return f ? f->objectName().toStdString() + " of " + f->metaObject()->className() : std::string("none");
  };
  // Accepts the card itself or anything inside it, since which field takes the focus during the
  // login is left open.
  const auto on_card = [&] {
    QWidget* f = QApplication::focusWidget();
    return f && (f == dhan || dhan->isAncestorOf(f));
  };
  login_fn_.hold = true;
  dhan->connect_button()->setFocus();
  ASSERT_TRUE(dhan->connect_button()->hasFocus());
  // A key press goes through the focused button as it does for a keyboard user, the case in which
  // switching the button off moves the focus.
  QTest::keyClick(dhan->connect_button(), Qt::Key_Space);
  ASSERT_TRUE(dhan->busy());
  EXPECT_FALSE(dhan->connect_button()->isEnabled());
  EXPECT_TRUE(on_card()) << focus_name();
  login_fn_.hold = false;
  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));
  // Once the login ends and Connect is enabled again, the focus must be back on that button, not
  // merely somewhere on the card.
  EXPECT_EQ(QApplication::focusWidget(), dhan->connect_button()) << focus_name();

  dhan->disconnect_button()->setFocus();
  ASSERT_TRUE(dhan->disconnect_button()->hasFocus());
  QTest::keyClick(dhan->disconnect_button(), Qt::Key_Space);
  EXPECT_EQ(dhan->status_text(), "Not connected");
  // Unlike Connect, this button stays off afterwards, so the focus has to settle on another part
  // of the same card.
  EXPECT_FALSE(dhan->disconnect_button()->isEnabled());
  EXPECT_TRUE(on_card()) << focus_name();
}

TEST_F(BrokersPageTest, MissingDetailsSaveNothingAndRunNothing) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* dhan = p->card(DHAN);
  // A value is stored beforehand so that a wrong save would show: the store would then hold
  // "app-2" in place of "kept".
  ctx_->secrets()->set_credentials(DHAN, {{"vc", "kept"}});
  dhan->box("vc")->setText("app-2");
  // The access token is empty too, which is why the message also lists the mobile number, PIN and
  // TOTP.
  dhan->box("apiHash")->clear();
  dhan->connect_button()->click();
  ASSERT_TRUE(toast(&host, "Missing details"));
  EXPECT_EQ(toast(&host, "Missing details")->text(),
            "Please fill: API SECRET (app secret), Mobile number, PIN, TOTP Generator");
  EXPECT_FALSE(dhan->busy());
  EXPECT_EQ(ctx_->secrets()->get_credentials(DHAN).value("vc", ""), "kept");
  // The check of the fields comes before the static-IP read, so the platform is not contacted
  // either.
  EXPECT_EQ(static_ip_calls("101", "connect"), 0);
}

TEST_F(BrokersPageTest, DetailsThatCannotBeSavedAreReportedOnTheCard) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  // A folder where the store writes its new copy first: no write can go through.
  std::filesystem::create_directories(std::filesystem::path(dir_.path().toStdString()) / "secrets.tmp" / "taken");
  dhan->connect_button()->click();
  // No wait is needed: saving happens within the click, before the login's result.
  ASSERT_TRUE(toast(&host, "Details not saved"));
  EXPECT_EQ(toast(&host, "Details not saved")->text(),
            "These details could not be saved on this computer, so they will not be filled in next time. "
            "Connecting goes ahead.");
  // Waits for the login to end, so the count below is final.
  VL_TRY_VERIFY(!dhan->busy());
  EXPECT_EQ(login_fn_.calls, 1);  // the login still ran
}

TEST_F(BrokersPageTest, WhitelistNotYetStopsTheLogin) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  // An issued address that differs from the one on the card and still has to be whitelisted, which
  // makes the page show its instructions before logging in.
  nlohmann::json rotated = {{"state", "issued"},
                            {"static_ip", "203.0.113.77"},
                            {"rotation", true},
                            {"whitelist_required", true},
                            {"days_left", 29},
                            {"message", "Rotated."},
                            {"instructions", {"Open the API page.", "Save 203.0.113.77."}}};
  fake_.script_json("/desktop/broker-accounts/101/static-ip", 200, rotated);
  // false presses the cancel button, meaning the address has not been whitelisted yet.
  answer_next<ui::StaticIpInstructionsDialog>(false);
  dhan->connect_button()->click();

  VL_TRY_VERIFY(toast(&host, "Connect later"));
  EXPECT_EQ(toast(&host, "Connect later")->text(), "Whitelist the address at your broker, then press Connect.");
  EXPECT_EQ(login_fn_.calls, 0);
  EXPECT_EQ(dhan->status_text(), "Not connected");
  EXPECT_FALSE(dhan->busy());
  EXPECT_TRUE(dhan->connect_button()->isEnabled());
  // The new address is shown even though the login was put off, so the user can copy it to the
  // broker.
  EXPECT_EQ(dhan->static_ip_box()->text(), "203.0.113.77");

  // Confirmed, the login runs on the same answer.
  fake_.script_json("/desktop/broker-accounts/101/static-ip", 200, rotated);
  answer_next<ui::StaticIpInstructionsDialog>(true);
  dhan->connect_button()->click();
  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));
  // The total over both presses: the first stopped at the instructions and only the second reached
  // the login.
  EXPECT_EQ(login_fn_.calls, 1);
}

TEST_F(BrokersPageTest, FailuresShowOnTheCardAndInTheDiary) {
  Host host;
  auto p = page(&host);
  host.show();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  QSignalSpy bus(&shell::signal_bus(), &shell::SignalBus::broker_status_changed);

  // The platform cannot answer the static-IP read: no login is tried.
  fake_.script_json("/desktop/broker-accounts/101/static-ip", 503, {{"message", "down"}});
  dhan->connect_button()->click();
  VL_TRY_COMPARE(dhan->status_text(), QString("Connection failed"));
  EXPECT_EQ(login_fn_.calls, 0);
  EXPECT_FALSE(dhan->failure_text().isEmpty());
  ASSERT_TRUE(toast(&host, "Dhan login failed"));
  EXPECT_EQ(toast(&host, "Dhan login failed")->duration(), ui::ERROR_TOAST_MS);

  // Safe to write here because the first attempt ended before any login started, so no other
  // thread is reading the string.
  login_fn_.fail = "Dhan refused the API KEY / API SECRET on this card: bad app.";
  dhan->connect_button()->click();
  // Waits on the failure text, not the status: the card already read "Connection failed" from the
  // first attempt, so the status could match too early.
  VL_TRY_COMPARE(dhan->failure_text(), QString::fromStdString(login_fn_.fail));
  EXPECT_EQ(dhan->status_text(), "Connection failed");
  EXPECT_EQ(login_fn_.calls, 1);
  EXPECT_FALSE(ctx_->sessions()->get(DHAN));
  // At least one signal for each failed attempt; only the last one is examined, for the login's
  // own error.
  ASSERT_GE(bus.count(), 2);
  EXPECT_EQ(bus.last()[1].toString(), "error");
  EXPECT_EQ(bus.last()[2].toString(), QString::fromStdString(login_fn_.fail));
  // Flushed so that lines still waiting to be written are included when today's diary is read.
  base::activity_log().flush();
  bool found = false;
  for (const auto& line : base::activity_log().today("platform")) {
    // All three must match: the category, the client id without the broker's name, and a piece of
    // the login's error text.
    if (line.category == "broker" && line.client_id == "1100001" && line.message.find("bad app") != std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

TEST_F(BrokersPageTest, DropIsIgnoredWhileBusyAndShownOtherwise) {
  auto p = page();
  AccountCard* dhan = p->card(DHAN);
  AccountCard* zerodha = p->card(ZERODHA);
  fill_dhan(dhan);
  login_fn_.hold = true;
  dhan->connect_account();
  // The wording shown while a login has reported no progress of its own.
  VL_TRY_COMPARE(dhan->status_text(), QString("Generating token\u2026"));
  Q_EMIT shell::signal_bus().broker_status_changed(QString::fromStdString(DHAN), "dropped", "Egress moved.");
  // Gives a queued delivery the chance to arrive as well, so the checks below do not pass merely
  // because the signal is still waiting.
  QApplication::processEvents();
  EXPECT_EQ(dhan->status_text(), "Generating token\u2026");
  EXPECT_TRUE(dhan->failure_text().isEmpty());
  login_fn_.hold = false;
  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));

  Q_EMIT shell::signal_bus().broker_status_changed(QString::fromStdString(DHAN), "dropped", "Egress moved.");
  // A card acts on "dropped" but not on "error": the failure text must remain the one from the
  // line before.
  Q_EMIT shell::signal_bus().broker_status_changed(QString::fromStdString(DHAN), "error", "not for cards");
  EXPECT_EQ(dhan->status_text(), "Disconnected");
  EXPECT_EQ(dhan->status_pill()->colour(), ui::theme::RED);
  EXPECT_EQ(dhan->failure_text(), "Egress moved.");
  // The signal names one account, so the other card keeps its state.
  EXPECT_EQ(zerodha->status_text(), "Not connected");
}

TEST_F(BrokersPageTest, AccountWithoutPlatformIdSkipsTheStaticIpRead) {
  auto result = login_;
  // Index 0 is the Dhan account. Without a platform id there is no static-IP path to call for it.
  result.broker_accounts[0].platform_id.clear();
  ctx_->update(result);
  auto p = page();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  login_fn_.hold = true;
  dhan->connect_account();
  // Checked straight after the call, without waiting: with no read to do first, the card is at the
  // login stage at once.
  EXPECT_EQ(dhan->status_text(), "Generating token\u2026");
  login_fn_.hold = false;
  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));
  EXPECT_TRUE(fake_.requests_to("/desktop/broker-accounts/101/static-ip").empty());
}

TEST_F(BrokersPageTest, RefreshKeepsTypedTextRebuildRefillsFromTheStore) {
  auto p = page();
  AccountCard* zerodha = p->card(ZERODHA);
  // Typed but never saved, so it exists only in this card's box.
  zerodha->box("pass")->setText("typed, not saved");
  // Stored while the card is already built. It appears only after the rebuild below, as boxes are
  // filled when a card is made.
  ctx_->secrets()->set_credentials(ZERODHA, {{"vc", "saved-key"}});

  auto result = login_;
  result.broker_accounts[1].static_ip.state = "issued";
  result.broker_accounts[1].static_ip.static_ip = "2001:db8::9";
  ctx_->update(result);
  p->refresh();
  // The same set of accounts keeps the same card objects and updates them in place, which is what
  // preserves the typed text.
  EXPECT_EQ(p->card(ZERODHA), zerodha);
  EXPECT_EQ(zerodha->box("pass")->text(), "typed, not saved");
  EXPECT_EQ(zerodha->static_ip_box()->text(), "2001:db8::9");
  EXPECT_EQ(zerodha->static_ip_pill()->text(), "Static IP");

  // A fifth account changes the set, so the page builds new cards. From the next refresh on, the
  // old zerodha pointer may only be compared, not followed.
  BrokerAccount upstox;
  upstox.broker = "Upstox";
  upstox.client_id = "UP9";
  result.broker_accounts.push_back(upstox);
  ctx_->update(result);
  p->refresh();
  ASSERT_EQ(p->cards().size(), 5u);
  AccountCard* rebuilt = p->card(ZERODHA);
  EXPECT_NE(rebuilt, zerodha);
  // Text that was typed but not saved is lost in a rebuild, while the stored key comes back.
  EXPECT_EQ(rebuilt->box("pass")->text(), "");
  EXPECT_EQ(rebuilt->box("vc")->text(), "saved-key");
  EXPECT_EQ(p->cards()[4]->key(), "Upstox:UP9");
}

// Saved secrets are usable but never shown: the eye button cannot reveal them.
TEST_F(BrokersPageTest, SavedSecretsArePrefilledNeverRevealed) {
  // Stored before the page is built, since the boxes are filled at that point.
  ctx_->secrets()->set_credentials(DHAN, {{"vc", "app-1"}, {"apiHash", "saved-secret"}});
  auto p = page();
  AccountCard* dhan = p->card(DHAN);
  auto* secret = qobject_cast<ui::kit::PasswordLineEdit*>(dhan->box("apiHash"));
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->text(), "saved-secret");
  EXPECT_TRUE(secret->prefilled());
  secret->eye_action()->trigger();
  EXPECT_EQ(secret->echoMode(), QLineEdit::Password);
  // Asking in code is refused too, and the false result tells the caller so.
  EXPECT_FALSE(secret->set_revealed(true));
  EXPECT_EQ(dhan->box("vc")->text(), "app-1");
  // Masking affects the display only; the login still receives the stored value.
  EXPECT_EQ(dhan->values().at("apiHash"), "saved-secret");
}

// The static-IP state Connect's own refresh brought is the one the card shows.
TEST_F(BrokersPageTest, ConnectsRefreshedStateReachesTheCard) {
  auto p = page();
  AccountCard* dhan = p->card(DHAN);
  fill_dhan(dhan);
  // Plays a login step that learns of a new address: it changes the account and reports it through
  // the context's callback, if one is set.
  login_fn_.during = [](brokers::ConnectContext& c, BrokerAccount& a) {
    a.static_ip.state = "issued";
    a.static_ip.static_ip = "203.0.113.99";
    if (c.account_updated) c.account_updated(a);
  };
  dhan->connect_button()->click();
  VL_TRY_COMPARE(dhan->status_text(), QString("Connected till midnight"));
  // The report comes from the login's thread, so the box is waited for separately from the status.
  VL_TRY_COMPARE(dhan->static_ip_box()->text(), QString("203.0.113.99"));
  EXPECT_EQ(dhan->account().static_ip.static_ip, std::optional<std::string>("203.0.113.99"));
}

TEST_F(BrokersPageTest, LoginRunningElsewhereShowsOnARebuiltCard) {
  std::set<std::string> running{DHAN};
  // The page asks this function whether a login for a key is running. It holds a reference to the
  // set, which is therefore declared before the page.
  auto p = page(nullptr, [&running](const std::string& key) { return running.count(key) > 0; });
  AccountCard* dhan = p->card(DHAN);
  EXPECT_EQ(dhan->status_text(), "Connecting\u2026");
  EXPECT_FALSE(dhan->connect_button()->isEnabled());
  running.clear();
  // Emptying the set does not notify the card; it asks again when its status is refreshed.
  dhan->refresh_status();
  EXPECT_EQ(dhan->status_text(), "Not connected");
  EXPECT_TRUE(dhan->connect_button()->isEnabled());
}

TEST_F(BrokersPageTest, OnePlatformPullWithinThirtySeconds) {
  // The clock is faked, so the limit is tested without waiting. It starts an hour in, well away
  // from a zero time point.
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  Host host;
  auto p = page(&host, {}, [&now] { return now; });
  host.show();
  EXPECT_EQ(host.pulls, 1);
  p->hide();
  now += 29s;
  p->show();
  // 29 seconds after the first pull is still inside the limit, so this show asks for nothing.
  EXPECT_EQ(host.pulls, 1);
  p->hide();
  now += 2s;
  p->show();
  // Now 29 + 2 = 31 seconds since the first pull. The show at 29 seconds must not have restarted
  // the period, or only 2 seconds would have passed and no pull would follow.
  EXPECT_EQ(host.pulls, 2);
}

TEST_F(BrokersPageTest, CopyPutsTheRedirectOnTheClipboard) {
  Host host;
  auto p = page(&host);
  host.show();
  auto* copy = p->card(DHAN)->findChild<QPushButton*>("copy_redirect");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->width(), 64);
  copy->click();
  // Only the path is compared, so the test does not depend on the server part of the address.
  EXPECT_TRUE(QApplication::clipboard()->text().endsWith("/brokers/oauth/callback"));
  ASSERT_TRUE(toast(&host, "Redirect URL copied"));
  EXPECT_EQ(toast(&host, "Redirect URL copied")->text(), "Paste it into your Dhan API app and save.");
}

TEST_F(BrokersPageTest, LoginThroughTheConnectLayerSurvivesARebuild) {
  // The real connect layer with a scripted broker login that waits for the test.
  std::atomic<bool> hold{true};
  // The table's lambdas hold references to this counter and to hold, so both must outlive the
  // login.
  std::atomic<int> logins{0};
  brokers::LoginTable table{{"Zerodha",
                             {[&](const brokers::LoginCall&) -> brokers::LoginFn {
                                return [&](const brokers::LoginKwargs&) {
                                  ++logins;
                                  while (hold) std::this_thread::sleep_for(5ms);
                                  return nlohmann::json{{"Authorization", "token k:t"}, {"ID", "ZR1234"}};
                                };
                              },
                              0}}};
  brokers::ConnectOptions options;
  // options keeps a pointer to the table, and the function below keeps a reference to options. All
  // three are declared before the page and so outlive it.
  options.logins = &table;
  ui::ConnectFn real = [&options](brokers::ConnectContext& c, BrokerAccount& a,
                                  const std::map<std::string, std::string>& v,
                                  const std::function<void(const std::string&)>& progress) {
    return brokers::connect_account(c, a, v, progress, options);
  };
  // Built directly because page() would plug in the scripted login. No connecting function is
  // given, so the page's own knowledge of running logins is under test.
  auto p = std::make_unique<BrokersPage>(ctx_, nullptr, real);
  AccountCard* old_card = p->card(ZERODHA);
  old_card->box("pass")->setText("pw");
  old_card->box("vc")->setText("key");
  old_card->box("apiHash")->setText("secret");
  old_card->box("dob")->setText("JBSWY3DPEHPK3PXP");
  old_card->connect_account();
  // Waits until the login is inside the broker step, so the rebuild below happens in the middle of
  // it.
  VL_TRY_COMPARE(logins.load(), 1);

  auto result = login_;
  BrokerAccount upstox;
  upstox.broker = "Upstox";
  upstox.client_id = "UP9";
  result.broker_accounts.push_back(upstox);
  ctx_->update(result);
  p->refresh();  // the old card goes while its login runs
  AccountCard* fresh = p->card(ZERODHA);
  ASSERT_NE(fresh, old_card);
  // The new card never had its button pressed, so it must learn from outside the old card that
  // this account is logging in.
  EXPECT_EQ(fresh->status_text(), "Connecting\u2026");
  EXPECT_FALSE(fresh->connect_button()->isEnabled());
  fresh->connect_account();  // ignored: no second login of the account

  hold = false;
  // The result of a login started on the old card has to reach the card that replaced it.
  VL_TRY_COMPARE(fresh->status_text(), QString("Connected till midnight"));
  EXPECT_EQ(logins.load(), 1);
  ASSERT_TRUE(ctx_->sessions()->get(ZERODHA));
  EXPECT_EQ(ctx_->sessions()->get(ZERODHA)->header("Authorization"), "token k:t");
  EXPECT_TRUE(fresh->connect_button()->isEnabled());
}

TEST_F(BrokersPageTest, MainWindowPullsOnShowAndRefreshesThePage) {
  // Registered before the window is created, so that the window can supply the page under the name
  // "brokers".
  BrokersPage::register_page();
  PopupAnswerer answer(true);  // the demo announcement after the bootstrap
  ui::MainWindow w(ctx_);
  auto* p = qobject_cast<BrokersPage*>(w.page("brokers"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->cards().size(), 4u);
  w.show();
  nlohmann::json profile = fakes::FakePlatform::demo_profile();
  profile["broker_accounts"].push_back({{"id", 105}, {"broker", "Upstox"}, {"client_id", "UP1"}, {"label", "Up"}});
  // The scripted profile replaces the whole bootstrap reply, so it carries the current session
  // token along.
  profile["session_token"] = ctx_->login().session_token;
  fake_.script_json("/desktop/bootstrap", 200, profile);
  // Forgets the requests made so far, so the counts below cover only those caused by switching
  // pages.
  fake_.clear_requests();

  w.set_current("brokers");
  // The fifth card shows the whole path: showing the page asks the window for a pull, and the
  // reply updates the context and then the page.
  VL_TRY_COMPARE(p->cards().size(), 5u);
  EXPECT_EQ(fake_.requests_to("/desktop/bootstrap").size(), 1u);
  w.set_current("launcher");
  w.set_current("brokers");
  QApplication::processEvents();
  // Coming back to the page right away falls within the thirty-second limit, so the count stays at
  // one.
  EXPECT_EQ(fake_.requests_to("/desktop/bootstrap").size(), 1u);
}

}  // namespace

#include "brokers_page_test.moc"
