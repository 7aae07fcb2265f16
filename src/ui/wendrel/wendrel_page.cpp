/*
 * Runs the tool's main page: a header with the book switch, price watch and page tabs above a
 * stack of views, all fed by one shared service. The panels are drawn by page_panels, while this
 * class decides when they are drawn. Three repeating timers drive the chain, the books and the
 * margin, and service changes arrive through on_changed, which folds a burst into one books
 * refresh. That refresh leaves its adjustment rows and a version number behind, from which the
 * next chain repaint renews its held markers. Once shut_down_ is set, the books and margin
 * refreshes return at once.
 */
#include "ui/wendrel/wendrel_page.h"

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "runtime/tool_market.h"
#include "runtime/wendrel_service.h"
#include "shell/signal_bus.h"
#include "ui/kit/icons.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/notices.h"
#include "ui/kit/widgets.h"
#include "ui/leg_notices.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/chain_panel.h"
#include "ui/wendrel/common.h"
#include "ui/wendrel/page_panels.h"
#include "ui/wendrel/service_sources.h"
#include "ui/wendrel/wendrel_window.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <utility>

namespace velmora::ui::wendrel {

// The order here is the order of the tabs and of the menu. Each key is also matched by name in
// show_view, so a new page needs a branch there, or choosing it will not change the view.
const std::vector<std::pair<QString, QString>> PAGES{
    {QStringLiteral("dashboard"), QStringLiteral("Dashboard")},
    {QStringLiteral("builder"), QStringLiteral("Strategy Builder")},
    {QStringLiteral("automation"), QStringLiteral("Automation")},
    {QStringLiteral("orders"), QStringLiteral("Orders")},
    {QStringLiteral("analytics"), QStringLiteral("Analytics")},
    {QStringLiteral("logs"), QStringLiteral("Logs")},
    {QStringLiteral("config"), QStringLiteral("Config")},
};

// One spelling serves three uses: the text on the label, the key into watch, and the symbol asked
// of the market.
const QStringList WATCH_SYMBOLS{QStringLiteral("NIFTY"), QStringLiteral("SENSEX"), QStringLiteral("BANKNIFTY"),
                                QStringLiteral("CRUDEOIL")};

namespace {

// A key that is not in PAGES comes back as its own title.
QString title_of(const QString& key) {
  for (const auto& [k, title] : PAGES)
    if (k == key) return title;
  return key;
}

// Rich text folds ordinary spaces into one; non-breaking ones keep the gap between symbol and
// price.
const QString NBSP2 = QStringLiteral("\u00a0\u00a0");

// The change from the previous close with its sign, thousands commas and 2 decimals.
QString signed_change(double change) {
  // The sign is put on by hand, so the number is formatted without one: -12.5 gives "-12.50", and
  // no change gives "+0.00".
  const QString body = fmt(std::abs(change), 2);
  return (change < 0 ? QStringLiteral("-") : QStringLiteral("+")) + body;
}

}  // namespace

// The raw pointer is taken from svc_owner, not from the parameter that was just moved from, so
// svc_owner must stay declared before svc.
WendrelPage::WendrelPage(std::shared_ptr<runtime::WendrelService> service, QWidget* parent)
    : QWidget(parent), svc_owner(std::move(service)), svc(svc_owner.get()) {
  setObjectName(QStringLiteral("wendrel"));
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(8, 8, 8, 8);
  root->setSpacing(8);
  build_header();
  root->addWidget(header);
  stack = new QStackedWidget(this);
  root->addWidget(stack, 1);
  build_views();

  // The queued connection runs on_changed from the event loop, never inside the emitter's own
  // call, so the page does not read the service halfway through a change.
  connect(svc, &runtime::DiscretionaryAppService::changed, this, &WendrelPage::on_changed, Qt::QueuedConnection);
  // Engine events come in bursts: they ask for one refresh, which runs once the burst is read.
  books_soon = new QTimer(this);
  books_soon->setSingleShot(true);
  books_soon->setInterval(0);
  connect(books_soon, &QTimer::timeout, this, &WendrelPage::refresh_books);
  // Notices come back through show_notice, which renames the legs and decides whether a bar stays
  // up.
  leg_notices_ = new LegNotices(
      svc_owner,
      [this](const QString& level, const QString& title, const QString& text) {
        return show_notice(level, title, text);
      },
      this);

  chain_timer = new QTimer(this);
  chain_timer->setInterval(CHAIN_REPAINT_MS);
  // The timer's repaint is not forced, so a beat without chain changes costs only the dirty check.
  connect(chain_timer, &QTimer::timeout, this, [this] { repaint_chain(false); });
  books_timer = new QTimer(this);
  books_timer->setInterval(BOOKS_REFRESH_MS);
  connect(books_timer, &QTimer::timeout, this, &WendrelPage::refresh_books);
  margin_timer = new QTimer(this);
  margin_timer->setInterval(MARGIN_REFRESH_MS);
  connect(margin_timer, &QTimer::timeout, this, &WendrelPage::refresh_margin);
  chain_timer->start();
  books_timer->start();
  margin_timer->start();

  // These functions capture the page, so none of them may be called after it is gone.
  prompts_.lots = [this](const QString& title) { return page_panels::ask_lots(this, title); };
  prompts_.levels = [this](const QString& symbol, std::optional<double> stop, std::optional<double> target) {
    return page_panels::ask_levels(this, symbol, stop, target);
  };
  prompts_.manual_exit = [this](const std::vector<runtime::PositionRow>& rows) {
    return page_panels::ask_manual_exit(*this, rows);
  };
  prompts_.confirm = [this](const QString& title, const QString& text) { return ask_in_window(window(), title, text); };

  actions = install_shortcuts();
  // The theme signal reports later changes only, so the first styling is done by hand. It touches
  // header, panels and chain, and must therefore follow build_header and build_views.
  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &WendrelPage::_style);
  // Once the page sits in its window: an alarm raised before this start still stands.
  QTimer::singleShot(0, leg_notices_, &LegNotices::start);
}

