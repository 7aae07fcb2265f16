#pragma once

// Logs a Zerodha account in to Kite Connect for the day, the way a browser would but without one:
// the broker's login endpoints with the user id, password and a TOTP code, the finish chain
// followed by hand to a request token, then the checksum exchange. Only a login that produced no
// request token falls back to the hosted login in a hidden browser; a refused password or TOTP is
// never submitted again.

#include "base/totp.h"
#include "brokers/browser/hidden_login.h"
#include "brokers/registry.h"
#include "brokers/zerodha/kite_hosts.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace velmora::base {
class HttpSession;
}

namespace velmora::brokers::zerodha {

inline constexpr double KITE_LOGIN_TIMEOUT_S = 20.0;
inline constexpr int KITE_FINISH_HOPS = 8;

struct KiteLoginOptions {
  KiteHosts hosts = default_kite_hosts();
  std::string callback_url;  // the registered redirect; redirect_url("Zerodha") when empty
  // The hidden-browser fallback; browser::hidden_login when empty.
  std::function<std::string(const browser::HiddenLogin&)> hidden_login;
  const base::TotpClock* totp_clock = nullptr;
  std::string ca_file;  // extra trust anchors for the login's sessions (loopback TLS)
};

struct KiteCredentials {
  std::string user;
  std::string password;
  std::string api_key;
  std::string secret;
  std::string totp_key;
};

// The HTTP login: the session headers. `typed` receives every TOTP code submitted.
nlohmann::json login(const KiteCredentials& c, const KiteLoginOptions& options = {},
                     base::HttpSession* session = nullptr, std::vector<std::string>* typed = nullptr);
// The checksum exchange of a request token on `session`.
nlohmann::json _exchange_session(const KiteCredentials& c, const std::string& request_token, base::HttpSession& session,
                                 const KiteLoginOptions& options);
// The hosted login in a hidden browser, never typing a code of `typed`.
nlohmann::json browser_login(const KiteCredentials& c, std::vector<std::string>& typed,
                             const KiteLoginOptions& options = {});
// The HTTP login, falling back to the hidden browser only when it produced no request token.
nlohmann::json auto_login(const KiteCredentials& c, const KiteLoginOptions& options = {});
// What Connect calls: Id, Pass, API, Secret and TOTP of the registry's keyword arguments.
nlohmann::json login_kwargs(const LoginKwargs& kwargs, const KiteLoginOptions& options = {});

}  // namespace velmora::brokers::zerodha
