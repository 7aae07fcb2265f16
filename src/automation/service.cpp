#include "automation/service.h"

#include "base/india_day.h"
#include "base/iso_time.h"
#include "base/log.h"
#include "base/text.h"
#include "engine/ledger.h"
#include "engine/model.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <simdjson.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace velmora::automation {

using engine::EngineError;
using engine::json_number;
using engine::json_text;
using engine::json_truthy;

namespace {

constexpr const char* CONCERN = "engine";
// A new rule is judged before it is kept. A price asked for the first time is only subscribed then;
// it is asked again for up to this long before the rule is kept unjudged.
constexpr int CREATE_JUDGE_TRIES = 15;
constexpr std::chrono::milliseconds CREATE_JUDGE_GAP{100};

std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : std::string()) + parts[i];
  return out;
}

// Numbers typed into the form are kept as reals, whatever kind of number the caller passed.
Json as_reals(const Json& doc) {
  if (doc.is_number_unsigned()) return static_cast<double>(doc.get<std::uint64_t>());
  if (doc.is_number_integer()) return static_cast<double>(doc.get<std::int64_t>());
  if (doc.is_object()) {
    Json out = Json::object();
    for (auto it = doc.begin(); it != doc.end(); ++it) out[it.key()] = as_reals(it.value());
    return out;
  }
  if (doc.is_array()) {
    Json out = Json::array();
    for (const auto& v : doc) out.push_back(as_reals(v));
    return out;
  }
  return doc;
}

const Json& field(const Json& m, const char* key) {
  static const Json null_value;
  if (!m.is_object()) return null_value;
  auto it = m.find(key);
  return it == m.end() ? null_value : *it;
}

AutomationLeg leg_from_open(const Json& m) {
  AutomationLeg l;
  l.trade_id = json_text(field(m, "trade_id"));
  l.account_key = json_text(field(m, "account_key"));
  l.client_id = json_text(field(m, "client_id"));
  l.broker_order_id = json_text(field(m, "broker_order_id"));
  l.symbol = json_text(field(m, "symbol"));
  l.direction = json_text(field(m, "direction"));
  l.option_type = base::upper(json_text(field(m, "option_type")));
  l.strike = json_number(field(m, "strike"));
  l.underlying = base::upper(json_text(field(m, "underlying")));
  l.expiry = json_text(field(m, "expiry"));
  l.quantity = static_cast<std::int64_t>(json_number(field(m, "quantity")));
  l.entry_price = json_number(field(m, "entry_price"));
  return l;
}

Json ids_array(const std::vector<std::string>& ids) {
  Json arr = Json::array();
  for (const auto& id : ids) arr.push_back(id);
  return arr;
}

}  // namespace

std::optional<AutomationNotice> automation_notice(const std::string& kind, const std::string& message) {
  AutomationNotice n;
  n.title = "Automation";
  n.message = message;
  n.diary_text = "Automation: " + message;
  if (kind == "fired") {
    n.level = "success";
  } else if (kind == "followed") {
    n.level = "info";
  } else if (kind == "cancelled") {
    n.level = "warning";
    n.diary_text = "\u26a0\ufe0f " + n.diary_text;
  } else if (kind == "failed") {
    n.level = "error";
    n.diary_text = "\U0001f6a8 " + n.diary_text;
  } else {
    return std::nullopt;
  }
  return n;
}

// ---- construction ------------------------------------------------------------------------------

AutomationService::AutomationService(AutomationActions& actions, std::string app_type)
    : actions_(actions), app_type_(std::move(app_type)), store_(actions.ledger(), app_type_) {
  recover_boot_state();
  worker_ = std::thread([this] { worker_loop(); });
}

AutomationService::~AutomationService() {
  shutdown();
  if (worker_.joinable()) worker_.join();
}

void AutomationService::shutdown() {
  {
    std::lock_guard g(mu_);
    shutting_down_ = true;
  }
  cv_.notify_all();
}

void AutomationService::add_listener(Listener fn) {
  std::lock_guard g(listeners_mu_);
  listeners_.push_back(std::move(fn));
}

