#pragma once

// What the market and row components of a tool service see of the service: its engine, which
// account runtime prices and chains come from, the ticked accounts, the book and the clock. The
// service fills it once; every function may be called from any thread.

#include "engine/clock.h"
#include "engine/engine_records.h"
#include "marketdata/contract.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::engine {
class RuntimeEngine;
}

namespace velmora::runtime {

struct ToolAccess {
  // The margin one lot blocks (the SPAN calculator); raises marketdata::SpanError.
  using MarginFn = std::function<double(const marketdata::Contract&, std::string_view direction)>;

  engine::RuntimeEngine& engine;
  // The runtime whose master, feed and chain the price and chain reads use, or null.
  std::function<std::shared_ptr<engine::AccountRuntime>()> primary;
  // The ticked keys that have a registered runtime, in the ticked order.
  std::function<std::vector<std::string>()> selected_keys;
  // "live" or "paper".
  std::function<std::string()> mode;
  // The registered keys in registration order; the engine's key order when not set.
  std::function<std::vector<std::string>()> registered_keys = {};
  // The process-wide calculator when not set.
  MarginFn margin_per_lot = {};
};

}  // namespace velmora::runtime
