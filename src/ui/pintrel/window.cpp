/*
 * Builds the scalper's window and runs it from opening to close. The ticket, chain, settings and
 * logs pages share one stack, while the book lives in a holder window made on first use. open()
 * loads the pages, then holds the window back until a spot price is there or the wait runs out. A
 * timer refreshes the chain while it is in front and the book while its holder is open. Tabs and
 * the Settings and Logs buttons switch pages under routing_, which stops the strip's own signal
 * from routing again. closeEvent() asks first, then shuts the pages down under one time budget.
 */
#include "ui/pintrel/window.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/ledger.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_market.h"
#include "shell/signal_bus.h"
#include "ui/kit/icons.h"
#include "ui/kit/kit_theme.h"
#include "ui/kit/notices.h"
#include "ui/leg_notices.h"
#include "ui/main_window.h"
#include "ui/pintrel/book_panel.h"
#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/logs_panel.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/pintrel/settings_panel.h"
#include "ui/pintrel/sounds.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/analytics_view.h"
#include "ui/wendrel/service_sources.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMetaMethod>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <numeric>

namespace velmora::ui::pintrel {

namespace {

const QString HOME = QStringLiteral("home");
const QString CHAIN = QStringLiteral("chain");
// Has a tab on the strip but no entry in panels_, so show_route() handles it apart and opens a
// window.
const QString BOOK = QStringLiteral("book");
const QString SETTINGS = QStringLiteral("settings");
const QString LOGS = QStringLiteral("logs");

// Milliseconds since the first call, not a wall time, so a change of the system clock cannot
// stretch or cut the wait in prime_check().
qint64 monotonic_ms() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return clock.elapsed();
}

// The TradeBook holder: closing it in any way only tells the window, which keeps it for reuse.
class BookHolder : public QWidget {
 public:
  // Runs before the close is accepted; open_book_window() sets it to clear book_window_, which
  // ends the book's refresh in tick().
  std::function<void()> on_close;

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (on_close) on_close();
    event->accept();
  }
};

// No tab selected at all: an exclusive group never lets its last button go, so it lets go for the
// moment of the clearing.
void clear_strip(kit::SegmentedWidget* strip, const QStringList& keys) {
  QButtonGroup* group = nullptr;
  for (const auto& key : keys)
    if (auto* b = strip->item(key); b && b->group()) group = b->group();
  if (!group) return;
  group->setExclusive(false);
  for (auto* b : group->buttons()) b->setChecked(false);
  group->setExclusive(true);
  strip->update();
}

}  // namespace

// ---- PageButton -------------------------------------------------------------------------------

PageButton::PageButton(kit::Icon icon, QWidget* parent) : kit::TransparentToolButton(parent) { set_icon(icon); }

void PageButton::set_active(bool active) {
  if (active_ == active) return;
  active_ = active;
  update();
}

// The active mark is painted first so the icon lands on top of it, and the painter's scope ends
// before the base class paints. The accent bar is centred at the bottom: on a 32 by 32 button it
// spans x 8 to 24 and y 28.5 to 31.5.
void PageButton::paintEvent(QPaintEvent* event) {
  if (active_) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(theme::is_dark() ? QColor(255, 255, 255, 15) : QColor(0, 0, 0, 12));
    p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 5, 5);
    p.setBrush(kit::theme().accent());
    p.drawRoundedRect(QRectF(width() / 2.0 - 8, height() - 3.5, 16, 3), 1.5, 1.5);
  }
  kit::TransparentToolButton::paintEvent(event);
}

// ---- construction -----------------------------------------------------------------------------

