/*
 * Runs the Home ticket: build() fills and wires the form, sets its sizes and starts the timers,
 * and from then on clicks, keys and ticks drive it. Entry, exit and strip actions go out through
 * hooks_, which may be unset and are tested at each call, while the rules on what is enabled are
 * kept here. Shared state sits in s_.g; counter() copies what it needs in one locked step and
 * paints the labels from that copy. Slow work runs on a worker started with s_.spawn(), and its
 * result comes back to the GUI thread as a queued call, because widgets may be touched only there.
 */
#include "standalone/ui/ticket.h"

#include "base/log.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/alarms.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/ui/application.h"
#include "standalone/ui/exits.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/style.h"
#include "ui/keymaps.h"
#include "ui/kit/icons.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDoubleValidator>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <sstream>

namespace velmora::standalone::ui {

namespace kit = velmora::ui::kit;

namespace {

// Period of both the tick and the strip's refresh. counter() measures how long a note stands in
// ticks, so a change here also changes how long notes can be read.
constexpr int TICK_MS = 500;
constexpr int MARGIN_MS = 3000;
// Padding kept above and below the ticket and inside each of its cards.
constexpr int OUTER_PAD_Y = 2;
constexpr int CARD_PAD_Y = 5;
// The lines of room the status line keeps.
constexpr int NOTE_LINES = 2;

// One sheet for all eight scalping buttons: %1 is the resting background, the one thing that
// differs by role, while the hover, pressed and disabled looks are shared.
const char* const SCALP_STYLE =
    "QPushButton { color: black; font: bold 8pt 'Arial'; background-color: %1; border: 1px solid #051a39;"
    " border-radius: 3px; padding: 5px; min-width: 20px; }"
    "QPushButton:hover, QPushButton:focus { border: 1px solid #7f8084; }"
    "QPushButton:pressed { background-color: #7f8084; }"
    "QPushButton:disabled { color: #b6b6b6; background-color: #e6e6e6; border: 1px solid #b6b6b6; }";

// Reads a figure in the C locale, so "1,000" is refused, as are an empty box and stray letters.
// "nan" and "inf" do parse in Qt, hence the separate finite check.
std::optional<double> number_of(const QString& text) {
  bool ok = false;
  const double v = text.trimmed().toDouble(&ok);
  if (!ok || !std::isfinite(v)) return std::nullopt;
  return v;
}

// "--" until the contract has a price: a figure is never shown before it is known.
QString price_text(const Scalper& s, const std::string& token) {
  if (token.empty()) return QStringLiteral("--");
  auto q = s.last_ltp.get(token);
  if (!q || !std::isfinite(q->price)) return QStringLiteral("--");
  // To the paisa and never in exponent form, with no trailing zeros ("101.5", "2500").
  QString text = QString::number(q->price, 'f', 2);
  while (text.endsWith(QLatin1Char('0'))) text.chop(1);
  // The decimal point stops the loop above from eating the zeros of the whole part: "2500.00"
  // becomes "2500." and then "2500", not "25".
  if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  return text;
}

}  // namespace

// Steps from the whole part of the text and never goes below 1: "2.7" up gives 3, "1" down would
// give 0 and so gives 1. Text that is not a number starts again at 1.
QString step_whole(const QString& text, int by) {
  auto v = number_of(text);
  if (!v) return QStringLiteral("1");
  const long long r = static_cast<long long>(std::trunc(*v)) + by;
  return r <= 0 ? QStringLiteral("1") : QString::number(r);
}

// Keeps one decimal, so "12.34" up becomes "13.3". "1.5" down gives "0.5", but "0.5" down would be
// negative and gives "1.0" instead.
QString step_decimal(const QString& text, int by) {
  auto v = number_of(text);
  if (!v) return QStringLiteral("1.0");
  const double r = *v + by;
  return r <= 0 ? QStringLiteral("1.0") : QString::number(r, 'f', 1);
}

// Merges `values` into the account's stored settings: it reads the whole file, replaces the given
// top-level keys and writes everything back, so the other settings survive. A nested object is
// replaced whole, not merged. Throws when there is no file store or no account id, so callers must
// be ready for that.
void write_account_settings(Scalper& s, AccountFiles* files, const nlohmann::json& values) {
  const auto f_id = s.g.read([](const ProcessData& d) { return d.f_id; });
  if (!files || !f_id) throw std::runtime_error("no account settings file");
  std::string id = *f_id;
  // The stored id may carry a ".p" ending that is not part of the account's name: "abc.p" becomes
  // "abc". An id that is nothing but ".p" is left alone, as it would end up empty.
  if (id.size() > 2 && id.ends_with(".p")) id.resize(id.size() - 2);
  nlohmann::json settings = files->read_account(id).value_or(nlohmann::json::object());
  // A file holding something other than an object would make the keyed writes below throw, so it
  // is replaced by an empty object.
  if (!settings.is_object()) settings = nlohmann::json::object();
  for (auto it = values.begin(); it != values.end(); ++it) settings[it.key()] = it.value();
  files->write_account(id, settings);
}

MainWindow::MainWindow(Scalper& s, TicketServices services, QWidget* parent)
    : QWidget(parent),
      s_(s),
      svc_(std::move(services)),
      ui_(std::make_unique<velmora::ui::pintrel::layout::M2_ui::Ui_Form>()) {
  setObjectName(QStringLiteral("homeInterface"));
  build();
}

MainWindow::~MainWindow() { detach_children(this); }

void MainWindow::build() {
  auto& u = *ui_;
  u.setupUi(this);
  // Reaches only the controls that exist at this moment, so it has to come after setupUi().
  show_disabled_states(this);
  // The day's expiries are the process's own once the ticket exists; the Settings page changes them.
  s_.g.write([&](ProcessData& d) {
    // Filled only while empty, so expiries already chosen are not overwritten when a ticket is
    // built.
    if (d.current_expiry.empty() && svc_.market) d.current_expiry = svc_.market->current_expiry;
  });

  for (auto* b : {u.ce_buy, u.pe_buy, u.ce_sell, u.pe_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex})
    b->setFixedSize(24, 24);
  scalp_styles();

  // The exchanges' scrip lists.
  if (svc_.market)
    for (const auto& entry : svc_.market->all_scripts) {
      if (!entry.cash) continue;
      // Only these two exchanges feed the equity lists; an entry under any other key is skipped,
      // and so are names containing NSETEST.
      QStringList* list = entry.key == "NSE" ? &nse_ : entry.key == "BSE" ? &bse_ : nullptr;
      if (!list) continue;
      for (const auto& [name, rec] : entry.scrips)
        if (name.find("NSETEST") == std::string::npos) list->append(QString::fromStdString(name));
    }

  // The form's sample figures never show: each label reads "--" until its figure is known.
  u.p01->setText(QStringLiteral("NIFTY: --"));
  u.p02->setText(QStringLiteral("SENSEX: --"));
  u.p03->setText(QStringLiteral("BNF: --"));
  u.p04->setText(QStringLiteral("GOLD: --"));
  for (QLabel* l : {u.ce_ltp, u.pe_ltp}) l->setText(QStringLiteral("LTP: "));
  for (QLabel* l : {u.unrealizedM2M, u.realizedM2M, u.margin_avail, u.margin_used}) l->setText(QStringLiteral("--"));
  // The GOLD figure follows the commodity's reference future, whatever segment is traded.
  if (svc_.subscribe) {
    // The token is copied out first, so that subscribe runs after the read of the shared state has
    // ended. An empty token means that no GOLD entry was found.
    const std::string gold = s_.g.read([](const ProcessData& d) {
      for (const auto& [name, token] : d.MCXIndices)
        if (name == "GOLD") return token;
      return std::string();
    });
    if (!gold.empty()) svc_.subscribe(gold, "GOLD");
  }

  u.symbol_Label->setText(QStringLiteral("Symbol"));
  const std::string segment = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
  {
    // Keeps the box from announcing each change while it is filled. The strikes for the symbol it
    // ends up on are loaded by the direct call at the end of build().
    QSignalBlocker block(u.symbol);
    fill_symbols(symbols_for(segment, true));
  }
  if (segment == "Equity") u.symbol_Label->setText(QStringLiteral("Exchange"));

  u.qty->setText(QString::fromStdString(s_.g.read([](const ProcessData& d) { return d.QTY; })));
  u.under_symbol->clear();
  if (svc_.market)
    for (const auto& [name, rec] : svc_.market->fut_indices)
      if (name != "NSE" && name != "BSE") u.under_symbol->addItem(QString::fromStdString(name));
  // The first addItem() on an empty box selects that item; -1 undoes this, so no underlying looks
  // chosen before the trader picks one.
  u.under_symbol->setCurrentIndex(-1);
  u.buysell->setText(QStringLiteral("BUY"));
  u.cepe->setText(QStringLiteral("CE"));

  const QStringList units = {"PTS", "MTM", "PERC(%)", "ABSOLUTE", "UNDERLYING"};
  const QStringList trail_units = {"PTS", "MTM", "PERC(%)"};
  // Refills a drop-down without sending signals and leaves it on its first item, so the order of
  // each list also decides the default: PTS, PERC(%) for sl_pts_mtm1, MIS and MARKET.
  const auto fill = [](QComboBox* box, const QStringList& items) {
    QSignalBlocker block(box);
    box->clear();
    box->addItems(items);
    box->setCurrentIndex(0);
  };
  fill(u.target_pts_mtm, units);
  fill(u.sl_pts_mtm, units);
  fill(u.sl_pts_mtm1, {"PERC(%)", "PTS"});
  fill(u.ordertype_dropdown, {"MIS", "NRML"});
  fill(u.mkt_lmt_box, {"MARKET", "LIMIT", "BUY ABOVE/SELL BELOW", "UNDERLYING"});
  fill(u.sl_to_cost_pts_mtm, trail_units);
  fill(u.TSL_pts_mtm, trail_units);

  for (auto* f : {u.target,
                  u.sl,
                  u.sl1,
                  u.order_price,
                  u.order_trigger,
                  u.profit,
                  u.loss,
                  u.profit_x,
                  u.profit_y,
                  u.under_profit,
                  u.under_loss,
                  u.trail_first_lock,
                  u.trail_first_profit_lock,
                  u.trail_sec_lock,
                  u.trail_sec_profit_lock,
                  u.sl_to_cost,
                  u.xx,
                  u.yy,
                  u.rt_tr_inp,
                  u.rt_sl_inp}) {
    // On a losing day the day's target may itself be a loss: P takes a minus sign.
    auto* v = new QDoubleValidator(f == u.profit ? -9999999.99 : 0.01, 9999999.99, 2, f);
    // The validator's default notation would accept exponents such as "1e5". It limits what is
    // typed, not what setText() writes, so the steppers need limits of their own.
    v->setNotation(QDoubleValidator::StandardNotation);
    f->setValidator(v);
    f->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
  }
  u.order_price->setPlaceholderText(QStringLiteral("Price"));
  u.order_trigger->setPlaceholderText(QStringLiteral("Trigger"));

  // No control is connected yet, so the rules that normally follow a click are run by hand once,
  // to match the boxes as they are set here.
  ordertypechange(u.mkt_lmt_box->currentText());
  for (auto* c : {u.T2C, u.glob, u.under_exit, u.trail_exit, u.TSL}) c->setChecked(false);
  T2C_en_dis();
  TSL_en_dis();
  trail_en_dis();
  if (hooks_.glob_en_dis) hooks_.glob_en_dis();
  if (hooks_.under_en_dis) hooks_.under_en_dis();
  update_en_button();

  // The same group as in advance_window_toggle(), which takes adv_top1 as the state of them all; a
  // widget added to one list belongs in the other too.
  for (QWidget* w :
       {static_cast<QWidget*>(u.adv_top1), static_cast<QWidget*>(u.adv_top2), static_cast<QWidget*>(u.adv_top3),
        static_cast<QWidget*>(u.adv_bottom), static_cast<QWidget*>(u.adv_bottom01),
        static_cast<QWidget*>(u.adv_bottom02), static_cast<QWidget*>(u.updateButton), static_cast<QWidget*>(u.GLabel)})
    w->hide();

  // Controls.
  connect(u.buysell, &QPushButton::clicked, this, [this] { bs_clicked(); });
  connect(u.cepe, &QPushButton::clicked, this, [this] { cepe_clicked(); });
  connect(u.qty, &QLineEdit::textChanged, this, [this](const QString& t) { qty_displayer(t); });
  connect(u.lots_cap, &QAbstractButton::toggled, this, [this](bool on) {
    // qty_displayer() first gets "1" or the text still in the box. cap_en_dis() then puts the
    // stored capital or lots into the box, and that change of text calls qty_displayer() again
    // through textChanged.
    qty_displayer(on ? QStringLiteral("1") : ui_->qty->text());
    cap_en_dis();
  });
  connect(u.mkt_lmt_box, &QComboBox::currentTextChanged, this, [this](const QString& t) { ordertypechange(t); });
  connect(u.T2C, &QCheckBox::toggled, this, [this] { T2C_en_dis(); });
  connect(u.TSL, &QCheckBox::toggled, this, [this] { TSL_en_dis(); });
  connect(u.trail_exit, &QCheckBox::toggled, this, [this] { trail_en_dis(); });
  connect(u.glob, &QCheckBox::toggled, this, [this] {
    if (hooks_.glob_en_dis) hooks_.glob_en_dis();
    update_en_button();
  });
  connect(u.under_exit, &QCheckBox::toggled, this, [this] {
    if (hooks_.under_en_dis) hooks_.under_en_dis();
    update_en_button();
  });
  connect(u.quick_checkbox, &QCheckBox::toggled, this, [this] { ce_pe_en_dis(); });
  // The hook is looked up when the button is clicked, not captured here, so one set after build()
  // still takes effect. The numbers tell the sources apart: 0 for Enter, 1 to 4 for the scalping
  // buttons, and 5 to 8 for the letter keys in install_keys().
  const auto hook_rev = [this](QPushButton* b, int rev) {
    connect(b, &QPushButton::clicked, this, [this, rev] {
      if (hooks_.entered) hooks_.entered(rev);
    });
  };
  hook_rev(u.entryButton, 0);
  hook_rev(u.ce_buy, 1);
  hook_rev(u.ce_sell, 2);
  hook_rev(u.pe_buy, 3);
  hook_rev(u.pe_sell, 4);
  connect(u.ce_buy_ex, &QPushButton::clicked, this, [this] { quick_exit(QStringLiteral("ce_buy")); });
  connect(u.ce_sell_ex, &QPushButton::clicked, this, [this] { quick_exit(QStringLiteral("ce_sell")); });
  connect(u.pe_buy_ex, &QPushButton::clicked, this, [this] { quick_exit(QStringLiteral("pe_buy")); });
  connect(u.pe_sell_ex, &QPushButton::clicked, this, [this] { quick_exit(QStringLiteral("pe_sell")); });
  // Exit, reverse and option flip share one hook and are told apart by 10, 1 and 2. These numbers
  // are separate from those given to `entered`, where 1 and 2 are scalping buttons.
  const auto hook_exit = [this](QPushButton* b, int rev) {
    connect(b, &QPushButton::clicked, this, [this, rev] {
      if (hooks_.exited) hooks_.exited(rev);
    });
  };
  hook_exit(u.exitButton, 10);
  hook_exit(u.reverseButton, 1);
  hook_exit(u.optflipButton, 2);
  connect(u.stopButton, &QPushButton::clicked, this, [this] {
    if (hooks_.stopped) hooks_.stopped();
  });
  connect(u.updateButton, &QPushButton::clicked, this, [this] {
    if (hooks_.update_exit) hooks_.update_exit();
  });
  connect(u.t2c_main_btn, &QPushButton::clicked, this, [this] {
    if (hooks_.trail_now) hooks_.trail_now();
  });
  // `which` is kept as a bare pointer, so pass only string literals, which live as long as the
  // program. The strip does the stepping itself and expects exactly these two names.
  const auto hook_rt = [this](QAbstractButton* b, bool add, const char* which) {
    connect(b, &QAbstractButton::clicked, this, [this, add, which] {
      auto& fn = add ? hooks_.rt_add : hooks_.rt_sub;
      if (fn) fn(QString::fromLatin1(which));
    });
  };
  hook_rt(u.rt_tr_p, true, "Target");
  hook_rt(u.rt_tr_m, false, "Target");
  hook_rt(u.rt_sl_p, true, "Stop Loss");
  hook_rt(u.rt_sl_m, false, "Stop Loss");
  // Typing in a strip box pauses the strip's refresh (the strip keeps that state and resumes after
  // an apply or a step); the timer itself runs on, so a finished edit never freezes the strip.
  const auto hook_rt_edit = [this](QLineEdit* f, bool target) {
    connect(f, &QLineEdit::editingFinished, this, [this, target] {
      auto& fn = target ? hooks_.rt_tr_update : hooks_.rt_sl_update;
      if (fn) fn();
    });
  };
  hook_rt_edit(u.rt_tr_inp, true);
  hook_rt_edit(u.rt_sl_inp, false);
  connect(u.scalp_launch, &QAbstractButton::clicked, this, [this] {
    if (hooks_.launch_scalp) hooks_.launch_scalp();
  });
  connect(u.advanced_btn, &QPushButton::clicked, this, [this] { advance_window_toggle(); });
  // The figures' gain and loss colours are the theme's: repainted at once, not at the next tick.
  connect(&kit::theme(), &kit::Theme::changed, this, [this] { counter(); });
  connect(u.themeButton, &QAbstractButton::clicked, this, [this] { change_app_theme(); });

  // Timers: the tick, the margin figures and the recent-trade strip.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { counter(); });
  timer_->start(TICK_MS);
  up_dw_add_ui();
  u.themeButton->set_icon(kit::Icon::contrast);
  timer2_ = new QTimer(this);
  connect(timer2_, &QTimer::timeout, this, [this] { margin_updater(); });
  timer2_->start(MARGIN_MS);
  // Asks for the margins at once, as the timer's first shot comes only after three seconds.
  margin_updater();
  timer3_ = new QTimer(this);
  connect(timer3_, &QTimer::timeout, this, [this] {
    if (hooks_.strip_pass) hooks_.strip_pass();
  });
  timer3_->start(TICK_MS);

  const std::pair<QWidget*, int> widths[] = {{u.symbol, 130},
                                             {u.buysell, 55},
                                             {u.cepe, 70},
                                             {u.qty, 90},
                                             {u.target, 100},
                                             {u.sl, 100},
                                             {u.target_pts_mtm, 100},
                                             {u.sl_pts_mtm, 100},
                                             {u.mkt_lmt_box, 95},
                                             {u.ordertype_dropdown, 100},
                                             {u.sl1, 70},
                                             {u.sl_pts_mtm1, 100},
                                             {u.xx, 70},
                                             {u.yy, 70},
                                             {u.TSL_pts_mtm, 100},
                                             {u.sl_to_cost, 70},
                                             {u.sl_to_cost_pts_mtm, 100},
                                             {u.profit, 70},
                                             {u.loss, 70},
                                             {u.profit_x, 70},
                                             {u.profit_y, 70},
                                             {u.under_profit, 70},
                                             {u.under_loss, 70},
                                             {u.under_symbol, 130},
                                             {u.trail_first_lock, 70},
                                             {u.trail_first_profit_lock, 70},
                                             {u.trail_sec_lock, 70},
                                             {u.trail_sec_profit_lock, 70},
                                             {u.rt_tr_inp, 100},
                                             {u.rt_sl_inp, 100}};
  // These are starting widths. The order-type, side and option boxes are widened further down from
  // the width set here, so this loop has to run before those steps.
  for (auto [w, px] : widths) w->setFixedWidth(px);
  // The order-type box holds its longest type whole ("BUY ABOVE/SELL BELOW"), whatever the font.
  u.mkt_lmt_box->ensurePolished();
  u.mkt_lmt_box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  // Measured after the polish and the policy, since the hint depends on the font in force and on
  // the items; the 95 px given above remains the least width.
  u.mkt_lmt_box->setFixedWidth(std::max(u.mkt_lmt_box->width(), u.mkt_lmt_box->sizeHint().width()));
  // A long line (a banner, Exit All's account) wraps within the ticket's width: it never widens the
  // window and so never moves the title bar's buttons.
  u.processLabel->setWordWrap(true);
  u.processLabel->setAlignment(Qt::AlignCenter);
  u.processLabel->setSizePolicy(QSizePolicy::Ignored, u.processLabel->sizePolicy().verticalPolicy());
  u.processLabel->setMinimumWidth(0);
  // With an alignment set, the grid would give the label only the size of its hint; clearing it
  // lets the label fill its cell, and the text is centred within the label instead.
  u.status_grid->setAlignment(u.processLabel, Qt::Alignment());
  // Two lines of room, kept whatever the note says: a note that wraps moves nothing below it.
  keep_room(u.processLabel, NOTE_LINES);
  // Its card holds the two lines with no padding above or below them: Home still fits a laptop.
  if (QLayout* card = u.processLabel->parentWidget() ? u.processLabel->parentWidget()->layout() : nullptr) {
    const QMargins m = card->contentsMargins();
    card->setContentsMargins(m.left(), 0, m.right(), 0);
  }
  // The footer takes the width its row has and never asks for more.
  u.right_status->setSizePolicy(QSizePolicy::Ignored, u.right_status->sizePolicy().verticalPolicy());
  u.right_status->setMinimumWidth(0);
  // The side and option buttons hold the widest text they take, whatever the font and the sheet.
  for (auto [b, texts] :
       {std::pair{u.buysell, QStringList{"BUY", "SELL"}}, std::pair{u.cepe, QStringList{"CE", "PE", "CE&PE"}}}) {
    int widest = 0;
    for (const QString& t : texts) widest = std::max(widest, b->fontMetrics().horizontalAdvance(t));
    b->ensurePolished();
    QStyleOptionButton opt;
    opt.initFrom(b);
    // Everything in the button that is not text room: border and padding. With a 55 px button
    // whose contents take 41, that is 14; a widest text of 44 then needs 44 + 14 + 2 = 60 px, and
    // the button grows from 55 to 60.
    const int chrome = b->width() - b->style()->subElementRect(QStyle::SE_PushButtonContents, &opt, b).width();
    b->setFixedWidth(std::max(b->width(), widest + chrome + 2));
  }
  // Each figure keeps the room of the widest a trading day gives it (crores of MTM and margin,
  // six-figure prices, dozens of trades by kind), so the window's width and everything under the
  // pointer stay where they are however the figures grow; the window still fits a laptop.
  const QString price = QStringLiteral("999999.95"), money = QStringLiteral("-99,999,999.99");
  // Open positions keep room for three kinds of count at once; all four are drawn smaller.
  hold_figure_room(u.positions, {QStringLiteral("99 + 9 waiting + 9 part filled")});
  for (QLabel* l : {u.unrealizedM2M, u.realizedM2M}) hold_figure_room(l, {money});
  for (QLabel* l : {u.margin_avail, u.margin_used}) hold_figure_room(l, {QStringLiteral("999999999.99")});
  for (auto [l, name] : {std::pair{u.p01, "NIFTY: "}, std::pair{u.p02, "SENSEX: "}, std::pair{u.p03, "BNF: "},
                         std::pair{u.p04, "GOLD: "}})
    hold_figure_room(l, {QString::fromLatin1(name) + price}, FigureRoom::at_least);
  // Options trade below 1,00,000; futures (MCX's among them) take six figures.
  const QString premium = QStringLiteral("99999.95");
  // These follow the forms that counter() writes: the price alone, the strike with its price, and
  // the strike with the CE price. If a text there grows, its sample here has to grow too.
  hold_figure_room(u.LTP, {QStringLiteral("(LTP: ") + price + ")", QStringLiteral("99999 (LTP: ") + premium + ")",
                           QStringLiteral("99999    (CE: ") + premium + ") "});
  for (QLabel* l : {u.ce_ltp, u.pe_ltp}) hold_figure_room(l, {QStringLiteral("99999 (LTP: ") + premium + ")"});
  hold_figure_room(u.rt_en_price, {QStringLiteral("Entry: ") + price});
  hold_figure_room(u.rt_ltp, {QStringLiteral("LTP: ") + price});
  hold_figure_room(u.rt_pnl, {QStringLiteral("P&L: ") + money});
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));
  // The grid row would squeeze it below the height its outline is drawn in.
  u.lots_cap->setMinimumSize(u.lots_cap->sizeHint());
  // The form's padding is trimmed above and below, never at the sides: Home keeps room for the
  // alarm line above the ticket and still fits the 680 px a laptop's 768 px screen leaves under its
  // task bar. Cards, spacings between them and every control keep their size.
  if (QLayout* outer = layout()) {
    const QMargins m = outer->contentsMargins();
    outer->setContentsMargins(m.left(), std::min(m.top(), OUTER_PAD_Y), m.right(), std::min(m.bottom(), OUTER_PAD_Y));
  }
  for (auto* card : findChildren<kit::Card*>()) {
    QLayout* inside = card->layout();
    if (!inside) continue;
    const QMargins m = inside->contentsMargins();
    // Taking the smaller value only ever trims: a padding of 9 becomes 5, while a card already at
    // 0 stays at 0 and is not padded out again.
    inside->setContentsMargins(m.left(), std::min(m.top(), CARD_PAD_Y), m.right(), std::min(m.bottom(), CARD_PAD_Y));
  }
  setTabOrder(u.qty, u.target);
  setTabOrder(u.target, u.sl);
  setTabOrder(u.sl, u.rt_tr_inp);
  setTabOrder(u.rt_tr_inp, u.rt_sl_inp);
  setTabOrder(u.rt_sl_inp, u.qty);
  install_keys();
  u.scalp_launch->setEnabled(false);
  u.scalp_launch->set_icon(kit::Icon::globe);
  QFont ltp_font(QStringLiteral("Segoe UI"), 8);
  ltp_font.setBold(false);
  u.LTP->setFont(ltp_font);

  // Has to come after install_keys(), because it also sets which of the letter actions created
  // there are on.
  ce_pe_en_dis();
  cap_en_dis();
  // Connected only now, so that nothing done to the box earlier in build() loads strikes; the call
  // below does it once for the symbol shown.
  connect(u.symbol, &QComboBox::currentTextChanged, this, [this](const QString& t) { load_strikes(t); });
  load_strikes(u.symbol->currentText());
}

