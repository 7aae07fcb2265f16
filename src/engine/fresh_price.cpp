/*
 * Decides whether a contract's last price or bid and ask may be used now. The exchange picks the
 * commodity or equity hours, and in_session tests the current India time against them. In session
 * a price may be at most STALE_AFTER_S old; outside it age does not matter, but the price must
 * still be positive.
 */
#include "engine/fresh_price.h"

#include "base/india_day.h"
#include "marketdata/contract.h"

#include <chrono>

namespace velmora::engine {

namespace {

// "HH:MM" (anything after a second colon ignored) to minutes after midnight; none when unreadable.
std::optional<int> minutes_of(const std::string& hhmm) {
  const auto colon = hhmm.find(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    std::size_t used = 0;
    const int h = std::stoi(hhmm.substr(0, colon), &used);
    // For "15:31:00" the colons are at 2 and 5, so 5 - 2 - 1 = 2 characters, "31", are taken.
    // Without a second colon the count is huge and substr stops at the end of the text.
    const std::string rest = hhmm.substr(colon + 1, hhmm.find(':', colon + 1) - colon - 1);
    const int m = std::stoi(rest);
    // Hour 24 is let through so that a close of "24:00", 1440 minutes, lasts to the end of the
    // day.
    if (h < 0 || h > 24 || m < 0 || m > 59) return std::nullopt;
    return h * 60 + m;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

MarketSessions MarketSessions::from_dict(const Json& d) {
  MarketSessions s;
  if (!d.is_object()) return s;
  auto take = [&](const char* key, std::string& field) {
    if (auto it = d.find(key); it != d.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      field = it->get<std::string>();
  };
  take("equity_open", s.equity_open);
  take("equity_close", s.equity_close);
  take("commodity_open", s.commodity_open);
  take("commodity_close", s.commodity_close);
  return s;
}

bool in_session(std::string_view exchange, TimePoint now, const MarketSessions& s) {
  using namespace std::chrono;
  // The sessions are India's hours whatever zone the machine is set to.
  const auto india = now + base::INDIA_UTC_OFFSET;
  const sys_days day = floor<days>(india);
  const weekday wd{day};
  if (wd == Saturday || wd == Sunday) return false;
  const bool mcx = exchange == "MCX";
  const auto open = minutes_of(mcx ? s.commodity_open : s.equity_open);
  const auto close = minutes_of(mcx ? s.commodity_close : s.equity_close);
  if (!open || !close) return false;
  // Seconds count: 15:31:00.5 is already past a 15:31 close.
  const double t = duration<double, std::ratio<60>>(india - day).count();
  // Both ends count as in session: with a 15:30 close, 15:30:00 gives 930 <= 930. An open later
  // than its close never matches, so hours cannot span midnight.
  return t >= *open && t <= *close;
}

namespace {

std::optional<double> max_age_at(const marketdata::Contract& c, const MarketSessions& sessions, TimePoint now) {
  return in_session(c.exchange, now, sessions) ? std::optional<double>(STALE_AFTER_S) : std::nullopt;
}

}  // namespace

std::optional<double> fresh_price(const LastPriceSource& source, const marketdata::Contract& c,
                                  const MarketSessions& sessions, TimePoint now) {
  auto p = source.ltp(c.exchange, c.token, max_age_at(c, sessions, now));
  if (!p || !(*p > 0)) return std::nullopt;
  return p;
}

Touch fresh_touch(const LastPriceSource& source, const marketdata::Contract& c, const MarketSessions& sessions,
                  TimePoint now) {
  Touch t = source.touch(c.exchange, c.token);
  const auto max_age = max_age_at(c, sessions, now);
  const double now_s = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto keep = [&](std::optional<double>& side, double at) {
    if (!side) return;
    // Each side is judged alone, so a stale bid can go while the ask stays. In session a side
    // without a time is dropped too, as its age cannot be known.
    if (!(*side > 0) || (max_age && (at <= 0.0 || now_s - at > *max_age))) side.reset();
  };
  keep(t.bid, t.bid_at);
  keep(t.ask, t.ask_at);
  return t;
}

}  // namespace velmora::engine
