/*
 * Draws an option chain as rows of strikes with buy, sell and exit buttons for CE and PE, and
 * turns presses on them into orders. New strikes come in through set_chain, which reuses the rows,
 * fills their premiums and lets set_atm mark and centre the strike nearest the reference; a set
 * that would move rows under a press or a resting pointer is parked in pending_ until the grid is
 * free. A press fixes its strike as the button goes down, and the resulting engine work goes
 * through call, which runs it on a worker and hands the answer back unless the page has shut down.
 * Refusals leave through the failed signal, which the page also toasts itself. Rows are added and
 * dropped only at the end, because the button handlers keep their row index.
 */
#include "ui/pintrel/chain_panel.h"
#include "ui/pintrel/entry_outcome.h"

#include "engine/engine_records.h"
#include "engine/runtime_engine.h"
#include "marketdata/option_chain.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "ui/held_exit.h"
#include "ui/kit/notices.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/layout/opt2_ui.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace velmora::ui::pintrel {

namespace {

// The position here is the index used by each two-element array of the page: 0 is CE, 1 is PE. The
// layouts, the Row buttons and the lookup in enter rely on this order.
const char* const SIDES[2] = {"CE", "PE"};
// Strikes are doubles, so two closer than this count as the same strike when the ATM row is looked
// for or painted.
constexpr double SAME_STRIKE = 0.0001;

// Six significant digits without trailing zeros: 24500.0 gives "24500" and 102.50 gives "102.5".
QString shortest(double v) { return QString::number(v, 'g', 6); }

// A missing price reads "--", while a real zero reads "0.00", so the two can be told apart on
// screen.
QString premium(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QStringLiteral("--"); }

void set_text(QAbstractButton* b, const QString& text) {
  if (b->text() != text) b->setText(text);
}
void set_text(QLabel* l, const QString& text) {
  if (l->text() != text) l->setText(text);
}

// Steps down stop at zero: a box showing 0 stays at 0 on a -1 press. The text is set by code, so
// QLineEdit emits textChanged but not textEdited, and a listener of typed text does not hear the
// step.
void step_box(QLineEdit* box, int step) {
  const double now = runtime::DiscretionaryAppService::_num(box->text().toStdString());
  box->setText(shortest(std::max(0.0, now + step)));
}

}  // namespace

