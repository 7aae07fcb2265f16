#include "marketdata/contract_master.h"

#include <algorithm>
#include <cmath>

#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

namespace {

int side_of(std::string_view option_type) {
  if (option_type == "CE") return 0;
  if (option_type == "PE") return 1;
  return -1;
}

}  // namespace

std::int64_t strike_key(double strike) { return std::llround(strike * 10000.0); }

ContractMaster::ContractMaster(std::string broker, std::vector<Contract> contracts, std::optional<Date> built_on)
    : broker_(std::move(broker)), built_on_(built_on ? *built_on : local_today()) {
  // The input vector becomes the key index; only duplicate keys cost a move.
  contracts_ = std::move(contracts);
  by_key_.reserve(contracts_.size());
  std::vector<bool> replaced;
  for (std::size_t i = 0; i < contracts_.size(); ++i) {
    auto [it, inserted] = by_key_.try_emplace(contracts_[i].key(), static_cast<std::uint32_t>(i));
    if (inserted) continue;
    // A later contract replaces the earlier one and takes its place in the order.
    contracts_[it->second] = std::move(contracts_[i]);
    if (replaced.empty()) replaced.resize(contracts_.size(), false);
    replaced[i] = true;
  }
  if (!replaced.empty()) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < contracts_.size(); ++i) {
      if (replaced[i]) continue;
      if (out != i) contracts_[out] = std::move(contracts_[i]);
      by_key_[contracts_[out].key()] = static_cast<std::uint32_t>(out);
      ++out;
    }
    contracts_.resize(out);
  }
  for (std::uint32_t i = 0; i < contracts_.size(); ++i) {
    const Contract& c = contracts_[i];
    const int side = side_of(c.option_type);
    if (side >= 0 && c.expiry) {
      auto& sides = options_[c.underlying][*c.expiry].try_emplace(strike_key(c.strike), Sides{-1, -1}).first->second;
      sides[side] = static_cast<std::int32_t>(i);
    } else if (c.option_type == "FUT" && c.expiry) {
      futures_[c.underlying].push_back(i);
    } else if (c.option_type == "EQ") {
      equities_.try_emplace(c.underlying, i);
      equities_by_exchange_[upper_trim(c.exchange)].try_emplace(c.underlying, i);
    }
  }
  for (auto& [name, list] : futures_)
    std::stable_sort(list.begin(), list.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return *contracts_[a].expiry < *contracts_[b].expiry; });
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

const Contract* ContractMaster::by_key(std::string_view exchange, std::string_view token) const {
  std::string k;
  k.reserve(exchange.size() + 1 + token.size());
  k.append(exchange).append(1, '|').append(token);
  auto it = by_key_.find(k);
  return it == by_key_.end() ? nullptr : &contracts_[it->second];
}

const Contract* ContractMaster::by_token(std::string_view token) const {
  for (const auto& c : contracts_)
    if (c.token == token) return &c;
  return nullptr;
}

std::vector<std::string> ContractMaster::underlyings() const {
  std::vector<std::string> out;
  out.reserve(options_.size());
  for (const auto& [name, _] : options_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ContractMaster::ExpiryMap* ContractMaster::options_of(std::string_view underlying) const {
  auto it = options_.find(master_name(underlying));
  return it == options_.end() ? nullptr : &it->second;
}

ExpiryList ContractMaster::expiries(std::string_view underlying, std::optional<Date> today) const {
  ExpiryList out;
  const std::string master = master_name(underlying);
  const Date day = today ? *today : local_today();
  const ExpiryMap* em = options_of(master);
  if (!em) return out;
  for (auto it = em->lower_bound(day); it != em->end(); ++it) out.all_listed.push_back(it->first);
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
  const ExpiryMap* em = options_of(underlying);
  if (!em) return out;
  auto it = em->find(expiry);
  if (it == em->end()) return out;
  for (const auto& [k, sides] : it->second)
    if (sides[0] >= 0 && sides[1] >= 0) out.push_back(contracts_[static_cast<std::size_t>(sides[0])].strike);
  return out;
}

const Contract* ContractMaster::contract(std::string_view underlying, const std::optional<Date>& expiry,
                                         double strike, std::string_view option_type) const {
  const std::string type = upper_trim(option_type);
  if (type == "FUT") return future(underlying, expiry);
  if (type == "EQ") return equity(underlying);
  const int side = side_of(type);
  if (side < 0 || !expiry) return nullptr;
  const ExpiryMap* em = options_of(underlying);
  if (!em) return nullptr;
  auto e = em->find(*expiry);
  if (e == em->end()) return nullptr;
  auto s = e->second.find(strike_key(strike));
  if (s == e->second.end() || s->second[side] < 0) return nullptr;
  return &contracts_[static_cast<std::size_t>(s->second[side])];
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

const Contract* ContractMaster::equity(std::string_view name, std::string_view exchange) const {
  const std::string n = upper_trim(name);
  if (!exchange.empty()) {
    auto ex = equities_by_exchange_.find(upper_trim(exchange));
    if (ex == equities_by_exchange_.end()) return nullptr;
    auto it = ex->second.find(n);
    return it == ex->second.end() ? nullptr : &contracts_[it->second];
  }
  auto it = equities_.find(n);
  return it == equities_.end() ? nullptr : &contracts_[it->second];
}

std::vector<std::string> ContractMaster::equities(std::string_view exchange) const {
  std::vector<std::string> out;
  if (!exchange.empty()) {
    auto ex = equities_by_exchange_.find(upper_trim(exchange));
    if (ex != equities_by_exchange_.end())
      for (const auto& [name, _] : ex->second) out.push_back(name);
    return out;
  }
  for (const auto& [name, _] : equities_) out.push_back(name);
  return out;
}

std::vector<const Contract*> ContractMaster::search_equities(std::string_view text, std::size_t limit) const {
  std::vector<const Contract*> out;
  const std::string q = upper_trim(text);
  if (q.empty() || limit == 0) return out;
  for (const auto& [name, i] : equities_)
    if (name.compare(0, q.size(), q) == 0) out.push_back(&contracts_[i]);
  if (out.size() < limit) {
    for (const auto& [name, i] : equities_)
      if (name.compare(0, q.size(), q) != 0 && name.find(q) != std::string::npos) out.push_back(&contracts_[i]);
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

std::int64_t ContractMaster::lot_size(std::string_view underlying, std::optional<Date> expiry) const {
  const ExpiryMap* em = options_of(underlying);
  if (!em) return 0;
  auto first_positive = [this](const StrikeMap& sm) -> std::int64_t {
    for (const auto& [k, sides] : sm)
      for (auto i : sides)
        if (i >= 0 && contracts_[static_cast<std::size_t>(i)].lot_size > 0)
          return contracts_[static_cast<std::size_t>(i)].lot_size;
    return 0;
  };
  if (expiry) {
    auto it = em->find(*expiry);
    return it == em->end() ? 0 : first_positive(it->second);
  }
  for (const auto& [d, sm] : *em)
    if (auto v = first_positive(sm)) return v;
  return 0;
}

const Contract* ContractMaster::reference(std::string_view underlying, std::optional<Date> today) const {
  const std::string master = master_name(underlying);
  for (const auto& s : spots_)
    if (s.underlying == master) return &s;
  return future(master, std::nullopt, today);
}

}  // namespace velmora::marketdata
