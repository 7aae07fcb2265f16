// The ticket's construction, its compaction, start and stop, the status message and the margin poll.

#include "ui/pintrel/dashboard_impl.h"

#include "engine/runtime_engine.h"
#include "platform_api/desktop.h"
#include "runtime/tool_rows.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/scalp_panel.h"
#include "ui/pintrel/sounds.h"
#include "ui/pintrel/typography.h"
#include "ui/theme.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLocale>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmora::ui::pintrel {

namespace {

// The target and stop-loss boxes both take this list. The trailing boxes get the shorter
// TRAIL_UNITS, which has no ABSOLUTE or UNDERLYING, and sl_pts_mtm1 gets GAP_UNITS.
const QStringList RISK_UNITS = {QStringLiteral("PTS"), QStringLiteral("MTM"), QStringLiteral("PERC(%)"),
                                QStringLiteral("ABSOLUTE"), QStringLiteral("UNDERLYING")};
const QStringList TRAIL_UNITS = {QStringLiteral("PTS"), QStringLiteral("MTM"), QStringLiteral("PERC(%)")};
const QStringList GAP_UNITS = {QStringLiteral("PERCENT"), QStringLiteral("PTS")};

// Replaces the whole list with the box's signals blocked, so slots connected to it do not run on
// the half-filled states in between. The earlier choice is lost and nobody is told, so a caller
// that needs either must see to it itself, as _fill_global_underlyings does for the choice.
void fill(QComboBox* box, const QStringList& items) {
  const QSignalBlocker block(box);
  box->clear();
  box->addItems(items);
}

QStringList qlist(const std::vector<std::string>& items) {
  QStringList out;
  out.reserve(static_cast<int>(items.size()));
  for (const auto& i : items) out << qs(i);
  return out;
}

// Caps a layout's side margins and its spacing.
void tighten(QLayout* layout, int pad, int gap) {
  if (!layout) return;
  auto m = layout->contentsMargins();
  // A cap, not a set value: with a pad of 8 a margin of 11 becomes 8, while one of 4 stays 4. Top
  // and bottom margins are left as the form has them.
  m.setLeft(std::min(m.left(), pad));
  m.setRight(std::min(m.right(), pad));
  layout->setContentsMargins(m);
  // On a grid setSpacing would change the row spacing as well, so only the gap between columns is
  // capped there. Other layouts are capped through their single spacing value.
  if (auto* grid = qobject_cast<QGridLayout*>(layout)) {
    grid->setHorizontalSpacing(std::min(grid->horizontalSpacing(), gap));
  } else {
    layout->setSpacing(std::min(layout->spacing(), gap));
  }
}

}  // namespace

// Pairs of order code and the label shown for it. _fill_once puts only the labels in the dropdown,
// in this order, so a row of the box matches a row here: row 2 reads BUY ABOVE/SELL BELOW and
// stands for SL. Reordering the table reorders the box.
const std::vector<std::pair<std::string, QString>>& ScalperDashboard::ORDER_TYPES() {
  static const std::vector<std::pair<std::string, QString>> table = {{"MARKET", QStringLiteral("MARKET")},
                                                                     {"LIMIT", QStringLiteral("LIMIT")},
                                                                     {"SL", QStringLiteral("BUY ABOVE/SELL BELOW")},
                                                                     {"UNDERLYING", QStringLiteral("UNDERLYING")}};
  return table;
}

// Pairs of symbol and the text shown for it; only BANKNIFTY is shown under a different text, BNF.
const std::vector<std::pair<QString, QString>>& ScalperDashboard::INDEX_BAR() {
  static const std::vector<std::pair<QString, QString>> table = {
      {QStringLiteral("NIFTY"), QStringLiteral("NIFTY")},
      {QStringLiteral("SENSEX"), QStringLiteral("SENSEX")},
      {QStringLiteral("BANKNIFTY"), QStringLiteral("BNF")},
      {QStringLiteral("CRUDEOIL"), QStringLiteral("CRUDEOIL")}};
  return table;
}

