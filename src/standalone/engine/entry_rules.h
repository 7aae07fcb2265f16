#pragma once

// The rules of the standalone ticket's entries, free of widgets and threads: the checks of the
// ticket's fields, the per-symbol sizes, the strike a label stands for, capital sizing, the
// marketable limit price, the exit settings saved with a trade, the waiting-entry price checks
// and the record a flip re-enters.

#include "standalone/engine/process_state.h"
#include "standalone/engine/trade_record.h"

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::standalone {

// Text where a number belongs: the entry ends, the error is logged and nothing is shown.
class BadField : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number typed in a field, blanks around it ignored; none for an empty field. Throws BadField
// for any other text (and for a number that is not finite).
std::optional<double> field_number(const std::string& text, const char* field);
// A whole count (`qty`); throws BadField for "1.5", "abc" or an empty field.
std::int64_t field_whole(const std::string& text, const char* field);

// The ticket's fields an entry reads, as their texts.
struct TicketFields {
  std::string symbol;
  std::string qty;
  bool capital = false;
  std::string product;  // MIS, NRML, CNC
  std::string target, target_type, sl, sl_type, sl1, sl1_type;
  bool tsl = false;
  std::string x, y, tsl_type;
  bool t2c = false;
  std::string t2c_value, t2c_type;
  std::string option;      // CE, PE, CE&&PE or empty
  std::string side;        // BUY or SELL
  std::string order_kind;  // MARKET, LIMIT, BUY ABOVE/SELL BELOW, UNDERLYING
  std::string strike;      // the strike box's text
  std::string order_price, order_trigger;
};

// The field checks every entry makes first, in order: the first failing check's message, or none.
std::optional<std::string> check_fields(const TicketFields& f);

// The per-symbol quantity, largest order and underlying of an entry.
struct SymbolSize {
  std::int64_t quantity = 0;
  std::int64_t max_qty = 0;
  std::string under_sym;     // the underlying price key, e.g. nf_price
  std::string under_symbol;  // what the Underlying Exit box shows
};
bool is_exchange(const std::string& symbol);  // NSE or BSE
// `count` is lots (shares for NSE/BSE). Throws std::runtime_error for a commodity without a
// largest order quantity.
SymbolSize symbol_size(const std::string& symbol, std::int64_t count, const ProcessData& g);

// The underlying-level checks of a CE or PE entry: a message, or none.
std::optional<std::string> underlying_checks(const TicketFields& f, const std::string& option, double underlying);

// The options an entry opens: CE&&PE gives CE then PE; CE or PE itself; else one empty option.
std::vector<std::string> options_of(const std::string& cepe);

// A strike box text resolved in an option segment. Throws BadField for a label or number that
// cannot be read, std::runtime_error when the symbol's ATM strike is not known.
struct ResolvedStrike {
  double strike = NaN;
  std::string g_stk;  // " + 100" for an offset label, else empty
};
ResolvedStrike resolve_strike(const std::string& text, const std::string& option, const std::string& symbol,
                              const ProcessData& g);
// The ATM strike text the main loop keeps for the symbol; empty when none.
std::string atm_text(const std::string& symbol, const ProcessData& g);
// A strike written the ladder's way for a chain button or a flip: whole, or decimal for a fraction.
double strike_number(const std::string& text);

// Product words: the ticket maps MIS "I", NRML "M", else "CNC"; the chain MIS "I", else "M".
std::string ticket_product(const std::string& product);
std::string chain_product(const std::string& product);

// The marketable limit of a market entry: x1.05 up / x0.95 down for options, x1.01 / x0.99 with
// the band flag.
double entry_limit_price(const std::string& side, bool perc1, double price);

// Capital sizing of a bought option: whole lots the capital pays for at the premium of one lot.
std::int64_t bought_lots(double capital, double price, double lot_size);
// Shares the capital buys at the price, rounded down.
std::int64_t shares_for(double capital, double price);

// The SPAN request of one lot: "NIFTY-26JUN25" and the body's fields.
std::string span_contract(const std::string& symbol, const std::string& expiry);
struct SpanPosition {
  std::string symbol, expiry, side;
  std::string option;  // CE, PE or empty for a future
  double strike = 0;
  std::int64_t lot = 0;
};
std::string span_body(const SpanPosition& p);
// The margin of one lot from the reply; throws std::runtime_error for a reply that is not JSON,
// lacks `totalPositionMargin` or gives a margin that is not above 0.
double span_margin(const std::string& reply);
// Lots the capital pays for at `margin`, and the status line's text when it says something.
struct SpanLots {
  std::int64_t lots = 0;
  std::optional<std::string> message;
};
SpanLots span_lots_option(double margin, const std::string& margin_as_given, double capital,
                          const std::string& capital_as_typed);
SpanLots span_lots_future(double margin, double capital);
// 123456.78 -> "123,456.78".
std::string thousands(double v);

// The exit settings saved with a trade (`data_dict`).
std::map<std::string, Value> build_data_dict(const TicketFields& f);
// The 13 keys blank: what a flip keeps of absolute or underlying settings.
std::map<std::string, Value> blank_data_dict();

// The ABSOLUTE checks against the contract's price (only with a stop loss entered).
std::optional<std::string> absolute_checks(const TicketFields& f, double price);

// Levels of a market fill (the ticket's table) and of a flip re-entry: both from `data_dict`.
void ticket_levels(TradeRecord& r);
void flip_levels(TradeRecord& r);

// The price checks of a waiting limit ("LMT") or stop-limit ("SL") entry.
struct PendingPrices {
  std::optional<std::string> message;
  double order_price = NaN;    // rounded to a tenth
  double order_trigger = NaN;  // "SL" only
  std::optional<bool> pend_check;
  bool bad_text = false;  // the message is for text that is no number: logged too
};
PendingPrices pending_prices(const std::string& kind, const std::string& side, const std::string& price_text,
                             const std::string& trigger_text, double ltp);
// The level of an UNDERLYING entry: a message, or the level rounded to a tenth.
struct UnderlyingLevel {
  std::optional<std::string> message;
  double level = NaN;
  bool bad_text = false;
};
UnderlyingLevel underlying_level(const std::string& text);
// The underlying price key of a symbol for an UNDERLYING entry; empty for NSE/BSE.
std::string under_price_key(const std::string& symbol, const ProcessData& g);

// The record a flip re-enters, from a copy of the old one. `atm` is the symbol's ATM text now.
enum class FlipKind { side, option };
struct FlipContext {
  FlipKind kind = FlipKind::side;
  bool from_tradebook = false;  // the TradeBook's CE/PE flip makes anything but CE a CE
  std::string atm_setting;
  std::string atm;
  std::string idx;
  std::string time;
};
// None when the ticket's CE/PE flip has nothing to flip (neither CE nor PE).
std::optional<TradeRecord> flipped_record(const TradeRecord& old, const FlipContext& c);

}  // namespace velmora::standalone
