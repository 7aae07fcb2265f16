#include "engine/broker_adapter.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <unordered_map>

namespace velmora::engine {

std::int64_t broker_quantity(const marketdata::Contract& c, std::int64_t qty) {
  const std::int64_t lot = c.lot_size > 0 ? c.lot_size : 0;
  auto whole_lots = [&]() {
    if (qty <= 0 || qty % lot != 0)
      throw QuantityError(fmt::format("Quantity {} is not a whole number of lots of {}.", qty, lot));
    return qty / lot;
  };
  if (c.order_qty_in_lots && lot > 1) return whole_lots();
  if (c.broker_lot_qty > 0 && lot > 0 && c.broker_lot_qty != lot) return whole_lots() * c.broker_lot_qty;
  return qty;
}

std::int64_t platform_quantity(std::int64_t filled, std::int64_t lot_size, bool qty_in_lots,
                               std::int64_t broker_lot_qty) {
  const std::int64_t lot = lot_size > 0 ? lot_size : 1;
  if (qty_in_lots && lot > 1) return filled * lot;
  if (broker_lot_qty > 0 && lot > 0 && broker_lot_qty != lot) return (filled / broker_lot_qty) * lot;
  return filled;
}

void BrokerAdapter::modify_order(const std::string&, const OrderRequest&) {
  throw ModifyNotSupported(adapter_name() + " cannot modify an order");
}

namespace {

struct RmsEntry {
  std::mutex lock;
  bool has = false;
  TimePoint at{};
  RmsFigures figures;
};

struct RmsCache {
  std::mutex guard;
  std::unordered_map<std::string, std::shared_ptr<RmsEntry>> entries;
};

RmsCache& rms_cache() {
  static RmsCache cache;
  return cache;
}

}  // namespace

RmsFigures shared_rms(const std::string& key, const std::function<RmsFigures()>& fetch, const Clock& clock) {
  std::shared_ptr<RmsEntry> entry;
  {
    auto& cache = rms_cache();
    std::lock_guard g(cache.guard);
    auto& slot = cache.entries[key];
    if (!slot) slot = std::make_shared<RmsEntry>();
    entry = slot;
  }
  // Concurrent readers of one account wait for one broker call rather than each making one.
  std::lock_guard g(entry->lock);
  const TimePoint now = clock_now(clock);
  if (entry->has && now - entry->at < std::chrono::duration<double>(RMS_TTL_S)) return entry->figures;
  RmsFigures fresh;
  try {
    fresh = fetch();
  } catch (...) {
    fresh = {};
  }
  if (!fresh.available && !fresh.used && entry->has && (entry->figures.available || entry->figures.used))
    fresh = entry->figures;
  entry->has = true;
  entry->at = now;
  entry->figures = fresh;
  return fresh;
}

}  // namespace velmora::engine
