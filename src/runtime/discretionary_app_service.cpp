#include "runtime/discretionary_app_service.h"

#include "analytics/housekeeping.h"
#include "analytics/metrics.h"
#include "analytics/store.h"
#include "automation/service.h"
#include "base/activity_log.h"
#include "base/log.h"
#include "base/paths.h"
#include "brokers/background.h"
#include "brokers/registry.h"
#include "engine/activity.h"
#include "engine/broker_adapter.h"
#include "engine/ledger.h"
#include "engine/leg_book.h"
#include "engine/order_marks.h"
#include "engine/runtime_engine.h"
#include "marketdata/market_data_hub.h"
#include "marketdata/vocabulary.h"
#include "platform_api/desktop.h"
#include "runtime/automation_actions.h"
#include "runtime/event_diary.h"
#include "runtime/position_differences.h"
#include "runtime/settings_writes.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "runtime/tunnel_gate.h"

#include <pthread.h>

#include <algorithm>

namespace velmora::runtime {

using brokers::BrokerSession;
using platform_api::BrokerAccount;

// Where the feeds' ticks go. Shared with the listeners the feeds hold, so a tick that arrives while
// the service is being destroyed finds the sink closed instead of a destroyed service.
struct DiscretionaryAppService::TickSink {
  std::atomic<int> in_flight{0};
  std::atomic<bool> open{true};
  std::function<void()> mark;  // set before the first listener is added

