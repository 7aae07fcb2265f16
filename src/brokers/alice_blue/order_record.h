#pragma once

// Alice Blue's order-history record, as both order paths read it. The broker's API versions name a
// record's state, filled count and average price differently, so each is the first of its names
// that holds a value.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::brokers::alice_blue {

// The state word as the broker spells it (`orderStatus`, else `status`); empty when neither is there.
std::string order_state_word(const nlohmann::json& record);
// The units filled so far, the first whole number among the names the broker uses; none when no
// name holds a number.
std::optional<std::int64_t> filled_units(const nlohmann::json& record);
// The average price of what filled, the first number among its names; none when no name holds one.
std::optional<double> average_price(const nlohmann::json& record);

}  // namespace velmora::brokers::alice_blue
