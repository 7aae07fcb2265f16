/*
 * Tests the order count report from ledger to platform. Orders are grouped by collect into one
 * AccountDay per account and day, build_rows turns these into JSON rows for accounts the platform
 * lists, and run_order_count_report posts them. The early tests check the helpers and rows on
 * plain values, while the LedgerDir tests write real ledger files. OwnAddress supplies the address
 * for accounts without an egress of their own, and is tested both inside the report and alone.
 */
#include "shell/order_count.h"

#include "engine/ledger.h"
#include "fakes/echo_server.h"
#include "fakes/env_guard.h"
#include "fakes/fake_platform.h"
#include "fakes/ledger_seed.h"
#include "platform_api/desktop.h"
#include "platform_api/models.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <stdexcept>

using namespace velmora;
using namespace velmora::shell;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

platform_api::BrokerAccount account(std::string broker, std::string client_id, std::string type) {
  platform_api::BrokerAccount a;
  a.broker = std::move(broker);
  a.client_id = std::move(client_id);
  a.broker_type = std::move(type);
  return a;
}

AccountDay day(std::string key, std::string d, std::map<std::string, AppCounts> by_app) {
  return AccountDay{std::move(key), std::move(d), std::move(by_app)};
}

class LedgerDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run side by side in separate folders.
    dir_ = fs::temp_directory_path() / ("order_count_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left, since old orders
    // would change the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // `count` orders of one leg that reached a broker on `day`.
  void orders(engine::Ledger& ledger, const std::string& app, const std::string& mode, const std::string& key,
              const std::string& day, int count) {
    engine::Trade t;
    // The id is built from all four arguments, so calls that differ in any of them make separate
    // legs. Repeating a call with the same four would reuse the leg and order ids.
    t.id = app + mode + key + day;
    t.app_type = app;
    t.account_key = key;
    t.mode = mode;
    t.symbol = "NIFTY";
    t.exchange = "NFO";
    t.token = "1";
    t.direction = "buy";
    t.quantity = 75;
    // Saved ahead of its orders, which refer to it through trade_id.
    ledger.save_trade(seed_key(), t);
    for (int i = 0; i < count; ++i) {
      engine::TradeOrder o;
      o.id = t.id + "-" + std::to_string(i);
      o.trade_id = t.id;
      o.account_key = key;
      // The prefix follows the mode, so paper orders carry a PAPER_ broker id and live ones a B
      // id.
      o.broker_order_id = (mode == "paper" ? "PAPER_" : "B") + o.id;
      // Mixed purposes show that every order counts, not just entries: three orders on a leg are
      // expected to give 3.
      o.purpose = i == 0 ? "entry" : "stop_loss";
      o.status = "complete";
      o.placed_at = day + "T10:00:00.000";
      ledger.save_order(seed_key(), o);
    }
  }

  fs::path dir_;
};

}  // namespace

TEST(OrderCount, DaysAndKeysAndAppCodes) {
  using namespace std::chrono;
  // Newest day first, and two days unless told otherwise. 2026 is not a leap year, so the day
  // before 1 March is 28 February.
  EXPECT_EQ(days_to_report(year{2026} / March / 1), (std::vector<std::string>{"2026-03-01", "2026-02-28"}));
  // Three days back from 1 January 2027 are 1 January, 31 December and 30 December, crossing the
  // year.
  EXPECT_EQ(days_to_report(year{2027} / January / 1, 3).back(), "2026-12-30");
  // Only the first colon separates, so a client id may hold colons itself. Without a colon the
  // whole key is the broker and the id is empty.
  EXPECT_EQ(split_key("Dhan:11:22"), (std::pair<std::string, std::string>{"Dhan", "11:22"}));
  EXPECT_EQ(split_key("Dhan"), (std::pair<std::string, std::string>{"Dhan", ""}));
  // Spaces around a name are trimmed, and a known name gets the same code with or without
  // _desktop. An unknown name is returned whole, suffix included, and a blank one becomes a
  // question mark.
  const std::pair<const char*, const char*> codes[] = {{"wendrel", "WN"},
                                                       {"pintrel_desktop", "PN"},
                                                       {" gorsith ", "GSH"},
                                                       {"gorsith_desktop", "GSH"},
                                                       {"scalper_x", "scalper_x"},
                                                       {"other_desktop", "other_desktop"},
                                                       {"", "?"},
                                                       {"  ", "?"}};
  for (const auto& [type, code] : codes) EXPECT_EQ(app_code(type), code) << type;
}