// Sizes the small arrow buttons, gives them theme icons and ties each pair to its field. Target
// and stop loss step with one decimal, the other fields in whole numbers. A step writes with
// setText(), so on `qty` it reaches qty_displayer() just as typing does.
void MainWindow::up_dw_add_ui() {
  auto& u = *ui_;
  const auto wire = [this](QAbstractButton* up, QAbstractButton* dw, QLineEdit* f, bool whole) {
    for (auto [b, by] : {std::pair{up, 1}, std::pair{dw, -1}}) {
      b->setFixedSize(25, 15);
      set_theme_icon(b, by > 0 ? CustomIcons::UP : CustomIcons::DW);
      connect(b, &QAbstractButton::clicked, this,
              [f, by, whole] { f->setText(whole ? step_whole(f->text(), by) : step_decimal(f->text(), by)); });
    }
  };
  wire(u.qty_up, u.qty_dw, u.qty, true);
  wire(u.tr_up, u.tr_dw, u.target, false);
  wire(u.sl_up, u.sl_dw, u.sl, false);
  wire(u.sl1_up, u.sl1_dw, u.sl1, true);
  wire(u.xx_up, u.xx_dw, u.xx, true);
  wire(u.yy_up, u.yy_dw, u.yy, true);
  wire(u.sl_to_cost_up, u.sl_to_cost_dw, u.sl_to_cost, true);
  // Only the size is set here: the strip's steppers are connected in build() to the hooks, since
  // the strip has to act on a step and not just change the text.
  for (auto* b : {u.rt_tr_m, u.rt_tr_p, u.rt_sl_m, u.rt_sl_p}) b->setFixedSize(25, 25);
}

