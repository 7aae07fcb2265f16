#pragma once

// The process-wide trade book `dff`: records are only appended and never move, so a monitor knows
// its record by index for the life of the process. Each record has its own lock and a change
// counter; appending returns the index in the same step.

#include "standalone/engine/trade_record.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

namespace velmora::standalone {

class TradeBook {
 public:
  TradeBook() = default;
  TradeBook(const TradeBook&) = delete;
  TradeBook& operator=(const TradeBook&) = delete;
  ~TradeBook();

  // Appends and returns the record's index. Safe from any number of threads at once.
  std::size_t append(TradeRecord record);
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

  // Calls `f` with the record under its lock; throws std::out_of_range for an index not appended.
  template <class F>
  decltype(auto) read(std::size_t index, F&& f) const {
    const Slot& s = slot(index);
    std::lock_guard lock(s.mu);
    return f(static_cast<const TradeRecord&>(s.record));
  }
  // As `read`, for a change: the record's change counter moves on.
  template <class F>
  decltype(auto) update(std::size_t index, F&& f) {
    Slot& s = slot(index);
    std::lock_guard lock(s.mu);
    s.version.fetch_add(1, std::memory_order_relaxed);
    return f(s.record);
  }
  // As `update`, where `f` may return a record to append in the same step: a snapshot holds the
  // record either before the change or after it together with the appended one, never half of it.
  // Returns the appended record's index.
  template <class F>
  std::optional<std::size_t> update_and_append(std::size_t index, F&& f) {
    std::lock_guard whole(append_mu_);
    std::optional<TradeRecord> added;
    {
      Slot& s = slot(index);
      std::lock_guard lock(s.mu);
      s.version.fetch_add(1, std::memory_order_relaxed);
      added = f(s.record);
    }
    if (!added) return std::nullopt;
    return append_locked(std::move(*added));
  }
  TradeRecord copy(std::size_t index) const {
    return read(index, [](const TradeRecord& r) { return r; });
  }
  // Changes made to the record so far.
  std::uint64_t version(std::size_t index) const { return slot(index).version.load(std::memory_order_relaxed); }
  // Every record copied under its own lock, in book order.
  std::vector<TradeRecord> snapshot() const;

 private:
  struct Slot {
    mutable std::mutex mu;
    TradeRecord record;
    std::atomic<std::uint64_t> version{0};
  };
  static constexpr std::size_t CHUNK = 1024;
  static constexpr std::size_t CHUNKS = 4096;  // room for about four million records

  const Slot& slot(std::size_t index) const;
  std::size_t append_locked(TradeRecord record);
  Slot& slot(std::size_t index) { return const_cast<Slot&>(static_cast<const TradeBook*>(this)->slot(index)); }

  // Held by appends and by snapshots (before any record's own lock).
  mutable std::mutex append_mu_;
  // Chunks are made before the size that covers them is published and never freed while the
  // book lives, so a reader needs no lock to reach a record below `size()`.
  std::array<std::atomic<Slot*>, CHUNKS> chunks_{};
  std::atomic<std::size_t> size_{0};
};

}  // namespace velmora::standalone
