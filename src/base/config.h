#pragma once

#include <string>

namespace velmora::base {

// Default timeout of the platform client, in seconds.
inline constexpr int HTTP_TIMEOUT = 15;

// The shared ledger of every tool, in the data folder.
inline constexpr const char* LEDGER_FILE = "velmora.db";
// The ledger's name in older installs; moved to LEDGER_FILE once (see ledger_path).
inline constexpr const char* LEGACY_LEDGER_FILE = "wendrel.db";
// Dated log folders kept by prune_logs (today and the days before it).
inline constexpr int LOG_KEEP_DAYS = 7;

// The platform origin: VL_API_HOST (trimmed, trailing slashes removed) when set, else the staging
// host when VL_ENV is "staging", else production. Read afresh on every call.
std::string api_host();
// api_host() followed by "/api".
std::string api_base();

}  // namespace velmora::base
