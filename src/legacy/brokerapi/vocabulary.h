#pragma once

// The older module's vocabulary table: the calling convention's codes mapped to each broker's own
// values, in four sections (OrderType, ProductType, Complexty, OrderSide).

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::legacy::brokerapi {

// A lookup of an entry the table does not hold: a fault of the calling class.
class VocabularyError : public std::out_of_range {
 public:
  using std::out_of_range::out_of_range;
};

struct Broker {
  // The broker's value for a code of a section (broker columns: AliceBlue, zerodha, AngelOne,
  // finvasia, Iifl, Upstox, Kotakneo, Dhan). None for an entry present without a value; throws
  // VocabularyError for an absent one.
  static std::optional<std::string> lookup(std::string_view section, std::string_view code, std::string_view broker);
};

}  // namespace velmora::legacy::brokerapi