  void on_tick() {
    in_flight.fetch_add(1);
    if (open.load() && mark) mark();
    in_flight.fetch_sub(1);
  }
  void close() {
    open.store(false);
    while (in_flight.load() > 0) std::this_thread::yield();
  }
};

namespace {

std::string account_name(const BrokerAccount& account) {
  return brokers::broker_name(account.broker) + " " + account.client_id;
}

bool supported(const std::string& broker) {
  return std::find(platform_api::SUPPORTED_BROKERS.begin(), platform_api::SUPPORTED_BROKERS.end(), broker) !=
         platform_api::SUPPORTED_BROKERS.end();
}

QString q(const std::string& s) { return QString::fromStdString(s); }

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double sleep_after_round(double round_s) { return std::max(MIN_SLEEP_S, ROUND_S - round_s); }

const std::vector<std::string>& DiscretionaryAppService::wendrel_underlyings() {
  static const std::vector<std::string> list(std::begin(marketdata::WENDREL_UNDERLYINGS),
                                             std::end(marketdata::WENDREL_UNDERLYINGS));
  return list;
}

DiscretionaryAppService::DiscretionaryAppService(ToolContext ctx, ServiceHooks hooks, QObject* parent)
    : DiscretionaryAppService(APP_TYPE, std::move(ctx), std::move(hooks), parent) {}

DiscretionaryAppService::DiscretionaryAppService(std::string app_type, ToolContext ctx, ServiceHooks hooks,
                                                 QObject* parent)
    : QObject(parent), app_type_(std::move(app_type)), ctx_(std::move(ctx)), hooks_(std::move(hooks)) {
  build();
}

void DiscretionaryAppService::build() {
  sink_ = std::make_shared<TickSink>();
  threads_ = std::make_unique<brokers::BackgroundThreads>();
  if (!hooks_.monotonic) hooks_.monotonic = steady_seconds;
  // The engine's own pass, flip and protective-order setting unless a test stands in for them.
  if (!hooks_.pass) hooks_.pass = [](engine::RuntimeEngine& e) { e.tick(); };
  if (!hooks_.flip)
    hooks_.flip = [](engine::RuntimeEngine& e, const std::string& id, const std::string& what, bool confirmed) {
      return e.flip(id, what, 0.0, confirmed);
    };
  if (!hooks_.set_terminal_mode)
    hooks_.set_terminal_mode = [](engine::RuntimeEngine& e, const std::string& v) { return e.set_terminal_mode(v); };
  if (!ctx_.diary) ctx_.diary = &base::activity_log();

  // 1. The sign-in's one hub, shared with the other tool.
  hub_ = ctx_.hub ? ctx_.hub() : nullptr;
  if (!hub_) hub_ = std::make_shared<marketdata::MarketDataHub>();

  // 2. The engine over the shared ledger, scoped to the signed-in user's accounts on every read.
  engine::Ledger::ScopeFn scope;
  if (ctx_.account_keys) {
    scope = [keys = ctx_.account_keys]() -> std::optional<std::vector<std::string>> {
      auto set = keys();
      return std::vector<std::string>(set.begin(), set.end());
    };
  }
  const auto path = ctx_.ledger_path.empty() ? base::ledger_path() : ctx_.ledger_path;
  ledger_ = std::make_unique<engine::Ledger>(path, std::move(scope), ctx_.clock);
  std::optional<engine::Json> sessions;
  if (!ctx_.market_sessions.empty()) {
    sessions = engine::Json::object();
    for (const auto& [k, v] : ctx_.market_sessions) (*sessions)[k] = v;
  }
  engine_ = std::make_unique<engine::RuntimeEngine>(app_type_, *ledger_, sessions, ctx_.clock);

  settings_ = std::make_unique<SettingsWrites>(
      *engine_, [this](const std::string& why) { raise_notice("error", "Not saved", why); });

  // 3. A paper entry on a registered account never needs a live adapter.
  engine_->paper_without_connection = true;

  // 4. Events to the screens, then to the diary.
  diary_writer_ = std::make_unique<EventDiary>(
      app_type_, *ledger_, ctx_.diary, [this] { return mode(); }, ctx_.clock);
  engine_->add_listener(
      [this](const std::string& action, const std::string& trade_id) { emit_changed(action, trade_id); });
  engine_->add_listener(
      [this](const std::string& action, const std::string& trade_id) { _log_engine_event(action, trade_id); });
  engine_->add_fill_listener([this](const engine::FillNote& fill) { diary_writer_->on_fill(fill); });
  // A leg's event (an order taken, filled or cancelled) moves the broker's margin: every cached
  // figure is out of date and the next margin read asks the broker.
  engine_->add_listener([](const std::string& action, const std::string& trade_id) {
    if (!trade_id.empty() && action != "tick") engine::margins_moved();
  });
  engine_->add_fill_listener([](const engine::FillNote&) { engine::margins_moved(); });

  // 5. The market and row reads, on the same primary account and book as the orders.
  ToolAccess access{*engine_, [this] { return _primary(); }, [this] { return selected_keys(); },
                    [this] { return mode(); }, [this] { return registered_keys(); }};
  market_ = std::make_unique<ToolMarket>(access);
  rows_ = std::make_unique<ToolRows>(access);
  set_chain_dirty_target([m = market_.get()] { m->mark_chain_dirty(); });

  // 6. The tool's automation, once the engine's listeners and the diary are in place.
  build_automation();
}

void DiscretionaryAppService::build_automation() {
  automation_actions_ = std::make_unique<EngineAutomationActions>(
      *engine_, *market_,
      [this](const std::string& level, const std::string& title, const std::string& message) {
        raise_notice(level, title, message);
      },
      [this](const std::string& text) {
        const std::string book = mode();
        ctx_.diary->record(app_type_, text, "automation", std::optional<std::string_view>(book));
      });
  // Its boot recovery runs in here, before any listener exists: a rule a restart caught firing is
  // cancelled on the rule itself, without a toast.
  automation_ = std::make_unique<automation::AutomationService>(*automation_actions_, app_type_);
  automation_->add_notice_listener();
  automation_->add_listener(
      [this](const std::string&, const std::string&, const std::string&) { emit_changed("automation"); });
}

DiscretionaryAppService::~DiscretionaryAppService() {
  // What the trader typed last is written while everything it touches is still whole.
  settings_->close();
  std::vector<std::shared_ptr<Loop>> loops;
  {
    std::lock_guard lk(loop_mu_);
    shutdown_ = true;
    if (loop_) loops.push_back(loop_);
    loops.insert(loops.end(), finishing_.begin(), finishing_.end());
    for (auto& l : loops) l->stop.store(true);
  }
  loop_cv_.notify_all();
  for (auto& l : loops)
    if (l->thread.joinable()) l->thread.join();
  // No round judges any more. The fire in hand finishes; one not started stays `firing` for the next
  // start's boot recovery. Both go before the engine and the market they fire through.
  automation_.reset();
  automation_actions_.reset();
  // Adoptions and tunnel restores finish what they began (a master build included) before the
  // engine and the ledger they use go.
  threads_->stop_and_join();
  {
    std::lock_guard g(analytics_mu_);
    if (housekeeping_) housekeeping_->join();
  }
  try {
    engine_->stop();
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: engine stop on close failed: {}", app_type_, e.what());
  }
  sink_->close();
  std::lock_guard g(feeds_mu_);
  for (auto& [weak, id] : listeners_)
    if (auto feed = weak.lock()) feed->remove_listener(id);
  listeners_.clear();
}

engine::AppSettings DiscretionaryAppService::stored_settings() const { return settings_->read(); }

void DiscretionaryAppService::write_settings(const std::function<void(engine::AppSettings&)>& change) {
  settings_->write(change);
}

void DiscretionaryAppService::type_setting(const std::string& slot,
                                           std::function<void(engine::AppSettings&)> change) {
  settings_->type(slot, std::move(change));
}

void DiscretionaryAppService::save_typed_settings() noexcept { settings_->close(); }

bool DiscretionaryAppService::flush_typed_settings() { return settings_->flush(); }

void DiscretionaryAppService::emit_changed(const std::string& action, const std::string& trade_id) {
  Q_EMIT changed(q(action), q(trade_id));
}

void DiscretionaryAppService::raise_notice(const std::string& level, const std::string& title,
                                           const std::string& message, const std::string& leg) {
  Q_EMIT notice(q(level), q(title), q(message), q(leg));
}

std::shared_ptr<std::mutex> DiscretionaryAppService::key_lock(const std::string& key) {
  std::lock_guard g(key_locks_mu_);
  auto& m = key_locks_[key];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void DiscretionaryAppService::set_chain_dirty_target(std::function<void()> mark) { sink_->mark = std::move(mark); }

// ---- mode and accounts ----

std::string DiscretionaryAppService::mode() const {
  return stored_settings().default_mode == "live" ? "live" : "paper";
}

void DiscretionaryAppService::set_mode(const std::string& wanted) {
  const std::string book = wanted == "live" ? "live" : "paper";
  write_settings([&](engine::AppSettings& s) { s.default_mode = book; });
  emit_changed("mode");
}

std::vector<std::string> DiscretionaryAppService::saved_account_keys() const {
  return stored_settings().default_account_keys;
}

std::vector<std::string> DiscretionaryAppService::selected_keys() const {
  const auto accounts = engine_->accounts();
  std::vector<std::string> out;
  for (const auto& key : saved_account_keys())
    if (accounts.count(key) && std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  return out;
}

void DiscretionaryAppService::set_selected_keys(const std::vector<std::string>& keys) {
  write_settings([&](engine::AppSettings& s) { s.default_account_keys = keys; });
  // The first ticked account is the one whose master and feed the tool reads.
  market_->follow_primary();
  emit_changed("accounts");
}

std::vector<std::string> DiscretionaryAppService::registered_keys() const {
  const auto accounts = engine_->accounts();
  std::vector<std::string> out;
  {
    std::lock_guard g(order_mu_);
    for (const auto& key : order_)
      if (accounts.count(key)) out.push_back(key);
  }
  // A runtime registered past this service (none is today) still counts, after the known ones.
  for (const auto& [key, rt] : accounts)
    if (std::find(out.begin(), out.end(), key) == out.end()) out.push_back(key);
  return out;
}

const std::vector<std::string>& OrderScope::accounts() const {
  if (keys.empty()) throw engine::EngineError(refusal.empty() ? engine::NO_ACCOUNTS : refusal);
  return keys;
}

std::vector<std::string> DiscretionaryAppService::order_account_keys() const { return order_scope().accounts(); }

OrderScope DiscretionaryAppService::order_scope() const {
  // One read of the settings: the book and the ticked accounts as they stood together.
  const engine::AppSettings settings = stored_settings();
  OrderScope out;
  out.book = settings.default_mode == "live" ? "live" : "paper";
  out.keys = settings.default_account_keys;
  if (out.keys.empty() && out.book == "paper") out.keys = registered_keys();
  if (out.keys.empty()) out.refusal = engine::NO_ACCOUNTS;
  return out;
}

std::shared_ptr<engine::AccountRuntime> DiscretionaryAppService::_primary() const {
  const auto selected = selected_keys();
  if (!selected.empty()) return engine_->account(selected.front());
  const auto keys = registered_keys();
  return keys.empty() ? nullptr : engine_->account(keys.front());
}

std::vector<std::pair<BrokerAccount, brokers::BrokerSessionStore::SessionPtr>>
DiscretionaryAppService::connected_sessions() const {
  std::vector<std::pair<BrokerAccount, brokers::BrokerSessionStore::SessionPtr>> out;
  if (!ctx_.sessions || !ctx_.accounts) return out;
  const auto accounts = ctx_.accounts();
  for (const auto& session : ctx_.sessions->connected()) {
    if (!session) continue;
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const BrokerAccount& a) { return a.key() == session->account_key; });
    if (it == accounts.end() || !supported(it->broker)) continue;
    out.emplace_back(*it, session);
  }
  return out;
}

std::vector<std::string> DiscretionaryAppService::sync_accounts() {
  engine_->paper_without_connection = true;
  std::set<std::string> live;
  for (const auto& [account, session] : connected_sessions()) live.insert(account.key());
  for (const auto& key : registered_keys()) {
    if (live.count(key)) continue;
    auto lock = key_lock(key);
    std::lock_guard serial(*lock);
    engine_->unregister_account(key);
    hub_->drop_feed(key);
    forget_key(key);
    VL_INFO("app", "accounts: {} has no session; dropped from {}", key, app_type_);
  }
  for (const auto& [account, session] : connected_sessions()) {
    const std::string key = account.key();
    auto lock = key_lock(key);
    std::lock_guard serial(*lock);
    if (engine_->account(key)) continue;
    register_runtime(account, *session);
  }
  // An account gone or come may change which one the tool reads.
  market_->follow_primary();
  return registered_keys();
}

void DiscretionaryAppService::forget_key(const std::string& key) {
  {
    std::lock_guard g(order_mu_);
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
  }
  std::lock_guard g(feeds_mu_);
  untunnelled_.erase(key);
}

std::set<std::string> DiscretionaryAppService::untunnelled_keys() const {
  std::lock_guard g(feeds_mu_);
  std::set<std::string> out;
  for (const auto& [key, at] : untunnelled_) out.insert(key);
  return out;
}

// ---- tunnels and adapters ----

DiscretionaryAppService::Tunnel DiscretionaryAppService::_tunnel_for(const BrokerAccount& account) {
  const std::string key = account.key();
  Tunnel out;
  // 1. A credential held in memory and not past its re-fetch time.
  if (ctx_.proxy) {
    if (auto held = ctx_.proxy(key)) {
      out.credential = std::move(held);
      return out;
    }
  }
  // 2. No static address issued: the account trades from this machine's own connection.
  if (!account.static_ip.issued()) return out;
  // 3. Issued, but no credential in memory (a session restored after a restart): read the state
  //    again with the read-only purpose, never one that may rotate or allocate an address.
  out.held = true;
  platform_api::StaticIp state;
  try {
    BrokerAccount copy = account;
    state = brokers::refresh_static_ip(ctx_.connect, copy);
  } catch (const std::exception& e) {
    // 4.
    VL_ERROR_TRACE("app", e.what(), "tunnel: could not read the address for {}", key);
    out.reason = "its static IP details could not be read from Velmora";
    return out;
  }
  // 5.
  if (!state.issued()) {
    VL_WARN("app", "tunnel: {} no longer has an issued address (state={}); its orders are held back", key, state.state);
    out.reason = "Velmora holds no static IP for it at the moment";
    return out;
  }
  // 6. Fails closed: the account's orders never leave from this machine's own address.
  if (!state.proxy) {
    VL_WARN("app",
            "tunnel: {} has an issued address but the platform sent no credential; its orders are held back "
            "until the tunnel is restored",
            key);
    out.reason = "Velmora sent no credential for its static IP";
    return out;
  }
  // 7.
  VL_INFO("app", "tunnel: re-fetched the credential for {} on a restored session", key);
  out.held = false;
  out.credential = state.proxy;
  return out;
}

std::shared_ptr<engine::BrokerAdapter> DiscretionaryAppService::live_adapter_for(const BrokerAccount& account,
                                                                                 const BrokerSession& session) {
  const std::string key = account.key();
  Tunnel tunnel = _tunnel_for(account);
  if (tunnel.held) {
    bool first = false;
    {
      std::lock_guard g(feeds_mu_);
      first = untunnelled_.try_emplace(key, hooks_.monotonic()).second;
    }
    VL_ERROR("app", "tunnel: {} registered without its static IP ({}); nothing is sent for it until it is back", key,
             tunnel.reason);
    if (first) {
      const std::string name = account_name(account);
      raise_notice("error", "Static IP unavailable",
                   name + ": " + tunnel.reason +
                       ". Nothing is sent for this account from this computer's own connection: new entries "
                       "are refused and its exits wait until the static IP is back, which Velmora keeps "
                       "trying. Meanwhile act in " +
                       brokers::broker_name(account.broker) + "'s own terminal.");
    }
    return std::make_shared<TunnelGateAdapter>(account_name(account), brokers::broker_name(account.broker));
  }
  {
    std::lock_guard g(feeds_mu_);
    untunnelled_.erase(key);
  }
  if (!ctx_.live_adapter) {
    VL_WARN("app", "accounts: no live order adapter for {}; live orders on it are refused", key);
    return nullptr;
  }
  return ctx_.live_adapter(account.broker, session.headers, tunnel.credential, key);
}

void DiscretionaryAppService::register_runtime(const BrokerAccount& account, const BrokerSession& session) {
  const std::string key = account.key();
  auto master = hub_->master(account.broker);  // blocking on the day's first use
  auto feed = hub_->ensure_feed(session);
  auto live = live_adapter_for(account, session);
  auto rt = std::make_shared<engine::AccountRuntime>();
  rt->account_key = key;
  rt->broker = account.broker;
  rt->client_id = account.client_id;
  rt->label = account.label;
  rt->master = std::move(master);
  rt->feed = feed;
  rt->sessions = engine_->market_sessions;
  rt->clock = engine_->clock;
  rt->live_adapter = std::move(live);
  engine_->register_account(rt);
  {
    std::lock_guard g(order_mu_);
    if (std::find(order_.begin(), order_.end(), key) == order_.end()) order_.push_back(key);
  }
  hold_listener(feed);
}

void DiscretionaryAppService::hold_listener(const std::shared_ptr<marketdata::FeedService>& feed) {
  if (!feed) return;
  std::lock_guard g(feeds_mu_);
  listeners_.erase(
      std::remove_if(listeners_.begin(), listeners_.end(), [](const auto& e) { return e.first.expired(); }),
      listeners_.end());
  for (const auto& [weak, id] : listeners_)
    if (weak.lock() == feed) return;
  const auto id = feed->add_listener([sink = sink_](const marketdata::Tick&) { sink->on_tick(); });
  listeners_.emplace_back(feed, id);
}

// ---- adoption ----

void DiscretionaryAppService::_on_broker_status(const QString& account_key, const QString& state, const QString&) {
  if (state != QLatin1String("connected")) return;
  const std::string key = account_key.toStdString();
  const std::string name = "adopt-" + key;
  if (threads_->start(name, [this, key] { _adopt_connected(key); })) VL_INFO("app", "accounts: {} started", name);
}

void DiscretionaryAppService::_adopt_connected(const std::string& key) {
  try {
    auto lock = key_lock(key);
    std::lock_guard serial(*lock);
    const auto pairs = connected_sessions();
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first.key() == key; });
    if (it != pairs.end()) {
      const BrokerAccount& account = it->first;
      const BrokerSession& session = *it->second;
      if (auto rt = engine_->account(key)) {
        auto live = live_adapter_for(account, session);
        engine_->renew_live_adapter(key, live);
        // The hub re-opens the same feed object on the new session's headers.
        auto feed = hub_->ensure_feed(session);
        if (feed && feed != rt->feed) {
          // The hub made a new feed (the old one was dropped): the runtime follows it.
          auto moved = std::make_shared<engine::AccountRuntime>();
          moved->account_key = rt->account_key;
          moved->broker = rt->broker;
          moved->client_id = rt->client_id;
          moved->label = rt->label;
          moved->master = rt->master;
          moved->feed = feed;
          moved->sessions = rt->sessions;
          moved->clock = rt->clock;
          moved->live_adapter = live;
          engine_->register_account(moved);
        }
        hold_listener(feed);
        VL_INFO("app", "accounts: {} reconnected; live adapter and feed renewed", key);
      } else {
        register_runtime(account, session);
        VL_INFO("app", "accounts: {} connected while {} was open; registered", key, app_type_);
      }
    }
    emit_changed("accounts");
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("app", e.what(), "accounts: could not register {} after it connected", key);
    std::string name = key;
    if (ctx_.accounts) {
      for (const auto& a : ctx_.accounts())
        if (a.key() == key) name = account_name(a);
    }
    raise_notice("error", "Account not added",
                 name + " connected, but it could not be added to " + engine_->tool_name() + ": " + e.what());
  }
}

