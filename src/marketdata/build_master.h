#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketdata/contract_master.h"
#include "marketdata/instrument_download.h"

namespace velmora::marketdata {

// "<YYYY-MM-DD>-<broker>-master.bin" in the data folder's `instruments` folder.
std::filesystem::path master_cache_path(const std::filesystem::path& data_folder, std::string_view broker,
                                        const Date& day);

// Today's master of a broker: today's cache file when it holds one, else the broker's public files
// downloaded and parsed, then cached (a failed cache write is logged; the master is still returned)
// and earlier days' cache files removed. Throws when a download fails for good, a file cannot be
// read, or "no contract master loader for <broker>".
std::shared_ptr<const ContractMaster> build_master(const std::string& broker, const std::filesystem::path& data_folder,
                                                   bool force = false, std::optional<Date> today = std::nullopt,
                                                   const DownloadOptions& options = {});

// The contracts of Upstox, Kotak, Groww or Firstock from their own public files; any other name
// throws with the name as its text.
std::vector<Contract> download_web_master(const std::string& broker, const Date& today,
                                          const DownloadOptions& options = {});

}  // namespace velmora::marketdata
