#include "engine/broker_adapter.h"

#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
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

LookupResult BrokerAdapter::find_order(const OrderLookup&) {
  LookupResult r;
  r.detail = adapter_name() + " cannot look orders up";
  return r;
}

std::vector<NetPosition> BrokerAdapter::net_positions() {
  throw std::runtime_error("Position verification unavailable for this adapter");
}

std::string normalize_product(std::string_view code) {
  std::string u;
  for (char ch : code) u.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
  if (u == "I" || u == "INTRADAY") return "MIS";
  if (u == "M" || u == "NORMAL" || u == "CARRYFORWARD" || u == "MARGIN") return "NRML";
  if (u == "D" || u == "C" || u == "DELIVERY") return "CNC";
  return u;
}

std::string make_client_order_id() {
  // Milliseconds since the epoch, a per-process random part and a counter: two threads never share
  // one, nor do two runs of the program.
  static const std::uint64_t process_part = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32 | rd()) % (36ULL * 36 * 36 * 36);
  }();
  static std::atomic<std::uint64_t> counter{0};
  auto base36 = [](std::uint64_t v, int width) {
    static constexpr char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v /= 36) out[static_cast<std::size_t>(i)] = digits[v % 36];
    return out;
  };
  const auto ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) % (36ULL * 36 * 36 * 36);
  return "vl" + base36(ms, 9) + base36(process_part, 4) + base36(n, 4);  // 19 characters
}

LookupResult match_in_order_book(const std::vector<BookOrder>& book, const OrderLookup& q,
                                 std::chrono::seconds window) {
  LookupResult r;
  if (!q.client_order_id.empty()) {
    for (const auto& row : book)
      if (row.client_order_id == q.client_order_id) {
        r.kind = LookupResult::Kind::found;
        r.broker_order_id = row.broker_order_id;
        r.status = row.status;
        return r;
      }
  }
  const BookOrder* hit = nullptr;
  int hits = 0;
  bool untimed = false;
  for (const auto& row : book) {
    if (!row.client_order_id.empty() && !q.client_order_id.empty()) continue;  // carries ids: not ours
    if (row.exchange != q.request.contract.exchange || row.token != q.request.contract.token) continue;
    if (row.direction != q.request.direction || row.quantity != q.request.quantity) continue;
    if (q.owned && q.owned(row.broker_order_id)) continue;
    if (row.placed_at == TimePoint{}) {
      // Where the book cannot carry our id, such a row may be ours or an older one: neither a
      // match nor a reason to call ours absent. Where it can, ours would carry it.
      untimed |= q.client_order_id.empty();
      continue;
    }
    const auto gap = row.placed_at > q.sent_at ? row.placed_at - q.sent_at : q.sent_at - row.placed_at;
    if (gap > window) continue;
    hit = &row;
    ++hits;
  }
  if (untimed && hits == 0) {
    r.detail = "an order in the broker's book like this one carries no time to tell it by";
    return r;
  }
  if (hits == 1) {
    r.kind = LookupResult::Kind::found;
    r.broker_order_id = hit->broker_order_id;
    r.status = hit->status;
  } else if (hits == 0) {
    r.kind = LookupResult::Kind::absent;
  } else {
    r.detail = "more than one order in the broker's book matches";
  }
  return r;
}

void BrokerAdapter::modify_order(const std::string&, const OrderRequest&) {
  throw ModifyNotSupported(adapter_name() + " cannot modify an order");
}

std::optional<double> BrokerAdapter::resting_price(const std::string&) { return std::nullopt; }

namespace {

struct RmsEntry {
  std::mutex lock;
  bool has = false;
  TimePoint at{};
  std::uint64_t moves = 0;  // margin_moves() when the read of `figures` began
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

std::atomic<std::uint64_t>& moves_count() {
  static std::atomic<std::uint64_t> moves{0};
  return moves;
}

}  // namespace

void margins_moved() { moves_count().fetch_add(1); }

std::uint64_t margin_moves() { return moves_count().load(); }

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
  const std::uint64_t moves = margin_moves();
  if (entry->has && entry->moves == moves && now - entry->at < std::chrono::duration<double>(RMS_TTL_S))
    return entry->figures;
  RmsFigures fresh;
  try {
    fresh = fetch();
  } catch (...) {
    fresh = {};
  }
  // A failed read keeps the last figures, and the move count they were read at: after a fill they
  // are out of date, and the next read asks again rather than serving them as read after it.
  const bool kept = !fresh.available && !fresh.used && entry->has && (entry->figures.available || entry->figures.used);
  if (kept) fresh = entry->figures;
  entry->has = true;
  entry->at = now;
  if (!kept) entry->moves = moves;
  entry->figures = fresh;
  return fresh;
}

}  // namespace velmora::engine