void MainWindow::install_keys() {
  auto& u = *ui_;
  static const velmora::ui::ShortcutTable table = {
      {"Z", "enter", "Enter Action"},       {"X", "exit", "Exit Action"},        {"C", "exit_all", "Exit All Action"},
      {"D", "opt_flip", "Opt Flip Action"}, {"F", "bs_flip", "B/S Flip Action"}, {"Q", "ce_buy", "CE Buy Action"},
      {"W", "ce_sell", "CE Sell Action"},   {"A", "pe_buy", "PE Buy Action"},    {"S", "pe_sell", "PE Sell Action"},
  };
  // These keys act as a click on the button, so a key does nothing while its button is disabled.
  const auto press = [](QPushButton* b) {
    return [b] {
      if (b->isEnabled()) b->click();
    };
  };
  // These keys go straight to the hook and look at no button, so what holds them back is the
  // enabled state of their actions, set in ce_pe_en_dis().
  const auto enter = [this](int rev) {
    return [this, rev] {
      if (hooks_.entered) hooks_.entered(rev);
    };
  };
  velmora::ui::Handlers h;
  h[QStringLiteral("enter")] = press(u.entryButton);
  h[QStringLiteral("exit")] = press(u.exitButton);
  h[QStringLiteral("exit_all")] = press(u.stopButton);
  h[QStringLiteral("opt_flip")] = press(u.optflipButton);
  h[QStringLiteral("bs_flip")] = press(u.reverseButton);
  h[QStringLiteral("ce_buy")] = enter(5);
  h[QStringLiteral("ce_sell")] = enter(6);
  h[QStringLiteral("pe_buy")] = enter(7);
  h[QStringLiteral("pe_sell")] = enter(8);
  key_actions_ = velmora::ui::install(this, h, table);
  // Takes rows 5 to 8 of the table, counted from 0: Q, W, A and S. The slice goes by position, so
  // moving or adding a row above them would put the wrong keys under the scalping rule.
  letter_actions_ = key_actions_.mid(5, 4);
}

