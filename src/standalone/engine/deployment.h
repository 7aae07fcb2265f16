#pragma once

// Settings the deployment supplies and the program carries no value for: the platform's origin and
// client token, the static-IP provider's account and gateway, the address-echo services and the
// Help page's links. Read from pintrel.json in the resource folder.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmora::standalone {

struct Deployment {
  std::string platform_origin;  // no trailing slash; empty: no platform configured
  std::string client_token;
  std::string proxy_user;
  std::string proxy_password;
  std::string proxy_ipv6_gateway;  // the provider's IPv4 gateway that reaches IPv6 exits
  std::string echo_v4;             // address-echo service reachable over IPv4
  std::string echo_dual;           // address-echo service reachable over both families
  std::string help_video;
  std::string help_chat;
  std::string help_site;
  std::string ca_file;         // extra trust anchors (loopback platforms); the system store when empty
  bool loopback_http = false;  // a development run may reach a loopback platform over plain http
};

// Whether the platform's origin may carry the password: https, or plain http to a loopback
// address when `loopback_http` allows it.
bool origin_carries_secrets(const Deployment& d);

// Reads one settings file. A missing file gives empty settings; a file that is not a JSON object,
// or a setting that is not a text, throws std::runtime_error naming the file.
Deployment read_deployment(const std::filesystem::path& file);

using EnvFn = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env(const char* name);

// The settings of this run: resource_dir()/pintrel.json, or in a development run the file named by
// PN_DEPLOYMENT when set; PN_API_HOST (trailing slashes removed) overrides the origin.
Deployment load_deployment(const std::filesystem::path& resource_dir, bool development, const EnvFn& env = process_env);

// `text` trimmed and without trailing slashes.
std::string trim_origin(std::string text);

}  // namespace velmora::standalone
