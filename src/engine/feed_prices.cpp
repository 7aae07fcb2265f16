#include "engine/feed_prices.h"

#include "marketdata/feed_service.h"

namespace velmora::engine {

std::optional<double> FeedPrices::ltp(std::string_view exchange, std::string_view token,
                                      std::optional<double> max_age_s) const {
  if (!feed_) return std::nullopt;
  return feed_->ltp(exchange, token, max_age_s);
}

Touch FeedPrices::touch(std::string_view exchange, std::string_view token, std::optional<double> max_age_s) const {
  if (!feed_) return {};
  // The instrument's tick is as fresh as its price: the feed's own age rule on the same row.
  if (max_age_s && !feed_->ltp(exchange, token, max_age_s)) return {};
  const auto t = feed_->snapshot(exchange, token);
  if (!t || t->ts <= 0.0) return {};
  return {t->bid, t->ask};
}

}  // namespace velmora::engine