// ---- tunnel restore ----

void DiscretionaryAppService::restore_tunnels() {
  const double now = hooks_.monotonic();
  std::vector<std::string> waiting;
  {
    std::lock_guard g(feeds_mu_);
    for (const auto& [key, last] : untunnelled_)
      if (!restoring_.count(key)) waiting.push_back(key);
  }
  // Every round: a credential that reached memory meanwhile (the other tool's refresh, a Connect)
  // restores at once; the platform itself is asked again only every TUNNEL_RETRY_S.
  std::set<std::string> in_memory;
  if (ctx_.proxy) {
    for (const auto& key : waiting)
      if (ctx_.proxy(key)) in_memory.insert(key);
  }
  std::vector<std::string> due;
  {
    std::lock_guard g(feeds_mu_);
    for (const auto& key : waiting) {
      auto it = untunnelled_.find(key);
      if (it == untunnelled_.end() || restoring_.count(key)) continue;
      if (!in_memory.count(key) && now - it->second < TUNNEL_RETRY_S) continue;
      it->second = now;
      restoring_.insert(key);
      due.push_back(key);
    }
  }
  for (const auto& key : due) {
    const std::string name = "tunnel-" + key;
    if (threads_->start(name, [this, key] { restore_tunnel(key); })) {
      VL_INFO("app", "tunnel: {} started", name);
    } else {
      std::lock_guard g(feeds_mu_);
      restoring_.erase(key);
    }
  }
}

