#pragma once

// The scalping tool's service.

#include "runtime/discretionary_app_service.h"

namespace velmora::runtime {

class PintrelService : public DiscretionaryAppService {
  Q_OBJECT
 public:
  static constexpr const char* APP_TYPE = "pintrel";
  explicit PintrelService(ToolContext ctx, ServiceHooks hooks = {}, QObject* parent = nullptr);
};

}  // namespace velmora::runtime
