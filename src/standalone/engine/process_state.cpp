#include "standalone/engine/process_state.h"

#include "standalone/engine/tables.h"

namespace velmora::standalone {

const Spot* ProcessData::spot_by_key(const std::string& key) const {
  return const_cast<ProcessData*>(this)->spot_by_key(key);
}

Spot* ProcessData::spot_by_key(const std::string& key) {
  if (key == "nf_price") return &nf_price;
  if (key == "bnf_price") return &bnf_price;
  if (key == "fnnf_price") return &fnnf_price;
  if (key == "mdcpnf_price") return &mdcpnf_price;
  if (key == "sensex_price") return &sensex_price;
  if (key == "bankex_price") return &bankex_price;
  static constexpr std::string_view SUFFIX = "_price";
  if (key.size() > SUFFIX.size() && key.ends_with(SUFFIX)) {
    auto it = mcx_price.find(key.substr(0, key.size() - SUFFIX.size()));
    if (it != mcx_price.end()) return &it->second;
  }
  return nullptr;
}

ProcessState::ProcessState() {
  d_.lotsize = initial_lotsize();
  d_.atm_sym = initial_atm_sym();
  d_.mcx_multiplier = initial_mcx_multiplier();
}

const ProcessState::SpotSlot& ProcessState::spot_slot(const std::string& key) {
  std::lock_guard lock(mu_);
  for (const SpotSlot& s : slots_) {
    if (s.key_ == key) return s;
  }
  slots_.emplace_back(key);
  publish_spots();
  return slots_.back();
}

void ProcessState::publish_spots() {
  for (SpotSlot& s : slots_) {
    const Spot* spot = d_.spot_by_key(s.key_);
    const std::uint32_t seq = s.seq_.load(std::memory_order_relaxed);
    s.seq_.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    s.known_.store(spot != nullptr, std::memory_order_relaxed);
    s.has_.store(spot != nullptr && spot->has, std::memory_order_relaxed);
    s.stale_.store(spot != nullptr && spot->stale, std::memory_order_relaxed);
    s.price_.store(spot != nullptr ? spot->price : NaN, std::memory_order_relaxed);
    s.seq_.store(seq + 2, std::memory_order_release);
  }
}

std::optional<Spot> ProcessState::spot(const SpotSlot& s) {
  for (;;) {
    const std::uint32_t before = s.seq_.load(std::memory_order_acquire);
    if (before & 1u) continue;
    const bool known = s.known_.load(std::memory_order_relaxed);
    const Spot spot{s.has_.load(std::memory_order_relaxed), s.price_.load(std::memory_order_relaxed),
                    s.stale_.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq_.load(std::memory_order_relaxed) != before) continue;
    if (!known) return std::nullopt;
    return spot;
  }
}

}  // namespace velmora::standalone