void DiscretionaryAppService::restore_tunnel(const std::string& key) {
  struct Done {
    DiscretionaryAppService* self;
    std::string key;
    ~Done() {
      std::lock_guard g(self->feeds_mu_);
      self->restoring_.erase(key);
    }
  } done{this, key};
  try {
    auto lock = key_lock(key);
    std::lock_guard serial(*lock);
    {
      std::lock_guard g(feeds_mu_);
      if (!untunnelled_.count(key)) return;  // a reconnect gave it its tunnel meanwhile
    }
    if (!engine_->account(key)) return;
    const auto pairs = connected_sessions();
    auto it = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first.key() == key; });
    if (it == pairs.end()) return;  // no session: it stays held until the account connects again
    Tunnel tunnel = _tunnel_for(it->first);
    if (!tunnel.credential) return;  // still missing; the next try comes a few rounds later
    std::shared_ptr<engine::BrokerAdapter> live;
    if (ctx_.live_adapter) live = ctx_.live_adapter(it->first.broker, it->second->headers, tunnel.credential, key);
    engine_->renew_live_adapter(key, live);
    {
      std::lock_guard g(feeds_mu_);
      untunnelled_.erase(key);
    }
    VL_INFO("app", "tunnel: {} restored; its orders go through its static IP again", key);
    raise_notice("success", "Static IP restored", account_name(it->first) + " trades through its static IP again.");
    emit_changed("accounts");
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("app", e.what(), "tunnel: restoring {} failed", key);
  }
}

