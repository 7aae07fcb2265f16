#include "standalone/engine/exits.h"

#include "standalone/engine/alarms.h"

#include "standalone/engine/logs.h"
#include "standalone/engine/order_modifier.h"
#include "standalone/engine/scalper.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

namespace velmora::standalone {

std::optional<double> parse_number(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  std::size_t e = text.find_last_not_of(" \t") + 1;
  const char* first = text.data() + b;
  const char* last = text.data() + e;
  if (*first == '+') ++first;
  double v = 0;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return std::nullopt;
  return v;
}

void order_log(Scalper& s, const std::string& line) {
  VL_INFO(ORDERLOG, "{} {}", india_date_time(s.clock().wall()), line);
}

std::optional<std::size_t> newest_open(const Scalper& s) {
  for (std::size_t i = s.dff.size(); i-- > 0;) {
    if (s.dff.read(i, [](const TradeRecord& r) { return r.status == STATUS_CURRENT; })) return i;
  }
  return std::nullopt;
}

std::vector<std::size_t> open_trades(const Scalper& s) {
  std::vector<std::size_t> out;
  const std::size_t n = s.dff.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (s.dff.read(i, [](const TradeRecord& r) { return r.status == STATUS_CURRENT; })) out.push_back(i);
  }
  return out;
}

ExitResult exit_newest(Scalper& s) {
  ExitResult out;
  if (s.dff.size() == 0) {
    out.message = MSG_NO_POSITION;
    return out;
  }
  // A waiting entry that a read showed part filled holds units as an open trade does: its rest is
  // cancelled and those units exited, as a square-off does.
  const auto position = [](const TradeRecord& r) { return r.status == STATUS_CURRENT || entry_part_filled(r); };
  for (std::size_t i = s.dff.size(); i-- > 0;) {
    if (!s.dff.read(i, position)) continue;
    auto copy = s.dff.update(i, [&](TradeRecord& r) -> std::optional<TradeRecord> {
      if (!position(r)) return std::nullopt;
      TradeRecord before = r;
      if (r.status == STATUS_CURRENT) {
        r.sqf = true;
      } else {
        // The press is named: a fill that beats the cancel is exited under it.
        if (r.cancel_by.empty()) r.cancel_by = CANCEL_BY_EXIT;
        ask_square_off(r, SquareOff::cancel_rest, "");
      }
      r.checkbox = false;
      return before;
    });
    if (!copy) continue;
    if (copy->status != STATUS_CURRENT) {
      out.message = MSG_EXITED;
      out.index = i;
      out.flagged = std::move(copy);
      return out;
    }
    // A trade whose last exit ended "CAN/REJ" has no exit under way: it is exited afresh.
    const bool under_way = !copy->EXIT_TYPE.empty() && !(copy->EXIT.is_text() && copy->EXIT.text == "CAN/REJ");
    out.message = under_way ? MSG_NO_POSITION : MSG_EXITED;
    out.index = i;
    out.flagged = std::move(copy);
    return out;
  }
  out.message = MSG_ALL_EXITED;
  return out;
}

bool exit_asked(const TradeRecord& r) {
  return r.status == STATUS_CURRENT && (r.sqf || r.update_clicked || r.half_exit || r.partial_exit);
}

int exits_asked(const Scalper& s) {
  int n = 0;
  for (std::size_t i = 0, size = s.dff.size(); i < size; ++i)
    if (s.dff.read(i, [](const TradeRecord& r) { return exit_asked(r); })) ++n;
  return n;
}

bool flag_exit(Scalper& s, std::size_t index) {
  if (!s.dff.read(index, [](const TradeRecord& r) { return r.status == STATUS_CURRENT; })) return false;
  return s.dff.update(index, [](TradeRecord& r) {
    if (r.status != STATUS_CURRENT) return false;
    r.sqf = true;
    return true;
  });
}

namespace {
bool waiting_status(const TradeRecord& r) { return r.status == STATUS_PENDING || r.status == STATUS_UNDERLYING; }
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : "; ") + parts[i];
  return out;
}
}  // namespace

