#include "base/config.h"

#include "fakes/env_guard.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using velmora::fakes::EnvGuard;

struct HostCase {
  std::optional<std::string> api_host;
  std::optional<std::string> env;
  std::string expected_base;
};

TEST(Config, ApiHostFollowsTheEnvironment) {
  const std::string prod = VELMORA_PRODUCTION_HOST_FOR_TEST;
  const std::string staging = VELMORA_STAGING_HOST_FOR_TEST;
  const HostCase cases[] = {
      {std::nullopt, std::nullopt, prod + "/api"},
      {"http://127.0.0.1:8080/", std::nullopt, "http://127.0.0.1:8080/api"},
      {"  http://127.0.0.1:8080//  ", std::nullopt, "http://127.0.0.1:8080/api"},
      {std::nullopt, "Staging ", staging + "/api"},
      {std::nullopt, "production", prod + "/api"},
      {"http://local:1", "staging", "http://local:1/api"},
      {"   ", "staging", staging + "/api"},
  };
  for (const auto& c : cases) {
    EnvGuard host("VL_API_HOST", c.api_host);
    EnvGuard env("VL_ENV", c.env);
    EXPECT_EQ(velmora::base::api_base(), c.expected_base)
        << "VL_API_HOST=" << c.api_host.value_or("<unset>") << " VL_ENV=" << c.env.value_or("<unset>");
  }
}

}  // namespace
