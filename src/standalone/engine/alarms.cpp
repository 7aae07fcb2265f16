/*
 * Turns the state of trade records into warnings about orders and units left unsettled at the
 * broker. Small predicates classify one record, entry_alarm_words picks the sentence for an entry
 * from them, and entry_alarm, entry_alarm_notes and danger_of wrap that sentence for a banner, a
 * list or the standing alarm. The functions that take a Scalper walk its `dff` book by index and
 * look at a record inside the callback given to `read`. Nothing is stored here, so an alarm ends
 * as soon as the record's fields no longer support it.
 */
#include "standalone/engine/alarms.h"

#include "standalone/engine/scalper.h"

#include <algorithm>
#include <optional>

namespace velmora::standalone {

std::string trade_name(const TradeRecord& r) {
  std::string out = r.SYMBOL;
  // Empty parts are skipped together with their space, so a record whose strike label and side are
  // both empty gives just `NIFTY`, with no trailing blank.
  for (const std::string& part : {strike_label(r.STRIKE), r.CE_PE})
    if (!part.empty()) out += (out.empty() ? "" : " ") + part;
  return out;
}

namespace {
bool waiting(const TradeRecord& r) { return r.status == STATUS_PENDING || r.status == STATUS_UNDERLYING; }
}  // namespace

bool broker_check_open(const TradeRecord& r) {
  return r.status == STATUS_FINISHED && r.EXIT_TYPE == "Check Broker" && !r.broker_checked;
}

// There is no test of status, so this can hold for a trade that is still running. The one flag
// `broker_checked` settles both this and broker_check_open.
bool opposite_open(const TradeRecord& r) { return r.opposite_qty > 0 && !r.broker_checked; }

bool broker_check_asked(const TradeRecord& r) { return broker_check_open(r) || opposite_open(r); }

std::string opposite_text(const TradeRecord& r) {
  // A bought trade's orders sell: what they sold past its units is a short position.
  return std::string(r.BUY_SELL == "BUY" ? "short " : "long ") + std::to_string(r.opposite_qty) + " " +
         trade_name(r) + " at the broker: no trade holds them - check the position";
}

// The non-empty entry_state keeps this apart from entry_resting, which needs the state to be
// empty: one record cannot be both.
bool entry_unread(const TradeRecord& r) { return waiting(r) && r.book_unread && !r.entry_state.empty(); }

bool exit_on_record(const TradeRecord& r) { return r.sqf || r.update_clicked || r.cancel_pending; }

bool exited_once_read(const TradeRecord& r) { return entry_unread(r) && exit_on_record(r); }

bool entry_part_filled(const TradeRecord& r) { return waiting(r) && r.part_filled; }

namespace {
// "NIFTY 23450 CE" as the banners name a record.
std::string banner_name(const TradeRecord& r) { return r.SYMBOL + " " + strike_label(r.STRIKE) + " " + r.CE_PE; }
}  // namespace

// The tests run from the most specific to the most general. A part fill wins over an unread order,
// and the unread case must come before entry_outcome_unknown, which accepts unread entries too and
// would give them the less exact words.
std::string entry_alarm_words(const TradeRecord& r) {
  if (entry_part_filled(r)) {
    // A read that gave no count leaves nothing to size the exit by: the trader exits them.
    if (r.held_qty < 1) {
      if (exit_on_record(r))
        return "part filled and held with no stop, the broker gave no count: Pintrel cancels the rest - exit the "
               "filled units at the broker";
      return "part filled and held with no stop while the rest works, the broker gave no count - exit the filled "
             "units at the broker";
    }
    // With held_qty 25 and QTY 75 this reads `25 of 75 units filled`. The ending then depends on
    // whether an exit is already on the record, because that decides who has to act.
    const std::string held = std::to_string(r.held_qty) + " of " + std::to_string(r.QTY) + " units filled";
    if (exit_on_record(r))
      return held +
             " and held with no stop: Pintrel cancels the rest, then exits them - do not exit them at the broker";
    return held + " and held with no stop while the rest works - Exit All exits them and cancels the rest";
  }
  if (entry_unread(r)) {
    if (exited_once_read(r)) return exited_once_read_text(1);
    return "its outcome is not known yet: the broker cannot be read - if it filled, it has no stop";
  }
  if (entry_outcome_unknown(r)) return unknown_outcome_text(1);
  return {};
}

std::string entry_alarm(const TradeRecord& r) {
  const std::string words = entry_alarm_words(r);
  if (words.empty()) return {};
  return std::string("!! ") + (entry_part_filled(r) ? "PART FILLED" : "ORDER STATUS UNKNOWN") + " - " + banner_name(r) +
         " " + words + " !!";
}

bool on_alarm_line(const Scalper& s, const std::string& banner) {
  if (banner.empty()) return false;
  // A part fill's banner is the alarm line's own: it reads the held units live, and a banner raised
  // at the fill's first read would soon be out of date.
  if (banner.rfind("!! PART FILLED - ", 0) == 0) return true;
  bool found = false;
  // The whole text is compared, so a banner raised before the record changed its wording no longer
  // matches. The walk ends at the first match.
  for (std::size_t i = 0, n = s.dff.size(); i < n && !found; ++i)
    s.dff.read(i, [&](const TradeRecord& r) { found = entry_alarm(r) == banner; });
  return found;
}

std::string unread_alarm(const TradeRecord& r) {
  if (!entry_unread(r)) return {};
  return entry_alarm(r);
}

bool entry_outcome_unknown(const TradeRecord& r) {
  return (waiting(r) && r.entry_state == ENTRY_UNKNOWN) || entry_unread(r) || broker_check_open(r);
}

bool entry_resting(const TradeRecord& r) {
  return waiting(r) && !r.order_id.empty() && r.entry_state.empty() && !r.part_filled;
}

bool entry_on_its_way(const TradeRecord& r) {
  return waiting(r) && (r.entry_state == ENTRY_SENDING || r.entry_state == ENTRY_CONFIRMING);
}

std::vector<std::string> unknown_entry_names(const Scalper& s) {
  std::vector<std::string> out;
  // The size is taken once before the walk, and names are built as strings inside the callback, so
  // the result holds no reference into the book.
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (entry_outcome_unknown(r)) out.push_back(trade_name(r));
    });
  return out;
}

