/*
 * Draws plain row data into a table, replacing only the rows that differ from those last drawn.
 * `shown` is the caller's record of the table's content: a row equal to its entry there is skipped
 * without a look at the table, so nothing else should write the cells.
 */
#include "ui/wendrel/row_fill.h"

#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QTableWidget>

namespace velmora::ui::wendrel {

QString resolve_color(const QString& color) {
  if (color == QLatin1String("TEXT")) return theme::TEXT;
  if (color == QLatin1String("MUTED")) return theme::MUTED;
  // The hues by name, for rows made off the GUI thread: their values change with the theme.
  if (color == QLatin1String("ROSE")) return ROSE;
  if (color == QLatin1String("EMERALD")) return EMERALD;
  if (color == QLatin1String("AMBER")) return AMBER_TXT;
  return color;
}

int apply_rows(QTableWidget* table, std::vector<RowContent>& shown, const std::vector<RowContent>& rows) {
  if (!table) return 0;
  const int n = static_cast<int>(rows.size());
  // Colours are compared as names, so a change of theme alone leaves the rows equal and redraws
  // nothing unless `shown` is emptied first.
  if (table->rowCount() == n && shown.size() == rows.size() && shown == rows) return 0;
  int written = 0;
  bulk_fill(table, [&] {
    if (table->rowCount() != n) table->setRowCount(n);
    const int columns = table->columnCount();
    for (int r = 0; r < n; ++r) {
      if (static_cast<std::size_t>(r) < shown.size() && shown[r] == rows[r]) continue;
      const RowContent& row = rows[r];
      for (int c = 0; c < columns; ++c) {
        if (static_cast<std::size_t>(c) >= row.size()) {
          // A row shorter than the table deletes the items a longer one left behind.
          table->setItem(r, c, nullptr);
          continue;
        }
        const CellContent& want = row[c];
        auto* item = cell(want.text, resolve_color(want.color), want.bold, want.align, want.mono);
        if (!want.tip.isEmpty()) item->setToolTip(want.tip);
        table->setItem(r, c, item);
      }
      ++written;
    }
  });
  shown = rows;
  return written;
}

}  // namespace velmora::ui::wendrel
