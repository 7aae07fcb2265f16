#include "standalone/engine/price_table.h"

namespace velmora::standalone {

PriceTable::PriceTable() {
  indexes_.push_back(std::make_unique<const Index>());
  index_.store(indexes_.back().get(), std::memory_order_release);
}

PriceTable::~PriceTable() = default;

PriceTable::Slot* PriceTable::find(std::string_view token) const {
  const Index* index = index_.load(std::memory_order_acquire);
  auto it = index->find(token);
  return it == index->end() ? nullptr : it->second;
}

void PriceTable::set(std::string_view token, double price, std::int64_t received_ns) {
  Slot* s = find(token);
  if (s == nullptr) {
    std::lock_guard lock(write_mu_);
    s = find(token);
    if (s == nullptr) {
      // A new token publishes a new index; readers of the old one still find the tokens it had.
      s = &slots_.emplace_back();
      auto next = std::make_unique<Index>(*index_.load(std::memory_order_relaxed));
      next->emplace(std::string(token), s);
      indexes_.push_back(std::move(next));
      index_.store(indexes_.back().get(), std::memory_order_release);
    }
  }
  // A seqlock: writers of one token take turns, readers retry over a write.
  std::uint32_t seq = s->seq.load(std::memory_order_relaxed);
  for (;;) {
    if ((seq & 1u) == 0 &&
        s->seq.compare_exchange_weak(seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      break;
    }
    seq = s->seq.load(std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_release);
  s->price.store(price, std::memory_order_relaxed);
  s->received_ns.store(received_ns, std::memory_order_relaxed);
  s->drop_gen.store(drop_gen_.load(std::memory_order_acquire), std::memory_order_relaxed);
  s->seq.store(seq + 2, std::memory_order_release);
}

std::optional<Quote> PriceTable::get(std::string_view token) const {
  const Slot* s = find(token);
  if (s == nullptr) return std::nullopt;
  Quote q;
  std::uint64_t gen = 0;
  for (;;) {
    const std::uint32_t before = s->seq.load(std::memory_order_acquire);
    if (before & 1u) continue;
    q.price = s->price.load(std::memory_order_relaxed);
    q.received_ns = s->received_ns.load(std::memory_order_relaxed);
    gen = s->drop_gen.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s->seq.load(std::memory_order_relaxed) == before) break;
  }
  if (s->seq.load(std::memory_order_relaxed) == 0) return std::nullopt;  // made, never priced
  q.stale = gen < drop_gen_.load(std::memory_order_acquire);
  return q;
}

void PriceTable::mark_all_stale() { drop_gen_.fetch_add(1, std::memory_order_acq_rel); }

bool PriceTable::add_restored(const std::string& token) {
  std::lock_guard lock(write_mu_);
  if (!restored_set_.insert(token).second) return false;
  restored_.push_back(token);
  return true;
}

std::vector<std::string> PriceTable::restored() const {
  std::lock_guard lock(write_mu_);
  return restored_;
}

}  // namespace velmora::standalone
