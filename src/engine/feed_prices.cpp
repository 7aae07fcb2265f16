/*
 * Forwards price lookups to the market-data feed, answering with no price or an empty Touch when
 * the feed or its snapshot is absent.
 */
#include "engine/feed_prices.h"

#include "marketdata/feed_service.h"

namespace velmora::engine {

std::optional<double> FeedPrices::ltp(std::string_view exchange, std::string_view token,
                                      std::optional<double> max_age_s) const {
  if (!feed_) return std::nullopt;
  return feed_->ltp(exchange, token, max_age_s);
}

Touch FeedPrices::touch(std::string_view exchange, std::string_view token) const {
  if (!feed_) return {};
  const auto t = feed_->snapshot(exchange, token);
  if (!t) return {};
  // The times go along so fresh_touch can age each side separately.
  return {t->bid, t->ask, t->bid_at, t->ask_at};
}

}  // namespace velmora::engine