// The child widgets are still alive here; the base destructor deletes them afterwards.
WendrelPage::~WendrelPage() { kit::quiet_teardown(this); }

// ---- a leg's notices ---------------------------------------------------------------------------

kit::InfoBar* WendrelPage::show_notice(const QString& level, const QString& title, const QString& message) {
  // Callers have to accept a null bar once the page has shut down.
  if (shut_down_) return nullptr;
  // The tool's notices name legs by their trading symbols: shown as the books name them.
  std::vector<engine::Trade> legs;
  // The open trades are read only to rename legs in the message, so an empty message saves the
  // ledger read.
  if (!message.isEmpty()) legs = svc->ledger().open_trades(svc->app_type());
  // A warning or an alarm about a leg (an order not confirmed, a position that differs) stays
  // while the trader has to act on it: until closed, or until the engine clears its mark.
  const bool good = level == QLatin1String("success") || level == QLatin1String("info");
  // The last argument keeps the bar up. Any level other than the exact words "success" and "info"
  // counts as standing, an unknown one included.
  return _toast(level, title, named_legs(message, legs), !good);
}

QStringList WendrelPage::position_differences() const { return ui::position_differences(*svc); }

// ---- header ------------------------------------------------------------------------------------

void WendrelPage::build_header() {
  header = new QFrame(this);
  header->setObjectName(QStringLiteral("wendrelHeader"));
  header->setAttribute(Qt::WA_StyledBackground);
  auto* outer = new QVBoxLayout(header);
  outer->setContentsMargins(10, 4, 10, 4);
  outer->setSpacing(4);
  auto* row = new QHBoxLayout();
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  outer->addLayout(row);

  mode = new kit::SegmentedWidget(header);
  mode->setObjectName(QStringLiteral("wendrelMode"));
  mode->add_item(QStringLiteral("paper"), QStringLiteral("Forward Testing"));
  mode->add_item(QStringLiteral("live"), QStringLiteral("Live"));
  // The switch takes the service's book before its signal is connected, so filling it is not
  // mistaken for a choice by the trader.
  sync_mode();
  connect(mode, &kit::SegmentedWidget::current_item_changed, this, &WendrelPage::on_book_chosen);
  row->addWidget(mode);
  row->addStretch(1);

  watch_box = new QFrame(header);
  watch_box->setObjectName(QStringLiteral("wendrelWatch"));
  watch_box->setAttribute(Qt::WA_StyledBackground);
  auto* watch_row = new QHBoxLayout(watch_box);
  watch_row->setContentsMargins(8, 3, 8, 3);
  watch_row->setSpacing(10);
  for (const QString& symbol : WATCH_SYMBOLS) {
    auto* label = new QLabel(symbol + QStringLiteral("  --"), watch_box);
    label->setObjectName(QStringLiteral("watch_") + symbol);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; font-family: %2;").arg(theme::TEXT, MONO_CSS));
    watch_row->addWidget(label);
    // repaint_watch finds the labels by symbol; the dashes stand until its first run.
    watch[symbol] = label;
  }
  row->addWidget(watch_box);
  row->addStretch(1);

  tabs = new kit::SegmentedWidget(header);
  tabs->setObjectName(QStringLiteral("wendrelTabs"));
  QFont small = tabs->font();
  small.setPixelSize(12);
  tabs->setFont(small);
  for (const auto& [key, title] : PAGES) tabs->add_item(key, title)->setFont(small);
  // The strip goes for the menu button where the row has no room for it (fit_header), so the header's
  // floor is the menu's, never the strip's: the floor does not hang on the width it was last given.
  tabs->setSizePolicy(QSizePolicy::Ignored, tabs->sizePolicy().verticalPolicy());
  // Set before the signal is connected: show_view would otherwise run now, while the stack has not
  // been created.
  tabs->set_current_item(QStringLiteral("dashboard"));
  connect(tabs, &kit::SegmentedWidget::current_item_changed, this, [this](const QString& key) { show_view(key); });
  row->addWidget(tabs);

  menu_btn = new QPushButton(kit::icon(kit::Icon::menu), QStringLiteral("Dashboard"), header);
  menu_btn->setObjectName(QStringLiteral("wendrelMenu"));
  menu_btn->setFlat(true);
  menu_btn->setToolTip(QStringLiteral("Go to a page"));
  menu = new QMenu(menu_btn);
  menu->setObjectName(QStringLiteral("wendrelMenuList"));
  for (const auto& [key, title] : PAGES) {
    QAction* a = menu->addAction(title);
    a->setObjectName(QStringLiteral("menu_") + key);
    // The copy k belongs to the connection, so the handler does not depend on the loop's binding.
    connect(a, &QAction::triggered, this, [this, k = key] { show_view(k); });
  }
  menu_btn->setMenu(menu);
  // Strip and menu button stand in for each other. The strip is the one shown at first, and
  // fit_header swaps them when the width calls for it.
  menu_btn->hide();
  row->addWidget(menu_btn);

  // The shell may be closed or behind this window: this brings it back.
  shell_btn = new QToolButton(header);
  shell_btn->setObjectName(QStringLiteral("wendrelShell"));
  shell_btn->setAutoRaise(true);
  shell_btn->setIcon(kit::icon(kit::Icon::home));
  shell_btn->setToolTip(QStringLiteral("Back to Velmora"));
  connect(shell_btn, &QToolButton::clicked, this, [] { Q_EMIT shell::signal_bus().shell_requested(); });
  row->addWidget(shell_btn);

  theme_btn = new QToolButton(header);
  theme_btn->setObjectName(QStringLiteral("wendrelTheme"));
  theme_btn->setAutoRaise(true);
  theme_btn->setIcon(kit::icon(kit::Icon::contrast));
  theme_btn->setToolTip(QStringLiteral("Switch between light and dark"));
  connect(theme_btn, &QToolButton::clicked, this,
          [] { theme::apply_theme(theme::is_dark() ? QStringLiteral("light") : QStringLiteral("dark")); });
  row->addWidget(theme_btn);

  // Installed last, because fit_header reads the size hints of the switch, watch, tabs and
  // buttons, which must all exist by then.
  header->installEventFilter(this);
}

