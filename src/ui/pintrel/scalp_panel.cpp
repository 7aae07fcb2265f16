// The Scalping Mode pop-out.

#include "ui/pintrel/scalp_panel.h"
#include "ui/kit/notices.h"
#include "ui/kit/input_guard.h"
#include "ui/pintrel/entry_outcome.h"

#include "engine/runtime_engine.h"
#include "marketdata/option_chain.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"
#include "shell/workers.h"
#include "ui/held_exit.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"
#include "ui/pintrel/recent_risk.h"
#include "ui/pintrel/sounds.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <cmath>
#include <limits>

namespace velmora::ui::pintrel {

namespace {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

QString two(std::optional<double> v) { return v ? QString::number(*v, 'f', 2) : QStringLiteral("--"); }

QIcon sign(bool plus) {
  QPixmap pm(20, 20);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(theme::TEXT), 2.2, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(4, 10), QPointF(16, 10));
  if (plus) p.drawLine(QPointF(10, 4), QPointF(10, 16));
  return QIcon(pm);
}

double now_s() {
  static QElapsedTimer clock = [] {
    QElapsedTimer t;
    t.start();
    return t;
  }();
  return static_cast<double>(clock.nsecsElapsed()) / 1e9;
}

// Records when a box's list closed and swallows a press that would open it again at once.
class DropdownGuard : public QObject {
 public:
  explicit DropdownGuard(QComboBox* box) : QObject(box), box_(box) {}
  double closed_at = -1.0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == box_ && event->type() == QEvent::MouseButtonPress) {
      return closed_at >= 0 && now_s() - closed_at < ScalpPanel::REOPEN_GUARD_S;
    }
    if (watched != box_ && (event->type() == QEvent::Hide || event->type() == QEvent::Destroy)) closed_at = now_s();
    return false;
  }

 private:
  QComboBox* box_;
};

}  // namespace

void ScalpPanel::tame_dropdown(QComboBox* box) {
  if (!box || !box->view()) return;
  auto* guard = new DropdownGuard(box);
  box->installEventFilter(guard);
  box->view()->window()->installEventFilter(guard);  // the list's popup frame
}

template <class Fn, class Done>
void ScalpPanel::call(Fn fn, Done done, std::function<void()> always) {
  ++in_flight_;
  shell::run_in_thread(
      this, std::move(fn),
      [this, done = std::move(done), always](auto&&... result) mutable {
        --in_flight_;
        if (always) always();
        done(std::forward<decltype(result)>(result)...);
      },
      [this, always](const QString& text) {
        --in_flight_;
        if (always) always();
        Q_EMIT failed(text);
      });
}