void AutomationService::add_notice_listener() {
  add_listener([this](const std::string&, const std::string& kind, const std::string& message) {
    if (auto n = automation_notice(kind, message)) {
      actions_.notice(n->level, n->title, n->message);
      actions_.record_diary(n->diary_text);
    }
  });
}

void AutomationService::announce(const std::string& rule_id, const std::string& kind, const std::string& message) {
  std::vector<Listener> copy;
  {
    std::lock_guard g(listeners_mu_);
    copy = listeners_;
  }
  for (const auto& fn : copy) {
    try {
      fn(rule_id, kind, message);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE(CONCERN, e.what(), "automation listener failed");
    } catch (...) {
      VL_ERROR(CONCERN, "automation listener failed");
    }
  }
}

std::string AutomationService::now_iso() const { return engine::iso_local(actions_.now()); }
std::string AutomationService::today() const { return engine::iso_local_date(actions_.now()); }

std::string rule_day(const std::string& created_at) {
  // Stamps are India's wall time; the rule belongs to India's day of that moment.
  const auto wall = base::parse_local_iso(created_at);
  return wall ? base::india_day(base::from_india(*wall)) : created_at.substr(0, 10);
}

// ---- reads shared by a pass ----------------------------------------------------------------------

namespace {

// The members of a stored trade a pass needs, read in one walk of its document.
struct TradeFields {
  std::string exchange, token, symbol, direction, roll_for;
  double open_quantity = 0.0, entry_price = 0.0, realized_pnl = 0.0;
  bool roll_state = false;
};

using simdjson::ondemand::json_type;

std::string text_of(simdjson::ondemand::value v) {
  json_type t;
  if (v.type().get(t)) return {};
  if (t == json_type::string) {
    std::string_view s;
    if (!v.get_string().get(s)) return std::string(s);
  } else if (t == json_type::number) {
    return std::string(base::trim(v.raw_json_token()));
  }
  return {};
}

double number_of(simdjson::ondemand::value v) {
  json_type t;
  if (v.type().get(t)) return 0.0;
  if (t == json_type::number) {
    double d = 0.0;
    return !v.get_double().get(d) && std::isfinite(d) ? d : 0.0;
  }
  if (t == json_type::string) {
    std::string_view s;
    if (v.get_string().get(s)) return 0.0;
    return json_number(Json(std::string(s)));
  }
  return 0.0;
}

bool read_trade_fields(simdjson::ondemand::parser& parser, const char* data, std::size_t size, TradeFields& f) {
  simdjson::padded_string padded(data, size);
  simdjson::ondemand::document doc;
  simdjson::ondemand::object obj;
  if (parser.iterate(padded).get(doc) || doc.get_object().get(obj)) return false;
  for (auto field : obj) {
    std::string_view key;
    simdjson::ondemand::value v;
    if (field.unescaped_key().get(key) || field.value().get(v)) return false;
    if (key == "exchange") {
      f.exchange = text_of(v);
    } else if (key == "token") {
      f.token = text_of(v);
    } else if (key == "symbol") {
      f.symbol = text_of(v);
    } else if (key == "direction") {
      f.direction = text_of(v);
    } else if (key == "open_quantity") {
      f.open_quantity = number_of(v);
    } else if (key == "entry_price") {
      f.entry_price = number_of(v);
    } else if (key == "realized_pnl") {
      f.realized_pnl = number_of(v);
    } else if (key == "raw") {
      simdjson::ondemand::object raw;
      if (v.get_object().get(raw)) continue;
      for (auto r : raw) {
        std::string_view rkey;
        simdjson::ondemand::value rv;
        if (r.unescaped_key().get(rkey) || r.value().get(rv)) return false;
        if (rkey == "rollFor") {
          f.roll_for = text_of(rv);
        } else if (rkey == "rollState") {
          json_type t;
          bool b = true;
          if (rv.type().get(t)) return false;
          f.roll_state = t != json_type::null && !(t == json_type::boolean && !rv.get_bool().get(b) && !b);
        }
      }
    }
  }
  return true;
}

}  // namespace

