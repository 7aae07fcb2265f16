// The 200 ms read-out: strike title, symbol caption, index bar, scalping-grid heads, the running
// leg's entry, last price and P&L, and the status line with its feed and internet dots.

#include "ui/pintrel/dashboard_impl.h"

#include "base/log.h"
#include "engine/runtime_engine.h"
#include "marketdata/feed_service.h"
#include "marketdata/option_chain.h"
#include "platform_api/desktop.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QDateTime>
#include <QFontMetrics>
#include <QTime>

#include <chrono>

namespace velmora::ui::pintrel {

namespace {

constexpr int IST_OFFSET_S = 5 * 3600 + 30 * 60;

QString shown_tag(const std::string& code) {
  if (code == "SPOT") return {};
  if (code == "CURRENT") return QStringLiteral("FUT");
  if (code == "NEXT") return QStringLiteral("FUT2");
  if (code == "FAR") return QStringLiteral("FUT3");
  return qs(code);
}

QString dot(std::optional<bool> state, const QString& label) {
  const QString colour = !state ? theme::AMBER : *state ? theme::GREEN : theme::RED;
  return QStringLiteral("<span style=\"color:%1;font-size:14px\">\u25CF</span> <span style=\"color:%2\">%3</span>")
      .arg(colour, theme::MUTED, label);
}

// The sign-in's platform client (the one a Connect asks too): down after a call that got no reply,
// up after any reply. Without a client nothing says the line is down.
bool platform_online(const runtime::ToolContext& context) {
  return !context.connect.client || context.connect.client->online();
}

// Whether the feed should be ticking now: in the equity session every feed should, in the
// commodity session's evening only one that carries an MCX instrument.
bool feed_expects_ticks(const marketdata::FeedService& feed, const engine::RuntimeEngine& engine) {
  if (engine.in_market_session("NSE")) return true;
  if (!engine.in_market_session("MCX")) return false;
  for (const auto& key : feed.subscribed())
    if (key.first == "MCX") return true;
  return false;
}

// A feed gives prices while its last tick is fresh. A connection that stays up but has fallen
// silent through market hours gives none, so the connected flag alone counts only while the
// market is shut and no tick is due.
bool feed_alive(const marketdata::FeedService* feed, double now_s, const engine::RuntimeEngine& engine) {
  if (!feed) return false;
  const double at = feed->last_tick_at();
  if (at > 0 && now_s - at <= marketdata::STALE_AFTER_S) return true;
  return feed->connected() && !feed_expects_ticks(*feed, engine);
}

}  // namespace

std::optional<engine::Trade> ScalperDashboard::_running_leg() {
  if (leg_dirty_) {
    running_ = svc_->most_recent_open();
    leg_dirty_ = false;
  }
  return running_;
}

void ScalperDashboard::refresh_prices() {
  auto& u = *ui_;
  _follow_the_money();
  _keep_armed();

  const QString text = _strike_ltp_text();
  _write(u.LTP, text);
  _render_strike_title(text);
  _refresh_symbol_caption();
  refresh_index_bar();
  _poll_platform();
  refresh_status();

  const std::pair<const char*, std::pair<QLabel*, QLabel*>> grid[] = {{"CE", {u.ce_box_check, u.ce_ltp}},
                                                                      {"PE", {u.pe_box_check, u.pe_ltp}}};
  for (const auto& [side, labels] : grid) {
    const auto contract = _grid_contract(side);
    QString head = QString::fromLatin1(side);
    if (contract && contract->strike != 0) head += QLatin1Char(' ') + QString::number(contract->strike, 'g', 6);
    _write(labels.first, head);
    _write(labels.second, QStringLiteral("(") + _quote(contract, false) + QStringLiteral(")"));
  }

  if (scalp_panel_ && scalp_panel_->isVisible()) scalp_panel_->refresh();
  const auto leg = _running_leg();
  if (strip_) strip_->refresh(leg);
  if (!leg) {
    _write(u.rt_en_price, QStringLiteral("Entry: --"));
    _write(u.rt_ltp, QStringLiteral("LTP: --"));
    _set_rt_pnl(std::nullopt);
    return;
  }
  // Plain numbers with a flag: the optional pair trips a false uninitialised-use warning at -O1.
  const auto read = svc_->rows().price_of(*leg);
  const double last = read.value_or(0.0);
  const double entry = leg->entry_price.value_or(0.0);
  std::optional<double> pnl;
  if (last > 0 && entry != 0) {
    pnl = (last - entry) * static_cast<double>(leg->open_quantity);
    if (leg->direction == "sell") pnl = -*pnl;
  }
  _write(u.rt_en_price, entry != 0 ? QStringLiteral("Entry: ") + QString::number(entry, 'f', 2) : QStringLiteral("Entry: --"));
  _write(u.rt_ltp, last > 0 ? QStringLiteral("LTP: ") + QString::number(last, 'f', 2) : QStringLiteral("LTP: --"));
  _set_rt_pnl(pnl);
  // With a position running the figures card moves with the same tick, so its Unrealized MTM and
  // the Recent Trade P&L never disagree for the card's slower period.
  refresh_figures();
}

void ScalperDashboard::_set_rt_pnl(std::optional<double> pnl) {
  auto* label = ui_->rt_pnl;
  const auto [text, colour] = pnl_text(pnl);
  _write(label, text);
  const QString sheet = QStringLiteral("color:%1;font-weight:700").arg(colour);
  if (label->styleSheet() != sheet) label->setStyleSheet(sheet);
  if (label->alignment() != Qt::AlignCenter) label->setAlignment(Qt::AlignCenter);
  if (label->minimumWidth() == 0)
    label->setMinimumWidth(QFontMetrics(label->font()).horizontalAdvance(QStringLiteral("PNL: -999,999.00")) + 8);
}

void ScalperDashboard::_refresh_symbol_caption() {
  const auto chain = svc_->market().chain();
  std::optional<std::string> symbol;
  if (chain) symbol = chain->underlying();
  const std::optional<double> price = symbol ? svc_->market().spot() : std::nullopt;
  std::string code = "SPOT";
  if (symbol) {
    try {
      code = svc_->underlying_reference(*symbol);
    } catch (const std::exception&) {
      code = "SPOT";
    }
  }
  QString tag = shown_tag(code);
  if (!tag.isEmpty()) tag += QLatin1Char(' ');
  QString caption = symbol_caption_;
  if (price || !tag.isEmpty())
    caption += QStringLiteral("   ") + tag + (price ? money(*price) : QStringLiteral("--"));
  _write(ui_->symbol_Label, caption);
}

void ScalperDashboard::refresh_index_bar() {
  const auto& tiles = INDEX_BAR();
  std::vector<std::string> symbols;
  for (const auto& [symbol, name] : tiles) symbols.push_back(ss(symbol));
  const auto watch = svc_->market().market_watch(symbols);

  // The ticket's own symbol when it is priced off a future.
  std::optional<std::string> own;
  QString own_tag;
  std::optional<double> own_price;
  if (const auto chain = svc_->market().chain()) {
    try {
      const std::string code = svc_->underlying_reference(chain->underlying());
      if (code != "SPOT") {
        own = chain->underlying();
        own_tag = shown_tag(code);
        own_price = svc_->market().spot();
      }
    } catch (const std::exception&) {
    }
  }

  QLabel* labels[] = {ui_->p01, ui_->p02, ui_->p03, ui_->p04};
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    const auto& [symbol, shown] = tiles[i];
    QString name = shown;
    std::optional<double> price;
    bool healthy = false;
    if (own && qs(*own) == symbol) {
      name += QLatin1Char(' ') + own_tag;
      price = own_price;
      healthy = price.has_value();
    } else if (const auto [tag, future] = svc_->index_reference(ss(symbol)); !tag.empty()) {
      name += QLatin1Char(' ') + qs(tag);
      price = future;
      healthy = price.has_value();
    } else {
      for (const auto& w : watch)
        if (qs(w.symbol) == symbol) {
          price = w.price;
          healthy = w.healthy;
        }
    }
    const QString colour = tick_colour_->colour(symbol, price, healthy);
    const QString figure = price ? money(*price) : QStringLiteral("--");
    const QString text = QStringLiteral("<div align=\"center\"><span style=\"color:%1\">%2</span>&nbsp;&nbsp;"
                                        "<span style=\"color:%3\">%4</span></div>")
                             .arg(theme::TEXT, name, price ? colour : theme::MUTED, figure);
    _write(labels[i], text);
    static const QString sheet = QStringLiteral("font-size:12px;font-weight:600");
    if (labels[i]->styleSheet() != sheet) labels[i]->setStyleSheet(sheet);
  }
}

