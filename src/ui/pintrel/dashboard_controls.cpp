// Every control of the ticket wired once; the keys, the cycling buttons, the order type, the
// amount, the switches, the service's changes, the theme and the Scalping Mode pop-out.

#include "ui/pintrel/dashboard_impl.h"

#include "engine/runtime_engine.h"
#include "runtime/tool_market.h"
#include "ui/keymaps.h"
#include "ui/kit/icons.h"
#include "ui/kit/input_guard.h"
#include "ui/pintrel/advanced_panel.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/pintrel/sounds.h"
#include "ui/theme.h"

#include <QAction>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>

namespace velmora::ui::pintrel {

namespace {

// A plus or minus drawn in the theme's text colour (the kit has no such icon).
QIcon sign_icon(bool plus) {
  // The theme colour is drawn into the pixels, so an icon does not follow a theme change; _style
  // has to draw it again.
  QPixmap pm(20, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(theme::TEXT), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4, 10), QPointF(16, 10));
  if (plus) p.drawLine(QPointF(10, 4), QPointF(10, 16));
  return QIcon(pm);
}

// Pairs button names with the role theme::paint_actions gives them: entries are "buy" or "sell",
// while the exits and trail to cost are "act".
const QList<std::pair<QString, QString>>& scalp_actions() {
  static const QList<std::pair<QString, QString>> table = {
      {QStringLiteral("ce_buy"), QStringLiteral("buy")},      {QStringLiteral("pe_buy"), QStringLiteral("buy")},
      {QStringLiteral("ce_sell"), QStringLiteral("sell")},    {QStringLiteral("pe_sell"), QStringLiteral("sell")},
      {QStringLiteral("ce_buy_ex"), QStringLiteral("act")},   {QStringLiteral("ce_sell_ex"), QStringLiteral("act")},
      {QStringLiteral("pe_buy_ex"), QStringLiteral("act")},   {QStringLiteral("pe_sell_ex"), QStringLiteral("act")},
      {QStringLiteral("t2c_main_btn"), QStringLiteral("act")}};
  return table;
}

}  // namespace

// Exits that no one pressed for. _on_changed plays the exit sound on these because no button press
// stands behind them.
const QStringList& ScalperDashboard::AUTOMATIC_EXITS() {
  static const QStringList list = {QStringLiteral("risk_exit"), QStringLiteral("terminal_exit"),
                                   QStringLiteral("global_risk_exit")};
  return list;
}

// Words for a global exit. A missing or unknown reason gets the general line, and a missing or
// zero value adds no figure.
QString ScalperDashboard::global_exit_words(const std::optional<std::string>& reason, std::optional<double> value) {
  static const std::map<std::string, QString> words = {
      {"GLOBAL_PROFIT_HIT", QStringLiteral("!! Global Target Hit !!")},
      {"GLOBAL_LOSS_HIT", QStringLiteral("!! Global SL Hit !!")},
      {"GLOBAL_UNDERLYING_HIGH_HIT", QStringLiteral("!! Underlying Level Hit !!")},
      {"GLOBAL_UNDERLYING_LOW_HIT", QStringLiteral("!! Underlying Level Hit !!")},
      {"GLOBAL_LOCK_TRAIL_HIT", QStringLiteral("!! Lock n Trail Profit Hit !!")}};
  const auto it = reason ? words.find(*reason) : words.end();
  QString text = it == words.end() ? QStringLiteral("!! Global Exit Hit !!") : it->second;
  if (value && *value != 0) {
    while (text.endsWith(QLatin1Char('!')) || text.endsWith(QLatin1Char(' '))) text.chop(1);
    // The closing marks were stripped above so the figure can go before them: "!! Global SL Hit
    // !!" becomes "!! Global SL Hit", then the amount, then " !!".
    text += QLatin1Char(' ') + money(*value) + QStringLiteral(" !!");
  }
  return text;
}

// ---- wiring -------------------------------------------------------------------------------------------