void MainWindow::scalp_styles() {
  auto& u = *ui_;
  // Buys are green, sells red and exits purple. Setting the sheet again replaces the whole of it,
  // so this can be called as often as needed.
  for (auto* b : {u.ce_buy, u.pe_buy}) b->setStyleSheet(QString::fromLatin1(SCALP_STYLE).arg("#6eeb85"));
  for (auto* b : {u.ce_sell, u.pe_sell}) b->setStyleSheet(QString::fromLatin1(SCALP_STYLE).arg("#f06151"));
  for (auto* b : {u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex})
    b->setStyleSheet(QString::fromLatin1(SCALP_STYLE).arg("#c671eb"));
}

// ---- toggles and enable rules ---------------------------------------------------------------------

void MainWindow::bs_clicked() {
  auto* b = ui_->buysell;
  b->setText(b->text() == QLatin1String("BUY") ? QStringLiteral("SELL") : QStringLiteral("BUY"));
}

void MainWindow::cepe_clicked() {
  auto* b = ui_->cepe;
  // A disabled button has an empty text, which the choice below would turn into "CE"; a direct
  // call must not bring back an option side that way.
  if (!b->isEnabled()) return;
  const QString t = b->text();
  // Goes round CE, PE, both, then CE again. Qt draws "&&" as a single ampersand, so the trader
  // sees "CE&PE", while code that compares the text has to use the doubled form.
  b->setText(t == QLatin1String("CE")   ? QStringLiteral("PE")
             : t == QLatin1String("PE") ? QStringLiteral("CE&&PE")
                                        : QStringLiteral("CE"));
  // One click too many lands here: Enter would buy both, said while it is so.
  if (b->text() == QLatin1String("CE&&PE"))
    show_standing(ui_->processLabel, QString::fromLatin1(MSG_BOTH_OPTIONS),
                  [b = QPointer<QPushButton>(b)] { return b && b->text() == QLatin1String("CE&&PE"); });
  sub_stk();
}

