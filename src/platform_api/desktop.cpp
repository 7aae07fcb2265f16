#include "platform_api/desktop.h"
#include "base/text.h"

#include "base/app_info.h"
#include "base/config.h"
#include "base/http_json.h"
#include "base/http_session.h"
#include "base/installation.h"
#include "base/log.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace velmora::platform_api {
namespace {

using base::trim;

using nlohmann::json;

std::string user_agent() { return std::string("VelmoraDesktop/") + APP_VERSION; }

bool is_session_code(std::string_view code) {
  return std::find(SESSION_CODES.begin(), SESSION_CODES.end(), code) != SESSION_CODES.end();
}

}  // namespace

bool is_supported_broker(std::string_view broker) {
  return std::find(SUPPORTED_BROKERS.begin(), SUPPORTED_BROKERS.end(), broker) != SUPPORTED_BROKERS.end();
}

struct DesktopClient::Reply {
  long status = 0;
  json map = json::object();
  std::string sent_token;
};

DesktopClient::DesktopClient(std::string base, std::shared_ptr<base::HttpSession> http, std::string installation_id,
                             std::string device_name)
    : base_(base.empty() ? base::api_base() : std::move(base)),
      http_(http ? std::move(http) : std::make_shared<base::HttpSession>(user_agent())),
      installation_id_(std::move(installation_id)),
      device_name_(std::move(device_name)) {
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
  // The platform is ours, not a broker's: its calls never leave through an account's tunnel, even
  // when made from a thread that is inside a routed scope (a connect asks for the static-IP state).
  http_->set_takes_route(false);
}

DesktopClient::~DesktopClient() = default;

std::string DesktopClient::token() const {
  std::lock_guard guard(mutex_);
  return token_;
}

void DesktopClient::set_token(std::string token) {
  std::lock_guard guard(mutex_);
  token_ = std::move(token);
}

void DesktopClient::set_on_session_lost(SessionLost callback) {
  std::lock_guard guard(mutex_);
  on_session_lost_ = std::move(callback);
}

bool DesktopClient::clear_token_if(const std::string& sent) {
  std::lock_guard guard(mutex_);
  if (sent.empty() || token_ != sent) return false;
  token_.clear();
  return true;
}

DesktopClient::Reply DesktopClient::request(const char* method, std::string_view path, const json* body, bool authorise,
                                            int timeout_s) {
  Reply reply;
  base::HttpRequest req;
  req.method = method;
  std::string rel(path);
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  req.url = base_ + "/" + rel;
  req.connect_timeout = std::chrono::seconds(timeout_s);
  req.reply_timeout = std::chrono::seconds(timeout_s);
  if (authorise) {
    reply.sent_token = token();
    if (!reply.sent_token.empty()) req.headers.emplace_back("Authorization", "Bearer " + reply.sent_token);
  }
  if (body) base::set_json_body(req, *body);

  base::HttpResponse res;
  try {
    res = http_->perform(req);
  } catch (const base::HttpError& e) {
    online_ = false;
    VL_ERROR("api", "{} {}: network error {}", method, path, e.type_name());
    throw PlatformError(NETWORK_ERROR_TEXT, PlatformErrorKind::network);
  }
  online_ = true;  // any reply, even an error page, means the platform was reached
  reply.status = res.status;
  if (res.status == 204) return reply;

  auto parsed = base::parse_json_body(res);
  if (!parsed) {
    VL_ERROR("api", "{} {}: non-JSON HTTP {}", method, path, res.status);
    throw PlatformError("The server returned an unexpected reply (HTTP " + std::to_string(res.status) + ").",
                        PlatformErrorKind::server);
  }
  if (parsed->is_object()) reply.map = std::move(*parsed);

  if (res.status >= 400) {
    std::string code;
    if (auto it = reply.map.find("code"); it != reply.map.end() && !it->is_null())
      code = it->is_string() ? it->get<std::string>() : it->dump();
    std::string message;
    if (auto it = reply.map.find("message"); it != reply.map.end() && it->is_string()) message = it->get<std::string>();
    if (message.empty()) message = "Request failed (HTTP " + std::to_string(res.status) + ").";
    VL_ERROR("api", "{} {}: HTTP {} {}", method, path, res.status, code);

    if (is_session_code(code)) {
      // Only the session this request spoke for is gone: a reply that comes back after a newer
      // sign-in must neither clear the new token nor send the user to the sign-in window.
      if (clear_token_if(reply.sent_token)) {
        SessionLost callback;
        {
          std::lock_guard guard(mutex_);
          callback = on_session_lost_;
        }
        if (callback) {
          try {
            callback(message);
          } catch (...) {
          }
        }
      } else {
        VL_INFO("api", "{} {}: {} for an earlier session; current session kept", method, path, code);
      }
      throw PlatformError(message, PlatformErrorKind::session, code);
    }
    if (res.status == 401)
      throw PlatformError(message, PlatformErrorKind::auth, code.empty() ? "INVALID_CREDENTIALS" : code);
    if (res.status == 403) throw PlatformError(message, PlatformErrorKind::auth, code.empty() ? "FORBIDDEN" : code);
    throw PlatformError(message, PlatformErrorKind::server, code);
  }
  VL_INFO("api", "{} {}: HTTP {}", method, path, res.status);
  return reply;
}