bool DiscretionaryAppService::wait_idle(double timeout_s) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  for (;;) {
    bool idle = threads_->running() == 0;
    if (idle) {
      std::lock_guard g(feeds_mu_);
      idle = restoring_.empty();
    }
    if (idle) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// ---- the tick loop ----

void DiscretionaryAppService::start() {
  engine_->resume();
  automation_->start();
  std::unique_lock lk(loop_mu_);
  if (shutdown_) return;
  for (auto it = finishing_.begin(); it != finishing_.end();) {
    if ((*it)->done.load()) {
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = finishing_.erase(it);
    } else {
      ++it;
    }
  }
  if (loop_) {
    if (!loop_->done.load()) {
      if (!loop_->stop.load()) return;  // running: nothing else starts
      // Still finishing its round after a stop: give it a moment to end.
      loop_cv_.wait_for(lk, std::chrono::duration<double>(START_WAIT_S), [&] { return loop_->done.load(); });
    }
    if (loop_->done.load()) {
      if (loop_->thread.joinable()) loop_->thread.join();
    } else {
      // It ends after its round; the destructor joins it if it is still there.
      finishing_.push_back(loop_);
    }
  }
  loop_ = std::make_shared<Loop>();
  loop_->thread = std::thread([this, loop = loop_] { run_loop(loop); });
  lk.unlock();
  // Each start of the loop rolls the tool's trades up and prunes old detail once, off this thread.
  try {
    analytics();
    housekeeping_->start();
  } catch (const std::exception& e) {
    VL_ERROR("app", "analytics housekeeping failed: {}", e.what());
  }
}

void DiscretionaryAppService::stop() {
  {
    std::lock_guard lk(loop_mu_);
    if (loop_) loop_->stop.store(true);
  }
  // A round still finishing judges nothing more; a fire already handed over finishes.
  automation_->stop();
  engine_->stop();
}

bool DiscretionaryAppService::running() const {
  std::lock_guard lk(loop_mu_);
  return loop_ && !loop_->stop.load() && !loop_->done.load();
}

void DiscretionaryAppService::loop_wait(double seconds) {
  if (hooks_.sleep) {
    hooks_.sleep(seconds);
    return;
  }
  std::unique_lock lk(loop_mu_);
  loop_cv_.wait_for(lk, std::chrono::duration<double>(seconds), [this] { return shutdown_; });
}

void DiscretionaryAppService::run_loop(std::shared_ptr<Loop> loop) {
  const std::string name = app_type_ + TICK_THREAD_SUFFIX;
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());  // the kernel keeps 15 characters
  VL_INFO("app", "{}: {} started", app_type_, name);
  for (;;) {
    {
      std::lock_guard lk(loop_mu_);
      if (loop->stop.load() || shutdown_) break;
    }
    const double t0 = hooks_.monotonic();
    {
      std::lock_guard round(round_mu_);
      if (loop->stop.load()) break;
      try {
        hooks_.pass(*engine_);
      } catch (const std::exception& e) {
        VL_ERROR_TRACE("app", e.what(), "wendrel tick failed");
      } catch (...) {
        VL_ERROR("app", "wendrel tick failed");
      }
      // The automation pass only judges: a rule that fires goes to the automation worker, so a fire
      // waiting for a fill never holds the round.
      try {
        automation_->tick();
      } catch (const std::exception& e) {
        VL_ERROR_TRACE("app", e.what(), "wendrel automation tick failed");
      } catch (...) {
        VL_ERROR("app", "wendrel automation tick failed");
      }
      restore_tunnels();
    }
    emit_changed("tick");
    loop_wait(sleep_after_round(hooks_.monotonic() - t0));
  }
  {
    std::lock_guard lk(loop_mu_);
    loop->done.store(true);
  }
  loop_cv_.notify_all();
}

