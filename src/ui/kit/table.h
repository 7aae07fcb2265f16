#pragma once

// The kit's table: a QTableWidget on the kit's surface colours. In a header of its own so that the
// item-view headers reach only the files that show a table.

#include <QTableWidget>

namespace velmora::ui::kit {

class Table : public QTableWidget {
  Q_OBJECT
 public:
  explicit Table(QWidget* parent = nullptr);

 private:
  void restyle();
};

}  // namespace velmora::ui::kit
