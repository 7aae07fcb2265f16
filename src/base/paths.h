#pragma once

#include <filesystem>

namespace velmora::base {

// The data folder: VL_DATA_DIR when set, else the application's folder under the roaming
// application-data folder ($APPDATA, else the home folder). Created with its parents on every call.
std::filesystem::path data_dir();
// logs/<today as YYYY-MM-DD> in the data folder; created on every call.
std::filesystem::path logs_dir();

}  // namespace velmora::base
