#pragma once

// The terminal's working table of live legs: one row per open leg, or per leg whose entry is still
// working, of the book in use across every account. From a row the trader exits the leg or cancels
// its entry, shifts its strike by one or two steps or straight to a listed strike of its own expiry,
// exits or adds lots and sets or cancels its stop loss and target; a bulk bar applies the same to
// every open leg at once. The panel only draws and emits; the page asks for lots and acts.
//
// A row's widgets are rebuilt only when its shape changes (another leg in the row, the entry fills,
// a shift starts or ends, levels appear or vanish, strike or expiry change). The once-a-second
// repaint rewrites the quantity and the four figure cells only, so a button being pressed, the
// keyboard focus or an open strike list is never replaced under the trader.

#include "marketdata/contract.h"
#include "runtime/tool_rows.h"
#include "ui/wendrel/common.h"

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;
class QTableWidget;
class QWidget;

namespace velmora::ui::wendrel {

// The listed strikes of one expiry of an underlying, ascending; empty while unknown.
using LadderResolver =
    std::function<std::vector<double>(const std::string& underlying, const marketdata::Date& expiry)>;

class AdjustmentsPanel : public Panel {
  Q_OBJECT
 public:
  static const QStringList HEADERS;
  // A row's Exit while an exit of its leg waits for the broker's answer, whichever press or rule sent it.
  static const QString EXIT_WAITING;
  enum Column {
    EXIT_COL,
    SYMBOL_COL,
    TYPE_COL,
    SIDE_COL,
    PRODUCT_COL,
    ENTRY_COL,
    LTP_COL,
    PNL_COL,
    DOWN2_COL,
    DOWN1_COL,
    CURRENT_COL,
    UP1_COL,
    UP2_COL,
    CUSTOM_COL,
    EXIT_QTY_COL,
    EXIT_HALF_COL,
    QTY_COL,
    ADD_HALF_COL,
    ADD_QTY_COL,
    LEVELS_COL,
    EDIT_COL,
    CANCEL_COL,
    EXPIRY_COL,
    CLIENT_COL,
    COLUMN_COUNT
  };
  static constexpr int ROW_HEIGHT = 34;
  // Low enough for the window's floor to fit a 1366 x 768 screen with room for its alarms; the table
  // scrolls its rows.
  static constexpr int MIN_HEIGHT_PX = 150;

  explicit AdjustmentsPanel(QWidget* parent = nullptr);

  // Installs the strike lists the Custom boxes offer (a leg's own expiry, whatever the chain shows).
  void set_ladder(LadderResolver resolver);
  // Hides or shows the Client ID column; a call that changes nothing does nothing.
  void set_show_client(bool show);
  bool show_client() const { return show_client_; }
  // Repaints from the service's adjustment rows, newest leg first.
  void render(const std::vector<runtime::AdjustmentRow>& rows);
  // The per-account unrealised P&L in the title row, one figure per account.
  void set_unrealized(const std::vector<FigureItem>& figures);
  void set_unrealized(const std::vector<runtime::FigureItem>& figures);

  // Theme in force on labels, buttons and the table; rows are rebuilt to pick it up.
  void _style() override;

  // A closed Custom box ignores the wheel and the keys: a scroll over the table or a stray arrow
  // key must never pick a strike.
  bool eventFilter(QObject* watched, QEvent* event) override;

  const std::vector<runtime::AdjustmentRow>& rows() const { return rows_; }
  // The button in a row's cell (the "−" of the quantity box for QTY_COL), null when there is none.
  QPushButton* row_button(int row, int column) const;
  // The "+" of a row's quantity box.
  QPushButton* add_one_button(int row) const;
  QComboBox* custom_box(int row) const;
  QLabel* qty_label(int row) const;

  QTableWidget* table = nullptr;
  QLabel* empty_label = nullptr;
  QWidget* bulk_bar = nullptr;
  QScrollArea* bulk_scroll = nullptr;  // holds the bar; scrolls sideways when the panel is narrow
  // Every bulk-bar button, in the order they sit.
  std::vector<QPushButton*> bulk_buttons;

 Q_SIGNALS:
  // kind, trade id, payload:
  //   "exit", "cancel", "half_exit", "add_half", "exit_lots_prompt", "add_lots_prompt",
  //   "edit_levels", "clear_levels": no payload (an invalid QVariant);
  //   "roll": QVariantList{direction "up" or "down", steps 1 or 2};
  //   "roll_to": the chosen strike (double);
  //   "exit_lots", "add_lots": the lot count (int, 1).
  void action(const QString& kind, const QString& trade_id, const QVariant& payload);
  // kind, payload:
  //   "roll": QVariantList{side "CE", "PE" or "ALL", direction, steps};
  //   "exit_side": the side ("CE" or "PE");
  //   "exit_lots", "add_lots": 1;
  //   "exit_lots_prompt", "half_exit", "add_half", "add_lots_prompt": no payload.
  void bulk(const QString& kind, const QVariant& payload);

 private:
  struct Shape {
    std::string id;
    bool pending = false;
    bool shifting = false;
    runtime::LegExit exit;  // what its exit stands at: no exit is offered where a press would send nothing
    bool levels = false;
    QString strike;
    QString expiry;
    bool operator==(const Shape&) const = default;
  };
  static Shape shape_of(const runtime::AdjustmentRow& row);

  void build_row(int r);
  void write_figures(int r);
  void fill_custom(QComboBox* box, const std::vector<double>& strikes);
  std::vector<double> strikes_for(const engine::Trade& trade) const;
  void measure_figure_columns();
  void fit_exit_column();
  void build_bulk_bar();
  void restyle_buttons();

  std::vector<runtime::AdjustmentRow> rows_;
  std::vector<std::optional<Shape>> shapes_;  // per table row, as built; none: to be built
  std::vector<QPointer<QLabel>> qty_labels_;  // per table row
  std::vector<QPointer<QComboBox>> custom_;   // per table row
  std::vector<QLabel*> group_labels_;
  LadderResolver ladder_;
  bool show_client_ = true;
};

}  // namespace velmora::ui::wendrel
