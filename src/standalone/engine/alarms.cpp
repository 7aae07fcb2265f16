#include "standalone/engine/alarms.h"

#include "standalone/engine/scalper.h"

namespace velmora::standalone {

std::string trade_name(const TradeRecord& r) {
  std::string out = r.SYMBOL;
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

bool entry_unread(const TradeRecord& r) {
  return waiting(r) && r.book_unread && !r.entry_state.empty();
}

bool exited_once_read(const TradeRecord& r) {
  return entry_unread(r) && (r.sqf || r.update_clicked || r.cancel_pending);
}

std::string unread_alarm(const TradeRecord& r) {
  const std::string name = r.SYMBOL + " " + strike_label(r.STRIKE) + " " + r.CE_PE;
  if (exited_once_read(r)) return "!! ORDER STATUS UNKNOWN - " + name + " " + exited_once_read_text(1) + " !!";
  return "!! ORDER STATUS UNKNOWN - " + name +
         " its outcome is not known yet: the broker cannot be read - if it filled, it has no stop !!";
}

bool entry_outcome_unknown(const TradeRecord& r) {
  return (waiting(r) && r.entry_state == ENTRY_UNKNOWN) || entry_unread(r) || broker_check_open(r);
}

bool entry_resting(const TradeRecord& r) { return waiting(r) && !r.order_id.empty() && r.entry_state.empty(); }

bool entry_on_its_way(const TradeRecord& r) {
  return waiting(r) && (r.entry_state == ENTRY_SENDING || r.entry_state == ENTRY_CONFIRMING);
}

std::vector<std::string> unknown_entry_names(const Scalper& s) {
  std::vector<std::string> out;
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

std::string standing_alarm(const Scalper& s) {
  std::string out;
  for (std::size_t i = 0, n = s.dff.size(); i < n && out.empty(); ++i)
    s.dff.read(i, [&](const TradeRecord& r) {
      const std::string name = r.SYMBOL + " " + strike_label(r.STRIKE) + " " + r.CE_PE;
      // The stop, or the exit that took its place, may not be at the broker.
      if (entry_unread(r)) {
        out = unread_alarm(r);
      } else if (entry_outcome_unknown(r) || (r.status == STATUS_CURRENT && (r.sl_unknown || r.exit_unknown))) {
        out = "!! ORDER STATUS UNKNOWN - " + name + " check the broker's order book !!";
      } else if (r.status == STATUS_FINISHED && !r.cancel_unconfirmed.empty()) {
        out = "!! CANCEL NOT CONFIRMED - " + name + " order " + r.cancel_unconfirmed +
              " may still be working - check the broker !!";
      }
    });
  return out;
}

}  // namespace velmora::standalone