// ---- settings and one-leg actions ----

engine::GlobalSettings DiscretionaryAppService::global_settings() const { return engine_->settings().global_settings; }

void DiscretionaryAppService::update_global_settings(const engine::GlobalSettings& next) {
  engine_->update_global_settings(next);
  emit_changed("settings");
}

std::string DiscretionaryAppService::terminal_mode() const {
  const std::string v = engine_->settings().order_placing_in_terminal;
  return v.empty() ? "None" : v;
}

std::vector<engine::ParkedRefusal> DiscretionaryAppService::set_terminal_mode(const std::string& value) {
  auto refused = hooks_.set_terminal_mode(*engine_, value);
  emit_changed("settings");
  return refused;
}

std::optional<engine::Trade> DiscretionaryAppService::trade(const std::string& trade_id) const {
  return ledger_->get_trade(trade_id);
}

std::optional<engine::Trade> DiscretionaryAppService::most_recent_open() const {
  const auto selected = selected_keys();
  std::optional<engine::Trade> best;
  const auto* book = engine::LegBook::of(*ledger_, app_type_);
  for (auto& t : book ? book->open_trades(mode()) : ledger_->open_trades(app_type_, mode())) {
    if (!t.is_open()) continue;
    if (!selected.empty() && std::find(selected.begin(), selected.end(), t.account_key) == selected.end()) continue;
    if (!best || t.opened_at > best->opened_at) best = std::move(t);
  }
  return best;
}

