#pragma once

// The records and vocabularies the discretionary runtime speaks: a position leg (Trade), one of
// its orders (TradeOrder), a leg's risk set (RuntimeControls), a tool's day-level rules
// (GlobalSettings) and the per-account outcome of an entry (PlaceResult). Statuses and the other
// vocabularies are stored and compared as texts; the enums beside them are for code that branches.

#include "engine/clock.h"
#include "engine/json.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace velmora::engine {

// ---- vocabularies ----------------------------------------------------------------------------

enum class TradeStatus { opening, open, closing, closed, rejected, cancelled, error };
enum class OrderState { created, sent, open, complete, rejected, cancelled };
enum class Purpose { entry, exit, partial_exit, flip, stop_loss, target };
enum class OrderType { market, limit, sl, sl_m, underlying };
enum class ProductType { mis, nrml, cnc };
enum class Direction { buy, sell };
enum class Mode { live, paper };

inline constexpr std::array<std::string_view, 7> TRADE_STATUSES = {"opening",  "open",      "closing", "closed",
                                                                   "rejected", "cancelled", "error"};
inline constexpr std::array<std::string_view, 6> ORDER_STATUSES = {"created",  "sent",     "open",
                                                                   "complete", "rejected", "cancelled"};
inline constexpr std::array<std::string_view, 6> PURPOSES = {"entry", "exit",      "partial_exit",
                                                             "flip",  "stop_loss", "target"};
inline constexpr std::array<std::string_view, 5> ORDER_TYPES = {"MARKET", "LIMIT", "SL", "SL-M", "UNDERLYING"};
inline constexpr std::array<std::string_view, 3> PRODUCT_TYPES = {"MIS", "NRML", "CNC"};

// The statuses of a leg that is not finished; `closing` counts as live.
inline constexpr std::array<std::string_view, 3> LIVE_TRADE_STATUSES = {"opening", "open", "closing"};
bool is_live_trade_status(std::string_view status);
// Every purpose but entry is an exit; a stored flip counts as one.
bool is_exit_purpose(std::string_view purpose);

std::string_view to_string(TradeStatus v);
std::string_view to_string(OrderState v);
std::string_view to_string(Purpose v);
std::string_view to_string(OrderType v);
std::string_view to_string(ProductType v);
std::string_view to_string(Direction v);
std::string_view to_string(Mode v);

// Exact, case-sensitive reads of the stored texts; none for anything else.
std::optional<TradeStatus> parse_trade_status(std::string_view s);
std::optional<OrderState> parse_order_status(std::string_view s);
std::optional<Purpose> parse_purpose(std::string_view s);
std::optional<OrderType> parse_order_type(std::string_view s);
std::optional<ProductType> parse_product_type(std::string_view s);
std::optional<Direction> parse_direction(std::string_view s);
std::optional<Mode> parse_mode(std::string_view s);

// ---- exit reasons ----------------------------------------------------------------------------

struct ExitReasonLabel {
  std::string_view code;
  std::string_view label;
};
extern const std::array<ExitReasonLabel, 21> EXIT_REASON_LABELS;
extern const std::array<std::string_view, 10> RUNTIME_RISK_EXIT_REASONS;
extern const std::array<std::string_view, 3> STOP_FAMILY;

// The display label of an exit reason code (upper-cased for the lookup); an unlisted code shows
// with its underscores as blanks, upper-cased; empty for empty.
std::string format_exit_reason(std::string_view code);
bool is_runtime_risk_exit_reason(std::string_view code);  // upper-cases first
bool is_stop_family(std::string_view code);               // upper-cases first
// created -> PENDING, sent -> SENT, ...; anything else upper-cased.
std::string to_bridge_status(std::string_view order_status);

// The prefixes of broker order ids made up by the program for orders that never reached a broker
// or live only inside it.
inline constexpr std::array<std::string_view, 5> SYNTHETIC_ORDER_ID_PREFIXES = {"failed-", "static-ip-blocked-",
                                                                                "UNDERLYING_", "PAPER_", "manual-"};
bool is_synthetic_order_id(std::string_view broker_order_id);

// ---- risk set ----------------------------------------------------------------------------------

std::string normalise_risk_unit(std::string_view unit);   // sl_unit, target_unit
std::string normalise_trail_unit(std::string_view unit);  // tsl_unit, t2c_unit
std::string normalise_gap_unit(std::string_view unit);    // sl_l_diff_unit: points or percent

struct RuntimeControls {
  double sl = 0.0;
  std::string sl_unit = "points";
  double target = 0.0;
  std::string target_unit = "points";
  double tsl = 0.0;
  double tsl_step = 0.0;
  std::string tsl_unit = "points";
  double t2c = 0.0;
  std::string t2c_unit = "points";
  double exit_delay_sec = 0.0;
  Json lock_trail = nullptr;  // null or an object: enabled, firstLock, firstProfit, secondLock, secondProfit
  std::string lock_trail_mode;
  std::string t2c_now_at;
  double t2c_now_price = 0.0;
  double sl_l_diff = 0.0;
  std::string sl_l_diff_unit = "percent";

