#include "fakes/fake_platform.h"

#include "base/iso_time.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <thread>

namespace velmora::fakes {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string utc_in(std::chrono::hours from_now) { return base::ZonedTime{base::utc_now() + from_now, 0}.iso(); }

std::string random_hex(int bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), bytes);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string hex_of(const unsigned char* data, std::size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += hex[data[i] >> 4];
    out += hex[data[i] & 15];
  }
  return out;
}

std::string hmac_hex(const std::string& key, const std::string& text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), mac, &len);
  return hex_of(mac, len);
}

constexpr std::chrono::hours SESSION_HARD_LIFE{24 * 7};

void send_json(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

json issued_static_ip(const std::string& address) {
  return {{"state", "issued"},
          {"static_ip", address},
          {"proxy_port", 3128},
          {"valid_till", utc_in(24h * 30)},
          {"days_left", 30},
          {"expiring_soon", false},
          {"can_request", false},
          {"rotation", false},
          {"whitelist_required", false},
          {"message", "Static IP active."},
          {"instructions", json::array()},
          {"proxy",
           {{"host", "127.0.0.1"},
            {"port", 3128},
            {"username", "sandbox-proxy"},
            {"password", "sandbox-proxy-secret"},
            {"expires_at", utc_in(6h)}}}};
}

}  // namespace

FakePlatform::FakePlatform() : session_key_(random_hex(32)), accounts_(demo_profile()["broker_accounts"]) {}

void FakePlatform::set_session_key(std::string key) {
  std::lock_guard guard(mutex_);
  session_key_ = std::move(key);
}

// "sbx.<e-mail in hex>.<issued, Unix seconds>.<nonce>.<HMAC-SHA256 of what precedes>"
std::string FakePlatform::issue_token(const std::string& email) {
  const auto issued = std::chrono::duration_cast<std::chrono::seconds>(base::utc_now().time_since_epoch()).count();
  const std::string body = "sbx." + hex_of(reinterpret_cast<const unsigned char*>(email.data()), email.size()) + "." +
                           std::to_string(issued) + "." + random_hex(8);
  return body + "." + hmac_hex(session_key_, body);
}

