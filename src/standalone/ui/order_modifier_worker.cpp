#include "standalone/ui/order_modifier_worker.h"

#include "standalone/engine/player.h"
#include "standalone/engine/scalper.h"

#include <QCoreApplication>
#include <QPointer>

namespace velmora::standalone::ui {

bool start_order_modifier(Scalper& s, TradeEngine& engine, std::shared_ptr<Player> player, std::size_t index,
                          const std::string& key, ModifierMember member, QObject* context,
                          std::function<void(const ModifyOutcome&)> done) {
  QPointer<QObject> guard(context);
  return s.spawn([&s, &engine, player = std::move(player), index, key, member, guard, done = std::move(done)] {
    const ModifyOutcome out = order_modifier(s, engine, player.get(), index, key, member);
    if (!done) return;
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [guard, done, out] {
          if (guard) done(out);
        },
        Qt::QueuedConnection);
  });
}

}  // namespace velmora::standalone::ui