ChainPanel::ChainPanel(std::shared_ptr<runtime::PintrelService> service, PlaySound play, QWidget* parent)
    : QWidget(parent), svc_(std::move(service)), play_(std::move(play)) {
  // The form is only a local holder of pointers. Its widgets are built into this panel and outlive
  // it, so whatever is needed after the constructor has to be copied into a member here.
  layout::opt2_ui::Ui_Form form;
  form.setupUi(this);
  strike_no = form.strike_no;
  symbol = form.symbol;
  lots_cap = form.lots_cap;
  qty = form.qty;
  qty_label = form.qty_Label;
  exit_all_btn = form.opt_exit_btn;
  t2c_btn = form.opt_t2c_btn;
  en_price = form.opt_en_price;
  ltp_label = form.opt_ltp;
  pnl_label = form.opt_pnl;
  scroll = form.SmoothScrollArea;
  ltp_layout_[0] = form.ce_ltp_layout;
  ltp_layout_[1] = form.pe_ltp_layout;
  buy_layout_[0] = form.ce_buy_layout;
  buy_layout_[1] = form.pe_buy_layout;
  sell_layout_[0] = form.ce_sell_layout;
  sell_layout_[1] = form.pe_sell_layout;
  strike_layout_ = form.strike_layout;

  // 1. Strike count (saved), Exit All, T2C Now, the switch's words.
  strike_no->addItems({QStringLiteral("5"), QStringLiteral("10"), QStringLiteral("15"), QStringLiteral("20")});
  // Set before the signal is connected, so showing the saved count does not run on_strike_count
  // and reload the chain.
  strike_no->setCurrentText(QString::number(svc_->strike_view()));
  connect(strike_no, &QComboBox::currentTextChanged, this, &ChainPanel::on_strike_count);
  connect(exit_all_btn, &QPushButton::clicked, this, &ChainPanel::exit_all);
  // Each refusal is emitted once as failed and toasted by this connection, so code that emits it
  // must not toast the same text as well.
  connect(this, &ChainPanel::failed, this, [this](const QString& t) { toast(t, false); });
  connect(t2c_btn, &QPushButton::clicked, this, &ChainPanel::t2c_now);
  kit::one_press({exit_all_btn, t2c_btn});
  form.lots_cap->set_texts(QStringLiteral("Capital"), QStringLiteral("Lots"));

  // 2. The six steppers. The kit has no plus and minus drawings: the signs are the buttons' text.
  const std::tuple<QToolButton*, QLineEdit*, int> steppers[] = {{form.qty_up, qty, +1},
                                                                {form.qty_dw, qty, -1},
                                                                {form.opt_sl_p, form.opt_sl_inp, +1},
                                                                {form.opt_sl_m, form.opt_sl_inp, -1},
                                                                {form.opt_tr_p, form.opt_tr_inp, +1},
                                                                {form.opt_tr_m, form.opt_tr_inp, -1}};
  for (const auto& [button, box, step] : steppers) {
    button->setText(step > 0 ? QStringLiteral("+") : QStringLiteral("\u2212"));
    button->setToolTip(step > 0 ? QStringLiteral("Increase") : QStringLiteral("Decrease"));
    button->setIconSize(QSize(10, 10));
    button->setFixedSize(18, 18);
    // The box and step are copied into the lambda because the loop's bindings are gone by the time
    // the button is clicked.
    connect(button, &QToolButton::clicked, this, [box = box, step = step] { step_box(box, step); });
  }
  // The lots are what the next entry trades: the clicks of a double or triple click are one step.
  kit::one_press({form.qty_up, form.qty_dw});

  // 3. The Recent Trade strip, made after the steppers so a press steps and then applies.
  strip = new RecentRiskStrip(this, svc_, QStringLiteral("opt"), [this](const QString& text) { Q_EMIT failed(text); });

  // 4. Amount: the switch writes the ticket's shared defaults at once; the box's figure is written
  // once typing pauses.
  lots_cap->setChecked(svc_->capital_mode());
  // Connected after the switch has been set, so showing the saved mode does not write it back. The
  // mode is stored first because _show_amount then reads the amount and its hint from the service.
  connect(lots_cap, &QAbstractButton::toggled, this, [this](bool capital) {
    svc_->set_capital_mode(capital);
    _show_amount();
  });
  // textEdited covers typing only, so the two stepper buttons call amount_typed themselves. Qt
  // runs slots in the order they were connected: step_box was connected to these buttons earlier,
  // so amount_typed reads the figure after the step.
  connect(qty, &QLineEdit::textEdited, this, &ChainPanel::amount_typed);
  connect(form.qty_up, &QToolButton::clicked, this, &ChainPanel::amount_typed);
  connect(form.qty_dw, &QToolButton::clicked, this, &ChainPanel::amount_typed);

  // 5. Settling and user scrolls.
  QScrollBar* bar = scroll->verticalScrollBar();
  // Rows added by set_chain change the scroll range only once the layout has run, which may be
  // after the first centring. Each range change inside the settling window therefore centres
  // again.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (settling()) _centre_on_atm(false);
  });
  // A move of the bar that _centre_on_atm did not make ends the settling window, so later range
  // changes do not pull the view away from where the user scrolled. An empty time point lies in
  // the past for settling.
  connect(bar, &QScrollBar::valueChanged, this, [this] {
    if (!own_move_) settle_until_ = {};
  });
  scroll->installEventFilter(this);  // the pointer leaving the grid lets a held-back move run

  for (QLayout* l : std::initializer_list<QLayout*>{ltp_layout_[0], ltp_layout_[1], buy_layout_[0], buy_layout_[1],
                                                    sell_layout_[0], sell_layout_[1], strike_layout_}) {
    // The seven columns are separate layouts. Only equal spacing, zero margins, top alignment and
    // the shared ROW_HEIGHT keep row r at the same height in all of them.
    l->setSpacing(ROW_SPACING);
    l->setContentsMargins(0, 0, 0, 0);
    l->setAlignment(Qt::AlignTop);
  }

  // 6. Sizes, style.
  _show_amount();
  for (QLineEdit* box : std::initializer_list<QLineEdit*>{qty, form.opt_sl_inp, form.opt_tr_inp}) {
    // Room for the frame on both sides plus 6, at least 8: a frame of 1 gives 8, a frame of 3
    // gives 12.
    const int chrome = std::max(8, box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, box) * 2 + 6);
    // Wide enough for seven digits in the box's own font, but not above FIELD_W.
    box->setMaximumWidth(
        std::min(FIELD_W, QFontMetrics(box->font()).horizontalAdvance(QStringLiteral("1000000")) + chrome + 2));
  }
  form.horizontalLayout->setSpacing(10);
  // Only fixed spacers with a width are narrowed to 16. Expanding ones keep their size hint, since
  // they are what takes up the spare width of the row.
  for (int i = 0; i < form.horizontalLayout->count(); ++i)
    if (auto* gap = form.horizontalLayout->itemAt(i)->spacerItem();
        gap && gap->sizeHint().width() > 0 && gap->expandingDirections() == Qt::Orientations())
      gap->changeSize(16, gap->sizeHint().height());
  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &ChainPanel::_style);
  setProperty("vl_restyles_itself", true);
}