ScalpPanel::ScalpPanel(std::shared_ptr<runtime::PintrelService> service, std::shared_ptr<Sounds> sounds, QWidget* owner,
                       FormProvider form_provider)
    : QWidget(owner),
      svc_(std::move(service)),
      sounds_(sounds ? std::move(sounds) : std::make_shared<Sounds>(svc_->sounds())),
      form_provider_(std::move(form_provider)),
      ui_(std::make_unique<layout::scalpwindow_ui::Ui_Form>()) {
  auto& u = *ui_;
  u.setupUi(this);

  const std::pair<std::string, QComboBox*> sides[] = {{"CE", u.ce_stk}, {"PE", u.pe_stk}};
  for (const auto& [side, box] : sides) {
    const std::string s = side;
    QComboBox* b = box;
    connect(box, &QComboBox::currentTextChanged, this, [this, s](const QString& t) { arm(s, t); });
    connect(box, &QComboBox::activated, this, [this, s, b] { Q_EMIT strike_picked(qs(s), b->currentText()); });
  }
  connect(u.ce_buy, &QPushButton::clicked, this, [this] { enter("CE", "buy"); });
  connect(u.ce_sell, &QPushButton::clicked, this, [this] { enter("CE", "sell"); });
  connect(u.pe_buy, &QPushButton::clicked, this, [this] { enter("PE", "buy"); });
  connect(u.pe_sell, &QPushButton::clicked, this, [this] { enter("PE", "sell"); });
  connect(u.ce_buy_ex, &QPushButton::clicked, this, [this] { exit_side("CE", "buy"); });
  connect(u.ce_sell_ex, &QPushButton::clicked, this, [this] { exit_side("CE", "sell"); });
  connect(u.pe_buy_ex, &QPushButton::clicked, this, [this] { exit_side("PE", "buy"); });
  connect(u.pe_sell_ex, &QPushButton::clicked, this, [this] { exit_side("PE", "sell"); });
  for (QComboBox* c : findChildren<QComboBox*>()) tame_dropdown(c);
  connect(u.t2c_main_btn, &QPushButton::clicked, this, &ScalpPanel::trail_to_cost);
  kit::one_press({u.ce_buy, u.ce_sell, u.pe_buy, u.pe_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy_ex, u.pe_sell_ex,
                  u.t2c_main_btn});
  const std::tuple<QToolButton*, QToolButton*, QLineEdit*> steppers[] = {{u.rt_sl_p, u.rt_sl_m, u.rt_sl_inp},
                                                                         {u.rt_tr_p, u.rt_tr_m, u.rt_tr_inp}};
  for (const auto& [up, down, field] : steppers) {
    QLineEdit* f = field;
    for (auto [b, plus] : {std::pair<QToolButton*, bool>{up, true}, {down, false}}) {
      b->setIcon(sign(plus));
      b->setToolTip(plus ? QStringLiteral("Increase") : QStringLiteral("Decrease"));
      b->setIconSize(QSize(10, 10));
      b->setFixedSize(18, 18);
      connect(b, &QToolButton::clicked, this, [f, plus = plus] { step_field(f, plus ? 1 : -1); });
    }
  }
  strip_ = new RecentRiskStrip(this, svc_, QStringLiteral("rt"), [this](const QString& m) { Q_EMIT failed(m); });

  u.host_column->setContentsMargins(6, 4, 6, 4);
  u.host_column->setSpacing(4);
  // The pop-out's outcomes have their own place, over none of its buttons.
  u.host_column->insertWidget(0, new kit::NoticeArea(this));

  // The buttons take the height the form gave to empty rows.
  QGridLayout* g = u.gridLayout_3;
  auto move = [g](QWidget* w, int r, int c, int rs, int cs) {
    g->removeWidget(w);
    g->addWidget(w, r, c, rs, cs);
  };
  auto move_layout = [g](QLayout* l, int r, int c, int rs, int cs) {
    g->removeItem(l);
    g->addLayout(l, r, c, rs, cs);
  };
  move(u.ce_stk, 2, 0, 1, 4);
  move(u.pe_stk, 2, 5, 1, 2);
  move(u.HorizontalSeparator_20, 3, 0, 1, 4);
  move(u.HorizontalSeparator_22, 3, 5, 1, 2);
  move(u.VerticalSeparator_5, 1, 4, 3, 1);
  move(u.VerticalSeparator_13, 4, 4, 1, 1);
  move_layout(u.gridLayout_4, 4, 0, 1, 4);
  move_layout(u.gridLayout_5, 4, 5, 1, 2);
  u.gridLayout_4->setVerticalSpacing(ACTION_GAP);
  u.gridLayout_5->setVerticalSpacing(ACTION_GAP);
  for (int r = 0; r < g->rowCount(); ++r) g->setRowStretch(r, r == 4 ? 1 : 0);
  for (QPushButton* b :
       {u.ce_buy, u.ce_sell, u.ce_buy_ex, u.ce_sell_ex, u.pe_buy, u.pe_sell, u.pe_buy_ex, u.pe_sell_ex}) {
    b->setSizePolicy(b->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    b->setMinimumHeight(ACTION_MIN_H);
  }

  setParent(owner, Qt::Window);
  QFont strip = font();
  strip.setPixelSize(STRIP_PX);
  for (QLabel* head : {static_cast<QLabel*>(u.ce_box_check), static_cast<QLabel*>(u.pe_box_check)}) {
    head->setFont(strip);
    head->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  }
  for (QLabel* price : {static_cast<QLabel*>(u.ce_ltp), static_cast<QLabel*>(u.pe_ltp)}) {
    price->setFont(QFont(strip));
    price->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    price->setMinimumWidth(QFontMetrics(strip).horizontalAdvance(QStringLiteral("(9999.99)")) + 6);
  }
  setWindowTitle(QStringLiteral("Scalping Mode"));
  fit_to_screen();
  ui::hold_minimum_size(this);
  _style();
  setProperty("vl_restyles_itself", true);
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &ScalpPanel::_style);
}

