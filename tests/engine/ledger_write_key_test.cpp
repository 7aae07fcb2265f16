// Compile-time checks: code outside the engine can neither form the ledger's write key nor write a
// leg or an order without one. Each refused call stands beside the same call with a key, so a
// renamed or re-typed write fails here instead of passing unnoticed.

#include "engine/ledger.h"

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace velmora::engine {
namespace {

template <class K>
concept formable = std::is_default_constructible_v<K> || requires {
  K{};
};

static_assert(!formable<LedgerWriteKey>);
// The key still travels by value from whoever holds one.
static_assert(std::is_copy_constructible_v<LedgerWriteKey>);

template <class... A>
concept saves_trade = requires(Ledger& l, A&&... a) {
  l.save_trade(static_cast<A&&>(a)...);
};
template <class... A>
concept saves_order = requires(Ledger& l, A&&... a) {
  l.save_order(static_cast<A&&>(a)...);
};
template <class... A>
concept recomputes = requires(Ledger& l, A&&... a) {
  l.recompute_trade_state(static_cast<A&&>(a)...);
};
template <class... A>
concept updates = requires(Ledger& l, A&&... a) {
  l.update_trade(static_cast<A&&>(a)...);
};

using Key = LedgerWriteKey;
using Orders = std::optional<std::vector<TradeOrder>>;
using Change = std::function<void(Trade&)>;

static_assert(saves_trade<Key, const Trade&>);
static_assert(!saves_trade<const Trade&>);
static_assert(saves_order<Key, const TradeOrder&>);
static_assert(!saves_order<const TradeOrder&>);
static_assert(recomputes<Key, Trade> && recomputes<Key, Trade, Orders> && recomputes<Key, const std::string&>);
static_assert(!recomputes<Trade> && !recomputes<Trade, Orders> && !recomputes<const std::string&>);
static_assert(updates<Key, const std::string&, Change>);
static_assert(!updates<const std::string&, Change>);

}  // namespace
}  // namespace velmora::engine