std::pair<std::optional<bool>, QString> ScalperDashboard::_feed_state() const {
  const auto runtimes = svc_->engine().accounts();
  if (runtimes.empty()) return {false, QStringLiteral("No broker account is connected.")};
  std::vector<std::string> order = svc_->registered_keys();
  for (const auto& [key, rt] : runtimes)
    if (std::find(order.begin(), order.end(), key) == order.end()) order.push_back(key);
  std::vector<std::string> watched;
  for (const auto& key : svc_->saved_account_keys())
    if (runtimes.count(key)) watched.push_back(key);
  const bool all = watched.empty();
  const double now_s =
      std::chrono::duration<double>(svc_->engine().clock().time_since_epoch()).count();
  QStringList up, down, idle;
  for (const auto& key : order) {
    const auto& rt = runtimes.at(key);
    QString name = ui::account_label(rt->broker, rt->client_id, key);
    const bool alive = feed_alive(rt->feed.get(), now_s, svc_->engine());
    if (!alive && rt->feed && rt->feed->detail().find("market-data plan") != std::string::npos)
      name += QStringLiteral(" (no market-data plan)");
    const bool is_watched = all || std::find(watched.begin(), watched.end(), key) != watched.end();
    if (!is_watched) {
      if (!alive) idle << name;
      continue;
    }
    (alive ? up : down) << name;
  }
  const QString aside = idle.isEmpty() ? QString()
                                       : QStringLiteral(" Not traded here, and no prices from ") +
                                             idle.join(QStringLiteral(", ")) + QLatin1Char('.');
  if (down.isEmpty())
    return {true, QStringLiteral("Live prices on ") + up.join(QStringLiteral(", ")) + QLatin1Char('.') + aside};
  if (up.isEmpty())
    return {false, QStringLiteral("No live prices: ") + down.join(QStringLiteral(", ")) + QLatin1Char('.') + aside};
  return {std::nullopt, QStringLiteral("Live prices on ") + up.join(QStringLiteral(", ")) +
                            QStringLiteral(". No prices from ") + down.join(QStringLiteral(", ")) + QLatin1Char('.') +
                            aside};
}

void ScalperDashboard::refresh_status() {
  const auto [feed, tip] = _feed_state();
  // The feed dot is read from the feeds' own last ticks, the Internet dot from whether the
  // platform's last call got a reply. The clock is India's on any machine clock.
  const std::optional<bool> internet = platform_online(svc_->context());
  const QString sep = QStringLiteral(" &nbsp; ");
  const QTime india = QDateTime::currentDateTimeUtc().addSecs(IST_OFFSET_S).time();
  const QString line = dot(feed, QStringLiteral("Live Feed")) + sep + dot(internet, QStringLiteral("Internet")) + sep +
                       QStringLiteral("<span style=\"color:%1\">%2</span>")
                           .arg(theme::MUTED, india.toString(QStringLiteral("HH:mm:ss")));
  _write(ui_->right_status, line);
  if (ui_->right_status->toolTip() != tip) ui_->right_status->setToolTip(tip);
  if (!feed_said_ || *feed_said_ != feed) {
    feed_said_ = feed;
    VL_INFO("ui", "feed dot {}: {}", !feed ? "amber" : *feed ? "green" : "RED", ss(tip));
  }
}

}  // namespace velmora::ui::pintrel