// The filter only looks on: events go to the base class, so the header still handles its own
// resize and layout.
bool WendrelPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == header && event->type() == QEvent::Resize)
    fit_header(static_cast<QResizeEvent*>(event)->size().width());
  // The watch's prices widen it as they arrive: a strip that fitted beside the dashes would be
  // squeezed below its items' text, the longest first.
  else if (watched == header && event->type() == QEvent::LayoutRequest)
    fit_header(header->width());
  return QWidget::eventFilter(watched, event);
}

void WendrelPage::fit_header(int width) {
  // A header this narrow has not been laid out yet, and fitting to it would drop the strip for
  // nothing.
  if (width <= 1) return;
  // The row's margins (20) and its six gaps of 8: the two stretches are items too.
  const int spare = width - 20 - mode->sizeHint().width() - watch_box->sizeHint().width() -
                    theme_btn->sizeHint().width() - shell_btn->sizeHint().width() - 6 * 8;
  // With a width of 1200, a switch of 200, a watch of 400 and two buttons of 30, 1200 - 20 - 200 -
  // 400 - 60 - 48 leaves 472, so a strip wanting up to 472 is shown.
  const bool strip = spare >= tabs->sizeHint().width();
  // Swapping the two asks for a new layout, which comes back here through the event filter;
  // leaving when nothing changes ends that round. isVisibleTo also answers correctly while the
  // window itself is still hidden.
  if (tabs->isVisibleTo(header) == strip && menu_btn->isVisibleTo(header) != strip) return;
  tabs->setVisible(strip);
  menu_btn->setVisible(!strip);
}