// Sample texts keyed by a label's object name. _compact measures them to set width floors, so a
// label does not change its minimum as its price gains or loses digits. The keys must match the
// object names in the form: a label without an entry is measured by the text it holds at that
// moment.
const std::map<QString, QString>& ScalperDashboard::LABEL_TEMPLATES() {
  static const std::map<QString, QString> templates = {
      {QStringLiteral("p01"), QStringLiteral("SENSEX 99,999.99")},
      {QStringLiteral("p02"), QStringLiteral("SENSEX 99,999.99")},
      {QStringLiteral("p03"), QStringLiteral("SENSEX 99,999.99")},
      {QStringLiteral("p04"), QStringLiteral("SENSEX 99,999.99")},
      {QStringLiteral("rt_en_price"), QStringLiteral("Entry: 9999.99")},
      {QStringLiteral("rt_ltp"), QStringLiteral("LTP: 9999.99")},
      {QStringLiteral("LTP"), QStringLiteral("25000 (999.99)")}};
  return templates;
}

const std::vector<std::pair<QString, QString>>& ScalperDashboard::FIGURE_ROWS() {
  static const std::vector<std::pair<QString, QString>> table = {
      {QStringLiteral("positions"), QStringLiteral("Open Positions:")},
      {QStringLiteral("unrealizedM2M"), QStringLiteral("Unrealized MTM:")},
      {QStringLiteral("realizedM2M"), QStringLiteral("Realized MTM:")},
      {QStringLiteral("margin_avail"), QStringLiteral("Margin Avail:")},
      {QStringLiteral("margin_used"), QStringLiteral("Margin Used:")}};
  return table;
}

// The service must not be null. The fallback Sounds is built from svc_ because the service
// argument has already been moved from, which requires svc_ to be declared before sounds_ in the
// class.
ScalperDashboard::ScalperDashboard(std::shared_ptr<runtime::PintrelService> service, std::shared_ptr<Sounds> sounds,
                                   QWidget* parent)
    : QWidget(parent),
      svc_(std::move(service)),
      sounds_(sounds ? std::move(sounds) : std::make_shared<Sounds>(svc_->sounds())),
      ui_(std::make_unique<layout::M2_ui::Ui_Form>()),
      tick_colour_(std::make_unique<theme::TickColour>()) {
  // Creates the widgets that ui_ points to, so it has to come before anything below that touches
  // the form.
  ui_->setupUi(this);

  say_timer_ = new QTimer(this);
  say_timer_->setObjectName(QStringLiteral("say_timer"));
  say_timer_->setSingleShot(true);
  connect(say_timer_, &QTimer::timeout, this, [this] {
    // A slow broker can hold an entry well past the line's time: while one is out, the line keeps
    // saying so rather than going blank.
    if (!entering_.empty() && !out_line_.isEmpty()) {
      // _say restarts the single-shot timer, so this check comes round again after each
      // SAY_CLEAR_MS until entering_ is empty, and only then is the line blanked.
      _say(out_line_);
      return;
    }
    ui_->processLabel->clear();
  });

  // The order matters. The lists are filled first because _compact measures their item texts, and
  // _balance follows _compact because it reads size hints that depend on the fonts and margins set
  // there.
  _fill_once();
  _compact();
  _balance();
  _detach_advanced();
  _wire();
  load_defaults();
  reset_trailing_fields();

  // Both polling timers are only created and connected here. They run between start and stop.
  prices_ = new QTimer(this);
  connect(prices_, &QTimer::timeout, this, &ScalperDashboard::refresh_prices);
  figures_ = new QTimer(this);
  connect(figures_, &QTimer::timeout, this, &ScalperDashboard::refresh_figures);

  // Queued, so _on_changed runs later from the ticket's own event loop and not inside the service
  // call that emitted the signal. The connection is kept so that stop can cut it.
  service_links_ << connect(svc_.get(), &runtime::DiscretionaryAppService::changed, this,
                            &ScalperDashboard::_on_changed, Qt::QueuedConnection);
  _install_keys();
  _style();
  setProperty("vl_restyles_itself", true);
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &ScalperDashboard::_style);
  // _compact has already reserved the floors once, but the detaching, the defaults and the styling
  // all came after that pass, so it is done again on the finished form.
  _reserve_floors();
}

