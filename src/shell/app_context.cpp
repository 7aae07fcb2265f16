#include "shell/app_context.h"

#include "base/log.h"
#include "base/paths.h"
#include "base/secret_store.h"
#include "base/state_store.h"
#include "brokers/session_store.h"
#include "marketdata/market_data_hub.h"
#include "platform_api/desktop.h"

#include <nlohmann/json.hpp>

namespace velmora::shell {

using platform_api::BrokerAccount;
using platform_api::LoginResult;
using platform_api::ProxyCredential;

std::shared_ptr<AppContext> AppContext::create(LoginResult result, std::shared_ptr<platform_api::DesktopClient> client,
                                               ContextOptions options) {
  std::filesystem::path dir = options.data_dir.empty() ? base::data_dir() : options.data_dir;
  std::shared_ptr<AppContext> ctx(new AppContext());
  ctx->client_ = client ? std::move(client) : std::make_shared<platform_api::DesktopClient>();
  ctx->utc_now_ = options.utc_clock ? options.utc_clock : UtcClock([] { return base::utc_now(); });
  ctx->secrets_ = std::make_shared<base::SecretStore>(dir / "secrets.bin", options.protector, options.local_clock);
  ctx->sessions_ = std::make_shared<brokers::BrokerSessionStore>(ctx->secrets_, options.local_clock);
  try {
    ctx->sessions_->load_saved(result.broker_accounts);
  } catch (const std::exception& e) {
    VL_ERROR("app", "saved broker sessions not loaded: {}", e.what());
  }
  ctx->state_ = std::make_unique<base::StateStore>(dir / "state.json");
  bool has_token = !result.session_token.empty();
  ctx->login_ = std::move(result);
  if (has_token) ctx->save_session();
  return ctx;
}

AppContext::~AppContext() = default;

LoginResult AppContext::login() const {
  std::lock_guard guard(mutex_);
  return login_;
}

std::vector<BrokerAccount> AppContext::accounts() const {
  std::lock_guard guard(mutex_);
  return login_.broker_accounts;
}

std::set<std::string> AppContext::account_keys() const {
  std::lock_guard guard(mutex_);
  std::set<std::string> keys;
  for (const auto& a : login_.broker_accounts) keys.insert(a.key());
  return keys;
}

std::optional<BrokerAccount> AppContext::account(std::string_view account_key) const {
  std::lock_guard guard(mutex_);
  for (const auto& a : login_.broker_accounts)
    if (a.key() == account_key) return a;
  return std::nullopt;
}

bool AppContext::save_session() {
  nlohmann::json section;
  {
    std::lock_guard guard(mutex_);
    if (signed_out_) return false;
    section = {{"token", login_.session_token},
               {"expires_at", login_.expires_at ? login_.expires_at->iso() : ""},
               {"hard_expires_at", login_.hard_expires_at ? login_.hard_expires_at->iso() : ""},
               {"email", login_.user.email}};
  }
  // A store that cannot be written (full disk, unwritable folder, unusable key) only costs the
  // resume at the next start; the sign-in itself goes on.
  try {
    secrets_->set_platform(section);
  } catch (const std::exception& e) {
    VL_ERROR("app", "platform session not saved ({}); the next start asks for a sign-in", e.what());
    return false;
  }
  return true;
}

bool AppContext::update(LoginResult result) {
  {
    std::lock_guard guard(mutex_);
    // A refresh that answers after sign-out must not bring the signed-out session back.
    if (signed_out_) return false;
    if (result.session_token.empty()) result.session_token = login_.session_token;
    login_ = std::move(result);
  }
  save_session();
  return true;
}

void AppContext::forget_session() {
  {
    std::lock_guard guard(mutex_);
    signed_out_ = true;
    proxies_.clear();
    egress_.clear();
  }
  try {
    secrets_->clear_platform();
  } catch (const std::exception& e) {
    VL_ERROR("app", "saved platform session not cleared: {}", e.what());
  }
}

bool AppContext::signed_out() const {
  std::lock_guard guard(mutex_);
  return signed_out_;
}

void AppContext::set_proxy(std::string_view account_key, std::optional<ProxyCredential> credential) {
  std::lock_guard guard(mutex_);
  if (credential) {
    proxies_.insert_or_assign(std::string(account_key), std::move(*credential));
  } else if (auto it = proxies_.find(account_key); it != proxies_.end()) {
    proxies_.erase(it);
  }
}

std::optional<ProxyCredential> AppContext::proxy(std::string_view account_key) {
  auto now = utc_now_();
  std::lock_guard guard(mutex_);
  auto it = proxies_.find(account_key);
  if (it == proxies_.end()) return std::nullopt;
  if (it->second.stale(now)) {
    VL_INFO("broker", "proxy: credential for {} past its re-fetch time", account_key);
    proxies_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void AppContext::set_egress(std::string_view account_key, std::optional<std::string> address) {
  std::lock_guard guard(mutex_);
  egress_.insert_or_assign(std::string(account_key), std::move(address));
}

void AppContext::remove_egress(std::string_view account_key) {
  std::lock_guard guard(mutex_);
  if (auto it = egress_.find(account_key); it != egress_.end()) egress_.erase(it);
}

std::map<std::string, std::optional<std::string>> AppContext::egress() const {
  std::lock_guard guard(mutex_);
  return {egress_.begin(), egress_.end()};
}

std::shared_ptr<marketdata::MarketDataHub> AppContext::hub() const {
  std::lock_guard guard(mutex_);
  return hub_;
}

void AppContext::set_hub(std::shared_ptr<marketdata::MarketDataHub> hub) {
  std::lock_guard guard(mutex_);
  hub_ = std::move(hub);
}

std::shared_ptr<marketdata::MarketDataHub> AppContext::hub_or_create() {
  std::lock_guard guard(mutex_);
  // The hub's constructor takes no other lock and opens nothing, so this lock stays a leaf.
  if (!hub_) hub_ = std::make_shared<marketdata::MarketDataHub>();
  return hub_;
}

std::shared_ptr<runtime::DiscretionaryAppService> AppContext::service(std::string_view app_id) const {
  std::lock_guard guard(mutex_);
  auto it = services_.find(app_id);
  return it == services_.end() ? nullptr : it->second;
}

void AppContext::set_service(std::string_view app_id, std::shared_ptr<runtime::DiscretionaryAppService> service) {
  std::lock_guard guard(mutex_);
  services_.insert_or_assign(std::string(app_id), std::move(service));
}

std::map<std::string, std::shared_ptr<runtime::DiscretionaryAppService>> AppContext::services() const {
  std::lock_guard guard(mutex_);
  return {services_.begin(), services_.end()};
}

SavedSession saved_session(std::shared_ptr<base::SecretStore> store, UtcClock now) {
  if (!store) store = std::make_shared<base::SecretStore>(base::secrets_path());
  const base::UtcTime current = now ? now() : base::utc_now();
  nlohmann::json section = store->get_platform();
  auto text = [&](const char* name) {
    auto it = section.find(name);
    return it != section.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  SavedSession saved{text("token"), text("expires_at"), text("hard_expires_at"), text("email")};
  if (saved.token.empty()) return {};
  for (auto [name, value] :
       {std::pair{"expires_at", &saved.expires_at}, std::pair{"hard_expires_at", &saved.hard_expires_at}}) {
    if (value->empty()) continue;
    auto when = base::parse_iso_time(*value);
    if (when && when->utc <= current) {
      VL_INFO("app", "saved session past {}", name);
      return {};
    }
  }
  return saved;
}

}  // namespace velmora::shell
