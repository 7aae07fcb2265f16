#include "runtime/pintrel_service.h"

namespace velmora::runtime {

PintrelService::PintrelService(ToolContext ctx, ServiceHooks hooks, QObject* parent)
    : DiscretionaryAppService(APP_TYPE, std::move(ctx), std::move(hooks), parent) {}

}  // namespace velmora::runtime