ChainPanel::~ChainPanel() {
  // Marks the page shut down without waiting, so a worker that ends later finds its answer
  // dropped. If shutdown has already run, this returns at once. The child widgets are deleted by
  // the QWidget destructor, after this class's members are gone, which is why their signals to
  // this page are cut below.
  shutdown(0);
  delete strip;  // before the boxes it watches
  strip = nullptr;
  // The amount and count boxes never act on a page being torn down.
  for (QObject* child : findChildren<QObject*>()) QObject::disconnect(child, nullptr, this, nullptr);
}

// ---- amount ----

void ChainPanel::amount_typed() {
  // The hint is worked out from the text in the box, not from the saved amount, so it follows each
  // keystroke while the write is still held back.
  svc_->type_amount(qty->text().toStdString());
  set_text(qty_label, QString::fromStdString(svc_->quantity_hint(qty->text().toStdString())));
}

// Copies the service's amount and mode into the widgets with signals blocked. Without the block on
// the switch, its toggled handler would store the mode again and call back into this method.
void ChainPanel::_show_amount() {
  const QString amount = QString::fromStdString(svc_->amount());
  if (qty->text() != amount) {
    const QSignalBlocker quiet(qty);
    qty->setText(amount);
  }
  if (lots_cap->isChecked() != svc_->capital_mode()) {
    const QSignalBlocker quiet(lots_cap);
    lots_cap->setChecked(svc_->capital_mode());
  }
  set_text(qty_label, QString::fromStdString(svc_->quantity_hint(amount.toStdString())));
}

// ---- the grid ----

std::vector<double> ChainPanel::strikes() const {
  std::vector<double> out;
  out.reserve(rows_.size());
  for (const auto& r : rows_) out.push_back(r.strike);
  return out;
}

bool ChainPanel::settling() const { return std::chrono::steady_clock::now() < settle_until_; }

// The vl_action property picks the rule of the page's sheet that colours the button, so its value
// must be one of the kinds listed in _style. The button has no parent until a layout of the page
// takes it.
QPushButton* ChainPanel::action_button(const QString& text, const char* kind) {
  auto* b = new QPushButton(text);
  b->setProperty("vl_action", QString::fromLatin1(kind));
  b->setFixedHeight(ROW_HEIGHT);
  b->setMinimumWidth(ACTION_MIN);
  b->setMaximumWidth(ACTION_W);
  // Pressed with the mouse or the page's keys: a disabled B must not hand the focus to its row's E.
  b->setFocusPolicy(Qt::NoFocus);
  kit::one_press(b);
  return b;
}

// Ties a button to the strike its row showed when it went down. The index r is read at each press;
// it stays valid because rows leave only from the end and a dropped row's buttons go with it.
void ChainPanel::hook_press(QPushButton* b, int r, std::function<void(double)> act) {
  connect(b, &QPushButton::pressed, this, [this, b, r] {
    held_ = b;
    held_strike_ = rows_[static_cast<std::size_t>(r)].strike;
  });
  // Qt emits released before clicked, so only held_ is cleared here. held_strike_ has to stay as
  // it is for the click that follows.
  connect(b, &QPushButton::released, this, [this, b] {
    if (held_ == b) held_ = nullptr;
    // After this press's click has run on the strike it went down on.
    QTimer::singleShot(0, this, &ChainPanel::apply_pending);
  });
  // Acts on the strike stored at the press, not on the row's present one, which a chain update may
  // have rewritten in between.
  connect(b, &QPushButton::clicked, this, [this, act = std::move(act)] { act(held_strike_); });
}

// r must equal the present size of rows_, since the handlers and grid positions made here use it
// as the index of the row pushed at the end. The exit handlers do not need it: they find their leg
// by side, direction and strike.
void ChainPanel::make_row(int r) {
  Row row;
  for (int s = 0; s < 2; ++s) {
    const std::string side = SIDES[s];
    row.buy[s] = action_button(QStringLiteral("B"), "buy");
    row.buy_exit[s] = action_button(QStringLiteral("E"), "act");
    row.sell[s] = action_button(QStringLiteral("S"), "sell");
    row.sell_exit[s] = action_button(QStringLiteral("E"), "act");
    hook_press(row.buy[s], r, [this, r, side](double k) { enter(r, side, "buy", k); });
    hook_press(row.sell[s], r, [this, r, side](double k) { enter(r, side, "sell", k); });
    hook_press(row.buy_exit[s], r, [this, side](double k) { exit_leg(side, "buy", k); });
    hook_press(row.sell_exit[s], r, [this, side](double k) { exit_leg(side, "sell", k); });
    buy_layout_[s]->addWidget(row.buy[s], r, 0);
    buy_layout_[s]->addWidget(row.buy_exit[s], r, 1);
    sell_layout_[s]->addWidget(row.sell[s], r, 0);
    sell_layout_[s]->addWidget(row.sell_exit[s], r, 1);
    auto* ltp = new QPushButton(QStringLiteral("--"));
    ltp->setObjectName(QStringLiteral("chainLtp"));
    ltp->setFlat(true);
    ltp->setFixedHeight(ROW_HEIGHT);
    // Fits a premium such as 9,999.99 with its padding on both sides, but not above LTP_W.
    ltp->setMaximumWidth(
        std::min(LTP_W, QFontMetrics(ltp->font()).horizontalAdvance(QStringLiteral("9,999.99")) + 2 * LTP_PAD + 4));
    ltp_layout_[s]->addWidget(ltp);
    row.ltp[s] = ltp;
  }
  row.strike_btn = new QPushButton;
  row.strike_btn->setObjectName(QStringLiteral("chainStrike"));
  row.strike_btn->setFixedHeight(ROW_HEIGHT);
  row.strike_btn->setMaximumWidth(std::min(
      STRIKE_W, QFontMetrics(row.strike_btn->font()).horizontalAdvance(QStringLiteral("99999")) + 2 * STRIKE_PAD + 4));
  strike_layout_->addWidget(row.strike_btn);
  rows_.push_back(row);
}

