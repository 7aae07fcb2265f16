#pragma once

// A fake of the platform's desktop API on loopback. It serves a demo user with a few broker
// accounts (one with an issued static IP), checks passwords and bearer tokens, and plays scripted
// replies (any status, body, content type and delay) ahead of its own for tests of the error paths.

#include "fakes/loopback_server.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora::fakes {

inline constexpr const char* DEMO_EMAIL = "demo@velmora.test";
inline constexpr const char* DEMO_PASSWORD = "demo-pass-2024";
// The client token the standalone scalper's sign-in must carry (50 characters, made up).
inline constexpr const char* SCALPERS_CLIENT_TOKEN = "sandbox-scalper-client-token-0123456789abcdefghijk";

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string authorization;  // the Authorization header, empty when absent
  std::string user_agent;
  nlohmann::json body;  // null when the body is empty or not JSON
};

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
};

class FakePlatform {
 public:
  FakePlatform();
  ~FakePlatform();

  // Any free port when 0. After stop(), start(port()) serves again on the same port.
  void start(int port = 0);
  // Stops listening: calls are refused, as when the network is down.
  void stop();
  // The API base to give the client ("http://127.0.0.1:<port>/api") and the bare origin.
  std::string api_base() const;
  std::string origin() const { return server_.origin(); }
  int port() const { return server_.port(); }

  // The next request to `path` (under /api, e.g. "/desktop/bootstrap") gets this reply instead.
  void script(const std::string& path, ScriptedReply reply);
  void script_json(const std::string& path, int status, const nlohmann::json& body,
                   std::chrono::milliseconds delay = {});

  // The platform side of revoking a session: its next call gets 403 SESSION_REVOKED.
  void revoke(const std::string& token);
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  void clear_requests();
  // Metric rows received so far.
  nlohmann::json metrics() const;

  // The demo user's sign-in reply without a token (the accounts, announcement, release).
  static nlohmann::json demo_profile();

  // The reply of the standalone scalper's sign-in (POST /api/master/scalpersproduct) to a body:
  // the demo user with the given client token gets status "200", the newest version, profile and
  // the demo Dhan and Angel One accounts; anything else a refusal.
  static nlohmann::json scalpers_product(const nlohmann::json& body, const std::string& client_token = SCALPERS_CLIENT_TOKEN,
                                         const std::string& version = "2.1.61", const std::string& file_path = "");

  // Sign-in and bootstrap replies carry this release record (`release`) from now on; null removes it.
  void set_release(nlohmann::json release);

  // Session tokens are signed with this key rather than remembered, so a platform restarted with the
  // same key still accepts the sessions it gave out. A random key is used until one is set.
  void set_session_key(std::string key);

  // Every issued static IP (held and later issued) names this proxy endpoint instead of the demo's.
  void set_static_ip_proxy(const std::string& host, int port);

  // The demo user keeps only the accounts of these broker types ("dhan", "zerodha" ...).
  void keep_brokers(const std::set<std::string>& broker_types);

 private:
  void install_routes();
  bool play_script(const std::string& path, httplib::Response& res);
  void record(const httplib::Request& req, const std::string& path);
  std::string issue_token(const std::string& email);
  // The e-mail a token was signed for, or "" when its signature or age does not hold.
  std::string verify_token(const std::string& token) const;
  // The signed-in e-mail for the request's bearer token; writes the refusal and returns "" otherwise.
  std::string authorise(const httplib::Request& req, httplib::Response& res);

  LoopbackServer server_;
  bool routes_installed_ = false;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::string session_key_;
  std::set<std::string> signed_out_;
  std::set<std::string> revoked_;
  nlohmann::json metrics_ = nlohmann::json::array();
  nlohmann::json accounts_;
  nlohmann::json release_;
  std::string proxy_host_;
  int proxy_port_ = 0;
};

}  // namespace velmora::fakes