// One read for every watched leg, the few members a pass needs taken out of each document in one
// walk, instead of rebuilding whole trades one query at a time. Not narrowed to the signed-in
// accounts, like a read of one trade by its id.
std::unordered_map<std::string, LegTrade> AutomationService::read_leg_trades(const std::vector<std::string>& ids) {
  std::unordered_map<std::string, LegTrade> out;
  if (ids.empty()) return out;
  SQLite::Statement st(actions_.ledger().conn(),
                       "SELECT id, account_key, mode, status, json FROM trades "
                       "WHERE id IN (SELECT value FROM json_each(?))");
  st.bind(1, ids_array(ids).dump());
  simdjson::ondemand::parser parser;
  while (st.executeStep()) {
    LegTrade t;
    t.contract.trade_id = st.getColumn(0).getString();
    t.contract.account_key = st.getColumn(1).getString();
    t.contract.mode = st.getColumn(2).getString();
    t.status = st.getColumn(3).getString();
    const auto doc = st.getColumn(4);
    TradeFields f;
    if (read_trade_fields(parser, static_cast<const char*>(doc.getBlob()), static_cast<std::size_t>(doc.getBytes()),
                          f)) {
      t.contract.exchange = std::move(f.exchange);
      t.contract.token = std::move(f.token);
      t.contract.symbol = std::move(f.symbol);
      t.direction = std::move(f.direction);
      t.open_quantity = static_cast<std::int64_t>(f.open_quantity);
      t.entry_price = f.entry_price;
      t.realized_pnl = f.realized_pnl;
      t.shifting = f.roll_state;
    } else {
      t.unreadable = true;
    }
    out.emplace(t.contract.trade_id, std::move(t));
  }
  return out;
}

// Who each trade became: the newest-opened trade naming it in `rollFor`, among this tool's newest
// trades of the signed-in accounts. Built once per pass, and only when a leg needs following.
void AutomationService::build_successors(PassData& pass) {
  if (pass.successors_built) return;
  pass.successors_built = true;
  auto& ledger = actions_.ledger();
  const auto scope = ledger.scope_sql();
  // No ordering of the joined documents in SQLite: sorting whole documents there costs more than
  // the walk; the newest successor is picked here by its opening time instead.
  const std::string sql =
      "SELECT t.id, t.status, t.mode, s.opened_at, t.json FROM (SELECT id, opened_at FROM trades WHERE app_type = ?" +
      scope.sql + " ORDER BY opened_at IS NULL, opened_at DESC LIMIT ?) AS s JOIN trades AS t ON t.id = s.id";
  SQLite::Statement st(ledger.conn(), sql);
  int i = 1;
  st.bind(i++, app_type_);
  for (const auto& a : scope.args) st.bind(i++, a);
  st.bind(i, SUCCESSOR_SEARCH_LIMIT);
  simdjson::ondemand::parser parser;
  while (st.executeStep()) {
    const auto doc = st.getColumn(4);
    TradeFields f;
    // A damaged record names no one.
    if (!read_trade_fields(parser, static_cast<const char*>(doc.getBlob()), static_cast<std::size_t>(doc.getBytes()),
                           f) ||
        f.roll_for.empty())
      continue;
    PassData::Successor s;
    s.id = st.getColumn(0).getString();
    s.status = st.getColumn(1).getString();
    s.mode = st.getColumn(2).getString();
    s.has_opened = !st.getColumn(3).isNull();
    if (s.has_opened) s.opened_at = st.getColumn(3).getString();
    s.open_quantity = static_cast<std::int64_t>(f.open_quantity);
    auto [it, fresh] = pass.successor_of.try_emplace(f.roll_for, s);
    // The newest-opened one wins; a trade without an opening time comes last.
    if (!fresh && s.has_opened && (!it->second.has_opened || s.opened_at > it->second.opened_at)) it->second = s;
  }
}

const std::vector<Json>& AutomationService::open_legs(PassData& pass, const std::string& book) {
  auto it = pass.open_legs_by_book.find(book);
  if (it == pass.open_legs_by_book.end())
    it = pass.open_legs_by_book.emplace(book, actions_.list_open_legs(book)).first;
  return it->second;
}

