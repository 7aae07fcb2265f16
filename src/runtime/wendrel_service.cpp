#include "runtime/wendrel_service.h"

namespace velmora::runtime {

WendrelService::WendrelService(ToolContext ctx, ServiceHooks hooks, QObject* parent)
    : DiscretionaryAppService(APP_TYPE, std::move(ctx), std::move(hooks), parent) {}

}  // namespace velmora::runtime