PintrelWindow::PintrelWindow(std::shared_ptr<runtime::PintrelService> service, ScalperDashboard* ticket,
                             QWidget* parent)
    : QWidget(parent), svc_(std::move(service)), ask_(&wendrel::ask_in_window) {
  setObjectName(QStringLiteral("pintrel_window"));
  setWindowFlag(Qt::Window);
  setWindowTitle(QStringLiteral("Pintrel ") + QString::fromUtf8(APP_VERSION));
  const QString icon = QString::fromStdString((base::resource_dir() / "images" / "pn_icon.png").string());
  if (QFile::exists(icon)) setWindowIcon(QIcon(icon));
  fit_to_screen(this, QSize(DESIGNED_SIZE.width() / 2, DESIGNED_SIZE.height()), QSize(0, 0));
  // No floor is given: the ticket's own (its layout's minimum) is the smallest size with every order
  // button whole and apart, and the window keeps to it.
  hold_minimum_size(this);

  // Pages: the ticket's sound player is shared by the chain and the book.
  dashboard = ticket ? ticket : new ScalperDashboard(svc_);
  const std::shared_ptr<Sounds> sounds = dashboard->sounds();
  // The lambda owns a share of the player, so the chain and the book can use it whatever order the
  // pages are destroyed in; a null player means silence.
  auto play = [sounds](const QString& event) {
    if (sounds) sounds->play(event.toStdString());
  };
  chain = new ChainPanel(svc_, play);
  chain->setObjectName(CHAIN);
  // Asks the ticket for its form at the moment of use. The guarded pointer turns a destroyed
  // ticket into an empty answer.
  chain->form_provider = [d = QPointer<ScalperDashboard>(dashboard)]() -> std::optional<runtime::ScalpForm> {
    if (!d) return std::nullopt;
    return d->form();
  };
  book = new BookPanel(svc_, play);
  settings = new SettingsPanel(svc_);
  settings->setObjectName(SETTINGS);
  logs = new ScalperLogsPage(svc_);
  connect(chain, &ChainPanel::failed, this, &PintrelWindow::say);
  connect(chain, &ChainPanel::acted, this, &PintrelWindow::say);
  connect(book, &BookPanel::failed, this, &PintrelWindow::say);
  connect(book, &BookPanel::acted, this, &PintrelWindow::say);
  connect(settings, &SettingsPanel::failed, this, &PintrelWindow::say);
  connect(settings, &SettingsPanel::changed, this, &PintrelWindow::settings_changed);
  // After the ticket's own handler: the chain reads the chain the ticket has just selected.
  connect(dashboard->ui().symbol, &QComboBox::currentTextChanged, this, [this] { chain_follows_symbol(); });

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(5, 5, 5, 3);
  column->setSpacing(3);
  auto* header = new QHBoxLayout;
  header->setContentsMargins(0, 0, 0, 0);
  build_header(header);
  column->addLayout(header);
  stack = new QStackedWidget(this);
  // The window's notices have their own place, under the pages and over none of their inputs: an
  // alarm coming moves nothing on the ticket, where the pointer rests.
  column->addWidget(new kit::NoticeHost(stack, this));

  stack->addWidget(settings);
  dashboard->setObjectName(HOME);
  stack->addWidget(dashboard);
  stack->addWidget(chain);
  stack->addWidget(logs);
  // The same four pages as the stack: current_route() and restore_tab() find the shown page's key
  // here, so a page added to the stack needs an entry too.
  panels_ = {{SETTINGS, settings}, {HOME, dashboard}, {CHAIN, chain}, {LOGS, logs}};
  stack->setCurrentWidget(dashboard);
  // Selected before the connection below is made, so setting up the first tab does not run
  // show_route().
  pivot->set_current_item(HOME);
  connect(pivot, &kit::SegmentedWidget::current_item_changed, this, &PintrelWindow::show_route);

  timer_ = new QTimer(this);
  timer_->setInterval(TICK_MS);
  connect(timer_, &QTimer::timeout, this, &PintrelWindow::tick);

  // One binding owns Esc in this window: two would be ambiguous and Qt fires neither. The ticket's
  // own Esc action (its key map's "close") is taken over so it closes an open dialog first.
  if (auto* ticket_esc = dashboard->findChild<QAction*>(QStringLiteral("shortcut_close"))) {
    // Removes every receiver of the action, leaving escape() as its one handler.
    QObject::disconnect(ticket_esc, &QAction::triggered, nullptr, nullptr);
    connect(ticket_esc, &QAction::triggered, this, &PintrelWindow::escape);
  } else {
    auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    esc->setContext(Qt::WindowShortcut);
    connect(esc, &QShortcut::activated, this, &PintrelWindow::escape);
  }

  refresh_mode_chip();
  // This link and theme_link_ are kept so closeEvent() can cut them while the service and the
  // theme bus live on.
  chip_link_ = connect(svc_.get(), &runtime::PintrelService::changed, this, [this] { refresh_mode_chip(); });
  leg_notices_ = new LegNotices(
      svc_,
      [this](const QString& level, const QString& title, const QString& text) {
        return show_notice(level, title, text);
      },
      this);
  setAutoFillBackground(true);
  style();
  theme_link_ = connect(&theme::bus(), &theme::ThemeBus::changed, this, &PintrelWindow::restyle);
}

