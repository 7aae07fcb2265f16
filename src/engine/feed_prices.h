/*
 * Lets code written against LastPriceSource read from a market-data feed, sharing ownership of
 * that feed for as long as the adapter lives.
 */
#pragma once

// An account's market-data feed seen through the engine's price interface.

#include "engine/fresh_price.h"

#include <memory>

namespace velmora::marketdata {
class FeedService;
}

namespace velmora::engine {

class FeedPrices : public LastPriceSource {
 public:
  // A null feed is accepted; both lookups then answer with nothing.
  explicit FeedPrices(std::shared_ptr<marketdata::FeedService> feed) : feed_(std::move(feed)) {}
  std::optional<double> ltp(std::string_view exchange, std::string_view token,
                            std::optional<double> max_age_s) const override;
  Touch touch(std::string_view exchange, std::string_view token) const override;

 private:
  std::shared_ptr<marketdata::FeedService> feed_;
};

}  // namespace velmora::engine