void ScalperDashboard::_wire() {
  // Meant to run once: a second run would connect every signal twice, and one press would then act
  // twice.
  auto& u = *ui_;
  for (QComboBox* box :
       {static_cast<QComboBox*>(u.strike), static_cast<QComboBox*>(u.ce_stk), static_cast<QComboBox*>(u.pe_stk)})
    open_on_the_chosen_strike(box);
  route_arrows(this, {u.strike, u.ce_stk, u.pe_stk});

  connect(u.symbol, &QComboBox::currentTextChanged, this, [this](const QString& t) { _load_chain(t); });
  _wire_arming();
  // Connected to activated, so only a pick by the trader reaches the panel, not a move from code.
  // Qt changes the text before it emits activated, so the side has already been re-armed when the
  // mirror runs.
  connect(u.ce_stk, &QComboBox::activated, this, [this] { _mirror_strike("CE", ui_->ce_stk->currentText(), false); });
  connect(u.pe_stk, &QComboBox::activated, this, [this] { _mirror_strike("PE", ui_->pe_stk->currentText(), false); });
  connect(u.cepe, &QPushButton::clicked, this, &ScalperDashboard::_cycle_option);
  connect(u.buysell, &QPushButton::clicked, this, &ScalperDashboard::_cycle_side);
  connect(u.mkt_lmt_box, &QComboBox::currentTextChanged, this, &ScalperDashboard::_on_order_type);
  connect(u.entryButton, &QPushButton::clicked, this, [this] { enter(); });
  connect(u.exitButton, &QPushButton::clicked, this, &ScalperDashboard::exit_one);
  connect(u.stopButton, &QPushButton::clicked, this, &ScalperDashboard::exit_all);
  connect(u.optflipButton, &QPushButton::clicked, this, [this] { flip("option"); });
  connect(u.reverseButton, &QPushButton::clicked, this, [this] { flip("side"); });
  connect(u.t2c_main_btn, &QPushButton::clicked, this, &ScalperDashboard::trail_to_cost_now);
  connect(u.advanced_btn, &QPushButton::clicked, this, &ScalperDashboard::_toggle_advanced);
  u.themeButton->setIcon(kit::icon(kit::Icon::contrast));
  u.themeButton->setToolTip(QStringLiteral("Switch between the light and dark theme"));
  connect(u.themeButton, &QToolButton::clicked, this, &ScalperDashboard::_toggle_theme);
  u.scalp_launch->setIcon(kit::icon(kit::Icon::app));
  u.scalp_launch->setToolTip(QStringLiteral("Open the Scalping Mode window"));
  connect(u.scalp_launch, &QToolButton::clicked, this, [this] { open_scalp_panel(); });
  // Fires for setChecked too, so unticking the box from _segment_widgets passes through the same
  // method.
  connect(u.quick_checkbox, &QAbstractButton::toggled, this, &ScalperDashboard::_quick_enabled);
  connect(u.lots_cap, &kit::SwitchButton::toggled, this, &ScalperDashboard::_on_amount_mode);
  // textEdited reports typing only. Text set by code, as the steppers and _show_amount do, must be
  // passed on by hand if the service is to hear of it.
  connect(u.qty, &QLineEdit::textEdited, this, &ScalperDashboard::_on_amount_typed);
  // The level boxes take numbers only: a letter pressed in a box whose text is selected (as Tab
  // leaves it) would otherwise replace the stop. A minus sign is let in, to be refused with words.
  kit::figures_only({u.sl, u.target, u.xx, u.yy, u.sl_to_cost, u.sl1});
  connect(u.TSL, &QAbstractButton::toggled, this, &ScalperDashboard::_trail_enabled);
  connect(u.T2C, &QAbstractButton::toggled, this, &ScalperDashboard::_t2c_enabled);
  for (auto* c : {u.ce_buy, u.ce_sell, u.pe_buy, u.pe_sell}) {
    // Side and direction come from the object name: "pe_sell" does not start with "ce", so it is
    // PE, and does not end with "buy", so it is sell. Renaming a button in the form can change the
    // order it sends.
    const std::string side = c->objectName().startsWith(QLatin1String("ce")) ? "CE" : "PE";
    const std::string dir = c->objectName().endsWith(QLatin1String("buy")) ? "buy" : "sell";
    connect(c, &QPushButton::clicked, this, [this, side, dir] { enter(side, dir); });
  }
  for (auto* c : {u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex}) {
    const std::string side = c->objectName().startsWith(QLatin1String("ce")) ? "CE" : "PE";
    // These names end in "_ex", so the direction is looked for anywhere in the name: "ce_buy_ex"
    // gives CE and buy.
    const std::string dir = c->objectName().contains(QLatin1String("buy")) ? "buy" : "sell";
    connect(c, &QPushButton::clicked, this, [this, side, dir] { exit_side(side, dir); });
  }
  connect(u.updateButton, &QPushButton::clicked, this, &ScalperDashboard::save_global_settings);
  // Each of these sends, exits, flips or trails: the second click of a double click is no press.
  kit::one_press({u.entryButton, u.exitButton, u.stopButton, u.optflipButton, u.reverseButton, u.t2c_main_btn,
                  u.ce_buy, u.ce_sell, u.pe_buy, u.pe_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex});
  // One method serves all three boxes, because it reads each of them afresh rather than the one
  // that changed.
  for (QCheckBox* box : {u.glob, u.under_exit, u.trail_exit})
    connect(box, &QAbstractButton::toggled, this, &ScalperDashboard::_cards_enabled);

  // Steppers: the step first, then what the field's press also does.
  const std::tuple<QToolButton*, QToolButton*, QLineEdit*> steppers[] = {
      {u.qty_up, u.qty_dw, u.qty},
      {u.sl_up, u.sl_dw, u.sl},
      {u.tr_up, u.tr_dw, u.target},
      {u.sl1_up, u.sl1_dw, u.sl1},
      {u.xx_up, u.xx_dw, u.xx},
      {u.yy_up, u.yy_dw, u.yy},
      {u.sl_to_cost_up, u.sl_to_cost_dw, u.sl_to_cost},
      {u.rt_sl_p, u.rt_sl_m, u.rt_sl_inp},
      {u.rt_tr_p, u.rt_tr_m, u.rt_tr_inp}};
  for (const auto& [up, down, field] : steppers) {
    up->setIcon(sign_icon(true));
    // The tooltip is also the mark by which _style finds these buttons when it redraws their
    // icons. Change the words in both places.
    up->setToolTip(QStringLiteral("Increase"));
    down->setIcon(sign_icon(false));
    down->setToolTip(QStringLiteral("Decrease"));
    // Copied to a plain variable because a lambda cannot capture a structured binding before
    // C++20.
    QLineEdit* f = field;
    connect(up, &QToolButton::clicked, this, [f] { step_field(f, +1); });
    connect(down, &QToolButton::clicked, this, [f] { step_field(f, -1); });
  }
  // Qt runs slots in the order they were connected, so this one, added after the loop above, reads
  // the amount already stepped. It is needed because a step emits no textEdited.
  for (QToolButton* b : {u.qty_up, u.qty_dw})
    connect(b, &QToolButton::clicked, this, [this] { _on_amount_typed(ui_->qty->text()); });
  // The lots are what the next entry trades: the clicks of a double or triple click are one step.
  kit::one_press({u.qty_up, u.qty_dw});
  // The Recent Trade strip: Return in its boxes applies the box (the typing guard keeps the window's
  // Return from placing an entry there).
  strip_ = new RecentRiskStrip(this, svc_, QStringLiteral("rt"), [this](const QString& m) { _say(m); });
}