void MainWindow::ordertypechange(const QString& type) {
  auto& u = *ui_;
  // Every type except MARKET takes a price. The price is emptied on each change, so one typed for
  // LIMIT is not carried over into another type.
  u.order_price->setEnabled(type != QLatin1String("MARKET"));
  u.order_price->clear();
  u.order_trigger->setVisible(type == QLatin1String("BUY ABOVE/SELL BELOW"));
}

void MainWindow::T2C_en_dis() {
  const bool on = ui_->T2C->isChecked();
  ui_->sl_to_cost->setEnabled(on);
  ui_->sl_to_cost_pts_mtm->setEnabled(on);
}

void MainWindow::TSL_en_dis() {
  const bool on = ui_->TSL->isChecked();
  for (QWidget* w :
       {static_cast<QWidget*>(ui_->xx), static_cast<QWidget*>(ui_->yy), static_cast<QWidget*>(ui_->TSL_pts_mtm)})
    w->setEnabled(on);
}

void MainWindow::trail_en_dis() {
  auto& u = *ui_;
  const bool on = u.trail_exit->isChecked();
  for (auto* f : {u.trail_first_lock, u.trail_first_profit_lock, u.trail_sec_lock, u.trail_sec_profit_lock}) {
    f->setEnabled(on);
    // Switching the trail off also empties its fields, unlike T2C and TSL, whose values stay in
    // the greyed boxes for the next time.
    if (!on) f->clear();
  }
  update_en_button();
}

void MainWindow::update_en_button() {
  auto& u = *ui_;
  // Update has something to send while at least one of the three exits is ticked. A handler that
  // changes one of these boxes has to come through here, or the button keeps its old state.
  u.updateButton->setEnabled(u.glob->isChecked() || u.under_exit->isChecked() || u.trail_exit->isChecked());
  show_armed(u, s_);
}

void MainWindow::cap_en_dis() {
  const auto [qty, cap] = s_.g.read([](const ProcessData& d) { return std::pair{d.QTY, d.CAP}; });
  // The stored figure replaces whatever stands in the box, and the change of text goes on to
  // qty_displayer().
  ui_->qty->setText(QString::fromStdString(ui_->lots_cap->isChecked() ? cap : qty));
}

// Switches between the ordinary ticket and scalping, which exclude each other: the eight quick
// buttons and their strike boxes are on exactly when Enter, the side, the order type and the
// single strike are off. It also runs at start-up, when the strike boxes may not exist yet, hence
// the null checks.
void MainWindow::ce_pe_en_dis() {
  auto& u = *ui_;
  const bool on = u.quick_checkbox->isChecked();
  const std::string segment = s_.g.read([](const ProcessData& d) { return d.segment_setting; });
  const bool options = segment == "Index Options" || segment == "MCX Options";
  const QList<QPushButton*> eight = {u.ce_buy,    u.ce_sell,    u.pe_buy,    u.pe_sell,
                                     u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex};
  u.scalp_launch->setEnabled(on);
  // Scalping has been switched off, so the window opened from it goes too.
  if (!on && hooks_.close_scalp) hooks_.close_scalp();
  for (auto* b : eight) b->setEnabled(on);
  if (ce_stk_) ce_stk_->setEnabled(on);
  if (pe_stk_) pe_stk_->setEnabled(on);
  if (strike_) strike_->setEnabled(!on);
  if (search_) search_->setEnabled(!on);
  if (on) {
    scalp_styles();
    // An empty, disabled option button means that no single side is chosen. When scalping ends, an
    // options segment starts again at CE whatever was chosen before, and other segments keep the
    // button empty.
    u.cepe->setText(QString());
    u.cepe->setEnabled(false);
  } else {
    if (options) {
      u.cepe->setText(QStringLiteral("CE"));
      u.cepe->setEnabled(true);
    } else {
      u.cepe->setText(QString());
      u.cepe->setEnabled(false);
    }
  }
  u.buysell->setEnabled(!on);
  u.mkt_lmt_box->setEnabled(!on);
  u.entryButton->setEnabled(!on);
  // The letter keys need both conditions: scalping in a futures segment leaves them off even
  // though the eight buttons are on.
  for (auto* a : letter_actions_) a->setEnabled(on && options);
}