bool entry_still_waiting(const TradeRecord& r) {
  return waiting_status(r) && !entry_outcome_unknown(r) && !entry_part_filled(r);
}

bool reentry_to_take_back(const TradeRecord& r) {
  // An entry of unknown outcome has no order number to cancel: it stays named as what it is. One
  // whose book could not be read for now is cancelled once a read finds it.
  return !r.reentry_of.empty() && waiting_status(r) && (!entry_outcome_unknown(r) || entry_unread(r));
}

SquareOff square_off_of(const TradeRecord& r) {
  if (r.status == STATUS_CURRENT) return SquareOff::exit;
  if (broker_check_open(r)) return SquareOff::name;
  if (!waiting_status(r)) return SquareOff::none;
  // A read showed units filled: they are a position whatever else the entry is.
  if (entry_part_filled(r)) return SquareOff::cancel_rest;
  if (reentry_to_take_back(r)) return SquareOff::take_back;
  // Its order's fill is still to be read: the request goes into the trade it becomes.
  if (entry_on_its_way(r) || entry_unread(r)) return SquareOff::exit_on_fill;
  if (entry_outcome_unknown(r)) return SquareOff::name;
  return SquareOff::leave;
}

namespace {
// The first square-off that asks an entry's cancel names it: a fill that beats the cancel is exited
// under that name.
void name_canceller(TradeRecord& r, const std::string& reason) {
  if (r.cancel_by.empty()) r.cancel_by = reason.empty() ? std::string(CANCEL_BY_EXIT_ALL) : reason;
}
}  // namespace

bool ask_square_off(TradeRecord& r, SquareOff step, const std::string& reason) {
  const auto ask_exit = [&] {
    const bool asked = reason.empty() ? r.sqf : r.update_clicked;
    if (reason.empty()) {
      r.sqf = true;
    } else {
      r.update_clicked = true;
      r.update_msg = reason;
    }
    return !asked;
  };
  switch (step) {
    case SquareOff::exit:
    case SquareOff::exit_on_fill:
      return ask_exit();
    case SquareOff::take_back: {
      const bool asked = !r.cancel_pending;
      r.cancel_pending = true;
      name_canceller(r, reason);
      if (entry_on_its_way(r)) ask_exit();
      return asked;
    }
    case SquareOff::cancel_rest: {
      // The exit's request rides with the cancel: the units filled by the time the order is read
      // dead or complete are exited under this square-off's reason.
      const bool asked = !r.cancel_pending;
      r.cancel_pending = true;
      name_canceller(r, reason);
      return ask_exit() || asked;
    }
    case SquareOff::none:
    case SquareOff::leave:
    case SquareOff::name:
      break;
  }
  return false;
}

SquaredEntries square_off_entries(Scalper& s, const std::string& why, const std::string& reason) {
  SquaredEntries out;
  const auto asks = [](const TradeRecord& r) {
    const SquareOff step = square_off_of(r);
    return step == SquareOff::exit_on_fill || step == SquareOff::take_back || step == SquareOff::cancel_rest;
  };
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i) {
    if (!s.dff.read(i, asks)) continue;
    const auto [step, asked, idx] = s.dff.update(i, [&](TradeRecord& r) {
      const SquareOff step = square_off_of(r);
      if (step != SquareOff::exit_on_fill && step != SquareOff::take_back && step != SquareOff::cancel_rest)
        return std::make_tuple(step, false, std::string());
      const bool asked = ask_square_off(r, step, reason);
      return std::make_tuple(step, asked, step == SquareOff::cancel_rest ? r.idx : r.idx + " of " + r.reentry_of);
    });
    if (step == SquareOff::cancel_rest) {
      if (asked) order_log(s, why + ": part-filled entry " + idx + " asked to cancel the rest and exit the fill");
      continue;
    }
    if (step == SquareOff::exit_on_fill) out.on_way.push_back(i);
    if (step != SquareOff::take_back) continue;
    out.taken_back.push_back(i);
    if (asked) order_log(s, why + ": flip re-entry " + idx + " asked to cancel");
  }
  return out;
}

