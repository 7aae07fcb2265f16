#pragma once

// The terminal's small modal questions, drawn over the tool window on the kit's message box: a lot
// count, a leg's stop-loss and target prices, and the exit prices of positions closed outside the
// terminal; and the guard that refuses a level which would fire the moment it is set.
//
// Typed numbers are read strictly, digit groups allowed ("1,000" is 1000): a text that is no number
// never becomes a quantity or a price. Each dialog is built for one question and answers through
// `exec()` (true for the confirm button) and its reading methods. GUI thread only; nothing here
// calls a broker.

#include "runtime/tool_rows.h"
#include "ui/kit/message_box.h"

#include <QString>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QLineEdit;

namespace velmora::ui::wendrel {

// A number of lots. OK closes the dialog whatever the text; the caller acts only on a value and
// uses its whole part.
class QtyDialog : public kit::MessageBoxBase {
  Q_OBJECT
 public:
  explicit QtyDialog(const QString& title, const QString& placeholder = QStringLiteral("lots"),
                     QWidget* parent = nullptr, double minimum = 1.0);

  // The typed number when it is one and at least the minimum; none otherwise.
  std::optional<double> value() const;

  QLabel* subtitle = nullptr;
  QLineEdit* edit = nullptr;

 private:
  double minimum_;
};

// A leg's stop-loss and target prices; an empty field or 0 means no level. Text that is no number,
// or a number below 0, is refused by name (`refusal`) and never read as "no level".
class SlTargetDialog : public kit::MessageBoxBase {
  Q_OBJECT
 public:
  SlTargetDialog(const QString& symbol, std::optional<double> stop, std::optional<double> target,
                 QWidget* parent = nullptr);

  // (stop, target), each none unless its field holds a number above 0.
  std::pair<std::optional<double>, std::optional<double>> values() const;
  // Empty when both fields read; else the sentence naming the first field that does not
  // (`Stop loss: "9O" is not a number.`).
  QString refusal() const;

  QLabel* subtitle = nullptr;
  QLineEdit* sl_edit = nullptr;
  QLineEdit* target_edit = nullptr;
};

// Exited Manually: one exit price per position row. "Record Exit" is enabled only while every row
// holds a price above 0.
class ManualExitDialog : public kit::MessageBoxBase {
  Q_OBJECT
 public:
  explicit ManualExitDialog(std::vector<runtime::PositionRow> rows, QWidget* parent = nullptr);

  // Per row, in order: the typed price when it is a number above 0, else none.
  std::vector<std::optional<double>> prices() const;
  // (row, price) for every row whose price is valid.
  std::vector<std::pair<runtime::PositionRow, double>> items() const;

  const std::vector<runtime::PositionRow>& rows() const { return rows_; }
  std::vector<QLineEdit*> edits;  // one per row, in row order

 private:
  void update_enabled();

  std::vector<runtime::PositionRow> rows_;
};

// The refusal for a stop or target on the wrong side of the last price (it would fire at once), or
// empty when the levels pass. `buy` (any case) is a long leg, every other direction a short one;
// without a last price nothing is checked; a level that is none is never tested; the stop first.
QString wrong_side(std::string_view direction, std::optional<double> last_price, std::optional<double> stop,
                   std::optional<double> target);

}  // namespace velmora::ui::wendrel
