#include "runtime/wendrel_service.h"

#include "base/log.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "marketdata/option_chain.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"

#include <QString>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

namespace velmora::runtime {

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool option_side(const std::string& t) { return t == "CE" || t == "PE"; }
bool basket_direction(const std::string& d) { return d == "buy" || d == "sell"; }

}  // namespace

std::string strike_text(double strike) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", strike);
  return buf;
}

std::string staged_key(const std::string& underlying, const marketdata::Date& expiry, double strike,
                       const std::string& option_type) {
  return underlying + "|" + marketdata::iso_date(expiry) + "|" + strike_text(strike) + "|" + option_type;
}

std::string StagedLeg::label() const {
  return underlying + " " + strike_text(strike) + " " + option_type + " " + upper(direction);
}

std::string basket_unit(std::string_view word) {
  if (word == "%") return "percent";
  if (word == "MTM") return "mtm";
  if (word == "ABS") return "absolute";
  return "points";
}

engine::EntryIntent entry_intent(const StagedLeg& leg) {
  engine::EntryIntent intent;
  intent.contract = leg.contract;
  intent.direction = leg.direction;
  intent.lots = leg.lots;
  intent.order_type = leg.order_type;
  intent.product_type = leg.product_type;
  // Whatever the order type: the engine reads it only for a LIMIT order.
  intent.price = DiscretionaryAppService::_num(leg.limit_price);
  intent.trigger_price = 0.0;
  intent.controls.sl = DiscretionaryAppService::_num(leg.sl);
  intent.controls.sl_unit = basket_unit(leg.sl_unit);
  intent.controls.target = DiscretionaryAppService::_num(leg.target);
  intent.controls.target_unit = basket_unit(leg.target_unit);
  intent.controls.normalise();
  intent.raw = engine::Json::object();
  intent.raw["expiry_scope"] = "EXPIRY:" + marketdata::iso_date(leg.expiry);
  return intent;
}

