#pragma once

// What an order row carries while a doubt about it stands, for the screens that show that doubt.

namespace velmora::engine {

// Set when the order's lost answer was reported (not found at the broker yet, or the broker's book
// not readable): the doubt's mark while the order stays working without a broker id. A find erases it.
inline constexpr const char* UNCONFIRMED_REPORTED_KEY = "unconfirmed_reported";
// The sentence an order the trader marked not placed keeps: their own verdict, not the engine's.
inline constexpr const char* MARKED_NOT_PLACED = "Marked not placed after checking the broker's order book.";

}  // namespace velmora::engine
