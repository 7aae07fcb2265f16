#pragma once

// The Edit Trade window's update of one open trade: target, stop loss, trail to cost and the
// trade's own lock and trail, checked against its entry, last and underlying prices and written
// into the record. Broker calls are left to the caller (which levels changed is reported).

#include <cstddef>
#include <string>

namespace velmora::standalone {

class Scalper;

inline constexpr const char* MSG_NOT_OPEN = "Trade is no longer open";

struct EditFields {
  std::string target, target_unit = "PTS";
  std::string sl, sl_unit = "PTS";
  std::string sl_to_cost, t2c_unit = "PTS";
  std::string tf_lock, tf_profit_lock, tf_sec_lock, tf_sec_profit_lock;
};

struct EditResult {
  std::string message;          // the last message of the update
  bool completed = false;       // every step passed: the window closes a second later
  bool target_changed = false;  // the resting target order is to follow
  bool stop_changed = false;    // the resting stop order is to follow
};

// Throws std::runtime_error when the trade's instrument has no last price (nothing is changed).
EditResult apply_edit(Scalper& s, std::size_t index, const EditFields& f);

}  // namespace velmora::standalone
