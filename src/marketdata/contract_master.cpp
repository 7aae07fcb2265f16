#include "marketdata/contract_master.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

namespace {

int side_of(std::string_view option_type) {
  if (option_type.size() != 2 || option_type[1] != 'E') return -1;
  return option_type[0] == 'C' ? 0 : option_type[0] == 'P' ? 1 : -1;
}

// A hash of the text "exchange|token", taken a word at a time without building the text: bytes
// are gathered into little-endian words (the last one padded with zeros) as they come.
std::uint64_t key_hash(std::string_view exchange, std::string_view token) {
  const std::size_t n = exchange.size() + 1 + token.size();
  // Each word is folded in with a multiply and a shift back down, so that every byte reaches the
  // low bits the table uses; the end is the 64-bit finaliser of MurmurHash3.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ n;
  std::uint64_t word = 0;
  unsigned shift = 0;
  auto put = [&](unsigned char b) {
    word |= std::uint64_t{b} << shift;
    shift += 8;
    if (shift == 64) {
      h = (h ^ word) * 0xFF51AFD7ED558CCDull;
      h ^= h >> 32;
      word = 0;
      shift = 0;
    }
  };
  for (char c : exchange) put(static_cast<unsigned char>(c));
  put('|');
  for (char c : token) put(static_cast<unsigned char>(c));
  if (shift) {
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}

// Equality of two short texts, inline: most calls compare a few letters.
bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Whether a contract's key equals "exchange|token", compared as texts: a token may hold "|".
bool same_key(const Contract& c, std::string_view exchange, std::string_view token) {
  if (c.exchange.size() == exchange.size()) return c.exchange == exchange && c.token == token;
  if (c.exchange.size() + c.token.size() != exchange.size() + token.size()) return false;
  const std::size_t n = exchange.size() + 1 + token.size();
  auto at = [](std::string_view a, std::string_view b, std::size_t i) {
    return i < a.size() ? a[i] : i == a.size() ? '|' : b[i - a.size() - 1];
  };
  for (std::size_t i = 0; i < n; ++i)
    if (at(c.exchange, c.token, i) != at(exchange, token, i)) return false;
  return true;
}

// A key slot holds the contract index + 1 in its low 24 bits and the top byte of the key's hash
// above them, so that a probe reads a contract (a cache miss, most times) only when the byte
// agrees. Masters of 16 million contracts or more keep the whole word for the index.
class SlotCode {
 public:
  explicit SlotCode(std::size_t contracts) : tagged_(contracts < (std::size_t{1} << 24) - 1) {}
  std::uint32_t make(std::size_t index, std::uint64_t hash) const {
    return static_cast<std::uint32_t>(index + 1) | (tagged_ ? static_cast<std::uint32_t>(hash >> 56) << 24 : 0u);
  }
  std::size_t index(std::uint32_t slot) const { return (tagged_ ? slot & 0xFFFFFFu : slot) - 1; }
  bool may_match(std::uint32_t slot, std::uint64_t hash) const {
    return !tagged_ || (slot >> 24) == static_cast<std::uint32_t>(hash >> 56);
  }

 private:
  bool tagged_;
};

std::size_t slot_count(std::size_t n) {
  std::size_t cap = 16;
  while (cap < n * 2) cap <<= 1;
  return cap;
}

std::int32_t days_of(const Date& d) {
  return static_cast<std::int32_t>(std::chrono::sys_days(d).time_since_epoch().count());
}

struct OptionRow {
  std::uint64_t group;  // chain in the high half, expiry day (offset to sort as unsigned) in the low
  std::int64_t strike;
  std::uint32_t index;
  std::uint32_t side;  // kept here: the contract itself is not touched again while laying out
  std::uint32_t chain() const { return static_cast<std::uint32_t>(group >> 32); }
  bool operator<(const OptionRow& o) const {
    if (group != o.group) return group < o.group;
    if (strike != o.strike) return strike < o.strike;
    return index < o.index;
  }
};
// Options in (chain, expiry, strike, contract index) order. Rows arrive in index order, so a stable
// counting sort by chain and expiry day leaves each expiry's rows in index order, and only the
// strikes of one expiry (a few hundred rows) are then sorted. Expiry days spread implausibly wide
// fall back to a plain sort.
void sort_options(std::vector<OptionRow>& rows, std::size_t chains, std::int32_t min_day, std::int32_t max_day) {
  if (rows.empty()) return;
  const std::uint64_t span = static_cast<std::uint64_t>(std::int64_t{max_day} - min_day) + 1;
  const std::uint64_t buckets = span * chains;
  if (buckets > 4 * rows.size() + 4096) {
    std::sort(rows.begin(), rows.end());
    return;
  }
  auto bucket_of = [&](const OptionRow& r) {
    const auto day = static_cast<std::int32_t>(static_cast<std::uint32_t>(r.group) ^ 0x80000000u);
    return static_cast<std::size_t>(r.chain() * span + static_cast<std::uint64_t>(std::int64_t{day} - min_day));
  };
  std::vector<std::uint32_t> starts(static_cast<std::size_t>(buckets) + 1, 0);
  for (const OptionRow& r : rows) ++starts[bucket_of(r) + 1];
  for (std::size_t k = 1; k < starts.size(); ++k) starts[k] += starts[k - 1];
  std::vector<OptionRow> out(rows.size());
  std::vector<std::uint32_t> next(starts.begin(), starts.end() - 1);
  for (const OptionRow& r : rows) out[next[bucket_of(r)]++] = r;
  for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
    auto first = out.begin() + starts[k], last = out.begin() + starts[k + 1];
    // One bucket holds one group: strikes and indexes alone order it.
    auto by_strike = [](const OptionRow& a, const OptionRow& b) {
      return a.strike != b.strike ? a.strike < b.strike : a.index < b.index;
    };
    if (last - first > 1 && !std::is_sorted(first, last, by_strike)) std::sort(first, last, by_strike);
  }
  rows.swap(out);
}

}  // namespace

