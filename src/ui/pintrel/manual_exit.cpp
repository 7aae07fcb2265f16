/*
 * Builds the small exit window shared by the trade book's dialogs, and the one that records a
 * position as already closed at a price the user gives. The base class sets up the form, the Esc
 * handling and the waiting state; ManualExitDialog fills the price box, steps it by the leg's tick
 * and passes the price to the engine through run(). The answer comes back as a signal, after which
 * the window closes.
 */
#include "ui/pintrel/manual_exit.h"

#include "engine/runtime_engine.h"
#include "runtime/discretionary_app_service.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_rows.h"
#include "ui/kit/input_guard.h"
#include "ui/pintrel/layout/partialex_window_ui.h"
#include "ui/screen.h"
#include "ui/theme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace velmora::ui::pintrel {

namespace {

// Finds the fewest decimals that write the tick exactly: 0.05 scales to 0.05, 0.5, then 5, which
// is whole, so the result is 2. The tolerance absorbs binary rounding error, and the search stops
// at 8.
int decimals_of(double tick) {
  for (int dp = 0; dp < 8; ++dp) {
    const double scaled = tick * std::pow(10.0, dp);
    if (std::abs(scaled - std::round(scaled)) < 1e-6) return dp;
  }
  return 8;
}

}  // namespace

QString tick_text(double price, double tick) {
  QString text = QString::number(price, 'f', decimals_of(tick));
  // Zeros are cut only behind a decimal point, otherwise a price of 100 would shrink to 1. With
  // tick 0.05, 123.50 becomes "123.5" and 123.00 becomes "123".
  if (text.contains(QLatin1Char('.'))) {
    while (text.endsWith(QLatin1Char('0'))) text.chop(1);
    if (text.endsWith(QLatin1Char('.'))) text.chop(1);
  }
  return text;
}

LegExitDialog::LegExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id, QWidget* owner,
                             const QString& title)
    : QWidget(owner, Qt::Window), svc_(std::move(service)), trade_id_(std::move(trade_id)) {
  layout::partialex_window_ui::Ui_Form form;
  form.setupUi(this);
  setWindowTitle(title);
  question = form.BodyLabel;
  box = form.pex_qty;
  up = form.pex_up;
  down = form.pex_dw;
  button = form.pex_btn;
  kit::one_press(button);  // it exits, or records an exit
  message = form.label_update;
  // The kit has no plus and minus drawings; the steppers carry the signs as text.
  up->setText(QStringLiteral("+"));
  down->setText(QStringLiteral("\u2212"));
  up->setToolTip(QStringLiteral("Increase"));
  down->setToolTip(QStringLiteral("Decrease"));
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &LegExitDialog::_style);
  // Esc closes the dialog alone, never the tool window; not while its call is out (its answer is
  // shown here).
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, [this] {
    // While a call is out Esc is ignored, so the window stays to receive the result.
    if (!running()) close();
  });
}

LegExitDialog::~LegExitDialog() = default;

void LegExitDialog::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
    if (!running()) close();
    // Esc is consumed even when the window stays open, so it does not travel on to the parent's
    // handling.
    return;
  }
  QWidget::keyPressEvent(event);
}

// Looked up afresh on each call, so callers see a leg that has disappeared since the dialog
// opened.
std::optional<engine::Trade> LegExitDialog::leg() const { return svc_->trade(trade_id_); }

void LegExitDialog::set_waiting(bool waiting) {
  waiting_ = waiting;
  // The flag and the button change together; run() and mark() test the flag, so a direct call is
  // stopped as well as a click.
  button->setEnabled(!waiting);
}

void LegExitDialog::_style() {
  theme::paint_labels(this);
  message->setStyleSheet(QStringLiteral("color:%1;").arg(theme::MUTED));
}

ManualExitDialog::ManualExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id,
                                   QWidget* owner)
    : LegExitDialog(std::move(service), std::move(trade_id), owner, QStringLiteral("Manually Closed")) {
  question->setText(QStringLiteral("Exit Price:"));
  button->setText(QStringLiteral("Mark Exited"));
  connect(up, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down, &QToolButton::clicked, this, [this] { step(-1); });
  connect(button, &QPushButton::clicked, this, &ManualExitDialog::mark);
  const auto t = leg();
  if (!t) {
    message->setText(QStringLiteral("Position not found."));
    button->setEnabled(false);
  } else {
    tick_ = t->tick_size();
    // The box is prefilled with the current price, or with the entry price when there is none
    // above zero. If neither is usable it stays empty and the user must type one.
    double price = svc_->rows().price_of(*t).value_or(0.0);
    if (price <= 0) price = t->entry_price.value_or(0.0);
    if (price > 0) box->setText(tick_text(price, tick_));
    // Quantity is held in units but shown in lots: 150 open units with a lot size of 75 read as 2.
    const auto lots = t->open_quantity / t->lot_size();
    message->setText(QStringLiteral("%1 · %2 lot(s) — the broker is not contacted.").arg(display_symbol(*t)).arg(lots));
  }
  _style();
}

void ManualExitDialog::step(int direction) {
  // Steps from whatever is typed, not from the nearest tick: at 0.05, one press up takes 123.47 to
  // 123.52. Pressing down at 0.05 stays at 0.05, because the result is never less than one tick.
  const double now = runtime::DiscretionaryAppService::_num(box->text().toStdString());
  // Rounded to the tick's decimals so a press moves by exactly one tick.
  const double next = std::max(tick_, now + direction * tick_);
  box->setText(tick_text(next, tick_));
}

void ManualExitDialog::mark() {
  if (running()) return;
  // Checked again at the press, since the leg may have gone after the constructor looked it up.
  if (!leg()) {
    Q_EMIT failed(QStringLiteral("Position not found."));
    return;
  }
  const double price = runtime::DiscretionaryAppService::_num(box->text().toStdString());
  if (price <= 0) {
    message->setText(QStringLiteral("Enter the price you exited at."));
    return;
  }
  // Taken now because the box stays editable during the call; the answer must quote the price that
  // was sent.
  const QString shown = tick_text(price, tick_);
  // The worker's function holds its own copies of the service pointer, id and price, so it does
  // not touch the dialog from the other thread.
  run([svc = svc_, id = trade_id_, price] { return svc->engine().record_manual_exit(id, price); },
      [this, shown](const engine::Json& out) {
        QString line = QStringLiteral("Marked exited at %1. The broker was not contacted.").arg(shown);
        // Recorded, but an order of the leg may still rest at the broker: that warning is the news.
        const auto it = out.is_object() ? out.find("message") : out.end();
        if (out.is_object() && it != out.end() && it->is_string() && !it->get<std::string>().empty()) {
          line += QLatin1Char(' ') + QString::fromStdString(it->get<std::string>());
          Q_EMIT failed(line);
        } else {
          Q_EMIT done_(line);
        }
        close();
      });
}

}  // namespace velmora::ui::pintrel
