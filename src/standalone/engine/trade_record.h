#pragma once

// One order slice of the standalone scalper's trade book. Members keep the file's key names
// (a blank or "/" in a key becomes "_"); levels that are not set are NaN and never fire.

#include "standalone/engine/value.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::standalone {

inline constexpr const char* STATUS_CURRENT = "Current";
inline constexpr const char* STATUS_PENDING = "CurrentX";
inline constexpr const char* STATUS_UNDERLYING = "CurrentY";
inline constexpr const char* STATUS_FINISHED = "Finished";
inline constexpr const char* STATUS_REJECTED = "REJECTED";

// Where a live entry's order stands while its record waits ("CurrentX"): being sent (its fate is
// unknown should the process end now), accepted and being confirmed under `order_id`, or sent with
// its answer lost where no read of the broker's book can find it (only the trader can settle it).
inline constexpr const char* ENTRY_SENDING = "sending";
inline constexpr const char* ENTRY_CONFIRMING = "confirming";
inline constexpr const char* ENTRY_UNKNOWN = "unknown";
// Who asked an entry's cancel (`cancel_by`), besides an account-wide exit's own reason.
inline constexpr const char* CANCEL_BY_ROW = "Cancel Now";
inline constexpr const char* CANCEL_BY_E = "E";
inline constexpr const char* CANCEL_BY_EXIT_ALL = "Exit All";
inline constexpr const char* CANCEL_BY_EXIT = "Exit";
inline constexpr const char* CANCEL_BY_FLIP = "Flip";

// A lock and trail, global or of one trade; absent when off.
struct LockTrail {
  double first_lock = NaN;
  double first_profit = NaN;
  double sec_lock = NaN;
  double sec_profit = NaN;
  double total_exit_value = 0;
  bool first_done = false;
  double curr_pnl = 0;
};

// One order a trade sent or adopted (its entry, a resting stop or target, an exit) with the broker's
// last read of it. A read books only the units past those the order booked already, each at the
// average of its own units, so a fill is counted once whichever path reads it.
inline constexpr const char* ROLE_ENTRY = "entry";
inline constexpr const char* ROLE_STOP = "stop";
inline constexpr const char* ROLE_TARGET = "target";
inline constexpr const char* ROLE_EXIT = "exit";
struct OrderRead {
  std::string no;
  std::string role;
  std::string state;         // the broker's status at the last read; empty before any
  std::int64_t filled = 0;   // units filled at the last read
  double avg = 0;            // their average
  std::int64_t booked = 0;   // units of it booked so far, on this record or a slice split from it
  double booked_avg = 0;     // their average
  bool cancel_taken = false; // the broker took a cancel of it: a later refusal of another changes nothing
  bool operator==(const OrderRead&) const = default;
};

