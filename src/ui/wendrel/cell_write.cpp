#include "ui/wendrel/cell_write.h"

#include "ui/wendrel/common.h"

#include <QColor>
#include <QTableWidget>

namespace velmora::ui::wendrel {

bool write_cell(QTableWidget* table, int row, int column, const CellContent& want) {
  if (!table) return false;
  const QString colour = resolve_color(want.color);
  QTableWidgetItem* fresh = cell(want.text, colour, want.bold, want.align, want.mono);
  if (!want.tip.isEmpty()) fresh->setToolTip(want.tip);
  if (const QTableWidgetItem* have = table->item(row, column)) {
    if (have->text() == fresh->text() && have->foreground() == fresh->foreground() && have->font() == fresh->font() &&
        have->textAlignment() == fresh->textAlignment() && have->toolTip() == fresh->toolTip()) {
      delete fresh;
      return false;
    }
  }
  table->setItem(row, column, fresh);
  return true;
}

}  // namespace velmora::ui::wendrel
