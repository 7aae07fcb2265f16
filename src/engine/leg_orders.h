#pragma once

// A leg's orders read one way by every exit path: what an exit is, what a parked order is, which
// orders a broker holds, and how much of the position the live exits cover. Private to src/engine.

#include "engine/model.h"
#include "engine/paper_adapter.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {

// An exit of the leg: a whole or part exit, or a flip's exit. Stops and targets are its parked orders.
inline bool is_exit_order(const TradeOrder& o) {
  return o.purpose == "exit" || o.purpose == "partial_exit" || o.purpose == "flip";
}
// An exit for the whole leg (a part exit leaves some of it open).
inline bool is_closing_exit(const TradeOrder& o) { return is_exit_order(o) && o.purpose != "partial_exit"; }
inline bool is_parked_order(const TradeOrder& o) { return o.purpose == "stop_loss" || o.purpose == "target"; }
inline bool has_broker_id(const TradeOrder& o) { return o.broker_order_id && !o.broker_order_id->empty(); }
inline bool is_paper_id(const TradeOrder& o) {
  return has_broker_id(o) && o.broker_order_id->rfind(PAPER_ID_PREFIX, 0) == 0;
}
// An order a broker holds (or the paper book does), which a cancel can reach.
inline bool at_a_broker(const TradeOrder& o) { return has_broker_id(o) && (!o.is_synthetic() || is_paper_id(o)); }
// Whether the order may still fill, by what its row says: working here, in the paper book or at a
// broker, its placement answer come or not. The one answer to "does anything of the leg work".
inline bool order_works(const TradeOrder& o) { return o.is_live_working(); }
// The one answer to "does an exit of the leg work".
inline bool exit_works(const TradeOrder& o) { return is_exit_order(o) && order_works(o); }
inline bool anything_works(const std::vector<TradeOrder>& orders) {
  return std::any_of(orders.begin(), orders.end(), order_works);
}
inline bool an_exit_works(const std::vector<TradeOrder>& orders) {
  return std::any_of(orders.begin(), orders.end(), exit_works);
}
// The ids of the leg's exits still at work, of any list of its orders.
template <class Orders>
std::set<std::string> exits_at_work(const Orders& orders) {
  std::set<std::string> ids;
  for (const TradeOrder& o : orders)
    if (exit_works(o)) ids.insert(o.id);
  return ids;
}
// What of the order may still fill.
inline std::int64_t rest_of(const TradeOrder& o) { return std::max<std::int64_t>(0, o.quantity - o.filled_qty); }

// The quantity the leg's entry orders have filled, whatever became of them since.
inline std::int64_t entry_filled(const std::vector<TradeOrder>& orders) {
  std::int64_t n = 0;
  for (const auto& o : orders)
    if (o.purpose == "entry") n += std::max<std::int64_t>(0, o.filled_qty);
  return n;
}

// How much of the position the leg's working exits cover: `covered`, the rest of those a broker holds
// (`held`, oldest first); `unknown`, the rest of those whose placement answer has not come (they may
// rest there too); `pending`, whether any exit works (`exit_works`).
struct ExitCover {
  std::int64_t covered = 0;
  std::int64_t unknown = 0;
  bool pending = false;
  std::vector<const TradeOrder*> held;  // into the orders counted
  bool any_unknown() const { return unknown > 0; }
  bool works() const { return pending; }
  // Whether the exits at work stand for all the leg holds (`open`): one whose answer has not come counts
  // for all of it until its lookups settle it.
  bool covers(std::int64_t open) const { return pending && (any_unknown() || covered >= open); }
};
// `except` (an order id) is left out.
inline ExitCover live_exit_cover(const std::vector<TradeOrder>& orders, std::string_view except = {}) {
  ExitCover c;
  for (const auto& o : orders) {
    if (!exit_works(o) || (!except.empty() && o.id == except)) continue;
    c.pending = true;
    if (!has_broker_id(o)) {
      c.unknown += rest_of(o);
    } else if (at_a_broker(o)) {
      c.covered += rest_of(o);
      c.held.push_back(&o);
    }
  }
  return c;
}

}  // namespace velmora::engine