struct TradeRecord {
  // Identity and contract.
  std::string idx;
  std::string SYMBOL;
  Value STRIKE = Value::of("");
  std::string CE_PE;
  std::string BUY_SELL;
  std::int64_t QTY = 0;
  std::int64_t max_qty = 0;
  std::string OrderType;
  std::string tradingsymbol;
  std::string token;
  std::string Exchange;
  std::string under_sym;
  bool perc1 = false;
  std::string g_stk;
  std::string date;
  // Prices, times and result.
  Value ENTRY = Value::of("");
  std::string ENTRY_TIME;
  Value EXIT = Value::of("");
  std::string Exit_Time;
  std::string EXIT_TYPE;
  double LTP = 0;
  double PNL = 0;
  std::string status;
  // Exit levels.
  double Target = NaN;
  double Stop_Loss = NaN;
  double StopLossPrice = NaN;
  double UN_TR = NaN;
  double UN_SL = NaN;
  double x = NaN;
  double y = NaN;
  std::string tslType;
  double TargetTrail = NaN;
  double tsl_trigger = 0;
  double tsl_price = 0;
  double trail_to = NaN;
  std::string t2cType;
  double TargetTrailt2c = NaN;
  Value t2c = Value::of_flag(false);  // false, "bye" or "hello"
  double t2c_trigger = 0;
  double t2c_price = 0;
  std::optional<LockTrail> trail_exit;
  // Requests from the windows to the record's monitor.
  bool sqf = false;
  bool update_clicked = false;
  std::string update_msg;
  bool half_exit = false;
  bool partial_exit = false;
  std::int64_t partial_qty = 0;
  Value trail_now = Value::of_flag(false);  // false, true or "Done"
  bool cancel_pending = false;
  bool checkbox = false;
  bool sl_check = false;
  // Broker orders of a live trade.
  std::string ExitSide;
  std::string sl_order;
  std::string tr_order;
  double trpr = 0;
  double pr = 0;
  // Pending entries.
  std::string order_type;
  double order_price = NaN;
  double order_trigger = NaN;
  bool pend_check = false;
  std::string order_id;
  // The exit settings as they stood at entry (mixed kinds, as entered).
  std::map<std::string, Value> data_dict;
  // What the monitor must still know after a restart (stored only when set): an exit order of
  // unknown fate may be live at the broker; the `idx` of the split's part whose resting orders
  // cover this rest until the part is finished.
  bool exit_unknown = false;
  // Where the broker's order book can be searched by tag: the tag and sending time (wall clock,
  // ns) of this record's order of unknown fate, its entry being sent or an exit. Absent from the
  // book long after it was sent, it never arrived.
  std::string order_tag;
  std::int64_t order_sent_ns = 0;
  std::string part_of;
  // A resting stop-loss / target order of unknown fate may be live: none is placed again for it.
  bool sl_unknown = false;
  bool tr_unknown = false;
  // The order under `sl_order` is a plain exit order sent in the stop's place, not the resting
  // stop: a change to it names the regular variety, which Angel One requires to match.
  bool sl_exit = false;
  // ENTRY_SENDING, ENTRY_CONFIRMING, ENTRY_UNKNOWN or empty.
  std::string entry_state;
  // A live market entry works at the broker as a limit order and waits as one ("LMT" above) until
  // its fill is known: the trade that fill makes is a market trade (no `order_type`), whichever
  // path finds it.
  bool market_entry = false;
  // A trade closed from its exit's fill while the cancel of its other resting order (this number)
  // is not yet confirmed: the order may still work at the broker, so its cancel is tried again.
  std::string cancel_unconfirmed;
  // A "Check Broker" record the trader has checked at the broker: its alarm no longer stands.
  bool broker_checked = false;
  // An entry on its way whose look-up in the broker's book failed, and has not succeeded since: it
  // may have filled with no stop, and nothing can tell yet.
  bool book_unread = false;
  // A "Check Broker" entry the trader asked to cancel: nothing could be cancelled (its order's
  // number is unknown), which its row says until it is marked checked.
  bool cancel_refused = false;
  // The reason of the exit sent for this trade, kept before the order leaves: a fill of it read
  // later (after a restart too) closes the trade under it, not as its stop.
  std::string exit_reason;
  // A flip's re-entry: the `idx` of the trade it mirrors. Exit All takes it back while it waits.
  std::string reentry_of;
  // A waiting entry whose order a read showed part filled while the rest still works: those units
  // (`held_qty`, 0 when the read gave no count) are held at the broker with no stop until the order
  // fills or ends.
  bool part_filled = false;
  std::int64_t held_qty = 0;
  // An entry the trader asked to cancel whose order filled first: the trade it became was exited at
  // once. Its exit type stays the exit request's, as the book file holds it; the TradeBook says what
  // happened.
  bool filled_before_cancel = false;
  // The broker's average price of the held units: they are valued at it in every total.
  double held_avg = 0;
  // Units of this entry's order already handed to a trade of their own (its held units exited with
  // the cancel while the book could not be read): what later reads show filled counts past them.
  std::int64_t held_out = 0;
  // An open trade left at the broker with no working exit or stop, or whose exit waits (an exit
  // order that died, a cancel not yet read): why, as the standing alarm names it until the trade is
  // exited or its exit goes again.
  std::string open_alarm;
  // The cancel under `cancel_unconfirmed` was taken by the broker; only a read has not shown it yet.
  bool cancel_taken = false;
  // The press or rule that asked the entry's cancel ("Cancel Now", "E", "Exit All", an account-wide
  // exit's reason): a fill that beat it was exited under that name. Empty when none asked.
  std::string cancel_by;
  // Every order the trade sent or adopted, kept after it ends (its fills stay accounted for).
  std::vector<OrderRead> orders;
  // Units an order of this trade was read to have sold (or bought) past what the trade held: an
  // opposite position at the broker that no trade holds, named until the trader has checked it.
  std::int64_t opposite_qty = 0;

