#pragma once

// The page's calls into the panels and views it hosts, in one place: how each is built, fed and
// restyled, and which of its signals lead to which page action.

#include "engine/model.h"
#include "marketdata/option_chain.h"
#include "runtime/tool_context.h"
#include "runtime/tool_rows.h"
#include "ui/wendrel/wendrel_page.h"

#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QGridLayout;
class QStackedWidget;

namespace velmora::ui::wendrel::page_panels {

// The dashboard's five panels into the grid, their signals connected to the page.
void build_dashboard(WendrelPage& page, QGridLayout* grid);
// orders, config, builder, automation, logs, analytics into the stack, in that order.
void build_views(WendrelPage& page, QStackedWidget* stack);

QWidget* widget(OrdersPanel* p);
QWidget* widget(ConfigurationView* p);
QWidget* widget(StrategyBuilderView* p);
QWidget* widget(AutomationView* p);
QWidget* widget(LogsView* p);
QWidget* widget(AnalyticsView* p);

void on_show(StrategyBuilderView* p);
void on_show(AutomationView* p);
void on_show(LogsView* p);
void on_show(AnalyticsView* p);
void refresh_automation(AutomationView* p);
// Stops the views' own timers.
// The builder waits up to wait_ms for a placement still out.
void shutdown_views(WendrelPage& page, int wait_ms);
// Whether the strategy builder's orders are going out now.
bool builder_placing(const WendrelPage& page);

// The chain's symbol text and strikes-each-side text (0 when empty or not a number).
std::pair<QString, int> chain_choice(ChainPanel* p);
void set_expiries(ChainPanel* p, const std::vector<marketdata::Date>& dates, std::optional<marketdata::Date> fallback);
void set_markers(ChainPanel* p, const Markers& held, const Markers& staged);
void render_chain(ChainPanel* p, const std::optional<marketdata::ChainView>& view);

void render_entries(EntriesPanel* p, const std::vector<std::shared_ptr<runtime::StagedLeg>>& legs,
                    const std::function<std::optional<double>(const runtime::StagedLeg&)>& price_of);
void set_placing(EntriesPanel* p, bool placing);
void set_margin(EntriesPanel* p, const std::optional<std::vector<runtime::FigureItem>>& figures);

void render_adjust(AdjustmentsPanel* p, bool show_client, const std::vector<runtime::AdjustmentRow>& rows,
                   const std::vector<runtime::FigureItem>& unrealized);
void render_positions(PositionsPanel* p, bool show_client, const std::vector<runtime::PositionRow>& rows,
                      const std::vector<runtime::FigureItem>& totals);
void clear_ticks(PositionsPanel* p);
void render_orders(OrdersPanel* p, const std::vector<runtime::OrderRow>& rows);

void load_settings(SettingsPanel* p, const engine::GlobalSettings& settings, bool kill);
void set_kill(SettingsPanel* p, bool kill);

void load_config(ConfigurationView* p, const runtime::ToolContext& context, const std::vector<std::string>& ticked,
                 const QString& terminal);

// Each hosted panel's and view's restyle, once each, in the page's order (config restyles itself).
void restyle(WendrelPage& page);

// The dialogs of the page's prompts.
std::optional<double> ask_lots(QWidget* parent, const QString& title);
std::optional<LevelsAnswer> ask_levels(QWidget* parent, const QString& symbol, std::optional<double> stop,
                                       std::optional<double> target);
std::optional<std::vector<std::pair<runtime::PositionRow, double>>> ask_manual_exit(
    WendrelPage& page, const std::vector<runtime::PositionRow>& rows);
// The levels' refusal against the leg's side and last price (empty: they pass).
QString wrong_side_of(const std::string& direction, std::optional<double> last, std::optional<double> stop,
                      std::optional<double> target);

}  // namespace velmora::ui::wendrel::page_panels
