#include "standalone/ui/partial_exit_window.h"

#include "standalone/engine/exits.h"
#include "standalone/engine/scalper.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/style.h"
#include "ui/pintrel/layout/partialex_window_ui.h"

#include <QApplication>
#include <QIntValidator>
#include <QKeyEvent>
#include <QTimer>

#include <cmath>

namespace velmora::standalone::ui {

namespace {
// The field's number cut to a whole number; none for text that is not a number.
std::optional<long long> whole_of(const QString& text) {
  const auto v = parse_number(text.toStdString());
  if (!v) return std::nullopt;
  return static_cast<long long>(std::trunc(*v));
}
}  // namespace

PartialExWindow::PartialExWindow(Scalper& scalper, long long index, QWidget* parent)
    : Window(parent),
      form_(std::make_unique<velmora::ui::pintrel::layout::partialex_window_ui::Ui_Form>()),
      s_(scalper),
      index_(index) {
  form_->setupUi(this);
  show_disabled_states(this);
  setWindowTitle("Partial Exit Trade Setting");
  setWindowIcon(QIcon(APP_ICON));
  set_theme_icon(form_->pex_up, CustomIcons::UP);
  set_theme_icon(form_->pex_dw, CustomIcons::DW);
  form_->pex_up->setFixedSize(25, 15);
  form_->pex_dw->setFixedSize(25, 15);
  form_->pex_qty->setValidator(new QIntValidator(1, 99, form_->pex_qty));
  form_->pex_qty->setInputMethodHints(Qt::ImhDigitsOnly);
  connect(form_->pex_up, &QToolButton::clicked, this, [this] { add_num_int(form_->pex_qty); });
  connect(form_->pex_dw, &QToolButton::clicked, this, [this] { sub_num_int(form_->pex_qty); });
  connect(form_->pex_btn, &QPushButton::clicked, this, [this] { partial_exit(); });
}

PartialExWindow::~PartialExWindow() { detach_children(this); }

QLineEdit* PartialExWindow::lots_field() const { return form_->pex_qty; }
QString PartialExWindow::message() const { return form_->label_update->text(); }
void PartialExWindow::closeWindow() { close(); }

void PartialExWindow::add_num_int(QLineEdit* field) {
  const auto v = whole_of(field->text());
  const long long next = v ? *v + 1 : 1;
  field->setText(QString::number(next <= 0 ? 1 : next));
}

void PartialExWindow::sub_num_int(QLineEdit* field) {
  const auto v = whole_of(field->text());
  const long long next = v ? *v - 1 : 1;
  field->setText(QString::number(next <= 0 ? 1 : next));
}

void PartialExWindow::keyPressEvent(QKeyEvent* event) {
  auto* field = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  if (field && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
    const long long v = whole_of(field->text()).value_or(0);
    long long next = event->key() == Qt::Key_Up ? v + 1 : v - 1;
    if (event->key() == Qt::Key_Down && next <= 0) next = 1;
    field->setText(QString::number(next));
    return;
  }
  Window::keyPressEvent(event);
}

void PartialExWindow::partial_exit() {
  const auto lots = whole_of(form_->pex_qty->text());
  if (form_->pex_qty->text().trimmed().isEmpty() || !lots) {
    form_->label_update->setText("Enter Valid Qty.");
    return;
  }
  if (index_ != ALL_TICKED) {
    const auto index = static_cast<std::size_t>(index_);
    if (index >= s_.dff.size()) return;
    const std::string refusal = request_partial(s_, index, *lots);
    if (!refusal.empty()) {
      form_->label_update->setText(QString::fromStdString(refusal));
      return;
    }
  } else {
    bool requested = false;
    for (std::size_t i : open_trades(s_)) {
      if (!s_.dff.read(i, [](const TradeRecord& r) { return r.checkbox; })) continue;
      const std::string refusal = request_partial(s_, i, *lots);
      if (!refusal.empty())
        form_->label_update->setText(QString::fromStdString(refusal));
      else
        requested = true;
    }
    // Nothing went out: the window stays open with the refusal.
    if (!requested) return;
  }
  QTimer::singleShot(CLOSE_AFTER_MS, this, [this] { close(); });
}

}  // namespace velmora::standalone::ui