std::string DiscretionaryAppService::flip(const std::string& what, const std::optional<std::string>& trade_id) {
  const engine::RollResult result = flip_leg(what, trade_id);
  if (!result.ok) throw engine::EngineError(result.message);
  return result.message;
}

engine::RollResult DiscretionaryAppService::flip_leg(const std::string& what,
                                                     const std::optional<std::string>& trade_id, bool confirmed) {
  std::optional<engine::Trade> leg = trade_id ? ledger_->get_trade(*trade_id) : most_recent_open();
  if (!leg) throw engine::EngineError(what == "option" ? NO_ACTIVE_FLIP_OPTION : NO_ACTIVE_FLIP_SIDE);
  engine::RollResult result = hooks_.flip(*engine_, leg->id, what, confirmed);
  if (result.needs_confirmation) return result;
  if (!result.ok) throw engine::EngineError(result.message);
  emit_changed("flip", leg->id);
  return result;
}

// ---- diary ----

std::vector<base::ActivityRecord> DiscretionaryAppService::activity_rows(std::optional<std::string> severity) const {
  std::optional<std::string_view> sev;
  if (severity && !severity->empty()) sev = *severity;
  return ctx_.diary->today(app_type_, std::nullopt, sev, 500);
}

namespace {

using engine::Json;
using engine::json_text;
using engine::json_truthy;

template <class Record>
Json raw_of(const Record& r, const char* key) {
  return r.raw.is_object() ? r.raw.value(key, Json()) : Json();
}

bool has_broker_id(const engine::TradeOrder& o) { return o.broker_order_id && !o.broker_order_id->empty(); }

// A leg whose orders recorded as not placed are still watched by the engine's position checks.
bool position_watched(const engine::Trade& leg) {
  const std::string c = json_text(raw_of(leg, "position_check"));
  // "at_start": every check of this run agreed, and the one left is the next start's.
  return c == "due" || c == "watch" || c == "recheck" || c == "found";
}

// An entry recorded as not placed that reached the broker after all and rests there unfilled: the
// leg holds nothing until it fills, and the trader may cancel it.
bool late_entry_rests(const engine::Trade& leg, const std::vector<engine::TradeOrder>& orders) {
  const Json late = raw_of(leg, "lateOrder");
  if (!late.is_object() || json_text(late.value("purpose", Json())) != "entry" || leg.open_quantity > 0) return false;
  const std::string id = json_text(late.value("orderId", Json()));
  return std::any_of(orders.begin(), orders.end(),
                     [&](const engine::TradeOrder& o) { return o.id == id && o.is_live_working(); });
}

// The "Order not placed" alarm, in the diary's words without its sign.
engine::Notice not_placed_notice(const engine::Trade& leg) {
  std::string text = engine::describe("order_not_placed", &leg)->sentence;
  static constexpr std::string_view SIGN = "\xE2\x9A\xA0\xEF\xB8\x8F ";  // the diary's warning sign
  if (text.rfind(SIGN, 0) == 0) text.erase(0, SIGN.size());
  return {"warning", "Order not placed", text};
}

}  // namespace

std::vector<engine::Notice> DiscretionaryAppService::standing_alarms(const engine::Trade& leg,
                                                                     const std::vector<engine::TradeOrder>& orders,
                                                                     bool own, const char* unconfirmed_advice) {
  std::vector<engine::Notice> out;
  auto add = [&](const char* event) {
    if (auto n = engine::notice_for(event, &leg)) out.push_back(std::move(*n));
  };
  if (own) {
    bool unconfirmed = false, not_placed = false, exit_works = false;
    for (const auto& o : orders) {
      // An order whose answer was lost and that no look-up has found: the verdict, the trader's
      // mark or a find each end its working state or its mark.
      unconfirmed |=
          o.is_live_working() && !has_broker_id(o) && json_truthy(raw_of(o, engine::UNCONFIRMED_REPORTED_KEY));
      // The engine's own verdict that an order never arrived, while its checks still watch the leg; a
      // refused entry is told as such, and the trader's own mark needs no alarm. Found after all, the
      // order loses its verdict.
      not_placed |= json_truthy(raw_of(o, "not_placed_verdict")) && o.message != engine::MARKED_NOT_PLACED &&
                    !(o.purpose == "entry" && leg.status == "rejected");
      exit_works |= runtime::exit_works(o);
    }
    if (unconfirmed) {
      add("order_unconfirmed");
      // The advice is what the window showing it can do.
      const std::string_view terminal = engine::UNCONFIRMED_ADVICE;
      if (std::string* text = out.empty() ? nullptr : &out.back().message;
          text && unconfirmed_advice && text->ends_with(terminal))
        text->replace(text->size() - terminal.size(), terminal.size(), unconfirmed_advice);
    }
    if (late_entry_rests(leg, orders)) add("late_order_found");
    if (not_placed && position_watched(leg)) out.push_back(not_placed_notice(leg));
    // An exit that failed is an alarm while the leg holds a position with no exit working for it.
    const bool left_open = leg.status != "closed" && leg.open_quantity > 0 && !exit_works;
    if (standing_exit_refusal(leg, exit_works)) add("exit_refused");
    if (left_open && raw_of(leg, "autoExitFailure").is_object()) add("auto_exit_failed");
    if (left_open && raw_of(leg, engine::EXIT_CANCELLED_KEY).is_object()) add("exit_cancelled");
    if (const Json r = raw_of(leg, "riskExitRefusal"); left_open && r.is_object())
      add(json_truthy(r.value("stopped", Json())) ? "risk_exit_stopped" : "risk_exit_refused");
    if (leg.status != "closed" && exit_works && raw_of(leg, "exitWork").is_object()) add("exit_worked");
    if (left_open && raw_of(leg, engine::HEDGE_KEPT_KEY).is_object()) add("hedge_kept");
    // A second exit: while its cancel is not confirmed, or, filled, while the difference it made stands.
    if (const Json x = raw_of(leg, engine::SURPLUS_EXIT_KEY); x.is_object()) {
      const std::string state = json_text(x.value("state", Json()));
      const std::string id = json_text(x.value("orderId", Json()));
      const bool works = std::any_of(orders.begin(), orders.end(),
                                     [&](const engine::TradeOrder& o) { return o.id == id && o.is_live_working(); });
      if ((state == "asked" && works) || (state == "filled" && position_differs(leg))) add("surplus_exit");
    }
  }
  if (position_differs(leg)) add("position_differs");
  return out;
}

