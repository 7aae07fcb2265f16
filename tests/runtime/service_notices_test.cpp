// The notices the tool service raises for a leg carry the leg, and the find of an order whose answer
// was lost (by a lookup, or late, after it was recorded as not placed) names the earlier notice of
// that leg it makes wrong.

#include "kit.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/ledger_seed.h"
#include "runtime/wendrel_service.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace velmora::runtime_kit {
namespace {

using runtime::DiscretionaryAppService;

TEST(ServiceNotices, AFoundOrdersNoticeReplacesItsLegsNotConfirmedNotice) {
  struct Case {
    const char* event;
    const char* level;
    const char* title;
  };
  for (const Case c : {Case{"late_order_found", "warning", "Order reached the broker"},
                       Case{"order_found", "info", "Order found at the broker"}}) {
    SCOPED_TRACE(c.event);
    Kit kit;
    auto svc = kit.service();
    engine::Trade t;
    t.id = engine::new_id();
    t.app_type = "wendrel";
    t.account_key = DHAN;
    t.mode = "live";
    t.status = "open";
    t.direction = "buy";
    t.quantity = t.open_quantity = 75;
    t.entry_price = 100;
    t.opened_at = "2026-12-15T10:00:00.000";
    t.symbol = "NIFTY30JAN24000CE";
    t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24000}, {"expiry", "2030-01-31"}};
    svc->ledger().save_trade(seed_key(), t);

    struct Seen {
      std::string level, title, leg, replaces;
      bool operator==(const Seen&) const = default;
    };
    std::mutex mu;
    std::vector<Seen> seen;
    QObject::connect(
        svc.get(), &DiscretionaryAppService::notice, svc.get(),
        [&](const QString& level, const QString& title, const QString&, const QString& leg, const QString& replaces) {
          std::lock_guard g(mu);
          seen.push_back({level.toStdString(), title.toStdString(), leg.toStdString(), replaces.toStdString()});
        },
        Qt::DirectConnection);
    svc->engine().emit("order_unconfirmed", t.id);
    svc->engine().emit(c.event, t.id);
    ASSERT_TRUE(eventually([&] {
      std::lock_guard g(mu);
      return seen.size() >= 2;
    }));
    std::lock_guard g(mu);
    const std::vector<Seen> expected = {{"error", "Order not confirmed", t.id, ""},
                                        {c.level, c.title, t.id, "Order not confirmed"}};
    EXPECT_EQ(seen, expected);
  }
}

}  // namespace
}  // namespace velmora::runtime_kit
