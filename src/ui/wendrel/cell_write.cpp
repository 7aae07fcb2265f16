#include "ui/wendrel/cell_write.h"

#include "ui/wendrel/common.h"

#include <QColor>
#include <QTableWidget>

#include <utility>

namespace velmora::ui::wendrel {
namespace {

// What an item written here was made from, kept on the item: a repaint that changes nothing then
// compares two strings instead of making an item (font, brush, alignment) only to throw it away.
constexpr int WRITTEN_ROLE = Qt::UserRole + 0x2c7;

QString written_note(const QString& colour, const CellContent& want) {
  QString note;
  note.reserve(colour.size() + want.align.size() + want.tip.size() + 4);
  note += want.bold ? QLatin1Char('b') : QLatin1Char('-');
  note += want.mono ? QLatin1Char('m') : QLatin1Char('-');
  note += colour;
  note += QChar(0x1f);
  note += want.align;
  note += QChar(0x1f);
  note += want.tip;
  return note;
}

}  // namespace

bool write_cell(QTableWidget* table, int row, int column, const CellContent& want) {
  if (!table) return false;
  const QString colour = resolve_color(want.color);
  QString note = written_note(colour, want);
  const QTableWidgetItem* have = table->item(row, column);
  if (have) {
    const QVariant was = have->data(WRITTEN_ROLE);
    if (was.isValid() && have->text() == want.text && was.toString() == note) return false;
  }
  QTableWidgetItem* fresh = cell(want.text, colour, want.bold, want.align, want.mono);
  if (!want.tip.isEmpty()) fresh->setToolTip(want.tip);
  if (have && have->text() == fresh->text() && have->foreground() == fresh->foreground() &&
      have->font() == fresh->font() && have->textAlignment() == fresh->textAlignment() &&
      have->toolTip() == fresh->toolTip()) {
    delete fresh;
    return false;
  }
  fresh->setData(WRITTEN_ROLE, std::move(note));
  table->setItem(row, column, fresh);
  return true;
}

}  // namespace velmora::ui::wendrel
