#include "legacy/brokerapi/brokerapi_log.h"

#include "base/paths.h"

namespace velmora::legacy::brokerapi {

std::string loggerx() {
  // Opened again after close_loggers(): a once-only open would leave later lines with no file.
  std::string file = (base::logs_dir() / "brokerapi.log").string();
  base::open_file_log("brokerapi", file);
  return file;
}

}  // namespace velmora::legacy::brokerapi