LegPrice AutomationService::price_of(const LegTrade& t, PassData& pass) {
  auto it = pass.prices.find(t.contract.trade_id);
  if (it == pass.prices.end()) it = pass.prices.emplace(t.contract.trade_id, actions_.leg_price(t.contract)).first;
  return it->second;
}

Verdict AutomationService::judge(const AutomationRule& rule, PassData& pass) {
  Verdict unavailable;
  unavailable.unavailable = true;
  std::vector<LegQuote> quotes;
  quotes.reserve(rule.legs.size());
  for (const auto& leg : rule.legs) {
    auto t = pass.trades.find(leg.trade_id);
    if (t == pass.trades.end()) return unavailable;
    const LegPrice p = price_of(t->second, pass);
    if (!p.account_ready) return unavailable;
    LegQuote q;
    q.trade_id = leg.trade_id;
    q.symbol = t->second.contract.symbol;
    q.ltp = p.premium > 0 ? p.premium : 0.0;
    q.entry_price = t->second.entry_price;
    q.direction = t->second.direction;
    q.open_quantity = t->second.open_quantity;
    q.realized_pnl = t->second.realized_pnl;
    quotes.push_back(std::move(q));
  }
  std::optional<double> underlying;
  const std::string type = doc_text(rule.condition, "type");
  if (type == "underlying_level" || type == "underlying_move") {
    const std::string symbol = base::upper(doc_text(rule.condition, "symbol"));
    if (!symbol.empty()) {
      for (const auto& leg : rule.legs) {
        auto t = pass.trades.find(leg.trade_id);
        if (t == pass.trades.end()) continue;
        const auto key = std::make_pair(t->second.contract.account_key, symbol);
        auto r = pass.references.find(key);
        if (r == pass.references.end())
          r = pass.references.emplace(key, actions_.underlying_price(key.first, symbol)).first;
        if (!r->second.known) continue;
        underlying = r->second.price;
        break;
      }
    }
  }
  return evaluate_condition(rule.condition, rule.state, quotes, underlying);
}

// ---- one waiting rule ------------------------------------------------------------------------------

void AutomationService::evaluate(const AutomationStore::RulePtr& shared, PassData& pass) {
  const AutomationRule& rule = *shared;
  if (in_flight(rule)) return;  // a rule fired earlier in this pass may share a leg with it
  for (std::size_t i = 0; i < rule.legs.size(); ++i) {
    const AutomationLeg& leg = rule.legs[i];
    auto t = pass.trades.find(leg.trade_id);
    if (t != pass.trades.end()) {
      // A damaged leg record: this rule cannot be judged, the others go on.
      if (t->second.unreadable) throw engine::RecordError("stored trade " + leg.trade_id + " does not read");
      if (t->second.status == "opening" || t->second.status == "closing" || t->second.shifting) return;
      if (t->second.status == "open" && t->second.open_quantity > 0) continue;
    }
    // Gone from where the rule saw it: follow a strike shift to the leg it became.
    build_successors(pass);
    std::string current = leg.trade_id;
    std::optional<AutomationLeg> successor;
    for (int hop = 0; hop < MAX_FOLLOW_HOPS; ++hop) {
      auto s = pass.successor_of.find(current);
      if (s == pass.successor_of.end()) break;
      if (s->second.status == "opening") return;  // still filling
      if (s->second.status == "open" && s->second.open_quantity > 0) {
        for (const auto& m : open_legs(pass, s->second.mode))
          if (json_text(field(m, "trade_id")) == s->second.id) successor = leg_from_open(m);
        break;
      }
      current = s->second.id;
    }
    AutomationRule next = rule;
    if (successor) {
      next.legs[i] = *successor;
      next.action = rekey_action(rule.action, {{leg.trade_id, successor->trade_id}});
      if (auto refs = next.state.find("reference_premium_by_trade"); refs != next.state.end() && refs->is_object())
        refs->erase(leg.trade_id);
      const std::string msg = leg.label() + " was shifted to " + successor->label() + " \u2014 this rule now watches " +
                              successor->label() + ".";
      next.note("followed", msg, {}, now_iso());
      if (store_.save(next)) announce(next.id, "followed", msg);
      return;
    }
    const std::string msg = leg.label() + " is no longer open, so this rule was cancelled.";
    next.status = "cancelled";
    next.note("cancelled", msg, {}, now_iso());
    if (store_.save(next)) announce(next.id, "cancelled", msg);
    return;
  }

  const Verdict verdict = judge(rule, pass);
  if (verdict.unavailable) return;
  if (!verdict.fired) {
    if (verdict.next_state && *verdict.next_state != rule.state) {
      AutomationRule next = rule;
      next.state = *verdict.next_state;
      store_.save(next);
    }
    return;
  }

  {
    std::lock_guard g(mu_);
    if (in_flight_locked(rule)) return;
    running_rules_.insert(rule.id);
    for (const auto& leg : rule.legs) running_legs_.insert(leg.trade_id);
  }
  AutomationRule firing = rule;
  firing.status = "firing";
  if (verdict.next_state) firing.state = *verdict.next_state;
  bool saved = false;
  try {
    saved = store_.save(firing);
  } catch (...) {
    finish_running(firing);
    throw;
  }
  if (!saved) {  // deleted while it was judged
    finish_running(firing);
    return;
  }
  {
    std::lock_guard g(mu_);
    queue_.push_back(Fire{std::move(firing), verdict.detail});
  }
  cv_.notify_all();
}