std::int64_t strike_key(double strike) { return std::llround(strike * 10000.0); }

ContractMaster::ContractMaster(std::string broker, std::vector<Contract> contracts, std::optional<Date> built_on)
    : broker_(std::move(broker)), built_on_(built_on ? *built_on : local_today()), contracts_(std::move(contracts)) {
  // One pass over the contracts fills the key table and every index; a duplicate key (rare) stops
  // it, and the contracts are merged and indexed again.
  if (!index_contracts(true)) {
    futures_.clear();
    index_keys();
    index_contracts(false);
  }
  for (auto display : {"NIFTY", "BANKNIFTY", "SENSEX"}) {
    const SpotToken* t = spot_token(broker_, display);
    if (!t) continue;
    Contract s;
    s.broker = broker_;
    s.exchange = std::string(t->exchange);
    s.token = std::string(t->token);
    s.trading_symbol = display;
    s.underlying = master_name(display);
    s.option_type = "IDX";
    s.lot_size = 1;
    s.tick_size = 0.05;
    spots_.push_back(std::move(s));
  }
}

// The input vector becomes the key index; only duplicate keys cost a move. A later contract with a
// key already seen replaces the earlier one and takes its place in the order.
void ContractMaster::index_keys() {
  key_slots_.assign(slot_count(contracts_.size()), 0);
  const std::size_t mask = key_slots_.size() - 1;
  const SlotCode code(contracts_.size());
  std::vector<bool> replaced;
  for (std::size_t i = 0; i < contracts_.size(); ++i) {
    const Contract& c = contracts_[i];
    const std::uint64_t h = key_hash(c.exchange, c.token);
    std::size_t s = h & mask;
    while (key_slots_[s] != 0 && !(code.may_match(key_slots_[s], h) &&
                                   same_key(contracts_[code.index(key_slots_[s])], c.exchange, c.token)))
      s = (s + 1) & mask;
    if (key_slots_[s] == 0) {
      key_slots_[s] = code.make(i, h);
      continue;
    }
    contracts_[code.index(key_slots_[s])] = std::move(contracts_[i]);
    if (replaced.empty()) replaced.resize(contracts_.size(), false);
    replaced[i] = true;
  }
  if (replaced.empty()) return;
  std::size_t out = 0;
  for (std::size_t i = 0; i < contracts_.size(); ++i) {
    if (replaced[i]) continue;
    if (out != i) contracts_[out] = std::move(contracts_[i]);
    ++out;
  }
  contracts_.resize(out);
  // Rare: positions moved, so the table is filled again from the final order.
  std::fill(key_slots_.begin(), key_slots_.end(), 0);
  const SlotCode final_code(contracts_.size());
  for (std::size_t i = 0; i < contracts_.size(); ++i) {
    const std::uint64_t h = key_hash(contracts_[i].exchange, contracts_[i].token);
    std::size_t s = h & mask;
    while (key_slots_[s] != 0) s = (s + 1) & mask;
    key_slots_[s] = final_code.make(i, h);
  }
}

