#pragma once

// What every terminal panel, the analytics and logs views and the shell's book pages stand on: the
// tool's fixed accent colours, the number formats, the rounded section frame with its per-account
// figure, a read-only table in the terminal's style and the helpers that fill, size and clear such
// tables. GUI thread only.

#include "ui/theme.h"

#include <QFrame>
#include <QString>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QHBoxLayout;
class QHeaderView;
class QLabel;
class QPushButton;
class QSpacerItem;
class QTableWidget;
class QTableWidgetItem;
class QVBoxLayout;

namespace velmora::engine {
struct PlaceResult;
}
namespace velmora::runtime {
struct LegExit;
}

namespace velmora::ui::wendrel {

// Fills, the same in both themes.
inline const QString TEAL = theme::BUY;
inline const QString AMBER = theme::SELL;
// The payoff chart's shading above and below zero: translucent washes, so the hues as designed,
// never shifted for legibility (they are also the bases of EMERALD and ROSE below).
inline const QString GAIN_WASH = QStringLiteral("#10b981");
inline const QString LOSS_WASH = QStringLiteral("#f43f5e");
// Hues of text and outlines: each follows the theme, made readable on its grounds (a fill under
// white text takes theme::under_white of it).
extern QString WENDREL_RED, CYAN, AMBER_TXT, EMERALD, ROSE, INDIGO, SKY;
inline const QString& SHIFT = SKY;

// One leg's placement across the accounts it went to, naming each account that took it and each
// that refused it with the broker's sentence: "24500 CE BUY: placed on Dhan 1100; refused by
// Zerodha ZR1234 — RMS margin". A leg that reached no account: "<label>: not sent — <message>".
QString placement_line(const QString& label, const std::vector<engine::PlaceResult>& accounts,
                       const std::string& message, const std::function<QString(const std::string&)>& who);

// Horizontal padding of one table cell: half each side of an item's text, all of it added to a
// hosted widget's width.
inline constexpr int ITEM_PAD_PX = 12;

// Monospace and interface families in order of preference; the first are not on every machine.
inline const QStringList MONO_FAMILIES{QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"),
                                       QStringLiteral("monospace")};
inline const QString MONO_CSS = QStringLiteral("'Consolas', 'Segoe UI', 'DejaVu Sans Mono', monospace");

using Value = std::optional<double>;

// "1,234,567.89": fixed point with dp decimals (correctly rounded), thousands commas; "--" for
// nothing, NaN or an infinity. The text form reads a number first; "abc" gives "--".
QString fmt(Value value, int dp = 2);
QString fmt(const QString& text, int dp = 2);
// Truncated toward zero and grouped the same way; "--" for nothing.
QString fmt_int(Value value);
// A stored stamp (India's wall time, YYYY-MM-DDTHH:MM:SS[.fff]) as India's wall time in the
// given QDateTime format, in English; a text that is no date and time stays as stored.
QString india_time(const std::string& stamp, const QString& format);
// MUTED for nothing, EMERALD for zero and above, ROSE below.
QString pnl_color(Value value);

// One broker account's figure (margin, P&L, ...). key is the account key, or "none" for the
// placeholder; label is the client id shown before the value when several accounts are listed.
struct FigureItem {
  std::string key;
  std::string label;
  Value value;
};

using ColorOf = std::function<QString(Value)>;
// An item's own colour; an empty text means "none of its own".
using ColorBy = std::function<QString(const FigureItem&)>;

// The rounded section frame of every terminal screen: title row over a body box.
class Panel : public QFrame {
  Q_OBJECT
 public:
  explicit Panel(const QString& title, QWidget* parent = nullptr);
  // Before Qt deletes the children: no editor of a panel reaches it while it is being destroyed.
  ~Panel() override;

  // One figure per account in the title row, never summed; dp decimals (the tool tip always 2).
  void set_figures(const QString& label, const std::vector<FigureItem>& items, const ColorOf& color_of, int dp = 0,
                   const ColorBy& color_by = {});

  // Restyles for the theme in force. Subclasses extend it and call it first.
  Q_INVOKABLE virtual void _style();

