#pragma once

#include "base/config.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::base {

// True in the packaged program, false in a development run (a build of the source tree).
bool packaged_run();

// The data folder: VL_DATA_DIR (trimmed) when set; else, packaged, the application's folder under the
// roaming application-data folder ($APPDATA, else the home folder); a development run uses `data` at
// the root of the source tree. Created with its parents on every call (throws when it cannot be).
std::filesystem::path data_dir();
// logs/<India's date as YYYY-MM-DD> in the data folder; created on every call.
std::filesystem::path logs_dir();
// secrets.bin in the data folder.
std::filesystem::path secrets_file();
// state.json in the data folder.
std::filesystem::path state_file();
// The shipped `resource` folder: beside the program when packaged, at the source root otherwise.
std::filesystem::path resource_dir();

// The ledger's path. On the first call that finds only the older ledger, folds its write-ahead log into
// it and renames it to LEDGER_FILE (serialised across threads and processes). When the move fails the
// older file is returned and stays in use.
std::filesystem::path ledger_path();

// Removes dated log folders (logs/YYYY-MM-DD) older than the last `days_to_keep` days counted back from
// `today` (India's date when not given); returns the names removed. Anything else in `logs` is left.
std::vector<std::string> prune_logs(int days_to_keep = LOG_KEEP_DAYS,
                                    std::optional<std::chrono::year_month_day> today = std::nullopt);

// A new folder only this user can enter (mode 0700) with an unpredictable name beginning with
// `prefix`, in the temporary folder; throws a runtime_error when it cannot be made.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

}  // namespace velmora::base