void MainWindow::advance_window_toggle() {
  auto& u = *ui_;
  // isHidden() tells whether the widget itself was hidden. isVisible() would also be false while a
  // parent is not on screen, and the toggle would then go the wrong way.
  const bool show = u.adv_top1->isHidden();
  for (QWidget* w :
       {static_cast<QWidget*>(u.adv_top1), static_cast<QWidget*>(u.adv_top2), static_cast<QWidget*>(u.adv_top3),
        static_cast<QWidget*>(u.adv_bottom), static_cast<QWidget*>(u.adv_bottom01),
        static_cast<QWidget*>(u.adv_bottom02), static_cast<QWidget*>(u.updateButton), static_cast<QWidget*>(u.GLabel)})
    w->setVisible(show);
  if (show) return;
  // The ticket, the page stack and the home window shrink back.
  QWidget* w = this;
  // Works from the inside out, because a parent can shrink only once its child has; it stops early
  // when there are fewer than three levels.
  for (int level = 0; level < 3 && w; ++level, w = w->parentWidget()) {
    w->adjustSize();
    w->resize(w->minimumSize());
  }
}

void MainWindow::change_app_theme() {
  try {
    auto& t = kit::theme();
    const bool dark = !t.is_dark();
    t.set_mode(dark ? kit::ThemeMode::dark : kit::ThemeMode::light);
    Application::save_theme(s_.folder() / "resource" / "config.json", dark);
    scalp_styles();  // the kit restyles its buttons on a theme change
    ce_pe_en_dis();
    if (hooks_.close_scalp) hooks_.close_scalp();
  } catch (...) {  // a failed switch changes nothing
  }
}

// Exits the newest quick entry of one kind, such as "ce_buy". A hook, when set, takes over
// completely; otherwise the last id listed under that name in quick_en goes to the exiter, and a
// missing or empty list only puts a note on the status line.
void MainWindow::quick_exit(const QString& stack) {
  if (hooks_.quick_exit) return hooks_.quick_exit(stack);
  const std::string name = stack.toStdString();
  const std::string id = s_.g.read([&](const ProcessData& d) {
    auto it = d.quick_en.find(name);
    return it == d.quick_en.end() || it->second.empty() ? std::string() : it->second.back();
  });
  if (id.empty()) {
    ui_->processLabel->setText(QStringLiteral("!!! No Position Exists !!!"));
    return;
  }
  s_.start_exiter(name, id);
}

// Sets a record's exit text after a two-second wait on a worker, so the caller does not block. The
// worker holds the Scalper and not this window, which may be closed by then. The result says
// whether the worker started, not whether the text was written.
bool MainWindow::Message_Changer(std::size_t index, const std::string& text) {
  Scalper* s = &s_;
  return s_.spawn([s, index, text] {
    if (!s->sleeper().sleep_for(std::chrono::seconds(2))) return;
    // Checked after the wait, since the record list may have changed in the meantime.
    if (index >= s->dff.size()) return;
    s->dff.update(index, [&](TradeRecord& r) { r.EXIT_TYPE = text; });
  });
}

// ---- keys ------------------------------------------------------------------------------------------

void MainWindow::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_Up && key != Qt::Key_Down) {
    QWidget::keyPressEvent(event);
    return;
  }
  // Accepted before the checks below, so a held key or one pressed during a question is used up
  // here and does not go on to a parent widget.
  event->accept();
  // One step per physical press, and none while a question asks over the window.
  if (event->isAutoRepeat() || velmora::ui::kit::question_open(this)) return;
  QWidget* focus = QApplication::focusWidget();
  if (!focus) return;
  const QString name = focus->objectName();
  auto* line = qobject_cast<QLineEdit*>(focus);
  auto* box = qobject_cast<QComboBox*>(focus);
  if (!box && line && qobject_cast<QComboBox*>(line->parentWidget()))
    box = qobject_cast<QComboBox*>(line->parentWidget());
  // In an editable drop-down the focus is on its inner line edit, whose own name says nothing
  // useful; the field is then known by the box around it.
  const QString bname = box ? box->objectName() : name;
  const QString text = box ? box->currentText() : line ? line->text() : QString();
  const double n = number_of(text).value_or(0.0);
  const int by = key == Qt::Key_Up ? 1 : -1;
  // On a drop-down that cannot be edited, setCurrentText() changes nothing unless an item has that
  // very text, so a stepped number does no harm there.
  const auto write = [&](const QString& t) {
    if (box) {
      box->setCurrentText(t);
    } else if (line) {
      line->setText(t);
    }
  };
  // Down on a figure below zero goes to 0 instead of further down, whichever field it is in.
  if (by < 0 && n < 0) {
    write(QStringLiteral("0"));
    return;
  }
  if (bname == QLatin1String("strike") || bname == QLatin1String("ce_stk") || bname == QLatin1String("pe_stk")) {
    const auto [mode, step] = s_.g.read([&](const ProcessData& d) {
      auto it = d.ArC.find(ui_->symbol->currentText().toStdString());
      return std::pair{d.atm_setting, it == d.ArC.end() ? 0.0 : it->second};
    });
    // The arrows move a strike only when strikes are given as prices and the symbol's step is
    // known; in any other mode the text is not a price to add to.
    if (mode != "Strike Prices" || step <= 0) return;
    // With a step of 50, 24500 goes to 24550 or 24450; the result never falls below 0.
    const double r = std::max(0.0, n + by * step);
    // ZINC keeps one decimal, so a step of 2.5 from 250 gives 252.5. Other symbols are rounded to
    // a whole strike before they are written.
    write(QString::fromStdString(ui_->symbol->currentText() == QLatin1String("ZINC")
                                     ? QString::number(r, 'f', 1).toStdString()
                                     : strike_text(std::round(r))));
    return;
  }
  // The strip's boxes belong to a live trade and are stepped by their own buttons through the
  // hooks, so the arrow keys leave them alone.
  if (name == QLatin1String("rt_tr_inp") || name == QLatin1String("rt_sl_inp")) return;
  if (!line && !box) return;
  if (name == QLatin1String("qty")) {
    // Unlike the arrow buttons, which stop at 1, the keys let the quantity go down to 0.
    write(QString::number(std::max(0LL, static_cast<long long>(std::trunc(n)) + by)));
    return;
  }
  write(QString::number(std::max(0.0, n + by), 'f', 1));
}

