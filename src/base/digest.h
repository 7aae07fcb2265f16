#pragma once
// Hex digests for broker login checksums and stream tokens.

#include <string>
#include <string_view>

namespace velmora::base {

// Lower-case hexadecimal SHA-256 of the bytes of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace velmora::base
