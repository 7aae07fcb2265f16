#include "shell/tool_context.h"

#include "base/activity_log.h"
#include "base/egress.h"
#include "base/paths.h"
#include "engine/adapters/make_live_adapter.h"
#include "marketdata/market_data_hub.h"
#include "runtime/discretionary_app_service.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"

namespace velmora::shell {

runtime::ToolContext tool_context(const std::shared_ptr<AppContext>& app, runtime::LiveAdapterFactory live_adapter) {
  runtime::ToolContext c;
  std::weak_ptr<AppContext> weak = app;
  c.accounts = [weak] {
    auto a = weak.lock();
    return a ? a->accounts() : std::vector<platform_api::BrokerAccount>{};
  };
  c.account_keys = [weak] {
    auto a = weak.lock();
    return a ? a->account_keys() : std::set<std::string>{};
  };
  c.market_sessions = app->login().market_sessions;
  c.sessions = app->sessions();
  c.proxy = [weak](const std::string& key) -> std::optional<platform_api::ProxyCredential> {
    auto a = weak.lock();
    return a ? a->proxy(key) : std::nullopt;
  };
  c.hub = [weak]() -> std::shared_ptr<marketdata::MarketDataHub> {
    auto a = weak.lock();
    return a ? a->hub_or_create() : nullptr;
  };
  c.connect = brokers::connect_context(app);
  c.diary = &base::activity_log();
  c.ledger_path = base::ledger_path();
  c.live_adapter = std::move(live_adapter);
  if (!c.live_adapter) {
    // Each account's own broker adapter, routed through its static IP when it has one.
    c.live_adapter = [](const std::string& broker, const nlohmann::json& headers,
                        const std::optional<platform_api::ProxyCredential>& tunnel,
                        const std::string& account_key) -> std::shared_ptr<engine::BrokerAdapter> {
      std::optional<base::egress::ProxyRoute> route;
      if (tunnel) route = base::egress::route_of(*tunnel);
      return engine::adapters::make_live_adapter(broker, headers, route, account_key);
    };
  }
  return c;
}

void connect_broker_status(runtime::DiscretionaryAppService& service) {
  QObject::connect(&signal_bus(), &SignalBus::broker_status_changed, &service,
                   [s = &service](const QString& key, const QString& state, const QString& message) {
                     s->_on_broker_status(key, state, message);
                   });
}

void connect_leg_changes(runtime::DiscretionaryAppService& service) {
  // Raised on the engine's threads: passed on at once; the bus's receivers queue it to their own.
  QObject::connect(
      &service, &runtime::DiscretionaryAppService::changed, &signal_bus(),
      [app = QString::fromStdString(service.app_type())](const QString& /*action*/, const QString& trade_id) {
        Q_EMIT signal_bus().legs_changed(app, trade_id);
      },
      Qt::DirectConnection);
}

}  // namespace velmora::shell