// Needs at least one row. The widgets are hidden and taken out of their layouts at once, but
// deleted later from the event loop, so a signal one of them is still emitting can finish. held_
// is cleared if it points at one of them, because set_chain and apply_pending read it.
void ChainPanel::drop_last_row() {
  Row& row = rows_.back();
  std::vector<QWidget*> all{row.strike_btn};
  for (int s = 0; s < 2; ++s)
    for (QWidget* w :
         {static_cast<QWidget*>(row.ltp[s]), static_cast<QWidget*>(row.buy[s]), static_cast<QWidget*>(row.buy_exit[s]),
          static_cast<QWidget*>(row.sell[s]), static_cast<QWidget*>(row.sell_exit[s])})
      all.push_back(w);
  for (QWidget* w : all) {
    w->hide();
    if (QWidget* p = w->parentWidget(); p && p->layout()) p->layout()->removeWidget(w);
    if (held_ == w) held_ = nullptr;
    w->deleteLater();
  }
  rows_.pop_back();
}

// The row keeps its buttons and only changes what they trade, which is why a press stores its own
// strike.
void ChainPanel::write_strike(Row& row, double strike) {
  row.strike = strike;
  set_text(row.strike_btn, shortest(strike));
}

bool ChainPanel::pointer_rests() const { return scroll && scroll->isVisible() && scroll->underMouse(); }

bool ChainPanel::eventFilter(QObject* watched, QEvent* event) {
  // After the leave is through, so the grid no longer counts as under the pointer.
  if (watched == scroll && event->type() == QEvent::Leave) QTimer::singleShot(0, this, &ChainPanel::pointer_left);
  return QWidget::eventFilter(watched, event);
}

// Checked again because the pointer may have come back before this timer ran. The parked strikes
// go in first, so a waiting centring measures the new rows and not those about to be replaced.
void ChainPanel::pointer_left() {
  if (shut_down_ || pointer_rests()) return;
  apply_pending();
  if (std::exchange(centre_waiting_, false)) _centre_on_atm(true);
}

// A button held down blocks every update. A resting pointer blocks only a change of strikes the
// user did not ask for, so with the same strikes the ATM mark still moves. Only the latest blocked
// set is kept: a later one replaces it.
void ChainPanel::set_chain(const std::vector<double>& strikes_now, std::optional<double> atm_reference, bool asked) {
  // A row under the pointer keeps the strike the trader aimed at.
  if ((held_ && held_->isDown()) || (!asked && pointer_rests() && strikes_now != strikes())) {
    pending_.emplace(strikes_now, atm_reference);
    return;
  }
  // This set is newer than anything parked, so the parked one is dropped and cannot overwrite it
  // later.
  pending_.reset();
  if (strikes_now != strikes()) {
    while (rows_.size() < strikes_now.size()) make_row(static_cast<int>(rows_.size()));
    while (rows_.size() > strikes_now.size()) drop_last_row();
    for (std::size_t i = 0; i < rows_.size(); ++i) write_strike(rows_[i], strikes_now[i]);
    // Forgets the marked strike, so that set_atm below repaints and centres even if the nearest
    // strike is the same as before: the row that holds it may now be a different one.
    rung_.reset();
    // Opens the window in which range changes centre the grid again, until it runs out or the user
    // scrolls.
    settle_until_ = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(SETTLE_S));
    const auto chain = svc_->market().chain();
    const std::string underlying = chain ? chain->underlying() : std::string();
    set_text(symbol, underlying.empty() ? QStringLiteral("Option Chain") : QString::fromStdString(underlying));
    // The rows now trade other strikes: their premiums follow at once.
    std::map<std::pair<double, std::string>, std::optional<double>> prices;
    for (const auto& r : rows_)
      for (const char* side : SIDES) {
        const marketdata::Contract* c = chain ? chain->contract(r.strike, side) : nullptr;
        prices[{r.strike, side}] = c ? svc_->market().price_of_contract(*c) : std::nullopt;
      }
    set_prices(prices);
  }
  set_atm(atm_reference);
}

