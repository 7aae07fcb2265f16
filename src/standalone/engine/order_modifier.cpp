/*
 * Brings a trade's resting stop-loss or target order at the broker in line with the level in its
 * record. order_modifier first turns away closed trades, Paper mode and levels the terminal
 * setting keeps local. Then, under the record's order lock, it copies the record and lets the
 * stored order number decide: with one it changes that order, without one it places a new order
 * and stores its number. A request of unclear fate is kept apart from a refused one, since sending
 * a placement again could double the order. modify_message and stop_loss_price are helpers for the
 * callers.
 */
#include "standalone/engine/order_modifier.h"

#include "base/http_session.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/player.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"

#include <cmath>
#include <exception>
#include <mutex>

namespace velmora::standalone {

namespace {

// Filled by position in texts_of, so a field added or moved here must be moved in the four
// initialisers too. The pointers refer to string literals and need no owner.
struct MemberTexts {
  const char* first;
  const char* sl_modified;
  const char* sl_placed;  // after the key's name
  const char* tr_modified;
  const char* tr_placed;
  // False for the ticket alone: its line for a new target order starts with the text itself,
  // without "tr_order" in front.
  bool tr_placed_keyed;
};

MemberTexts texts_of(ModifierMember m) {
  switch (m) {
    case ModifierMember::ticket:
      return {"HERE IN Modifier Main",      "MAIN order EDIT WINDOW modified", "order placed EDIT WINDOW",
              "order EDIT WINDOW modified", "MAIN order placed EDIT WINDOW",   false};
    case ModifierMember::scalp:
      return {"HERE IN Modifier Scalp",     "Scalp order EDIT WINDOW modified", "Scalp order placed EDIT WINDOW",
              "order EDIT WINDOW modified", "order placed EDIT WINDOW",         true};
    case ModifierMember::option_chain:
      return {"HERE IN Modifier OPT",           "OPT order EDIT WINDOW modified", "OPT order placed EDIT WINDOW",
              "OPT order EDIT WINDOW modified", "OPT order placed EDIT WINDOW",   true};
    // Leaves the switch for the return below, which holds the edit window's texts.
    case ModifierMember::edit_window:
      break;
  }
  return {"HERE IN Modifier",           "order EDIT WINDOW modified", "order placed EDIT WINDOW",
          "order EDIT WINDOW modified", "order placed EDIT WINDOW",   true};
}

// A missing key and a value that is not text both give an empty string, so callers compare without
// checking first.
std::string setting_text(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  return it != r.data_dict.end() && it->second.is_text() ? it->second.text : std::string();
}

// NaN stands for "not set", which keeps a stored gap of 0 distinct from no gap; callers test it
// with std::isnan.
double setting_number(const TradeRecord& r, const char* key) {
  auto it = r.data_dict.find(key);
  if (it == r.data_dict.end()) return NaN;
  if (it->second.is_number()) return it->second.number;
  return NaN;
}

// Looks at the first letter alone; an empty side counts as a sell.
bool is_buy(const TradeRecord& r) { return !r.BUY_SELL.empty() && r.BUY_SELL[0] == 'B'; }

// Builds the order that leaves the position: the recorded exit side, or the opposite of the entry
// when none is recorded. A stop carries two prices, Stop_Loss as trigger and StopLossPrice as
// limit; a target carries its limit and a trigger of "0". The quantity is the full QTY, which the
// modify path replaces.
Args request(const TradeRecord& r, bool stop) {
  return Args{{"OrderSide", r.ExitSide.empty() ? (is_buy(r) ? "S" : "B") : r.ExitSide},
              {"Symbol", r.tradingsymbol},
              {"Token", r.token},
              {"Exchange", r.Exchange},
              {"OrderType", stop ? "STOPLIMIT" : "LIMIT"},
              {"ProductType", r.OrderType},
              {"Variety", "DAY"},
              {"Advance", stop ? "STOPLOSS" : "REGULAR"},
              {"Price", as_held(stop ? r.StopLossPrice : r.Target)},
              {"Trigger", stop ? as_held(r.Stop_Loss) : "0"},
              {"Target", ""},
              {"Stoploss", ""},
              {"TrailingSL", ""},
              {"Quantity", std::to_string(r.QTY)},
              {"DisclosedQTY", "0"},
              {"Amo", "NO"},
              {"Tag", "avw"}};
}

// Logged and shown as the trade engine does for its own resting orders of unknown fate.
void report_unknown(Scalper& s, const TradeRecord& r, const std::string& what, const std::string& error) {
  VL_ERROR(MAINLOG, "{} for {} ({} units, record {}) may exist at the broker: its outcome is unknown ({})", what,
           r.tradingsymbol, r.QTY, r.idx, error);
  const std::string banner = "!! ORDER STATUS UNKNOWN - " + r.SYMBOL + " " + strike_label(r.STRIKE) + " " + r.CE_PE +
                             " check the broker's order book !!";
  // Text and flag are set in one write, so the flag is not raised in a separate step from its
  // message.
  s.g.write([&](ProcessData& d) {
    d.ExitFailMsg = banner;
    d.ExitFailDo = true;
  });
}

// Tells whether a failed request may have reached the broker. Only an HttpError can answer no;
// another exception, such as one raised while handling a reply, counts as sent, because wrongly
// assuming "not sent" would hide a change that took effect.
bool sent(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const base::HttpError& h) {
    return h.request_sent();
  } catch (...) {
    return true;
  }
}

void orderlog(Scalper& s, const std::string& line) {
  VL_INFO(ORDERLOG, "{} {}", india_date_time(s.clock().wall()), line);
}

}  // namespace

