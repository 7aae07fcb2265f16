/*
 * Fills a Deployment from one JSON file and then layers the run's own choices over it.
 * load_deployment picks the file, read_deployment copies each setting through take, and
 * PN_API_HOST has the last word on the origin. origin_carries_secrets depends on loopback_http,
 * which is not read from the file: load_deployment sets it from the development flag, so a
 * Deployment straight from read_deployment accepts https alone.
 */
#include "standalone/engine/deployment.h"

#include "base/text.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::standalone {

namespace {

// A missing or null key leaves `out` untouched, so optional settings stay empty. Other non-text
// values throw, naming both file and key.
void take(const nlohmann::json& j, const char* key, std::string& out, const std::filesystem::path& file) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if (!it->is_string()) throw std::runtime_error(file.string() + ": setting '" + key + "' is not a text");
  out = base::trim(it->get<std::string>());
}

}  // namespace

std::string trim_origin(std::string text) {
  text = base::trim(text);
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

std::optional<std::string> process_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Deployment read_deployment(const std::filesystem::path& file) {
  Deployment d;
  std::ifstream in(file, std::ios::binary);
  if (!in) return d;
  std::stringstream ss;
  ss << in.rdbuf();
  // With exceptions off, malformed text parses to a discarded value. That is not an object, so
  // broken syntax and a top-level array end in the same error below.
  nlohmann::json j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (!j.is_object()) throw std::runtime_error(file.string() + ": not a JSON object of settings");
  take(j, "platform_origin", d.platform_origin, file);
  d.platform_origin = trim_origin(d.platform_origin);
  take(j, "client_token", d.client_token, file);
  take(j, "proxy_user", d.proxy_user, file);
  take(j, "proxy_password", d.proxy_password, file);
  take(j, "proxy_ipv6_gateway", d.proxy_ipv6_gateway, file);
  take(j, "echo_v4", d.echo_v4, file);
  take(j, "echo_dual", d.echo_dual, file);
  take(j, "help_video", d.help_video, file);
  take(j, "help_chat", d.help_chat, file);
  take(j, "help_site", d.help_site, file);
  take(j, "ca_file", d.ca_file, file);
  return d;
}

bool origin_carries_secrets(const Deployment& d) {
  std::string o = d.platform_origin;
  for (char& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (o.rfind("https://", 0) == 0) return o.size() > 8;
  if (!d.loopback_http || o.rfind("http://", 0) != 0) return false;
  std::string host = o.substr(7);
  host = host.substr(0, host.find('/'));
  if (host.rfind("[::1]", 0) == 0) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "127.0.0.1" || host == "localhost";
}

Deployment load_deployment(const std::filesystem::path& resource_dir, bool development, const EnvFn& env) {
  std::filesystem::path file = resource_dir / "pintrel.json";
  if (development)
    if (auto named = env("PN_DEPLOYMENT"); named && !base::trim(*named).empty()) file = base::trim(*named);
  Deployment d = read_deployment(file);
  d.loopback_http = development;
  if (auto host = env("PN_API_HOST")) {
    // A value of blanks or slashes trims to nothing and leaves the file's origin in place.
    std::string origin = trim_origin(*host);
    if (!origin.empty()) d.platform_origin = origin;
  }
  return d;
}

}  // namespace velmora::standalone
