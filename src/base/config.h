#pragma once

#include <string>

namespace velmora::base {

// Default timeout of the platform client, in seconds.
inline constexpr int HTTP_TIMEOUT = 15;

// The platform origin: VL_API_HOST (trimmed, trailing slashes removed) when set, else the staging
// host when VL_ENV is "staging", else production. Read afresh on every call.
std::string api_host();
// api_host() followed by "/api".
std::string api_base();

}  // namespace velmora::base
