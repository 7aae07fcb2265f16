/*
 * Simulates a market in which one spot per underlying drives the price of its index, future and
 * options. A fixed table of underlyings supplies levels, strike steps, lots and volatilities, from
 * which the contracts of a given day are listed. The live prices start from the same table and
 * random-walk the spots under a mutex. Pricing a contract copies its spot under that lock, then
 * values it for the time asked, so contracts of one underlying agree when priced between two
 * moves.
 */
#include "fakes/sandbox_market.h"

#include "marketdata/greeks.h"

#include <algorithm>
#include <cmath>

namespace velmora::fakes {

namespace chr = std::chrono;

namespace {

// Market hours a trading day: the pace of a day's move is spread over them.
constexpr double TRADING_DAY_S = 6.25 * 3600.0;
constexpr double TRADING_DAYS_A_YEAR = 252.0;

// Returns `from` itself when it already falls on `wd`, so an expiry day still lists the contracts
// expiring on it.
chr::year_month_day next_weekday(chr::year_month_day from, chr::weekday wd) {
  chr::sys_days d{from};
  while (chr::weekday{d} != wd) d += chr::days{1};
  return chr::year_month_day{d};
}

// The month's last `wd` on or after `from`, else the next month's.
chr::year_month_day monthly_expiry(chr::year_month_day from, chr::weekday wd) {
  // With Tuesday, 28 January 2025 returns itself, being that month's last one; 29 January is past
  // it and rolls on to 25 February.
  auto ym = from.year() / from.month();
  for (;;) {
    chr::sys_days d{ym / chr::last};
    while (chr::weekday{d} != wd) d -= chr::days{1};
    if (d >= chr::sys_days{from}) return chr::year_month_day{d};
    ym += chr::months{1};
  }
}

// Rounds to the 0.05 tick, so 101.37 becomes 101.35; the floor keeps a nearly worthless option at
// one tick instead of zero.
double round_tick(double price) { return std::max(0.05, std::round(price * 20.0) / 20.0); }

}  // namespace

const std::vector<SandboxUnderlying>& sandbox_underlyings() {
  using chr::Thursday;
  using chr::Tuesday;
  // Row order matters: contract ids are numbered through this list, so inserting a row shifts the
  // ids of those after it. A step of 0 means the underlying has a future but no options.
  static const std::vector<SandboxUnderlying> list = {
      {"NIFTY", "NFO", 24000, 50, 75, 0.13, true, Tuesday},
      {"BANKNIFTY", "NFO", 52000, 100, 35, 0.15, false, Tuesday},
      {"SENSEX", "BFO", 80000, 100, 20, 0.13, true, Thursday},
      {"FINNIFTY", "NFO", 23800, 50, 65, 0.14, false, Tuesday},
      {"MIDCPNIFTY", "NFO", 12500, 25, 140, 0.17, false, Tuesday},
      {"CRUDEOIL", "MCX", 5800, 50, 100, 0.35, false, Tuesday},
      {"CRUDEOILM", "MCX", 5800, 50, 10, 0.35, false, Tuesday},
      {"NATURALGAS", "MCX", 300, 5, 1250, 0.55, false, Tuesday},
      {"NATURALGASM", "MCX", 300, 5, 250, 0.55, false, Tuesday},
      {"GOLD", "MCX", 76000, 0, 1, 0.15, false, Tuesday},
      {"GOLDM", "MCX", 76000, 0, 100, 0.15, false, Tuesday},
      {"SILVER", "MCX", 90000, 0, 30, 0.25, false, Tuesday},
      {"SILVERM", "MCX", 90000, 0, 5, 0.25, false, Tuesday},
      {"COPPER", "MCX", 820, 0, 2500, 0.22, false, Tuesday},
      {"ZINC", "MCX", 270, 0, 5000, 0.22, false, Tuesday},
      {"BANKEX", "BFO", 60000, 100, 30, 0.15, false, Thursday},
  };
  return list;
}

const SandboxUnderlying* sandbox_underlying(const std::string& name) {
  for (const auto& u : sandbox_underlyings())
    if (u.name == name) return &u;
  return nullptr;
}

std::vector<SandboxContract> sandbox_contracts(chr::year_month_day today) {
  std::vector<SandboxContract> out;
  // The indices, under their Dhan security ids.
  const std::pair<const char*, std::uint32_t> indices[] = {{"NIFTY", 13},    {"BANKNIFTY", 25},   {"SENSEX", 51},
                                                           {"FINNIFTY", 27}, {"MIDCPNIFTY", 442}, {"BANKEX", 69}};
  for (const auto& [name, id] : indices) {
    const bool bse = std::string(name) == "SENSEX" || std::string(name) == "BANKEX";
    out.push_back({id, name, "IDX", bse ? "BSE" : "NSE", 0, {}, 1});
  }

  // The numbering does not depend on `today`, so an id keeps its underlying, kind and strike from
  // day to day while its expiry moves on.
  std::uint32_t id = 50001;
  auto options = [&](const SandboxUnderlying& u, chr::year_month_day expiry) {
    // Strikes centre on the table's level, not the walking spot, so they stay put as the market
    // moves. For NIFTY, k = 1 gives 24050.
    const double atm = std::round(u.level / u.step) * u.step;
    for (int k = -SANDBOX_STRIKES_EACH_SIDE; k <= SANDBOX_STRIKES_EACH_SIDE; ++k)
      for (const char* type : {"CE", "PE"})
        out.push_back({id++, u.name, type, u.exchange, atm + k * u.step, expiry, u.lot});
  };
  for (const auto& u : sandbox_underlyings()) {
    const auto month = monthly_expiry(today, u.expiry_day);
    // Also keeps `options` from dividing by a zero step.
    if (u.step > 0) {
      if (u.weekly) {
        const auto week1 = next_weekday(today, u.expiry_day);
        options(u, week1);
        options(u, chr::year_month_day{chr::sys_days{week1} + chr::days{7}});
      } else {
        options(u, month);
      }
    }
    out.push_back({id++, u.name, "FUT", u.exchange, 0, month, u.lot});
  }
  return out;
}

double sandbox_smile(double atm_vol, double spot, double strike, double years) {
  // The logarithm and the division below need positive inputs; otherwise, as at expiry, the
  // volatility is returned unbent.
  if (spot <= 0 || strike <= 0 || atm_vol <= 0 || years <= 0) return atm_vol;
  // Moneyness in standard deviations to expiry, so a short and a long expiry bend alike.
  const double z = std::log(strike / spot) / (atm_vol * std::sqrt(years));
  // At 0.15, z = -1 gives 0.16125 and z = 1 gives 0.14625, so low strikes are dearer in
  // volatility. The clamp stops far strikes from growing without limit.
  return std::clamp(atm_vol * (1.0 - 0.05 * z + 0.025 * z * z), 0.6 * atm_vol, 2.0 * atm_vol);
}

namespace {

double price_at(const SandboxContract& c, double spot, chr::system_clock::time_point now) {
  if (c.kind == "IDX") return std::round(spot * 20.0) / 20.0;
  const auto* u = sandbox_underlying(c.underlying);
  const double years = marketdata::years_to_expiry(c.expiry, now);
  if (c.kind == "FUT") {
    // MCX quotes the near future itself; index futures carry the spot to expiry.
    return round_tick(c.exchange == "MCX" ? spot : spot * std::exp(marketdata::RISK_FREE_RATE * years));
  }
  const double vol = sandbox_smile(u ? u->vol : 0.15, spot, c.strike, years);
  return round_tick(marketdata::bs_price(spot, c.strike, years, vol, c.kind == "CE"));
}

}  // namespace

SandboxPrices::SandboxPrices(std::uint32_t seed) : rng_(seed) {
  for (const auto& u : sandbox_underlyings()) spots_[u.name] = u.level;
}

void SandboxPrices::advance(double seconds) {
  // A negative time would put NaN into every spot through the square root.
  if (seconds <= 0) return;
  std::lock_guard lock(mutex_);
  std::normal_distribution<double> draw(0.0, 1.0);
  for (auto& [name, spot] : spots_) {
    const auto* u = sandbox_underlying(name);
    const double daily = (u ? u->vol : 0.15) / std::sqrt(TRADING_DAYS_A_YEAR);
    // Scaling by the square root of time makes the spread over a day independent of the step
    // length, and the exponential keeps spots positive. For NIFTY at 24000, a 0.3 s step has a
    // standard deviation of about 0.72 points.
    spot *= std::exp(daily * std::sqrt(seconds / TRADING_DAY_S) * draw(rng_));
  }
}

double SandboxPrices::spot(const std::string& underlying) const {
  std::lock_guard lock(mutex_);
  auto it = spots_.find(underlying);
  return it == spots_.end() ? 0.0 : it->second;
}

std::map<std::string, double> SandboxPrices::spots() const {
  std::lock_guard lock(mutex_);
  return spots_;
}

void SandboxPrices::set_spots(const std::map<std::string, double>& spots) {
  std::lock_guard lock(mutex_);
  for (const auto& [name, spot] : spots) {
    auto it = spots_.find(name);
    // Unknown names and unusable values are skipped, and spots missing from `spots` keep their
    // current value.
    if (it != spots_.end() && std::isfinite(spot) && spot > 0) it->second = spot;
  }
}

double SandboxPrices::price(const SandboxContract& c, chr::system_clock::time_point now) const {
  return price_at(c, spot(c.underlying), now);
}

double sandbox_opening_price(const SandboxContract& c) {
  const auto* u = sandbox_underlying(c.underlying);
  // Uses the table's level whatever the walk has done, but the time to expiry is taken from the
  // real clock, so an option's result still changes between calls.
  return price_at(c, u ? u->level : 0.0, chr::system_clock::now());
}

}  // namespace velmora::fakes
