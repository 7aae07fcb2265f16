#pragma once

// The shell's side of a tool service: the service's context filled from the sign-in's app context
// (held weakly, so a service kept past a sign-out touches nothing of it) and the bus's broker status
// wired to the service's adoption.

#include "runtime/tool_context.h"

#include <memory>

namespace velmora::runtime {
class DiscretionaryAppService;
}

namespace velmora::shell {

class AppContext;

// `live_adapter`: the engine's live-adapter factory (none: paper entries only).
runtime::ToolContext tool_context(const std::shared_ptr<AppContext>& app,
                                  runtime::LiveAdapterFactory live_adapter = {});

// Connects the signal bus's broker_status_changed to the service (queued to the service's thread,
// disconnected when the service goes).
void connect_broker_status(runtime::DiscretionaryAppService& service);
// Tells the bus of every change of the service's legs (`SignalBus::legs_changed`), as it happens.
void connect_leg_changes(runtime::DiscretionaryAppService& service);

}  // namespace velmora::shell