void ChainPanel::apply_pending() {
  if (!pending_ || (held_ && held_->isDown())) return;
  // Taken out before the call because set_chain may park the same set again, when the pointer
  // still rests on the grid.
  auto next = std::move(*pending_);
  pending_.reset();
  set_chain(next.first, next.second);
}

// Marks the strike nearest the reference; on a tie the earlier row wins. With rows 24450, 24500
// and 24550, a reference of 24512 is 62, 12 and 38 away and gives 24500; 24525 is 25 from the last
// two and gives 24500 too.
void ChainPanel::set_atm(std::optional<double> reference) {
  std::optional<double> snapped;
  if (reference) {
    double best = 0.0;
    for (const auto& r : rows_) {
      const double d = std::abs(r.strike - *reference);
      if (!snapped || d < best) snapped = r.strike, best = d;
    }
  }
  const bool same = (!snapped && !rung_) || (snapped && rung_ && std::abs(*snapped - *rung_) < SAME_STRIKE);
  // While the nearest strike stays the same, a moving reference neither repaints the rows nor
  // scrolls the grid.
  if (same && !rows_.empty()) return;
  rung_ = snapped;
  for (auto& r : rows_) paint_row(r, false);
  // Runs from the event loop, once the caller is done with the rows. By then the rows or the mark
  // may have changed, so _centre_on_atm checks them afresh.
  if (rung_) QTimer::singleShot(0, this, [this] { _centre_on_atm(true); });
}

// Does nothing when the row already shows the right state. force is for a new sheet, when the
// widgets need a polish although no mark has moved.
void ChainPanel::paint_row(Row& row, bool force) {
  const bool atm = rung_ && std::abs(row.strike - *rung_) < SAME_STRIKE;
  if (!force && row.painted && row.atm_painted == atm) return;
  row.painted = true;
  row.atm_painted = atm;
  // The page's sheet paints by this property; a re-polish applies it without parsing a sheet.
  for (QWidget* w :
       {static_cast<QWidget*>(row.strike_btn), static_cast<QWidget*>(row.ltp[0]), static_cast<QWidget*>(row.ltp[1])}) {
    if (w->property("atm").toBool() == atm && !force) continue;
    w->setProperty("atm", atm);
    w->style()->unpolish(w);
    w->style()->polish(w);
  }
}

// Puts the ATM row in the middle of the viewport. first asks for one more centring a little later,
// and asked overrides a pointer resting on the grid.
void ChainPanel::_centre_on_atm(bool first, bool asked) {
  QScrollBar* bar = scroll ? scroll->verticalScrollBar() : nullptr;
  if (!bar || !rung_ || rows_.empty()) return;
  if (!asked && pointer_rests()) {
    centre_waiting_ = true;  // the rows stay put under the pointer; centred once it leaves
    return;
  }
  centre_waiting_ = false;
  const auto it =
      std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return std::abs(r.strike - *rung_) < SAME_STRIKE; });
  if (it == rows_.end()) return;
  QWidget* content = scroll->widget();
  // Lays out rows just added, so the position measured next is their real one.
  if (content && content->layout()) content->layout()->activate();
  const int centre = it->strike_btn->mapTo(content, it->strike_btn->rect().center()).y();
  // A row centre at 900 in a viewport 400 high asks for 700; if the bar ends at 600 the view stops
  // there, so strikes near either end are not quite centred.
  const int target = std::clamp(centre - scroll->viewport()->height() / 2, bar->minimum(), bar->maximum());
  // setValue emits valueChanged before it returns, and the flag tells that handler this is not a
  // user scroll.
  own_move_ = true;
  bar->setValue(target);
  own_move_ = false;
  // The repeat passes false and so schedules no further one. It is skipped once settling has
  // ended, for example because the user scrolled.
  if (first)
    QTimer::singleShot(SECOND_CENTRE_MS, this, [this] {
      if (settling()) _centre_on_atm(false);
    });
}

// Looks prices up by the exact strike value and side. A row with no entry in the map falls back to
// "--" instead of keeping its old premium, and entries for strikes not on the grid are ignored.
void ChainPanel::set_prices(const std::map<std::pair<double, std::string>, std::optional<double>>& prices) {
  for (auto& r : rows_)
    for (int s = 0; s < 2; ++s) {
      const auto it = prices.find({r.strike, SIDES[s]});
      set_text(r.ltp[s], premium(it == prices.end() ? std::nullopt : it->second));
    }
}

