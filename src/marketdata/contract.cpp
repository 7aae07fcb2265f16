#include "marketdata/contract.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include "base/india_day.h"
#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

const char* Contract::segment() const {
  if (is_option()) return exchange == "MCX" ? "mcx_options" : "options";
  if (option_type == "FUT") return "futures";
  if (option_type == "EQ") return "equity";
  return "spot";
}

std::string Contract::canonical() const {
  if (!is_option() || !expiry) return trading_symbol;
  return fmt::format("{} {} {} {:g}", display_name(underlying), iso_date(*expiry), option_type, strike);
}

namespace {
inline void mix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

std::size_t ContractHash::operator()(const Contract& c) const noexcept {
  std::size_t h = 0;
  std::hash<std::string> hs;
  mix(h, hs(c.broker));
  mix(h, hs(c.exchange));
  mix(h, hs(c.token));
  mix(h, hs(c.trading_symbol));
  mix(h, hs(c.underlying));
  mix(h, c.expiry ? static_cast<std::size_t>(std::chrono::sys_days(*c.expiry).time_since_epoch().count()) + 1 : 0);
  // +0.0 so that 0.0 and -0.0, which compare equal, hash alike.
  mix(h, std::hash<double>{}(c.strike + 0.0));
  mix(h, hs(c.option_type));
  mix(h, std::hash<std::int64_t>{}(c.lot_size));
  mix(h, std::hash<double>{}(c.tick_size + 0.0));
  mix(h, c.order_qty_in_lots ? 1 : 0);
  mix(h, std::hash<std::int64_t>{}(c.freeze_qty));
  mix(h, std::hash<std::int64_t>{}(c.broker_lot_qty));
  return h;
}

std::vector<Date> ExpiryList::offered() const {
  std::vector<Date> out;
  out.reserve(weekly.size() + monthly.size());
  out.insert(out.end(), weekly.begin(), weekly.end());
  out.insert(out.end(), monthly.begin(), monthly.end());
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<Date> ExpiryList::nearest() const {
  auto o = offered();
  if (o.empty()) return std::nullopt;
  return o.front();
}

std::string iso_date(const Date& d) {
  return fmt::format("{:04d}-{:02d}-{:02d}", int(d.year()), unsigned(d.month()), unsigned(d.day()));
}

Date local_today() { return base::india_today(); }

}  // namespace velmora::marketdata