namespace {
// Names of the entries at `indices` that `holds`. Each entry is named once: one of unknown outcome
// for what it is (`unknown_entry_names`), never also here.
std::vector<std::string> names_where(const Scalper& s, const std::vector<std::size_t>& indices,
                                     bool (*holds)(const TradeRecord&)) {
  std::vector<std::string> names;
  for (const std::size_t i : indices)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (holds(r) && !entry_outcome_unknown(r)) names.push_back(trade_name(r));
    });
  return names;
}
}  // namespace

std::vector<std::string> square_off_notes(Scalper& s, const std::string& why, const SquaredEntries& asked) {
  std::vector<std::string> told;
  if (const auto names = names_where(s, asked.on_way, entry_on_its_way); !names.empty()) {
    order_log(s, why + ": " + entries_text(names) + " still on its way");
    told.push_back(entries_text(names) + (names.size() == 1 ? " is" : " are") +
                   " still on its way - exited once filled");
  }
  if (const auto names = names_where(s, asked.taken_back, entry_still_waiting); !names.empty()) {
    order_log(s, why + ": " + entries_text(names) + " not yet confirmed cancelled");
    told.push_back(entries_text(names) + (names.size() == 1 ? " is being cancelled - exited if it fills first"
                                                            : " are being cancelled - exited if they fill first"));
  }
  // Every other entry still waiting may yet open a trade: the square-off leaves it as it stands, said so.
  std::vector<std::string> left;
  for (std::size_t i = 0, size = s.dff.size(); i < size; ++i) {
    if (std::find(asked.taken_back.begin(), asked.taken_back.end(), i) != asked.taken_back.end()) continue;
    s.dff.read(i, [&](const TradeRecord& r) {
      if (entry_still_waiting(r) && !entry_on_its_way(r)) left.push_back(trade_name(r));
    });
  }
  if (!left.empty()) {
    order_log(s, why + ": " + entries_text(left) + " still waiting, not cancelled");
    told.push_back(entries_text(left) + (left.size() == 1 ? " is" : " are") + " still waiting - not cancelled");
  }
  // A part fill is a position: named with what its alarm says, the rest being cancelled.
  for (std::size_t i = 0, size = s.dff.size(); i < size; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (!entry_part_filled(r)) return;
      order_log(s, why + ": " + entries_text({trade_name(r)}) + " part filled, its rest being cancelled");
      told.push_back(entries_text({trade_name(r)}) + ": " + entry_alarm_words(r));
    });
  // An unread entry whose exit is on its record is the program's to exit: the trader is told not to.
  std::vector<std::string> once_read, unknown;
  for (std::size_t i = 0, size = s.dff.size(); i < size; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (entry_outcome_unknown(r) && !entry_part_filled(r))
        (exited_once_read(r) ? once_read : unknown).push_back(trade_name(r));
    });
  if (!once_read.empty()) {
    order_log(s, why + ": " + entries_text(once_read) + " of unknown outcome, exited once read");
    told.push_back(entries_text(once_read) + ": " + exited_once_read_text(once_read.size()));
  }
  if (!unknown.empty()) {
    order_log(s, why + ": " + entries_text(unknown) + " of unknown outcome");
    told.push_back(entries_text(unknown) + ": " + unknown_outcome_text(unknown.size()));
  }
  return told;
}

std::string with_notes(const std::string& head, const std::vector<std::string>& notes) {
  return notes.empty() ? head : head + "; " + joined(notes);
}

namespace {
bool named(const TradeRecord& r) {
  const SquareOff step = square_off_of(r);
  return step != SquareOff::none && step != SquareOff::exit;
}
}  // namespace

std::vector<std::string> named_entries(const Scalper& s) {
  std::vector<std::string> out;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      if (named(r)) out.push_back(r.idx);
    });
  return out;
}

