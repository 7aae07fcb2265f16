#pragma once

// Secret scrubbing for everything the program writes to its logs.

#include <string>
#include <string_view>

namespace velmora::base {

// The text that stands in for a secret.
inline constexpr std::string_view REDACTED = "***redacted***";

// Returns `text` with every secret replaced by REDACTED, in two passes: first every signed token
// ("eyJ" + three dot-separated base64url runs of 8 or more), then the value after every secret-looking
// key that stands as a whole word (optionally quoted) followed by ":" or "=". Empty text comes back
// unchanged.
std::string scrub(std::string_view text);

// Appends the scrubbed `text` to `out` (no allocation when nothing needs replacing and `out` has room).
void scrub_append(std::string_view text, std::string& out);

}  // namespace velmora::base
