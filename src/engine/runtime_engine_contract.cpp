// The contract a saved leg trades: the master's when it still matches what the leg stored, else one
// built from the leg itself.

#include "engine/runtime_engine_impl.h"

#include "marketdata/contract_master.h"

#include <cstdio>

namespace velmora::engine {

namespace {

// Only the leading date is read, so a longer text such as 2025-01-30T09:15:00 gives 30 January
// 2025; text under ten characters gives none.
std::optional<marketdata::Date> parse_iso_date(const std::string& s) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (s.size() < 10 || std::sscanf(s.c_str(), "%4d-%2u-%2u", &y, &m, &d) != 3) return std::nullopt;
  marketdata::Date date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // The scan checks only the shape: 2025-02-30 yields three numbers and is turned away here.
  if (!date.ok()) return std::nullopt;
  return date;
}

// `d` written as YYYY-MM-DD is `text`; nothing is formatted (every evaluation asks).
bool is_iso_date(const marketdata::Date& d, std::string_view text) {
  auto number = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int y = 0, m = 0, day = 0;
  // The length test must stay first, since `number` and the dash tests index `text` without a
  // bounds check.
  return text.size() == 10 && text[4] == '-' && text[7] == '-' && number(0, 4, y) && number(5, 2, m) &&
         number(8, 2, day) && y == int(d.year()) && m == static_cast<int>(unsigned(d.month())) &&
         day == static_cast<int>(unsigned(d.day()));
}

}  // namespace

// Tries three sources in order: the master's entry for the leg's exchange and token, the master's
// entry for the leg's stored terms, then the leg's own fields. The last needs no master, so
// `look_up` has a contract for its request either way.
marketdata::Contract RuntimeEngine::Impl::contract_for_trade(const AccountRuntime& rt, const Trade& t) const {
  if (const auto& m = rt.master) {
    if (const marketdata::Contract* found = m->by_key(t.exchange, t.token)) {
      // With no expiry or strike to compare, the exchange and token match is enough.
      bool trusted = true;
      std::string expiry_text;  // an expiry stored as anything but text
      // Points into `t.raw` or `expiry_text`; both outlive the comparison, which a temporary
      // string would not.
      std::string_view expiry;
      if (const auto e = t.raw.find("expiry"); e != t.raw.end()) {
        if (e->is_string()) {
          expiry = e->get_ref<const std::string&>();
        } else {
          expiry_text = json_text(*e);
          expiry = expiry_text;
        }
      }
      const auto s = t.raw.find("strike");
      const double strike = s == t.raw.end() ? 0.0 : json_number(*s, 0.0);
      // Expiry decides alone when both sides have one; the strike is compared only when either
      // lacks it.
      if (!expiry.empty() && found->expiry)
        trusted = is_iso_date(*found->expiry, expiry);
      else if (strike > 0)
        trusted = found->strike == strike;
      if (trusted) return *found;
    }
  }
  if (auto c = contract_of(rt, t)) return *c;
  return contract_from_trade(t, rt.broker);
}

// Gives none without a master or an underlying, and for an option type whose required terms are
// missing, so the caller can fall back to the leg.
std::optional<marketdata::Contract> RuntimeEngine::Impl::contract_of(const AccountRuntime& rt, const Trade& t) const {
  const auto& m = rt.master;
  const std::string underlying = json_text(t.raw.value("underlying", Json()));
  if (!m || underlying.empty()) return std::nullopt;
  const std::string right = json_text(t.raw.value("option_type", Json()));
  const auto expiry = parse_iso_date(json_text(t.raw.value("expiry", Json())));
  const double strike = json_number(t.raw.value("strike", Json()), 0.0);
  const marketdata::Contract* c = nullptr;
  if ((right == "CE" || right == "PE") && expiry && strike > 0)
    c = m->contract(underlying, expiry, strike, right);
  else if (right == "FUT" && expiry)
    c = m->future(underlying, expiry);
  else if (right == "EQ") {
    c = m->equity(underlying, t.exchange);
    // The leg's own exchange is preferred; the underlying alone is the second try.
    if (!c) c = m->equity(underlying);
  } else if (right == "IDX")
    c = m->reference(underlying);
  if (!c) return std::nullopt;
  return *c;
}

marketdata::Contract RuntimeEngine::Impl::contract_from_trade(const Trade& t, const std::string& broker) {
  marketdata::Contract c;
  c.broker = broker;
  c.exchange = t.exchange;
  c.token = t.token;
  c.trading_symbol = t.symbol;
  c.underlying = json_text(t.raw.value("underlying", Json()));
  c.expiry = parse_iso_date(json_text(t.raw.value("expiry", Json())));
  c.strike = json_number(t.raw.value("strike", Json()), 0.0);
  c.option_type = json_text(t.raw.value("option_type", Json()));
  c.lot_size = t.lot_size();
  c.tick_size = t.tick_size();
  c.order_qty_in_lots = json_truthy(t.raw.value("qty_in_lots", Json()));
  // `new_leg` stores no freeze quantity on the leg, so there is none to restore.
  c.freeze_qty = 0;
  c.broker_lot_qty = static_cast<std::int64_t>(json_number(t.raw.value("broker_lot_qty", Json()), 0.0));
  return c;
}

}  // namespace velmora::engine