PintrelWindow::~PintrelWindow() {
  // The ticket's symbol box feeds the chain through this window: cut before the pages go.
  if (dashboard) QObject::disconnect(dashboard->ui().symbol, nullptr, this, nullptr);
  // Still set only when the window goes without a completed close, which would have cleared it.
  if (book_holder_) delete book_holder_.data();  // top-level without a parent
}

void PintrelWindow::build_header(QHBoxLayout* row) {
  pivot = new kit::SegmentedWidget(this);
  pivot->add_item(HOME, QStringLiteral("Home"));
  pivot->add_item(CHAIN, QStringLiteral("Option Chain"));
  pivot->add_item(BOOK, QStringLiteral("TradeBook"));
  row->addWidget(pivot);
  row->addStretch(1);

  mode_chip = new QLabel(this);
  mode_chip->setObjectName(QStringLiteral("scalperModeChip"));
  mode_chip->setToolTip(QStringLiteral("Which book a click trades. Change it in Settings."));
  row->addWidget(mode_chip);
  row->addSpacing(8);

  settings_btn = new PageButton(kit::Icon::gear, this);
  settings_btn->setToolTip(QStringLiteral("Settings"));
  connect(settings_btn, &QAbstractButton::clicked, this, &PintrelWindow::show_settings);
  row->addWidget(settings_btn);

  analytics_btn = new kit::TransparentToolButton(this);
  analytics_btn->set_icon(kit::Icon::pie_chart);
  analytics_btn->setToolTip(QStringLiteral("Analytics \u2014 P&L, win rate, equity curve and trade history"));
  connect(analytics_btn, &QAbstractButton::clicked, this, &PintrelWindow::open_analytics_window);
  row->addWidget(analytics_btn);

  logs_btn = new PageButton(kit::Icon::document, this);
  logs_btn->setToolTip(QStringLiteral("Activity Logs \u2014 today's orders, fills, risk events and broker state"));
  connect(logs_btn, &QAbstractButton::clicked, this, &PintrelWindow::show_logs);
  row->addWidget(logs_btn);

  home_btn = new kit::TransparentToolButton(this);
  home_btn->set_icon(kit::Icon::home);
  home_btn->setToolTip(QStringLiteral("Bring the Velmora window back to the front"));
  connect(home_btn, &QAbstractButton::clicked, this, &PintrelWindow::show_shell);
  row->addWidget(home_btn);
}

// ---- lifecycle --------------------------------------------------------------------------------

void PintrelWindow::open(std::function<void()> on_shown, int wait_ms) {
  // start() runs first, so the pages load and the timer ticks while the window is still hidden. A
  // negative wait counts as zero, and then the first check shows the window with or without a
  // price.
  start();
  prime_check(std::move(on_shown), now_ms() + std::max(0, wait_ms));
}

qint64 PintrelWindow::now_ms() const { return now_ms_ ? now_ms_() : monotonic_ms(); }