// The strip records the current page even while the menu button stands in for it, because
// show_view keeps it in step.
QString WendrelPage::current_view() const { return tabs ? tabs->current_item() : QString(); }

// Tabs and menu both end here: the stack is switched, strip and button text are brought in line,
// and the page now in view is refreshed.
void WendrelPage::show_view(const QString& key) {
  QWidget* view = nullptr;
  if (key == QLatin1String("dashboard"))
    view = dashboard;
  else if (key == QLatin1String("orders"))
    view = page_panels::widget(orders);
  else if (key == QLatin1String("config"))
    view = page_panels::widget(config);
  else if (key == QLatin1String("builder"))
    view = page_panels::widget(builder);
  else if (key == QLatin1String("automation"))
    view = page_panels::widget(automation);
  else if (key == QLatin1String("logs"))
    view = page_panels::widget(logs);
  else if (key == QLatin1String("analytics"))
    view = page_panels::widget(analytics);
  // An unknown key or a missing panel leaves the view, the strip and the menu text as they were.
  if (!view) return;
  stack->setCurrentWidget(view);
  if (tabs->current_item() != key) {
    // When the choice came from the menu, moving the strip would emit its signal and enter
    // show_view a second time.
    const QSignalBlocker quiet(tabs);
    tabs->set_current_item(key);
  }
  menu_btn->setText(title_of(key));
  // Pages out of view may be behind, so they catch up on opening; the orders, for one, are skipped
  // by refresh_books while hidden. The dashboard needs no branch, since the timers keep it
  // current.
  if (key == QLatin1String("builder"))
    page_panels::on_show(builder);
  else if (key == QLatin1String("automation"))
    page_panels::on_show(automation);
  else if (key == QLatin1String("analytics"))
    page_panels::on_show(analytics);
  else if (key == QLatin1String("logs"))
    page_panels::on_show(logs);
  else if (key == QLatin1String("orders"))
    page_panels::render_orders(orders, svc->rows().order_rows());
  else if (key == QLatin1String("config"))
    load_config();
}

// ---- views -------------------------------------------------------------------------------------

void WendrelPage::build_views() {
  dashboard = new QWidget(stack);
  dashboard->setObjectName(QStringLiteral("wendrelDashboard"));
  auto* grid = new QGridLayout(dashboard);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(8);
  page_panels::build_dashboard(*this, grid);
  grid->setColumnStretch(1, 1);
  grid->setRowStretch(2, 1);
  // The first widget added to a stacked widget becomes its current one, which matches the tab
  // chosen in build_header.
  stack->addWidget(dashboard);
  page_panels::build_views(*this, stack);
}

// ---- on_ready, chain ---------------------------------------------------------------------------

void WendrelPage::on_ready() {
  page_panels::load_settings(settings, svc->global_settings(), svc->engine().kill_switch_active());
  // Remembers the form just loaded, so the refresh_books call below finds no difference and does
  // not load it again.
  settings_seed = svc->global_settings().to_dict();
  const auto [symbol, strikes] = page_panels::chain_choice(chain);
  // Without a choice in the chain panel the page starts on NIFTY with 10 strikes on each side; a
  // count of 0 or less also becomes 10.
  select_chain(symbol.isEmpty() ? QStringLiteral("NIFTY") : symbol, std::nullopt, strikes > 0 ? strikes : 10);
  refresh_margin();
  refresh_books();
}

