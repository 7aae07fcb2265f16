#pragma once

// What the book itself shows to be unsettled at the broker: an entry whose outcome nothing can
// learn (waiting, or closed as "Check Broker" until the trader marks it checked), a position whose
// stop or exit order is of unknown fate, a finished trade whose other resting order's cancel is not
// confirmed. Each may leave units at the broker without a stop, so
// its alarm is read from the book (it stays while the danger holds and comes back at every start),
// and Exit All, the Home figures and the close name them alike.

#include "standalone/engine/trade_record.h"

#include <string>
#include <vector>

namespace velmora::standalone {

class Scalper;

// "NIFTY 23450 CE": the trade's symbol, strike and side, whichever are set.
std::string trade_name(const TradeRecord& r);

// A waiting entry whose order was sent with its answer lost and that no read can find (or whose
// look-up fails for now), or an entry closed as "Check Broker" (its order may hold units no trade
// covers) that the trader has not yet marked checked.
bool entry_outcome_unknown(const TradeRecord& r);
// A waiting entry on its way whose look-up in the broker's book, or whose fill read under its order
// number, fails: it may have filled, and nothing can tell yet. Counted among the entries of unknown
// outcome.
bool entry_unread(const TradeRecord& r);
// A waiting entry whose exit or cancel is on its record: once its order is read, the program
// cancels it or exits what it filled.
bool exit_on_record(const TradeRecord& r);
// An unread entry (`entry_unread`) whose exit or cancel is on its record: its watch reads on, and
// once a read finds the order the program cancels it or exits its fill. Exited at the broker too,
// that exit would leave a short position.
bool exited_once_read(const TradeRecord& r);
// A waiting entry whose order a read showed part filled while the rest works: those units are held
// at the broker with no stop until the order fills (its trade then arms the stop) or ends (the
// filled units then are the trade). A position, never a waiting entry.
bool entry_part_filled(const TradeRecord& r);
// What an entry's danger (part filled, unread, of unknown outcome) means for the trader, after its
// name, worded for whether its exit is on the record; empty when it has none. The alarm and the
// close question say it in these words.
std::string entry_alarm_words(const TradeRecord& r);
// The banner of that danger: "!! ORDER STATUS UNKNOWN - NIFTY 23450 CE <words> !!" ("PART FILLED"
// for a part fill); empty when the entry has none.
std::string entry_alarm(const TradeRecord& r);
// Whether `banner` is an entry's alarm that the standing alarm says while its danger holds (a part
// fill's always is): a status line need not say it again.
bool on_alarm_line(const Scalper& s, const std::string& banner);
// The alarm of an unread entry, worded for whether its exit is on the record.
std::string unread_alarm(const TradeRecord& r);
// A closed "Check Broker" entry the trader has not yet marked checked.
bool broker_check_open(const TradeRecord& r);
// An opposite position an order of the trade left at the broker, not yet marked checked by the trader.
bool opposite_open(const TradeRecord& r);
// A row the trader settles at the broker and then marks checked (either of the above).
bool broker_check_asked(const TradeRecord& r);
// "short 75 NIFTY 24000 CE at the broker: no trade holds them - check the position".
std::string opposite_text(const TradeRecord& r);
// A live limit or stop entry accepted by the broker and resting there with nothing filled: it may
// fill at any time, and only a running program arms a stop for it.
bool entry_resting(const TradeRecord& r);
// A waiting entry whose order is being sent or confirmed: its watch learns what it opens.
bool entry_on_its_way(const TradeRecord& r);

// Names of the entries of unknown outcome, in book order.
std::vector<std::string> unknown_entry_names(const Scalper& s);
// Each entry with a danger as "the entry of NIFTY 23450 CE: <its alarm's words>", those with no
// exit on the record first, then in book order.
std::vector<std::string> entry_alarm_notes(const Scalper& s);
// Names of the entries resting at the broker, in book order.
std::vector<std::string> resting_entry_names(const Scalper& s);
// Finished trades whose other order's cancel is not confirmed: "NIFTY 23450 CE order 1234".
std::vector<std::string> unconfirmed_cancel_names(const Scalper& s);

// "the entry of NIFTY 23450 CE" / "the entries of NIFTY 23450 CE, NIFTY 23500 PE".
std::string entries_text(const std::vector<std::string>& names);
// What an entry of unknown outcome means for the trader, after `entries_text`.
std::string unknown_outcome_text(std::size_t count);

// What an entry `exited_once_read` means for the trader, after `entries_text`.
std::string exited_once_read_text(std::size_t count);

// What a resting entry means for a close, after its name.
std::string resting_entry_text(std::size_t count);

// Every unsettled danger of the book, each worded as its banner: first those nothing on the record
// will settle (no exit asked), then those the program is settling, then unconfirmed cancels, each
// group in book order; dangers of one kind share one banner. Empty when none holds.
std::string standing_alarm(const Scalper& s);

}  // namespace velmora::standalone