void PintrelWindow::prime_check(std::function<void()> on_shown, qint64 deadline_ms) {
  // Ends the polling when the window was closed or shown in between; reveal() would otherwise run
  // on_shown a second time.
  if (close_.closed || shown_) return;
  bool priced = true;
  try {
    priced = svc_->market().spot().has_value();
  } catch (...) {
    priced = true;  // a failing read must not keep the window hidden
  }
  // With a wait of 500 ms and no price, checks repeat every PRIME_POLL_MS, and the first one at or
  // past 500 ms reveals the window unpriced.
  if (priced || now_ms() >= deadline_ms) {
    reveal(on_shown);
    return;
  }
  QTimer::singleShot(PRIME_POLL_MS, this,
                     [this, on_shown = std::move(on_shown), deadline_ms] { prime_check(on_shown, deadline_ms); });
}

void PintrelWindow::reveal(const std::function<void()>& on_shown) {
  // Set before on_shown runs, so a failing callback leaves the window marked as shown.
  shown_ = true;
  show();
  raise();
  activateWindow();
  if (!on_shown) return;
  try {
    on_shown();
  } catch (const std::exception& e) {
    VL_ERROR_TRACE("ui", e.what(), "pintrel: the open callback failed");
  } catch (...) {
    VL_ERROR("ui", "pintrel: the open callback failed");
  }
}

// Paints at once instead of waiting for the event loop, which start() holds up between its loading
// steps. A window still hidden, as during open(), skips it.
void PintrelWindow::repaint_now() {
  if (isVisible()) repaint();
}

void PintrelWindow::start() {
  load_chain();
  repaint_now();
  settings->load();
  repaint_now();
  dashboard->start();
  repaint_now();
  timer_->start(TICK_MS);
  started_ = true;
  if (leg_notices_) leg_notices_->start();
}

void PintrelWindow::stop() {
  timer_->stop();
  started_ = false;
  dashboard->stop();
  logs->shutdown();
}

void PintrelWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Only the first show fits the window, so a size the user has set since survives hiding and
  // showing again.
  if (!fitted_) {
    fitted_ = true;
    fit_to_content(false);
  }
}

// ---- the tick and the chain -------------------------------------------------------------------

void PintrelWindow::tick() {
  ++ticks_;
  // The chain page is fed only while it is in front; switching to it calls chain_follows_symbol(),
  // so it does not open on an earlier symbol's strikes.
  if (stack->currentWidget() == chain) {
    chain->set_chain(svc_->chain_strikes(), svc_->market().spot());
    chain->_show_amount();
    chain->refresh();
  }
  // Set only while the TradeBook window is open: closing it clears the pointer and the book rests.
  if (book_window_) book->refresh();
}

void PintrelWindow::chain_follows_symbol() {
  if (stack->currentWidget() == chain) chain->set_chain(svc_->chain_strikes(), svc_->market().spot(), true);
}

void PintrelWindow::load_chain() {
  // The ticket goes first, as the chain page then reads the service's strikes for the symbol the
  // ticket has selected.
  dashboard->_load_chain(dashboard->ui().symbol->currentText());
  chain_follows_symbol();
}

void PintrelWindow::settings_changed(const QString& what) {
  // A new segment reloads the symbol list before the chain, which is loaded for the symbol chosen
  // there. The words mode, terminal_mode and accounts reload nothing here; the mode chip follows
  // the service's own signal.
  if (what == QLatin1String("segment")) dashboard->reload_symbols();
  if (what == QLatin1String("segment") || what == QLatin1String("strike_view") ||
      what == QLatin1String("expiry_scope") || what == QLatin1String("underlying_reference")) {
    dashboard->load_defaults();
    load_chain();
  }
}

void PintrelWindow::say(const QString& text) {
  if (!close_.closed) dashboard->_say(text);
}

// Shows a bar and repeats its text through the ticket's _say(). success and info leave after
// NOTICE_MS; any other level is treated as an error, stays until closed and sounds the alert.
// Returns null once the window has closed, so a caller must allow for no bar.
kit::InfoBar* PintrelWindow::show_notice(const QString& level, const QString& title, const QString& message) {
  if (close_.closed) return nullptr;
  const bool good = level == QLatin1String("success") || level == QLatin1String("info");
  const kit::InfoLevel shown = level == QLatin1String("success") ? kit::InfoLevel::success
                               : level == QLatin1String("info")  ? kit::InfoLevel::information
                                                                 : kit::InfoLevel::error;
  // The engine names legs by the broker's symbols: shown as the books name them.
  const QString text =
      message.isEmpty() ? message : wendrel::named_legs(message, svc_->ledger().open_trades(svc_->app_type()));
  // Kept on screen until closed: the trader has to act on these.
  kit::InfoBar* bar = kit::InfoBar::show_on(this, shown, title, text, good ? NOTICE_MS : kit::InfoBar::STICKY);
  notices_shown_ << title + QStringLiteral(": ") + text;
  if (!good) {
    if (const auto& sounds = dashboard->sounds()) sounds->play("alert");
  }
  dashboard->_say(title + QStringLiteral(": ") + text);
  return bar;
}

