/*
 * Builds the panels and views of the page, connects their signals to page actions and hands the
 * page's data down to them. build_dashboard() and build_views() create the widgets and store them
 * in the page's pointers; the small functions after them forward one call each and do nothing, or
 * return an empty answer, when given a null pointer. Clicks travel the other way, from a panel's
 * signal through a lambda to a method of the page. The ask_ functions at the end run modal dialogs
 * and return an empty optional when there is no answer.
 */
#include "ui/wendrel/page_panels.h"

#include "runtime/tool_market.h"
#include "runtime/wendrel_service.h"
#include "ui/wendrel/adjust_panel.h"
#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/automation_view.h"
#include "ui/wendrel/builder/builder_view.h"
#include "ui/wendrel/chain_panel.h"
#include "ui/wendrel/config_view.h"
#include "ui/wendrel/entries_panel.h"
#include "ui/wendrel/logs_view.h"
#include "ui/wendrel/orders_panel.h"
#include "ui/wendrel/positions_panel.h"
#include "ui/wendrel/service_sources.h"
#include "ui/wendrel/settings_panel.h"
#include "ui/wendrel/terminal_dialogs.h"

#include <QGridLayout>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>

namespace velmora::ui::wendrel::page_panels {

void build_dashboard(WendrelPage& page, QGridLayout* grid) {
  QWidget* host = grid->parentWidget();
  WendrelPage* p = &page;
  page.chain = new ChainPanel(host);
  page.chain->set_symbols(page.svc->market().underlyings());
  // The page is the context object of each connection here, so Qt drops the connection when the
  // page is destroyed and the raw pointer in the lambda is not used after that.
  QObject::connect(page.chain, &ChainPanel::stage_requested, p,
                   [p](double strike, const QString& type, const QString& side) { p->stage(strike, type, side); });
  QObject::connect(page.chain, &ChainPanel::selection_changed, p,
                   [p](const QString& underlying, std::optional<marketdata::Date> expiry, int strikes) {
                     p->select_chain(underlying, expiry, strikes);
                   });
  grid->addWidget(page.chain, 0, 0, 3, 1);
  page.entries = new EntriesPanel(host);
  QObject::connect(page.entries, &EntriesPanel::place_requested, p, [p] { p->place_basket(); });
  // The service changes first, because the repaints are to show the staged legs as they are
  // afterwards. The chain is repainted as well as the entries since it marks staged strikes.
  QObject::connect(page.entries, &EntriesPanel::clear_requested, p, [p] {
    p->svc->clear_staged();
    p->repaint_entries();
    p->repaint_chain(true);
  });
  QObject::connect(page.entries, &EntriesPanel::remove_requested, p, [p](const QString& key) {
    p->svc->unstage(key.toStdString());
    p->repaint_entries();
    p->repaint_chain(true);
  });
  grid->addWidget(page.entries, 0, 1, 1, 2);
  page.adjust = new AdjustmentsPanel(host);
  {
    // The panel keeps this function, so it holds the service weakly and does not prolong its life.
    // Once the service is gone the ladder is empty; while a call runs, the locked pointer keeps
    // the service alive.
    const std::weak_ptr<runtime::WendrelService> weak = page.svc_owner;
    page.adjust->set_ladder([weak](const std::string& underlying, const marketdata::Date& expiry) {
      auto s = weak.lock();
      return s ? s->builder_ladder(underlying, expiry) : std::vector<double>{};
    });
  }
  // One signal serves every row action: the kind says which, the id says on what, and the payload
  // carries any extra value. A new kind therefore needs handling in row_action(), not another
  // connection here.
  QObject::connect(page.adjust, &AdjustmentsPanel::action, p,
                   [p](const QString& kind, const QString& id, const QVariant& payload) {
                     p->row_action(kind, id, payload);
                   });
  QObject::connect(page.adjust, &AdjustmentsPanel::bulk, p,
                   [p](const QString& kind, const QVariant& payload) { p->bulk_action(kind, payload); });
  grid->addWidget(page.adjust, 1, 1, 1, 2);
  page.positions = new PositionsPanel(host);
  QObject::connect(page.positions, &PositionsPanel::exit_rows, p,
                   [p](const std::vector<runtime::PositionRow>& rows) { p->exit_rows(rows); });
  QObject::connect(page.positions, &PositionsPanel::exit_all, p, [p] { p->exit_all(); });
  QObject::connect(page.positions, &PositionsPanel::manual_exit_rows, p,
                   [p](const std::vector<runtime::PositionRow>& rows) { p->manual_exit_rows(rows); });
  grid->addWidget(page.positions, 2, 1, 1, 1);
  page.settings = new SettingsPanel(host);
  QObject::connect(page.settings, &SettingsPanel::update_requested, p,
                   [p](const engine::GlobalSettings& s) { p->update_settings(s); });
  QObject::connect(page.settings, &SettingsPanel::update_refused, p,
                   [p](const QString& message) { p->_toast(QStringLiteral("error"), QStringLiteral("Not saved"), message); });
  QObject::connect(page.settings, &SettingsPanel::kill_switch_requested, p, [p] { p->request_kill_switch(); });
  grid->addWidget(page.settings, 2, 2, 1, 1);
}

// The order of the addWidget calls fixes each view's index in the stack, from orders at 0 to
// analytics at 5. A view put in between shifts the index of all those after it.
void build_views(WendrelPage& page, QStackedWidget* stack) {
  WendrelPage* p = &page;
  page.orders = new OrdersPanel(stack);
  QObject::connect(page.orders, &OrdersPanel::cancel_requested, p, [p](const QString& id) { p->cancel_order(id); });
  QObject::connect(page.orders, &OrdersPanel::not_placed_requested, p,
                   [p](const QString& id) { p->mark_not_placed(id); });
  stack->addWidget(page.orders);
  page.config = new ConfigurationView(stack);
  QObject::connect(page.config, &ConfigurationView::saved, p,
                   [p](const std::vector<std::string>& keys, const QString& terminal) { p->config_saved(keys, terminal); });
  stack->addWidget(page.config);
  page.builder = new StrategyBuilderView(page.svc_owner, stack);
  stack->addWidget(page.builder);
  page.automation = new AutomationView(page.svc_owner, stack);
  stack->addWidget(page.automation);
  // The view reads through a source object rather than the service itself. The source is called on
  // worker threads, so whatever it does must not touch widgets.
  page.logs = new LogsView(std::make_shared<ServiceActivitySource>(page.svc_owner), stack);
  stack->addWidget(page.logs);
  page.analytics = new AnalyticsView(std::make_shared<ServiceAnalyticsSource>(page.svc_owner), stack);
  stack->addWidget(page.analytics);
}

// The conversion to QWidget* needs the panel's full class, which the includes above provide, so a
// caller can manage with a forward declaration. A null pointer stays null.
QWidget* widget(OrdersPanel* p) { return p; }
void render_orders(OrdersPanel* p, const std::vector<runtime::OrderRow>& rows) {
  if (p) p->render(rows);
}

QWidget* widget(ConfigurationView* p) { return p; }
// The view is given the accounts config_accounts() draws from the context, not the context itself.
void load_config(ConfigurationView* p, const runtime::ToolContext& context, const std::vector<std::string>& ticked,
                 const QString& terminal) {
  if (p) p->load(config_accounts(context), ticked, terminal);
}

QWidget* widget(StrategyBuilderView* p) { return p; }
void on_show(StrategyBuilderView* p) {
  if (p) p->on_show();
}

QWidget* widget(AutomationView* p) { return p; }
void on_show(AutomationView* p) {
  if (p) p->on_show();
}
void refresh_automation(AutomationView* p) {
  if (p) p->refresh();
}

QWidget* widget(LogsView* p) { return p; }
QWidget* widget(AnalyticsView* p) { return p; }
void on_show(LogsView* p) {
  if (p) p->on_show();
}
void on_show(AnalyticsView* p) {
  if (p) p->on_show();
}

// False as long as the builder has not been created.
bool builder_placing(const WendrelPage& page) { return page.builder && page.builder->placing(); }

// The builder is shut down first and is the one given the wait; the other three are reached when
// its call returns, so a long wait delays them too. Orders and configuration have no shutdown
// call.
void shutdown_views(WendrelPage& page, int wait_ms) {
  if (page.builder) page.builder->shutdown(wait_ms);
  if (page.automation) page.automation->shutdown();
  if (page.logs) page.logs->shutdown();
  if (page.analytics) page.analytics->shutdown();
}

// The null case gives an empty symbol and 0 strikes, the same strikes value as for an unreadable
// text.
std::pair<QString, int> chain_choice(ChainPanel* p) {
  if (!p) return {QString(), 0};
  const ChainSelection now = p->current();
  return {now.symbol, now.strikes};
}
void set_expiries(ChainPanel* p, const std::vector<marketdata::Date>& dates, std::optional<marketdata::Date> fallback) {
  if (p) p->set_expiries(dates, fallback);
}
void set_markers(ChainPanel* p, const Markers& held, const Markers& staged) {
  if (p) p->set_markers(held, staged);
}
void render_chain(ChainPanel* p, const std::optional<marketdata::ChainView>& view) {
  if (p) p->render(view);
}

void render_entries(EntriesPanel* p, const std::vector<std::shared_ptr<runtime::StagedLeg>>& legs,
                    const std::function<std::optional<double>(const runtime::StagedLeg&)>& price_of) {
  if (p) p->render(legs, price_of);
}
void set_placing(EntriesPanel* p, bool placing) {
  if (p) p->set_placing(placing);
}
// The optional is passed on as it is, so the panel can tell no figures at all from an empty list.
void set_margin(EntriesPanel* p, const std::optional<std::vector<runtime::FigureItem>>& figures) {
  if (p) p->set_margin(figures);
}

// The client column is settled before the rows are drawn, and the unrealized figures follow the
// rows they belong to.
void render_adjust(AdjustmentsPanel* p, bool show_client, const std::vector<runtime::AdjustmentRow>& rows,
                   const std::vector<runtime::FigureItem>& unrealized) {
  if (!p) return;
  p->set_show_client(show_client);
  p->render(rows);
  p->set_unrealized(unrealized);
}

// Setting the client column on every repaint costs little, as the panel returns at once when the
// choice has not changed.
void render_positions(PositionsPanel* p, bool show_client, const std::vector<runtime::PositionRow>& rows,
                      const std::vector<runtime::FigureItem>& totals) {
  if (!p) return;
  p->set_show_client(show_client);
  p->render(rows, totals);
}
// Afterwards the panel counts no ticked rows, so its Exit Selected and Exited Manually buttons are
// disabled until a box is ticked again.
void clear_ticks(PositionsPanel* p) {
  if (p) p->clear_ticks();
}

void load_settings(SettingsPanel* p, const engine::GlobalSettings& settings, bool kill) {
  if (p) p->load(settings, kill);
}
void set_kill(SettingsPanel* p, bool kill) {
  if (p) p->set_kill(kill);
}

// Widgets not yet built are skipped, so this may run before either build function has.
void restyle(WendrelPage& page) {
  if (page.chain) page.chain->_style();
  if (page.entries) page.entries->_style();
  if (page.adjust) page.adjust->_style();
  if (page.positions) page.positions->_style();
  if (page.settings) page.settings->_style();
  if (page.orders) page.orders->_style();
  if (page.builder) page.builder->_style();
  if (page.automation) page.automation->_style();
  if (page.logs) page.logs->_style();
  if (page.analytics) page.analytics->_style();
}

// exec() runs its own event loop, in which the parent window may be destroyed and take the dialog
// with it. The dialog is therefore on the heap and watched by a QPointer: if that has become null,
// nothing of the dialog is touched and the answer is empty. Otherwise the value is read before
// deleteLater(). Cancelling gives an empty answer too.
std::optional<double> ask_lots(QWidget* parent, const QString& title) {
  auto* dialog = new QtyDialog(title, QStringLiteral("lots"), parent ? parent->window() : nullptr);
  const QPointer<QtyDialog> guard(dialog);
  const bool ok = dialog->exec();
  if (!guard) return std::nullopt;
  const auto value = ok ? guard->value() : std::nullopt;
  guard->deleteLater();
  return value;
}
// An accepted dialog gives an answer even when its refusal text is set, so the caller has to look
// at that text before using the levels. An empty optional means cancelled or destroyed while open,
// which differs from an answer whose stop and target are both empty.
std::optional<LevelsAnswer> ask_levels(QWidget* parent, const QString& symbol, std::optional<double> stop,
                                       std::optional<double> target) {
  auto* dialog = new SlTargetDialog(symbol, stop, target, parent ? parent->window() : nullptr);
  const QPointer<SlTargetDialog> guard(dialog);
  const bool ok = dialog->exec();
  if (!guard) return std::nullopt;
  std::optional<LevelsAnswer> out;
  if (ok) {
    const auto [sl, tgt] = guard->values();
    out = LevelsAnswer{sl, tgt, guard->refusal()};
  }
  guard->deleteLater();
  return out;
}
std::optional<std::vector<std::pair<runtime::PositionRow, double>>> ask_manual_exit(
    WendrelPage& page, const std::vector<runtime::PositionRow>& rows) {
  auto* dialog = new ManualExitDialog(rows, page.window());
  // Stored before exec(), which returns only when the dialog closes, so the page can reach the
  // dialog while it is open.
  page.manual_exit_dialog = dialog;
  const QPointer<ManualExitDialog> guard(dialog);
  const bool ok = dialog->exec();
  if (!guard) return std::nullopt;
  std::optional<std::vector<std::pair<runtime::PositionRow, double>>> out;
  // The pairs are copied out while the dialog still exists; each holds a position row and the
  // number entered for it.
  if (ok) out = guard->items();
  guard->deleteLater();
  return out;
}
// Passes straight through to wrong_side(), so that callers need not include the header that
// declares it.
QString wrong_side_of(const std::string& direction, std::optional<double> last, std::optional<double> stop,
                      std::optional<double> target) {
  return wrong_side(direction, last, stop, target);
}

}  // namespace velmora::ui::wendrel::page_panels
