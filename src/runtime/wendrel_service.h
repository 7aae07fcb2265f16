#pragma once

// The options terminal's service.

#include "runtime/discretionary_app_service.h"

namespace velmora::runtime {

class WendrelService : public DiscretionaryAppService {
  Q_OBJECT
 public:
  static constexpr const char* APP_TYPE = "wendrel";
  explicit WendrelService(ToolContext ctx, ServiceHooks hooks = {}, QObject* parent = nullptr);
};

}  // namespace velmora::runtime