// ---- routing ----------------------------------------------------------------------------------

QString PintrelWindow::current_route() const {
  for (const auto& [key, page] : panels_)
    if (page == stack->currentWidget()) return key;
  return HOME;
}

void PintrelWindow::show_route(const QString& key) {
  // Lighting a tab moves the strip, which reports a change from inside the route.
  if (routing_) return;
  routing_ = true;
  // Clears the flag on each way out, including the early returns for the book and for an unknown
  // key.
  const struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{routing_};
  // The stack stays on its page; only the strip's mark has moved to TradeBook, and restore_tab()
  // puts it back on a later turn of the event loop.
  if (key == BOOK) {
    open_book_window(true);
    // After the strip has finished its own notification.
    QTimer::singleShot(0, this, [this] { restore_tab(); });
    return;
  }
  const auto it = panels_.find(key);
  if (it == panels_.end()) return;
  stack->setCurrentWidget(it->second);
  light(key);
  if (key == CHAIN) {
    chain_follows_symbol();
    // Deferred to the event loop so the centring runs after this switch has finished; dropped if
    // the chain page is gone by then.
    QTimer::singleShot(0, chain, [c = chain] { c->_centre_on_atm(true, true); });
  }
}

// Marks the route on the strip or on a header button, never both: for Settings and Logs the strip
// is cleared. Callers hold routing_ true, since moving the strip makes it report a change that
// would route again.
void PintrelWindow::light(const QString& key) {
  if (key == HOME || key == CHAIN || key == BOOK) {
    pivot->set_current_item(key);
  } else if (!pivot->current_item().isEmpty()) {
    clear_strip(pivot, {HOME, CHAIN, BOOK});
  }
  settings_btn->set_active(key == SETTINGS);
  logs_btn->set_active(key == LOGS);
}

void PintrelWindow::restore_tab() {
  if (close_.closed) return;
  // The earlier value is put back at the end, so a call made inside another route does not drop
  // that route's guard.
  const bool was = std::exchange(routing_, true);
  QString key;
  // With Settings in front, a click on TradeBook lights that tab; the loop finds SETTINGS, so
  // light() clears the strip and marks the gear again.
  for (const auto& [k, page] : panels_)
    if (page == stack->currentWidget()) key = k;
  if (key.isEmpty()) key = pivot->current_item();
  if (key.isEmpty() || key == BOOK) key = HOME;
  light(key);
  routing_ = was;
}

void PintrelWindow::show_settings() {
  const bool was = std::exchange(routing_, true);
  stack->setCurrentWidget(settings);
  light(SETTINGS);
  routing_ = was;
}

void PintrelWindow::show_logs() {
  const bool was = std::exchange(routing_, true);
  logs->on_show();
  stack->setCurrentWidget(logs);
  light(LOGS);
  routing_ = was;
}

// ---- holders ----------------------------------------------------------------------------------

void PintrelWindow::style_book_holder() {
  if (book_holder_)
    book_holder_->setStyleSheet(QStringLiteral("QWidget#pintrel_book { background: %1; }").arg(theme::BG));
}

