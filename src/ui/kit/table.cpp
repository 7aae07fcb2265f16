/*
 * Gives a QTableWidget the kit's colours through one stylesheet, set at construction and rebuilt
 * from the current theme each time the theme reports a change.
 */
#include "ui/kit/table.h"

#include "ui/kit/kit_theme.h"

#include <QHeaderView>

namespace velmora::ui::kit {

Table::Table(QWidget* parent) : QTableWidget(parent) {
  restyle();
  connect(&theme(), &Theme::changed, this, [this] { restyle(); });
}

void Table::restyle() {
  const KitColours c = colours(this);
  // Set on the table, the sheet also reaches its headers and corner button, which are its
  // children.
  setStyleSheet(
      QStringLiteral("QTableWidget { background: %1; color: %2; border: none; gridline-color: %3;"
                     " selection-background-color: %4; selection-color: #ffffff; }"
                     "QHeaderView::section { background: %1; color: %5; border: none;"
                     " border-bottom: 1px solid %3; padding: 4px; }"
                     "QTableCornerButton::section { background: %1; border: none; }")
          .arg(css(c.surface), css(c.text), css(c.border), css(theme().accent()), css(c.subtle)));
}

}  // namespace velmora::ui::kit
