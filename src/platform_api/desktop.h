#pragma once

// The program's one client of the platform's desktop API: sign-in, bootstrap (also the session
// keep-alive), sign-out, an account's static-IP state and the daily order counts. Every failure is
// a PlatformError whose text the screens show unchanged.

#include "platform_api/models.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora::base {
class HttpSession;
}

namespace velmora::platform_api {

inline constexpr std::array<std::string_view, 9> SUPPORTED_BROKERS = {
    "AliceBlue", "AngelOne", "Dhan", "Zerodha", "Finvasia", "Upstox", "Kotak", "Groww", "Firstock"};
inline constexpr std::array<std::string_view, 3> SESSION_CODES = {"SESSION_EXPIRED", "SESSION_INVALID",
                                                                  "SESSION_REVOKED"};
inline constexpr int STATIC_IP_TIMEOUT_S = 45;

inline constexpr const char* NETWORK_ERROR_TEXT = "Cannot reach the Velmora server. Check your internet connection.";

bool is_supported_broker(std::string_view broker);

class DesktopClient {
 public:
  using SessionLost = std::function<void(const std::string& message)>;

  // An empty base means the configured API base; no session means a new one of our own. The
  // session must not take proxies from the environment or a thread's route.
  explicit DesktopClient(std::string base = {}, std::shared_ptr<base::HttpSession> http = nullptr,
                         std::string installation_id = {}, std::string device_name = {});
  ~DesktopClient();
  DesktopClient(const DesktopClient&) = delete;
  DesktopClient& operator=(const DesktopClient&) = delete;

  LoginResult login(std::string_view email, std::string_view password);
  LoginResult bootstrap();
  // Never throws a PlatformError; the token it was sent with is cleared whatever happened.
  void logout();
  // purpose: "request", "connect" or "refresh"; anything else throws std::invalid_argument.
  StaticIp static_ip(std::string_view platform_id, std::string_view purpose = "refresh");
  // rows: a JSON array. No rows: no request and an empty map.
  nlohmann::json post_metrics(std::string_view product_code, const nlohmann::json& rows);
  // Asks the platform its lightest question (the bootstrap, which also keeps the session alive)
  // only to learn whether it answers, and returns `online()` afterwards. Blocks up to the request
  // timeout; never throws.
  bool check_online();

  std::string token() const;
  void set_token(std::string token);
  // False once a call got no reply at all (no network, refused, timed out); true again after any
  // reply, whatever its status, and true before the first call. Read from any thread.
  bool online() const { return online_.load(); }
  // Called from the thread whose call found the session gone, after the token was cleared.
  void set_on_session_lost(SessionLost callback);

  const std::string& base() const { return base_; }
  const std::string& installation_id() const { return installation_id_; }
  const std::string& device_name() const { return device_name_; }

 private:
  struct Reply;
  Reply request(const char* method, std::string_view path, const nlohmann::json* body, bool authorise, int timeout_s);
  // Clears the token only when it is still the non-empty `sent`, so a late reply never signs out a
  // newer sign-in. True when it cleared.
  bool clear_token_if(const std::string& sent);

  std::string base_;
  std::shared_ptr<base::HttpSession> http_;
  std::string installation_id_;
  std::string device_name_;

  std::atomic<bool> online_{true};
  mutable std::mutex mutex_;  // guards token_ and on_session_lost_
  std::string token_;
  SessionLost on_session_lost_;
};

// The client start-up builds; an empty installation id or device name is filled in from this
// machine's.
std::shared_ptr<DesktopClient> make_client(std::string installation_id = {}, std::string device_name = {});

}  // namespace velmora::platform_api