void ChainPanel::refresh() {
  const auto chain = svc_->market().chain();
  for (auto& r : rows_)
    for (int s = 0; s < 2; ++s) {
      const marketdata::Contract* c = chain ? chain->contract(r.strike, SIDES[s]) : nullptr;
      set_text(r.ltp[s], premium(c ? svc_->market().price_of_contract(*c) : std::nullopt));
    }
  const auto running = svc_->most_recent_open();
  refresh_risk_boxes(running);
  if (!running) {
    set_running(std::nullopt, std::nullopt, std::nullopt);
    return;
  }
  const auto last = svc_->rows().price_of(*running);
  std::optional<double> pnl;
  // Counts only the quantity still open. For a sell of 50 entered at 120 and now at 110, (110 -
  // 120) * 50 is -500, and the change of sign makes it a gain of 500. Without a last price or an
  // entry price there is no figure.
  if (last && running->entry_price) {
    pnl = (*last - *running->entry_price) * static_cast<double>(running->open_quantity);
    if (running->direction == "sell") pnl = -*pnl;
  }
  // An entry price of 0 is shown as "--".
  std::optional<double> entry = running->entry_price;
  if (entry && *entry == 0.0) entry.reset();
  set_running(entry, last, pnl);
}

void ChainPanel::refresh_risk_boxes(const std::optional<engine::Trade>& running) {
  if (strip) strip->refresh(running);
}

void ChainPanel::set_running(std::optional<double> entry, std::optional<double> last, std::optional<double> pnl) {
  set_text(en_price, QStringLiteral("Entry: ") + premium(entry));
  set_text(ltp_label, QStringLiteral("LTP: ") + premium(last));
  set_text(pnl_label, QStringLiteral("PNL: ") + wendrel::fmt(pnl));
  const QString colour = !pnl || *pnl == 0.0 ? theme::MUTED : (*pnl > 0 ? theme::GREEN : theme::RED);
  const QString sheet = QStringLiteral("color:%1;font-weight:700;").arg(colour);
  // Setting a sheet makes Qt restyle the label, so it is set only when the colour changes and not
  // on each refresh.
  if (pnl_label->styleSheet() != sheet) pnl_label->setStyleSheet(sheet);
}

// ---- actions ----

template <class Fn, class Done>
void ChainPanel::call(Fn fn, Done done, std::function<void()> always) {
  // fn runs on the worker and must not touch widgets; done and always may. After shutdown neither
  // is run, so nothing may depend on always being called once the page is closing.
  ++in_flight_;
  workers_.push_back(shell::run_in_thread(
      this, std::move(fn),
      [this, done = std::move(done), always](auto result) {
        if (shut_down_) return;
        --in_flight_;
        // Runs before done, because done may start another call for the same leg, such as a
        // confirmed exit. The other way round, this clean-up would release the leg that the second
        // call had just taken.
        if (always) always();
        done(std::move(result));
      },
      [this, always](const QString& text) {
        if (shut_down_) return;
        --in_flight_;
        if (always) always();
        Q_EMIT failed(text);
      }));
  // Finished workers are cleared out at each new call, so the list does not grow over the life of
  // the page.
  std::erase_if(workers_, [](const auto& h) { return !shell::alive(h); });
}

void ChainPanel::play(const char* event) {
  if (play_) play_(QString::fromLatin1(event));
}

void ChainPanel::toast(const QString& text, bool ok) {
  if (text.isEmpty() || shut_down_) return;
  // With the window hidden no toast is made, but the signals that callers emit still go out.
  if (QWidget* top = window(); top && top->isVisible()) show_outcome(toast_, top, text, ok, TOAST_MS);
}

void ChainPanel::say(const QString& text, bool ok) {
  if (shut_down_) return;
  if (!ok) {
    Q_EMIT failed(text);  // toasted by the page's own connection
    return;
  }
  toast(text, true);
  Q_EMIT acted(text);
}

void ChainPanel::watch_pending(const std::set<std::string>& trade_ids) {
  if (trade_ids.empty()) return;
  // One watch serves all later entries. It is connected only when made, as a second connection
  // would say each verdict twice.
  if (!verdicts_) {
    verdicts_ = new VerdictWatch(svc_, this);
    connect(verdicts_, &VerdictWatch::verdict, this, [this](const QString& t, bool ok) { say(t, ok); });
  }
  verdicts_->follow(trade_ids);
}

