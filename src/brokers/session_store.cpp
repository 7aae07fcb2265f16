/*
 * Keeps broker sessions as key and pointer pairs in a vector whose order is the order of
 * connection, and copies changes to the secret store. load_saved fills it from disk, put adds new
 * logins, and expired sessions are dropped when get comes across them. The mutex is not recursive,
 * so a method holding it must not call another that locks.
 */
#include "brokers/session_store.h"

#include "base/log.h"
#include "base/secret_store.h"
#include "platform_api/models.h"

#include <algorithm>

namespace velmora::brokers {

BrokerSessionStore::BrokerSessionStore(std::shared_ptr<base::SecretStore> secrets, Clock now)
    : secrets_(std::move(secrets)), now_(now ? std::move(now) : Clock([] { return base::local_now(); })) {}

void BrokerSessionStore::load_saved(const std::vector<platform_api::BrokerAccount>& accounts) {
  for (const auto& account : accounts) {
    const std::string key = account.key();
    nlohmann::json record = secrets_->get_session(key);  // expired records are dropped by the store
    if (record.is_null()) continue;
    SessionPtr session;
    try {
      session = std::make_shared<const BrokerSession>(BrokerSession::from_dict(record));
    } catch (const std::exception& e) {
      // One unreadable record costs that account its saved session and nothing more: it is cleared
      // and the loop goes on.
      VL_WARN("broker", "saved session of {} unreadable ({}); removed", key, e.what());
      secrets_->clear_session(key);
      continue;
    }
    if (!session->is_valid(now_())) continue;
    std::lock_guard guard(mutex_);
    auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.first == key; });
    if (it != sessions_.end())
      it->second = session;
    else
      sessions_.emplace_back(key, session);
  }
}

void BrokerSessionStore::put(SessionPtr session) {
  if (!session) return;
  std::lock_guard guard(mutex_);
  const std::string& key = session->account_key;
  // The store is written before memory changes, so if the write throws, the earlier session is
  // still in place.
  secrets_->set_session(key, session->to_dict());
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.first == key; });
  // Erasing and appending, instead of overwriting, moves a renewed account to the end of the order
  // that connected returns.
  if (it != sessions_.end()) sessions_.erase(it);
  sessions_.emplace_back(key, std::move(session));
}

BrokerSessionStore::SessionPtr BrokerSessionStore::get(std::string_view account_key) {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.first == account_key; });
  if (it == sessions_.end()) return nullptr;
  if (it->second->is_valid(now_())) return it->second;
  // The key is copied because erase destroys the pair that holds it.
  std::string key = it->first;
  sessions_.erase(it);
  secrets_->clear_session(key);
  return nullptr;
}

void BrokerSessionStore::remove(std::string_view account_key) {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.first == account_key; });
  if (it != sessions_.end()) sessions_.erase(it);
  secrets_->clear_session(account_key);  // writes only when the file holds a record
}

bool BrokerSessionStore::remove_if(std::string_view account_key, const SessionPtr& expected) {
  std::lock_guard guard(mutex_);
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& p) { return p.first == account_key; });
  // Compares pointers, not contents: if a new login has replaced the object meanwhile, the newer
  // session survives and the answer is false.
  if (it == sessions_.end() || !expected || it->second != expected) return false;
  sessions_.erase(it);
  try {
    // The session has already left memory, so a failing store is logged and the result is still
    // true.
    secrets_->clear_session(account_key);
  } catch (const std::exception& e) {
    VL_ERROR("broker", "session of {} removed, but not from secrets.bin: {}", account_key, e.what());
  }
  return true;
}

std::vector<BrokerSessionStore::SessionPtr> BrokerSessionStore::connected() {
  std::vector<std::string> keys;
  {
    // The lock covers just the copying of keys, since get takes it again. A session removed in
    // between comes back null and is skipped.
    std::lock_guard guard(mutex_);
    for (const auto& [key, session] : sessions_) keys.push_back(key);
  }
  std::vector<SessionPtr> out;
  for (const auto& key : keys)
    if (auto session = get(key)) out.push_back(std::move(session));
  return out;
}

}  // namespace velmora::brokers