const char* modify_message(const ModifyOutcome& out) {
  switch (out.kind) {
    case ModifyOutcome::Kind::failed:
      return MODIFY_FAILED;
    case ModifyOutcome::Kind::unknown:
      return MODIFY_UNKNOWN;
    case ModifyOutcome::Kind::closed:
      return MODIFY_NOT_OPEN;
    // Covers untouched, paper, modified and placed, which need no message.
    default:
      return nullptr;
  }
}

// Puts the limit beyond the trigger on the losing side: below it for a buy, above it for a sell.
// With a stop of 200 on a buy, a gap of 5 gives 195 when sl1_type is "PTS" and 200 * 0.95 = 190
// otherwise.
double stop_loss_price(const TradeRecord& r, double stop) {
  const bool buy = is_buy(r);
  const double gap = setting_number(r, "sl1");
  if (!std::isnan(gap)) {
    if (setting_text(r, "sl1_type") == "PTS") return hd_round(buy ? stop - gap : stop + gap);
    return hd_round(buy ? stop * (1 - gap / 100) : stop * (1 + gap / 100));
  }
  // Without a gap, a stop of 250 gives 247.5 for a buy and 252.5 for a sell when perc1 is set; the
  // wider default below gives 225 and 275.
  if (r.perc1) return hd_round(buy ? stop * 0.99 : stop * 1.01);
  return hd_round(buy ? stop * 0.9 : stop * 1.1);
}