std::vector<std::string> resting_entry_names(const Scalper& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (entry_resting(r)) out.push_back(trade_name(r));
    });
  return out;
}

std::vector<std::string> unconfirmed_cancel_names(const Scalper& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (r.status == STATUS_FINISHED && !r.cancel_unconfirmed.empty())
        out.push_back(trade_name(r) + " order " + r.cancel_unconfirmed);
    });
  return out;
}

// One name gives the singular. Any other count takes the plural, and an empty list gives the
// opening with nothing after it, so pass at least one name.
std::string entries_text(const std::vector<std::string>& names) {
  std::string out = names.size() == 1 ? "the entry of " : "the entries of ";
  for (std::size_t i = 0; i < names.size(); ++i) out += (i == 0 ? "" : ", ") + names[i];
  return out;
}

std::string unknown_outcome_text(std::size_t count) {
  return count == 1 ? "its outcome is unknown: check the broker's order book; if it filled, it has no stop"
                    : "their outcome is unknown: check the broker's order book; if they filled, they have no stop";
}

std::string exited_once_read_text(std::size_t count) {
  return count == 1 ? "its fill is not read yet: Pintrel exits it once the fill is read - do not exit it at the broker"
                    : "their fills are not read yet: Pintrel exits each once its fill is read - do not exit them at "
                      "the broker";
}

std::string resting_entry_text(std::size_t count) {
  return count == 1 ? "if it fills while Pintrel is closed, it has no stop until the next start"
                    : "if they fill while Pintrel is closed, they have no stop until the next start";
}

namespace {
// One danger of the book as the standing alarm says it.
struct Danger {
  // Lower ranks come first in the standing alarm. Besides the values listed here, danger_of gives
  // an opposite position -1, which puts it ahead of them.
  int rank = 0;  // 0: nothing on the record settles it, 1: the program is settling it, 2: a cancel to confirm
  std::string head, text;
};
// Gives at most one danger per record, that of the first test that matches, so the order of the
// tests decides what a record with several troubles shows. For a running trade an unknown exit
// order ranks 1, while an unknown stop alone ranks 0 and so comes earlier.
std::optional<Danger> danger_of(const TradeRecord& r) {
  // Worst first: a position nobody holds.
  if (opposite_open(r)) return Danger{-1, "OPPOSITE POSITION", opposite_text(r)};
  if (const std::string words = entry_alarm_words(r); !words.empty())
    return Danger{exit_on_record(r) ? 1 : 0, entry_part_filled(r) ? "PART FILLED" : "ORDER STATUS UNKNOWN",
                  banner_name(r) + " " + words};
  // The stop, or the exit that took its place, may not be at the broker.
  if (r.status == STATUS_CURRENT && (r.sl_unknown || r.exit_unknown))
    return Danger{r.exit_unknown ? 1 : 0, "ORDER STATUS UNKNOWN", banner_name(r) + " check the broker's order book"};
  // Units with no working exit or stop, or whose exit waits, and why.
  if (r.status == STATUS_CURRENT && !r.open_alarm.empty())
    return Danger{0, "POSITION OPEN", banner_name(r) + " " + r.open_alarm};
  if (r.status == STATUS_FINISHED && !r.cancel_unconfirmed.empty()) {
    // Both cancel cases rank 2, but their heads differ, so standing_alarm keeps them in separate
    // banners.
    if (r.cancel_taken)
      return Danger{2, "CANCEL NOT READ YET",
                    banner_name(r) + " order " + r.cancel_unconfirmed +
                        " was cancelled at the broker's word - Pintrel reads it to be sure"};
    return Danger{2, "CANCEL NOT CONFIRMED",
                  banner_name(r) + " order " + r.cancel_unconfirmed + " may still be working - check the broker"};
  }
  return std::nullopt;
}
}  // namespace

std::vector<std::string> entry_alarm_notes(const Scalper& s) {
  std::vector<std::string> first, then;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      // Entries with an exit on the record are collected in `then` and appended after `first`;
      // inside both lists the book order stays.
      if (const std::string words = entry_alarm_words(r); !words.empty())
        (exit_on_record(r) ? then : first).push_back(entries_text({trade_name(r)}) + ": " + words);
    });
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

std::string standing_alarm(const Scalper& s) {
  std::vector<Danger> all;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (auto d = danger_of(r)) all.push_back(std::move(*d));
    });
  // The sort has to be stable: records of equal rank must keep the book order in which they were
  // collected.
  std::stable_sort(all.begin(), all.end(), [](const Danger& a, const Danger& b) { return a.rank < b.rank; });
  std::string out;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Just neighbours with the same head are merged. Heads A, A, B, A in sorted order give three
    // banners, as the last A follows a B.
    const bool joins = i > 0 && all[i - 1].head == all[i].head;
    if (joins) {
      // `!! A - one !!` is cut back to `!! A - one` and then grows to `!! A - one; two !!`.
      out.resize(out.size() - 3);  // the " !!" that closed the banner before
      out += "; " + all[i].text + " !!";
    } else {
      out += (out.empty() ? "!! " : " !! ") + all[i].head + " - " + all[i].text + " !!";
    }
  }
  return out;
}

}  // namespace velmora::standalone