// row serves only to name the button; what is traded comes from strike, since the row may show
// another one by now. The key, such as "3|CE|buy", blocks that one button, so the same row's S or
// its PE side can still be pressed.
void ChainPanel::enter(int row, const std::string& side, const std::string& direction, double strike) {
  // One physical press, one order: while this button's call is out, further presses are ignored.
  const std::string key = std::to_string(row) + '|' + side + '|' + direction;
  if (entering_.count(key)) return;
  // Resolved here, on the strike the row showed, and handed to the worker as it is: the ticket's
  // own arming runs on its timer and must never change what this press trades. A strike that
  // cannot be resolved is refused rather than sent to another strike.
  std::optional<runtime::ScalpTarget> target;
  try {
    target = svc_->resolve(side, strike);
  } catch (const std::exception& e) {
    Q_EMIT failed(QString::fromStdString(e.what()));
    return;
  }
  if (!target) {
    Q_EMIT failed(QString::fromLatin1(runtime::SELECT_STRIKE_FIRST));
    return;
  }
  // Guarded because set_chain may drop the row while the call is out; the pointer then turns null
  // and the button is not enabled again.
  QPointer<QPushButton> button;
  if (row >= 0 && static_cast<std::size_t>(row) < rows_.size()) {
    const Row& r = rows_[static_cast<std::size_t>(row)];
    const int s = side == "PE" ? 1 : 0;
    button = direction == "buy" ? r.buy[s] : r.sell[s];
  }
  entering_.insert(key);
  if (button) button->setEnabled(false);  // shows the call is out
  const QString what = QString::fromStdString(direction).toUpper() + QLatin1Char(' ') + QString::fromStdString(side) +
                       QLatin1Char(' ') + shortest(strike);
  // Read here on the GUI thread and copied into the worker's lambda. Without a provider the order
  // goes with no form.
  const auto form = form_provider ? form_provider() : std::nullopt;
  // The book and the accounts are the press's too, whatever is changed while it is out.
  call([svc = svc_, target = *target, direction, form,
        scope = svc_->order_scope()] { return report_of(*svc, svc->scalp(target, direction, 1, form, scope)); },
       [this, side, direction, what](const EntryReport& report) {
         const EntryOutcome o = outcome_of(*svc_, report);
         // When nothing was sent, only the reason is told, with no sound and no order_placed. When
         // part was sent and part refused, the sound and the signal still come, but the sentence
         // goes out as a failure.
         if (!o.any_sent()) {
           Q_EMIT failed(o.sentence(what));
           return;
         }
         play("entry");
         watch_pending(o.pending_ids);
         Q_EMIT order_placed(QString::fromStdString(side), QString::fromStdString(direction));
         say(o.sentence(what), o.refused.isEmpty() && o.unconfirmed.isEmpty());
       },
       [this, key, button] {
         entering_.erase(key);
         if (button) button->setEnabled(true);
       });
}

void ChainPanel::exit_leg(const std::string& side, const std::string& direction, double strike) {
  // exiting_ holds the legs whose exit call is still out and is handed to the search along with
  // the strike of the press.
  const auto leg = newest_leg(*svc_, side, direction, strike, exiting_);
  if (!leg) {
    Q_EMIT failed(
        QStringLiteral("No open %1 %2 at %3.")
            .arg(QString::fromStdString(direction).toUpper(), QString::fromStdString(side), shortest(strike)));
    return;
  }
  const std::string id = leg->trade_id;
  const auto held = svc_->trade(id);
  // If the trade can no longer be looked up, the leg is named from the press itself, as in "BUY CE
  // 24500".
  const QString name = held ? leg_on(*held)
                            : QString::fromStdString(direction).toUpper() + QLatin1Char(' ') +
                                  QString::fromStdString(side) + QLatin1Char(' ') + shortest(strike);
  // The leg stays taken through each call out (a held exit's confirmed one too).
  const auto taking = [this, id](auto fn, auto done) {
    exiting_.insert(id);
    call(std::move(fn), std::move(done), [this, id] { exiting_.erase(id); });
  };
  exit_on_word(
      this, svc_, ExitRequest{id}, taking,
      [this, name](const engine::ExitResult& r) {
        const auto shown = exit_shown(r, name);
        if (shown.sent) {
          play("exit");
          say(shown.text, true);
        } else {
          Q_EMIT failed(shown.text);
        }
      },
      [this](const QString& line) { Q_EMIT failed(line); });
}

void ChainPanel::exit_all() {
  auto keys = svc_->selected_keys();
  std::optional<std::vector<std::string>> filter;
  // With no keys selected the filter is left unset, not passed as an empty list.
  if (!keys.empty()) filter = std::move(keys);
  exit_all_on_word(
      this, svc_, svc_->mode(), std::nullopt, filter, [this](auto fn, auto done) { call(std::move(fn), std::move(done)); },
      [this](const SquareOff& answer) {
        if (!answer.confirmed && answer.result.requested == 0 && answer.result.results.empty()) {
          Q_EMIT failed(QStringLiteral("Nothing is open."));
          return;
        }
        // Every leg left open is named with its reason; a held one is asked about after this.
        const auto t = tally(answer);
        if (t.sent > 0) play("exit");
        // Sent with no answer yet: no sound, and said apart from those the broker took.
        if (!t.unanswered.empty()) Q_EMIT failed(unanswered_line(t.unanswered));
        // Legs left open take the place of the success line: with three sent and one refused, the
        // sound plays and only the refused leg is named.
        if (!t.not_exited.empty()) {
          Q_EMIT failed(not_exited_line(t.not_exited));
          return;
        }
        if (t.sent > 0) say(QStringLiteral("Exit sent for %1 position(s).").arg(t.sent), true);
      },
      [this](const QString& line) { Q_EMIT failed(line); });
}