TEST(OrderCount, RowsFromEntries) {
  // The Zerodha account has an empty client id, which pairs with the key "Zerodha:" in the entries
  // below.
  const std::vector<platform_api::BrokerAccount> accounts = {account("Dhan", "1100001", "dhan"),
                                                             account("Zerodha", "", "zerodha")};
  const std::vector<AccountDay> entries = {
      day("Dhan:1100001", "2026-12-14", {{"wendrel", {3, 0}}, {"pintrel", {2, 4}}}),
      day("Zerodha:", "2026-12-13", {{"pintrel", {0, 6}}}),   // paper only, still reported
      day("Upstox:U1", "2026-12-14", {{"wendrel", {9, 0}}}),  // no platform account: left out
  };
  // Only Dhan has an egress address here, so the Zerodha row must fall back to the machine's own
  // address passed to build_rows.
  const std::map<std::string, std::optional<std::string>> egress = {{"Dhan:1100001", "203.0.113.10"}};

  json rows = build_rows(entries, accounts, egress, "198.51.100.7");
  ASSERT_EQ(rows.size(), 2u);
  // Ordered by day, then key.
  EXPECT_EQ(rows[0], json::parse(R"({"clientId":"","brokerType":"zerodha","date":"2026-12-13","ordersPlaced":0,
      "staticIp":"198.51.100.7","breakdown":[{"productCode":"PN","live":0,"paper":6}]})"));
  // ordersPlaced adds up live orders only: 2 + 3 = 5, with the 4 paper orders showing just in the
  // breakdown.
  EXPECT_EQ(rows[1], json::parse(R"({"clientId":"1100001","brokerType":"dhan","date":"2026-12-14","ordersPlaced":5,
      "staticIp":"203.0.113.10","breakdown":[{"productCode":"PN","live":2,"paper":4},
                                            {"productCode":"WN","live":3,"paper":0}]})"));

  // No own address, an unanswered check and an echo service's error page: no staticIp at all.
  const std::map<std::string, std::optional<std::string>> odd = {{"Dhan:1100001", std::nullopt},
                                                                 {"Zerodha:", "<html>502 Bad Gateway</html>"}};
  rows = build_rows(entries, accounts, odd, "");
  for (const auto& row : rows) EXPECT_FALSE(row.contains("staticIp")) << row.dump();
  // The fallback is checked like the egress values: text that is not an address is left out rather
  // than sent.
  rows = build_rows(entries, accounts, odd, "not an address");
  for (const auto& row : rows) EXPECT_FALSE(row.contains("staticIp")) << row.dump();
}

TEST_F(LedgerDir, CollectGroupsByAccountAndDay) {
  engine::Ledger ledger(dir_ / "velmora.db");
  orders(ledger, "wendrel", "live", "Dhan:1100001", "2026-12-14", 3);
  orders(ledger, "pintrel", "live", "Dhan:1100001", "2026-12-14", 2);
  orders(ledger, "pintrel", "paper", "Dhan:1100001", "2026-12-14", 4);
  orders(ledger, "pintrel", "paper", "Zerodha:ZR1234", "2026-12-13", 1);
  orders(ledger, "wendrel", "live", "Zerodha:ZR1234", "2026-12-10", 7);  // outside the two days
  engine::Trade idle;                                                    // an account whose leg never reached a broker
  idle.id = "idle";
  idle.app_type = "wendrel";
  idle.account_key = "Shoonya:FA5678";
  ledger.save_trade(seed_key(), idle);

  // Five groups of orders go in, but the three Dhan ones share a day and merge, and the one from
  // 10 December is outside the range, so two entries remain.
  const auto entries = collect(ledger, {"2026-12-14", "2026-12-13"});
  ASSERT_EQ(entries.size(), 2u);
  // Picks the entries by key, so the test does not depend on the order collect returns them in.
  const AccountDay* dhan = entries[0].account_key == "Dhan:1100001" ? &entries[0] : &entries[1];
  EXPECT_EQ(dhan->live(), 5);
  EXPECT_EQ(dhan->paper(), 4);
  EXPECT_EQ(dhan->by_app.at("wendrel").live, 3);
  const AccountDay* zerodha = dhan == &entries[0] ? &entries[1] : &entries[0];
  EXPECT_EQ(zerodha->day, "2026-12-13");
  EXPECT_EQ(zerodha->live(), 0);
  EXPECT_EQ(zerodha->paper(), 1);
}

