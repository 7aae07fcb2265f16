#pragma once

// Everything a page, a launcher or a tool service needs after sign-in, in one object: the latest
// sign-in result, the platform client, the local stores, the day's broker sessions, and two maps
// that live only in memory (static-IP proxy credentials and verified egress addresses).
// One context per sign-in.

#include "base/iso_time.h"
#include "platform_api/models.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {
class SecretStore;
class StateStore;
}  // namespace velmora::base
namespace velmora::platform {
class DataProtector;
}
namespace velmora::platform_api {
class DesktopClient;
}
namespace velmora::brokers {
class BrokerSessionStore;
}
namespace velmora::marketdata {
class MarketDataHub;
}
namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::shell {

using UtcClock = std::function<base::UtcTime()>;

// Where the context keeps its files and what it reads the time from; defaults are the data folder,
// this OS user's protector and the machine's clocks.
struct ContextOptions {
  std::filesystem::path data_dir;
  std::shared_ptr<platform::DataProtector> protector;
  std::function<base::LocalTime()> local_clock;
  UtcClock utc_clock;
};

// The saved platform session; an empty token means there is none to resume.
struct SavedSession {
  std::string token;
  std::string expires_at;
  std::string hard_expires_at;
  std::string email;

  bool empty() const { return token.empty(); }
};

class AppContext {
 public:
  // Opens the stores, loads today's broker sessions of the result's accounts and saves the platform
  // session when the result carries a token. No client: a new default one.
  static std::shared_ptr<AppContext> create(platform_api::LoginResult result,
                                            std::shared_ptr<platform_api::DesktopClient> client = nullptr,
                                            ContextOptions options = {});
  ~AppContext();

  platform_api::LoginResult login() const;
  std::vector<platform_api::BrokerAccount> accounts() const;
  // A new set on every call: a bootstrap may have changed the accounts.
  std::set<std::string> account_keys() const;
  std::optional<platform_api::BrokerAccount> account(std::string_view account_key) const;

  // Writes the platform section of the secret store: token, expiries and e-mail, never a password.
  // False when nothing was written (signed out, or the store could not be written; that is logged).
  bool save_session();
  // Adopts a fresh bootstrap result; one without a token keeps the current token. After
  // forget_session it changes nothing and answers false.
  bool update(platform_api::LoginResult result);
  // Sign-out or a lost platform session: the saved token and both memory maps go, and the context
  // adopts no later refresh. Never throws: a store that cannot be written is logged.
  void forget_session();
  bool signed_out() const;

  // Static-IP proxy credentials, memory only. No credential removes the account's entry.
  void set_proxy(std::string_view account_key, std::optional<platform_api::ProxyCredential> credential);
  // The account's credential; one past its re-fetch time is dropped and reported as absent.
  std::optional<platform_api::ProxyCredential> proxy(std::string_view account_key);

  // The public address proven for a tunnelled account; nullopt records a check that went unanswered.
  void set_egress(std::string_view account_key, std::optional<std::string> address);
  void remove_egress(std::string_view account_key);
  std::map<std::string, std::optional<std::string>> egress() const;

  std::shared_ptr<marketdata::MarketDataHub> hub() const;
  void set_hub(std::shared_ptr<marketdata::MarketDataHub> hub);
  // The held hub, or a new one stored in the same locked step: two tools opened at once share one.
  std::shared_ptr<marketdata::MarketDataHub> hub_or_create();
  std::shared_ptr<runtime::DiscretionaryAppService> service(std::string_view app_id) const;
  void set_service(std::string_view app_id, std::shared_ptr<runtime::DiscretionaryAppService> service);
  std::map<std::string, std::shared_ptr<runtime::DiscretionaryAppService>> services() const;

  const std::shared_ptr<platform_api::DesktopClient>& client() const { return client_; }
  const std::shared_ptr<base::SecretStore>& secrets() const { return secrets_; }
  // GUI thread only, like the state store itself.
  base::StateStore& state() const { return *state_; }
  const std::shared_ptr<brokers::BrokerSessionStore>& sessions() const { return sessions_; }

 private:
  AppContext() = default;

  std::shared_ptr<platform_api::DesktopClient> client_;
  std::shared_ptr<base::SecretStore> secrets_;
  std::unique_ptr<base::StateStore> state_;
  std::shared_ptr<brokers::BrokerSessionStore> sessions_;
  UtcClock utc_now_;

  // Guards everything below: the GUI thread, connect workers and tool threads all use them.
  mutable std::mutex mutex_;
  platform_api::LoginResult login_;
  std::map<std::string, platform_api::ProxyCredential, std::less<>> proxies_;
  std::map<std::string, std::optional<std::string>, std::less<>> egress_;
  std::shared_ptr<marketdata::MarketDataHub> hub_;
  std::map<std::string, std::shared_ptr<runtime::DiscretionaryAppService>, std::less<>> services_;
  bool signed_out_ = false;
};

// The saved platform session when it may be resumed: a token, and neither expiry reached. No store:
// a new one over secrets.bin in the data folder.
SavedSession saved_session(std::shared_ptr<base::SecretStore> store = nullptr, UtcClock now = nullptr);

}  // namespace velmora::shell
