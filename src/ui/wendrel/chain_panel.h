#pragma once

// The terminal's option chain: one underlying and expiry, a window of strikes around the money with
// the CE premium left and the PE premium right, optional quote and greek columns, a B and an S per
// side that ask the page to stage a leg, chips over the premiums for what is held or staged there,
// three views (Chain, Straddle, Strangle, the choice kept in the data folder) and a fold into a
// narrow strip. It holds no prices: the page hands it the service's chain view and the markers and
// acts on its two signals. GUI thread only.

#include "ui/wendrel/common.h"
#include "ui/wendrel/straddle_views.h"

#include "marketdata/option_chain.h"
#include "runtime/tool_rows.h"
#include "runtime/wendrel_service.h"

#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QSpacerItem;
class QStackedWidget;
class QTableWidget;
class QWidget;

namespace velmora::ui::kit {
class ComboBox;
class ToolButton;
}  // namespace velmora::ui::kit

namespace velmora::ui::wendrel {

inline const QStringList GREEK_COLUMNS{QStringLiteral("Bid"),   QStringLiteral("Ask"),   QStringLiteral("IV"),
                                       QStringLiteral("Delta"), QStringLiteral("Theta"), QStringLiteral("Gamma"),
                                       QStringLiteral("Vega"),  QStringLiteral("OI"),    QStringLiteral("Vol")};

struct ChainViewChoice {
  QString key;
  QString text;
  QString tip;
};
inline const std::vector<ChainViewChoice> CHAIN_VIEWS{
    {QStringLiteral("chain"), QStringLiteral("Chain"), QStringLiteral("Option chain — every strike, CE and PE apart")},
    {QStringLiteral("straddle"), QStringLiteral("Straddle"),
     QStringLiteral("Straddle — CE + PE of the same strike, one B / S for both legs")},
    {QStringLiteral("strangle"), QStringLiteral("Strangle"),
     QStringLiteral("Strangle — CE + PE the same number of strikes from ATM, one B / S for both legs")},
};

inline const QString VIEW_PREF_FILE = QStringLiteral("wendrel_chain_view.txt");
inline constexpr int BASE_MIN_WIDTH = 420;
inline constexpr int BASE_MAX_WIDTH = 596;
inline constexpr int GREEK_COL_WIDTH = 62;
inline constexpr int GROW_FOR_EXTRA_COLUMNS = 1;
inline constexpr int COMBO_CHROME = 30;
inline constexpr int COLUMNS_BTN_W = 30;
inline constexpr int COLLAPSED_WIDTH = 56;
inline constexpr int CHIP_H = 11;
inline constexpr int CONTROL_GAP = 2;
inline constexpr int CHAIN_ROW_H = 30;

// What the boxes show: the symbol, the date behind the selected expiry (none when nothing is
// selected) and the strikes each side (10 when that box is empty).
struct ChainSelection {
  QString symbol;
  std::optional<marketdata::Date> expiry;
  int strikes = 10;
};

// The held markers of a chain: over the current book's rows, each open leg of that underlying and
// expiry adds its open quantity at (strike, type), a sell subtracting; zero totals are left out.
// Empty without an underlying or an expiry.
Markers held_markers(const std::vector<runtime::AdjustmentRow>& rows, const std::string& underlying,
                     const std::optional<marketdata::Date>& expiry);
// The staged markers: lots times lot size per (strike, type) for the basket's legs of that
// underlying and expiry.
Markers staged_markers(const std::vector<std::shared_ptr<runtime::StagedLeg>>& legs, const std::string& underlying,
                       const std::optional<marketdata::Date>& expiry);

// "08 Sep 2026".
QString expiry_label(const marketdata::Date& date);

class ChainPanel : public Panel {
  Q_OBJECT
 public:
  explicit ChainPanel(QWidget* parent = nullptr);
  ~ChainPanel() override;