std::optional<std::string> builder_order_refusal(const std::vector<builder::BuilderLeg>& legs) {
  for (const auto& leg : legs) {
    const std::string name = strike_text(leg.strike) + " " + leg.right;
    if (!basket_direction(leg.side)) return "Not placed: " + name + ": side \"" + leg.side + "\" is not buy or sell.";
    // An untouched price is the live one on show, never sent: the engine asks for a typed one.
    const bool priced = leg.order_type == "LIMIT" && leg.price_touched;
    const std::pair<const char*, const std::string*> fields[] = {
        {"Price", priced ? &leg.price_text : nullptr}, {"SL", &leg.sl}, {"Target", &leg.target}};
    for (const auto& [field, text] : fields) {
      if (!text) continue;
      const bool blank =
          std::all_of(text->begin(), text->end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
      if (blank || DiscretionaryAppService::_typed(*text)) continue;
      return "Not placed: " + name + ": " + field + " \"" + *text + "\" is not a number.";
    }
  }
  return std::nullopt;
}

engine::EntryIntent builder_intent(const std::string& underlying, const builder::BuilderLeg& leg,
                                   const marketdata::Contract& contract) {
  StagedLeg staged;
  staged.key = leg.key;
  staged.underlying = underlying;
  staged.expiry = leg.expiry;
  staged.strike = leg.strike;
  staged.option_type = leg.right;
  staged.contract = contract;
  staged.lots = leg.lots;
  staged.direction = leg.side;
  staged.product_type = leg.product_type;
  staged.order_type = leg.order_type;
  // A MARKET leg sends 0, whatever its price box shows.
  if (leg.order_type == "LIMIT" && leg.price_touched) staged.limit_price = leg.price_text;
  staged.sl = leg.sl;
  staged.sl_unit = leg.sl_unit;
  staged.target = leg.target;
  staged.target_unit = leg.target_unit;
  engine::EntryIntent intent = entry_intent(staged);
  intent.source = BUILDER_SOURCE;
  return intent;
}

WendrelService::WendrelService(ToolContext ctx, ServiceHooks hooks, QObject* parent)
    : DiscretionaryAppService(APP_TYPE, std::move(ctx), std::move(hooks), parent) {}

void WendrelService::emit_staged() { Q_EMIT changed(QStringLiteral("staged"), QString()); }

// ---- the basket ----

std::shared_ptr<StagedLeg> WendrelService::stage(double strike, const std::string& option_type,
                                                 const std::string& direction, std::int64_t lots) {
  if (!option_side(option_type) || !basket_direction(direction)) return nullptr;
  const auto chain = market().chain();
  if (!chain) return nullptr;
  const auto expiry = chain->expiry();
  if (!expiry) return nullptr;
  const marketdata::Contract* contract = chain->contract(strike, option_type);
  if (!contract || !contract->is_option()) return nullptr;
  const std::string underlying = chain->underlying();
  const std::string key = staged_key(underlying, *expiry, strike, option_type);
  const std::int64_t wanted = std::max<std::int64_t>(1, lots);

  std::shared_ptr<StagedLeg> leg;
  {
    std::lock_guard g(basket_mu_);
    auto it = std::find_if(staged_.begin(), staged_.end(), [&](const auto& l) { return l->key == key; });
    if (it != staged_.end()) {
      leg = *it;
      leg->direction = direction;
      leg->lots = wanted;
    } else {
      leg = std::make_shared<StagedLeg>();
      leg->key = key;
      leg->underlying = underlying;
      leg->expiry = *expiry;
      leg->strike = strike;
      leg->option_type = option_type;
      leg->contract = *contract;
      leg->lots = wanted;
      leg->direction = direction;
      staged_.push_back(leg);
    }
  }
  emit_staged();
  return leg;
}

void WendrelService::unstage(const std::string& key) {
  {
    std::lock_guard g(basket_mu_);
    staged_.erase(std::remove_if(staged_.begin(), staged_.end(), [&](const auto& l) { return l->key == key; }),
                  staged_.end());
  }
  emit_staged();
}

void WendrelService::clear_staged() {
  {
    std::lock_guard g(basket_mu_);
    staged_.clear();
  }
  emit_staged();
}

std::shared_ptr<StagedLeg> WendrelService::staged_at(double strike, const std::string& option_type) {
  const auto chain = market().chain();
  if (!chain) return nullptr;
  const auto expiry = chain->expiry();
  if (!expiry) return nullptr;
  const std::string key = staged_key(chain->underlying(), *expiry, strike, option_type);
  std::lock_guard g(basket_mu_);
  for (const auto& l : staged_)
    if (l->key == key) return l;
  return nullptr;
}

std::vector<std::shared_ptr<StagedLeg>> WendrelService::staged() const {
  std::lock_guard g(basket_mu_);
  return staged_;
}

std::vector<StagedLeg> WendrelService::basket_copy() const {
  std::lock_guard g(basket_mu_);
  std::vector<StagedLeg> out;
  out.reserve(staged_.size());
  for (const auto& l : staged_) out.push_back(*l);
  return out;
}

// ---- placement ----

std::vector<LegResult> WendrelService::place_basket(const std::vector<StagedLeg>& legs,
                                                    std::optional<std::uint64_t> square_offs_seen,
                                                    const std::optional<OrderScope>& scope) {
  if (legs.empty()) return {};
  if (placing_.exchange(true)) throw engine::EngineError(BASKET_ALREADY_PLACING);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{placing_};

  // One press goes to one book and one set of accounts: a book toggled or an account ticked while the
  // legs go out does not split the basket.
  const OrderScope to = scope ? *scope : order_scope();
  const std::string& book = to.book;
  // Legs go out one after another: once an Exit All of this book begins, the engine refuses the rest.
  const std::uint64_t square_offs = square_offs_seen.value_or(engine().square_offs_begun(book));
  // A copy kept from an earlier press still lists legs that run placed and took out of the basket;
  // only legs still staged go, so no leg is ever sent twice.
  std::set<std::string> still_staged;
  {
    std::lock_guard g(basket_mu_);
    for (const auto& l : staged_) still_staged.insert(l->key);
  }
  std::vector<LegResult> results;
  std::set<std::string> placed;
  // Accounts whose SELL legs stay back, with the sentence that says why: a BUY leg there was refused
  // or has no answer yet, and a sold leg must not go without its hedge.
  std::map<std::string, std::string> held_back;
  for (const char* side : {"buy", "sell"}) {
    if (std::string_view(side) == "sell") {
      std::map<std::string, std::vector<std::pair<std::string, std::string>>> bought;  // account -> (leg, label)
      for (const auto& r : results)
        for (const auto& a : r.accounts) {
          if (held_back.count(a.account_key)) continue;
          if (!a.ok)
            held_back[a.account_key] = "the bought leg " + r.leg.label() + " was refused there" +
                                       (a.message.empty() ? std::string() : " (" + a.message + ")");
          else if (a.trade)
            bought[a.account_key].emplace_back(a.trade->id, r.leg.label());
        }
      bool sells = false;
      for (const auto& leg : legs) sells |= leg.direction == "sell" && still_staged.count(leg.key);
      std::vector<std::string> ids;
      for (const auto& [key, legs_there] : bought)
        if (!held_back.count(key))
          for (const auto& [id, label] : legs_there) ids.push_back(id);
      if (sells && !ids.empty()) {
        // An order id is not yet a hedge: a broker may refuse the order at its first read.
        const auto answers = engine().await_entry_answers(ids, bought_answer_wait_s);
        for (const auto& [key, legs_there] : bought)
          for (const auto& [id, label] : legs_there) {
            if (held_back.count(key)) break;
            if (const auto refused = answers.refused.find(id); refused != answers.refused.end())
              held_back[key] = "the bought leg " + label + " was refused there" +
                               (refused->second.empty() ? std::string() : " (" + refused->second + ")");
            else if (std::find(answers.unanswered.begin(), answers.unanswered.end(), id) != answers.unanswered.end())
              held_back[key] = "the bought leg " + label + " has no answer from the broker there yet";
          }
      }
    }
    for (const auto& leg : legs) {
      if (leg.direction != side || !still_staged.count(leg.key)) continue;
      LegResult r;
      r.leg = leg;
      try {
        engine::EntryIntent intent = entry_intent(leg);
        intent.square_offs_seen = square_offs;
        // In the accounts' order: those a refused or unanswered BUY leg holds back are told, the rest sent.
        std::vector<std::string> going;
        for (const auto& key : to.accounts())
          if (!held_back.count(key)) going.push_back(key);
        std::vector<engine::PlaceResult> sent;
        if (!going.empty()) sent = engine().place(intent, going, book);
        for (const auto& key : to.accounts()) {
          if (const auto held = held_back.find(key); held != held_back.end()) {
            r.accounts.push_back(engine::PlaceResult{
                key, false, std::nullopt,
                "Not placed on " + rows().label_of(key) + ": " + held->second + ", so this sold leg was not sent without its hedge."});
            VL_WARN("orders", "wendrel: basket leg {} held back on {}: {}", leg.label(), key, held->second);
          } else if (const auto it = std::find_if(sent.begin(), sent.end(),
                                                  [&](const engine::PlaceResult& p) { return p.account_key == key; });
                     it != sent.end()) {
            r.accounts.push_back(std::move(*it));
          }
        }
        r.ok = !r.accounts.empty();
        for (const auto& a : r.accounts) {
          if (a.ok) continue;
          if (r.ok) r.message = a.message;
          r.ok = false;
        }
        // A leg held back on every account reached no engine: it stays staged for another try.
        if (!going.empty()) placed.insert(leg.key);
      } catch (const std::exception& e) {
        // Refused before the fan-out: nothing reached a broker, so the leg stays for another try.
        r.ok = false;
        r.message = e.what();
        r.accounts.clear();
        VL_WARN("orders", "wendrel: basket leg {} not placed: {}", leg.label(), e.what());
      }
      results.push_back(std::move(r));
    }
  }

  {
    std::lock_guard g(basket_mu_);
    staged_.erase(std::remove_if(staged_.begin(), staged_.end(), [&](const auto& l) { return placed.count(l->key); }),
                  staged_.end());
  }
  emit_staged();
  return results;
}

// ---- the strategy builder's reads ----

std::vector<marketdata::Date> WendrelService::builder_expiries(const std::string& underlying) {
  auto rt = _primary();
  if (!rt || !rt->master) return {};
  return rt->master->expiries(underlying, market().today()).all_listed;
}

std::vector<double> WendrelService::builder_ladder(const std::string& underlying, const marketdata::Date& expiry) {
  auto rt = _primary();
  if (!rt || !rt->master) return {};
  return rt->master->ladder(underlying, expiry);
}

double WendrelService::builder_step(const std::string& underlying, const marketdata::Date& expiry) {
  auto rt = _primary();
  if (!rt || !rt->master) return BUILDER_STEP_WITHOUT_ACCOUNT;
  return rt->master->strike_step(underlying, expiry);
}

std::optional<marketdata::Contract> WendrelService::builder_contract(const std::string& underlying,
                                                                     const marketdata::Date& expiry, double strike,
                                                                     const std::string& right) {
  if (!option_side(right)) return std::nullopt;
  auto rt = _primary();
  if (!rt || !rt->master) return std::nullopt;
  const marketdata::Contract* c = rt->master->contract(underlying, expiry, strike, right);
  if (!c || !c->is_option()) return std::nullopt;
  return *c;
}

std::optional<double> WendrelService::builder_price(const marketdata::Contract& contract) {
  return market().price_of_contract(contract);
}

std::optional<double> WendrelService::builder_spot(const std::string& underlying) {
  return market().underlying_price(underlying);
}

std::int64_t WendrelService::builder_lot_size(const std::string& underlying, const marketdata::Date& expiry) {
  auto rt = _primary();
  if (!rt || !rt->master) return 0;
  return rt->master->lot_size(underlying, expiry);
}

// ---- the strategy builder's placement ----

std::vector<BuilderLegResult> WendrelService::place_builder_legs(const std::string& underlying,
                                                                 const std::vector<builder::BuilderLeg>& legs,
                                                                 std::optional<std::uint64_t> square_offs_seen,
                                                                 const std::optional<OrderScope>& scope) {
  // Placing order: BUY legs, then SELL legs, each side in the given order. A leg of any other side
  // is refused by the check below; it is listed last so its result is not lost.
  std::vector<const builder::BuilderLeg*> ordered;
  ordered.reserve(legs.size());
  for (const char* side : {"buy", "sell"})
    for (const auto& leg : legs)
      if (leg.side == side) ordered.push_back(&leg);
  for (const auto& leg : legs)
    if (!basket_direction(leg.side)) ordered.push_back(&leg);

  std::vector<BuilderLegResult> results;
  results.reserve(ordered.size());
  auto refuse_all = [&](const std::string& why) {
    results.clear();
    for (const auto* leg : ordered) results.push_back(BuilderLegResult{*leg, false, why, {}});
    VL_WARN("orders", "wendrel: builder legs not placed: {}", why);
    return results;
  };
  if (ordered.empty()) return results;

  if (builder_placing_.exchange(true)) return refuse_all(BUILDER_ALREADY_PLACING);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag.store(false); }
  } release{builder_placing_};

  try {
    if (auto refusal = builder_order_refusal(legs)) return refuse_all(*refusal);
  } catch (const std::exception& e) {
    return refuse_all(e.what());
  }

  OrderScope to;
  try {
    // One press goes to one book and one set of accounts: a book toggled or an account ticked while
    // the legs go out does not split the sheet.
    to = scope ? *scope : order_scope();
  } catch (const std::exception& e) {
    return refuse_all(e.what());
  }
  const std::string& book = to.book;
  const std::uint64_t square_offs = square_offs_seen.value_or(engine().square_offs_begun(book));

  for (const auto* leg : ordered) {
    BuilderLegResult r;
    try {
      r.leg = *leg;

      const auto contract = builder_contract(underlying, leg->expiry, leg->strike, leg->right);
      if (!contract) {
        r.message = CONTRACT_NOT_IN_MASTER;
        VL_WARN("orders", "wendrel: builder leg {} {} {} {} not placed: {}", underlying,
                marketdata::iso_date(leg->expiry), strike_text(leg->strike), leg->right, r.message);
        results.push_back(std::move(r));
        continue;
      }
      engine::EntryIntent intent = builder_intent(underlying, *leg, *contract);
      intent.square_offs_seen = square_offs;
      r.accounts = engine().place(intent, to.accounts(), book);
      r.ok = !r.accounts.empty();
      for (const auto& a : r.accounts) {
        if (a.ok) continue;
        if (r.ok) r.message = a.message;
        r.ok = false;
      }
    } catch (const std::exception& e) {
      r.ok = false;
      r.message = e.what();
      r.accounts.clear();
      VL_WARN("orders", "wendrel: builder leg {} {} {} not placed: {}", underlying, strike_text(leg->strike),
              leg->right, e.what());
    } catch (...) {
      r.ok = false;
      r.message = "The order could not be placed.";
      r.accounts.clear();
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace velmora::runtime