void ChainPanel::t2c_now() {
  const auto leg = svc_->most_recent_open();
  if (!leg) {
    Q_EMIT failed(QStringLiteral("No open position to trail."));
    return;
  }
  // The id is copied, so the worker does not depend on the local leg. It returns true only because
  // call hands a result to done. Success is told by the sound alone.
  call(
      [svc = svc_, id = leg->id] {
        svc->engine().t2c_now(id);
        return true;
      },
      [this](bool) { play("modify"); });
}

void ChainPanel::on_strike_count(const QString& text) {
  bool ok = false;
  const int count = text.trimmed().toInt(&ok);
  // Text that is not a whole number is ignored, with nothing saved and no message.
  if (!ok) return;
  try {
    svc_->set_strike_view(count);
    // Loads the same underlying and expiry with the new count. With no chain in view the count is
    // only saved. If either step throws, the grid keeps its present rows.
    if (const auto view = svc_->market().chain_view()) svc_->select_chain(view->underlying, view->expiry, count);
  } catch (const std::exception& e) {
    Q_EMIT failed(QString::fromStdString(e.what()));
    return;
  }
  // The count was picked by the user, so the rows change even with the pointer on the grid.
  set_chain(svc_->chain_strikes(), svc_->market().spot(), true);
  // The centring started by set_atm gives way to a resting pointer, so one that does not is asked
  // for here.
  QTimer::singleShot(0, this, [this] { _centre_on_atm(true, true); });
}

// Takes effect once. The flag is set before the wait, so answers that arrive from then on are
// dropped.
void ChainPanel::shutdown(int wait_ms) {
  if (shut_down_) return;
  shut_down_ = true;
  svc_->save_typed_settings();
  // One budget for all workers together: out of 3000 ms, a first worker that takes 2000 leaves
  // 1000 for the rest. A negative wait counts as zero.
  const QDeadlineTimer deadline(std::max(wait_ms, 0));
  for (const auto& h : workers_)
    if (shell::alive(h)) shell::wait(h, deadline);
  workers_.clear();
}

void ChainPanel::_style() {
  QString sheet = theme::panel_sheet();
  for (const char* kind : {"buy", "sell", "act"}) {
    QString one = theme::action_sheet(QString::fromLatin1(kind));
    // The kind's rules are written for any QPushButton. Narrowing them to the vl_action value lets
    // the three kinds share one sheet without overriding each other or the strike and premium
    // buttons.
    sheet += one.replace(QStringLiteral("QPushButton"), QStringLiteral("QPushButton[vl_action=\"%1\"]").arg(kind));
  }
  // The first arg call fills %1 to %4 at once, and each later one fills the lowest marker left, so
  // STRIKE_PAD must come before LTP_PAD to land in %5 and %6.
  sheet += QStringLiteral(
               "QPushButton#chainStrike{color:%1;font-weight:600;background:%2;border:1px solid %3;border-radius:3px;"
               "padding:0 %5px;}"
               "QPushButton#chainStrike[atm=\"true\"]{color:#ffffff;font-weight:700;background:%4;border:none;}"
               "QPushButton#chainLtp{color:%1;font-size:12px;background:transparent;border:none;padding:0 %6px;}"
               "QPushButton#chainLtp[atm=\"true\"]{background:%2;}")
               .arg(theme::TEXT, theme::SURFACE_2, theme::BORDER, theme::ACCENT)
               .arg(STRIKE_PAD)
               .arg(LTP_PAD);
  setStyleSheet(sheet);
  theme::paint_labels(this);
  t2c_btn->setProperty("vl_action", QStringLiteral("act"));
  t2c_btn->setStyleSheet(theme::action_sheet(QStringLiteral("act")));
  const QString bold = QStringLiteral("color:%1;font-weight:700;").arg(theme::TEXT);
  ltp_label->setStyleSheet(bold);
  en_price->setStyleSheet(bold);
  const QString plain = QStringLiteral("color:%1;").arg(theme::TEXT);
  // These are object names set by the form; a name that is not found is skipped.
  for (const char* name : {"symbol", "qty_Label", "BodyLabel_2", "BodyLabel_3"})
    if (auto* l = findChild<QLabel*>(QString::fromLatin1(name))) l->setStyleSheet(plain);
  // Forced, because the sheet has changed although no row's ATM state has.
  for (auto& r : rows_) paint_row(r, true);
}

}  // namespace velmora::ui::pintrel