void WendrelPage::select_chain(const QString& underlying, std::optional<marketdata::Date> expiry,
                               int strikes_each_side) {
  const std::string u = underlying.toStdString();
  // Only a call without an expiry refills the expiry list; a call with one leaves the list alone
  // and just selects.
  if (!expiry) {
    // A new underlying: its expiries, the default selected.
    const auto listed = svc->market().expiries(u);
    const auto fallback = svc->market().default_expiry(u);
    page_panels::set_expiries(chain, listed, fallback);
    // With no expiry to fall back on, the panel is drawn empty and the market keeps its earlier
    // selection, since its select_chain is not reached.
    if (!fallback) {
      page_panels::render_chain(chain, std::nullopt);
      return;
    }
    expiry = fallback;
  }
  svc->market().select_chain(u, expiry, strikes_each_side);
  // Forced, so the new selection shows at once without waiting for the chain to be marked dirty.
  repaint_chain(true);
}

// Only stores the rows and raises the version; the markers are worked out at the next chain
// repaint, so a books refresh draws no chain.
void WendrelPage::refresh_held(const std::vector<runtime::AdjustmentRow>& rows) {
  last_rows_ = rows;
  ++rows_version_;
}

void WendrelPage::repaint_chain(bool forced) {
  // Chain selection and restyling force the draw, because what they change is not a matter of new
  // chain data.
  if (!forced && !svc->market().chain_dirty()) return;
  ++chain_repaints_;
  std::optional<marketdata::ChainView> view = svc->market().chain_view();
  std::string underlying;
  std::optional<marketdata::Date> expiry;
  // Without a view or its expiry, the pair stays empty and the markers below are worked out for no
  // chain.
  if (view && view->expiry) {
    underlying = view->underlying;
    expiry = view->expiry;
  }
  // Held markers change only with the rows a books refresh reads, or with the chain's pair.
  if (held_version_ != rows_version_ || underlying != held_underlying_ || expiry != held_expiry_) {
    held_ = held_markers(last_rows_, underlying, expiry);
    // Version, underlying and expiry together are the key of the kept markers. All three must be
    // stored with them, or a later repaint would show another chain's markers or work them out
    // every time.
    held_version_ = rows_version_;
    held_underlying_ = underlying;
    held_expiry_ = expiry;
  }
  // Staged legs carry no version number, so their markers are worked out on each repaint.
  staged_ = wendrel::staged_markers(svc->staged(), underlying, expiry);
  page_panels::set_markers(chain, held_, staged_);
  page_panels::render_chain(chain, view);
  // The watch has no timer of its own: it moves at the chain's pace and stands still while the
  // chain is clean.
  repaint_watch();
}

void WendrelPage::repaint_watch() {
  std::vector<std::string> symbols;
  for (const QString& s : WATCH_SYMBOLS) symbols.push_back(s.toStdString());
  // Keyed by symbol, so neither the order of the answer nor a symbol left out of it matters.
  std::map<QString, runtime::WatchMove> moves;
  for (auto& m : svc->market().market_watch_moves(symbols)) moves[QString::fromStdString(m.symbol)] = m;
  for (const QString& symbol : WATCH_SYMBOLS) {
    QLabel* label = watch[symbol];
    // Indexing the map with a symbol that has no label creates a null entry, hence the check.
    if (!label) continue;
    runtime::WatchMove move;
    if (auto it = moves.find(symbol); it != moves.end()) move = it->second;
    const QString colour = tick_colour.colour(symbol, move.price, move.healthy);
    const QString price = move.price ? fmt(move.price, 2) : QStringLiteral("--");
    label->setTextFormat(Qt::RichText);
    // Both colours sit in the markup, so the sheet below sets only the font. The symbol is escaped
    // because this label reads its text as HTML.
    label->setText(QStringLiteral("<span style=\"color:%1\">%2</span>%3<span style=\"color:%4\">%5</span>")
                       .arg(theme::TEXT, symbol.toHtmlEscaped(), NBSP2, colour, price));
    label->setStyleSheet(
        QStringLiteral("font-size: 12px; font-family: %1; font-weight: 600; background: transparent;").arg(MONO_CSS));
    label->setToolTip(
        symbol + QStringLiteral(": ") +
        (move.change ? signed_change(*move.change) + QStringLiteral(" on the day") : QStringLiteral("--")));
  }
}

// ---- books -------------------------------------------------------------------------------------

