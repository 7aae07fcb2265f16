#include "brokers/broker_session.h"

#include "fakes/zone_guard.h"

#include <gtest/gtest.h>

using namespace std::chrono;
using velmora::base::LocalTime;
using velmora::brokers::BrokerSession;

namespace {

LocalTime at(int y, unsigned m, unsigned d, int h, int mi, int s, long long us = 0) {
  return LocalTime{local_days{year{y} / m / d}.time_since_epoch()} + hours{h} + minutes{mi} + seconds{s} +
         microseconds{us};
}

TEST(BrokerSession, ValidUntilMidnightInIndiaOnEveryMachineClock) {
  struct Case {
    const char* zone;
    LocalTime now, expiry;
  };
  const Case cases[] = {
      // Machine on UTC: India's midnight is 18:30 on the machine's clock.
      {"UTC0", at(2026, 3, 4, 9, 15, 0), at(2026, 3, 4, 18, 30, 0)},
      {"UTC0", at(2026, 3, 4, 18, 29, 59), at(2026, 3, 4, 18, 30, 0)},
      {"UTC0", at(2026, 3, 4, 18, 30, 0), at(2026, 3, 5, 18, 30, 0)},  // already the 5th in India
      {"UTC0", at(2026, 3, 4, 23, 59, 59), at(2026, 3, 5, 18, 30, 0)},
      // Machine on UTC-05:00: India's midnight is 13:30 the machine's day before.
      {"XST5", at(2026, 3, 4, 9, 15, 0), at(2026, 3, 4, 13, 30, 0)},
      {"XST5", at(2026, 3, 4, 13, 30, 0), at(2026, 3, 5, 13, 30, 0)},
      {"XST5", at(2026, 3, 4, 23, 0, 0), at(2026, 3, 5, 13, 30, 0)},
  };
  for (const Case& c : cases) {
    velmora::fakes::ZoneGuard zone(c.zone);
    EXPECT_EQ(velmora::brokers::session_expiry(c.now), c.expiry) << c.zone << " " << velmora::base::format_local_iso(c.now);
    auto s = BrokerSession::make("Dhan", "C1", {{"access-token", "t"}}, c.now);
    EXPECT_TRUE(s.is_valid(c.expiry - microseconds{1}));
    EXPECT_FALSE(s.is_valid(c.expiry));
  }
}

TEST(BrokerSession, RoundTripsAndMakesHeadersJsonSafe) {
  nlohmann::json headers = {{"Authorization", "token k:a"},
                            {"count", 3},
                            {"list", {1, 2}},
                            {"OAuthHeaders", {{"X-A", "1"}, {"deep", {"x", "y"}}}},
                            {"_base_url", "https://b"}};
  velmora::fakes::ZoneGuard zone("UTC0");
  auto s = BrokerSession::make("Finvasia", "F1", headers, at(2026, 3, 4, 9, 15, 0, 250));
  auto dict = s.to_dict();
  EXPECT_EQ(dict["connected_at"], "2026-03-04T09:15:00.000250");
  EXPECT_EQ(dict["expires_at"], "2026-03-04T18:30:00");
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
