#pragma once

// Runs the resting-order modify of a record on a worker of the scalper and hands the outcome to
// `done` on the GUI thread, unless `context` is gone by then.

#include "standalone/engine/order_modifier.h"

#include <QObject>

#include <functional>
#include <memory>

namespace velmora::standalone {
class TradeEngine;
}

namespace velmora::standalone::ui {

bool start_order_modifier(Scalper& s, TradeEngine& engine, std::shared_ptr<Player> player, std::size_t index,
                          const std::string& key, ModifierMember member, QObject* context,
                          std::function<void(const ModifyOutcome&)> done);

}  // namespace velmora::standalone::ui