bool still_named(const Scalper& s, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i) {
    const bool held = s.dff.read(
        i, [&](const TradeRecord& r) { return named(r) && std::find(ids.begin(), ids.end(), r.idx) != ids.end(); });
    if (held) return true;
  }
  return false;
}

int take_back_reentries(Scalper& s, const std::string& why, const std::function<bool(const TradeRecord&)>& which) {
  int asked = 0;
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i) {
    const std::string idx = s.dff.update(i, [&](TradeRecord& r) {
      const SquareOff step = square_off_of(r);
      // A part-filled re-entry is taken back too: its rest cancelled, its fill exited.
      const bool re_entry = step == SquareOff::take_back || (step == SquareOff::cancel_rest && !r.reentry_of.empty());
      if (!re_entry || (which && !which(r))) return std::string();
      // Taken back for whichever square-off came during its flip: named as a square-off.
      const bool named = !r.cancel_by.empty();
      if (!named) r.cancel_by = "Square-off";
      if (!ask_square_off(r, step, {})) {
        if (!named) r.cancel_by.clear();
        return std::string();
      }
      return r.idx + " of " + r.reentry_of;
    });
    if (idx.empty()) continue;
    ++asked;
    order_log(s, why + ": flip re-entry " + idx + " asked to cancel");
  }
  return asked;
}

std::string exit_all(Scalper& s, bool paced, const std::function<void(const std::string&)>& waiting) {
  s.count_square_off();
  bool any = false;
  const std::size_t n = s.dff.size();
  // Entries on their way carry the request into the trade they become: what they open is exited at
  // once, even after this wait has ended. A flip's re-entry mirrors a trade this exits: it is
  // cancelled, and a fill read before the cancel is confirmed is exited. An entry whose outcome
  // nothing can learn is neither waited for nor promised an exit: it is named for what it is.
  const SquaredEntries asked = square_off_entries(s, "exit all", {});
  for (std::size_t i = 0; i < n; ++i) {
    if (!s.dff.read(i, [](const TradeRecord& r) { return r.status == STATUS_CURRENT; })) continue;
    if (any && paced && !s.sleeper().sleep_for(EXIT_ALL_GAP)) break;
    if (flag_exit(s, i)) any = true;
  }
  // Still out: on its way with an outcome still to be learnt. A re-entry is settled once cancelled
  // or filled (its trade then exits) or once its outcome can no longer be learnt (named as such).
  const auto still_out = [&] { return names_where(s, asked.on_way, entry_on_its_way); };
  const auto cancelling = [&] { return names_where(s, asked.taken_back, entry_still_waiting); };
  if (!asked.on_way.empty() || !asked.taken_back.empty()) {
    if (waiting) {
      std::vector<std::string> parts;
      if (const auto names = still_out(); !names.empty()) parts.push_back("waiting for " + entries_text(names));
      if (const auto names = cancelling(); !names.empty()) parts.push_back("cancelling " + entries_text(names));
      if (!parts.empty()) waiting("Exit All: " + joined(parts));
    }
    const std::int64_t until = s.mono_ns() + std::chrono::nanoseconds(EXIT_ALL_ENTRY_WAIT).count();
    while ((!still_out().empty() || !cancelling().empty()) && s.mono_ns() < until &&
           s.sleeper().sleep_for(EXIT_ALL_ENTRY_STEP)) {
    }
    for (const auto* list : {&asked.on_way, &asked.taken_back})
      for (const std::size_t i : *list) {
        if (flag_exit(s, i)) any = true;  // opened meanwhile: its request is on it already
      }
  }
  s.g.write([](ProcessData& d) { d.trail_exit.reset(); });
  const std::vector<std::string> told = square_off_notes(s, "exit all", asked);
  // What was exited is said beside what is not settled, never dropped for it.
  if (told.empty()) return any ? MSG_EXITED_ALL : MSG_NO_POSITION;
  return any ? with_notes(MSG_EXITED_ALL, told) : "Exit All: " + joined(told);
}