ModifyOutcome order_modifier(Scalper& s, TradeEngine& engine, Player* player, std::size_t index, const std::string& key,
                             ModifierMember member) {
  const MemberTexts t = texts_of(member);
  ModifyOutcome out;
  try {
    VL_INFO(MAINLOG, "{}", t.first);
    // A trade that closed meanwhile (the part of a split included) gets no resting order:
    // one placed now would act on a position that is no longer there.
    if (s.dff.read(index, [](const TradeRecord& r) { return r.status != STATUS_CURRENT; })) {
      VL_INFO(MAINLOG, "Modifier: record {} is no longer open, {} left alone", index, key);
      out.kind = ModifyOutcome::Kind::closed;
      return out;
    }
    // Tested before the terminal setting, so Paper mode reports `paper` even for a level that
    // setting would keep local.
    if (s.paperTrade()) {
      if (member == ModifierMember::edit_window) s.dff.update(index, [](TradeRecord& r) { r.sl_check = true; });
      if (player) player->play();
      out.kind = ModifyOutcome::Kind::paper;
      return out;
    }
    const std::string terminal = s.g.read([](const ProcessData& d) { return d.terminal_setting; });
    const bool stop = key == "sl_order";
    // The setting must name this key's side or "Both". With "Target", a call for "sl_order" ends
    // as `untouched`, and so does a key that is neither of the two names.
    const bool allowed = stop ? (terminal == "SL" || terminal == "Both")
                              : (key == "tr_order" && (terminal == "Target" || terminal == "Both"));
    if (!allowed) return out;
    auto [api, headers] = engine.broker_session();
    // Caught at the end of this function, so the caller sees `failed`.
    if (!api) throw std::logic_error("no broker is signed in");

    // The record is read under the order lock: a monitor arming this trade holds it too, so the
    // order number seen here is the one at the broker.
    std::lock_guard orders(engine.order_lock(index));
    const TradeRecord r = s.dff.copy(index);
    // Checked again because the trade may have closed between the first look and getting the lock.
    // From here on the decisions use this copy, not the live record.
    if (r.status != STATUS_CURRENT) {
      out.kind = ModifyOutcome::Kind::closed;
      return out;
    }
    const std::string order_no = stop ? r.sl_order : r.tr_order;
    const char* what = stop ? "resting stop-loss order" : "resting target order";
    if (stop && r.sl_exit && !order_no.empty()) {
      // The trade is leaving by an exit order held in the stop's place: it takes no trigger.
      VL_ERROR(MAINLOG, "Modifier Error {} {} left alone: {} is an exit order, not a stop", key, r.idx, order_no);
      out.kind = ModifyOutcome::Kind::failed;
      return out;
    }
    Args args = request(r, stop);
    // A stored number means the order exists, so it is changed in place; the record needs no write
    // because the number stays the same.
    if (!order_no.empty()) {
      args["OrderNO"] = order_no;
      args["Quantity"] = std::to_string(modify_quantity(r, order_no));
      nlohmann::json reply;
      try {
        reply = api->modify_order(args, headers);
      } catch (...) {
        VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
        // The order stays one order whatever became of the change: only its level is in doubt.
        out.kind = sent(std::current_exception()) ? ModifyOutcome::Kind::unknown : ModifyOutcome::Kind::failed;
        return out;
      }
      // An answer without "Ok" is a refusal, not a doubt: the broker did reply, so the outcome is
      // `failed`.
      if (reply_text(reply, "stat") != "Ok") {
        VL_ERROR(MAINLOG, "Modifier Error {} {}", order_no, reply.dump());
        out.kind = ModifyOutcome::Kind::failed;
        return out;
      }
      orderlog(s, std::string(stop ? t.sl_modified : t.tr_modified) + " " + order_no);
      if (player) player->play();
      out.kind = ModifyOutcome::Kind::modified;
      out.order_no = order_no;
      return out;
    }
    if (r.exit_unknown) {
      // An exit whose answer was lost may have sold already: a resting order now could sell again.
      VL_ERROR(MAINLOG, "Modifier Error {} {} not placed: an earlier exit may exist at the broker", key, r.idx);
      out.kind = ModifyOutcome::Kind::unknown;
      return out;
    }
    // Checks the flag of the side being placed; a target in doubt does not hold back a stop.
    if (stop ? r.sl_unknown : r.tr_unknown) {
      // One resting order of unknown fate may be live already: a second would act on the trade twice.
      VL_ERROR(MAINLOG, "Modifier Error {} {} not placed: an earlier {} may exist at the broker", key, r.idx, what);
      out.kind = ModifyOutcome::Kind::unknown;
      return out;
    }
    const Scalper::BrokerCall call(s);  // a close waits until the order number is in the book
    const Placement pl = place_once(*api, args, headers);
    if (pl.outcome == Placed::unknown) {
      // The flag outlives this call: with no order number stored, the next call for the same side
      // stops at the check above instead of placing again.
      s.dff.update(index, [&](TradeRecord& rec) { (stop ? rec.sl_unknown : rec.tr_unknown) = true; });
      report_unknown(s, r, what, pl.error);
      out.kind = ModifyOutcome::Kind::unknown;
      return out;
    }
    // What remains is a placement that was not accepted and is not in doubt. The record is left
    // unchanged, so a later call may try again.
    if (pl.outcome != Placed::accepted) {
      VL_ERROR(MAINLOG, "Modifier Error {} {} {} {}", key, r.idx, pl.reply.is_null() ? std::string() : pl.reply.dump(),
               pl.error);
      out.kind = ModifyOutcome::Kind::failed;
      return out;
    }
    // Done while the order lock is still held, so whoever takes it next finds the number and
    // modifies this order rather than placing another. A new stop also clears sl_exit, since the
    // number now belongs to a real stop and may take trigger changes.
    s.dff.update(index, [&](TradeRecord& rec) {
      (stop ? rec.sl_order : rec.tr_order) = pl.order_no;
      if (stop) rec.sl_exit = false;
      rec.sl_check = true;
    });
    std::string line;
    // For the ticket, a stop gives "sl_order order placed EDIT WINDOW <number>", while a target
    // gives "MAIN order placed EDIT WINDOW <number>" without the key.
    if (stop || t.tr_placed_keyed) line = key + " ";
    line += std::string(stop ? t.sl_placed : t.tr_placed) + " " + pl.order_no;
    orderlog(s, line);
    if (player) player->play();
    out.kind = ModifyOutcome::Kind::placed;
    out.order_no = pl.order_no;
    return out;
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Error: ");
    out.kind = ModifyOutcome::Kind::failed;
    return out;
  }
}

}  // namespace velmora::standalone
