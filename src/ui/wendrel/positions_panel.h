#pragma once

// The terminal's Live Positions: today's positions of the book in use, one row per contract per
// account, open rows first, with four ways out (a row's Exit, Exit Selected over the ticked rows,
// Exited Manually for what the trader already closed at the broker, Exit All) and the total P&L per
// account in the footer, never summed. The panel only draws and emits; the page exits.
//
// A row's widgets (its tick box and Exit button) are rebuilt only when the list of row shapes
// changes, so the once-a-second repaint never replaces a box or a button under the pointer. Ticks
// live here and survive every repaint while their row keeps its shape.

#include "runtime/tool_rows.h"
#include "ui/wendrel/common.h"

#include <QPointer>
#include <QStringList>

#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QWidget;

namespace velmora::ui::wendrel {

class PositionsPanel : public Panel {
  Q_OBJECT
 public:
  static const QStringList BASE_HEADERS;
  static constexpr int TICK_COL = 0;
  static constexpr int EXIT_COL = 1;
  static constexpr int SYMBOL_COL = 2;
  static constexpr int NET_COL = 3;
  static constexpr int ENTRY_COL = 4;
  static constexpr int EXIT_AVG_COL = 5;
  static constexpr int LTP_COL = 6;
  static constexpr int PNL_COL = 7;
  static constexpr int CLIENT_COL = 8;

  explicit PositionsPanel(QWidget* parent = nullptr);

  // Draws the rows (open first, as the service orders them) and the per-account total P&L.
  void render(const std::vector<runtime::PositionRow>& rows, const std::vector<FigureItem>& figures);
  // The same with the service's own figure records.
  void render(const std::vector<runtime::PositionRow>& rows, const std::vector<runtime::FigureItem>& figures);
  // Shows or hides the Client ID column; a call that changes nothing does nothing.
  void set_show_client(bool show);
  bool show_client() const { return show_client_; }
  // Unticks every row.
  void clear_ticks();

  // Theme in force on every label, button and table of the panel; rows are rebuilt to pick it up.
  void _style() override;

  const std::vector<runtime::PositionRow>& rows() const { return rows_; }
  // The tick box of a table row, null when out of range.
  QCheckBox* tick_box(int row) const;
  // The Exit button of a table row, null on a closed row or out of range.
  QPushButton* exit_button(int row) const;
  int ticked_count() const;

  QTableWidget* table = nullptr;
  QLabel* empty_label = nullptr;
  QPushButton* manual_btn = nullptr;
  QPushButton* exit_selected_btn = nullptr;
  QPushButton* exit_all_btn = nullptr;
  QWidget* footer = nullptr;

 Q_SIGNALS:
  void exit_rows(const std::vector<velmora::runtime::PositionRow>& rows);
  void exit_all();
  void manual_exit_rows(const std::vector<velmora::runtime::PositionRow>& rows);

 private:
  // What decides a row's widgets. The account key joins the client id so that two accounts
  // sharing a client id at different brokers never share a tick.
  struct Shape {
    std::string account_key, client_id, symbol;
    bool open = false;
    runtime::LegExit exit;  // its legs' exit (`rows_exit`): the button goes while a press would send nothing
    bool operator==(const Shape&) const = default;
  };
  static Shape shape_of(const runtime::PositionRow& row);

  void rebuild(std::vector<Shape> shapes);
  void write_texts(int r);
  void refresh_count();
  std::vector<runtime::PositionRow> ticked_open_rows() const;
  void restyle_buttons();

  std::vector<runtime::PositionRow> rows_;
  std::vector<Shape> shapes_;
  std::vector<QPointer<QCheckBox>> ticks_;  // per table row; owned by the table's cell hosts
  bool show_client_ = true;
};

}  // namespace velmora::ui::wendrel