std::string FakePlatform::verify_token(const std::string& token) const {
  const auto dot = token.rfind('.');
  if (token.rfind("sbx.", 0) != 0 || dot == std::string::npos) return {};
  const std::string body = token.substr(0, dot);
  const std::string mac = hmac_hex(session_key_, body);
  const std::string given = token.substr(dot + 1);
  if (given.size() != mac.size() || CRYPTO_memcmp(given.data(), mac.data(), mac.size()) != 0) return {};
  // body: sbx . email-hex . issued . nonce
  const auto a = body.find('.', 4), b = a == std::string::npos ? a : body.find('.', a + 1);
  if (b == std::string::npos) return {};
  const std::string email_hex = body.substr(4, a - 4);
  long long issued = 0;
  try {
    issued = std::stoll(body.substr(a + 1, b - a - 1));
  } catch (const std::exception&) {
    return {};
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(base::utc_now().time_since_epoch()).count();
  if (now - issued > std::chrono::duration_cast<std::chrono::seconds>(SESSION_HARD_LIFE).count()) return {};
  std::string email;
  for (std::size_t i = 0; i + 1 < email_hex.size(); i += 2) {
    email += static_cast<char>(std::stoi(email_hex.substr(i, 2), nullptr, 16));
  }
  return email;
}

FakePlatform::~FakePlatform() { server_.stop(); }

void FakePlatform::set_release(json release) {
  std::lock_guard guard(mutex_);
  release_ = std::move(release);
}

void FakePlatform::set_static_ip_proxy(const std::string& host, int port) {
  std::lock_guard guard(mutex_);
  proxy_host_ = host;
  proxy_port_ = port;
  for (auto& account : accounts_) {
    if (!account.contains("static_ip") || !account["static_ip"].is_object()) continue;
    auto& state = account["static_ip"];
    if (state.value("state", "") != "issued" || !state.contains("proxy")) continue;
    state["proxy"]["host"] = host;
    state["proxy"]["port"] = port;
    state["proxy_port"] = port;
  }
}

void FakePlatform::keep_brokers(const std::set<std::string>& broker_types) {
  std::lock_guard guard(mutex_);
  json kept = json::array();
  for (const auto& account : accounts_)
    if (broker_types.count(account.value("broker_type", ""))) kept.push_back(account);
  accounts_ = std::move(kept);
}

json FakePlatform::demo_profile() {
  json none_requestable = {
      {"state", "none"}, {"static_ip", nullptr}, {"can_request", true}, {"message", "No static IP yet."}};
  return {{"user",
           {{"id", 42}, {"email", DEMO_EMAIL}, {"name", "Demo Trader"}, {"mobile", "9000000000"}, {"is_active", true}}},
          {"broker_accounts", json::array({{{"id", 101},
                                            {"broker", "Dhan"},
                                            {"broker_type", "dhan"},
                                            {"client_id", "1100001"},
                                            {"label", "Dhan main"},
                                            {"is_active", true},
                                            {"has_api_key_on_web", true},
                                            {"static_ip", issued_static_ip("203.0.113.10")}},
                                           {{"id", 102},
                                            {"broker", "Zerodha"},
                                            {"broker_type", "zerodha"},
                                            {"client_id", "ZR1234"},
                                            {"label", ""},
                                            {"static_ip", none_requestable}},
                                           {{"id", 103},
                                            {"broker", "Shoonya"},
                                            {"broker_type", "shoonya"},
                                            {"client_id", "FA5678"},
                                            {"label", "Shoonya"},
                                            {"static_ip", none_requestable}},
                                           {{"id", 104},
                                            {"broker", "Angel One"},
                                            {"broker_type", "angel_one"},
                                            {"client_id", "A111"},
                                            {"label", "Angel"},
                                            {"static_ip", issued_static_ip("203.0.113.10")}}})},
          {"announcement", {{"message", "Welcome to the Velmora sandbox."}, {"display", true}}},
          {"market_sessions",
           {{"equity_open", "09:15"},
            {"equity_close", "15:30"},
            {"commodity_open", "09:00"},
            {"commodity_close", "23:30"}}}};
}

json FakePlatform::scalpers_product(const json& body, const std::string& client_token, const std::string& version,
                                    const std::string& file_path) {
  const json* data = nullptr;
  if (body.is_object() && body.contains("data") && body["data"].is_array() && !body["data"].empty())
    data = &body["data"][0];
  const bool token_ok = body.is_object() && body.value("token", "") == client_token;
  const bool user_ok = data != nullptr && data->is_object() && data->value("email", "") == DEMO_EMAIL &&
                       data->value("password", "") == DEMO_PASSWORD && data->value("api_version", 0) == 2;
  if (!token_ok || !user_ok) return {{"status", "401"}, {"message", "Invalid details"}};
  return {{"status", "200"},
          {"version", version},
          {"file_path", file_path},
          {"name", "Demo Trader"},
          {"email", DEMO_EMAIL},
          {"mobile", "9000000000"},
          {"broker_accounts", json::array({{{"broker", "Dhan"}, {"client_id", "1100001"}, {"label", "Dhan main"}},
                                           {{"broker", "AngelOne"}, {"client_id", "A111"}, {"label", "Angel"}}})}};
}

void FakePlatform::start(int port) {
  if (!routes_installed_) install_routes();
  routes_installed_ = true;
  server_.start(port);
}

void FakePlatform::stop() { server_.stop(); }

std::string FakePlatform::api_base() const { return server_.origin() + "/api"; }

void FakePlatform::script(const std::string& path, ScriptedReply reply) {
  std::lock_guard guard(mutex_);
  scripts_[path].push_back(std::move(reply));
}

void FakePlatform::script_json(const std::string& path, int status, const json& body, std::chrono::milliseconds delay) {
  script(path, ScriptedReply{status, body.dump(), "application/json", delay});
}

void FakePlatform::revoke(const std::string& token) {
  std::lock_guard guard(mutex_);
  revoked_.insert(token);
}

std::vector<RecordedRequest> FakePlatform::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakePlatform::requests_to(const std::string& path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

void FakePlatform::clear_requests() {
  std::lock_guard guard(mutex_);
  requests_.clear();
}

json FakePlatform::metrics() const {
  std::lock_guard guard(mutex_);
  return metrics_;
}

void FakePlatform::record(const httplib::Request& req, const std::string& path) {
  RecordedRequest r;
  r.method = req.method;
  r.path = path;
  r.authorization = req.get_header_value("Authorization");
  r.user_agent = req.get_header_value("User-Agent");
  r.body = json::parse(req.body, nullptr, false);
  if (r.body.is_discarded()) r.body = nullptr;
  std::lock_guard guard(mutex_);
  requests_.push_back(std::move(r));
}

bool FakePlatform::play_script(const std::string& path, httplib::Response& res) {
  ScriptedReply reply;
  {
    std::lock_guard guard(mutex_);
    auto it = scripts_.find(path);
    if (it == scripts_.end() || it->second.empty()) return false;
    reply = std::move(it->second.front());
    it->second.pop_front();
  }
  if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
  res.status = reply.status;
  if (reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
  return true;
}

std::string FakePlatform::authorise(const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  std::string token = header.rfind("Bearer ", 0) == 0 ? header.substr(7) : std::string();
  std::lock_guard guard(mutex_);
  if (revoked_.count(token)) {
    send_json(res, 403, {{"code", "SESSION_REVOKED"}, {"message", "This session was signed out on another device."}});
    return {};
  }
  std::string email = signed_out_.count(token) ? std::string() : verify_token(token);
  if (email.empty()) {
    send_json(res, 401, {{"code", "SESSION_INVALID"}, {"message", "Your session has ended. Please sign in again."}});
    return {};
  }
  return email;
}

void FakePlatform::install_routes() {
  auto& s = server_.server();
  // Every route goes through the script first, so tests can put any reply in its place.
  auto route = [this](auto handler) {
    return [this, handler](const httplib::Request& req, httplib::Response& res) {
      std::string path = req.path.substr(4);  // without "/api"
      record(req, path);
      if (play_script(path, res)) return;
      handler(req, res, path);
    };
  };

  s.Post("/api/master/scalpersproduct",
         route([](const httplib::Request& req, httplib::Response& res, const std::string&) {
           send_json(res, 200, scalpers_product(json::parse(req.body, nullptr, false)));
         }));

  s.Post("/api/desktop/login", route([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
           json body = json::parse(req.body, nullptr, false);
           std::string email = body.is_object() ? body.value("email", "") : "";
           std::string password = body.is_object() ? body.value("password", "") : "";
           if (email != DEMO_EMAIL || password != DEMO_PASSWORD) {
             send_json(res, 401, {{"code", "INVALID_CREDENTIALS"}, {"message", "Incorrect e-mail or password."}});
             return;
           }
           json reply = demo_profile();
           std::string token;
           {
             std::lock_guard guard(mutex_);
             token = issue_token(email);
             reply["broker_accounts"] = accounts_;
             if (!release_.is_null()) reply["release"] = release_;
           }
           reply["session_token"] = token;
           reply["expires_at"] = utc_in(12h);
           reply["hard_expires_at"] = utc_in(SESSION_HARD_LIFE);
           reply["server_time"] = utc_in(0h);
           send_json(res, 200, reply);
         }));

  s.Get("/api/desktop/bootstrap",
        route([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
          if (authorise(req, res).empty()) return;
          json reply = demo_profile();
          {
            std::lock_guard guard(mutex_);
            reply["broker_accounts"] = accounts_;
            if (!release_.is_null()) reply["release"] = release_;
          }
          reply["expires_at"] = utc_in(12h);
          reply["hard_expires_at"] = utc_in(SESSION_HARD_LIFE);
          reply["server_time"] = utc_in(0h);
          send_json(res, 200, reply);
        }));

  s.Post("/api/desktop/logout", route([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
           if (authorise(req, res).empty()) return;
           std::string token = req.get_header_value("Authorization").substr(7);
           std::lock_guard guard(mutex_);
           signed_out_.insert(token);
           send_json(res, 200, {{"ok", true}});
         }));

  s.Post(
      R"(/api/desktop/broker-accounts/([^/]+)/static-ip)",
      route([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
        if (authorise(req, res).empty()) return;
        json body = json::parse(req.body, nullptr, false);
        std::string purpose = body.is_object() ? body.value("purpose", "") : "";
        if (purpose != "request" && purpose != "connect" && purpose != "refresh") {
          send_json(res, 400, {{"code", "BAD_PURPOSE"}, {"message", "Unknown static-IP purpose."}});
          return;
        }
        std::string id = req.matches[1];
        std::lock_guard guard(mutex_);
        for (auto& account : accounts_) {
          if (account["id"].dump() != id) continue;
          json state = account.value("static_ip", json{{"state", "none"}});
          if (purpose == "request" && state.value("state", "none") != "issued" && state.value("can_request", false)) {
            state = issued_static_ip("203.0.113." + std::to_string(20 + account["id"].get<int>() % 100));
            if (proxy_port_ != 0) {
              state["proxy"]["host"] = proxy_host_;
              state["proxy"]["port"] = proxy_port_;
              state["proxy_port"] = proxy_port_;
            }
            account["static_ip"] = state;
          }
          send_json(res, 200, state);
          return;
        }
        send_json(res, 404, {{"code", "NOT_FOUND"}, {"message", "Broker account not found."}});
      }));

  s.Post("/api/integrations/platform-metrics",
         route([this](const httplib::Request& req, httplib::Response& res, const std::string&) {
           if (authorise(req, res).empty()) return;
           json body = json::parse(req.body, nullptr, false);
           json rows = body.is_object() && body.contains("metrics") ? body["metrics"] : json::array();
           {
             std::lock_guard guard(mutex_);
             for (auto& row : rows) metrics_.push_back(row);
           }
           send_json(res, 200,
                     {{"ok", true},
                      {"accepted", rows.size()},
                      {"unknownClientIds", json::array()},
                      {"rejected", json::array()}});
         }));
}

}  // namespace velmora::fakes