void WendrelPage::repaint_entries() {
  // The price function captures this shared pointer by value, so the account stays alive for as
  // long as prices are asked for.
  std::shared_ptr<engine::AccountRuntime> primary = svc->_primary();
  auto price_of = [primary](const runtime::StagedLeg& leg) -> std::optional<double> {
    if (!primary || !primary->feed) return std::nullopt;
    // A leg staged while another broker's account led carries that broker's id for the contract:
    // this account's feed knows it by its own listing.
    const marketdata::Contract* own = &leg.contract;
    // The same contract is looked up in this account's master by underlying, expiry, strike and
    // option type, as the leg's own token means nothing to another broker's feed.
    if (leg.contract.broker != primary->broker)
      own = primary->master ? primary->master->contract(leg.underlying, leg.expiry, leg.strike, leg.option_type)
                            : nullptr;
    // No master, or no such listing in it: the leg is drawn without a price.
    if (!own) return std::nullopt;
    const auto tick = primary->feed->snapshot(own->exchange, own->token);
    // A last price of 0 is no trade price, so it gives none and not a figure.
    if (!tick || !(tick->ltp > 0)) return std::nullopt;
    return tick->ltp;
  };
  page_panels::render_entries(entries, svc->staged(), price_of);
}

// Ten changes in one burst start the timer once and cost one refresh_books.
void WendrelPage::request_books_refresh() {
  if (shut_down_ || !books_soon || books_soon->isActive()) return;  // one queued reads the latest
  books_soon->start();
}

void WendrelPage::refresh_books() {
  if (shut_down_) return;
  if (books_soon) books_soon->stop();  // this refresh answers the queued one too
  ++books_refreshes_;
  auto& rows = svc->rows();
  // One read of the day's legs and their orders feeds every book of the refresh; the order list
  // (both books' legs) only while it is shown.
  const bool orders_shown = current_view() == QLatin1String("orders");
  runtime::BooksRows books = orders_shown ? rows.books_rows() : rows.figures_rows();
  std::vector<runtime::AdjustmentRow>& adjustment = books.adjustments;
  std::vector<runtime::PositionRow>& position = books.positions;
  // The client column appears when more than one account is saved, or when either list holds rows
  // of more than one client. Two rows of one client count once, as these are sets.
  std::set<std::string> clients;
  for (const auto& r : adjustment)
    if (r.trade) clients.insert(r.trade->client_id);
  std::set<std::string> position_clients;
  for (const auto& r : position) position_clients.insert(r.client_id);
  const bool show_client = svc->saved_account_keys().size() > 1 || clients.size() > 1 || position_clients.size() > 1;

  // The totals are worked out from the rows just read, so they agree with the lines above them.
  page_panels::render_adjust(adjust, show_client, adjustment, rows.unrealized_figures(&adjustment));
  page_panels::render_positions(positions, show_client, position, rows.total_pnl_figures(&position));
  if (orders_shown) page_panels::render_orders(orders, books.orders);
  const bool kill = svc->engine().kill_switch_active();
  page_panels::set_kill(settings, kill);
  const engine::GlobalSettings now = svc->global_settings();
  const engine::Json form = now.to_dict();
  // The form is reloaded only when the stored settings differ from those last loaded; reloading on
  // each refresh would overwrite what the trader is typing. The kill switch is set above on every
  // pass, whatever the form does.
  if (!settings_seed || *settings_seed != form) {
    settings_seed = form;
    page_panels::load_settings(settings, now, kill);
  }
  // Raises the rows version, so the next chain repaint works out its held markers again.
  refresh_held(adjustment);
  repaint_entries();
}

void WendrelPage::refresh_margin() {
  if (shut_down_) return;
  // Any book but the live one shows no margin, and the broker is not asked.
  if (svc->mode() != "live") {
    page_panels::set_margin(entries, std::nullopt);
    return;
  }
  if (margin_running_) return;  // one poll at a time: a slow broker never piles them up
  // Both callbacks below must clear this flag; a path that left it set would stop the margin polls
  // for good.
  margin_running_ = true;
  ++margin_polls_;
  // The work holds its own share of the service and not the page, so the service outlives the
  // call. The age limit is passed in seconds.
  _call([s = svc_owner] { return s->rows().margin_figures(MARGIN_MAX_AGE_MS / 1000.0); },
        [this](std::vector<runtime::FigureItem> figures) {
          margin_running_ = false;
          // The trader may have switched books while the poll ran; live figures that arrive late
          // are then dropped.
          if (svc->mode() == "live") {
            page_panels::set_margin(entries, figures);
          } else {
            page_panels::set_margin(entries, std::nullopt);
          }
          // The mark is cleared before the new poll starts, so many requests during one poll lead
          // to a single further one.
          if (std::exchange(margin_again_, false)) refresh_margin();
        },
        [this](const QString&) {
          // A failed poll leaves the last figures standing and still honours a request made in the
          // meantime.
          margin_running_ = false;
          if (std::exchange(margin_again_, false)) refresh_margin();
        });
}