  // Trims and lower-cases the unit texts into their vocabularies. Every maker calls it.
  void normalise();
  bool lock_trail_enabled() const;
  bool has_risk() const;

  Json to_dict() const;
  // From null or an object (older camel-case keys understood); anything else reads as defaults.
  static RuntimeControls from_dict(const Json& d);
};

// ---- day-level rules ---------------------------------------------------------------------------

// Refusal of a settings set; the text is shown to the user unchanged.
class SettingsError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

struct GlobalSettings {
  bool mtm_enabled = true;
  double mtm_profit = 0.0;
  double mtm_loss = 0.0;
  double mtm_x = 0.0;
  double mtm_y = 0.0;
  bool underlying_enabled = true;
  double underlying_high = 0.0;
  double underlying_low = 0.0;
  std::string underlying_symbol = "NIFTY";
  bool lock_enabled = true;
  double lock_first_lock = 0.0;
  double lock_first_profit = 0.0;
  double lock_second_lock = 0.0;
  double lock_second_profit = 0.0;
  std::string auto_exit_time;

  bool lock_trail_active() const { return lock_enabled && lock_first_lock > 0; }
  bool mtm_trail_configured() const { return mtm_x > 0 && mtm_y > 0; }
  // Throws SettingsError with the first sentence that applies.
  void validate() const;

  Json to_dict() const;
  static GlobalSettings from_dict(const Json& d);
};

// ---- orders and legs ---------------------------------------------------------------------------

// A stored document that does not rebuild into its record.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fill as the ledger committed it: the quantity an order row gained and the order's average price
// then. One per growth of a row's filled quantity, whichever path read it (placement answer,
// status read, reconcile, exit, shift).
struct FillNote {
  std::string trade_id;
  std::string order_id;
  std::string purpose;    // entry, exit, partial_exit, stop_loss, target, flip, ...
  std::string direction;  // buy or sell
  std::int64_t quantity = 0;
  double price = 0.0;
};

struct TradeOrder {
  std::string id;
  std::string trade_id;
  std::string account_key;
  std::optional<std::string> broker_order_id;
  std::string user_order_id;
  std::string symbol;
  std::string exchange;
  std::string token;
  std::string direction;
  std::int64_t quantity = 0;
  std::string order_type;
  std::string product_type;
  double price = 0.0;
  double trigger_price = 0.0;
  std::string purpose;
  std::string status;
  std::int64_t filled_qty = 0;
  double avg_price = 0.0;
  std::string message;
  std::string placed_at;
  std::string executed_at;
  std::optional<std::string> linked_entry_order_id;  // reserved; always none
  Json raw = Json::object();

  bool is_live_working() const;
  bool is_synthetic() const;
  // An exit whose reason is an automatic risk exit and that reached sent, open, complete or
  // rejected: the leg's automatic risk exit has been tried and is never tried again.
  bool latches_risk_exit() const;

  Json to_dict() const;
  // The text the ledger stores: `to_dict()` written as JSON (UTF-8 kept, bytes that are not UTF-8
  // replaced), without building the map first.
  std::string document() const;
  // Throws RecordError when a field is missing or of the wrong kind.
  static TradeOrder from_dict(const Json& d);
};

struct Trade {
  std::string id;
  std::string app_type;
  std::string account_key;
  std::string broker;
  std::string client_id;
  std::string mode;
  std::string symbol;
  std::string exchange;
  std::string token;
  std::string direction;
  std::int64_t quantity = 0;
  std::string product_type;
  std::string status = "opening";
  std::int64_t open_quantity = 0;
  std::optional<double> entry_price;
  std::optional<double> exit_price;
  double realized_pnl = 0.0;
  double unrealized_pnl = 0.0;
  double peak_profit = 0.0;
  std::optional<double> sl_price;
  std::optional<double> target_price;
  bool sl_at_cost = false;
  Json runtime_controls = Json::object();
  Json global_state = Json::object();
  std::string opened_at;
  std::string closed_at;
  std::string last_exit_reason;
  std::string last_status_error;
  Json raw = Json::object();

  RuntimeControls controls() const { return RuntimeControls::from_dict(runtime_controls); }
  bool verification_pending() const;
  bool is_open() const;
  std::int64_t lot_size() const;
  double tick_size() const;
  std::string segment() const;

  Json to_dict() const;
  static Trade from_dict(const Json& d);
};

struct PlaceResult {
  std::string account_key;
  bool ok = false;
  std::optional<Trade> trade;
  std::string message;
};

// The status word a book row shows for a leg and one of its orders.
std::string display_status(const Trade& trade, const TradeOrder& order);

// ---- identifiers and times ---------------------------------------------------------------------

// 32 lower-case hex digits of a random (version 4) UUID.
std::string new_id();
// Local time as YYYY-MM-DDTHH:MM:SS.mmm (no zone).
std::string now_iso();
std::string iso_local(TimePoint t);
// YYYY-MM-DD of India's calendar day of t (the trading day), on any machine clock.
std::string iso_local_date(TimePoint t);

}  // namespace velmora::engine
