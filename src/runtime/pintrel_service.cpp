/*
 * Runs the scalping side of the trading app: it remembers the ticket and its settings, selects the
 * chain and its price reference, arms strikes, and turns a press into an order intent for the
 * engine. Settings are written to the store first and then mirrored in members or applied to the
 * live chain, after which a change signal goes out. An entry runs from an armed or resolved target
 * through sizing and the order-count limit to an intent, which the engine places. The market calls
 * back into this object through overrides and a reference resolver, so both are detached at
 * destruction. Separate mutexes guard the segment and strike view, the armed targets and the
 * cached futures.
 */
#include "runtime/pintrel_service.h"

#include "base/text.h"
#include "engine/ledger.h"
#include "engine/risk_math.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/option_chain.h"
#include "runtime/tool_market.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace velmora::runtime {

using engine::EngineError;
using engine::Json;
using marketdata::Contract;
using marketdata::Date;

namespace {

bool blank(std::string_view s) { return base::trim(s).empty(); }

// A real calendar date written YYYY-MM-DD.
std::optional<Date> iso_day(std::string_view text) {
  // The length test comes first, so the fixed positions read here and below exist. "2025-1-05"
  // fails on length and "2025/01/05" on its separators.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < spans[i].second; ++k) {
      const char c = text[spans[i].first + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  // Digits alone do not make a date: "2025-02-30" parses to 2025, 2 and 30 and is refused by ok().
  const Date d{std::chrono::year(parts[0]), std::chrono::month(static_cast<unsigned>(parts[1])),
               std::chrono::day(static_cast<unsigned>(parts[2]))};
  if (!d.ok()) return std::nullopt;
  return d;
}

// A map that is not an object and a key that is absent both read as an empty string, so settings
// that were never written need no separate test by the callers.
std::string text_of(const Json& map, const char* key) {
  if (!map.is_object()) return {};
  auto it = map.find(key);
  return it == map.end() ? std::string() : engine::json_text(*it);
}

bool flag_of(const Json& map, const char* key) {
  if (!map.is_object()) return false;
  auto it = map.find(key);
  return it != map.end() && engine::json_truthy(*it);
}

}  // namespace

// ---- ScalpForm ----

std::optional<std::string> ScalpForm::problem() const {
  // Returns the first failing rule as a sentence for the user, or nullopt when the form may be
  // used; size_entry() throws that sentence before it sizes anything. The tests run from empty to
  // not a number to negative to zero, so each kind of slip gets its own wording.
  const auto zero = [](const std::string& s) { return DiscretionaryAppService::_num(s) == 0.0; };
  if (capital) {
    if (blank(amount)) return "Capital Value cannot be Empty";
    if (!DiscretionaryAppService::_typed(amount)) return "Capital Value must be a number";
    if (DiscretionaryAppService::_num(amount) < 0.0) return "Capital Value cannot be negative";
    if (zero(amount)) return "Capital Value cannot be 0";
  } else {
    if (blank(amount)) return "Lots cannot be Empty";
    if (!DiscretionaryAppService::_typed(amount)) return "Lots must be a number";
    if (DiscretionaryAppService::_num(amount) < 0.0) return "Lots cannot be negative";
    if (zero(amount)) return "Lots cannot be 0";
  }
  // A level below zero is refused, never read as "none": "-20" would otherwise send the entry
  // without its stop.
  const auto negative = [](const std::string& s) { return DiscretionaryAppService::_num(s) < 0.0; };
  // Stop, target and SL-L are optional here: a blank box skips its tests, while a filled one must
  // be above zero.
  if (!blank(sl) && negative(sl)) return "Stoploss cannot be negative";
  if (!blank(sl) && zero(sl)) return "Stoploss cannot be 0";
  if (!blank(target) && negative(target)) return "Target cannot be negative";
  if (!blank(target) && zero(target)) return "Target cannot be 0";
  if (!blank(sl_l_diff) && negative(sl_l_diff)) return "SL-L cannot be negative";
  if (!blank(sl_l_diff) && zero(sl_l_diff)) return "SL-L cannot be 0";
  // Trailing needs a stop to move, so the stoploss that was optional above becomes compulsory once
  // trailing is on.
  if (tsl_on) {
    if (blank(sl)) return "Stoploss cannot be Empty";
    if (zero(sl)) return "Stoploss cannot be 0";
    if (blank(tsl_x) || blank(tsl_y)) return "X and Y Cannot be Empty";
    const double x = DiscretionaryAppService::_num(tsl_x), y = DiscretionaryAppService::_num(tsl_y);
    if (x < 0.0) return "Trailing SL X can't be negative";
    if (y < 0.0) return "Trailing SL Y can't be negative";
    // The step Y may equal the move X but not exceed it: X 10 with Y 10 passes, X 5 with Y 10 is
    // refused.
    if (y > x) return "Trailing SL X can't be less than Y";
    if (x == 0.0) return "Trailing SL X can't be 0";
    if (y == 0.0) return "Trailing SL Y can't be 0";
  }
  if (t2c_on) {
    if (blank(t2c)) return "Trail sl to cost Cannot be Empty";
    if (negative(t2c)) return "Trail sl to cost Cannot be negative";
    if (zero(t2c)) return "Trail sl to cost Cannot be 0";
  }
  return std::nullopt;
}

// Turns the form's texts into the numbers the engine works with. It does not validate, so
// problem() has to pass first, as size_entry() arranges.
engine::RuntimeControls ScalpForm::controls() const {
  const auto num = DiscretionaryAppService::_num;
  engine::RuntimeControls c;
  c.sl = num(sl);
  c.sl_unit = std::string(unit_of(sl_unit));
  c.target = num(target);
  c.target_unit = std::string(unit_of(target_unit));
  // A switched-off trail counts as zero even when its boxes still hold figures, so remembered text
  // cannot turn it on. The same holds for trail to cost below.
  c.tsl = tsl_on ? num(tsl_x) : 0.0;
  c.tsl_step = tsl_on ? num(tsl_y) : 0.0;
  c.tsl_unit = std::string(unit_of(tsl_unit));
  c.t2c = t2c_on ? num(t2c) : 0.0;
  c.t2c_unit = std::string(unit_of(t2c_unit));
  c.sl_l_diff = num(sl_l_diff);
  c.sl_l_diff_unit = std::string(unit_of(sl_l_diff_unit));
  // Runs last because it works on the finished set of values and units.
  c.normalise();
  return c;
}

// ---- construction ----

PintrelService::PintrelService(ToolContext ctx, ServiceHooks hooks, QObject* parent)
    : DiscretionaryAppService(APP_TYPE, std::move(ctx), std::move(hooks), parent) {
  // One copy of the settings feeds the starting state. The saved segment and strike view pass
  // through their restore helpers rather than being taken as stored.
  const engine::AppSettings s = stored_settings();
  segment_ = restored_segment(s.segment);
  strike_view_ = restored_strike_view(std::to_string(s.strike_view));
  atm_labels_.store(base::upper(s.strike_label_mode) == "ATM");
  // These callbacks capture this object, and the market can outlive it; the destructor therefore
  // has to replace them. An override added here is covered by that same reset.
  ToolMarket::Overrides o;
  o.underlyings = [this] { return underlyings(); };
  o.default_expiry = [this](const std::string& u) { return default_expiry(u); };
  o.select_chain = [this](const std::string& u, std::optional<Date> e, int n) { select_chain(u, e, n); };
  o.chain_strikes = [this] { return chain_strikes(); };
  o.follow_primary = [this](const ChainChoice& choice) { follow_primary(choice); };
  mkt().set_overrides(std::move(o));
}

PintrelService::~PintrelService() {
  // The market and its chain outlive this part of the object; nothing may call back into it.
  mkt().set_overrides({});
  // The resolver given to the chain in select_chain() also captures this object, so it needs its
  // own reset besides the overrides.
  if (auto chain = mkt().chain()) chain->set_reference_for({});
}

const std::vector<std::string>& PintrelService::UNDERLYINGS() const {
  // Built once on first use and kept for the life of the program, which is what makes returning a
  // reference valid.
  static const std::vector<std::string> list(SCALPER_UNDERLYINGS.begin(), SCALPER_UNDERLYINGS.end());
  return list;
}

void PintrelService::emit_action(const char* action, const std::string& trade_id) {
  Q_EMIT changed(QString::fromLatin1(action), QString::fromStdString(trade_id));
}

void PintrelService::clear_targets() {
  // Targets are written by arming and read by order presses, possibly on different threads, so
  // access to the map goes through this mutex.
  std::lock_guard g(targets_mu_);
  targets_.clear();
}

// ---- segment ----

std::string PintrelService::segment() const {
  std::lock_guard g(state_mu_);
  return segment_;
}

// Refuses an unknown segment before anything changes. The store is written before the member, so a
// write that throws leaves the running segment as it was.
void PintrelService::set_segment(const std::string& segment) {
  if (!segment_info(segment)) throw EngineError(segment + " is not a segment this app trades.");
  write_settings([&](engine::AppSettings& s) { s.segment = segment; });
  {
    // The lock covers the assignment alone. It is released before the signal, because a directly
    // connected slot may call segment(), which takes the same mutex.
    std::lock_guard g(state_mu_);
    segment_ = segment;
  }
  // Contracts armed under the previous segment must not be what the next press buys or sells.
  clear_targets();
  emit_action("segment");
}

std::vector<std::string> PintrelService::underlyings() const {
  const SegmentInfo* info = segment_info(segment());
  // An unknown segment is treated like the scalper list, so the caller still gets symbols to show.
  switch (info ? info->symbols : SymbolList::Scalper) {
    case SymbolList::Mcx:
      return {MCX_TRADED.begin(), MCX_TRADED.end()};
    case SymbolList::Equity:
      return {EQUITY_EXCHANGES.begin(), EQUITY_EXCHANGES.end()};
    case SymbolList::Scalper:
      break;
  }
  return {SCALPER_UNDERLYINGS.begin(), SCALPER_UNDERLYINGS.end()};
}

std::vector<std::string> PintrelService::equity_names(const std::string& exchange) const {
  auto rt = _primary();
  // With no primary account or no contract master loaded there is nothing to list, and an empty
  // list is the answer rather than an error.
  if (!rt || !rt->master) return {};
  auto names = rt->master->equities(exchange);
  std::sort(names.begin(), names.end());
  return names;
}

bool PintrelService::is_option_segment() const {
  const SegmentInfo* info = segment_info(segment());
  return info && info->options;
}

std::vector<std::string> PintrelService::instrument_kinds() const {
  const SegmentInfo* info = segment_info(segment());
  // Falls back to the first segment in the table, so the pointer used below is not null.
  if (!info) info = &SEGMENTS.front();
  std::vector<std::string> out;
  for (auto k : info->kinds)
    if (!k.empty()) out.emplace_back(k);
  return out;
}

std::vector<double> PintrelService::chain_strikes() const {
  // Futures and equity segments have no strikes to offer, even if the chain still holds some from
  // an earlier selection. Option segments go on to the market's base version, since this method is
  // itself the override installed in the constructor.
  if (!is_option_segment()) return {};
  return mkt().base_chain_strikes();
}

std::vector<std::string> PintrelService::global_underlyings() const {
  return {GLOBAL_UNDERLYINGS.begin(), GLOBAL_UNDERLYINGS.end()};
}

// ---- strike view and labels ----

int PintrelService::strike_view() const {
  std::lock_guard g(state_mu_);
  return strike_view_;
}

void PintrelService::set_strike_view(int count) {
  // The store is written first and the member second, as with the segment, and the signal goes out
  // with the mutex released.
  write_settings([&](engine::AppSettings& s) { s.strike_view = count; });
  {
    std::lock_guard g(state_mu_);
    strike_view_ = count;
  }
  emit_action("strike_view");
}

std::string PintrelService::strike_label_mode() const { return atm_labels_.load() ? "ATM" : "PRICES"; }

// Accepts either case and stores upper case, so "atm" is saved as "ATM". The flag is atomic
// because entry and strike lookups read it without taking the state mutex.
void PintrelService::set_strike_label_mode(const std::string& code) {
  const std::string wanted = base::upper(code);
  if (wanted != "PRICES" && wanted != "ATM") throw EngineError(wanted + " is not a strike setting.");
  write_settings([&](engine::AppSettings& s) { s.strike_label_mode = wanted; });
  atm_labels_.store(wanted == "ATM");
  emit_action("settings");
}

// ---- the chain ----

void PintrelService::select_chain(const std::string& underlying, std::optional<Date> expiry, int strikes_each_side) {
  // A different symbol, or no chain yet, drops the armed targets; selecting the same symbol again
  // keeps them. The given name is put in upper case first, so "nifty" and "NIFTY" count as the
  // same one.
  auto before = mkt().chain();
  if (!before || before->underlying() != base::upper(underlying)) clear_targets();
  // The resolver goes in before the selection, so the selection itself takes the symbol's chosen
  // reference and the window is built once.
  auto resolver = [this](const std::string& name) { return reference_contract(name); };
  auto prepared = mkt().ensure_chain();
  if (prepared) prepared->set_reference_for(resolver);
  mkt().base_select_chain(underlying, expiry, strikes_each_side);
  // The primary account changed in between: the chain made for it has not heard of the resolver.
  auto chain = mkt().chain();
  if (chain && chain != prepared) {
    chain->set_reference_for(resolver);
    // This chain was selected before it had the resolver, so the reference is also set directly
    // instead of waiting for the next selection.
    chain->set_reference(reference_contract(chain->underlying()));
  }
}

// Points the chain at one instrument instead of a window of strikes, for a future or a share. It
// leaves the chain without an expiry, and resolve() refuses CE and PE while that is so.
void PintrelService::select_instrument(const std::string& underlying, const std::optional<std::string>& exchange) {
  auto rt = _primary();
  // Nothing is touched unless account, master and feed are all present, so a call made too early
  // leaves the existing selection and armed targets alone.
  if (!rt || !rt->master || !rt->feed) return;
  auto chain = mkt().ensure_chain();
  if (!chain) return;
  const std::string name = base::upper(underlying);
  chain->set_underlying(name);
  chain->set_expiry(std::nullopt);
  chain->set_equity_exchange(exchange ? base::upper(*exchange) : std::string());
  // The reference is picked by hand below, so the resolver left by an option selection is removed;
  // otherwise the symbol's saved price setting could replace it.
  chain->set_reference_for({});
  std::optional<Contract> reference;
  if (!name.empty()) {
    const Contract* c = nullptr;
    if (segment() == "Equity") {
      // The share is looked up on the requested exchange first and then without one, so a name
      // missing on that exchange can still be found.
      c = rt->master->equity(name, exchange ? base::upper(*exchange) : std::string());
      if (!c) c = rt->master->equity(name);
    } else {
      // No expiry is named, so the choice of future is left to the master. A symbol without a
      // future falls back to its reference contract.
      c = rt->master->future(name, std::nullopt, mkt().today());
      if (!c) c = rt->master->reference(name, mkt().today());
    }
    // Copied by value, so the chain's reference does not depend on a pointer into the master. When
    // nothing was found the reference is passed on empty, which also clears the old one.
    if (c) reference = *c;
  }
  chain->set_reference(std::move(reference));
  mkt().mark_chain_dirty();
  clear_targets();
  emit_action("instrument");
}

void PintrelService::follow_primary(const ChainChoice& choice) {
  // The armed targets are the old account's contracts: the ticket arms again on the new chain.
  clear_targets();
  if (choice.underlying.empty()) return;
  // An expiry marks an option selection, which is repeated with the same strike window. A choice
  // without one was a single instrument and goes through select_instrument().
  if (choice.expiry) {
    select_chain(choice.underlying, choice.expiry, choice.each_side);
    return;
  }
  std::optional<std::string> exchange;
  // A share can be listed on more than one exchange, so the old reference's exchange is carried
  // over to keep the same listing.
  if (segment() == "Equity" && choice.reference) exchange = choice.reference->exchange;
  select_instrument(choice.underlying, exchange);
}

// ---- expiry of the strikes ----

std::string PintrelService::strikes_expiry(const std::string& underlying) const {
  return text_of(stored_settings().expiry_scopes, underlying.c_str());
}

// An empty text is allowed and withdraws the user's choice, after which default_expiry() goes back
// to the market's own default. Other text must be a real date, or nothing is stored.
void PintrelService::set_strikes_expiry(const std::string& underlying, const std::string& expiry) {
  const std::string text = base::trim(expiry);
  if (!text.empty() && !iso_day(text)) throw EngineError(text + " is not an expiry date.");
  write_settings([&](engine::AppSettings& s) {
    // The stored value may not be an object yet, and a key can only be set on one.
    if (!s.expiry_scopes.is_object()) s.expiry_scopes = Json::object();
    s.expiry_scopes[underlying] = text;
  });
  auto chain = mkt().chain();
  if (chain && chain->underlying() == base::upper(underlying)) {
    // Read back through default_expiry() after the write, so a date that is no longer listed is
    // replaced here too. The chain is selected again only if the result differs from what it
    // already shows.
    const auto wanted = default_expiry(underlying);
    if (wanted && wanted != chain->expiry()) select_chain(underlying, wanted, strike_view());
  }
  emit_action("settings");
}

std::optional<Date> PintrelService::default_expiry(const std::string& underlying) const {
  auto rt = _primary();
  if (!rt || !rt->master) return std::nullopt;
  if (const auto chosen = iso_day(strikes_expiry(underlying))) {
    // A saved date counts only while the master still lists it. Once that expiry has passed out of
    // the list the market's default takes over, without the setting having to be cleared.
    const auto listed = rt->master->expiries(underlying, mkt().today()).all_listed;
    if (std::find(listed.begin(), listed.end(), *chosen) != listed.end()) return chosen;
  }
  return mkt().base_default_expiry(underlying);
}

// ---- price reference ----

std::string PintrelService::underlying_reference(const std::string& underlying) const {
  // The saved text is matched against the known codes, and a missing or unknown one gives the
  // default. Callers can therefore compare the result with fixed codes.
  const std::string code = base::upper(text_of(stored_settings().underlying_expiries, underlying.c_str()));
  for (const auto& r : UNDERLYING_REFS)
    if (r.code == code) return code;
  return std::string(DEFAULT_UNDERLYING_REF);
}

// An unknown code is refused before the write. The live chain takes the new reference at once if
// it shows this symbol; for another symbol the setting waits until select_chain() asks the
// resolver.
void PintrelService::set_underlying_reference(const std::string& underlying, const std::string& code) {
  const std::string wanted = base::upper(code);
  const bool known =
      std::any_of(UNDERLYING_REFS.begin(), UNDERLYING_REFS.end(), [&](const CodeLabel& r) { return r.code == wanted; });
  if (!known) throw EngineError(wanted + " is not an underlying setting.");
  write_settings([&](engine::AppSettings& s) {
    if (!s.underlying_expiries.is_object()) s.underlying_expiries = Json::object();
    s.underlying_expiries[underlying] = wanted;
  });
  auto chain = mkt().chain();
  if (chain && chain->underlying() == base::upper(underlying)) chain->set_reference(reference_contract(underlying));
  emit_action("settings");
}

std::optional<Contract> PintrelService::reference_contract(const std::string& underlying) const {
  auto rt = _primary();
  if (!rt || !rt->master) return std::nullopt;
  const Date today = mkt().today();
  // Looked up first because it is the answer for a spot setting and also the fallback for each way
  // the future can be missing.
  const Contract* spot = rt->master->reference(underlying, today);
  auto spot_or_none = [&]() -> std::optional<Contract> { return spot ? std::optional<Contract>(*spot) : std::nullopt; };
  const std::string code = underlying_reference(underlying);
  // Position in the list of future expiries, counted from 1; 0 stands for spot.
  std::size_t nth = 0;
  if (code == "CURRENT")
    nth = 1;
  else if (code == "NEXT")
    nth = 2;
  else if (code == "FAR")
    nth = 3;
  if (nth == 0) return spot_or_none();
  const auto expiries = rt->master->future_expiries(underlying, today);
  // With two futures listed, "FAR" asks for the third, 2 is less than 3, and the spot contract is
  // used.
  if (expiries.size() < nth) return spot_or_none();
  const Contract* fut = rt->master->future(underlying, expiries[nth - 1], today);
  return fut ? std::optional<Contract>(*fut) : spot_or_none();
}

// Gives a short tag and the price of the future chosen for an index. An empty tag means the symbol
// has no future to show: it is not a scalper index or it is set to spot. A tag without a price
// means the future is wanted but cannot be priced now. Unlike reference_contract(), it does not
// fall back to spot, so the tag is not paired with a spot price.
std::pair<std::string, std::optional<double>> PintrelService::index_reference(const std::string& symbol) {
  if (std::find(SCALPER_UNDERLYINGS.begin(), SCALPER_UNDERLYINGS.end(), symbol) == SCALPER_UNDERLYINGS.end())
    return {"", std::nullopt};
  const std::string code = underlying_reference(symbol);
  std::size_t nth = 0;
  std::string tag;
  if (code == "CURRENT") nth = 1, tag = "FUT";
  if (code == "NEXT") nth = 2, tag = "FUT2";
  if (code == "FAR") nth = 3, tag = "FUT3";
  if (nth == 0) return {"", std::nullopt};
  auto rt = _primary();
  if (!rt || !rt->master || !rt->feed) return {tag, std::nullopt};
  const Date today = mkt().today();
  std::optional<Contract> future;
  bool found = false;
  {
    std::lock_guard g(refs_mu_);
    for (const auto& r : future_refs_) {
      // A cached contract holds for one symbol and code, on one day, from one master. A new
      // trading day can shift which expiry is first, and a reloaded master brings its own
      // contracts, so either makes the row stale.
      if (r.symbol == symbol && r.code == code && r.day == today && r.master.lock() == rt->master) {
        future = r.contract;
        found = true;
        break;
      }
    }
  }
  if (!found) {
    // The master is searched with the mutex released, so other readers of the cache do not wait
    // for it.
    const auto expiries = rt->master->future_expiries(symbol, today);
    if (expiries.size() >= nth)
      if (const Contract* c = rt->master->future(symbol, expiries[nth - 1], today)) future = *c;
    std::lock_guard g(refs_mu_);
    // Rows of another master or day are dropped on each insert, which keeps the cache small. The
    // new row is stored even when no future was found, so the search is not repeated on each read.
    std::erase_if(future_refs_, [&](const FutureRef& r) { return r.master.lock() != rt->master || r.day != today; });
    future_refs_.push_back({symbol, code, rt->master, today, future});
  }
  if (!future) return {tag, std::nullopt};
  // The market holds the subscription once per feed; later reads only look the price up.
  const auto price = mkt().price_of_contract(*future);
  // Written as a negated comparison so that NaN, like zero or a negative figure, counts as no
  // price.
  if (!price || !(*price > 0)) return {tag, std::nullopt};
  return {tag, price};
}

// ---- remembered ticket ----

bool PintrelService::capital_mode() const { return flag_of(stored_settings().trade_defaults, "capital"); }

std::string PintrelService::amount() const {
  // Mode and figure come from the same copy of the settings, so a mode change in between cannot
  // pair one mode with the other's box.
  const Json td = stored_settings().trade_defaults;
  return text_of(td, flag_of(td, "capital") ? "capital_amount" : "amount");
}

void PintrelService::set_capital_mode(bool capital) {
  write_settings([&](engine::AppSettings& s) {
    if (!s.trade_defaults.is_object()) s.trade_defaults = Json::object();
    const bool switched = flag_of(s.trade_defaults, "capital") != capital;
    s.trade_defaults["capital"] = capital;
    // Both boxes are blanked on a real change of mode, so a figure typed as lots is not taken for
    // money or the reverse. Setting the mode already in force keeps them.
    if (switched) {
      s.trade_defaults["amount"] = "";
      s.trade_defaults["capital_amount"] = "";
    }
  });
  emit_action("amount");
}

namespace {

// The figure goes to the box of the mode in force when it is written.
std::function<void(engine::AppSettings&)> amount_change(std::string text, std::optional<bool> capital) {
  // The closure owns its text, so it can run after the caller's string is gone.
  return [text = std::move(text), capital](engine::AppSettings& s) {
    if (!s.trade_defaults.is_object()) s.trade_defaults = Json::object();
    // The mode is set before the box is chosen, because the next line reads it back: a capital
    // figure sent while in lots mode lands in "capital_amount".
    if (capital) s.trade_defaults["capital"] = *capital;
    s.trade_defaults[flag_of(s.trade_defaults, "capital") ? "capital_amount" : "amount"] = text;
  };
}

// Each mode keeps its own figure: the form's amount lands in its mode's box, the other stays.
std::function<void(engine::AppSettings&)> defaults_change(const ScalpForm& form) {
  return [form](engine::AppSettings& s) {
    Json td = s.trade_defaults.is_object() ? s.trade_defaults : Json::object();
    // Both figures are saved before the form overwrites "amount". With "2" lots stored, a capital
    // form of 60000 ends with "capital_amount" 60000 and "amount" back at "2".
    const std::string lots = text_of(td, "amount"), capital = text_of(td, "capital_amount");
    td["amount"] = form.amount;
    td["capital"] = form.capital;
    td["target"] = form.target;
    td["target_unit"] = form.target_unit;
    td["sl"] = form.sl;
    td["sl_unit"] = form.sl_unit;
    td["tsl_on"] = form.tsl_on;
    td["tsl_x"] = form.tsl_x;
    td["tsl_y"] = form.tsl_y;
    td["tsl_unit"] = form.tsl_unit;
    td["t2c_on"] = form.t2c_on;
    td["t2c"] = form.t2c;
    td["t2c_unit"] = form.t2c_unit;
    td["sl_l_diff"] = form.sl_l_diff;
    td["sl_l_diff_unit"] = form.sl_l_diff_unit;
    td["product_type"] = form.product_type;
    if (form.capital) {
      td["capital_amount"] = form.amount;
      td["amount"] = lots;
    } else {
      td["amount"] = form.amount;
      td["capital_amount"] = capital;
    }
    // The copy is put back whole, so keys the form does not know stay as they were.
    s.trade_defaults = std::move(td);
  };
}

}  // namespace

void PintrelService::set_amount(const std::string& text, std::optional<bool> capital) {
  write_settings(amount_change(text, capital));
  emit_action("amount");
}

void PintrelService::type_amount(const std::string& text) {
  type_setting("amount", amount_change(text, std::nullopt));
  emit_action("amount");
}

ScalpForm PintrelService::trade_defaults() const {
  const Json td = stored_settings().trade_defaults;
  ScalpForm f;
  // Only a key that is present replaces a field. An absent one keeps the form's built-in value,
  // whereas a stored empty string does blank the box.
  auto text = [&](const char* key, std::string& field) {
    if (td.is_object() && td.contains(key)) field = text_of(td, key);
  };
  auto flag = [&](const char* key, bool& field) {
    if (td.is_object() && td.contains(key)) field = flag_of(td, key);
  };
  text("amount", f.amount);
  flag("capital", f.capital);
  text("target", f.target);
  text("target_unit", f.target_unit);
  text("sl", f.sl);
  text("sl_unit", f.sl_unit);
  flag("tsl_on", f.tsl_on);
  text("tsl_x", f.tsl_x);
  text("tsl_y", f.tsl_y);
  text("tsl_unit", f.tsl_unit);
  flag("t2c_on", f.t2c_on);
  text("t2c", f.t2c);
  text("t2c_unit", f.t2c_unit);
  text("sl_l_diff", f.sl_l_diff);
  text("sl_l_diff_unit", f.sl_l_diff_unit);
  text("product_type", f.product_type);
  // An SL-L pair that is merely a default is replaced by the current segment's own default in
  // percent, so it follows a segment change; a figure the user chose is kept.
  if (sl_l_diff_is_a_default(f.sl_l_diff, f.sl_l_diff_unit)) {
    f.sl_l_diff = default_sl_l_diff(segment());
    f.sl_l_diff_unit = "PERCENT";
  }
  return f;
}

void PintrelService::save_trade_defaults(const ScalpForm& form) {
  write_settings(defaults_change(form));
  emit_action("settings");
}

void PintrelService::keep_trade_defaults(const ScalpForm& form) {
  type_setting("trade_defaults", defaults_change(form));
  emit_action("settings");
}

// ---- arming ----

std::optional<ScalpTarget> PintrelService::resolve(const std::string& kind, double strike) const {
  // Finds the contract for a side and strike on the current chain without arming it. It gives
  // nothing when there is no chain, when an option is asked for without an expiry, or when the
  // chain lacks the contract.
  auto chain = mkt().chain();
  if (!chain) return std::nullopt;
  const std::string side = base::upper(kind);
  const bool option = side == "CE" || side == "PE";
  if (option && !chain->expiry()) return std::nullopt;
  const Contract* found = chain->contract(strike, side);
  if (!found) return std::nullopt;
  ScalpTarget target{chain->underlying(), side, strike, *found};
  // Held once per feed and never given back: the press must find its price already flowing.
  mkt().price_of_contract(target.contract);
  return target;
}

// Resolves before taking the mutex, then stores the target under its upper-case side, so each side
// holds one target and a new one replaces it. A strike that does not resolve returns before the
// map is touched.
std::optional<ScalpTarget> PintrelService::arm(const std::string& kind, double strike) {
  auto target = resolve(kind, strike);
  if (!target) return std::nullopt;
  std::lock_guard g(targets_mu_);
  targets_[target->option_type] = *target;
  return target;
}

void PintrelService::disarm(const std::string& kind) {
  std::lock_guard g(targets_mu_);
  targets_.erase(base::upper(kind));
}

// Hands out a copy, so the caller's target stays valid and unchanged if the side is armed again or
// cleared meanwhile.
std::optional<ScalpTarget> PintrelService::armed(const std::string& kind) const {
  std::lock_guard g(targets_mu_);
  auto it = targets_.find(kind);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

// The distance between neighbouring strikes, used to turn rung labels into strikes and back.
// Without a chain or an expiry the fixed no-expiry step is returned.
double PintrelService::strike_step(const std::string& underlying) const {
  auto chain = mkt().chain();
  if (!chain) return marketdata::NO_EXPIRY_STEP;
  const auto expiry = chain->expiry();
  if (!expiry) return marketdata::NO_EXPIRY_STEP;
  // The chain read its own underlying's step from its master at selection: no settings read on a press.
  if (chain->underlying() == underlying) return chain->step();
  auto rt = _primary();
  if (!rt || !rt->master) return marketdata::NO_EXPIRY_STEP;
  // For another symbol the step is looked up with the chain's expiry, since that is the only
  // expiry at hand.
  return rt->master->strike_step(underlying, *expiry);
}

std::optional<double> PintrelService::resolve_strike(const std::string& text, const std::string& option_type) const {
  if (blank(text)) return std::nullopt;
  const std::string upper = base::upper(text);
  const bool rung = upper.find("ATM") != std::string::npos || upper.find("OTM") != std::string::npos ||
                    upper.find("ITM") != std::string::npos;
  // Text is taken as a rung only when ATM labels are on and it contains one of the three words;
  // otherwise it is read as a number, so "24500" works in either mode.
  if (!atm_labels_.load() || !rung) {
    const double v = _num(text);
    // A strike box's number is never 0; a text that reads 0 names no strike.
    if (v == 0.0) return std::nullopt;
    return v;
  }
  auto chain = mkt().chain();
  if (!chain) return std::nullopt;
  // A rung is relative to the money at this moment, so without a live ATM it names no strike and
  // the caller gets nothing rather than a guess.
  const auto atm = chain->live_atm();
  if (!atm) return std::nullopt;
  return strike_for_label(text, *atm, strike_step(chain->underlying()), option_type);
}

// ---- entries ----

PintrelService::Sized PintrelService::size_entry(const ScalpTarget& target, const std::string& direction, double lots,
                                                 const std::optional<ScalpForm>& form) {
  // Settles the lots and the risk controls before an intent exists. With a form, the form decides
  // both and the lots argument is ignored; without one, the argument counts and the controls keep
  // their defaults.
  Sized out;
  if (!form) {
    // Fractions are cut off, so 2.9 becomes 2, and anything below 1, infinite or NaN becomes 1.
    // The cap of 9.0e18 lies under the 64-bit maximum of about 9.22e18, which keeps the conversion
    // defined.
    out.lots = std::isfinite(lots) && lots >= 1.0 ? static_cast<std::int64_t>(std::min(lots, 9.0e18)) : 1;
  } else {
    if (auto why = form->problem()) throw EngineError(*why);
    out.lots = mkt().lots_for(target.contract, form->capital ? "capital" : "lots", _num(form->amount), std::nullopt,
                              direction);
    out.controls = form->controls();
  }
  // Applies to both paths, so a size worked out from capital meets the same limit as a typed one.
  check_size(target.contract, out.lots);
  return out;
}

void PintrelService::check_size(const Contract& contract, std::int64_t lots) {
  const std::int64_t lot = std::max<std::int64_t>(1, contract.lot_size);
  // A size the broker could only take as a flood of orders is a typing slip, never an entry.
  std::int64_t chunk = engine::freeze_limit(contract);
  // The freeze limit is rounded down to whole lots, since an order cannot carry part of one: a
  // limit of 1000 with a lot of 75 gives 13 lots, or 975. A limit smaller than one lot still
  // counts as one lot.
  if (chunk > 0) chunk = std::max(lot, (chunk / lot) * lot);
  // With a freeze limit the ceiling is the lots per order times the permitted orders. Without one
  // it is the largest count whose quantity, lots times lot size, still fits in 64 bits.
  const std::int64_t max_lots =
      chunk > 0 ? (chunk / lot) * MAX_ENTRY_ORDERS : std::numeric_limits<std::int64_t>::max() / lot;
  if (lots <= max_lots) return;
  if (chunk > 0)
    throw EngineError(
        fmt::format("{} lots would need more than {} orders at the freeze limit of {}: enter at most {} "
                    "lots.",
                    lots, MAX_ENTRY_ORDERS, chunk, max_lots));
  throw EngineError(fmt::format("{} lots is more than can be ordered: enter at most {} lots.", lots, max_lots));
}

// Notes which rung the strike was at the moment of entry. The record travels in the intent's raw
// data, and mirrored_strike() looks for the same keys on the leg when it is flipped. It has to be
// taken now because the money moves and the rung cannot be worked out later from the strike alone.
Json PintrelService::rung_record(const ScalpTarget& target) const {
  Json raw = Json::object();
  const bool atm_mode = atm_labels_.load();
  raw["strikeLabelMode"] = atm_mode ? "ATM" : "PRICES";
  if (!atm_mode || (target.option_type != "CE" && target.option_type != "PE")) return raw;
  auto chain = mkt().chain();
  if (!chain) return raw;
  const auto atm = chain->live_atm();
  // Without a live ATM or a label only the mode is recorded, and such a leg later flips to its own
  // strike.
  if (!atm) return raw;
  const std::string label = label_for_strike(target.strike, atm, strike_step(target.underlying), target.option_type);
  if (label.empty()) return raw;
  raw["strikeLabel"] = label;
  raw["strikeLabelAtm"] = *atm;
  return raw;
}

engine::EntryIntent PintrelService::intent_for(const ScalpTarget& target, const std::string& direction,
                                               const Sized& sized, const std::string& source) const {
  // Fills in what the scalp and normal entries share. Order type, product and prices are left to
  // the callers.
  engine::EntryIntent intent;
  intent.contract = target.contract;
  intent.direction = direction;
  intent.lots = sized.lots;
  intent.controls = sized.controls;
  intent.source = source;
  intent.raw = rung_record(target);
  return intent;
}

engine::EntryIntent PintrelService::scalp_intent(const std::string& kind, const std::string& direction, double lots,
                                                 const std::optional<ScalpForm>& form) {
  // Taken once: a re-arm on the GUI thread from here on is the next press's business.
  const auto target = armed(kind);
  if (!target) throw EngineError(SELECT_STRIKE_FIRST);
  return scalp_intent(*target, direction, lots, form);
}

engine::EntryIntent PintrelService::scalp_intent(const ScalpTarget& target, const std::string& direction, double lots,
                                                 const std::optional<ScalpForm>& form) {
  // Sizing comes first because it throws on a bad form or too large a size, so no intent is built
  // for an entry that was refused.
  const Sized sized = size_entry(target, direction, lots, form);
  engine::EntryIntent intent = intent_for(target, direction, sized, SCALP_SOURCE);
  intent.order_type = "MARKET";
  // The product comes from the form when there is one; a press without a form goes out as MIS.
  intent.product_type = form ? form->product_type : "MIS";
  return intent;
}

std::vector<engine::PlaceResult> PintrelService::scalp(const std::string& kind, const std::string& direction,
                                                       double lots, const std::optional<ScalpForm>& form) {
  const engine::EntryIntent intent = scalp_intent(kind, direction, lots, form);
  return eng().place(intent, order_account_keys(), mode());
}

std::vector<engine::PlaceResult> PintrelService::scalp(const ScalpTarget& target, const std::string& direction,
                                                       double lots, const std::optional<ScalpForm>& form,
                                                       const std::optional<OrderScope>& scope) {
  const engine::EntryIntent intent = scalp_intent(target, direction, lots, form);
  // A scope passed in fixes accounts and book beforehand; otherwise the current one is read once,
  // so both come from the same reading.
  const OrderScope to = scope ? *scope : order_scope();
  return eng().place(intent, to.accounts(), to.book);
}

std::vector<engine::PlaceResult> PintrelService::place_normal(const std::string& kind, double strike,
                                                              const std::string& direction, double lots,
                                                              const std::string& order_type, const std::string& price,
                                                              const std::string& trigger, const std::string& product,
                                                              const std::optional<ScalpForm>& form,
                                                              const std::optional<OrderScope>& scope) {
  // Placing a normal order also arms the strike, replacing any target already held for that side.
  const auto target = arm(kind, strike);
  if (!target) throw EngineError(CONTRACT_NOT_AVAILABLE);
  const Sized sized = size_entry(*target, direction, lots, form);
  engine::EntryIntent intent = intent_for(*target, direction, sized, NORMAL_SOURCE);
  intent.order_type = order_type;
  // The form's product outranks the product argument, which counts only when no form is given.
  intent.product_type = form ? form->product_type : product;
  intent.price = _num(price);
  intent.trigger_price = _num(trigger);
  const OrderScope to = scope ? *scope : order_scope();
  return eng().place(intent, to.accounts(), to.book);
}

// The engine reports a refusal through the out-pointer beside the leg it returns, so callers need
// to look at both parts of the result.
LevelChange PintrelService::set_controls(const std::string& trade_id, const engine::RuntimeControls& controls) {
  LevelChange out;
  out.leg = eng().set_controls(trade_id, controls, &out.refused);
  return out;
}

LevelChange PintrelService::set_level(const std::string& trade_id, const std::string& key,
                                      std::optional<double> value) {
  LevelChange out;
  out.leg = eng().set_level(trade_id, key, value, &out.refused);
  return out;
}

// True when at least one entry order of the trade carries the outcome_unknown mark; exits are not
// considered. The object test comes before value(), which cannot be used on other kinds of JSON.
bool PintrelService::outcome_unknown(const std::string& trade_id) {
  for (const auto& o : ledger().orders_for(trade_id))
    if (o.purpose == "entry" && o.raw.is_object() && engine::json_truthy(o.raw.value("outcome_unknown", Json())))
      return true;
  return false;
}

// Shows the quantity behind a lots figure: "2.7" with a lot size of 75 is cut to 2 and gives "
// (150)". The hint is empty in capital mode, outside option segments, or when the figure, chain,
// expiry or lot size is missing.
std::string PintrelService::quantity_hint(const std::string& lots_text) const {
  if (capital_mode() || !is_option_segment()) return {};
  const double lots = std::trunc(_num(lots_text));
  if (!(lots > 0) || !_primary()) return {};
  auto chain = mkt().chain();
  if (!chain || !chain->expiry()) return {};
  auto rt = _primary();
  if (!rt || !rt->master) return {};
  const std::int64_t lot = rt->master->lot_size(chain->underlying(), chain->expiry());
  if (lot <= 0) return {};
  return " (" + fmt::format("{:.0f}", lots * static_cast<double>(lot)) + ")";
}

// ---- flip ----

double PintrelService::mirrored_strike(const engine::Trade& leg) const {
  // Reads the rung saved at entry and finds the strike that the same label names for the other
  // option type at the current ATM. An out-of-the-money call lies above the money and an
  // out-of-the-money put below it, so the strike crosses over. 0 means there is no mirrored
  // strike, and the flip then uses the leg's own.
  const Json& raw = leg.raw;
  if (base::upper(text_of(raw, "strikeLabelMode")) != "ATM") return 0.0;
  const std::string label = text_of(raw, "strikeLabel");
  const std::string type = base::upper(text_of(raw, "option_type"));
  const std::string underlying = text_of(raw, "underlying");
  if (label.empty() || (type != "CE" && type != "PE") || underlying.empty()) return 0.0;
  const std::string other = type == "CE" ? "PE" : "CE";
  auto chain = mkt().chain();
  // The live ATM belongs to the chain's symbol, so a leg on another underlying cannot be mirrored
  // from it.
  if (!chain || chain->underlying() != underlying) return 0.0;
  const auto atm = chain->live_atm();
  if (!atm || *atm == 0.0) return 0.0;
  return strike_for_label(label, *atm, strike_step(underlying), other).value_or(0.0);
}

engine::RollResult PintrelService::flip_leg(const std::string& what, const std::optional<std::string>& trade_id,
                                            bool confirmed) {
  // Only the option flip differs for the scalper; other kinds go to the base class. Without a
  // trade id the most recently opened position is flipped.
  if (base::lower(what) != "option") return DiscretionaryAppService::flip_leg(what, trade_id, confirmed);
  const std::optional<engine::Trade> leg = trade_id ? ledger().get_trade(*trade_id) : most_recent_open();
  if (!leg) throw EngineError(NO_ACTIVE_FLIP_OPTION);
  engine::RollResult result = flip_option(*leg, confirmed);
  // A result that asks for confirmation has changed nothing yet, so the signal waits for the
  // confirmed call.
  if (!result.needs_confirmation) emit_action("flip", leg->id);
  return result;
}

// The engine's flip exits the leg, waits for the fill and opens the other option type for the
// quantity that exited, carrying the controls and the rung; the scalper adds where the rung lands:
// a leg entered by rung flips to the mirrored rung at today's money, any other to its own strike.
engine::RollResult PintrelService::flip_option(const engine::Trade& leg, bool confirmed) {
  // Checked before the engine is called, because a flip opens a new position after its exit and
  // the kill switch bars that.
  if (eng().kill_switch_active())
    throw EngineError(std::string(engine::KILL_SWITCH_SENTENCE_HEAD) + eng().tool_name() + " today.");
  engine::RollResult result = eng().flip(leg.id, "option", mirrored_strike(leg), confirmed);
  // A request for confirmation is not a failure: it is returned so the caller can ask the user and
  // call again with confirmed set. Other unsuccessful results become an error carrying the
  // engine's message.
  if (!result.ok && !result.needs_confirmation) throw EngineError(result.message);
  return result;
}

}  // namespace velmora::runtime
