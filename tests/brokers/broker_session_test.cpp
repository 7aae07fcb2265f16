#include "brokers/broker_session.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using velmora::base::LocalTime;
using velmora::brokers::BrokerSession;

namespace {

LocalTime at(int y, unsigned m, unsigned d, int h, int mi, int s, long long us = 0) {
  return LocalTime{local_days{year{y} / m / d}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

TEST(BrokerSession, ValidUntilTheNextLocalMidnight) {
  auto s = BrokerSession::make("Dhan", "C1", {{"access-token", "t"}}, at(2026, 3, 4, 9, 15, 0));
  EXPECT_EQ(s.account_key, "Dhan:C1");
  EXPECT_TRUE(s.is_valid(at(2026, 3, 4, 23, 59, 59, 999999)));
  EXPECT_FALSE(s.is_valid(at(2026, 3, 5, 0, 0, 0)));
  // 23:59:59 gives one second; exactly midnight gives a whole day.
  EXPECT_EQ(velmora::brokers::session_expiry(at(2026, 3, 4, 23, 59, 59)), at(2026, 3, 5, 0, 0, 0));
  EXPECT_EQ(velmora::brokers::session_expiry(at(2026, 3, 5, 0, 0, 0)), at(2026, 3, 6, 0, 0, 0));
}

TEST(BrokerSession, RoundTripsAndMakesHeadersJsonSafe) {
  nlohmann::json headers = {{"Authorization", "token k:a"},
                            {"count", 3},
                            {"list", {1, 2}},
                            {"OAuthHeaders", {{"X-A", "1"}, {"deep", {"x", "y"}}}},
                            {"_base_url", "https://b"}};
  auto s = BrokerSession::make("Finvasia", "F1", headers, at(2026, 3, 4, 9, 15, 0, 250));
  auto dict = s.to_dict();
  EXPECT_EQ(dict["connected_at"], "2026-03-04T09:15:00.000250");
  EXPECT_EQ(dict["expires_at"], "2026-03-05T00:00:00");
  EXPECT_EQ(dict["headers"]["list"], "[1,2]");
  EXPECT_TRUE(dict["headers"]["OAuthHeaders"].is_object());
  EXPECT_EQ(dict["headers"]["OAuthHeaders"]["deep"], R"(["x","y"])");

  auto back = BrokerSession::from_dict(dict);
  EXPECT_EQ(back.to_dict(), dict);
  EXPECT_EQ(back.connected_at, s.connected_at);

  // Local notes and nested maps are never sent as headers.
  auto sendable = back.sendable_headers();
  ASSERT_EQ(sendable.size(), 3u);
  for (const auto& [key, value] : sendable) {
    EXPECT_NE(key.front(), '_');
    EXPECT_NE(key, "OAuthHeaders");
  }
  EXPECT_EQ(back.header("count"), "3");
  EXPECT_EQ(back.header_or({"Id", "Authorization"}), "token k:a");
}

TEST(BrokerSession, FromDictNeedsTheFiveMembers) {
  auto good = BrokerSession::make("Kotak", "K1", nlohmann::json::object(), at(2026, 3, 4, 9, 0, 0)).to_dict();
  for (const char* member : {"account_key", "broker", "client_id", "connected_at", "expires_at"}) {
    auto broken = good;
    broken.erase(member);
    EXPECT_THROW(BrokerSession::from_dict(broken), std::invalid_argument) << member;
  }
  auto bad_time = good;
  bad_time["expires_at"] = "tomorrow";
  EXPECT_THROW(BrokerSession::from_dict(bad_time), std::invalid_argument);
  auto bare = good;
  bare.erase("headers");
  bare.erase("extra");
  auto s = BrokerSession::from_dict(bare);
  EXPECT_TRUE(s.headers.is_object() && s.headers.empty());
  EXPECT_TRUE(s.extra.is_object() && s.extra.empty());
}

}  // namespace
