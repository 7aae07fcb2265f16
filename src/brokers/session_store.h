#pragma once

// The broker sessions of the current sign-in, in memory and mirrored into the secret store so that
// a restart on the same day reuses them without a new login.

#include "brokers/broker_session.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::base {
class SecretStore;
}
namespace velmora::platform_api {
struct BrokerAccount;
}

namespace velmora::brokers {

class BrokerSessionStore {
 public:
  using Clock = std::function<base::LocalTime()>;
  // Sessions are shared read-only: a new login replaces the object, so identity tells whether a
  // session someone proved is still the one in the store.
  using SessionPtr = std::shared_ptr<const BrokerSession>;

  explicit BrokerSessionStore(std::shared_ptr<base::SecretStore> secrets, Clock now = nullptr);

  // Loads the still-valid stored session of each account; unreadable records are dropped.
  void load_saved(const std::vector<platform_api::BrokerAccount>& accounts);
  // Stores the session under its account key, replacing any earlier one, in memory and on disk.
  void put(SessionPtr session);
  // The account's session, or null when there is none or it has expired (an expired one is removed).
  SessionPtr get(std::string_view account_key);
  void remove(std::string_view account_key);
  // Removes the account's session only when it is still `expected` (one look and one removal under
  // one lock); true when it went.
  bool remove_if(std::string_view account_key, const SessionPtr& expected);
  // The valid sessions in the order they were put.
  std::vector<SessionPtr> connected();

 private:
  std::shared_ptr<base::SecretStore> secrets_;
  Clock now_;
  std::mutex mutex_;  // guards sessions_
  std::vector<std::pair<std::string, SessionPtr>> sessions_;
};

}  // namespace velmora::brokers