std::vector<engine::Notice> DiscretionaryAppService::standing_alarms(const std::string& trade_id) const {
  const auto leg = ledger_->get_trade(trade_id);
  if (!leg) return {};
  return standing_alarms(*leg, ledger_->orders_for(trade_id), leg->app_type == app_type_, unconfirmed_advice());
}

std::vector<engine::Trade> DiscretionaryAppService::legs_to_watch() const {
  engine::Ledger::TradeQuery q;
  q.app_type = app_type_;
  q.since = engine::ist_day_start(engine::clock_now(ctx_.clock));
  q.limit = -1;  // no bound: every leg of the day
  return ledger_->trades(q);
}

std::vector<engine::Trade> DiscretionaryAppService::position_differences() const {
  // Read by the screens' start, close and kill switch: a ledger that cannot be read names none
  // (logged) rather than ending the program in an event handler.
  try {
    return runtime::position_differences(*ledger_);
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: reading the position differences failed: {}", app_type_, e.what());
    return {};
  }
}

void DiscretionaryAppService::_log_engine_event(const std::string& action, const std::string& trade_id) {
  diary_writer_->on_event(action, trade_id);
  if (trade_id.empty() || action == "tick") return;
  // News is told once here; a leg's alarms are read from their marks by the screens.
  const bool news = action == "order_found" || action == "late_order_found" || action == "surplus_exit";
  if (!news) return;
  try {
    const auto leg = ledger_->get_trade(trade_id);
    if (!leg) return;
    // A late entry resting unfilled is an alarm while it rests, read from the leg like the others.
    if (action == "late_order_found" && late_entry_rests(*leg, ledger_->orders_for(trade_id))) return;
    // A second exit cancelled at the broker is news; one still working or filled is an alarm.
    if (action == "surplus_exit") {
      const Json x = raw_of(*leg, engine::SURPLUS_EXIT_KEY);
      if (!x.is_object() || json_text(x.value("state", Json())) != "cancelled") return;
    }
    if (const auto n = engine::notice_for(action, &*leg)) raise_notice(n->level, n->title, n->message, trade_id);
  } catch (const std::exception& e) {
    VL_WARN("app", "{}: notice for {} of {} failed: {}", app_type_, action, trade_id, e.what());
  }
}

// ---- analytics ----

analytics::AnalyticsStore& DiscretionaryAppService::analytics() {
  std::lock_guard g(analytics_mu_);
  if (!analytics_) {
    analytics_ = std::make_unique<analytics::AnalyticsStore>(*ledger_);
    housekeeping_ = std::make_unique<analytics::Housekeeping>(*analytics_, app_type_, ctx_.clock);
  }
  return *analytics_;
}

int DiscretionaryAppService::analytics_housekeeping() {
  analytics();
  return housekeeping_->run_once();
}

analytics::Summary DiscretionaryAppService::analytics_summary(const std::string& start, const std::string& end,
                                                              std::optional<std::string> book,
                                                              const std::string& symbol,
                                                              const std::string& account_key) {
  analytics::StatFilter filter;
  filter.app_type = app_type_;
  filter.mode = std::move(book);
  filter.symbol = symbol;
  filter.account_key = account_key;
  return analytics::build_summary(analytics(), {app_type_}, start, end, filter,
                                  engine::iso_local_date(engine::clock_now(ctx_.clock)));
}

std::vector<std::string> DiscretionaryAppService::analytics_symbols() { return analytics().symbols(app_type_); }

int DiscretionaryAppService::analytics_runs_started() const {
  std::lock_guard g(const_cast<std::mutex&>(analytics_mu_));
  return housekeeping_ ? housekeeping_->runs_started() : 0;
}

}  // namespace velmora::runtime
