/*
 * Answers the analytics and activity views from one service, turning broker symbols into contract
 * names on the way out and names back into symbols on the way in. analytics_symbols() lists the
 * names and remembers which symbols each covers; analytics_summary() uses that memory to filter,
 * then renames the result. The memory, `named_`, is shared between calls and is touched only under
 * `mu_`.
 */
#include "ui/wendrel/service_sources.h"

#include "analytics/metrics.h"
#include "analytics/store.h"
#include "engine/clock.h"
#include "engine/ledger.h"
#include "runtime/discretionary_app_service.h"
#include "ui/screen.h"

#include <algorithm>
#include <map>
#include <set>

namespace velmora::ui::wendrel {

ServiceAnalyticsSource::ServiceAnalyticsSource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::optional<std::string> ServiceAnalyticsSource::app_type() const { return service_->app_type(); }

analytics::Summary ServiceAnalyticsSource::analytics_summary(const AnalyticsQuery& query) {
  analytics::StatFilter filter;
  filter.app_type = service_->app_type();
  filter.mode = query.mode;
  // An empty symbol leaves the filter without symbols. A name that is not in the last listing, or
  // asked for before the first one, is taken as a broker symbol itself.
  if (!query.symbol.empty()) filter.symbols = symbols_named(query.symbol);
  analytics::Summary summary =
      analytics::build_summary(service_->analytics(), {service_->app_type()}, query.start, query.end, filter,
                               engine::iso_local_date(engine::clock_now(service_->context().clock)));
  name_contracts(summary);
  return summary;
}

std::vector<std::string> ServiceAnalyticsSource::symbols_named(const std::string& name) {
  std::lock_guard g(mu_);
  const auto it = named_.find(name);
  return it != named_.end() ? it->second : std::vector<std::string>{name};
}

void ServiceAnalyticsSource::name_contracts(analytics::Summary& summary) {
  // Trading symbols become the names the books give the same contracts, one ledger read per symbol.
  std::map<std::string, std::string> names;
  for (const auto& t : summary.trades) {
    // A trade without an id cannot be looked up, and one the ledger no longer has names nothing,
    // so a later trade of the same symbol gets its chance.
    if (t.trade_id.empty() || names.count(t.symbol)) continue;
    if (const auto leg = service_->ledger().get_trade(t.trade_id)) names[t.symbol] = display_symbol(*leg).toStdString();
  }
  for (auto& t : summary.trades)
    if (auto it = names.find(t.symbol); it != names.end()) t.symbol = it->second;
  // Two brokers' symbols of one contract are one row under its name.
  std::vector<analytics::BreakdownRow> merged;
  for (const auto& row : summary.by_symbol) {
    const auto it = names.find(row.key);
    const std::string& name = it != names.end() ? it->second : row.key;
    auto same = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return m.key == name; });
    if (same == merged.end()) {
      merged.push_back(row);
      merged.back().key = name;
      continue;
    }
    // Two symbols of one contract with 3 trades at 100 and 2 trades at -40 become one row of 5
    // trades at 60.
    same->trades += row.trades;
    same->wins += row.wins;
    same->losses += row.losses;
    same->pnl += row.pnl;
  }
  // Merging changes the sums, so the rows are put in order again, best P&L first; equal ones keep
  // their order.
  std::stable_sort(merged.begin(), merged.end(), [](const auto& a, const auto& b) { return a.pnl > b.pnl; });
  summary.by_symbol = std::move(merged);
}

std::vector<std::string> ServiceAnalyticsSource::analytics_symbols() {
  const std::vector<std::string> symbols = service_->analytics_symbols();
  // A symbol's name comes from its newest leg still held; one whose legs are all pruned keeps the
  // broker's symbol.
  std::map<std::string, std::string> name_of;
  for (const auto& s : symbols) name_of[s] = s;
  engine::Ledger::TradeQuery q;
  q.app_type = service_->app_type();
  q.statuses = {"closed"};
  q.limit = analytics::DETAIL_LIMIT;
  std::set<std::string> named;
  for (const auto& t : service_->ledger().trades(q)) {
    auto it = name_of.find(t.symbol);
    // The first leg met decides the name: insert() fails for each later leg of that symbol. The
    // loop ends early once every symbol has its name.
    if (it == name_of.end() || !named.insert(t.symbol).second) continue;
    it->second = display_symbol(t).toStdString();
    if (named.size() == symbols.size()) break;
  }
  std::map<std::string, std::vector<std::string>> named_now;
  // Symbols with the same name gather under one key, so the name is offered once and filters on
  // all of them. The map also leaves the list sorted by name.
  for (const auto& [symbol, name] : name_of) named_now[name].push_back(symbol);
  std::vector<std::string> out;
  out.reserve(named_now.size());
  for (const auto& [name, _] : named_now) out.push_back(name);
  // Locked only for the swap; the ledger reads above run without holding up symbols_named().
  std::lock_guard g(mu_);
  named_ = std::move(named_now);
  return out;
}

ServiceActivitySource::ServiceActivitySource(std::shared_ptr<runtime::DiscretionaryAppService> service)
    : service_(std::move(service)) {}

std::vector<base::ActivityRecord> ServiceActivitySource::activity_rows(std::optional<std::string> severity) {
  return service_->activity_rows(std::move(severity));
}

}  // namespace velmora::ui::wendrel
