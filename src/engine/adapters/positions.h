#pragma once

// A live account's net positions at its broker in one record shape for every broker, read strictly:
// a reply that cannot be read exactly raises, and never reads as an account without positions.

#include "engine/broker_adapter.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine::adapters {

inline constexpr const char* NOT_A_LIST = "Broker position snapshot is not a list";
inline constexpr const char* INCOMPLETE = "Incomplete broker position snapshot";
inline constexpr const char* NON_INTEGRAL = "Non-integral broker position quantity";
inline constexpr const char* UNAVAILABLE = "Position verification unavailable for this adapter";
inline constexpr const char* NO_POSITION_LIST = "Broker did not return a successful position list";

class PositionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A broker's exchange segment as an exchange (NSE_FNO -> NFO, MCX_COMM -> MCX, ...).
std::string exchange_of(std::string_view segment);
// A product code as MIS, NRML or CNC; anything else upper-cased.
std::string product(std::string_view code);
// The broker's rows as net positions (quantity in the broker's units). Raises PositionError.
std::vector<NetPosition> normalize(const nlohmann::json& rows, std::string_view broker);

// The contract of a position row (exchange, token), when the account's master has it.
using ContractLookup = std::function<std::optional<marketdata::Contract>(const std::string&, const std::string&)>;

// The account's net positions read through its live adapter, each also in platform units where
// the contract is known (by the adapter's fills_in_lots and the contract's lot fields). An adapter
// that cannot read positions raises UNAVAILABLE.
std::vector<NetPosition> snapshot(BrokerAdapter& adapter, const ContractLookup& contract_of = {});

// The broker's quantity in platform units; none when the broker's units cannot express it exactly.
std::optional<std::int64_t> position_in_platform_units(std::int64_t broker_qty, const marketdata::Contract& contract,
                                                       bool fills_in_lots);

}  // namespace velmora::engine::adapters