// Qt deletes the remaining child widgets in the base class destructor, after this class's own
// members, ui_ included, are gone. A signal delivered then would run a slot on members that no
// longer exist, so the links from every child to the ticket are cut in this body.
ScalperDashboard::~ScalperDashboard() {
  // The pop-outs and the strip go first: widgets losing focus while the form is torn down must
  // not reach a half-gone ticket.
  delete scalp_panel_;
  scalp_panel_ = nullptr;
  delete strip_;
  strip_ = nullptr;
  // Nothing a child emits while the form is torn down (a box losing focus, a list cleared) may act.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
  svc_->save_typed_settings();  // an amount still held by the service is written now
}

void ScalperDashboard::_fill_once() {
  auto& u = *ui_;
  fill(u.symbol, qlist(svc_->underlyings()));
  QStringList types;
  for (const auto& [code, label] : ORDER_TYPES()) types << label;
  fill(u.mkt_lmt_box, types);
  fill(u.ordertype_dropdown, {QStringLiteral("MIS"), QStringLiteral("NRML")});
  fill(u.target_pts_mtm, RISK_UNITS);
  fill(u.sl_pts_mtm, RISK_UNITS);
  fill(u.TSL_pts_mtm, TRAIL_UNITS);
  fill(u.sl_to_cost_pts_mtm, TRAIL_UNITS);
  fill(u.sl_pts_mtm1, GAP_UNITS);
  _fill_global_underlyings();
  u.cepe->setText(QStringLiteral("CE"));
  u.buysell->setText(QStringLiteral("BUY"));
  u.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));
  u.qty_Label->clear();
  _segment_wording();
  advanced_ = false;
  _cards_enabled();
  // Called by hand because no signal would do it: fill blocks the box's signals and _wire has not
  // run yet.
  _on_order_type();
}

// Can be called again whenever the service's list may have changed; it rebuilds the box only if
// the names or their order differ, and carries the current choice over.
void ScalperDashboard::_fill_global_underlyings() {
  const QStringList names = qlist(svc_->global_underlyings());
  auto* box = ui_->under_symbol;
  QStringList now;
  for (int i = 0; i < box->count(); ++i) now << box->itemText(i);
  // An unchanged list leaves the box untouched, selection included.
  if (now == names) return;
  const QString keep = box->currentText();
  const QSignalBlocker block(box);
  box->clear();
  box->addItems(names);
  // A choice that is still offered is kept; one that has dropped out, or an empty one on the first
  // fill, falls back to NIFTY. The blocker is still in force, so even a changed choice emits no
  // signal.
  box->setCurrentText(names.contains(keep) ? keep : QStringLiteral("NIFTY"));
}

