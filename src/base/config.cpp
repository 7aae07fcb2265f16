#include "base/config.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace velmora::base {
namespace {

std::string trimmed_env(const char* name) {
  const char* raw = std::getenv(name);
  std::string value = raw ? raw : "";
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  value.erase(value.begin(), std::find_if(value.begin(), value.end(), not_space));
  value.erase(std::find_if(value.rbegin(), value.rend(), not_space).base(), value.end());
  return value;
}

}  // namespace

std::string api_host() {
  std::string host = trimmed_env("VL_API_HOST");
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (!host.empty()) return host;
  std::string env = trimmed_env("VL_ENV");
  std::transform(env.begin(), env.end(), env.begin(), [](unsigned char c) { return std::tolower(c); });
  if (env == "staging") return VELMORA_STAGING_HOST;
  return VELMORA_PRODUCTION_HOST;
}

std::string api_base() { return api_host() + "/api"; }

}  // namespace velmora::base