// ---- the tick --------------------------------------------------------------------------------------

void MainWindow::counter() {
  auto& u = *ui_;
  // What one tick takes from the shared state. The labels are painted from this copy after the
  // lock is released, so slow widget work never holds up the trading threads.
  struct View {
    std::string segment, mode, searchttoken, stk, CEX, PEX, ce_tok, pe_tok, ce_stkz, pe_stkz, connec, pingstatus;
    Spot nf, sensex, bnf, gold;
    std::optional<double> cur, fin;
    int open_order = 0;
    bool Udo = false, Tdo = false, Gdo = false, FailDo = false, change_ltp = false, clear_status = false;
    std::string Umsg, Tmsg, Gmsg, FailMsg;
    std::string under_key;
  };
  // A note that came lately (a fill's word after its polls, Update's answer) stands long enough
  // to be read before the line clears itself.
  if (const QString note = u.processLabel->text(); note != note_seen_) {
    // A new text starts its age again at 0, whoever wrote it to the label; nobody has to announce
    // a note here.
    note_seen_ = note;
    note_ticks_ = 0;
    // A note longer than its room is drawn smaller, never cut.
    show_in_room(u.processLabel, note);
  }
  ++note_ticks_;
  // A new note counts as 1 on the tick that first sees it and is young until its count reaches
  // NOTE_READ_TICKS. An empty line is never young.
  const bool note_young = !note_seen_.isEmpty() && note_ticks_ < NOTE_READ_TICKS;
  // A write and not a read, because the one-time flags are taken down and the clearing count moves
  // on in the same step as the copy.
  View v = s_.g.write([note_young](ProcessData& d) {
    View r;
    r.segment = d.segment_setting;
    r.mode = d.atm_setting;
    r.searchttoken = d.searchttoken;
    r.stk = d.stk;
    r.CEX = d.CEX;
    r.PEX = d.PEX;
    r.ce_tok = d.ce_tok;
    r.pe_tok = d.pe_tok;
    r.ce_stkz = d.ce_stkz;
    r.pe_stkz = d.pe_stkz;
    r.connec = d.connec;
    r.pingstatus = d.pingstatus;
    r.nf = d.nf_price;
    r.sensex = d.sensex_price;
    r.bnf = d.bnf_price;
    if (const Spot* g = d.spot_by_key("GOLD_price")) r.gold = *g;
    r.cur = d.currentSum;
    r.fin = d.finSum;
    r.open_order = d.open_order;
    // Swapping with the copy's false takes the flag and lowers it at once, so each notice is
    // handled by one tick only and one raised later is not lost.
    std::swap(r.Udo, d.Udo);
    std::swap(r.Tdo, d.Tdo);
    std::swap(r.Gdo, d.Gdo);
    std::swap(r.FailDo, d.ExitFailDo);
    if (r.Udo) r.Umsg = d.Umsg;
    if (r.Tdo) r.Tmsg = d.Tmsg;
    if (r.Gdo) r.Gmsg = d.Gmsg;
    if (r.FailDo) r.FailMsg = d.ExitFailMsg;
    // Left to itself the count goes back to 0 and on to 1, so the line is due again 8 ticks later,
    // about 4 seconds. A young note holds this off: the count climbs past 8, and the line is
    // cleared on the first tick after the note has had its time.
    if (d.refresh >= 8 && !note_young) {
      r.clear_status = true;
      d.refresh = 0;
    }
    d.refresh += 1;
    std::swap(r.change_ltp, d.change_ltp);
    if (d.under_exit) {
      r.under_key = d.under_exit->symbol;
      const Spot* sp = d.spot_by_key(d.under_exit->symbol);
      // A trailing "!" carries the stale state along with the symbol; the footer looks at that
      // last character alone.
      if (sp && sp->stale) r.under_key += "!";
    }
    return r;
  });

  const QString sym = u.symbol->currentText();
  const bool exchange = sym == QLatin1String("NSE") || sym == QLatin1String("BSE");
  const bool futures = v.segment.find("Futures") != std::string::npos;
  const bool scalping = u.quick_checkbox->isChecked();
  // 1. the price line
  try {
    // Sections 1 to 4 each have their own try block, so an error in one is logged and the others
    // still update in the same tick.
    const auto ltp = [this](const std::string& t) { return price_text(s_, t); };
    if (exchange || futures) {
      const QString p = ltp(v.searchttoken);
      u.LTP->setText(QStringLiteral("(LTP: %1)").arg(p));
    } else if (scalping) {
      // While scalping, the two legs have price labels of their own, so this line stays empty.
      u.LTP->setText(QString());
    } else if (u.cepe->text() != QLatin1String("CE&&PE")) {
      const QString line = QStringLiteral("(LTP: %1)").arg(ltp(v.searchttoken));
      // In every mode but "Strike Prices" the strike is written before the price, for instance
      // "24500 (LTP: 101.5)".
      u.LTP->setText(v.mode == "Strike Prices" ? line : QString::fromStdString(v.stk) + " " + line);
    } else {
      const QString ce = ltp(v.CEX), pe = ltp(v.PEX);
      if (!ce.isEmpty() && !pe.isEmpty()) {
        if (v.mode == "Strike Prices")
          u.LTP->setText(QStringLiteral("(CE: %1)\n(PE: %2)").arg(ce, pe));
        else
          u.LTP->setText(QString::fromStdString(v.stk) +
                         QStringLiteral("    (CE: %1) \n%2(PE: %3)").arg(ce, QString(13, ' '), pe));
      }
    }
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "ticket price line: {}", e.what());
  }
  // 2. scalping prices
  try {
    if (scalping) {
      u.ce_ltp->setText(QString::fromStdString(v.ce_stkz) + QStringLiteral(" (LTP: %1)").arg(price_text(s_, v.ce_tok)));
      u.pe_ltp->setText(QString::fromStdString(v.pe_stkz) + QStringLiteral(" (LTP: %1)").arg(price_text(s_, v.pe_tok)));
    } else {
      u.ce_ltp->setText(QStringLiteral("LTP: "));
      u.pe_ltp->setText(QStringLiteral("LTP: "));
    }
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "ticket scalping prices: {}", e.what());
  }
  // 3. figures
  try {
    const auto spot = [](QLabel* l, const char* name, const Spot& sp) {
      // Without a usable price the label keeps its last text, so a gap in the feed does not blank
      // a figure already shown.
      if (sp.has && std::isfinite(sp.price)) l->setText(QString::fromLatin1(name) + QString::number(sp.price, 'f', 2));
    };
    spot(u.p01, "NIFTY: ", v.nf);
    spot(u.p02, "SENSEX: ", v.sensex);
    spot(u.p03, "BNF: ", v.bnf);
    spot(u.p04, "GOLD: ", v.gold);
    static const QLocale en(QLocale::English);
    const bool dark = kit::theme().is_dark_for(this);
    const auto money = [dark](QLabel* l, std::optional<double> x) {
      if (!x || !std::isfinite(*x)) return;
      l->setText(en.toString(*x, 'f', 2));
      // Zero counts as a gain, so a flat day is drawn in the profit colour.
      const QString sheet = QStringLiteral("color: %1;").arg(pnl_colour(*x >= 0, dark).name());
      // Setting a sheet makes Qt restyle the label even when nothing differs, so it is done only
      // when the colour changes, not twice a second.
      if (l->styleSheet() != sheet) l->setStyleSheet(sheet);
    };
    // The sums of what the records hold now: the main loop's figures are up to a pass older than
    // the P&L the TradeBook shows.
    double cur = 0, fin = 0;
    int unknown = 0, waiting = 0, part = 0;
    // The size is read once, so a record added during the loop is counted on the next tick.
    for (std::size_t i = 0, n = s_.dff.size(); i < n; ++i)
      s_.dff.read(i, [&](const TradeRecord& r) {
        (r.status == STATUS_FINISHED ? fin : cur) += r.PNL;
        // A part-filled entry is counted as that and not also as unknown. Waiting is tested on its
        // own below, so one entry can appear under both "part filled" and "waiting".
        if (entry_part_filled(r)) {
          ++part;
        } else if (entry_outcome_unknown(r)) {
          ++unknown;
        }
        if (entry_still_waiting(r)) ++waiting;
      });
    // Replaces the sums copied from the shared state at the top of the tick.
    v.cur = round2(cur);
    v.fin = round2(fin);
    money(u.unrealizedM2M, v.cur);
    money(u.realizedM2M, v.fin);
    // An entry of unknown outcome may hold units at the broker that no open trade covers, and a
    // waiting entry may still open one: each is counted beside the open positions, never among them.
    QString positions = QString::number(v.open_order);
    if (waiting > 0) positions += QStringLiteral(" + %1 waiting").arg(waiting);
    if (part > 0) positions += QStringLiteral(" + %1 part filled").arg(part);
    if (unknown > 0) positions += QStringLiteral(" + %1 unknown").arg(unknown);
    // Kinds with no entries are left out: two open positions with one waiting entry read "2 + 1
    // waiting".
    u.positions->setText(positions);
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "ticket figures: {}", e.what());
  }
  // 4. exit notices, each once; what a square-off leaves stands until each entry it names has settled
  try {
    const auto banner = [&](const std::string& text) {
      show_standing(u.processLabel, QString::fromStdString(text), square_off_holds(s_));
    };
    if (v.Udo) {
      // Unticking runs the connected handler only if the box was ticked. The calls that follow
      // cover a box the trader had already unticked, so the fields and the Update button end up
      // right either way.
      u.under_exit->setChecked(false);
      if (hooks_.under_en_dis) hooks_.under_en_dis();
      update_en_button();
      u.under_profit->clear();
      u.under_loss->clear();
      banner(v.Umsg);
    }
    if (v.Tdo) {
      u.trail_exit->setChecked(false);
      trail_en_dis();
      for (auto* f : {u.trail_first_lock, u.trail_first_profit_lock, u.trail_sec_lock, u.trail_sec_profit_lock})
        f->clear();
      banner(v.Tmsg);
    }
    if (v.Gdo) {
      u.glob->setChecked(false);
      if (hooks_.glob_en_dis) hooks_.glob_en_dis();
      update_en_button();
      u.profit->clear();
      u.loss->clear();
      banner(v.Gmsg);
    }
    // An entry's alarm is said once, on the alarm line above the pages.
    if (v.FailDo && !on_alarm_line(s_, v.FailMsg)) u.processLabel->setText(QString::fromStdString(v.FailMsg));
    // Whether each account-wide exit is armed, read live: an Update refused, a section fired or
    // disarmed by Exit All, a box unticked over an armed exit.
    show_armed(u, s_);
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "ticket exit notices: {}", e.what());
  }
  // 5. footer: the clock, both feed statuses and whether stops wait for prices
  bool stale = !v.under_key.empty() && v.under_key.back() == '!';
  // Looks for one open trade whose price is stale and stops at the first. Finished and waiting
  // records do not count, and the loop is skipped when the underlying's price has already settled
  // the matter.
  const std::size_t n = s_.dff.size();
  for (std::size_t i = 0; i < n && !stale; ++i) {
    const std::string token =
        s_.dff.read(i, [](const TradeRecord& r) { return r.status == STATUS_CURRENT ? r.token : std::string(); });
    if (token.empty()) continue;
    auto q = s_.last_ltp.get(token);
    // A contract with no quote yet is not called stale; only a quote marked so is.
    stale = q && q->stale;
  }
  QString footer = QString::fromStdString(india_date_time(s_.clock().wall())) + "   " +
                   QString::fromStdString(v.connec) + "   " + QString::fromStdString(v.pingstatus);
  if (stale) footer += QStringLiteral("   ⚠ Stale prices: stops paused");
  u.right_status->setText(footer);
  // 6. the status line clears itself once its note has been read; a square-off's note or a refusal
  // stands until the trader acts or its state ends. The standing alarm has a line of its own
  // (`AlarmLine`), which no note covers.
  if (v.clear_status && standing_holds(u.processLabel)) v.clear_status = false;
  if (v.clear_status && !u.processLabel->text().isEmpty()) u.processLabel->clear();
  // 7. an expiry changed on the Settings page
  if (v.change_ltp) {
    // The flag was taken down in the copy above, so a changed expiry brings one round of new
    // subscriptions, not one each tick.
    sub_stk();
    sub_scalp();
  }
}

