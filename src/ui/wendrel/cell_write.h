#pragma once

// Writes one table cell from its plain description, touching the table only when what the cell
// shows would change, so a repaint that changes nothing costs no re-measuring of its column.

#include "ui/wendrel/row_fill.h"

class QTableWidget;

namespace velmora::ui::wendrel {

// Returns true when the cell was rewritten. A widget in the cell is left where it is.
bool write_cell(QTableWidget* table, int row, int column, const CellContent& want);

}  // namespace velmora::ui::wendrel
