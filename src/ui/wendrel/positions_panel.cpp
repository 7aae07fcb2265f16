#include "ui/wendrel/positions_panel.h"

#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/cell_write.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <QSignalBlocker>

#include <algorithm>
#include <memory>

namespace velmora::ui::wendrel {
namespace {

constexpr int ROW_HEIGHT = 30;
constexpr int BUTTON_HEIGHT = 26;
constexpr int EXIT_HEIGHT = 24;

// small_button's sheets are set once; these follow the theme by taking a fresh button's sheet.
void resheet(QPushButton* b, const QString& color, bool filled) {
  if (!b) return;
  std::unique_ptr<QPushButton> fresh(small_button(b->text(), color, filled, 0, b->height()));
  b->setStyleSheet(fresh->styleSheet());
}

QString signed_quantity(std::int64_t net) {
  if (net > 0) return QStringLiteral("+") + fmt_int(static_cast<double>(net));
  return fmt_int(static_cast<double>(net));
}

std::vector<FigureItem> to_items(const std::vector<runtime::FigureItem>& figures) {
  std::vector<FigureItem> items;
  items.reserve(figures.size());
  for (const auto& f : figures) items.push_back(FigureItem{f.key, f.label, f.value});
  return items;
}

}  // namespace

const QStringList PositionsPanel::BASE_HEADERS{QString(),
                                               QStringLiteral("Exit"),
                                               QStringLiteral("Symbol"),
                                               QStringLiteral("Net Qty"),
                                               QStringLiteral("Entry Avg"),
                                               QStringLiteral("Exit Avg"),
                                               QStringLiteral("LTP"),
                                               QStringLiteral("Day Net PNL"),
                                               QStringLiteral("Client ID")};

PositionsPanel::PositionsPanel(QWidget* parent) : Panel(QStringLiteral("Live Positions"), parent) {
  setMinimumHeight(180);

  manual_btn = mouse_only(small_button(QStringLiteral("Exited Manually"), theme::MUTED, false, 0, BUTTON_HEIGHT));
  manual_btn->setToolTip(QStringLiteral(
      "Already exited these in your broker's terminal? Record the price you got \u2014 the broker is not "
      "contacted."));
  manual_btn->setEnabled(false);
  exit_selected_btn = mouse_only(small_button(QStringLiteral("Exit Selected (0)"), AMBER, true, 0, BUTTON_HEIGHT));
  exit_selected_btn->setEnabled(false);
  exit_all_btn = mouse_only(small_button(QStringLiteral("Exit All"), INDIGO, true, 0, BUTTON_HEIGHT));
  exit_all_btn->setToolTip(QStringLiteral("Exit every open position at market intent, one attempt per leg"));
  exit_all_btn->setEnabled(false);  // nothing is open before the first render
  // Never narrower than their texts (a squeezed button reads as another word), on a line of their
  // own under the title, so the panel's figures beside the title do not crowd them out.
  auto* actions = new QHBoxLayout();
  actions->setContentsMargins(0, 0, 0, 0);
  actions->setSpacing(6);
  actions->addStretch(1);
  for (QPushButton* b : {manual_btn, exit_selected_btn, exit_all_btn}) {
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    actions->addWidget(b);
  }
  body->addLayout(actions);

  table = make_table(BASE_HEADERS, ROW_HEIGHT);
  table->setParent(this);
  fill_width(table, QStringLiteral("Symbol"));
  // A row nets the day's trades of its symbol on its account; a leg's own figure is on the
  // Adjustments panel. The header says which figure this is.
  if (auto* h = table->horizontalHeaderItem(PNL_COL))
    h->setToolTip(
        QStringLiteral("The day's net P&L of this symbol on this account: closed trades' realised P&L plus "
                       "the open legs' P&L. Each open leg's own P&L is on the Adjustments panel."));
  body->addWidget(table, 1);

  empty_label = new QLabel(QStringLiteral("No positions today."), this);
  empty_label->setAlignment(Qt::AlignCenter);
  body->addWidget(empty_label);

  // The total P&L gets the panel's whole width, however many accounts it lists.
  footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(4, 0, 4, 0);
  row->setSpacing(6);
  title_row->removeWidget(figure_label);
  title_row->removeWidget(figure_value);
  figure_gap->changeSize(0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
  title_row->invalidate();
  figure_label->setParent(footer);
  figure_value->setParent(footer);
  row->addWidget(figure_label);
  row->addWidget(figure_value, 1);
  body->addWidget(footer);
  set_figures_wrap(true);

  connect(exit_selected_btn, &QPushButton::clicked, this, [this] {
    auto picked = ticked_open_rows();
    if (!picked.empty()) Q_EMIT exit_rows(picked);
  });
  connect(manual_btn, &QPushButton::clicked, this, [this] {
    auto picked = ticked_open_rows();
    if (!picked.empty()) Q_EMIT manual_exit_rows(picked);
  });
  connect(exit_all_btn, &QPushButton::clicked, this, [this] { Q_EMIT exit_all(); });

  table->hide();
  subtitle->setText(QStringLiteral("Open 0"));
  set_figures(
      QStringLiteral("Total P&L"), {}, [](Value v) { return pnl_color(v); }, 0);
  PositionsPanel::_style();
}

PositionsPanel::Shape PositionsPanel::shape_of(const runtime::PositionRow& row) {
  return Shape{row.account_key, row.client_id, row.symbol, row.open, row.open ? row.exit_state : runtime::LegExit{}};
}

void PositionsPanel::render(const std::vector<runtime::PositionRow>& rows,
                            const std::vector<runtime::FigureItem>& figures) {
  render(rows, to_items(figures));
}

void PositionsPanel::render(const std::vector<runtime::PositionRow>& rows, const std::vector<FigureItem>& figures) {
  rows_ = rows;
  int open = 0;
  for (const auto& r : rows_) open += r.open ? 1 : 0;
  subtitle->setText(QStringLiteral("Open %1").arg(open));
  set_figures(
      QStringLiteral("Total P&L"), figures, [](Value v) { return pnl_color(v); }, 0);

  table->setVisible(!rows_.empty());
  empty_label->setVisible(rows_.empty());
  exit_all_btn->setEnabled(open > 0);

  std::vector<Shape> shapes;
  shapes.reserve(rows_.size());
  for (const auto& r : rows_) shapes.push_back(shape_of(r));

  BulkFill scope(table);
  // An unchanged shape list keeps every box and button; an Exit click reads rows_ when it lands,
  // so it always acts on the legs of the latest render.
  if (shapes != shapes_ || table->rowCount() != static_cast<int>(rows_.size())) rebuild(std::move(shapes));
  for (int r = 0; r < static_cast<int>(rows_.size()); ++r) write_texts(r);
  refresh_count();
}

void PositionsPanel::rebuild(std::vector<Shape> shapes) {
  // Ticks carry over by shape: a row that closed has a new shape and so loses its tick.
  std::vector<Shape> was_ticked;
  for (std::size_t i = 0; i < ticks_.size() && i < shapes_.size(); ++i) {
    if (ticks_[i] && ticks_[i]->isChecked()) was_ticked.push_back(shapes_[i]);
  }
  shapes_ = std::move(shapes);

  clear_cell_widgets(table);
  const int n = static_cast<int>(rows_.size());
  table->setRowCount(n);
  ticks_.assign(rows_.size(), nullptr);

  for (int r = 0; r < n; ++r) {
    const auto& row = rows_[r];
    // Exit Selected takes a row only where a press would send an exit.
    const bool pressable = row.open && row.exit_state.pressable;
    auto* box = new QCheckBox();
    box->setEnabled(pressable);
    box->setChecked(pressable && std::find(was_ticked.begin(), was_ticked.end(), shapes_[r]) != was_ticked.end());
    connect(box, &QCheckBox::toggled, this, [this] { refresh_count(); });
    table->setCellWidget(r, TICK_COL, hbox({nullptr, box, nullptr}, 0));
    ticks_[r] = box;

    if (row.open) {
      table->setItem(r, EXIT_COL, nullptr);
      // While its exit waits for the broker or a square-off has it, the row says so and offers no
      // exit: a press would send nothing.
      auto* exit = mouse_only(small_button(exit_word(row.exit_state), ROSE, false, 0, EXIT_HEIGHT));
      exit->setObjectName(QStringLiteral("positionExit"));
      exit->setEnabled(pressable);
      exit->setToolTip(QString::fromStdString(row.exit_state.status));
      connect(exit, &QPushButton::clicked, this, [this, r] {
        if (r >= static_cast<int>(rows_.size()) || !rows_[r].open || !rows_[r].exit_state.pressable) return;
        const std::vector<runtime::PositionRow> one{rows_[r]};  // a copy: the page may re-render at once
        Q_EMIT exit_rows(one);
      });
      table->setCellWidget(r, EXIT_COL, cell_host(exit));
    }
  }
}

void PositionsPanel::write_texts(int r) {
  const auto& row = rows_[r];
  const QString symbol = row.trades.empty() || !row.trades.front() ? QString::fromStdString(row.symbol)
                                                                   : display_symbol(*row.trades.front());
  const QString mono_right = QStringLiteral("right");
  write_cell(table, r, SYMBOL_COL,
             CellContent{symbol, QStringLiteral("TEXT"), false, QStringLiteral("left"), false,
                         QString::fromStdString(row.symbol)});
  write_cell(table, r, NET_COL,
             CellContent{signed_quantity(row.net), QStringLiteral("TEXT"), false, mono_right, true, {}});
  write_cell(table, r, ENTRY_COL,
             CellContent{fmt(row.entry_avg, 2), QStringLiteral("TEXT"), false, mono_right, true, {}});
  write_cell(table, r, EXIT_AVG_COL,
             CellContent{fmt(row.exit_avg, 2), QStringLiteral("MUTED"), false, mono_right, true, {}});
  write_cell(table, r, LTP_COL, CellContent{fmt(row.ltp, 2), QStringLiteral("TEXT"), false, mono_right, true, {}});
  const double pnl = row.realized + row.unrealized;
  write_cell(table, r, PNL_COL, CellContent{fmt(pnl, 2), pnl_color(pnl), true, mono_right, true, {}});
  write_cell(
      table, r, CLIENT_COL,
      CellContent{
          QString::fromStdString(row.client_id), QStringLiteral("TEXT"), false, QStringLiteral("center"), true, {}});
  if (!row.open) {
    // Flat, but an order of it still works and may yet fill: the row says so, and what works. A leg
    // the broker's positions have not confirmed is not flat either: it is to be reviewed there.
    const QString works = QString::fromStdString(row.working);
    const QString review = QString::fromStdString(row.review);
    write_cell(table, r, EXIT_COL,
               !review.isEmpty()
                   ? CellContent{QStringLiteral("Review"), ROSE, true, QStringLiteral("center"), false, review}
               : works.isEmpty()
                   ? CellContent{QStringLiteral("Exited"), QStringLiteral("MUTED"), false, QStringLiteral("center"), false, {}}
                   : CellContent{QStringLiteral("Working"), AMBER_TXT, true, QStringLiteral("center"), false, works});
  }
}

QCheckBox* PositionsPanel::tick_box(int row) const {
  if (row < 0 || row >= static_cast<int>(ticks_.size())) return nullptr;
  return ticks_[row];
}

QPushButton* PositionsPanel::exit_button(int row) const {
  if (row < 0 || row >= table->rowCount()) return nullptr;
  QWidget* host = table->cellWidget(row, EXIT_COL);
  return host ? host->findChild<QPushButton*>() : nullptr;
}

int PositionsPanel::ticked_count() const {
  int n = 0;
  for (const auto& box : ticks_) n += (box && box->isChecked()) ? 1 : 0;
  return n;
}

std::vector<runtime::PositionRow> PositionsPanel::ticked_open_rows() const {
  std::vector<runtime::PositionRow> picked;
  for (std::size_t i = 0; i < ticks_.size() && i < rows_.size(); ++i) {
    if (ticks_[i] && ticks_[i]->isChecked() && rows_[i].open && rows_[i].exit_state.pressable)
      picked.push_back(rows_[i]);
  }
  return picked;
}

void PositionsPanel::refresh_count() {
  const int n = ticked_count();
  exit_selected_btn->setText(QStringLiteral("Exit Selected (%1)").arg(n));
  exit_selected_btn->setEnabled(n > 0);
  manual_btn->setEnabled(n > 0);
}

void PositionsPanel::clear_ticks() {
  for (const auto& box : ticks_) {
    if (!box) continue;
    const QSignalBlocker quiet(box);
    box->setChecked(false);
  }
  refresh_count();
}

void PositionsPanel::set_show_client(bool show) {
  if (show == show_client_) return;
  show_client_ = show;
  table->setColumnHidden(CLIENT_COL, !show);
}

void PositionsPanel::restyle_buttons() {
  resheet(manual_btn, theme::MUTED, false);
  resheet(exit_selected_btn, AMBER, true);
  resheet(exit_all_btn, INDIGO, true);
  for (int r = 0; r < table->rowCount(); ++r) resheet(exit_button(r), ROSE, false);
}

void PositionsPanel::_style() {
  Panel::_style();
  if (!table) return;  // the base constructor's call, before the panel's own widgets exist
  empty_label->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  empty_label->setProperty("vl_painted", false);
  restyle_buttons();
  // Texts carry theme colours: write them again in the new ones.
  BulkFill scope(table);
  for (int r = 0; r < static_cast<int>(rows_.size()) && r < table->rowCount(); ++r) write_texts(r);
}

}  // namespace velmora::ui::wendrel