// One pass sorts every contract into its index (and, with `keys`, into the key table: false at
// the first duplicate key); the option chains are then laid out flat.
bool ContractMaster::index_contracts(bool keys) {
  auto group_of = [](std::uint32_t chain, std::int32_t day) {
    return (std::uint64_t{chain} << 32) | (static_cast<std::uint32_t>(day) ^ 0x80000000u);
  };
  std::vector<OptionRow> options;
  options.reserve(contracts_.size());
  std::vector<std::string_view> chain_names;
  std::unordered_map<std::string_view, std::uint32_t> chain_ids;
  std::vector<std::uint32_t> equities;
  std::uint32_t last_chain = 0;
  std::int32_t min_day = std::numeric_limits<std::int32_t>::max(), max_day = std::numeric_limits<std::int32_t>::min();
  std::size_t mask = 0;
  const SlotCode code(contracts_.size());
  if (keys) {
    key_slots_.assign(slot_count(contracts_.size()), 0);
    mask = key_slots_.size() - 1;
    // The slots are met in no order and the table outgrows the nearer caches: each contract's
    // slot is hashed and fetched a few contracts ahead of its insertion.
    constexpr std::size_t AHEAD = 8;
    std::uint64_t ahead[AHEAD];
    const std::size_t n = contracts_.size();
    auto hash_of = [&](std::size_t i) {
      if (i + 2 * AHEAD < n) {
        __builtin_prefetch(&contracts_[i + 2 * AHEAD].exchange);
        __builtin_prefetch(&contracts_[i + 2 * AHEAD].token);
      }
      const std::uint64_t h = key_hash(contracts_[i].exchange, contracts_[i].token);
      __builtin_prefetch(&key_slots_[h & mask], 1);
      return h;
    };
    for (std::size_t i = 0; i < std::min(AHEAD, n); ++i) ahead[i] = hash_of(i);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t h = ahead[i % AHEAD];
      if (i + AHEAD < n) ahead[i % AHEAD] = hash_of(i + AHEAD);
      const Contract& c = contracts_[i];
      std::size_t s = h & mask;
      for (; key_slots_[s] != 0; s = (s + 1) & mask)
        if (code.may_match(key_slots_[s], h) && same_key(contracts_[code.index(key_slots_[s])], c.exchange, c.token))
          return false;
      key_slots_[s] = code.make(i, h);
    }
  }
  for (std::uint32_t i = 0; i < contracts_.size(); ++i) {
    if (i + 8 < contracts_.size()) {
      __builtin_prefetch(&contracts_[i + 8].underlying);
      __builtin_prefetch(&contracts_[i + 8].option_type);
    }
    const Contract& c = contracts_[i];
    const int side = side_of(c.option_type);
    if (side >= 0 && c.expiry) {
      if (chain_names.empty() || !same_text(chain_names[last_chain], c.underlying)) {
        // Files interleave their few chains row by row: a short list is read before any hashing.
        std::size_t k = 0;
        const std::size_t few = std::min<std::size_t>(chain_names.size(), 16);
        while (k < few && !same_text(chain_names[k], c.underlying)) ++k;
        if (k < few) {
          last_chain = static_cast<std::uint32_t>(k);
        } else {
          auto [it, added] = chain_ids.try_emplace(c.underlying, static_cast<std::uint32_t>(chain_names.size()));
          if (added) chain_names.push_back(c.underlying);
          last_chain = it->second;
        }
      }
      const std::int32_t day = days_of(*c.expiry);
      min_day = std::min(min_day, day);
      max_day = std::max(max_day, day);
      options.push_back({group_of(last_chain, day), strike_key(c.strike), i, static_cast<std::uint32_t>(side)});
    } else if (c.expiry && same_text(c.option_type, "FUT")) {
      futures_[c.underlying].push_back(i);
    } else if (same_text(c.option_type, "EQ")) {
      equities.push_back(i);
    }
  }

  sort_options(options, chain_names.size(), min_day, max_day);
  strikes_.reserve(options.size() / 2 + 1);
  for (std::size_t k = 0; k < options.size();) {
    const std::uint32_t chain = options[k].chain();
    Chain ch{static_cast<std::uint32_t>(expiry_ranges_.size()), 0};
    while (k < options.size() && options[k].chain() == chain) {
      const std::uint64_t group = options[k].group;
      ExpiryRange range{*contracts_[options[k].index].expiry, static_cast<std::uint32_t>(strikes_.size()), 0};
      while (k < options.size() && options[k].group == group) {
        const OptionRow& o = options[k];
        if (strikes_.size() == range.begin || strikes_.back().key != o.strike) strikes_.push_back({o.strike, {-1, -1}});
        // Rows of one strike come in index order: the last contract of a side wins.
        strikes_.back().sides[o.side] = static_cast<std::int32_t>(o.index);
        ++k;
      }
      range.end = static_cast<std::uint32_t>(strikes_.size());
      expiry_ranges_.push_back(range);
    }
    ch.end = static_cast<std::uint32_t>(expiry_ranges_.size());
    chains_.emplace(std::string(chain_names[chain]), ch);
  }

  for (auto& [name, list] : futures_)
    std::stable_sort(list.begin(), list.end(), [this](std::uint32_t a, std::uint32_t b) {
      return *contracts_[a].expiry < *contracts_[b].expiry;
    });

  // By name, the first contract (lowest index) of each name kept, overall and per exchange.
  // Sorted on the names' first eight bytes, read as one big-endian number, and on the whole name
  // only when those agree: the contracts are mostly left alone while sorting.
  struct Named {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  std::vector<Named> named;
  named.reserve(equities.size());
  for (std::uint32_t i : equities) {
    const std::string& name = contracts_[i].underlying;
    std::uint64_t prefix = 0;
    for (std::size_t k = 0; k < 8; ++k)
      prefix = (prefix << 8) | (k < name.size() ? static_cast<unsigned char>(name[k]) : 0u);
    named.push_back({prefix, i});
  }
  std::sort(named.begin(), named.end(), [this](const Named& a, const Named& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    if (const int c = contracts_[a.index].underlying.compare(contracts_[b.index].underlying)) return c < 0;
    return a.index < b.index;
  });
  for (std::size_t k = 0; k < named.size(); ++k) equities[k] = named[k].index;
  equities_.reserve(equities.size());
  ExchangeEquities* group = nullptr;
  for (std::uint32_t i : equities) {
    const Contract& c = contracts_[i];
    if (equities_.empty() || !same_text(contracts_[equities_.back()].underlying, c.underlying)) equities_.push_back(i);
    if (!group || !same_text(group->exchange, c.exchange)) {
      // Few exchanges, nearly always spelled in upper case already: match the text as it is first.
      group = nullptr;
      for (auto& g : equities_by_exchange_)
        if (same_text(g.exchange, c.exchange)) group = &g;
      if (!group) {
        std::string ex = upper_trim(c.exchange);
        for (auto& g : equities_by_exchange_)
          if (g.exchange == ex) group = &g;
        if (!group) group = &equities_by_exchange_.emplace_back(ExchangeEquities{std::move(ex), {}});
      }
    }
    if (group->by_name.empty() || !same_text(contracts_[group->by_name.back()].underlying, c.underlying))
      group->by_name.push_back(i);
  }
  return true;
}