void ScalperDashboard::_install_keys() {
  // Each key calls the method its button calls, so both follow the same path. The grid keys name a
  // side and a direction, while plain enter leaves both to the ticket.
  Handlers h;
  h[QStringLiteral("ce_buy")] = [this] { enter("CE", "buy"); };
  h[QStringLiteral("ce_sell")] = [this] { enter("CE", "sell"); };
  h[QStringLiteral("pe_buy")] = [this] { enter("PE", "buy"); };
  h[QStringLiteral("pe_sell")] = [this] { enter("PE", "sell"); };
  h[QStringLiteral("enter")] = [this] { enter(); };
  h[QStringLiteral("exit")] = [this] { exit_one(); };
  h[QStringLiteral("exit_all")] = [this] { exit_all(); };
  h[QStringLiteral("flip_option")] = [this] { flip("option"); };
  h[QStringLiteral("flip_side")] = [this] { flip("side"); };
  h[QStringLiteral("show_shortcuts")] = [this] { show_shortcuts(); };
  h[QStringLiteral("close")] = [this] { _close_window(); };
  actions_list_ = install(this, h);
}

void ScalperDashboard::keyPressEvent(QKeyEvent* event) {
  // An arrow step changes the text from code, which emits no textEdited, so a step in the amount
  // box is handed on here. Keys that are not steps go to the base class.
  if (arrow_key_step(this, event)) {
    if (focusWidget() == ui_->qty) _on_amount_typed(ui_->qty->text());
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

// ---- cycling buttons and the order type ---------------------------------------------------------------

void ScalperDashboard::_cycle_option() {
  // Goes CE, PE, both, then CE again; any other text, the empty one included, leads to CE. The
  // doubled ampersand is Qt's way to show a single one, since one alone would mark a mnemonic.
  // _sides looks for that character.
  auto* b = ui_->cepe;
  const QString t = b->text();
  b->setText(t == QLatin1String("CE")   ? QStringLiteral("PE")
             : t == QLatin1String("PE") ? QStringLiteral("CE&&PE")
                                        : QStringLiteral("CE"));
  // The button's text decides which sides are traded, so the sides it now names take the strike on
  // screen at once.
  _rearm_main(ui_->strike->currentText());
}

void ScalperDashboard::_cycle_side() {
  // The text is the only state here. Nothing is armed again, because the direction does not change
  // which contract is armed.
  auto* b = ui_->buysell;
  b->setText(b->text() == QLatin1String("BUY") ? QStringLiteral("SELL") : QStringLiteral("BUY"));
}

void ScalperDashboard::_on_order_type() {
  auto& u = *ui_;
  const QString label = u.mkt_lmt_box->currentText();
  u.order_price->setEnabled(label != QLatin1String("MARKET"));
  // Cleared on each change of type, because the number means something else afterwards: a premium
  // typed for a limit order would read as an index level under UNDERLYING.
  u.order_price->clear();
  u.order_price->setPlaceholderText(label == QLatin1String("UNDERLYING") ? QStringLiteral("Index level")
                                                                         : QStringLiteral("Price"));
  // This type alone uses a trigger beside the price, so the box is hidden for the others.
  u.order_trigger->setVisible(label == QLatin1String("BUY ABOVE/SELL BELOW"));
}

// ---- amount -------------------------------------------------------------------------------------------

void ScalperDashboard::_on_amount_mode() {
  // Written before the mode changes: a pending amount was typed as lots or as capital and must be
  // saved under the mode it was meant for.
  flush_amount();
  try {
    svc_->set_capital_mode(ui_->lots_cap->isChecked());
  } catch (const std::exception& e) {
    _say(qs(e.what()));
  }
  // Runs after a failure too, so the box shows the amount the service really holds.
  _show_amount();
}

void ScalperDashboard::_on_amount_typed(const QString& text) {
  // The hint follows each keystroke. The amount itself is only handed to the service here;
  // flush_amount writes whatever is still pending.
  _set_quantity_hint(qs(svc_->quantity_hint(ss(text))));
  svc_->type_amount(ss(text));
}

// Called before anything that replaces or relies on the saved amount: a mode change, a refresh of
// the box, closing the window and the form given to the panel. A failure is reported rather than
// thrown, so those callers carry on.
void ScalperDashboard::flush_amount() {
  try {
    svc_->flush_typed_settings();
  } catch (const std::exception& e) {
    _say(qs(e.what()));
  }
}

void ScalperDashboard::_set_quantity_hint(const QString& hint) {
  auto* l = ui_->qty_Label;
  _write(l, hint.trimmed());
  // Only for a hint that arrives before _reserve_floors has set the width. The sample and padding
  // are the same, so the label does not change width later.
  if (qty_hint_floor_ == 0 && l->minimumWidth() == 0)
    l->setMinimumWidth(QFontMetrics(l->font()).horizontalAdvance(QStringLiteral("(999999)")) + 8);
}

// ---- switches -----------------------------------------------------------------------------------------

void ScalperDashboard::_trail_enabled() {
  const bool on = ui_->TSL->isChecked();
  for (QWidget* w :
       {static_cast<QWidget*>(ui_->xx), static_cast<QWidget*>(ui_->yy), static_cast<QWidget*>(ui_->TSL_pts_mtm)})
    w->setEnabled(on);
}

void ScalperDashboard::_t2c_enabled() {
  const bool on = ui_->T2C->isChecked();
  ui_->sl_to_cost->setEnabled(on);
  ui_->sl_to_cost_pts_mtm->setEnabled(on);
}

void ScalperDashboard::_quick_enabled() {
  // Splits the ticket into two halves that are never live together: the grid while Scalping Mode
  // is on, the ticket's own entry controls while it is off. It reads the state afresh, so it can
  // be called at any time, after a toggle or a change of segment.
  auto& u = *ui_;
  const bool on = scalping_live();
  const bool options = svc_->is_option_segment();
  for (QWidget* w :
       {static_cast<QWidget*>(u.ce_buy), static_cast<QWidget*>(u.ce_sell), static_cast<QWidget*>(u.ce_buy_ex),
        static_cast<QWidget*>(u.ce_sell_ex), static_cast<QWidget*>(u.ce_stk), static_cast<QWidget*>(u.pe_buy),
        static_cast<QWidget*>(u.pe_sell), static_cast<QWidget*>(u.pe_buy_ex), static_cast<QWidget*>(u.pe_sell_ex),
        static_cast<QWidget*>(u.pe_stk), static_cast<QWidget*>(u.scalp_launch)}) {
    w->setEnabled(on);
    // Says why it is off rather than ignoring the press in silence.
    const QString own = w == u.scalp_launch ? QStringLiteral("Open the Scalping Mode window") : QString();
    // Switching on restores the launch button's own words and clears the tip on the others.
    w->setToolTip(on ? own : QStringLiteral("Tick Scalping Mode to trade from this grid."));
  }
  for (QWidget* w :
       {static_cast<QWidget*>(u.buysell), static_cast<QWidget*>(u.mkt_lmt_box), static_cast<QWidget*>(u.entryButton)})
    w->setEnabled(!on);
  // These two need an option segment as well, since there is no strike or option side to choose
  // elsewhere.
  u.strike->setEnabled(!on && options);
  u.cepe->setEnabled(!on && options);
  // While the grid is live the option button is blank, because each grid button names its own
  // side. On the way back the empty text starts over at CE; a text that is still there is kept.
  if (on) {
    u.cepe->setText(QString());
  } else if (options && u.cepe->text().isEmpty()) {
    u.cepe->setText(QStringLiteral("CE"));
  }
  // The panel belongs to Scalping Mode and must not stay open for trading once the mode is off.
  if (!on && scalp_panel_ && scalp_panel_->isVisible()) scalp_panel_->close();
}

void ScalperDashboard::_cards_enabled() {
  auto& u = *ui_;
  // Each card's boxes follow that card's own check box, so a value can be edited only while its
  // rule is ticked. The values themselves are not cleared.
  const bool mtm = u.glob->isChecked(), under = u.under_exit->isChecked(), lock = u.trail_exit->isChecked();
  for (QWidget* w : {static_cast<QWidget*>(u.profit), static_cast<QWidget*>(u.loss), static_cast<QWidget*>(u.profit_x),
                     static_cast<QWidget*>(u.profit_y)})
    w->setEnabled(mtm);
  for (QWidget* w : {static_cast<QWidget*>(u.under_profit), static_cast<QWidget*>(u.under_loss),
                     static_cast<QWidget*>(u.under_symbol)})
    w->setEnabled(under);
  for (QWidget* w : {static_cast<QWidget*>(u.trail_first_lock), static_cast<QWidget*>(u.trail_first_profit_lock),
                     static_cast<QWidget*>(u.trail_sec_lock), static_cast<QWidget*>(u.trail_sec_profit_lock)})
    w->setEnabled(lock);
  // Stays enabled even with all three boxes unticked; otherwise switching off the last rule could
  // not be saved.
  u.updateButton->setEnabled(true);
}

// ---- shortcut list, closing, theme ---------------------------------------------------------------------

ShortcutsDialog* ScalperDashboard::show_shortcuts() {
  // Built at first use and kept, so later calls bring the same dialog forward.
  if (!shortcuts_dialog_) shortcuts_dialog_ = new ShortcutsDialog(SHORTCUTS, QStringLiteral("Pintrel shortcuts"), this);
  shortcuts_dialog_->show();
  shortcuts_dialog_->raise();
  return shortcuts_dialog_;
}

void ScalperDashboard::_close_window() {
  // Written first, because an amount typed just before closing may still be pending.
  flush_amount();
  QWidget* top = window();
  // Inside a host window the host is closed; a ticket that is its own window closes itself.
  if (top && top != this) {
    top->close();
  } else {
    close();
  }
}

void ScalperDashboard::_toggle_theme() {
  theme::apply_theme(theme::is_dark() ? QStringLiteral("light") : QStringLiteral("dark"));
}

void ScalperDashboard::_style() {
  // Theme colours are written into style sheets and icons as fixed values, so all of this has to
  // run again after a theme change.
  auto& u = *ui_;
  theme::paint_labels(this);
  // Comes before the loop below, which appends its disabled rule to whatever style sheet each
  // button has by then.
  theme::paint_actions(this, scalp_actions());
  // The grid is off until Scalping Mode is ticked: its buttons then look off, not half-coloured.
  for (QPushButton* b :
       {u.ce_buy, u.ce_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy, u.pe_sell, u.pe_buy_ex, u.pe_sell_ex})
    b->setStyleSheet(b->styleSheet() + QStringLiteral("QPushButton:disabled { background: %1; color: %2;"
                                                      " border: 1px solid %3; }")
                                           .arg(theme::SURFACE_2, theme::MUTED, theme::BORDER));
  for (const auto& b : blocks_)
    if (b.head) b.head->setStyleSheet(QStringLiteral("color:%1;font-weight:700").arg(theme::TEXT));
  for (QLabel* l : {static_cast<QLabel*>(u.LTP), static_cast<QLabel*>(u.ce_ltp), static_cast<QLabel*>(u.pe_ltp),
                    static_cast<QLabel*>(u.rt_en_price), static_cast<QLabel*>(u.rt_ltp)}) {
    l->setStyleSheet(QStringLiteral("color:%1;font-weight:700").arg(theme::TEXT));
    l->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  }
  // Steppers are recognised by their tooltips, which also covers any other button carrying the
  // same words.
  for (QToolButton* b : findChildren<QToolButton*>()) {
    const QString tip = b->toolTip();
    if (tip == QLatin1String("Increase")) b->setIcon(sign_icon(true));
    if (tip == QLatin1String("Decrease")) b->setIcon(sign_icon(false));
  }
  // Check box texts follow the tools' theme (the cards read on both themes).
  for (QCheckBox* c : findChildren<QCheckBox*>())
    c->setStyleSheet(QStringLiteral("QCheckBox{color:%1;background:transparent}"
                                    "QCheckBox::indicator{width:12px;height:12px;border:1px solid %2;"
                                    "border-radius:3px;background:%3}"
                                    "QCheckBox::indicator:checked{background:%4;border-color:%4}"
                                    "QCheckBox::indicator:disabled{background:%5}")
                         .arg(theme::TEXT, theme::MUTED, theme::INPUT, theme::ACCENT, theme::SURFACE_2));
  u.themeButton->setIcon(kit::icon(kit::Icon::contrast, QColor(theme::TEXT)));
  u.scalp_launch->setIcon(kit::icon(kit::Icon::app, QColor(theme::TEXT)));
  if (adv_panel_) adv_panel_->_style();
}

// ---- service changes ----------------------------------------------------------------------------------

namespace {

// Compares the listed fields exactly, so even the smallest change counts. A rule added to
// GlobalSettings has to be added here too, or a change in it alone would not reload the cards.
bool same_rules(const engine::GlobalSettings& a, const engine::GlobalSettings& b) {
  return a.mtm_enabled == b.mtm_enabled && a.mtm_profit == b.mtm_profit && a.mtm_loss == b.mtm_loss &&
         a.mtm_x == b.mtm_x && a.mtm_y == b.mtm_y && a.underlying_enabled == b.underlying_enabled &&
         a.underlying_high == b.underlying_high && a.underlying_low == b.underlying_low &&
         a.underlying_symbol == b.underlying_symbol && a.lock_enabled == b.lock_enabled &&
         a.lock_first_lock == b.lock_first_lock && a.lock_first_profit == b.lock_first_profit &&
         a.lock_second_lock == b.lock_second_lock && a.lock_second_profit == b.lock_second_profit;
}

}  // namespace

void ScalperDashboard::_on_changed(const QString& action, const QString& /*trade_id*/) {
  // Set for every action, ticks included, before any of the early returns below.
  leg_dirty_ = true;
  if (AUTOMATIC_EXITS().contains(action)) sounds_->play("exit");
  if (action == QLatin1String("kill_switch") || action == QLatin1String("global_risk_exit")) {
    // Loaded without a comparison, unlike the settings case, so after these two actions the cards
    // show the service's rules whatever they held before.
    load_global_settings();
  } else if (action == QLatin1String("settings")) {
    try {
      // Loaded only when the rules differ from those the cards last took. Saving some other
      // setting, such as the amount, therefore does not wipe a level the trader is still typing.
      if (!cards_rules_ || !same_rules(svc_->global_settings(), *cards_rules_)) load_global_settings();
    } catch (const std::exception& e) {
      _say(qs(e.what()));
    }
    // The label mode and the underlying's reference both shape the sample texts, so the widths are
    // checked after every settings change.
    _refit_strike_floor();
  }
  if (action == QLatin1String("global_risk_exit"))
    _say(global_exit_words(svc_->engine().last_global_exit(), svc_->engine().last_global_exit_value()));
  // Ticks are left out here, and nothing is scheduled before the ticket has started.
  if (action == QLatin1String("tick") || !started_) return;
  // A burst of engine events gives one figures read per event-loop turn.
  if (figures_pending_) return;
  // With five events in one turn, the first sets the flag and the timer, the other four return
  // above, and the figures are read once.
  figures_pending_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the read, so a change raised while the figures refresh can schedule the next
    // one. started_ is tested again because the ticket may have stopped in the meantime.
    figures_pending_ = false;
    if (started_) refresh_figures();
  });
}