  QLabel* title = nullptr;
  QLabel* subtitle = nullptr;
  QLabel* figure_label = nullptr;
  QLabel* figure_value = nullptr;
  QHBoxLayout* title_row = nullptr;
  QSpacerItem* title_gap = nullptr;   // 18 px between subtitle and figure
  QSpacerItem* figure_gap = nullptr;  // 6 px between the figure's label and value
  QHBoxLayout* right = nullptr;
  QVBoxLayout* body = nullptr;

  int figure_floor() const { return figure_floor_; }
  // On a line of its own the figures go on as many lines as the panel's width needs, one account's
  // figure never broken: the floor is the widest account's, not all of them side by side.
  void set_figures_wrap(bool wrap);

 private:
  void draw_figures();

  int figure_floor_ = 0;
  bool figures_wrap_ = false;
  // The figures last set: their texts carry the theme's colours, so a restyle draws them again.
  struct Figures {
    QString label;
    std::vector<FigureItem> items;
    ColorOf color_of;
    int dp = 0;
    ColorBy color_by;
  };
  std::optional<Figures> figures_;
  QString drawn_;  // everything the last drawing set, to skip one that would set the same
};

// A compact push button, filled or outlined in one colour (MUTED by default).
QPushButton* small_button(const QString& text, const QString& color = {}, bool filled = false, int width = 0,
                          int height = 24, int pad = 8);
// Makes a button that sends, changes or cancels orders mouse-only: it never takes the keyboard focus,
// so neither the Tab chain nor the focus leaving a button that disabled itself can land on it, and a
// stray Space or Return never presses it; the second click of a double click is no press
// (`kit::one_press`). Returns the button.
QPushButton* mouse_only(QPushButton* b);

struct Margins {
  int left = 0, top = 0, right = 0, bottom = 0;
};
// A plain widget whose row holds the widgets in order; a null entry becomes a stretch.
QWidget* hbox(std::initializer_list<QWidget*> widgets, int spacing = 6, Margins margins = {});
// Wraps a widget for a table cell, wide enough that a column sized to contents gives it its width.
QWidget* cell_host(QWidget* widget, Margins margins = {});

// A read-only table: no editing, selection, focus or grid; rows row_height high; columns sized to
// their contents. A column's content width is measured again only when something that can change
// it happens (a text of another length or a wider one, a font, rows, hosted widgets, the style),
// not on every cell written; outside a fill, once the writes of the current turn of the event loop
// are done (before the table is painted).
QTableWidget* make_table(const QStringList& headers, int row_height = 28);
// (Re)paints the table for the theme in force and remembers header_px as the property "headerPx".
void style_table(QTableWidget* table, int header_px = 10);
// The column headed `grow` takes the table's spare width; an unknown header stretches the last one.
// Within the view, it never grows past the spare width (a longer text is elided), so the columns
// after it need no sideways scrolling.
void fill_width(QTableWidget* table, const QString& grow, bool within_view = false);
// Removes the widget of every cell that has one, hidden at once (the view deletes it later).
void clear_cell_widgets(QTableWidget* table);
// One table item. align: "left", "right" or "center" (both ways); valign: "center" or "bottom".
QTableWidgetItem* cell(const QString& text, const QString& color = {}, bool bold = false,
                       const QString& align = QStringLiteral("left"), bool mono = false,
                       const QString& valign = QStringLiteral("center"));

// Scoped: columns fixed and updates off while a table fills, so its columns are measured once.
// Everything goes back on the way out, also when the fill throws. A fill that only rewrote cells
// repaints those cells, not the whole table.
class BulkFill {
 public:
  explicit BulkFill(QTableWidget* table);
  ~BulkFill();
  BulkFill(const BulkFill&) = delete;
  BulkFill& operator=(const BulkFill&) = delete;

 private:
  struct Repaint;
  QTableWidget* table_;
  std::vector<int> modes_;  // QHeaderView::ResizeMode per column
  std::unique_ptr<Repaint> repaint_;
};

// Runs fill inside a BulkFill; an error of fill goes on to the caller after the restore.
void bulk_fill(QTableWidget* table, const std::function<void()>& fill);

// A row's Exit button word where a press would send nothing ("Exit sent…" while the exit waits for
// the broker, "In square-off…" while a square-off has the leg queued), else "Exit"; its tip is the
// row's status words.
QString exit_word(const runtime::LegExit& exit);

}  // namespace velmora::ui::wendrel