bool AutomationService::in_flight_locked(const AutomationRule& rule) const {
  if (running_rules_.count(rule.id)) return true;
  for (const auto& leg : rule.legs)
    if (running_legs_.count(leg.trade_id)) return true;
  return false;
}

bool AutomationService::in_flight(const AutomationRule& rule) const {
  std::lock_guard g(mu_);
  return in_flight_locked(rule);
}

void AutomationService::finish_running(const AutomationRule& rule) {
  {
    std::lock_guard g(mu_);
    running_rules_.erase(rule.id);
    for (const auto& leg : rule.legs)
      if (auto it = running_legs_.find(leg.trade_id); it != running_legs_.end()) running_legs_.erase(it);
  }
  cv_.notify_all();
}

// ---- the pass ----------------------------------------------------------------------------------------

void AutomationService::tick() {
  if (stopped_) return;
  {
    std::lock_guard g(mu_);
    if (shutting_down_) return;
  }
  if (ticking_.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag = false; }
  } clear{ticking_};

  expire_stale_rules();
  const std::string day = today();
  auto waiting = store_.list(std::nullopt, {"waiting"});

  std::vector<AutomationStore::RulePtr> judged;
  judged.reserve(waiting.size());
  {
    std::lock_guard g(mu_);
    for (auto& r : waiting) {
      // Left from an earlier day: the expiry pass cancels it, whoever runs that pass.
      if (rule_day(r->created_at) < day) continue;
      if (!in_flight_locked(*r)) judged.push_back(std::move(r));
    }
  }

  std::vector<std::string> ids;
  {
    std::set<std::string> seen;
    for (const auto& r : judged)
      for (const auto& leg : r->legs)
        if (seen.insert(leg.trade_id).second) ids.push_back(leg.trade_id);
  }
  PassData pass;
  pass.trades = read_leg_trades(ids);

  for (const auto& r : judged) {
    try {
      evaluate(r, pass);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE(CONCERN, e.what(), "automation rule {} failed to evaluate: {}", r->id, e.what());
    }
  }
}

void AutomationService::stop() { stopped_ = true; }
void AutomationService::start() { stopped_ = false; }

std::size_t AutomationService::fires_in_flight() const {
  std::lock_guard g(mu_);
  return queue_.size() + (worker_busy_ ? 1 : 0);
}

bool AutomationService::wait_idle(double timeout_s) const {
  std::unique_lock g(mu_);
  return cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [this] { return queue_.empty() && !worker_busy_; });
}

// ---- the worker and the fire -----------------------------------------------------------------------