// Run once from the constructor, after the lists are filled. Most floors are worked out from a
// widget's font, so that font has to be set before the measuring; moving a setFont below its
// measurement would leave a floor that fits the old font.
void ScalperDashboard::_compact() {
  auto& u = *ui_;
  u.processLabel->clear();
  // A long sentence is cut at the window's edge (whole in the tooltip); it never widens the window.
  u.processLabel->setSizePolicy(QSizePolicy::Ignored, u.processLabel->sizePolicy().verticalPolicy());
  u.processLabel->setMinimumWidth(0);
  const QFont body = body_font(font());
  for (QLabel* l : {static_cast<QLabel*>(u.processLabel), static_cast<QLabel*>(u.CaptionLabel),
                    static_cast<QLabel*>(u.right_status)}) {
    l->setMaximumHeight(BAR_H);
    l->setFont(body);
    // Keeps each label's own horizontal alignment and replaces only the vertical part.
    l->setAlignment((l->alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter);
  }
  for (QLabel* l : {u.p01, u.p02, u.p03, u.p04}) l->setFixedHeight(WATCH_H);
  if (auto* watch = u.SimpleCardWidget->layout()) {
    watch->setAlignment(Qt::AlignVCenter);
    watch->setContentsMargins(6, 0, 6, 0);
  }
  // The labels inside are fixed at WATCH_H and the layout has no top or bottom margin, so the
  // extra 8 px leave at most 4 above and 4 below them.
  u.SimpleCardWidget->setMaximumHeight(WATCH_H + 8);
  for (QWidget* card : {static_cast<QWidget*>(u.SimpleCardWidget_13), static_cast<QWidget*>(u.SimpleCardWidget_14)}) {
    card->setFixedHeight(BAR_H);
    if (auto* l = card->layout()) {
      l->setAlignment(Qt::AlignVCenter);
      l->setContentsMargins(8, 0, 8, 0);
      l->setSpacing(8);
    }
  }
  // The caption takes the spare width of the bar, while right_status stays at the width it asks
  // for.
  u.horizontalLayout_3->setStretchFactor(u.CaptionLabel, 1);
  u.horizontalLayout_3->setStretchFactor(u.right_status, 0);
  u.right_status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  // Steppers and the small tool buttons: 18 x 18 with 10 px icons.
  for (auto* b : findChildren<QToolButton*>()) {
    b->setIconSize(QSize(STEP_ICON, STEP_ICON));
    b->setFixedSize(18, 18);
  }

  const QFont title = u.BodyLabel->font();
  // One line of text plus 4 px: a line spacing of 16 caps the titles at 20.
  const int title_h = QFontMetrics(title).lineSpacing() + 4;
  for (QLabel* l : {u.symbol_Label, u.cepe_Label, u.buysell_Label, u.strike_Label, u.sl_Label, u.ordertype_Label,
                    u.qty_Label, u.sl_Label1, u.x_Label, u.y_Label, u.GLabel}) {
    l->setFont(title);
    l->setMaximumHeight(title_h);
  }
  QFont bold_title = title;
  bold_title.setBold(true);
  // GLabel was given the plain title font in the loop above, so the bold one has to be set after
  // it.
  u.GLabel->setFont(bold_title);
  u.LTP->setFont(title);

  QFont control = font();
  control.setPixelSize(CONTROL_PX);
  for (QWidget* card :
       {static_cast<QWidget*>(u.SimpleCardWidget_2), static_cast<QWidget*>(u.SimpleCardWidget_7),
        static_cast<QWidget*>(u.SimpleCardWidget_3), static_cast<QWidget*>(u.adv_top1),
        static_cast<QWidget*>(u.adv_top2), static_cast<QWidget*>(u.adv_top3), static_cast<QWidget*>(u.adv_bottom),
        static_cast<QWidget*>(u.adv_bottom01), static_cast<QWidget*>(u.adv_bottom02)}) {
    for (auto* e : card->findChildren<QLineEdit*>()) e->setFont(control);
    for (auto* c : card->findChildren<QComboBox*>()) c->setFont(control);
  }
  u.updateButton->setFont(control);

  for (auto* e : findChildren<QLineEdit*>()) {
    if (qobject_cast<QComboBox*>(e->parentWidget())) continue;  // an editable box's own line
    e->setFixedHeight(FIELD_H);
    e->setMaximumWidth(FIELD_W);
  }
  // The loop above has just capped this box at FIELD_W. The amount and price boxes have widths of
  // their own, so these caps must come after that loop.
  u.qty->setMaximumWidth(_amount_width(u.qty));
  // Capped narrower than its cell when the window is wide: the box keeps to the right of its cell
  // and its steppers to the left of theirs, so the two never drift apart.
  for (auto* grid : findChildren<QGridLayout*>())
    if (grid->indexOf(u.qty) >= 0) {
      grid->setAlignment(u.qty, Qt::AlignRight | Qt::AlignVCenter);
      grid->setAlignment(u.qty_steps, Qt::AlignLeft | Qt::AlignVCenter);
    }
  for (QWidget* step : {static_cast<QWidget*>(u.qty_up), static_cast<QWidget*>(u.qty_dw)})
    u.qty_steps->setAlignment(step, Qt::AlignLeft);
  u.order_price->setMaximumWidth(_amount_width(u.order_price));
  for (auto* c : findChildren<QComboBox*>()) {
    c->setFixedHeight(FIELD_H);
    QString shown = c->currentText();
    if (shown.isEmpty())
      for (int i = 0; i < c->count(); ++i)
        if (c->itemText(i).size() > shown.size()) shown = c->itemText(i);
    // The floor follows the text now selected, or the item with the most characters when nothing
    // is, plus 40 px for the frame and arrow. A 38 px text gives 78, unless COMBO_W is smaller.
    // The box may still grow beyond it.
    c->setMinimumWidth(std::min(COMBO_W, QFontMetrics(c->font()).horizontalAdvance(shown) + 40));
  }
  for (QLineEdit* e : {u.profit, u.loss, u.profit_x, u.profit_y, u.under_profit, u.under_loss, u.trail_first_lock,
                       u.trail_first_profit_lock, u.trail_sec_lock, u.trail_sec_profit_lock}) {
    // Room for six digits plus padding: if the digits take 42 px the field may be no narrower than
    // 42 + FIELD_PAD and no wider than NUMBER_GROW beyond that. This replaces the FIELD_W cap set
    // earlier.
    const int floor = QFontMetrics(e->font()).horizontalAdvance(QStringLiteral("999999")) + FIELD_PAD;
    e->setMinimumWidth(floor);
    e->setMaximumWidth(floor + NUMBER_GROW);
  }
  // These three boxes get a floor that fits their widest item in pixels, whichever is selected, in
  // place of the one based on the current text above.
  for (QComboBox* c : {u.TSL_pts_mtm, u.sl_to_cost_pts_mtm, u.sl_pts_mtm1}) {
    int longest = 0;
    for (int i = 0; i < c->count(); ++i)
      longest = std::max(longest, QFontMetrics(c->font()).horizontalAdvance(c->itemText(i)));
    c->setMinimumWidth(longest + COMBO_PAD);
  }

  for (QWidget* card : {static_cast<QWidget*>(u.SimpleCardWidget), static_cast<QWidget*>(u.SimpleCardWidget_2),
                        static_cast<QWidget*>(u.SimpleCardWidget_7), static_cast<QWidget*>(u.SimpleCardWidget_3),
                        static_cast<QWidget*>(u.SimpleCardWidget_5), static_cast<QWidget*>(u.SimpleCardWidget_4),
                        static_cast<QWidget*>(u.SimpleCardWidget_6)})
    tighten(card->layout(), CARD_PAD, CARD_GAP);

  // A body label never wraps and never squeezes its text: its floor is its template's width (the
  // widest text a changing label shows), else its own text's, plus a little air.
  for (auto* l : findChildren<kit::BodyLabel*>()) {
    l->setWordWrap(false);
    const auto t = LABEL_TEMPLATES().find(l->objectName());
    l->setMinimumWidth(QFontMetrics(l->font()).horizontalAdvance(t == LABEL_TEMPLATES().end() ? l->text() : t->second) +
                       LABEL_AIR);
  }

  QFont strip = font();
  strip.setPixelSize(STRIP_PX);
  for (QLabel* head : {static_cast<QLabel*>(u.ce_box_check), static_cast<QLabel*>(u.pe_box_check)}) {
    head->setFont(strip);
    head->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    u.gridLayout_5->setAlignment(head, Qt::AlignLeft | Qt::AlignVCenter);
  }
  // The prices and readouts are painted bold (_style): their floors are measured as shown.
  QFont strip_shown = strip;
  strip_shown.setBold(true);
  for (QLabel* price : {static_cast<QLabel*>(u.ce_ltp), static_cast<QLabel*>(u.pe_ltp)}) {
    price->setFont(strip);
    price->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Measured with strip_shown, the bold copy, although the label itself is given the plain font
    // here.
    price->setMinimumWidth(QFontMetrics(strip_shown).horizontalAdvance(QStringLiteral("(99999.99)")) + 6);
    u.gridLayout_5->setAlignment(price, Qt::AlignRight | Qt::AlignVCenter);
  }

  QFont readout = font();
  readout.setPixelSize(READOUT_PX);
  // The entry price spans columns 1 to 3 of the top row and the LTP columns 4 to 6, so the two
  // share no column.
  u.gridLayout_7->addWidget(u.rt_en_price, 0, 1, 1, 3);
  u.gridLayout_7->addWidget(u.rt_ltp, 0, 4, 1, 3);
  for (QLabel* l : {static_cast<QLabel*>(u.rt_en_price), static_cast<QLabel*>(u.rt_ltp),
                    static_cast<QLabel*>(u.StrongBodyLabel_13)}) {
    // The height is read before the new font is set, so the label keeps at least the height it had
    // in the form's font. Swapping the two lines would change the floor.
    l->setMinimumHeight(l->sizeHint().height());
    l->setFont(readout);
    const auto t = LABEL_TEMPLATES().find(l->objectName());
    QFont shown = readout;
    // This copy is used only for measuring. StrongBodyLabel_13 is measured in the plain weight,
    // the two price readouts in bold.
    shown.setBold(l != u.StrongBodyLabel_13);
    l->setMinimumWidth(
        QFontMetrics(shown).horizontalAdvance(t == LABEL_TEMPLATES().end() ? l->text() : t->second) + LABEL_AIR);
  }

  QFont button = font();
  button.setPixelSize(BUTTON_PX);
  for (QPushButton* b : {u.entryButton, u.stopButton, u.exitButton, u.optflipButton, u.reverseButton, u.advanced_btn,
                         u.t2c_main_btn, u.buysell, u.cepe}) {
    // As with the readouts, the height floor comes from the button's hint before its font changes.
    b->setMinimumHeight(b->sizeHint().height());
    b->setFont(button);
  }
  // The selector names the button itself, so the padding applies to that one alone. With
  // BUTTON_SIDE_PAD at 6, entryButton gets QPushButton#entryButton with 6 px on the left and on
  // the right. The call replaces any sheet the button already had.
  for (QPushButton* b : {u.entryButton, u.stopButton, u.exitButton, u.optflipButton, u.reverseButton, u.advanced_btn})
    b->setStyleSheet(QStringLiteral("QPushButton#%1{padding-left:%2px;padding-right:%2px}")
                         .arg(b->objectName())
                         .arg(BUTTON_SIDE_PAD));
  for (QPushButton* b :
       {u.ce_buy, u.ce_sell, u.pe_buy, u.pe_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex})
    b->setMinimumHeight(SCALP_ACTION_H);

  auto edge = u.horizontalLayout_2->contentsMargins();
  edge.setTop(EDGE_PAD);
  edge.setBottom(EDGE_PAD);
  u.horizontalLayout_2->setContentsMargins(edge);

  // Every row loses its stretch first, so that rows 2 and 5 alone share the spare height, equally.
  for (int r = 0; r < u.gridLayout_7->rowCount(); ++r) u.gridLayout_7->setRowStretch(r, 0);
  for (int r : {2, 5}) {
    // Both rows get the same floor, the taller of a field and the T2C button. The button's font
    // was set above, so its hint is already the final one.
    u.gridLayout_7->setRowMinimumHeight(r, std::max(FIELD_H, u.t2c_main_btn->sizeHint().height()));
    u.gridLayout_7->setRowStretch(r, 1);
  }
  u.gridLayout_7->addWidget(u.BodyLabel_11, 5, 2, 1, 1);
  u.BodyLabel_10->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  u.BodyLabel_11->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  for (QWidget* w :
       {static_cast<QWidget*>(u.rt_tr_m), static_cast<QWidget*>(u.rt_tr_inp), static_cast<QWidget*>(u.rt_tr_p),
        static_cast<QWidget*>(u.rt_sl_m), static_cast<QWidget*>(u.rt_sl_inp), static_cast<QWidget*>(u.rt_sl_p)})
    u.gridLayout_7->setAlignment(w, Qt::AlignVCenter);

  // The price moves into the strike title; the LTP label keeps receiving it, hidden.
  u.gridLayout_2->removeWidget(u.HorizontalSeparator_3);
  u.gridLayout_2->addWidget(u.HorizontalSeparator_3, 2, 6, 1, 2);
  u.gridLayout_2->removeWidget(u.LTP);
  // Out of the grid the label is still a child of the ticket, so writes to it still reach a valid
  // widget. Left visible, it would stay painted at its old place, since no layout manages it any
  // more.
  u.LTP->hide();
  u.gridLayout_2->removeWidget(u.strike_Label);
  u.gridLayout_2->addWidget(u.strike_Label, 1, 6, 1, 2, Qt::AlignLeft | Qt::AlignVCenter);
  strike_word_ = QStringLiteral("Strike");

  // The Advanced cards: one row each, evenly padded, capped, then narrowed; the label floors.
  _even_advanced_rows();
  std::vector<QWidget*> adv = {u.adv_top1, u.adv_top2, u.adv_top3, u.adv_bottom, u.adv_bottom01, u.adv_bottom02};
  for (QWidget* card : adv) {
    if (auto* l = card->layout()) {
      l->setContentsMargins(10, 4, 10, 4);
      l->setSpacing(4);
    }
    card->setMaximumWidth(CARD_W);
  }
  // Read after the margins and spacing are set, because both are part of the size hint. The hint
  // is capped at CARD_W so that the minimum cannot exceed the maximum set above.
  for (QWidget* card : adv) card->setMinimumWidth(std::min(CARD_W, card->sizeHint().width()));
  _shrink_advanced_fields();
  _reserve_floors();
}

// Gives the ticket's two card columns equal stretch and lines up the halves inside two of the
// grids. It reads size hints, so it must run after _compact.
void ScalperDashboard::_balance() {
  auto& u = *ui_;
  u.gridLayout->setColumnStretch(0, 1);
  u.gridLayout->setColumnStretch(1, 1);
  const std::pair<QWidget*, QWidget*> columns[] = {{u.SimpleCardWidget_3, u.SimpleCardWidget_4},
                                                   {u.SimpleCardWidget_5, u.SimpleCardWidget_6}};
  for (const auto& [top, bottom] : columns) {
    // The two cards of a column share the wider one's hint: hints of 280 and 310 give both a floor
    // of 310.
    const int floor = std::max(top->sizeHint().width(), bottom->sizeHint().width());
    for (QWidget* card : {top, bottom}) {
      card->setSizePolicy(QSizePolicy::Expanding, card->sizePolicy().verticalPolicy());
      card->setMinimumWidth(floor);
    }
  }
  // Treats a seven-column grid as two halves of three around column 3: 0 pairs with 4, 1 with 5
  // and 2 with 6. Each pair takes the larger of its two minimums, so 40 and 52 become 52 and 52,
  // and the halves stay mirrored.
  auto even = [](QGridLayout* grid, const int(&stretch)[7]) {
    for (int c : {0, 1, 2}) {
      const int w = std::max(grid->columnMinimumWidth(c), grid->columnMinimumWidth(c + 4));
      grid->setColumnMinimumWidth(c, w);
      grid->setColumnMinimumWidth(c + 4, w);
    }
    for (int c = 0; c < 7; ++c) grid->setColumnStretch(c, stretch[c]);
  };
  // Here only columns 1 and 5 stretch. In the grid below, columns 0 and 4 take three parts each
  // and columns 2 and 6 two parts each, so both halves grow alike.
  even(u.gridLayout_5, {0, 3, 0, 0, 0, 3, 0});
  even(u.gridLayout_16, {3, 0, 2, 0, 3, 0, 2});
}

// ---- start, stop, status message --------------------------------------------------------------------

void ScalperDashboard::start() {
  started_ = true;
  prices_->start(PRICE_MS);
  figures_->start(FIGURE_MS);
  // A timer first fires after a full interval, so both refreshes are run once by hand to fill the
  // ticket at once.
  refresh_prices();
  refresh_figures();
}

void ScalperDashboard::stop() {
  // Runs while started_ is still true and the service links are still in place.
  flush_amount();
  started_ = false;
  prices_->stop();
  figures_->stop();
  say_timer_->stop();
  margin_thread_.clear();  // a poll in flight runs to its end on its own
  platform_thread_.clear();
  platform_asked_.reset();  // a ticket started again asks at once
  for (const auto& c : service_links_) disconnect(c);
  // The handles are dropped once cut, so a second stop finds nothing to disconnect.
  service_links_.clear();
}

// Each message restarts the timer, so a second one shown halfway through the first still gets its
// full SAY_CLEAR_MS. An empty message clears the line and its tooltip and stops the timer.
void ScalperDashboard::_say(const QString& message) {
  ui_->processLabel->setText(message);
  ui_->processLabel->setToolTip(message);
  if (message.isEmpty()) {
    say_timer_->stop();
  } else {
    say_timer_->start(SAY_CLEAR_MS);
  }
}

// ---- margin poll -------------------------------------------------------------------------------------

bool ScalperDashboard::margin_poll_running() const { return shell::alive(margin_thread_); }

void ScalperDashboard::_poll_margins() {
  // After a leg's event the service counts the cached figures out of date whatever their age.
  if (!svc_->rows().margins_stale()) return;
  if (shell::alive(margin_thread_)) return;  // one poll at a time
  ++margin_polls_;
  // The worker holds its own reference to the service and does not touch the ticket. The answer
  // goes through this pointer, which turns null when the ticket is destroyed, so a late one does
  // nothing.
  QPointer<ScalperDashboard> self(this);
  margin_thread_ = shell::run_in_thread(
      this, [s = svc_] { return s->rows().margin_figures(); },
      [self](const std::vector<runtime::FigureItem>&) {
        if (self) self->refresh_figures();
      },
      [](const QString&) {});  // a failed poll keeps the cached figures
}

// ---- the Internet dot's poll --------------------------------------------------------------------------

bool ScalperDashboard::platform_poll_running() const { return shell::alive(platform_thread_); }

void ScalperDashboard::_poll_platform() {
  // Without a poll the flag would only move with the shell's bootstrap, half an hour apart.
  std::shared_ptr<platform_api::DesktopClient> client = svc_->context().connect.client;
  // With no client there is nothing to ask. The local copy keeps the client alive for the whole
  // call, even if the service replaces its own meanwhile.
  if (!client || shell::alive(platform_thread_)) return;  // one call at a time
  const auto now = engine::clock_now(svc_->engine().clock);
  // A clock set back (a test, a corrected machine clock) asks again rather than waiting it out.
  if (platform_asked_ && now >= *platform_asked_ && now - *platform_asked_ < std::chrono::seconds(PLATFORM_POLL_S))
    return;
  // Noted before the call goes out, so a failed call also waits its turn. If PLATFORM_POLL_S were
  // 30 and the last call went out at second 100, a try at 120 would return early, while one at 130
  // would ask again, as would one at 90 after the clock was set back.
  platform_asked_ = now;
  ++platform_polls_;
  QPointer<ScalperDashboard> self(this);
  // The ticket owns the poll: gone with it, the call ends on its own and delivers nothing.
  platform_thread_ = shell::run_in_thread(
      this, [client] { return client->check_online(); },
      [self](bool) {
        // The returned flag is not used here; the answer only prompts refresh_status.
        if (self) self->refresh_status();
      },
      [](const QString&) {});
}

// ---- shared text rules -------------------------------------------------------------------------------

QString ScalperDashboard::money(double value) {
  // Amounts that would round to zero are made exactly zero, since -0.003 would otherwise print as
  // -0.00. The fixed English locale gives the same text on every machine: 1234567.891 becomes
  // 1,234,567.89.
  if (std::abs(value) < 0.005) value = 0.0;
  return QLocale(QLocale::English).toString(value, 'f', 2);
}

// Up to 12 significant digits and no trailing zeros: 25000 stays 25000 and 82.5 stays 82.5. The
// default of 6 digits would turn 1234567 into exponent form.
QString ScalperDashboard::strike_text(double strike) { return QString::number(strike, 'g', 12); }

std::pair<QString, QString> ScalperDashboard::pnl_text(std::optional<double> pnl) {
  // No value is shown as dashes, which keeps an unknown result apart from a real 0.00. Both use
  // the muted colour.
  if (!pnl) return {QStringLiteral("PNL: --"), theme::MUTED};
  double v = *pnl;
  // Zeroed before the colour is chosen, so text and colour agree: -0.004 reads 0.00 in the muted
  // colour rather than in red, while 0.006 reads 0.01 in green.
  if (std::abs(v) < 0.005) v = 0.0;
  const QString colour = v > 0 ? theme::GREEN : v < 0 ? theme::RED : theme::MUTED;
  return {QStringLiteral("PNL: ") + money(v), colour};
}

void ScalperDashboard::_write(QLabel* label, const QString& text) {
  // A text that has not changed is not set again, so a refresh that brings nothing new leaves the
  // label alone. The label must not be null.
  if (label->text() != text) label->setText(text);
}

}  // namespace velmora::ui::pintrel