  // Fills the symbol box without a selection signal, the first entry current.
  void set_symbols(const QStringList& symbols);
  void set_symbols(const std::vector<std::string>& symbols);
  // Fills the expiry box without a selection signal and selects the default when it is listed.
  void set_expiries(const std::vector<marketdata::Date>& dates, std::optional<marketdata::Date> default_date);
  ChainSelection current() const;
  // Kept for the next render; nothing is redrawn now.
  void set_markers(Markers held, Markers staged);
  // Draws the view (none empties both tables) and keeps it as the last view.
  void render(std::optional<marketdata::ChainView> view);
  // An unknown key means "chain". With remember the key is written to the view file.
  void set_view(const QString& key, bool remember = true);
  void set_collapsed(bool folded);
  // One combined row's B or S: the CE leg, then the PE leg.
  void stage_both(double ce_strike, double pe_strike, const QString& side);
  void _style() override;

  const QString& view() const { return view_; }
  // The optional columns switched on, in GREEK_COLUMNS order.
  const QStringList& extra_columns() const { return extras_; }
  bool collapsed() const { return collapsed_; }
  bool scrolls_sideways() const { return scrolls_; }

  kit::ComboBox* symbol = nullptr;
  kit::ComboBox* strikes = nullptr;
  kit::ComboBox* expiry = nullptr;
  kit::ToolButton* columns_btn = nullptr;
  kit::ToolButton* collapse_btn = nullptr;
  QMenu* columns_menu = nullptr;
  QFrame* view_switch = nullptr;
  std::map<QString, QPushButton*> view_buttons;
  QLabel* spot = nullptr;
  QTableWidget* table = nullptr;
  QTableWidget* combo = nullptr;
  QStackedWidget* stack = nullptr;

 Q_SIGNALS:
  void stage_requested(double strike, const QString& option_type, const QString& side);
  void selection_changed(const QString& underlying, std::optional<velmora::marketdata::Date> expiry, int strikes);

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The boxes' widths from their fonts as they are drawn; a style sheet can change a font at the
  // first show, after construction.
  void fit_controls();
  // The expiry box as wide as its longest date in the font in force, never narrower than its hint.
  void fit_expiry();
  struct SideShape {
    bool priced = false;
    std::int64_t held = 0;
    std::int64_t staged = 0;
    bool operator==(const SideShape&) const = default;
  };
  struct RowShape {
    double strike = 0.0;
    SideShape ce;
    SideShape pe;
    bool operator==(const RowShape&) const = default;
  };
  using CentreKey = std::tuple<std::string, std::optional<marketdata::Date>, int, std::optional<double>>;

  void toggle_column(const QString& name, bool on);
  void rebuild_headers();
  void size_columns();
  bool content_sized(int column) const;
  void fit_columns();
  void measure_boxes();
  void centre_core();
  void centre_core_later();
  void paint_switch();
  void paint_spot(const std::optional<marketdata::ChainView>& view);
  void draw();
  void draw_chain(const marketdata::ChainView& view);
  // Builds the B / S pairs of the rows in view (or about to be, around a row the table is about to
  // centre on) that have none for their current shape.
  void build_rows(std::optional<int> around);
  void draw_premium(int row, int column, const std::optional<marketdata::Quote>& quote, const SideShape& shape,
                    bool is_ce, bool fresh);
  void emit_selection(bool with_expiry);
  int strikes_count() const;

  StraddleViews* straddles_ = nullptr;
  QWidget* controls_ = nullptr;
  QWidget* view_row_ = nullptr;
  QSpacerItem* fold_left_ = nullptr;
  QSpacerItem* fold_right_ = nullptr;

  QString view_ = QStringLiteral("chain");
  QStringList extras_;
  std::vector<marketdata::Date> expiry_dates_;
  Markers held_;
  Markers staged_;
  std::optional<marketdata::ChainView> last_;
  bool rendered_ = false;
  std::vector<RowShape> shapes_;
  std::vector<bool> built_;  // per row: its B / S pairs exist for its current shape
  std::optional<CentreKey> centre_key_;
  bool scrolls_ = false;
  bool collapsed_ = false;
  bool quiet_ = false;
  bool drawing_ = false;
  QString spot_colour_;
};

}  // namespace velmora::ui::wendrel