const Contract* ContractMaster::by_key(std::string_view exchange, std::string_view token) const {
  const std::size_t mask = key_slots_.size() - 1;
  const SlotCode code(contracts_.size());
  const std::uint64_t h = key_hash(exchange, token);
  for (std::size_t s = h & mask; key_slots_[s] != 0; s = (s + 1) & mask) {
    if (!code.may_match(key_slots_[s], h)) continue;
    const Contract& c = contracts_[code.index(key_slots_[s])];
    if (same_key(c, exchange, token)) return &c;
  }
  return nullptr;
}

const Contract* ContractMaster::by_token(std::string_view token) const {
  for (const auto& c : contracts_)
    if (c.token == token) return &c;
  return nullptr;
}

std::vector<std::string> ContractMaster::underlyings() const {
  std::vector<std::string> out;
  out.reserve(chains_.size());
  for (const auto& [name, _] : chains_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ContractMaster::Chain* ContractMaster::chain_of(std::string_view underlying) const {
  auto it = chains_.find(master_name(underlying));
  return it == chains_.end() ? nullptr : &it->second;
}

const ContractMaster::ExpiryRange* ContractMaster::expiry_of(const Chain& chain, const Date& expiry) const {
  auto first = expiry_ranges_.begin() + chain.begin, last = expiry_ranges_.begin() + chain.end;
  auto it = std::lower_bound(first, last, expiry, [](const ExpiryRange& r, const Date& d) { return r.expiry < d; });
  return it != last && it->expiry == expiry ? &*it : nullptr;
}

const ContractMaster::StrikeRow* ContractMaster::strike_of(const ExpiryRange& range, std::int64_t key) const {
  auto first = strikes_.begin() + range.begin, last = strikes_.begin() + range.end;
  auto it = std::lower_bound(first, last, key, [](const StrikeRow& r, std::int64_t k) { return r.key < k; });
  return it != last && it->key == key ? &*it : nullptr;
}

ExpiryList ContractMaster::expiries(std::string_view underlying, std::optional<Date> today) const {
  ExpiryList out;
  const std::string master = master_name(underlying);
  const Date day = today ? *today : local_today();
  const Chain* chain = chain_of(master);
  if (!chain) return out;
  for (std::uint32_t e = chain->begin; e < chain->end; ++e)
    if (expiry_ranges_[e].expiry >= day) out.all_listed.push_back(expiry_ranges_[e].expiry);
  if (out.all_listed.empty()) return out;
  std::vector<Date> month_ends;
  for (std::size_t i = 0; i < out.all_listed.size(); ++i) {
    const Date& d = out.all_listed[i];
    const bool last_of_month = i + 1 == out.all_listed.size() || out.all_listed[i + 1].year() != d.year() ||
                               out.all_listed[i + 1].month() != d.month();
    if (last_of_month) month_ends.push_back(d);
  }
  const std::size_t n = std::min<std::size_t>(month_ends.size(), MONTHLIES_OFFERED);
  out.monthly.assign(month_ends.begin(), month_ends.begin() + static_cast<std::ptrdiff_t>(n));
  if (!is_monthly_only(master) && !is_monthly_only(display_name(master))) {
    for (const Date& d : out.all_listed)
      if (!std::binary_search(month_ends.begin(), month_ends.end(), d)) out.weekly.push_back(d);
  }
  return out;
}

std::vector<double> ContractMaster::ladder(std::string_view underlying, const Date& expiry) const {
  std::vector<double> out;
  const Chain* chain = chain_of(underlying);
  const ExpiryRange* range = chain ? expiry_of(*chain, expiry) : nullptr;
  if (!range) return out;
  for (std::uint32_t k = range->begin; k < range->end; ++k) {
    const Sides& sides = strikes_[k].sides;
    if (sides[0] >= 0 && sides[1] >= 0) out.push_back(contracts_[static_cast<std::size_t>(sides[0])].strike);
  }
  return out;
}

const Contract* ContractMaster::contract(std::string_view underlying, const std::optional<Date>& expiry, double strike,
                                         std::string_view option_type) const {
  const std::string type = upper_trim(option_type);
  if (type == "FUT") return future(underlying, expiry);
  if (type == "EQ") return equity(underlying);
  const int side = side_of(type);
  if (side < 0 || !expiry) return nullptr;
  const Chain* chain = chain_of(underlying);
  const ExpiryRange* range = chain ? expiry_of(*chain, *expiry) : nullptr;
  const StrikeRow* row = range ? strike_of(*range, strike_key(strike)) : nullptr;
  if (!row || row->sides[static_cast<std::size_t>(side)] < 0) return nullptr;
  return &contracts_[static_cast<std::size_t>(row->sides[static_cast<std::size_t>(side)])];
}

const Contract* ContractMaster::future(std::string_view underlying, std::optional<Date> expiry,
                                       std::optional<Date> today) const {
  auto it = futures_.find(master_name(underlying));
  if (it == futures_.end()) return nullptr;
  if (expiry) {
    for (auto i : it->second)
      if (*contracts_[i].expiry == *expiry) return &contracts_[i];
    return nullptr;
  }
  const Date day = today ? *today : local_today();
  for (auto i : it->second)
    if (*contracts_[i].expiry >= day) return &contracts_[i];
  return nullptr;
}

const Contract* ContractMaster::equity_in(const std::vector<std::uint32_t>& by_name, std::string_view name) const {
  auto it = std::lower_bound(by_name.begin(), by_name.end(), name, [this](std::uint32_t i, std::string_view n) {
    return std::string_view(contracts_[i].underlying) < n;
  });
  return it != by_name.end() && contracts_[*it].underlying == name ? &contracts_[*it] : nullptr;
}

const Contract* ContractMaster::equity(std::string_view name, std::string_view exchange) const {
  const std::string n = upper_trim(name);
  if (!exchange.empty()) {
    const std::string ex = upper_trim(exchange);
    for (const auto& g : equities_by_exchange_)
      if (g.exchange == ex) return equity_in(g.by_name, n);
    return nullptr;
  }
  return equity_in(equities_, n);
}

std::vector<std::string> ContractMaster::equities(std::string_view exchange) const {
  std::vector<std::string> out;
  const std::vector<std::uint32_t>* list = &equities_;
  if (!exchange.empty()) {
    const std::string ex = upper_trim(exchange);
    list = nullptr;
    for (const auto& g : equities_by_exchange_)
      if (g.exchange == ex) list = &g.by_name;
    if (!list) return out;
  }
  out.reserve(list->size());
  for (auto i : *list) out.push_back(contracts_[i].underlying);
  return out;
}

std::vector<const Contract*> ContractMaster::search_equities(std::string_view text, std::size_t limit) const {
  std::vector<const Contract*> out;
  const std::string q = upper_trim(text);
  if (q.empty() || limit == 0) return out;
  for (auto i : equities_)
    if (contracts_[i].underlying.compare(0, q.size(), q) == 0) out.push_back(&contracts_[i]);
  if (out.size() < limit) {
    for (auto i : equities_) {
      const std::string& name = contracts_[i].underlying;
      if (name.compare(0, q.size(), q) != 0 && name.find(q) != std::string::npos) out.push_back(&contracts_[i]);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Contract* a, const Contract* b) { return a->underlying < b->underlying; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<Date> ContractMaster::future_expiries(std::string_view underlying, std::optional<Date> today) const {
  std::vector<Date> out;
  auto it = futures_.find(master_name(underlying));
  if (it == futures_.end()) return out;
  const Date day = today ? *today : local_today();
  for (auto i : it->second)
    if (*contracts_[i].expiry >= day) out.push_back(*contracts_[i].expiry);
  return out;
}

double ContractMaster::strike_step(std::string_view underlying, const Date& expiry) const {
  const std::vector<double> l = ladder(underlying, expiry);
  if (l.size() >= 3) {
    std::vector<std::pair<std::int64_t, int>> counts;  // gap in 1/10000, count; in order first met
    for (std::size_t i = 1; i < l.size(); ++i) {
      const std::int64_t gap = std::llround((l[i] - l[i - 1]) * 10000.0);
      if (gap <= 0) continue;
      auto it = std::find_if(counts.begin(), counts.end(), [gap](const auto& p) { return p.first == gap; });
      if (it == counts.end())
        counts.emplace_back(gap, 1);
      else
        ++it->second;
    }
    if (!counts.empty()) {
      auto best = counts.begin();
      for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it->second > best->second) best = it;
      return static_cast<double>(best->first) / 10000.0;
    }
  }
  return strike_step_fallback(master_name(underlying));
}

std::int64_t ContractMaster::first_lot(const ExpiryRange& range) const {
  for (std::uint32_t k = range.begin; k < range.end; ++k)
    for (auto i : strikes_[k].sides)
      if (i >= 0 && contracts_[static_cast<std::size_t>(i)].lot_size > 0)
        return contracts_[static_cast<std::size_t>(i)].lot_size;
  return 0;
}

std::int64_t ContractMaster::lot_size(std::string_view underlying, std::optional<Date> expiry) const {
  const Chain* chain = chain_of(underlying);
  if (!chain) return 0;
  if (expiry) {
    const ExpiryRange* range = expiry_of(*chain, *expiry);
    return range ? first_lot(*range) : 0;
  }
  for (std::uint32_t e = chain->begin; e < chain->end; ++e)
    if (auto v = first_lot(expiry_ranges_[e])) return v;
  return 0;
}

const Contract* ContractMaster::reference(std::string_view underlying, std::optional<Date> today) const {
  const std::string master = master_name(underlying);
  for (const auto& s : spots_)
    if (s.underlying == master) return &s;
  return future(master, std::nullopt, today);
}

}  // namespace velmora::marketdata
