#pragma once

// Rows of a read-only table as plain data, made on a worker and drawn on the GUI thread. A refill
// compares them with what the table shows and rewrites only the rows that changed.

#include <QString>

#include <vector>

class QTableWidget;

namespace velmora::ui::wendrel {

struct CellContent {
  QString text;
  // "#rrggbb" is fixed; "TEXT" or "MUTED" is the theme's colour at drawing time; empty: the table's.
  QString color;
  bool bold = false;
  QString align = QStringLiteral("left");
  bool mono = false;
  QString tip;

  bool operator==(const CellContent&) const = default;
};
using RowContent = std::vector<CellContent>;

// The colour a cell names, in the theme in force.
QString resolve_color(const QString& color);

// Makes the table show `rows`: at most one bulk_fill, only rows that differ from `shown` rewritten,
// nothing touched when they are all equal. `shown` becomes `rows`. Returns the rows rewritten.
int apply_rows(QTableWidget* table, std::vector<RowContent>& shown, const std::vector<RowContent>& rows);

}  // namespace velmora::ui::wendrel