std::optional<std::string> t2c_now(Scalper& s) {
  const auto i = newest_open(s);
  if (!i) return std::nullopt;
  return s.dff.update(*i, [](TradeRecord& r) -> std::string {
    if (r.PNL >= 0) {
      r.trail_now = Value::of_flag(true);
      return "";
    }
    return MSG_T2C_LOSS;
  });
}

std::string underlying_key(const Scalper& s, const std::string& name) {
  if (name == "BANKNIFTY") return "bnf_price";
  if (name == "NIFTY") return "nf_price";
  if (name == "FINNIFTY") return "fnnf_price";
  if (name == "MIDCPNIFTY") return "mdcpnf_price";
  if (name == "SENSEX") return "sensex_price";
  if (name == "BANKEX") return "bankex_price";
  if (name.empty()) return {};
  const bool commodity = s.g.read([&](const ProcessData& d) {
    if (d.mcx_price.count(name)) return true;
    for (const auto& [c, token] : d.MCXIndices)
      if (c == name) return true;
    return false;
  });
  return commodity ? name + "_price" : std::string();
}

namespace {

// A field's number: none when empty; a refusal when it holds anything but a number.
struct Field {
  bool given = false;
  double v = NaN;
  bool bad = false;
};
Field field(const std::string& text) {
  Field f;
  if (text.find_first_not_of(" \t") == std::string::npos) return f;
  f.given = true;
  if (auto v = parse_number(text)) {
    f.v = *v;
  } else {
    f.bad = true;
  }
  return f;
}

std::string bad_field(const char* name) { return std::string("Enter a number in ") + name; }

std::string update_global(Scalper& s, const GlobalFields& f) {
  s.g.write([](ProcessData& d) { d.glob_exit.reset(); });
  const Field P = field(f.P), L = field(f.L), X = field(f.X), Y = field(f.Y);
  if (P.bad) return bad_field("P");
  if (L.bad) return bad_field("L");
  if (X.bad) return bad_field("X");
  if (Y.bad) return bad_field("Y");
  if (!L.given && (X.given || Y.given)) return "For Trail Need L";
  const double pnl = s.g.read([](const ProcessData& d) { return d.currentSum.value_or(0.0) + d.finSum.value_or(0.0); });
  GlobalExit g;
  if (P.given) {
    if (!(P.v > pnl)) return "Enter Value > " + paisa_text(pnl) + " in P";
    g.profit = P.v;
  }
  if (L.given) {
    // L is typed as a positive amount: the refusal names the least amount that would stand.
    if (!(-L.v < pnl)) return "Enter Value > " + paisa_text(-pnl) + " in L";
    g.loss = -L.v;
    if (X.given && Y.given) {
      g.x = X.v;
      g.y = -Y.v;
      g.tr_trail = X.v;
    }
  }
  s.g.write([&](ProcessData& d) { d.glob_exit = g; });
  return {};
}

std::string update_under(Scalper& s, const GlobalFields& f) {
  s.g.write([](ProcessData& d) { d.under_exit.reset(); });
  const std::string key = underlying_key(s, f.under_symbol);
  if (key.empty()) return "Choose Symbol";
  const Field H = field(f.H), L = field(f.UL);
  if (H.bad) return bad_field("H");
  if (L.bad) return bad_field("L");
  const double price = s.g.read([&](const ProcessData& d) {
    const Spot* sp = d.spot_by_key(key);
    return sp && sp->has ? sp->price : NaN;
  });
  UnderExit u;
  if (H.given) {
    if (!(H.v > price)) return "Entered Value < " + as_held(price) + " in H";
    u.profit = H.v;
  }
  if (L.given) {
    if (!(L.v < price)) return " Entered Value > " + as_held(price) + " in L";
    u.loss = L.v;
  }
  u.symbol = key;
  u.ROOT = f.under_symbol;
  s.g.write([&](ProcessData& d) { d.under_exit = u; });
  return {};
}

}  // namespace

