#pragma once

// The freshness rule for prices: inside the contract's trading hours only a recent tick counts;
// outside them the last positive price is used however old it is.

#include "engine/clock.h"
#include "engine/json.h"

#include <optional>
#include <string>
#include <string_view>

namespace velmora::marketdata {
struct Contract;
}

namespace velmora::engine {

inline constexpr double STALE_AFTER_S = 60.0;

// What the engine needs of an account's price feed: the last price of an instrument when its tick
// is at most max_age_s old (none: any age); none when there is no such tick.
// The best bid and ask of an instrument as its feed last showed them, each with the receipt time
// (epoch seconds) of the tick that carried it: a side is as fresh as that tick, however many
// ticks without depth came since. 0: unknown.
struct Touch {
  std::optional<double> bid;
  std::optional<double> ask;
  double bid_at = 0.0;
  double ask_at = 0.0;
};

class LastPriceSource {
 public:
  virtual ~LastPriceSource() = default;
  virtual std::optional<double> ltp(std::string_view exchange, std::string_view token,
                                    std::optional<double> max_age_s) const = 0;
  // The sides as last carried, with their stamps (fresh_touch judges their age); a side the feed
  // never carried is none. The base carries neither.
  virtual Touch touch(std::string_view, std::string_view) const { return {}; }
};

// Trading hours as local "HH:MM" texts.
struct MarketSessions {
  std::string equity_open = "09:15";
  std::string equity_close = "15:31";
  std::string commodity_open = "09:00";
  std::string commodity_close = "23:56";

  // The defaults, each replaced by a non-empty text of the same key.
  static MarketSessions from_dict(const Json& d);
};

// False on Saturday and Sunday; else whether the local time of day lies between the exchange's
// open and close, both included (MCX: the commodity hours, every other exchange: the equity hours).
bool in_session(std::string_view exchange, TimePoint now, const MarketSessions& sessions);

std::optional<double> fresh_price(const LastPriceSource& source, const marketdata::Contract& contract,
                                  const MarketSessions& sessions, TimePoint now);
// The touch under the same freshness rule applied to each side's own stamp: a side carried longer
// ago than the rule allows, or carried empty (0 or below), is none.
Touch fresh_touch(const LastPriceSource& source, const marketdata::Contract& contract, const MarketSessions& sessions,
                  TimePoint now);

}  // namespace velmora::engine
