#pragma once

// What the sign-in window does, without the window: Connect (platform sign-in, account list,
// preselection, upgrade offer), choosing an account (its settings file and credential rows) and
// Submit (static-IP proof, the day's files, the broker login, the price stream, the book, the
// wait for spot prices). Connect and Submit block and run on workers; the window shows results.

#include "base/egress.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/deployment.h"
#include "standalone/engine/sign_in.h"
#include "standalone/engine/static_ip.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::base {
class HttpSession;
}

namespace velmora::standalone {

class AccountFiles;
class PriceStream;
class PriceFeed;
class Scalper;

inline constexpr int SPOT_WAIT_TRIES = 20;
inline constexpr const char* BOOK_IN_USE_TEXT = "This account is open in another Pintrel";

struct ConnectResult {
  SignInResult::Kind kind = SignInResult::Kind::unreachable;
  std::string message;  // for the message line; empty: nothing shown
  std::vector<BrokerAccount> accounts;
  std::optional<std::size_t> preselect;
  std::optional<std::string> upgrade_version;  // newer than this program's
  std::string upgrade_link;
};

struct CredentialRow {
  std::string label;  // title case
  std::string key;
  std::string value;
  bool read_only = false;  // "User ID"
};

struct AccountView {
  BrokerAccount account;
  bool static_ip_row = false;
  bool static_ip_ticked = false;
  std::optional<std::string> ip;  // fills the address field when saved
  std::string port;
  std::vector<CredentialRow> rows;
  bool paper = false;
};

struct SubmitInput {
  std::vector<std::pair<std::string, std::string>> fields;  // key -> text as typed
  bool paper_selected = false;
  bool terms_ticked = true;
  bool static_ip_ticked = false;
  std::string ip, port;
  // The step under way ("Generating Access Token", "Getting Live Market Feed"); on the worker.
  std::function<void(const std::string&)> progress;
};

struct SubmitResult {
  bool ok = false;
  std::string message;
  bool spot_prices = false;  // all four spot prices arrived before the window closed
};

// "USER ID" -> "User Id", "api_key" -> "Api Key".
std::string title_case(std::string_view text);

class SignInFlow {
 public:
  struct Deps {
    // Downloads and builds the day's files of the broker; throws when the folder cannot be made.
    std::function<void(const std::string& broker)> save_instruments;
    BrokerLoginDeps login;  // its start_feed is replaced by the flow's own
    // The price feed of the session (production: make_price_feed).
    std::function<std::unique_ptr<PriceFeed>(const std::string& broker, const nlohmann::json& headers)> make_feed;
    std::function<void(std::chrono::milliseconds)> pause;  // a real sleep when empty
    EchoTimeouts echo_timeouts{};
  };

  SignInFlow(Scalper& s, Deployment deployment, AccountFiles& files, Deps deps);
  ~SignInFlow();
  SignInFlow(const SignInFlow&) = delete;
  SignInFlow& operator=(const SignInFlow&) = delete;

  // The last sign-in's e-mail and password for the two fields (empty when none).
  std::pair<std::string, std::string> remembered();
  ConnectResult connect(const std::string& email, const std::string& password);
  AccountView choose(const BrokerAccount& account);
  // Counts the attempt; blocks.
  SubmitResult submit(const SubmitInput& input);

  int attempts() const { return attempts_; }
  const Reply& creds() const { return creds_; }
  bool paper() const { return paper_; }
  std::shared_ptr<LegacyBroker> api() const { return api_; }
  nlohmann::json headers() const { return headers_; }
  PriceStream* stream() { return stream_.get(); }
  std::shared_ptr<const MarketTables> market() const { return market_; }
  const std::optional<base::egress::ProxyRoute>& route() const { return route_; }

 private:
  void pause(std::chrono::milliseconds d);
  bool spot_prices_in() const;

  Scalper& s_;
  Deployment deployment_;
  AccountFiles& files_;
  Deps deps_;
  std::unique_ptr<PlatformClient> platform_;
  std::unique_ptr<base::HttpSession> echo_session_;
  Reply creds_ = Reply::object();
  std::optional<BrokerAccount> chosen_;
  nlohmann::json curr_creds_ = nlohmann::json::object();
  std::optional<base::egress::ProxyRoute> route_;
  std::atomic<int> attempts_{0};
  bool paper_ = true;
  std::shared_ptr<LegacyBroker> api_;
  nlohmann::json headers_;
  std::shared_ptr<const MarketTables> market_;
  std::unique_ptr<PriceStream> stream_;
};

}  // namespace velmora::standalone
