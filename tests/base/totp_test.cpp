#include "base/totp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace velmora::base {
namespace {

// RFC 6238 appendix B seed "12345678901234567890" as base32.
constexpr const char* RFC_KEY = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

// A clock standing at a chosen instant; sleeping moves it forward and is recorded.
struct FakeTime {
  double now = 0;
  std::vector<double> sleeps;
  TotpClock clock() {
    return {[this] { return now; },
            [this](double s) {
              sleeps.push_back(s);
              now += s;
            }};
  }
};

TEST(Totp, Rfc6238Sha1Vectors) {
  // Last six digits of the appendix's eight-digit codes.
  struct Case {
    double t;
    const char* code;
  } cases[] = {
      {59, "287082"},         {1111111109, "081804"}, {1111111111, "050471"},
      {1234567890, "005924"}, {2000000000, "279037"}, {20000000000.0, "353130"},
  };
  for (const auto& c : cases) EXPECT_EQ(totp_code(RFC_KEY, c.t), c.code) << c.t;
}

TEST(Totp, BadKeyIsRefusedNotGuessed) {
  EXPECT_THROW(totp_code("ABC1", 59), TotpKeyError);
  EXPECT_THROW(totp_code("", 59), TotpKeyError);
  EXPECT_FALSE(totp_key_usable("JBSWY3DPEHPK3P"));  // 14 chars: 6 left over, not strict base32
  EXPECT_TRUE(totp_key_usable("jbsw y3dp ehpk 3pxp"));
}

TEST(Totp, SecondsLeftCoversTheWindow) {
  FakeTime t;
  t.now = 1200.0;  // start of a window
  EXPECT_DOUBLE_EQ(seconds_left(t.clock()), 30.0);
  t.now = 1229.5;
  EXPECT_NEAR(seconds_left(t.clock()), 0.5, 1e-9);
}

TEST(Totp, FreshCodeWaitsForTheNextWindowWhenTooLittleIsLeft) {
  FakeTime t;
  t.now = 1200.0 + 20.0;  // exactly 10 s left: made at once
  EXPECT_EQ(fresh_code(RFC_KEY, 10, t.clock()), totp_code(RFC_KEY, 1220.0));
  EXPECT_TRUE(t.sleeps.empty());

  t.now = 1200.0 + 20.01;  // 9.99 s left: sleeps into the next window
  std::string code = fresh_code(RFC_KEY, 10, t.clock());
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_NEAR(t.sleeps[0], 10.04, 1e-6);
  EXPECT_EQ(code, totp_code(RFC_KEY, 1230.0));
  EXPECT_NE(code, totp_code(RFC_KEY, 1220.0));
}

TEST(Totp, KeyInGroupsOrLowerCaseGivesTheSameCode) {
  FakeTime t;
  t.now = 1234567890;
  std::string solid = fresh_code("JBSWY3DPEHPK3PXP", 0, t.clock());
  EXPECT_EQ(fresh_code("jbsw y3dp ehpk 3pxp", 0, t.clock()), solid);
  EXPECT_EQ(fresh_code("JBSW Y3DP EHPK 3PXP", 0, t.clock()), solid);
}

TEST(Totp, UnusedFreshCodeSkipsLateAndRepeatedCodes) {
  FakeTime t;
  std::vector<std::string> used;
  t.now = 3000.0 + 27.0;  // second 27: only 3 s left
  std::string late = unused_fresh_code(RFC_KEY, used, 5, t.clock());
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_NEAR(t.sleeps[0], 3.2, 1e-6);
  EXPECT_EQ(late, totp_code(RFC_KEY, 3030.0));

  // The same window again: the code was submitted already, so the next window's is used.
  t.now = 3030.0 + 1.0;
  std::string next = unused_fresh_code(RFC_KEY, used, 5, t.clock());
  EXPECT_EQ(next, totp_code(RFC_KEY, 3060.0));
  EXPECT_EQ(used, (std::vector<std::string>{late, next}));

  t.now = 3060.0 + 40.0;  // 20 s left, unused: no wait
  t.sleeps.clear();
  unused_fresh_code(RFC_KEY, used, 5, t.clock());
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(Totp, Base32RoundTrip) {
  std::vector<std::uint8_t> bytes{0, 1, 2, 250, 251, 252, 7};
  auto enc = base32_encode(bytes, false);
  auto dec = base32_decode(enc);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, bytes);
}

}  // namespace
}  // namespace velmora::base