void AutomationService::worker_loop() {
  std::unique_lock g(mu_);
  for (;;) {
    cv_.wait(g, [this] { return shutting_down_ || !queue_.empty(); });
    // A fire not started by now stays `firing`; the next start's boot recovery cancels it.
    if (shutting_down_) return;
    Fire fire = std::move(queue_.front());
    queue_.pop_front();
    worker_busy_ = true;
    g.unlock();
    run_fire(std::move(fire));
    g.lock();
    worker_busy_ = false;
    cv_.notify_all();
  }
}

void AutomationService::run_fire(Fire fire) {
  AutomationRule& rule = fire.rule;
  const AutomationRule as_judged = rule;
  try {
    // A fire waits its turn behind others; one whose rule was deleted meanwhile sends nothing.
    if (store_.status_of(rule.id) != std::optional<std::string>("firing")) {
      VL_INFO(CONCERN, "automation: rule {} was removed before its fire started; nothing sent", rule.id);
      finish_running(as_judged);
      return;
    }
    std::vector<LegOutcome> outcomes;
    try {
      outcomes = fire_legs(rule);
    } catch (const std::exception& e) {
      const std::string msg = fire.detail + ", but the action could not run: " + e.what();
      rule.status = "failed";
      rule.note("failed", msg, {}, now_iso());
      store_.save(rule);
      announce(rule.id, "failed", msg);
      finish_running(as_judged);
      return;
    }
    rule.fired_count += 1;
    rule.last_fired_at = now_iso();
    std::vector<std::string> messages;
    std::vector<Json> entries;
    bool all_ok = true;
    for (const auto& o : outcomes) {
      messages.push_back(o.message);
      Json e = Json::object();
      e["symbol"] = o.symbol;
      e["ok"] = o.ok;
      e["message"] = o.message;
      e["to_symbol"] = o.to_symbol;
      entries.push_back(std::move(e));
      all_ok = all_ok && o.ok;
    }
    const std::string msg = messages.empty() ? fire.detail + "." : fire.detail + ". " + join(messages, " ");
    if (!all_ok) {
      rule.status = "failed";
      rule.note("failed", msg, entries, now_iso());
      store_.save(rule);
      announce(rule.id, "failed", msg);
    } else {
      std::map<std::string, std::string> moved;
      for (auto& leg : rule.legs)
        for (const auto& o : outcomes)
          if (o.successor && o.successor_of == leg.trade_id) {
            moved[leg.trade_id] = o.successor->trade_id;
            leg = *o.successor;
            break;
          }
      rule.action = rekey_action(rule.action, moved);
      if (auto refs = rule.state.find("reference_premium_by_trade"); refs != rule.state.end() && refs->is_object())
        for (const auto& [old_id, new_id] : moved) refs->erase(old_id);
      const bool again = rule.recurring && rule.fired_count < rule.max_fires && doc_text(rule.action, "type") != "exit";
      rule.status = again ? "waiting" : "done";
      rule.note("fired", msg, entries, now_iso());
      store_.save(rule);
      announce(rule.id, "fired", msg);
    }
  } catch (const std::exception& e) {
    VL_ERROR_TRACE(CONCERN, e.what(), "automation rule {} failed to record its fire: {}", rule.id, e.what());
  }
  finish_running(as_judged);
}