LoginResult DesktopClient::login(std::string_view email, std::string_view password) {
  std::string address = trim(email);
  std::transform(address.begin(), address.end(), address.begin(), [](unsigned char c) { return std::tolower(c); });
  json body = {{"email", address},
               {"password", std::string(password)},
               {"app_version", APP_VERSION},
               {"installation_id", installation_id_},
               {"device_name", device_name_}};
  Reply reply = request("POST", "/desktop/login", &body, false, base::HTTP_TIMEOUT);
  LoginResult result = parse_login_result(reply.map);
  set_token(result.session_token);
  VL_INFO("api", "login {} with {} broker account(s)", result.user.email, result.broker_accounts.size());
  return result;
}

LoginResult DesktopClient::bootstrap() {
  Reply reply = request("GET", "/desktop/bootstrap", nullptr, true, base::HTTP_TIMEOUT);
  LoginResult result = parse_login_result(reply.map);
  // The reply's own token (if any) is not ours to adopt; the result speaks for the session we sent.
  result.session_token = reply.sent_token;
  return result;
}

bool DesktopClient::check_online() {
  try {
    bootstrap();
  } catch (const std::exception&) {
    // The request logged the failure and set the flag; a refusal is still a reply.
  }
  return online();
}

void DesktopClient::logout() {
  std::string sent = token();
  try {
    request("POST", "/desktop/logout", nullptr, true, base::HTTP_TIMEOUT);
  } catch (const PlatformError& e) {
    if (e.kind() != PlatformErrorKind::session) VL_ERROR("api", "logout: {}", e.what());
  }
  clear_token_if(sent);
}

StaticIp DesktopClient::static_ip(std::string_view platform_id, std::string_view purpose) {
  if (purpose != "request" && purpose != "connect" && purpose != "refresh")
    throw std::invalid_argument("static_ip: unknown purpose " + std::string(purpose));
  json body = {{"purpose", std::string(purpose)}};
  std::string path = "/desktop/broker-accounts/" + std::string(platform_id) + "/static-ip";
  Reply reply = request("POST", path, &body, true, STATIC_IP_TIMEOUT_S);
  StaticIp result = parse_static_ip(reply.map);
  VL_INFO("api", "static-ip {} {} state={} rotation={} whitelist={} proxy={}", purpose, platform_id, result.state,
          result.rotation, result.whitelist_required, result.proxy ? result.proxy->endpoint() : "-");
  return result;
}

json DesktopClient::post_metrics(std::string_view product_code, const json& rows) {
  if (!rows.is_array() || rows.empty()) return json::object();
  json body = {{"source", "desktop"},
               {"productCode", std::string(product_code)},
               {"installationId", installation_id_},
               {"metrics", rows}};
  Reply reply = request("POST", "/integrations/platform-metrics", &body, true, base::HTTP_TIMEOUT);
  if (auto it = reply.map.find("unknownClientIds"); it != reply.map.end() && it->is_array() && !it->empty())
    VL_ERROR("api", "platform-metrics: server could not match client ids {}", it->dump());
  return reply.map;
}

std::shared_ptr<DesktopClient> make_client(std::string installation_id, std::string device_name) {
  if (installation_id.empty()) installation_id = base::installation_id();
  if (device_name.empty()) device_name = base::device_name();
  return std::make_shared<DesktopClient>(std::string(), nullptr, std::move(installation_id), std::move(device_name));
}

}  // namespace velmora::platform_api