// Unlike a timer beat, which is dropped while a poll runs, this request is remembered: the running
// poll may have read the margin before the change that caused it.
void WendrelPage::request_margin_refresh() {
  if (shut_down_) return;
  if (margin_running_) {
    margin_again_ = true;
    return;
  }
  refresh_margin();
}

// ---- events, book, style -----------------------------------------------------------------------

void WendrelPage::on_changed(const QString& action, const QString& trade_id) {
  // Ticks come too often for a books read each; the timers pick up the new prices.
  if (action == QLatin1String("tick") || action == QLatin1String("staged")) return;
  // Only while in view, since show_view refreshes the automation page when it is opened.
  if (action == QLatin1String("automation") && current_view() == QLatin1String("automation"))
    page_panels::refresh_automation(automation);
  request_books_refresh();
  // A trade id means a leg was touched, which can move the margin; other changes wait for the
  // timer.
  if (!trade_id.isEmpty()) request_margin_refresh();
  // A rejection refreshes the books like any other change and is shown to the trader as well.
  if (action == QLatin1String("entry_rejected") || action == QLatin1String("underlying_rejected"))
    rejection_toast(trade_id.toStdString());
}

// The service decides which book is current and the switch only follows. Without the blocker,
// following it would emit the signal and set the mode again through on_book_chosen.
void WendrelPage::sync_mode() {
  const QString now = QString::fromStdString(svc->mode());
  if (mode->current_item() != now) {
    const QSignalBlocker quiet(mode);
    mode->set_current_item(now);
  }
}

void WendrelPage::on_book_chosen(const QString& key) {
  svc->set_mode(key.toStdString());
  // Should the service keep another book than the one clicked, this puts the switch back to what
  // it holds.
  sync_mode();
  refresh_books();
  // Leaving the live book clears the margin here at once, without waiting for the timer.
  refresh_margin();
}

void WendrelPage::_style() {
  // The selectors go by object name, so the border and background stay off other frames inside the
  // header.
  header->setStyleSheet(
      QStringLiteral("QFrame#wendrelHeader { background: %1; border: 1px solid %2; border-radius: 8px; }"
                     "QFrame#wendrelWatch { background: %3; border: 1px solid %2; border-radius: 6px; }")
          .arg(theme::SURFACE, theme::BORDER, theme::SURFACE_2));
  theme_btn->setIcon(kit::icon(kit::Icon::contrast));
  shell_btn->setIcon(kit::icon(kit::Icon::home));
  menu_btn->setIcon(kit::icon(kit::Icon::menu));
  // Left to the palette, a raised button under the mouse is the shell's light panel over this header.
  const QString tool_sheet =
      QStringLiteral(
          "QToolButton { background: transparent; border: none; border-radius: 4px; padding: 3px; }"
          "QToolButton:hover { background: %1; } QToolButton:pressed { background: %2; }")
          .arg(theme::SURFACE_2, theme::BORDER);
  theme_btn->setStyleSheet(tool_sheet);
  shell_btn->setStyleSheet(tool_sheet);
  // The flat menu button draws its text, and its panel while pressed, from its palette, which is the
  // application's (the shell's light one): it takes the theme's colours here.
  QPalette menu_colours = menu_btn->palette();
  menu_colours.setColor(QPalette::ButtonText, QColor(theme::TEXT));
  menu_colours.setColor(QPalette::WindowText, QColor(theme::TEXT));
  menu_colours.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(theme::MUTED));
  menu_colours.setColor(QPalette::Button, QColor(theme::SURFACE_2));  // the panel while its list is open
  // The palette above is a changed copy, so the roles not named there keep their colours.
  menu_btn->setPalette(menu_colours);
  page_panels::restyle(*this);
  // Comes after the restyling, so the switch still shows the service's book whatever that did.
  sync_mode();
  // The chain's and the watch's texts carry the theme's colours: draw them again now rather than
  // at the next tick, which a quiet market may not send.
  if (!shut_down_) repaint_chain(true);
}

}  // namespace velmora::ui::wendrel
