#pragma once

// The terminal's staging basket: one row per leg tapped on the chain, with editors for product,
// lots, side, order type, limit price, stop loss and target, and PLACE ORDER for the whole basket.
// The editors write straight into the staged legs, the very objects the service places, so nothing
// is copied back. In the live book a line under the title row shows each traded account's available
// margin, refreshed by the page with the positions.
// It draws and emits; the page acts. GUI thread only.
//
// Repaints come once a second and after every staging. Rows are rebuilt only when the staged legs
// change (one staged, removed, cleared or placed); otherwise only the LTP column is rewritten and
// every editor lives on, so text being typed, an open drop-down or a pressed side toggle is never
// replaced under the trader.
//
// PLACE ORDER while a placement runs: the page calls `set_placing(true)` when it starts one and
// `set_placing(false)` when its answer (or failure) arrives. While placing, `render` keeps the
// button disabled whatever is staged, so no repaint offers the same basket twice. Outside a
// placement the button is enabled exactly while legs are staged. The page should not toggle
// `place_btn` itself: the next render would overrule it.

#include "runtime/tool_rows.h"
#include "runtime/wendrel_service.h"
#include "ui/wendrel/common.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace velmora::ui::wendrel {

class EntriesPanel : public Panel {
  Q_OBJECT
 public:
  using LegPtr = std::shared_ptr<runtime::StagedLeg>;
  // A leg's last price, or none.
  using PriceFn = std::function<std::optional<double>(const runtime::StagedLeg&)>;

  static const QStringList HEADERS;
  static constexpr int LTP_COL = 4;
  static constexpr Margins CELL_PAD{5, 4, 5, 4};
  static constexpr int ROW_HEIGHT_PX = 34;
  static constexpr int MIN_HEIGHT_PX = 160;
  static const QString EMPTY_TEXT;
  static const QString NOTE_TEXT;
  static const QString MARKET_TIP;
  static const QString SIDE_TIP;

  explicit EntriesPanel(QWidget* parent = nullptr);

  // Shows the basket; price gives each leg's LTP.
  void render(const std::vector<LegPtr>& legs, const PriceFn& price);
  // One available-margin figure per account in the broker's colour; none hides the line.
  void set_margin(std::optional<std::vector<runtime::FigureItem>> figures);
  void set_margin(const std::vector<FigureItem>& figures);
  // See the top of this file.
  void set_placing(bool placing);
  bool placing() const { return placing_; }

  Q_INVOKABLE void _style() override;

  QPushButton* clear_btn = nullptr;
  QPushButton* place_btn = nullptr;
  QTableWidget* table = nullptr;
  QLabel* empty = nullptr;
  QLabel* note = nullptr;
  QHBoxLayout* margin_row = nullptr;  // the margin figures' own line, first in the body

 Q_SIGNALS:
  void place_requested();
  void clear_requested();
  void remove_requested(const QString& key);

 private:
  // What one built row shows, so a change made outside the panel (the same strike staged again
  // with another side or lots) reaches its editors without a rebuild.
  struct Row {
    LegPtr leg;
    QPushButton* side = nullptr;
    QLineEdit* lots = nullptr;
    QPushButton* remove = nullptr;
    QLabel* market = nullptr;  // the price cell's label while the leg is MARKET
    std::string side_shown;
    std::int64_t lots_shown = 0;
  };

  void build_rows(const PriceFn& price);
  void build_price_cell(int r);
  void update_place_btn();
  void paint_side(Row& row);
  void write_ltp(int r, const PriceFn& price);
  void write_fixed_items(int r);
  int row_of(const runtime::StagedLeg* leg) const;

  std::vector<LegPtr> legs_;
  std::vector<Row> rows_;
  bool placing_ = false;
};

}  // namespace velmora::ui::wendrel