std::string lock_trail_stages(const std::string& a_text, const std::string& b_text, const std::string& c_text,
                              const std::string& d_text, LockTrail& out, bool* any_stage) {
  const Field a = field(a_text), b = field(b_text), c = field(c_text), d = field(d_text);
  if (a.bad || b.bad || c.bad || d.bad) return "Enter numbers only.";
  if (a.given && b.given) {
    if (!(a.v >= b.v)) return "Profit Reach >= Lock Min Profit.";
    out.first_lock = a.v;
    out.first_profit = b.v;
    out.total_exit_value = 0;
    out.first_done = true;
    if (any_stage) *any_stage = true;
  } else if (b.given) {
    return "Profit Reach cannot be 0";
  } else if (a.given) {
    return "Lock Min cannot be 0.";
  } else {
    out.first_lock = NaN;
    out.first_profit = NaN;
    out.total_exit_value = 0;
    out.first_done = false;
  }
  if (c.given && d.given) {
    if (!(c.v >= d.v)) return "Inc. Profit >= Trail Min Profit.";
    out.sec_lock = c.v;
    out.sec_profit = d.v;
    out.total_exit_value = 0;
    out.curr_pnl = std::isnan(out.first_lock) ? 0 : out.first_lock;
    if (any_stage) *any_stage = true;
  } else if (d.given) {
    return "Inc. Profit cannot be 0.";
  } else if (c.given) {
    return "Trail Min cannot 0.";
  } else {
    out.sec_lock = NaN;
    out.sec_profit = NaN;
    out.total_exit_value = 0;
    out.curr_pnl = 0;
  }
  return {};
}

namespace {

std::string update_trail(Scalper& s, const GlobalFields& f) {
  s.g.write([](ProcessData& d) { d.trail_exit.reset(); });
  if (!field(f.first_lock).given && !field(f.first_profit).given && !field(f.sec_lock).given &&
      !field(f.sec_profit).given)
    return "Please Enter Some Values.";
  LockTrail t;
  std::string refusal = lock_trail_stages(f.first_lock, f.first_profit, f.sec_lock, f.sec_profit, t, nullptr);
  if (!refusal.empty()) return refusal;
  s.g.write([&](ProcessData& d) { d.trail_exit = t; });
  return {};
}

}  // namespace

std::string update_exit(Scalper& s, const GlobalFields& f) {
  if (f.glob) {
    if (auto m = update_global(s, f); !m.empty()) return m;
  }
  if (f.under) {
    if (auto m = update_under(s, f); !m.empty()) return m;
  }
  if (f.trail) {
    if (auto m = update_trail(s, f); !m.empty()) return m;
  }
  return MSG_CONDITIONS_UPDATED;
}

StripChange strip_step(Scalper& s, StripLevel level, int direction) {
  StripChange out;
  const auto i = newest_open(s);
  if (!i) return out;
  out.index = *i;
  s.dff.update(*i, [&](TradeRecord& r) {
    double& v = level == StripLevel::target ? r.Target : r.Stop_Loss;
    const double next = v + direction;
    if (std::isnan(next)) return;
    if (level == StripLevel::stop && next <= 0) {
      VL_INFO(MAINLOG, "stop loss step to {} refused for record {}: a stop must stay above 0", as_held(next), r.idx);
      return;
    }
    out.value = next;
  });
  // The new value goes through the box's apply, as the Part's stepper does.
  if (std::isnan(out.value)) return out;
  return strip_apply(s, level, as_held(out.value));
}

