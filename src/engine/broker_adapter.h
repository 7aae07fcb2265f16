#pragma once

// The one interface every order of the runtime goes through, live or paper. The engine speaks
// broker-neutral records and platform units; each adapter converts to its broker.

#include "engine/clock.h"
#include "marketdata/contract.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::engine {

struct OrderRequest {
  marketdata::Contract contract;
  std::string direction;      // buy or sell
  std::int64_t quantity = 0;  // platform units
  std::string order_type;     // MARKET, LIMIT, SL or SL-M
  std::string product_type;   // MIS, NRML or CNC
  double price = 0.0;
  double trigger_price = 0.0;
  std::string tag = "Velmora";
  // Our own id of this order, unique across threads and restarts; brokers that carry a client id
  // (Dhan's correlation id, for one) send it, so an order whose answer was lost can be found again.
  std::string client_order_id;
  // The order closes (part of) a position: the account's call budget lets it go before entries.
  bool exit = false;
};

// The longest client order id the engine makes; every broker's field takes it.
inline constexpr std::size_t CLIENT_ORDER_ID_MAX = 20;
// A fresh client order id: letters and digits only, CLIENT_ORDER_ID_MAX characters at most.
std::string make_client_order_id();

struct PlaceOutcome {
  bool ok = false;
  std::optional<std::string> broker_order_id;
  std::string status = "sent";  // sent, open, complete or rejected
  std::string message;
  // Not accepted, but not refused either: the request may have reached the broker (the connection
  // broke after bytes left, or no answer came within the transport's finite wait). The engine keeps
  // such an order as sent with its outcome unconfirmed and looks for it; it never sends it again.
  bool may_have_reached = false;
  // Refused by the broker's rate limit (brokers::is_throttled): it took nothing, so the same order
  // may go again after a wait.
  bool throttled = false;
};

struct OrderStatus {
  std::string status;  // sent, open, complete, rejected or cancelled
  std::int64_t filled_qty = 0;
  double avg_price = 0.0;
  std::string message;
  bool not_found = false;
};

// What the engine knows of an order whose answer it never got.
struct OrderLookup {
  std::string client_order_id;
  OrderRequest request;  // platform units, as it was asked
  TimePoint sent_at{};
  // True for a broker order id some other order of ours already carries (a match must skip it).
  std::function<bool(const std::string&)> owned;
};

struct LookupResult {
  enum class Kind {
    found,    // the broker lists it: broker_order_id and status are set
    absent,   // the broker's order book was read whole and it is not there
    unknown,  // the adapter cannot tell (no way to look, or the read failed)
  };
  Kind kind = Kind::unknown;
  std::string broker_order_id;
  OrderStatus status;
  std::string detail;
};

// One row of a broker's order book, in platform units, for adapters that look orders up by match.
struct BookOrder {
  std::string broker_order_id;
  std::string client_order_id;  // empty where the broker carries none
  std::string exchange;
  std::string token;
  std::string direction;
  std::int64_t quantity = 0;
  TimePoint placed_at{};
  OrderStatus status;
};

// Finds the order of `q` in a whole order book: by client order id when the rows carry it, else the
// one row of the same instrument, side and quantity placed within `window` of the send that no
// other order of ours already owns (`q.owned`). Two candidates, or (with no client order id to
// look for) a candidate row without a time, answer unknown: a guess could adopt someone else's
// order, or call ours absent.
LookupResult match_in_order_book(const std::vector<BookOrder>& book, const OrderLookup& q,
                                 std::chrono::seconds window = std::chrono::seconds(120));

// A broker's net position, normalised (exchange, product codes) for every broker alike.
struct NetPosition {
  std::string exchange;
  std::string token;
  std::string symbol;
  std::string product;        // MIS, NRML, CNC or the broker's own code upper-cased
  std::int64_t quantity = 0;  // positive long, negative short, in the broker's units as reported
  // The same in platform units where the contract is known; none when the broker's units cannot
  // express it exactly (never a match for a saved leg).
  std::optional<std::int64_t> platform_quantity;
};

// A broker's product code as MIS, NRML or CNC; anything else upper-cased.
std::string normalize_product(std::string_view code);

struct RmsFigures {
  std::optional<double> available;
  std::optional<double> used;
  bool operator==(const RmsFigures&) const = default;
};

// Raised by an adapter that cannot move a resting order in place; the engine then cancels and
// places anew without logging a failure.
class ModifyNotSupported : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// A platform quantity that the broker's units cannot express exactly.
class QuantityError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// Platform units to the broker's units. A quantity that is not a whole number of lots where the
// broker counts in lots is refused (QuantityError), never rounded: an exit must not sell more than
// is held.
std::int64_t broker_quantity(const marketdata::Contract& contract, std::int64_t platform_qty);
// The broker's filled quantity back in platform units.
std::int64_t platform_quantity(std::int64_t filled, std::int64_t lot_size, bool qty_in_lots,
                               std::int64_t broker_lot_qty = 0);

class BrokerAdapter {
 public:
  virtual ~BrokerAdapter() = default;

  virtual std::string_view mode() const { return "live"; }
  // Converts platform quantities on the way out; fills come back in broker units.
  virtual bool speaks_lots() const { return true; }
  // Reports fills in lots for contracts whose orders are in lots.
  virtual bool fills_in_lots() const { return false; }
  virtual std::string adapter_name() const = 0;

  // Never throws: every failure is a refused outcome.
  virtual PlaceOutcome place_order(const OrderRequest& request) noexcept = 0;
  virtual void cancel_order(const std::string& broker_order_id) = 0;
  virtual OrderStatus order_status(const std::string& broker_order_id) = 0;
  // Throws when the change was not taken; the base cannot modify at all.
  virtual void modify_order(const std::string& broker_order_id, const OrderRequest& request);
  // The limit price the order rests at, as a read made now shows it; none where the broker's read
  // does not carry it (a modify is then never taken as confirmed). The base cannot read it.
  virtual std::optional<double> resting_price(const std::string& broker_order_id);
  virtual RmsFigures rms() { return {}; }
  // Looks up an order whose placement answer was lost. The base cannot look: unknown.
  virtual LookupResult find_order(const OrderLookup& query);
  // The account's net positions; raises when they cannot be read exactly.
  virtual std::vector<NetPosition> net_positions();
};

inline constexpr double RMS_TTL_S = 20.0;

// The margin figures of one account key, asked of the broker at most once per RMS_TTL_S across
// the process. A fetch that throws counts as unknown; an unknown answer keeps the last known pair.
RmsFigures shared_rms(const std::string& cache_key, const std::function<RmsFigures()>& fetch, const Clock& clock = {});

// Margins at the brokers may have moved (a fill, an order taken or cancelled): every margin figure
// read before this call is out of date whatever its age, here and in the tools' caches, and the
// next read asks the broker. A read that began before the call and ended after it counts as before
// it, so the last of a burst of fills is always followed by a fresh read. Any thread.
void margins_moved();
// How many times margins_moved was called: a figure read at another count is out of date.
std::uint64_t margin_moves();

}  // namespace velmora::engine