// ---- Scalping Mode pop-out ----------------------------------------------------------------------------

ScalpPanel* ScalperDashboard::open_scalp_panel() {
  if (!scalp_panel_) {
    // The panel trades with the ticket's own form. The callback writes a pending amount first, so
    // an order from the panel uses what was just typed.
    scalp_panel_ = new ScalpPanel(svc_, sounds_, this, [this] {
      flush_amount();
      return form();
    });
    connect(scalp_panel_, &ScalpPanel::failed, this, &ScalperDashboard::_say);
    connect(scalp_panel_, &ScalpPanel::acted, this, &ScalperDashboard::_say);
    connect(scalp_panel_, &ScalpPanel::strike_picked, this,
            [this](const QString& side, const QString& text) { _mirror_strike(ss(side), text, true); });
    // Needed once here, because set_strikes passes a ladder only to a panel that already exists.
    scalp_panel_->set_strikes(svc_->market().ladder());
  }
  scalp_panel_->reopen();
  return scalp_panel_;
}

void ScalperDashboard::_mirror_strike(const std::string& side, const QString& text, bool from_panel) {
  // Keeps the grid boxes and the panel on the same strike, in either direction. The panel's pick
  // moves the box, and a pick in the box moves the panel.
  if (from_panel) {
    QComboBox* box = side == "CE" ? static_cast<QComboBox*>(ui_->ce_stk) : static_cast<QComboBox*>(ui_->pe_stk);
    strike_chosen_ = true;  // the trader's pick: the ATM following and the tick's re-arm keep it
    if (box->findText(text) >= 0) {
      // Blocked so that moving the box does not arm the side a second time through its own signal.
      const QSignalBlocker block(box);
      box->setCurrentText(text);
      panel_pins_.erase(side);
    } else {
      // The box has no such strike and keeps its old text. The pin stops _keep_armed from arming
      // the side from that text.
      panel_pins_.insert(side);
    }
    return;
  }
  // A pick in the grid box takes the lead again, so the pin from the panel ends and _keep_armed
  // follows the box once more.
  panel_pins_.erase(side);
  if (scalp_panel_) scalp_panel_->show_strike(qs(side), text);
}

}  // namespace velmora::ui::pintrel