TEST_F(LedgerDir, ReportPostsRowsAndNothingWithoutThem) {
  fakes::FakePlatform fake;
  fake.start();
  platform_api::DesktopClient client(fake.api_base());
  // The login also supplies the broker accounts that decide which ledger accounts may be reported.
  const auto result = client.login(fakes::DEMO_EMAIL, fakes::DEMO_PASSWORD);
  engine::Ledger ledger(dir_ / "velmora.db");
  int lookups = 0;
  // Counts each lookup and then fails, so one object shows both when a lookup happens and that its
  // failure does not stop the report.
  OwnAddress own([&]() -> std::string {
    ++lookups;
    throw std::runtime_error("no echo service answered");
  });
  using namespace std::chrono;
  const auto today = year{2026} / December / 14;

  // Nothing in the ledger: no request, and no address lookup either.
  EXPECT_EQ(run_order_count_report(ledger, client, result.broker_accounts, {}, own, today).posted, 0);
  // Only counts for an account the platform does not list: still no request.
  orders(ledger, "wendrel", "live", "Upstox:U9", "2026-12-14", 2);
  EXPECT_EQ(run_order_count_report(ledger, client, result.broker_accounts, {}, own, today).posted, 0);
  EXPECT_TRUE(fake.requests_to("/integrations/platform-metrics").empty());

  orders(ledger, "pintrel", "live", "Dhan:1100001", "2026-12-13", 2);
  // The Upstox orders are still in the ledger but stay unlisted, so one row goes out, for the two
  // Dhan orders of the day before.
  const auto outcome = run_order_count_report(ledger, client, result.broker_accounts, {}, own, today);
  EXPECT_EQ(outcome.posted, 1);
  const auto sent = fake.requests_to("/integrations/platform-metrics");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body["productCode"], "VL");
  EXPECT_EQ(sent[0].body["source"], "desktop");
  ASSERT_EQ(fake.metrics().size(), 1u);
  EXPECT_EQ(fake.metrics()[0]["clientId"], "1100001");
  EXPECT_EQ(fake.metrics()[0]["ordersPlaced"], 2);
  // With no egress entry and a failed lookup there is no address to send, so the field is absent
  // rather than empty.
  EXPECT_FALSE(fake.metrics()[0].contains("staticIp"));
  // The failed lookup is not repeated on later runs.
  run_order_count_report(ledger, client, result.broker_accounts, {}, own, today);
  // Four runs, one lookup: the first two had no rows and never asked, the third asked and failed,
  // and the fourth reused that outcome.
  EXPECT_EQ(lookups, 1);
}

TEST(OrderCount, OwnAddressIsLookedUpOnceAndMustBeAnAddress) {
  int calls = 0;
  OwnAddress good([&] {
    ++calls;
    // The space and line break around the address check that the answer is trimmed before it is
    // accepted.
    return std::string(" 198.51.100.7\n");
  });
  EXPECT_EQ(good.get(), "198.51.100.7");
  EXPECT_EQ(good.get(), "198.51.100.7");
  EXPECT_EQ(calls, 1);
  // An answer that is not an address gives an empty string, the same as having none.
  OwnAddress page([] { return std::string("<html>error</html>"); });
  EXPECT_EQ(page.get(), "");
}

namespace velmora::shell {
namespace {

// Under the broker sandbox the machine's own address is asked of the sandbox's echo, never of a
// public echo host.
TEST(OrderCount, OwnAddressFollowsTheBrokerSandbox) {
  fakes::EchoServer echo(fakes::EchoServer::Form::json, "203.0.113.9");
  // Set before OwnAddress is built and asked, so the sandbox is in force whichever of the two
  // reads the variable.
  fakes::EnvGuard sandbox("VL_BROKER_SANDBOX", echo.server().origin());
  // No lookup function is passed, so this runs the built-in one that the other tests replace.
  OwnAddress own;
  EXPECT_EQ(own.get(), "203.0.113.9");
  EXPECT_EQ(echo.server().requests_to("/echo/ip"), 1);
}

}  // namespace
}  // namespace velmora::shell
