#include "ui/pintrel/partial_exit.h"

#include "engine/runtime_engine.h"
#include "runtime/discretionary_app_service.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_rows.h"
#include "ui/held_exit.h"
#include "ui/screen.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velmora::ui::pintrel {

namespace {

// The whole part of a typed number of lots; `otherwise` for an empty or unreadable text.
std::int64_t whole_lots(const QString& text, std::int64_t otherwise) {
  const auto typed = runtime::DiscretionaryAppService::_typed(text.toStdString());
  if (!typed) return otherwise;
  return static_cast<std::int64_t>(std::trunc(*typed));
}

}  // namespace

PartialExitDialog::PartialExitDialog(std::shared_ptr<runtime::PintrelService> service, std::string trade_id,
                                     QWidget* owner)
    : LegExitDialog(std::move(service), std::move(trade_id), owner, QStringLiteral("Partial Exit")) {
  connect(up, &QToolButton::clicked, this, [this] { step(+1); });
  connect(down, &QToolButton::clicked, this, [this] { step(-1); });
  connect(button, &QPushButton::clicked, this, &PartialExitDialog::take);
  if (const auto t = leg()) {
    box->setText(QStringLiteral("1"));
    message->setText(
        QStringLiteral("%1 · %2 lot(s) open").arg(display_symbol(*t)).arg(t->open_quantity / t->lot_size()));
  } else {
    message->setText(QStringLiteral("Position not found."));
    button->setEnabled(false);
  }
  _style();
}

void PartialExitDialog::step(int direction) {
  const auto next = std::max<std::int64_t>(1, whole_lots(box->text(), 1) + direction);
  box->setText(QString::number(next));
}

void PartialExitDialog::take() {
  if (running()) return;
  const auto t = leg();
  if (!t) {
    Q_EMIT failed(QStringLiteral("Position not found."));
    return;
  }
  const std::int64_t open_lots = t->open_quantity / t->lot_size();
  const std::int64_t lots = whole_lots(box->text(), 0);
  if (lots <= 0) {
    message->setText(QStringLiteral("Enter how many lots to exit."));
    return;
  }
  if (lots >= open_lots) {
    message->setText(QStringLiteral("Only %1 lot(s) are open — use Exit for all of it.").arg(open_lots));
    return;
  }
  // Opened before a square-off queued the leg (or its exit was sent): as its row's Exit, nothing goes.
  if (const std::string why = runtime::no_exit_reason(svc_->rows().exit_of(trade_id_)); !why.empty()) {
    message->setText(not_exited_line({{display_symbol(*t), why}}));
    return;
  }
  exit_on_word(
      this, svc_, ExitRequest{trade_id_, ExitRequest::Size::lots, lots},
      [this](auto fn, auto answer) { run(std::move(fn), std::move(answer)); },
      [this, lots](const engine::ExitResult& result) {
        if (!result.ok) {
          message->setText(result.message.empty() ? QStringLiteral("The partial exit was not placed.")
                                                  : QString::fromStdString(result.message));
          return;
        }
        Q_EMIT done_(QStringLiteral("Partial exit sent for %1 lot(s).").arg(lots));
        close();
      },
      [this](const QString& line) { message->setText(line); });
}

}  // namespace velmora::ui::pintrel
