/*
 * Tests a store that holds broker sessions in memory and in a secrets file. put and remove act on
 * both places, load_saved brings back the sessions of accounts that are still assigned, and
 * midnight ends them. The store, the secret store and new sessions share one clock, now_, so a
 * test moves time by assigning to it. A restart is played by building a second store over the same
 * directory, and a fresh SecretStore shows what is on disk apart from a store's memory.
 */
#include "brokers/session_store.h"

#include "base/secret_store.h"
#include "fakes/fake_protector.h"
#include "platform_api/models.h"

#include "fakes/zone_guard.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using velmora::base::LocalTime;
using velmora::base::SecretStore;
using velmora::brokers::BrokerSession;
using velmora::brokers::BrokerSessionStore;
using velmora::platform_api::BrokerAccount;
namespace fs = std::filesystem;

namespace {

// Gives a wall-clock time in March 2026: at(4, 9, 15) is 09:15 on the 4th.
LocalTime at(unsigned d, int h, int mi = 0) {
  return LocalTime{local_days{year{2026} / 3 / d}.time_since_epoch()} + hours{h} + minutes{mi};
}

BrokerAccount account(const std::string& broker, const std::string& client) {
  BrokerAccount a;
  a.broker = broker;
  a.client_id = client;
  return a;
}

class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable string.
    std::string pattern = (fs::temp_directory_path() / "vl-sessions-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A new object over the same file, so reads through it do not depend on what another one holds
  // in memory. The clock captures this, so later changes of now_ are seen and the result must not
  // outlive the fixture.
  std::shared_ptr<SecretStore> secrets() {
    return std::make_shared<SecretStore>(dir_ / "secrets.bin", velmora::fakes::protector_for_user("u"),
                                         [this] { return now_; });
  }
  BrokerSessionStore store() {
    return BrokerSessionStore(secrets(), [this] { return now_; });
  }
  // The session is stamped with now_ at the time of the call, so a test must set the clock first.
  std::shared_ptr<const BrokerSession> session(const std::string& broker, const std::string& client,
                                               nlohmann::json headers = nlohmann::json::object()) {
    return std::make_shared<const BrokerSession>(BrokerSession::make(broker, client, std::move(headers), now_));
  }

  fs::path dir_;
  LocalTime now_ = at(4, 9, 15);
};

TEST_F(SessionStoreTest, PutReplacesAndSurvivesARestartTheSameDay) {
  auto s = store();
  s.put(session("Dhan", "1", {{"access-token", "a"}}));
  s.put(session("Zerodha", "Z", {{"AccessToken", "z"}}));
  // The second put for Dhan:1 takes the place of the first, and the list then shows it behind
  // Zerodha.
  auto newer = session("Dhan", "1", {{"access-token", "b"}});
  s.put(newer);
  auto listed = s.connected();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]->account_key, "Zerodha:Z");
  EXPECT_EQ(listed[1], newer);  // the same object, once

  // Still the 4th, so the saved sessions are valid. Upstox is assigned but has nothing saved, and
  // is skipped without an error.
  now_ = at(4, 18);
  auto restarted = store();
  restarted.load_saved({account("Dhan", "1"), account("Zerodha", "Z"), account("Upstox", "U")});
  ASSERT_TRUE(restarted.get("Dhan:1"));
  EXPECT_EQ(restarted.get("Dhan:1")->header("access-token"), "b");
  EXPECT_TRUE(restarted.get("Zerodha:Z"));
  EXPECT_FALSE(restarted.get("Upstox:U"));

  // An account the platform no longer assigns is not loaded.
  auto fewer = store();
  fewer.load_saved({account("Dhan", "1")});
  EXPECT_EQ(fewer.connected().size(), 1u);

  restarted.remove("Dhan:1");
  EXPECT_FALSE(restarted.get("Dhan:1"));
  EXPECT_TRUE(secrets()->get_session("Dhan:1").is_null());
}

// Only the session a caller saw goes: one stored after it looked stays, in memory and on disk.
TEST_F(SessionStoreTest, RemoveIfTakesOnlyTheSessionItWasGiven) {
  auto s = store();
  auto older = session("Dhan", "1", {{"access-token", "a"}});
  s.put(older);
  auto newer = session("Dhan", "1", {{"access-token", "b"}});
  s.put(newer);
  // The older session has the right key but is no longer the stored one, so nothing is removed. An
  // unknown key and a null session also give false.
  EXPECT_FALSE(s.remove_if("Dhan:1", older));
  EXPECT_EQ(s.get("Dhan:1"), newer);
  EXPECT_EQ(secrets()->get_session("Dhan:1")["headers"]["access-token"], "b");
  EXPECT_FALSE(s.remove_if("Dhan:2", newer));
  EXPECT_FALSE(s.remove_if("Dhan:1", nullptr));

  EXPECT_TRUE(s.remove_if("Dhan:1", newer));
  EXPECT_FALSE(s.get("Dhan:1"));
  EXPECT_TRUE(secrets()->get_session("Dhan:1").is_null());
}

TEST_F(SessionStoreTest, MidnightEndsEverySession) {
  // A machine on India's clock: its midnight is the trading day's (other zones: broker_session_test).
  velmora::fakes::ZoneGuard india("IST-5:30");
  auto s = store();
  s.put(session("Dhan", "1"));
  s.put(session("Groww", "G"));
  // 23:59 still belongs to the session's day; at 00:00 it is over.
  now_ = at(4, 23, 59);
  EXPECT_EQ(s.connected().size(), 2u);
  now_ = at(5, 0);
  EXPECT_TRUE(s.connected().empty());
  // Purged from disk as well: even a clock back on the 4th finds nothing stored.
  now_ = at(4, 10);
  auto on_disk = secrets();
  EXPECT_TRUE(on_disk->get_session("Dhan:1").is_null());
  EXPECT_TRUE(on_disk->get_session("Groww:G").is_null());

  // Saved yesterday, loaded today: not loaded.
  s.put(session("Dhan", "1"));
  now_ = at(5, 8);
  auto next_day = store();
  next_day.load_saved({account("Dhan", "1")});
  EXPECT_TRUE(next_day.connected().empty());
}

TEST_F(SessionStoreTest, UnreadableRecordsAtLoad) {
  // Good sessions are spoiled in one field apiece and written straight through the SecretStore, as
  // the session store would write whole ones.
  auto good = session("Kotak", "K")->to_dict();
  auto no_client = good;
  no_client.erase("client_id");
  auto no_headers = session("Dhan", "1")->to_dict();
  no_headers.erase("headers");
  auto bad_expiry = session("Groww", "G")->to_dict();
  bad_expiry["expires_at"] = "soon";
  auto raw = secrets();
  raw->set_session("Kotak:K", no_client);
  raw->set_session("Dhan:1", no_headers);
  raw->set_session("Groww:G", bad_expiry);

  // One bad record must not stop the rest from loading. Missing headers are tolerated and load as
  // empty, while a missing client id or an expiry that is no time makes the record unusable.
  auto s = store();
  s.load_saved({account("Kotak", "K"), account("Dhan", "1"), account("Groww", "G")});
  EXPECT_FALSE(s.get("Kotak:K"));
  ASSERT_TRUE(s.get("Dhan:1"));
  EXPECT_TRUE(s.get("Dhan:1")->headers.empty());
  EXPECT_FALSE(s.get("Groww:G"));
  // The record without a client id was cleared from disk.
  EXPECT_TRUE(secrets()->get_session("Kotak:K").is_null());
}

}  // namespace