ScalpPanel::~ScalpPanel() {
  delete strip_;  // before the boxes it watches
  strip_ = nullptr;
  for (QComboBox* c : findChildren<QComboBox*>()) c->disconnect(this);
}

void ScalpPanel::_style() {
  auto& u = *ui_;
  theme::paint_labels(this);
  theme::paint_actions(this, {{QStringLiteral("ce_buy"), QStringLiteral("buy")},
                              {QStringLiteral("pe_buy"), QStringLiteral("buy")},
                              {QStringLiteral("ce_sell"), QStringLiteral("sell")},
                              {QStringLiteral("pe_sell"), QStringLiteral("sell")},
                              {QStringLiteral("ce_buy_ex"), QStringLiteral("act")},
                              {QStringLiteral("ce_sell_ex"), QStringLiteral("act")},
                              {QStringLiteral("pe_buy_ex"), QStringLiteral("act")},
                              {QStringLiteral("pe_sell_ex"), QStringLiteral("act")}});
  for (QLabel* l : {static_cast<QLabel*>(u.ce_ltp), static_cast<QLabel*>(u.pe_ltp), static_cast<QLabel*>(u.rt_en_price),
                    static_cast<QLabel*>(u.rt_ltp)})
    l->setStyleSheet(QStringLiteral("color:%1;font-weight:700").arg(theme::TEXT));
  setStyleSheet(theme::panel_sheet());
  for (QToolButton* b : {u.rt_sl_p, u.rt_tr_p}) b->setIcon(sign(true));
  for (QToolButton* b : {u.rt_sl_m, u.rt_tr_m}) b->setIcon(sign(false));
}

// ---- strikes and arming ------------------------------------------------------------------------------

void ScalpPanel::set_strikes(const std::vector<double>& strikes) {
  QStringList labels;
  for (double s : strikes) labels << QString::number(s, 'g', 6);
  std::optional<double> target;
  if (const auto chain = svc_->market().chain()) target = chain->live_atm();
  if (!target) target = svc_->market().spot();
  QString atm;
  if (target) {
    double gap = std::numeric_limits<double>::infinity();
    for (const auto& l : labels) {
      const double d = std::abs(l.toDouble() - *target);
      if (d < gap) {
        gap = d;
        atm = l;
      }
    }
  }
  for (const auto& [side, box] : {std::pair<std::string, QComboBox*>{"CE", ui_->ce_stk}, {"PE", ui_->pe_stk}}) {
    const QString keep = box->currentText();
    {
      const QSignalBlocker block(box);
      box->clear();
      box->addItems(labels);
      box->setCurrentText(labels.contains(keep) ? keep : atm);
    }
    arm(side, box->currentText());
  }
}

void ScalpPanel::show_strike(const QString& side, const QString& text) {
  QComboBox* box = side == QLatin1String("CE") ? ui_->ce_stk : ui_->pe_stk;
  if (box->findText(text) < 0) return;
  const QSignalBlocker block(box);
  box->setCurrentText(text);
}

void ScalpPanel::arm(const std::string& side, const QString& text) {
  // Subscribes the box's contract so its price flows before a press; the shared armed slots are the
  // ticket's and are left alone, or the ticket's timer would swap this box's strike back.
  try {
    box_target(side, text);
  } catch (const std::exception& e) {
    Q_EMIT failed(qs(e.what()));
  }
}