std::vector<AutomationService::LegOutcome> AutomationService::fire_legs(const AutomationRule& rule) {
  std::vector<LegOutcome> out;
  const std::string type = doc_text(rule.action, "type");
  if (type == "exit") {
    for (const auto& leg : rule.legs) out.push_back(exit_leg(leg));
    return out;
  }

  // The plan per leg: a target, or no move with the word that says why.
  std::vector<std::optional<ShiftTarget>> plans(rule.legs.size());
  std::vector<std::string> stay_words(rule.legs.size(), "left as it is");
  if (type == "shift_strike") {
    const bool atm = doc_text(rule.action, "basis") == "atm";
    const Json& offsets = field(rule.action, "offsets");
    for (std::size_t i = 0; i < rule.legs.size(); ++i) {
      const double offset = json_number(field(offsets, rule.legs[i].trade_id.c_str()));
      if (atm)
        plans[i] = ShiftTarget{std::nullopt, offset, std::nullopt};
      else if (offset != 0)
        plans[i] = ShiftTarget{offset, std::nullopt, std::nullopt};
    }
  } else if (type == "shift_premium") {
    const Json& targets = field(rule.action, "targets");
    for (std::size_t i = 0; i < rule.legs.size(); ++i)
      plans[i] = ShiftTarget{std::nullopt, std::nullopt, json_number(field(targets, rule.legs[i].trade_id.c_str()))};
  } else if (type == "match_premium") {
    if (rule.legs.size() != 2) throw EngineError("Match premiums needs exactly two legs.");
    const auto trades = read_leg_trades({rule.legs[0].trade_id, rule.legs[1].trade_id});
    double premium[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
      auto t = trades.find(rule.legs[i].trade_id);
      if (t == trades.end()) throw EngineError(NO_LIVE_PREMIUMS);
      const LegPrice p = actions_.leg_price(t->second.contract);
      if (!p.account_ready || !(p.premium > 0)) throw EngineError(NO_LIVE_PREMIUMS);
      premium[i] = p.premium;
    }
    const std::size_t lower = premium[0] <= premium[1] ? 0 : 1;
    const std::size_t mover = doc_text(rule.action, "mover") == "lower" ? lower : 1 - lower;
    plans[mover] = ShiftTarget{std::nullopt, std::nullopt, premium[1 - mover]};
    stay_words[1 - mover] = "stays";
  } else {
    throw EngineError("Choose what should happen.");
  }

  // Buy legs first, so a hedge is bought before the sold leg it covers moves.
  for (const bool buys : {true, false})
    for (std::size_t i = 0; i < rule.legs.size(); ++i)
      if ((rule.legs[i].direction == "buy") == buys) out.push_back(shift_leg(rule.legs[i], plans[i], stay_words[i]));
  return out;
}

AutomationService::LegOutcome AutomationService::exit_leg(const AutomationLeg& leg) {
  LegOutcome o;
  o.symbol = leg.symbol;
  try {
    const auto r = actions_.exit(leg.trade_id, AUTOMATION_EXIT_REASON);
    o.ok = r.ok || r.already_terminal;
    if (o.ok)
      o.message = leg.label() + " exit placed.";
    else
      o.message = leg.label() + ": " + (r.message.empty() ? std::string("exit could not be placed.") : r.message);
  } catch (const std::exception& e) {
    o.message = leg.label() + ": " + e.what();
  }
  return o;
}

AutomationService::LegOutcome AutomationService::shift_leg(const AutomationLeg& leg,
                                                           const std::optional<ShiftTarget>& plan,
                                                           const std::string& stay_word) {
  LegOutcome o;
  o.symbol = leg.symbol;
  if (!plan) {
    o.ok = true;
    o.message = leg.label() + ": " + stay_word + ".";
    return o;
  }
  ShiftPreview preview;
  engine::RollResult result;
  try {
    preview = actions_.preview_shift_target(leg.trade_id, *plan);
    if (preview.already_there) {
      o.ok = true;
      o.message = leg.label() + ": already at " + fmt_short(preview.target_strike) + ".";
      return o;
    }
    result = actions_.roll(leg.trade_id, *plan);
  } catch (const std::exception& e) {
    o.message = leg.label() + ": " + e.what();
    return o;
  }
  if (!result.ok || !result.trade) {
    o.message = leg.label() + ": " + result.message;
    return o;
  }
  const engine::Trade& t = *result.trade;
  AutomationLeg next = leg;
  next.trade_id = t.id;
  next.account_key = t.account_key;
  next.client_id = t.client_id;
  next.symbol = t.symbol;
  next.direction = t.direction;
  next.entry_price = t.entry_price.value_or(0.0);
  next.quantity = t.open_quantity > 0 ? t.open_quantity : leg.quantity;
  next.strike = result.to_strike.value_or(leg.strike);
  o.ok = true;
  o.message = leg.label() + " shifted to " + fmt_short(next.strike) + " " + leg.option_type + ".";
  o.to_symbol = next.symbol;
  o.successor_of = leg.trade_id;
  o.successor = std::move(next);
  return o;
}

// ---- the GUI thread's calls ----------------------------------------------------------------------------

