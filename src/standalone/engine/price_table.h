#pragma once

// `last_ltp`: the last traded price by token, its time of receipt and a stale mark. A feed drop
// marks every price stale at once; the token's next price clears its mark. Reads and writes of a
// known token take no lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velmora::standalone {

struct Quote {
  double price = 0;
  std::int64_t received_ns = 0;  // monotonic time of receipt
  bool stale = false;
};

class PriceTable {
 public:
  PriceTable();
  ~PriceTable();
  PriceTable(const PriceTable&) = delete;
  PriceTable& operator=(const PriceTable&) = delete;

  void set(std::string_view token, double price, std::int64_t received_ns);
  std::optional<Quote> get(std::string_view token) const;
  // The feed dropped: every price held is stale until its token's next price.
  void mark_all_stale();

  // The tokens the start-up restore subscribed (the table's `token` list); true when added now.
  bool add_restored(const std::string& token);
  std::vector<std::string> restored() const;

 private:
  struct Slot {
    std::atomic<std::uint32_t> seq{0};  // odd while a write is under way
    std::atomic<double> price{0};
    std::atomic<std::int64_t> received_ns{0};
    std::atomic<std::uint64_t> drop_gen{0};  // the drop generation its last price came in
  };
  struct TokenHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, Slot*, TokenHash, std::equal_to<>>;

  Slot* find(std::string_view token) const;

  std::atomic<const Index*> index_;
  std::atomic<std::uint64_t> drop_gen_{0};
  mutable std::mutex write_mu_;  // new tokens, the restored list
  std::deque<Slot> slots_;
  std::vector<std::unique_ptr<const Index>> indexes_;  // every index published; old ones stay readable
  std::vector<std::string> restored_;
  std::set<std::string> restored_set_;
};

}  // namespace velmora::standalone