std::optional<runtime::ScalpTarget> ScalpPanel::box_target(const std::string& side, const QString& text) const {
  bool ok = false;
  const double strike = text.trimmed().toDouble(&ok);
  if (!ok || strike <= 0.0) return std::nullopt;
  return svc_->resolve(side, strike);
}

std::optional<runtime::ScalpTarget> ScalpPanel::box_target(const std::string& side) const {
  return box_target(side, (side == "CE" ? ui_->ce_stk : ui_->pe_stk)->currentText());
}

// ---- read-outs ---------------------------------------------------------------------------------------

void ScalpPanel::refresh() {
  std::optional<double> prices[2];
  int i = 0;
  for (const char* side : {"CE", "PE"}) {
    if (const auto t = box_target(side)) prices[i] = svc_->market().price_of_contract(t->contract);
    ++i;
  }
  set_prices(prices[0], prices[1]);
  const auto leg = svc_->most_recent_open();
  strip_->refresh(leg);
  if (!leg) {
    set_running(std::nullopt, std::nullopt, std::nullopt);
    return;
  }
  const auto last = svc_->rows().price_of(*leg);
  const std::optional<double> entry =
      leg->entry_price && *leg->entry_price != 0 ? leg->entry_price : std::optional<double>();
  std::optional<double> pnl;
  if (last && entry) {
    pnl = (*last - *entry) * static_cast<double>(leg->open_quantity);
    if (leg->direction == "sell") pnl = -*pnl;
  }
  set_running(entry, last, pnl);
}

void ScalpPanel::set_prices(std::optional<double> ce, std::optional<double> pe) {
  const std::tuple<const char*, QLabel*, QLabel*, std::optional<double>> rows[] = {
      {"CE", ui_->ce_box_check, ui_->ce_ltp, ce}, {"PE", ui_->pe_box_check, ui_->pe_ltp, pe}};
  for (const auto& [side, head, price, value] : rows) {
    QString h = QString::fromLatin1(side);
    const auto t = box_target(side);
    if (t && t->contract.strike != 0) h += QLatin1Char(' ') + QString::number(t->contract.strike, 'g', 6);
    if (head->text() != h) head->setText(h);
    const QString p = QStringLiteral("(") + two(value) + QStringLiteral(")");
    if (price->text() != p) price->setText(p);
  }
}

void ScalpPanel::set_running(std::optional<double> entry, std::optional<double> last, std::optional<double> pnl) {
  auto& u = *ui_;
  if (u.rt_en_price->text() != two(entry)) u.rt_en_price->setText(two(entry));
  if (u.rt_ltp->text() != two(last)) u.rt_ltp->setText(two(last));
  const auto [text, colour] = ScalperDashboard::pnl_text(pnl);
  const QString figure = pnl ? ScalperDashboard::money(*pnl) : QStringLiteral("--");
  if (u.rt_pnl->text() != figure) u.rt_pnl->setText(figure);
  const QString sheet = QStringLiteral("color:%1;font-weight:700").arg(colour);
  if (u.rt_pnl->styleSheet() != sheet) u.rt_pnl->setStyleSheet(sheet);
  (void)text;
}

// ---- presses -----------------------------------------------------------------------------------------

