#pragma once

// The support bundle: one zip of the recent dated log folders, consistent copies of the ledger and
// the activity diary, and a short manifest, written to the user's Desktop for sending to support.
// The secret store never goes in: a bundle travels by e-mail and sits in inboxes.

#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::shell {

inline constexpr int DEFAULT_DAYS = 7;

// Where the bundle reads from and what time it is; empty fields take the data folder, $HOME and now.
struct BundleOptions {
  std::filesystem::path data_dir;
  std::filesystem::path home;
  std::optional<std::time_t> now;
};

// True for a file that never goes into a bundle: the secret store and its temporary file, and
// names ending ".p", ".tmp" or ".pickle" (any case).
bool excluded_from_bundle(std::string_view file_name);

// Writes "Velmora-logs-<version>-<YYYY-MM-DD_HHMM>.zip" and returns its path. The destination:
// the given folder, else the Desktop in the home folder, else the home folder. A file that cannot
// be read is skipped (logged); an archive that cannot be written throws std::runtime_error.
std::filesystem::path build_bundle(std::optional<std::filesystem::path> destination = std::nullopt,
                                   int days = DEFAULT_DAYS,
                                   std::optional<std::chrono::year_month_day> today = std::nullopt,
                                   const BundleOptions& options = {});

}  // namespace velmora::shell
