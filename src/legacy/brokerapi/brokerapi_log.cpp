#include "legacy/brokerapi/brokerapi_log.h"

#include "base/paths.h"

namespace velmora::legacy::brokerapi {

const std::string& loggerx() {
  static const std::string path = [] {
    std::string file = (base::logs_dir() / "brokerapi.log").string();
    base::open_file_log("brokerapi", file);
    return file;
  }();
  return path;
}

}  // namespace velmora::legacy::brokerapi