void ScalpPanel::enter(const std::string& side, const std::string& direction) {
  // One physical press, one order: while this button's call is out, further presses are ignored.
  const std::string key = side + '|' + direction;
  if (entering_.count(key)) return;
  // The strike the box shows, resolved now and handed over whole.
  std::optional<runtime::ScalpTarget> target;
  try {
    target = box_target(side);
  } catch (const std::exception& e) {
    Q_EMIT failed(qs(e.what()));
    return;
  }
  if (!target) {
    Q_EMIT failed(QString::fromLatin1(runtime::SELECT_STRIKE_FIRST));
    return;
  }
  std::optional<runtime::ScalpForm> form;
  if (form_provider_) form = form_provider_();
  auto& u = *ui_;
  QPushButton* button =
      side == "CE" ? (direction == "buy" ? u.ce_buy : u.ce_sell) : (direction == "buy" ? u.pe_buy : u.pe_sell);
  entering_.insert(key);
  button->setEnabled(false);  // shows the call is out
  const QString what = qs(direction).toUpper() + QLatin1Char(' ') + qs(side) + QLatin1Char(' ') +
                       QString::number(target->strike, 'g', 6);
  // The book and the accounts are the press's too, whatever is changed while it is out.
  call([s = svc_, target = *target, direction, form,
        scope = svc_->order_scope()] { return report_of(*s, s->scalp(target, direction, 1, form, scope)); },
       [this, side, direction, what](const EntryReport& report) {
         const EntryOutcome o = outcome_of(*svc_, report);
         if (!o.any_sent()) {
           Q_EMIT failed(o.sentence(what));
           return;
         }
         sounds_->play("entry");
         Q_EMIT order_placed(qs(side), qs(direction));
         say(o.sentence(what), o.refused.isEmpty() && o.unconfirmed.isEmpty());
         if (!o.pending_ids.empty()) {
           if (!verdicts_) {
             verdicts_ = new VerdictWatch(svc_, this);
             connect(verdicts_, &VerdictWatch::verdict, this, [this](const QString& t, bool ok) { say(t, ok); });
           }
           verdicts_->follow(o.pending_ids);
         }
       },
       [this, key, button] {
         entering_.erase(key);
         button->setEnabled(true);
       });
}

void ScalpPanel::say(const QString& text, bool ok) {
  if (text.isEmpty()) return;
  if (isVisible()) show_outcome(toast_, this, text, ok, TOAST_MS);
  if (ok)
    Q_EMIT acted(text);
  else
    Q_EMIT failed(text);
}

void ScalpPanel::exit_side(const std::string& side, const std::string& direction) {
  const auto leg = newest_leg(*svc_, side, direction);
  if (!leg) {
    Q_EMIT failed(QStringLiteral("No open ") + qs(direction).toUpper() + QLatin1Char(' ') + qs(side) +
                  QStringLiteral(" position."));
    return;
  }
  const auto held = svc_->trade(leg->trade_id);
  const QString name = held ? leg_on(*held) : qs(leg->trade_id);
  exit_on_word(
      this, svc_, ExitRequest{leg->trade_id}, [this](auto fn, auto done) { call(std::move(fn), std::move(done)); },
      [this, name](const engine::ExitResult& r) {
        // Only an exit the engine placed sounds; a refusal says why.
        const auto shown = exit_shown(r, name);
        if (shown.sent) sounds_->play("exit");
        if (shown.sent)
          Q_EMIT acted(shown.text);
        else
          Q_EMIT failed(shown.text);
      },
      [this](const QString& line) { Q_EMIT failed(line); });
}

void ScalpPanel::trail_to_cost() {
  const auto leg = svc_->most_recent_open();
  if (!leg) {
    Q_EMIT failed(QStringLiteral("No open position to trail."));
    return;
  }
  call([s = svc_, id = leg->id] { return s->engine().t2c_now(id); },
       [this](const engine::Trade&) { sounds_->play("modify"); });
}

// ---- window ------------------------------------------------------------------------------------------

void ScalpPanel::fit_to_screen() {
  adjustSize();
  QSize size = sizeHint().expandedTo(minimumSizeHint());
  QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (screen) {
    const QRect free = screen->availableGeometry();
    size.setWidth(std::min(size.width(), free.width() - 40));
    size.setHeight(std::min(size.height(), free.height() - 80));
  }
  resize(size);
}

void ScalpPanel::reopen() {
  setWindowState(windowState() & ~(Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen));
  if (normal_size_) {
    resize(*normal_size_);
  } else {
    fit_to_screen();
  }
  showNormal();
  raise();
  if (!normal_size_) normal_size_ = size();
}

void ScalpPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (isVisible() && !(windowState() & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen)))
    normal_size_ = size();
}

void ScalpPanel::keyPressEvent(QKeyEvent* event) {
  if (arrow_key_step(this, event)) {
    event->accept();
    return;
  }
  QWidget::keyPressEvent(event);
}

}  // namespace velmora::ui::pintrel