namespace {

StripChange apply_to(Scalper& s, std::size_t i, StripLevel level, const std::string& text) {
  StripChange out;
  if (text.empty() || text == "nan") return out;
  const auto v = parse_number(text);
  if (!v) return out;
  out.index = i;
  // A level of 0 or below is refused, never stored: a target there would exit a bought trade at once.
  if (*v <= 0 || (level == StripLevel::target && hd_round(*v) <= 0)) {
    const bool target = level == StripLevel::target;
    VL_INFO(MAINLOG, "{} {} refused for record {}: a {} must stay above 0", target ? "target" : "stop loss", text, i,
            target ? "target" : "stop");
    out.message = target ? "Target must be above 0" : "Stoploss must be above 0";
    return out;
  }
  const double value = level == StripLevel::target ? hd_round(*v) : *v;
  // A level the price has already passed would exit at once: refused, naming the price it passed.
  const auto [buy, token, record_ltp] = s.dff.read(i, [](const TradeRecord& r) {
    return std::make_tuple(!r.BUY_SELL.empty() && r.BUY_SELL[0] == 'B', r.token, r.LTP);
  });
  const auto quote = s.last_ltp.get(token);
  const double last = quote ? quote->price : record_ltp;
  if (last > 0) {
    if (std::string refusal = passed_level(buy, level, value, last); !refusal.empty()) {
      VL_INFO(MAINLOG, "{} {} refused for record {}: the last price {} has passed it",
              level == StripLevel::target ? "target" : "stop loss", text, i, as_held(last));
      out.message = refusal + " (" + as_held(last) + ")";
      return out;
    }
  }
  out.value = value;
  if (level == StripLevel::target) {
    s.dff.update(i, [&](TradeRecord& r) { r.Target = value; });
    out.applied = true;
    return out;
  }
  s.dff.update(i, [&](TradeRecord& r) {
    r.Stop_Loss = value;
    r.StopLossPrice = stop_loss_price(r, value);
  });
  out.applied = true;
  return out;
}

}  // namespace

std::string passed_level(bool buy, StripLevel level, double value, double ltp) {
  if (level == StripLevel::stop) {
    if (buy ? value >= ltp : value <= ltp) return buy ? "Stoploss is greater than LTP" : "Stoploss is less than LTP";
  } else if (buy ? value < ltp : value > ltp) {
    return buy ? "Target is less than LTP" : "Target is greater than LTP";
  }
  return {};
}

StripChange strip_apply(Scalper& s, StripLevel level, const std::string& text) {
  const auto i = newest_open(s);
  if (!i) return {};
  return apply_to(s, *i, level, text);
}

StripChange strip_apply(Scalper& s, StripLevel level, const std::string& text, const std::string& shown_idx) {
  // The level belongs to the trade the user looked at while typing, never to one that opened since.
  std::optional<std::size_t> shown;
  for (std::size_t i = 0, n = s.dff.size(); !shown_idx.empty() && i < n; ++i) {
    if (s.dff.read(i, [&](const TradeRecord& r) { return r.idx == shown_idx && r.status == STATUS_CURRENT; })) {
      shown = i;
    }
  }
  if (!shown) {
    StripChange out;
    out.message = "Trade is no longer open";
    VL_INFO(MAINLOG, "{} {} refused: the trade shown when typing began ({}) is no longer open",
            level == StripLevel::target ? "target" : "stop loss", text, shown_idx.empty() ? "none" : shown_idx);
    return out;
  }
  return apply_to(s, *shown, level, text);
}

std::int64_t partial_units(const Scalper& s, const std::string& symbol, std::int64_t lots) {
  return s.g.read([&](const ProcessData& d) { return qty_calc(d.lotsize, symbol, static_cast<double>(lots)); });
}

std::string request_partial(Scalper& s, std::size_t index, std::int64_t lots) {
  const std::string symbol = s.dff.read(index, [](const TradeRecord& r) { return r.SYMBOL; });
  const std::int64_t units = partial_units(s, symbol, lots);
  return s.dff.update(index, [&](TradeRecord& r) -> std::string {
    // A part below one unit is no part: it would read as "nothing remains" and close everything.
    if (units < 1) return "Enter Valid Qty.";
    if (units == r.QTY) return "Lot Size Equal to Trade Size";
    if (units > r.QTY) return "Lot Size More than Trade Size";
    r.partial_exit = true;
    r.partial_qty = units;
    return "";
  });
}

}  // namespace velmora::standalone
