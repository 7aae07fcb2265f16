#include "base/config.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora::base {
namespace {}  // namespace

std::string api_host() {
  std::string host = env_text("VL_API_HOST");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) return host;
  std::string env = env_text("VL_ENV");
  std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::tolower(c); });
  if (env == "staging") return VELMORA_STAGING_HOST;
  return VELMORA_PRODUCTION_HOST;
}

std::string api_base() { return api_host() + "/api"; }

}  // namespace velmora::base
