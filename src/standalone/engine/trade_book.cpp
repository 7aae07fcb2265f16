/*
 * Stores trades in chunks allocated on demand, so growth never moves a record, and publishes each
 * one by raising the size last.
 */
#include "standalone/engine/trade_book.h"

#include <string>

namespace velmora::standalone {

TradeBook::~TradeBook() {
  // Chunks never allocated are null, which delete[] ignores.
  for (auto& c : chunks_) delete[] c.load(std::memory_order_relaxed);
}

std::size_t TradeBook::append(TradeRecord record) {
  std::lock_guard lock(append_mu_);
  return append_locked(std::move(record));
}

// The caller holds append_mu_, so relaxed loads suffice here. Index 1030 lands in chunk 1, slot 6.
std::size_t TradeBook::append_locked(TradeRecord record) {
  const std::size_t index = size_.load(std::memory_order_relaxed);
  const std::size_t c = index / CHUNK;
  if (c >= CHUNKS) throw std::length_error("the trade book is full");
  Slot* chunk = chunks_[c].load(std::memory_order_relaxed);
  if (chunk == nullptr) {
    chunk = new Slot[CHUNK];
    chunks_[c].store(chunk, std::memory_order_release);
  }
  chunk[index % CHUNK].record = std::move(record);
  // Pairs with the acquire in size(): a reader that sees the new count also sees the filled
  // record.
  size_.store(index + 1, std::memory_order_release);
  return index;
}

const TradeBook::Slot& TradeBook::slot(std::size_t index) const {
  if (index >= size()) throw std::out_of_range("no trade at index " + std::to_string(index));
  return chunks_[index / CHUNK].load(std::memory_order_acquire)[index % CHUNK];
}

std::vector<TradeRecord> TradeBook::snapshot() const {
  // Keeps update_and_append from running between two copies.
  std::lock_guard lock(append_mu_);
  const std::size_t n = size();
  std::vector<TradeRecord> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(copy(i));
  return out;
}

}  // namespace velmora::standalone