std::vector<AutomationLeg> AutomationService::legs_for(const std::vector<std::string>& trade_ids,
                                                       const std::string& book) {
  const auto open = actions_.list_open_legs(book);
  std::vector<AutomationLeg> out;
  for (const auto& id : trade_ids) {
    const Json* found = nullptr;
    for (const auto& m : open)
      if (json_text(field(m, "trade_id")) == id) found = &m;
    if (!found) throw EngineError(LEG_GONE);
    out.push_back(leg_from_open(*found));
  }
  return out;
}

AutomationRule AutomationService::create(const std::string& book, const Json& condition,
                                         const std::vector<std::string>& trade_ids, const Json& action, bool recurring,
                                         std::int64_t max_fires) {
  auto legs = legs_for(trade_ids, book);
  if (auto refusal = validate_rule_shape(condition, legs, action, recurring, max_fires)) throw EngineError(*refusal);
  AutomationRule rule;
  rule.id = engine::new_id();
  rule.mode = book;
  rule.condition = as_reals(condition);
  rule.legs = std::move(legs);
  rule.action = as_reals(action);
  rule.recurring = recurring;
  rule.max_fires = recurring ? max_fires : 1;
  rule.state = Json::object();
  if (doc_text(rule.condition, "type") == "premium_difference") rule.state["armed"] = true;
  rule.created_at = now_iso();

  PassData pass;
  pass.trades = read_leg_trades(trade_ids);
  Verdict verdict = judge(rule, pass);
  // Kept unjudged, a rule whose level the market has already passed would fire on the next pass.
  for (int i = 1; verdict.unavailable && i < CREATE_JUDGE_TRIES; ++i) {
    std::this_thread::sleep_for(CREATE_JUDGE_GAP);
    pass = PassData{};
    pass.trades = read_leg_trades(trade_ids);
    verdict = judge(rule, pass);
  }
  if (verdict.fired)
    throw EngineError("That is already true right now (" + verdict.detail +
                      "). Choose a level the market has not reached yet.");

  rule.message = describe(rule);
  store_.insert(rule);
  announce(rule.id, "created", rule.message);
  return rule;
}

void AutomationService::delete_rule(const std::string& id) { store_.delete_rule(id); }

std::vector<AutomationRule> AutomationService::rules(const std::optional<std::string>& book) {
  expire_stale_rules();
  const std::string day = today();
  std::vector<AutomationRule> out;
  for (const auto& r : store_.list(book, {}))
    if (rule_day(r->created_at) == day) out.push_back(*r);
  return out;
}

int AutomationService::expire_stale_rules() {
  const std::string day = today();
  {
    std::lock_guard g(expiry_mu_);
    if (last_expiry_day_ == day) return 0;
    last_expiry_day_ = day;
  }
  int cancelled = 0;
  for (const auto& r : store_.list(std::nullopt, {"waiting"})) {
    if (!(rule_day(r->created_at) < day)) continue;
    AutomationRule next = *r;
    next.status = "cancelled";
    next.note("cancelled", NEW_DAY_CANCELLED, {}, now_iso());
    if (store_.save(next)) ++cancelled;
  }
  if (cancelled) VL_INFO(CONCERN, "automation: cancelled {} rule(s) left over from a previous day", cancelled);
  return cancelled;
}

std::string AutomationService::describe(const AutomationRule& rule) const {
  return describe_rule(rule.condition, rule.legs, rule.action, rule.recurring, rule.max_fires);
}

int AutomationService::recover_boot_state() {
  int cancelled = 0;
  for (const auto& r : store_.list(std::nullopt, {"firing"})) {
    {
      // Run again later, it must not cancel a fire this service has in hand.
      std::lock_guard g(mu_);
      if (running_rules_.count(r->id)) continue;
    }
    AutomationRule next = *r;
    next.status = "cancelled";
    next.note("cancelled", RESTART_CANCELLED, {}, now_iso());
    if (store_.save(next)) {
      ++cancelled;
      announce(next.id, "cancelled", RESTART_CANCELLED);
    }
  }
  return cancelled;
}

}  // namespace velmora::automation
