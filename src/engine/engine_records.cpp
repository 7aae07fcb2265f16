/*
 * Gives a connected account its prices and order adapters, and keeps the tool's settings as one
 * JSON document in the ledger. Prices come from the explicit source when one is set, otherwise
 * from the feed, and the paper adapter's price function leads back into the runtime that owns it.
 * Both adapters are handed out and replaced under the runtime's mutex. Settings cross to_dict on
 * the way to the ledger and from_dict on the way back, with writers holding the lock of the
 * document's key.
 */
#include "engine/engine_records.h"

#include "engine/feed_prices.h"
#include "engine/ledger.h"

namespace velmora::engine {

namespace {

// Paper fills never take an old price, whatever the session: after the close the last tick is a
// closing price, not one the book could fill at.
std::optional<double> recent_price(const AccountRuntime& rt, const marketdata::Contract& c) {
  std::optional<double> p;
  if (rt.prices)
    p = rt.prices->ltp(c.exchange, c.token, STALE_AFTER_S);
  else if (rt.feed)
    p = FeedPrices(rt.feed).ltp(c.exchange, c.token, STALE_AFTER_S);
  // Written as !(p > 0) so that NaN is refused along with zero and negative prices.
  if (!p || !(*p > 0)) return std::nullopt;
  return p;
}

}  // namespace

// Unlike recent_price, this limits the price's age only while the contract's exchange is in
// session.
std::optional<double> AccountRuntime::fresh_price(const marketdata::Contract& contract) const {
  if (prices) return engine::fresh_price(*prices, contract, sessions, clock_now(clock));
  if (feed) return engine::fresh_price(FeedPrices(feed), contract, sessions, clock_now(clock));
  return std::nullopt;
}

PriceFn AccountRuntime::paper_price_fn() {
  // Follows the runtime without keeping it alive; a runtime not held by a shared_ptr must outlive
  // its paper adapter.
  if (auto weak = weak_from_this(); !weak.expired()) {
    // The runtime owns the paper adapter built with this function, so a shared_ptr captured here
    // and kept by the adapter would form a cycle.
    return [weak](const marketdata::Contract& c) -> std::optional<double> {
      if (auto self = weak.lock()) return recent_price(*self, c);
      return std::nullopt;
    };
  }
  return [this](const marketdata::Contract& c) { return recent_price(*this, c); };
}

std::shared_ptr<BrokerAdapter> AccountRuntime::adapter(std::string_view mode) {
  std::lock_guard g(mu_);
  if (mode == "paper") {
    // Made under the lock, so two threads asking first at the same time share one paper adapter.
    if (!paper_adapter) paper_adapter = std::make_shared<PaperAdapter>(paper_price_fn());
    return paper_adapter;
  }
  if (!live_adapter) throw EngineError(SESSION_NOT_READY);
  return live_adapter;
}

// A caller that already took the old adapter keeps it alive through its own shared_ptr; later
// adapter() calls get the new one, or the error after a null.
void AccountRuntime::set_live_adapter(std::shared_ptr<BrokerAdapter> adapter) {
  std::lock_guard g(mu_);
  live_adapter = std::move(adapter);
}

void AccountRuntime::set_paper_adapter(std::shared_ptr<BrokerAdapter> adapter) {
  std::lock_guard g(mu_);
  paper_adapter = std::move(adapter);
}

// ---- AppSettings ----

Json AppSettings::default_risk_state() {
  Json d = Json::object();
  d["live"] = nullptr;
  d["paper"] = nullptr;
  return d;
}

// The key names must match those in from_dict: update() rewrites the document whole, so a field
// handled on one side only, or an unknown stored key, is gone after the next write.
Json AppSettings::to_dict() const {
  Json d = Json::object();
  d["default_account_keys"] = default_account_keys;
  d["default_mode"] = default_mode;
  d["global_settings"] = global_settings.to_dict();
  d["global_risk_state"] = global_risk_state;
  d["auto_exit_state"] = auto_exit_state;
  d["kill_switch_date"] = kill_switch_date;
  d["global_settings_day"] = global_settings_day;
  d["order_placing_in_terminal"] = order_placing_in_terminal;
  d["trade_defaults"] = trade_defaults;
  d["expiry_scopes"] = expiry_scopes;
  d["underlying_expiries"] = underlying_expiries;
  d["strike_label_mode"] = strike_label_mode;
  d["segment"] = segment;
  d["strike_view"] = strike_view;
  return d;
}

AppSettings AppSettings::from_dict(const Json& d) {
  AppSettings s;
  if (!d.is_object()) return s;
  // Present and not null, not an empty text, list or map.
  auto given = [&](const char* key) -> const Json* {
    auto it = d.find(key);
    if (it == d.end() || !json_truthy(*it)) {
      // A numeric 0 or false is a value, not an empty one.
      if (it != d.end() && (it->is_number() || it->is_boolean())) return &*it;
      return nullptr;
    }
    return &*it;
  };
  auto text = [&](const char* key, std::string& field) {
    if (const Json* v = given(key)) field = json_text(*v);
  };
  auto map = [&](const char* key, Json& field) {
    // The stored object replaces the default whole, without merging: a stored risk state holding
    // only "live" comes back without a "paper" key.
    if (const Json* v = given(key); v && v->is_object()) field = *v;
  };
  if (const Json* v = given("default_account_keys"); v && v->is_array())
    for (const auto& k : *v)
      if (k.is_string()) s.default_account_keys.push_back(k.get<std::string>());
  text("default_mode", s.default_mode);
  if (const Json* v = given("global_settings")) s.global_settings = GlobalSettings::from_dict(*v);
  map("global_risk_state", s.global_risk_state);
  map("auto_exit_state", s.auto_exit_state);
  text("kill_switch_date", s.kill_switch_date);
  text("global_settings_day", s.global_settings_day);
  text("order_placing_in_terminal", s.order_placing_in_terminal);
  map("trade_defaults", s.trade_defaults);
  map("expiry_scopes", s.expiry_scopes);
  map("underlying_expiries", s.underlying_expiries);
  text("strike_label_mode", s.strike_label_mode);
  text("segment", s.segment);
  // The cast drops any fraction, so a stored 2.7 becomes 2.
  if (const Json* v = given("strike_view")) s.strike_view = static_cast<std::int64_t>(json_number(*v, 0.0));
  return s;
}

// ---- SettingsStore ----

SettingsStore::SettingsStore(Ledger& ledger, std::string app_id) : ledger_(ledger), key_(key_for(app_id)) {}

// Takes no lock itself, which lets update() call it while holding the key's lock. A stored value
// that is not an object loads as the defaults.
AppSettings SettingsStore::load() const { return AppSettings::from_dict(ledger_.get_kv(key_)); }

AppSettings SettingsStore::update(const std::function<void(AppSettings&)>& change) {
  std::lock_guard g(leg_lock(key_));
  AppSettings s = load();
  // Runs under the lock and before the write, so a change that throws leaves the stored document
  // as it was.
  change(s);
  ledger_.set_kv(key_, s.to_dict());
  return s;
}

// The lock keeps this write from landing between another thread's load and write in update().
// Nothing is merged, so to change single fields use update().
void SettingsStore::save(const AppSettings& settings) {
  std::lock_guard g(leg_lock(key_));
  ledger_.set_kv(key_, settings.to_dict());
}

}  // namespace velmora::engine