// ---- margin figures --------------------------------------------------------------------------------

void MainWindow::margin_updater() {
  if (!svc_.broker) return;
  bool idle = false;
  if (!margin_busy_->compare_exchange_strong(idle, true)) return;  // one read at a time
  // The worker gets copies of what it needs and reads no member of the window, which may be closed
  // while the broker is still answering. The QPointer turns null in that case.
  QPointer<MainWindow> self(this);
  auto busy = margin_busy_;
  auto broker = svc_.broker;
  auto headers = svc_.headers;
  const bool started = s_.spawn([self, busy, broker, headers] {
    nlohmann::json reply;
    try {
      reply = broker->margin(headers);
    } catch (const std::exception& e) {
      VL_ERROR(MAINLOG, "margin read failed: {}", e.what());
    }
    // Released after a failure as well as a success; otherwise one failed read would stop all
    // later ones.
    busy->store(false);
    // Queued to the application object, so the lambda runs on the GUI thread. `self` is tested
    // there because that is the thread on which the window is destroyed, so it cannot vanish
    // between the test and the call.
    QMetaObject::invokeMethod(
        qApp,
        [self, reply] {
          if (self) self->apply_margin(reply);
        },
        Qt::QueuedConnection);
  });
  // When no worker started, nothing else would release the flag, so it is done here.
  if (!started) margin_busy_->store(false);
}

void MainWindow::apply_margin(const nlohmann::json& reply) {
  const auto avail = reply_number(reply, "margin_avail");
  const auto used = reply_number(reply, "margin_used");
  // Both figures are written or neither is, so the labels never pair the available margin of one
  // reply with the used margin of another. A reply without them leaves the last figures standing.
  if (!avail || !used) return;
  ui_->margin_avail->setText(QString::number(*avail, 'f', 2));
  ui_->margin_used->setText(QString::number(*used, 'f', 2));
}

}  // namespace velmora::standalone::ui