// The holder is built once and kept: closing it hides it with the book inside, and the next call
// uses the same one. With show false it is not raised, yet book_window_ is set and tick()
// refreshes the book.
void PintrelWindow::open_book_window(bool show) {
  if (close_.closed) return;
  if (!book_holder_) {
    auto* holder = new BookHolder;
    holder->setAttribute(Qt::WA_StyledBackground);
    holder->setObjectName(QStringLiteral("pintrel_book"));
    holder->setWindowTitle(QStringLiteral("Pintrel - TradeBook"));
    holder->on_close = [this] { book_window_.clear(); };
    auto* lay = new QVBoxLayout(holder);
    lay->setContentsMargins(4, 4, 4, 4);
    // Under the book, and folded away while it holds no notice: one coming takes room from the
    // table's last rows and moves neither the header's buttons nor the rows above.
    auto* notices = new kit::NoticeArea(holder);
    notices->set_folds_when_empty(true);
    lay->addWidget(notices);
    book_holder_ = holder;
    style_book_holder();
    // The holder has no parent, so restyle() does not find it among the window's children; it
    // listens to the theme itself.
    connect(&theme::bus(), &theme::ThemeBus::changed, holder, [this] { style_book_holder(); });
    const int columns = std::accumulate(BookPanel::WIDTHS.begin(), BookPanel::WIDTHS.end(), 0);
    // Room for all columns, the row header and 56 px more, cut to the screen less 60: at most 1306
    // on a screen 1366 wide. The minimum set below still wins over that cut, as resize() takes the
    // largest of the three widths.
    int wanted = columns + book->table->verticalHeader()->width() + 56;
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) wanted = std::min(wanted, screen->availableGeometry().width() - 60);
    // Never narrower than a row's name and its order buttons together: the columns up to the tick box.
    QHeaderView* head = book->table->horizontalHeader();
    // Walks the columns by their place on screen, not their model index, so a column moved before
    // the tick box is counted.
    int named = 0;
    for (int v = 0; v <= head->visualIndex(BookPanel::TICK_COLUMN); ++v)
      named += book->table->columnWidth(head->logicalIndex(v));
    holder->setMinimumWidth(named + book->table->verticalScrollBar()->sizeHint().width() + 56);
    holder->resize(std::max({BOOK_MIN_W, wanted, holder->minimumWidth()}), BOOK_H);
    hold_minimum_size(holder);
  }
  QWidget* holder = book_holder_;
  // A window already open keeps the place the user gave it; one opened again after a close is
  // centred anew.
  const bool afresh = !book_window_ && !holder->isVisible();
  if (book->parentWidget() != holder) static_cast<QVBoxLayout*>(holder->layout())->insertWidget(0, book);
  // Qt hides a widget that is moved to a new parent, so it has to be shown again.
  book->show();
  if (afresh) {
    const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
      const QRect area = screen->availableGeometry();
      holder->move(area.center().x() - holder->width() / 2, area.center().y() - holder->height() / 2);
    }
  }
  unminimise(holder);
  if (show) raise_window(holder);
  book_window_ = holder;
}

void PintrelWindow::close_book_window() {
  if (book_window_) book_window_->close();
}

void PintrelWindow::open_analytics_window() {
  if (close_.closed) return;
  if (!analytics_holder_) {
    // Unlike the TradeBook holder this is a child of the window, so it is destroyed with it and
    // restyle() reaches the widgets inside.
    auto* holder = new QWidget(this, Qt::Window);
    holder->setObjectName(QStringLiteral("pintrel_analytics"));
    holder->setWindowTitle(QStringLiteral("Pintrel - Analytics"));
    auto* lay = new QVBoxLayout(holder);
    lay->setContentsMargins(4, 4, 4, 4);
    analytics = new wendrel::AnalyticsView(std::make_shared<wendrel::ServiceAnalyticsSource>(svc_), holder);
    lay->addWidget(analytics);
    holder->resize(1080, 640);
    analytics_holder_ = holder;
  }
  if (analytics) analytics->on_show();
  raise_window(analytics_holder_);
}

void PintrelWindow::show_shell() {
  // The shell is found by type among the application's top-level windows; when none is left, a
  // signal on the bus asks for one.
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* main = qobject_cast<MainWindow*>(w)) {
      main->showNormal();
      main->raise();
      main->activateWindow();
      return;
    }
  }
  VL_INFO("ui", "pintrel: the shell window was gone, asking for it back");
  Q_EMIT shell::signal_bus().shell_requested();
}

