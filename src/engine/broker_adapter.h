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

namespace velmora::engine {

struct OrderRequest {
  marketdata::Contract contract;
  std::string direction;  // buy or sell
  std::int64_t quantity = 0;  // platform units
  std::string order_type;     // MARKET, LIMIT, SL or SL-M
  std::string product_type;   // MIS, NRML or CNC
  double price = 0.0;
  double trigger_price = 0.0;
  std::string tag = "Velmora";
};

struct PlaceOutcome {
  bool ok = false;
  std::optional<std::string> broker_order_id;
  std::string status = "sent";  // sent, open, complete or rejected
  std::string message;
};

struct OrderStatus {
  std::string status;  // sent, open, complete, rejected or cancelled
  std::int64_t filled_qty = 0;
  double avg_price = 0.0;
  std::string message;
  bool not_found = false;
};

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
  virtual RmsFigures rms() { return {}; }
};

inline constexpr double RMS_TTL_S = 20.0;

// The margin figures of one account key, asked of the broker at most once per RMS_TTL_S across
// the process. A fetch that throws counts as unknown; an unknown answer keeps the last known pair.
RmsFigures shared_rms(const std::string& cache_key, const std::function<RmsFigures()>& fetch,
                      const Clock& clock = {});

}  // namespace velmora::engine