  // What a stored record held that no member can: unknown keys and values of the wrong kind,
  // each as its JSON text, written back unchanged on save.
  std::map<std::string, std::string> kept;
  // Keys whose stored value was of the wrong kind (the member holds its default).
  std::vector<std::string> wrong_kind;
};

// The record's entry for order `no`, added under `role` when it has none. Null for an empty number.
inline OrderRead* order_of(TradeRecord& r, const std::string& no, const char* role = nullptr) {
  if (no.empty()) return nullptr;
  for (OrderRead& o : r.orders)
    if (o.no == no) return &o;
  if (role == nullptr) return nullptr;
  OrderRead added;
  added.no = no;
  added.role = role;
  r.orders.push_back(std::move(added));
  return &r.orders.back();
}
inline const OrderRead* order_of(const TradeRecord& r, const std::string& no) {
  for (const OrderRead& o : r.orders)
    if (!no.empty() && o.no == no) return &o;
  return nullptr;
}

// Units a read of an order shows filled past those it booked, and their own average: the read's
// average over all its units less what the booked ones cost.
struct Unbooked {
  std::int64_t units = 0;
  double avg = 0;
};
inline Unbooked unbooked(const OrderRead& o, std::int64_t filled, double avg) {
  if (filled <= o.booked) return {};
  const std::int64_t units = filled - o.booked;
  double own = avg;
  if (o.booked > 0 && avg > 0 && o.booked_avg > 0)
    own = (avg * static_cast<double>(filled) - o.booked_avg * static_cast<double>(o.booked)) / static_cast<double>(units);
  return {units, std::round(own * 100) / 100};
}
// Marks `units` at `avg` booked on the order.
inline void book_units(OrderRead& o, std::int64_t units, double avg) {
  if (units < 1) return;
  const double value = o.booked_avg * static_cast<double>(o.booked) + avg * static_cast<double>(units);
  o.booked += units;
  o.booked_avg = value / static_cast<double>(o.booked);
}

// The quantity a change of order `no` sends. Brokers read a modify's quantity as the order's whole
// size, its filled units included: the units it sold already (booked) and what the trade still
// holds. The held units alone would end an order that sold a part, and leave them without it.
inline std::int64_t modify_quantity(const TradeRecord& r, const std::string& no) {
  const OrderRead* o = order_of(r, no);
  return r.QTY + (o ? o->booked : 0);
}

// An entry that ends without a fill (cancelled, or rejected after it waited) keeps the time it was
// placed at; the time it ended is its exit time.
inline void end_unfilled(TradeRecord& r, const char* exit_type, const char* status, const std::string& now) {
  r.EXIT_TYPE = exit_type;
  r.status = status;
  r.Exit_Time = now;
  r.PNL = 0;
}

// The P&L of a waiting entry's held units (part filled, counted and priced) at price `p`, to the
// paisa: they are a position like an open trade of them. 0 for any other record.
inline double held_pnl(const TradeRecord& r, double p, double multiplier) {
  if (!r.part_filled || r.held_qty < 1 || !(r.held_avg > 0) || !(p > 0)) return 0;
  const double per_unit = r.BUY_SELL == "BUY" ? p - r.held_avg : r.held_avg - p;
  return std::round(per_unit * static_cast<double>(r.held_qty) * multiplier * 100) / 100;
}

}  // namespace velmora::standalone