void PintrelWindow::fit_to_content(bool keep_height) {
  if (!stack->currentWidget()) return;
  // The ticket alone sizes the window; the other pages live inside its width and scroll.
  for (int i = 0; i < stack->count(); ++i) {
    QWidget* page = stack->widget(i);
    if (page == dashboard) {
      page->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    } else {
      // Ignored takes these pages' size hints out of the stack's own, so a wide page cannot push
      // the window wider than the ticket.
      page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
  }
  dashboard->adjustSize();
  stack->updateGeometry();
  if (layout()) layout()->activate();
  // The numbers below repeat the column's margins and spacing: 5 + 5 at the sides, then 5 above, 3
  // under the header and 3 at the bottom. They must change together with the constructor. A 400 by
  // 600 ticket with a 30 px strip needs 410 by 641 plus NoticeArea::HEIGHT.
  const QSize want = dashboard->sizeHint();
  const int w = want.width() + 5 + 5;
  // The alarms take their room from the ticket's lowest strip where the screen has none to give: the
  // window never grows past its screen for them.
  const int needed = want.height() + 5 + 3 + pivot->sizeHint().height() + 3 + kit::NoticeArea::HEIGHT;
  // keep_height never shrinks the window: 900 high with 700 needed stays 900, while 600 grows to
  // 700.
  const int h = keep_height && height() > 1 ? std::max(height(), needed) : needed;
  QSize size(std::max(w, minimumWidth()), h);
  // The minimum is applied last, so it wins when the screen has less room than that.
  if (const auto room = available_size(this)) size = size.boundedTo(*room).expandedTo(minimumSize());
  resize(size);
}

void PintrelWindow::refresh_mode_chip() {
  if (close_.closed) return;
  const bool live = svc_->mode() == "live";
  mode_chip->setText(live ? QStringLiteral("LIVE") : QStringLiteral("Forward Testing"));
  mode_chip->setStyleSheet(
      QStringLiteral("QLabel#scalperModeChip { color: #ffffff; background: %1; border-radius: 9px; padding: 2px 10px;"
                     " font-size: 12px; font-weight: 700; }")
          .arg(live ? theme::RED : theme::AMBER));
}

// ---- theme ------------------------------------------------------------------------------------

void PintrelWindow::style() {
  QPalette p = palette();
  p.setColor(QPalette::Window, QColor(theme::BG));
  setPalette(p);
}

void PintrelWindow::restyle() {
  if (close_.closed) return;
  style();
  refresh_mode_chip();
  // Pages that follow the theme themselves are marked and skipped: each widget restyles once.
  const QList<QPointer<QWidget>> all = [this] {
    QList<QPointer<QWidget>> out;
    // Guarded pointers, since a page's _style() may destroy widgets still waiting in this list.
    for (QWidget* w : findChildren<QWidget*>()) out << w;
    return out;
  }();
  for (const auto& w : all) {
    if (!w || w->property("vl_restyles_itself").toBool()) continue;
    const QMetaObject* meta = w->metaObject();
    // Only a _style() known to Qt's meta-object is called, such as the Q_INVOKABLE one in
    // SettingsPanel; a plain method of that name is passed over silently.
    if (meta->indexOfMethod("_style()") < 0) continue;
    QMetaObject::invokeMethod(w.data(), "_style", Qt::DirectConnection);
  }
}

// ---- Esc and closing --------------------------------------------------------------------------

QWidget* PintrelWindow::open_dialog() const {
  QWidget* found = nullptr;
  // Looks for windows owned by the book's widgets. The active one wins at once; with none active
  // the last visible one found is taken.
  for (QWidget* w : book->findChildren<QWidget*>()) {
    if (!w->isWindow() || !w->isVisible()) continue;
    if (w->isActiveWindow()) return w;
    found = w;
  }
  return found;
}

void PintrelWindow::escape() {
  // One press closes one thing: the dialog if one is open, otherwise the whole window, which goes
  // through closeEvent() and its question.
  if (QWidget* dialog = open_dialog()) {
    dialog->close();
    return;
  }
  close();
}

bool PintrelWindow::has_open_legs() const {
  return !svc_->ledger().open_trades(runtime::PintrelService::APP_TYPE).empty();
}

bool PintrelWindow::has_working_orders() const {
  engine::Ledger::TradeQuery q;
  q.app_type = runtime::PintrelService::APP_TYPE;
  return !svc_->ledger().trades_with_working_orders(q).empty();
}

QStringList PintrelWindow::resting_entries() const { return ui::resting_entries(*svc_); }

bool PintrelWindow::calls_in_flight() const {
  const ScalpPanel* popout = dashboard->scalp_panel();
  // Each part counts its own calls, and one still out anywhere is enough. A new page that sends
  // calls has to be added here, or closeEvent() would not count them as placing. The popped-out
  // panel and the strips may be absent, so each is tested before it is asked.
  return dashboard->calls_in_flight() > 0 || chain->running() > 0 || book->running() > 0 ||
         settings->terminal_running() || (popout && popout->calls_in_flight() > 0) ||
         (chain->strip && chain->strip->in_flight() > 0) ||
         (dashboard->recent_strip() && dashboard->recent_strip()->in_flight() > 0) ||
         (popout && popout->strip() && popout->strip()->in_flight() > 0);
}

void PintrelWindow::close_without_asking() {
  close_.force = true;
  close();
}

// The entries waiting at a broker are named whatever else is asked about: once the window is gone
// nothing follows them, and a fill opens a position no rule watches. A position that differs at a
// broker is named too: it stays there after the window is gone.
void PintrelWindow::closeEvent(QCloseEvent* event) {
  // Picks one reason in this order: calls in flight, open legs, working orders; once one holds,
  // the later checks are skipped. With position differences alone the reason is empty but a
  // question is still built. Nothing to report gives an empty text.
  const auto question = [this] {
    const bool placing = calls_in_flight();
    const bool open = !placing && has_open_legs();
    const bool working = !placing && !open && has_working_orders();
    const QStringList differs = position_differences(*svc_);
    if (!placing && !open && !working && differs.isEmpty()) return QString();
    return close_question(placing   ? CLOSE_WHILE_PLACING_TEXT
                          : open    ? CLOSE_WITH_OPEN_TEXT
                          : working ? CLOSE_WITH_WORKING_TEXT
                                    : QString(),
                          resting_entries(), differs);
  };
  // Nothing below may run before this returns true, since those steps shut the pages down and cut
  // the window's links.
  if (!close_tool_window(*this, *event, close_, "pintrel", CLOSE_WITH_OPEN_TITLE, question, ask_, [this] { stop(); }))
    return;
  // The pages' workers share one budget; answers after it are dropped by the pages.
  const QDeadlineTimer budget(SHUTDOWN_WAIT_MS);
  // Time left for the next page, never below zero: of a 3000 ms budget, a book that takes 2000
  // leaves the chain at most 1000 and settings what remains after that.
  auto left = [&budget] { return static_cast<int>(std::max<qint64>(0, budget.remainingTime())); };
  book->shutdown(left());
  chain->shutdown(left());
  settings->shutdown(left());
  if (analytics) analytics->shutdown();
  disconnect(theme_link_);
  disconnect(chip_link_);
  // No notice comes after the close.
  delete std::exchange(leg_notices_, nullptr);
  // Dialogs opened from the book are windows of their own and would otherwise stay on screen.
  for (QWidget* w : book->findChildren<QWidget*>())
    if (w->isWindow()) w->close();
  close_book_window();
  if (book_holder_) {
    // The book moves back under this window before the holder is deleted; as the holder's child it
    // would be destroyed along with it, leaving the book pointer dangling.
    book->setParent(this);
    book->hide();
    book_holder_->deleteLater();
    book_holder_.clear();
  }
  if (analytics_holder_) analytics_holder_->hide();
  // Emitted last, after the waits for the workers and with the extra windows off the screen.
  Q_EMIT closed();
}

}  // namespace velmora::ui::pintrel
