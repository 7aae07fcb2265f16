#pragma once

// The chain panel's two combined views: Straddle (one row per listed strike, its CE beside its PE)
// and Strangle (one row per distance from the money, the CE that many listed strikes above the
// at-the-money strike beside the PE that many below, and the reverse for the in-the-money rungs).
// Each row shows both premiums and their sum and stages both legs with one B or S.
//
// Also what the plain chain view draws the same way: the marker maps, the B / S pair and
// the text-cell writer that touches only what changed. GUI thread only.

#include "marketdata/option_chain.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

class QPushButton;
class QTableWidget;
class QWidget;

namespace velmora::ui::wendrel {

inline const QString STAGED_ORANGE = QStringLiteral("#ea580c");
inline const QStringList COMBO_HEADERS{QStringLiteral("Strike"), QStringLiteral("CE"), QStringLiteral("PE"),
                                       QStringLiteral("CE + PE"), QStringLiteral("B / S")};

// (strike, "CE" or "PE") -> quantity in units. Held: signed net open quantity, zero totals left out;
// staged: what the basket holds there, unsigned.
using MarkerKey = std::pair<double, std::string>;
using Markers = std::map<MarkerKey, std::int64_t>;

// 24500, 212.5: the shortest form, at most six significant digits.
QString strike_label(double strike);
// The ATM row's tint behind its strike: #ef4444 at alpha 30.
QColor atm_tint();
// The ATM strike's red, readable on the ATM tint over any ground of the chain.
QString atm_text();
// A quote's last price with 2 decimals, or "-" without a quote or a price above 0.
QString premium_text(const std::optional<marketdata::Quote>& quote);

// ---- shared with the plain chain view ----

// A 24 x 24 B or S button. Its look comes from stage_button_sheet, set once on an ancestor: a style
// sheet of its own would be parsed again for each of the hundreds of buttons a rebuild makes.
QPushButton* stage_button(const QString& text, bool buy);
// B on TEAL, S on AMBER, white text; disabled, the colour at a third of its strength.
QString stage_button_sheet();
// The B and S pair of one cell: margins 2 px, 3 px apart.
QWidget* stage_pair(QPushButton* buy, QPushButton* sell);
// The width a column needs to show a pair whole.
int stage_pair_width();

// What one text cell should show. Font and alignment are set when the item is made; colour, tool tip
// and background are compared and rewritten only when they differ, so a repaint with nothing new
// emits no change at all.
struct TextCell {
  TextCell(QString text_, QString color_ = {}, bool bold_ = false, QString align_ = QStringLiteral("left"),
           bool mono_ = false, QString valign_ = QStringLiteral("center"))
      : text(std::move(text_)),
        color(std::move(color_)),
        bold(bold_),
        align(std::move(align_)),
        mono(mono_),
        valign(std::move(valign_)) {}
  QString text;
  QString color;
  bool bold;
  QString align;
  bool mono;
  QString valign;
  QString tip;
  std::optional<QColor> background;
};
// A cell's widget is deleted later by the view; these hide it first, so a widget already replaced
// never shows over the new row (nor takes a click) in the meantime.
void drop_cell_widget(QTableWidget* table, int row, int column);
void put_cell_widget(QTableWidget* table, int row, int column, QWidget* widget);
void drop_cell_widgets(QTableWidget* table);

// Puts the text cell at (row, column): a widget left there is removed first. True when the cell is
// new or its text changed length, so a column sized to its contents may need measuring again.
bool put_text(QTableWidget* table, int row, int column, const TextCell& text);
// Headers whose minimum section size is left to the style recompute it on every cell update (from
// the font and the style sheet), which costs more than the rest of a repaint: fix it once.
void fix_min_sections(QTableWidget* table);

// ---- the combined views ----

struct ComboRow {
  QString label;
  QString title;  // "24500 CE + 24400 PE"
  std::optional<marketdata::Quote> ce;
  std::optional<marketdata::Quote> pe;
  double ce_strike = 0.0;
  double pe_strike = 0.0;
  bool atm = false;
};

// One row per view row, lowest strike first.
std::vector<ComboRow> straddle_rows(const marketdata::ChainView& view);
// OTM n .. OTM 1, ATM, ITM 1 .. ITM n, counted in listed strikes from the row marked ATM; a rung
// whose strike is not listed, or whose CE or PE has no quote, is left out. None without an ATM row.
std::vector<ComboRow> strangle_rows(const marketdata::ChainView& view, int each_side);

// Draws the combined table of the chain panel. Row widgets (the ringed label, the B / S pair) are
// rebuilt only when a row's shape changes; the price cells are rewritten on every draw.
class StraddleViews : public QObject {
  Q_OBJECT
 public:
  explicit StraddleViews(QObject* parent = nullptr);

  // view_key: "straddle" or "strangle"; each_side: the strikes-each-side count for the Strangle.
  void draw(const marketdata::ChainView& view, const QString& view_key, int each_side, const Markers& held,
            const Markers& staged);
  // No view: no widgets, no rows, no remembered shapes.
  void clear();
  // The next draw centres the ATM row again.
  void forget_centre() { centre_key_.reset(); }

  // Made by make_table; the chain panel puts it in its stack and owns it from then on.
  QTableWidget* combo = nullptr;

 Q_SIGNALS:
  // One B or S press on a combined row: both legs, one side.
  void stage_both_requested(double ce_strike, double pe_strike, const QString& side);

 private:
  struct Shape {
    QString label;
    double ce_strike = 0.0;
    double pe_strike = 0.0;
    bool atm = false;
    bool priced = false;
    QString ring;
    bool operator==(const Shape&) const = default;
  };
  using CentreKey = std::tuple<QString, std::string, std::optional<marketdata::Date>, int, std::optional<double>>;

  std::vector<Shape> shapes_;
  std::optional<CentreKey> centre_key_;
};

}  // namespace velmora::ui::wendrel
