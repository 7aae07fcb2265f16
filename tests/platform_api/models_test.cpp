#include "platform_api/models.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

using namespace velmora::platform_api;
using namespace std::chrono_literals;

TEST(ProxyCredential, AddressesAndEncoding) {
  struct Case {
    std::string host;
    std::string endpoint;
  };
  const Case cases[] = {
      {"2001:db8::1", "[2001:db8::1]:8080"},
      {"[2001:db8::1]", "[2001:db8::1]:8080"},
      {" 203.0.113.5 ", "203.0.113.5:8080"},
      {"proxy.example.net", "proxy.example.net:8080"},
  };
  for (const auto& c : cases) {
    ProxyCredential p{c.host, 8080, "u", "p", std::nullopt};
    EXPECT_EQ(p.endpoint(), c.endpoint) << c.host;
    EXPECT_EQ(p.url(), "http://u:p@" + c.endpoint) << c.host;
  }
  ProxyCredential odd{"10.0.0.1", 3128, "us@er:x", "p/a@s:s~_.-", std::nullopt};
  std::string url = odd.url();
  EXPECT_EQ(url, "http://us%40er%3Ax:p%2Fa%40s%3As~_.-@10.0.0.1:3128");
  EXPECT_EQ(std::count(url.begin(), url.end(), '@'), 1);
}

TEST(ProxyCredential, PrintedFormAndStaleness) {
  ProxyCredential p{"10.0.0.1", 3128, "alice", "hunter2-secret", std::nullopt};
  std::ostringstream printed;
  printed << p;
  EXPECT_EQ(printed.str().find("hunter2-secret"), std::string::npos);
  EXPECT_NE(printed.str().find("<redacted>"), std::string::npos);
  EXPECT_NE(printed.str().find("alice"), std::string::npos);

  auto now = velmora::base::utc_now();
  EXPECT_FALSE(p.stale(now + 24h * 365));  // no expiry: never stale
  p.expires_at = velmora::base::ZonedTime{now, 0};
  EXPECT_TRUE(p.stale(now));
  EXPECT_FALSE(p.stale(now - 1s));
}

TEST(PlatformRecords, IssuedUsableAndBadPorts) {
  StaticIp s;
  s.state = "issued";
  EXPECT_FALSE(s.issued());
  s.static_ip = "";
  EXPECT_FALSE(s.issued());
  s.static_ip = "203.0.113.1";
  EXPECT_TRUE(s.issued());

  DesktopRelease r{"3.3.0", "", "", false};
  EXPECT_FALSE(r.usable());
  r.download_url = "https://dl/x.exe";
  EXPECT_TRUE(r.usable());

  // A proxy with a host but no usable port is treated as absent, not as a broken reply.
  for (auto port : {nlohmann::json("80a"), nlohmann::json(3.5), nlohmann::json(nullptr), nlohmann::json(70000)})
    EXPECT_FALSE(parse_proxy({{"host", "h"}, {"port", port}})) << port.dump();
  auto ok = parse_proxy({{"host", "h"}, {"port", "3128"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 3128);
  EXPECT_EQ(ok->username, "");
}
