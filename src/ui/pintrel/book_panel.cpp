#include "ui/pintrel/book_panel.h"

#include "engine/engine_records.h"
#include "engine/runtime_engine.h"
#include "runtime/pintrel_service.h"
#include "ui/kit/notices.h"
#include "ui/kit/input_guard.h"
#include "ui/kit/widgets.h"
#include "ui/pintrel/edit_panel.h"
#include "ui/pintrel/entry_outcome.h"
#include "ui/pintrel/layout/tradewindow_ui.h"
#include "ui/pintrel/partial_exit.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/cell_write.h"
#include "ui/wendrel/common.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QThread>

#include <algorithm>
#include <exception>

namespace velmora::ui::pintrel {

using runtime::BookRow;

const QStringList BookPanel::COLUMNS = {
    QStringLiteral("ENT. TIME"), QStringLiteral("CLIENT ID"), QStringLiteral("SYMBOL"),
    QStringLiteral("STRIKE"),    QStringLiteral("CE/PE"),     QStringLiteral("QTY"),
    QStringLiteral("B/S"),       QStringLiteral("ENTRY"),     QStringLiteral("LTP"),
    QStringLiteral("STOPLOSS"),  QStringLiteral("TARGET"),    QStringLiteral("EXIT"),
    QStringLiteral("EXIT TIME"), QStringLiteral("STATUS"),    QStringLiteral("PNL"),
    QStringLiteral("EXIT"),      QStringLiteral("HALF EXIT"), QStringLiteral("PARTIAL EXIT"),
    QStringLiteral("T2C"),       QStringLiteral("EDIT"),      QString()};
const QString BookPanel::EXIT_WAITING = QString::fromLatin1(runtime::EXIT_WAITING_STATUS);
const std::array<int, 21> BookPanel::WIDTHS = {90, 90, 150, 90,  60, 70, 60,  90, 90, 90, 90,
                                               90, 90, 120, 100, 70, 96, 110, 56, 70, 34};

namespace {

const char* const ROW_KIND[5] = {"sell", "act", "act", "act", "act"};
// The open-leg buttons that send an exit (Exit, Half Exit, Partial Exit), by their place in the row.
constexpr int EXIT_BUTTONS = 3;
const char* const BUSY_TEXT = "An action is still running for this position.";

QString raw_text(const engine::Trade& t, const char* key) {
  if (!t.raw.is_object()) return {};
  const auto it = t.raw.find(key);
  if (it == t.raw.end()) return {};
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  if (it->is_number()) return QString::number(it->get<double>(), 'g', 6);
  return {};
}

double raw_number(const engine::Trade& t, const char* key) {
  if (!t.raw.is_object()) return 0.0;
  const auto it = t.raw.find(key);
  if (it == t.raw.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return runtime::DiscretionaryAppService::_num(it->get<std::string>());
  return 0.0;
}

// Stamps are stored in India's wall time; the book shows India's clock, whatever the machine's zone.
QString clock_of(const std::string& iso) {
  if (iso.size() < 19) return {};
  return wendrel::india_time(iso, QStringLiteral("HH:mm:ss"));
}

QString price_cell(std::optional<double> v) {
  if (!v || *v == 0.0) return QStringLiteral("--");
  return QString::number(*v, 'f', 2);
}

QString level_cell(std::optional<double> v, const std::string& unit) {
  if (v && *v != 0.0 && unit == "underlying") return QString::number(*v, 'g', 6) + QStringLiteral(" (idx)");
  return price_cell(v);
}

bool pending_leg(const engine::Trade& t) { return entry_waiting(t); }

bool is_exit_row(const BookRow& row) { return row.key != row.trade->id; }

bool tickable(const BookRow& row) { return !is_exit_row(row) && (row.trade->is_open() || pending_leg(*row.trade)); }

std::string shape_of(const BookRow& row) {
  if (is_exit_row(row)) return "closed";
  if (pending_leg(*row.trade)) return "pending";
  if (row.trade->is_open()) return "open";
  return "closed";
}

QString pnl_colour(std::optional<double> v) {
  if (!v || *v == 0.0) return QStringLiteral("MUTED");
  return *v > 0 ? theme::GREEN : theme::RED;
}

std::string error_text(const std::exception& e) { return e.what(); }

// A kind's action sheet for every button of the page that carries that kind.
QString row_action_sheet(const QString& kind) {
  QString sheet = theme::action_sheet(kind);
  return sheet.replace(QStringLiteral("QPushButton"), QStringLiteral("QPushButton[vl_action=\"%1\"]").arg(kind));
}

}  // namespace

BookPanel::BookPanel(std::shared_ptr<runtime::PintrelService> service, PlaySound play, QWidget* parent)
    : QWidget(parent), svc_(std::move(service)), play_(std::move(play)) {
  layout::tradewindow_ui::Ui_Form form;
  form.setupUi(this);
  setObjectName(QStringLiteral("tradeBookPanel"));
  table = form.tradesTable;
  check_all = form.check_all;
  total_label = form.label1234;
  total = form.label123;
  trail_btn = form.flip_trail_now_btn;
  flip_option_btn = form.flip_ce_pe_btn;
  flip_side_btn = form.flip_side_btn;
  partial_btn = form.partial_ex_btn;
  exit_selected_btn = form.exit_selected_btn;
  exit_all_btn = form.stopButton_tradebook;

  // The window's notices have a band of their own under the page: no room is kept over the header.
  const QMargins around = form.host_column->contentsMargins();
  form.host_column->setContentsMargins(around.left(), around.bottom(), around.right(), around.bottom());
  table->setColumnCount(static_cast<int>(COLUMNS.size()));
  table->setHorizontalHeaderLabels(COLUMNS);
  table->verticalHeader()->hide();
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  for (int c = 0; c < table->columnCount(); ++c) table->setColumnWidth(c, WIDTHS[static_cast<std::size_t>(c)]);
  // B/S is never narrower than its widest word.
  table->setColumnWidth(
      6, std::max(WIDTHS[6], QFontMetrics(table->font()).horizontalAdvance(QStringLiteral("SELL")) + 28));
  // The row's order buttons and its tick box are shown right after what names the row (its time,
  // account, contract, quantity and side), so both are in view together on a laptop's width; the
  // prices, levels and outcome follow. The columns keep their numbers.
  for (int c = FIRST_ACTION, to = 7; c <= TICK_COLUMN; ++c, ++to)
    table->horizontalHeader()->moveSection(table->horizontalHeader()->visualIndex(c), to);

  auto* row = form.horizontalLayout;
  // The form's own kind of button, so the two added ones take the same size as their neighbours.
  half_btn = new kit::PushButton(QStringLiteral("Half Exit"), form.SimpleCardWidget);
  half_btn->setObjectName(QStringLiteral("half_btn"));
  row->insertWidget(row->indexOf(partial_btn), half_btn);
  manual_closed_btn = new kit::PushButton(QStringLiteral("Manually Closed"), form.SimpleCardWidget);
  manual_closed_btn->setObjectName(QStringLiteral("manual_closed_btn"));
  row->insertWidget(row->indexOf(exit_selected_btn), manual_closed_btn);

  connect(half_btn, &QPushButton::clicked, this, [this] { half_exit(); });
  connect(manual_closed_btn, &QPushButton::clicked, this, [this] { manual_closed(); });
  connect(check_all, &QCheckBox::toggled, this, &BookPanel::tick_all);
  connect(exit_selected_btn, &QPushButton::clicked, this, [this] { exit_selected(); });
  connect(exit_all_btn, &QPushButton::clicked, this, [this] { exit_all(); });
  connect(flip_option_btn, &QPushButton::clicked, this, [this] { flip(QStringLiteral("option")); });
  connect(flip_side_btn, &QPushButton::clicked, this, [this] { flip(QStringLiteral("side")); });
  connect(trail_btn, &QPushButton::clicked, this, [this] { trail_now(); });
  connect(partial_btn, &QPushButton::clicked, this, [this] { partial_exit(); });
  kit::one_press({half_btn, manual_closed_btn, exit_selected_btn, exit_all_btn, flip_option_btn, flip_side_btn,
                  trail_btn, partial_btn});

  _style();
  connect(&theme::bus(), &theme::ThemeBus::changed, this, &BookPanel::_style);
  // The host's own restyle walk leaves this page to itself.
  setProperty("vl_restyles_itself", true);
}

BookPanel::~BookPanel() { shutdown(0); }

// ---- rows ----

void BookPanel::refresh() {
  if (shut_down_) return;
  show_rows(svc_->rows().book_rows());
}

void BookPanel::show_rows(const std::vector<BookRow>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(r.key.empty() ? r.trade->id : r.key);
  if (keys != keys_) {
    rebuild(rows);
  } else {
    wendrel::BulkFill fill(table);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) write_row(r, rows[static_cast<std::size_t>(r)]);
  }
  double sum = 0.0;
  for (const auto& r : rows) sum += r.pnl.value_or(0.0);
  const QString text = wendrel::fmt(sum);
  const QString colour = sum == 0.0 ? theme::MUTED : (sum > 0 ? theme::GREEN : theme::RED);
  const QString sheet = QStringLiteral("color:%1;font-weight:700;").arg(colour);
  if (total->text() != text) total->setText(text);
  if (total->styleSheet() != sheet) total->setStyleSheet(sheet);
  bool any_box = false;
  for (const auto& [id, box] : boxes_) any_box = any_box || box;
  if (!any_box && check_all->isChecked()) {
    const QSignalBlocker quiet(check_all);
    check_all->setChecked(false);
  }
}

bool BookPanel::patch(const std::vector<std::string>& keys) {
  if (keys_.empty() || keys.empty()) return false;
  const std::set<std::string> wanted(keys.begin(), keys.end());
  std::set<std::string> listed_ids;
  for (const auto& k : keys) listed_ids.insert(k.substr(0, k.find(':')));
  // Rows that stay must keep their order; otherwise the rows are laid out afresh.
  std::size_t j = 0;
  std::vector<std::string> staying;
  for (const auto& k : keys_)
    if (wanted.count(k)) staying.push_back(k);
  for (const auto& k : keys)
    if (j < staying.size() && staying[j] == k) ++j;
  if (j != staying.size()) return false;
  for (int r = static_cast<int>(keys_.size()) - 1; r >= 0; --r) {
    const std::string key = keys_[static_cast<std::size_t>(r)];
    if (wanted.count(key)) continue;
    remove_tick_box(r);
    for (int c = FIRST_ACTION; c < TICK_COLUMN; ++c)
      if (table->cellWidget(r, c)) table->removeCellWidget(r, c);
    table->removeRow(r);
    keys_.erase(keys_.begin() + r);
    shapes_.erase(shapes_.begin() + r);
    if (boxes_.count(key)) boxes_.erase(key);
    if (!listed_ids.count(key)) ticks_.erase(key);
  }
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i < keys_.size() && keys_[i] == keys[i]) continue;
    table->insertRow(static_cast<int>(i));
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(i), keys[i]);
    shapes_.insert(shapes_.begin() + static_cast<std::ptrdiff_t>(i), std::string());
  }
  return true;
}

void BookPanel::rebuild(const std::vector<BookRow>& rows) {
  std::vector<std::string> keys;
  keys.reserve(rows.size());
  for (const auto& r : rows) keys.push_back(r.key.empty() ? r.trade->id : r.key);
  wendrel::BulkFill fill(table);
  // Rows of legs still listed keep their widgets and cells (they move with their rows); only the
  // rows that came or went are made or removed.
  if (!patch(keys)) {
    std::set<std::string> kept;
    std::set<std::string> listed;
    for (const auto& r : rows) listed.insert(r.trade->id);
    for (const auto& [id, on] : ticks_)
      if (on && listed.count(id)) kept.insert(id);
    table->clearContents();
    for (int r = 0; r < table->rowCount(); ++r) {
      table->removeCellWidget(r, TICK_COLUMN);
      for (int c = FIRST_ACTION; c < TICK_COLUMN; ++c) table->removeCellWidget(r, c);
    }
    table->setRowCount(static_cast<int>(rows.size()));
    keys_ = keys;
    shapes_.assign(rows.size(), std::string());
    boxes_.clear();
    ticks_.clear();
    for (const auto& id : kept) ticks_[id] = true;
  }
  for (int r = 0; r < static_cast<int>(rows.size()); ++r) write_row(r, rows[static_cast<std::size_t>(r)]);
}

void BookPanel::add_tick_box(int r, const std::string& id, bool ticked) {
  auto* holder = new QWidget;
  auto* lay = new QHBoxLayout(holder);
  lay->setContentsMargins(0, 0, 0, 0);
  auto* box = new QCheckBox(holder);
  box->setFocusPolicy(Qt::NoFocus);  // as the row's buttons: a box that goes with its leg moves no view
  box->setChecked(ticked);
  lay->addWidget(box, 0, Qt::AlignCenter);
  connect(box, &QCheckBox::toggled, this, [this, id](bool on) { ticks_[id] = on; });
  table->setCellWidget(r, TICK_COLUMN, holder);
  boxes_[id] = box;
}

void BookPanel::remove_tick_box(int r) {
  if (table->cellWidget(r, TICK_COLUMN)) table->removeCellWidget(r, TICK_COLUMN);
}

void BookPanel::write_row(int r, const BookRow& row) {
  const engine::Trade& t = *row.trade;
  const bool is_exit = is_exit_row(row);
  const auto unit = [&](const char* key) -> std::string {
    if (t.runtime_controls.is_object()) {
      const auto it = t.runtime_controls.find(key);
      if (it != t.runtime_controls.end() && it->is_string())
        return QString::fromStdString(it->get<std::string>()).trimmed().toLower().toStdString();
    }
    return key == std::string("sl_unit") ? t.controls().sl_unit : t.controls().target_unit;
  };
  QString symbol = raw_text(t, "underlying");
  if (symbol.isEmpty()) symbol = QString::fromStdString(t.symbol);
  const double strike = raw_number(t, "strike");
  const bool open = !is_exit && t.is_open();

  std::array<wendrel::CellContent, 15> cells;
  cells[0].text = clock_of(t.opened_at);
  cells[1].text = account_label(t);
  cells[2].text = symbol;
  cells[2].tip = QString::fromStdString(t.symbol);
  cells[3].text = strike > 0 ? QString::number(strike, 'g', 6) : QString();
  cells[4].text = raw_text(t, "option_type");
  if (cells[4].text != QLatin1String("CE") && cells[4].text != QLatin1String("PE")) cells[4].text.clear();
  cells[5].text = QString::number(row.quantity);
  cells[6].text = QString::fromStdString(t.direction).toUpper();
  cells[7].text = price_cell(t.entry_price);
  cells[8].text = price_cell(row.ltp);
  cells[9].text = level_cell(t.sl_price, t.sl_price ? unit("sl_unit") : std::string());
  cells[10].text = level_cell(t.target_price, t.target_price ? unit("target_unit") : std::string());
  if (is_exit && row.exit) {
    cells[11].text = price_cell(row.exit->price);
    cells[12].text = clock_of(row.exit->at);
  } else {
    cells[11].text = open ? QStringLiteral("--") : price_cell(t.exit_price);
    cells[12].text = clock_of(t.closed_at);
  }
  cells[13].text = !row.status.empty() ? QString::fromStdString(row.status)
                                       : QString::fromStdString(engine::format_exit_reason(t.last_exit_reason));
  // An exit that waits for the broker's answer, read from the order the engine saved before its call
  // (or this page's press, at once): no second exit is offered beside it until the answer is in.
  const bool waiting = open && (exiting_.count(t.id) || row.exit_state.state == runtime::ExitState::waiting);
  if (waiting) cells[13].text = EXIT_WAITING;
  // Nor while a square-off holds it: a press would send nothing.
  const bool held = waiting || (open && !row.exit_state.pressable);
  if (!is_exit && (held ? waiting_.insert(t.id).second : waiting_.erase(t.id) > 0)) exits_enabled(r, t.id);
  // A status with the broker's words in it is read whole from its tip.
  if (cells[13].text.contains(QLatin1Char(':'))) cells[13].tip = cells[13].text;
  cells[14].text = wendrel::fmt(row.pnl);
  cells[14].color = pnl_colour(row.pnl);

  if (!tickable(row)) {
    remove_tick_box(r);
    if (!is_exit) {
      boxes_.erase(t.id);
      ticks_.erase(t.id);
    }
  } else if (!table->cellWidget(r, TICK_COLUMN)) {
    // A new row, or a leg that becomes tickable again (its position check settled).
    const auto tick = ticks_.find(t.id);
    add_tick_box(r, t.id, tick != ticks_.end() && tick->second);
  }
  set_shape(r, shape_of(row), t.id);

  for (int c = 0; c < 15; ++c) {
    const auto& want = cells[static_cast<std::size_t>(c)];
    // Plain cells (no colour, tip or weight of their own) are settled by their text alone, without
    // building an item to compare.
    if (want.color.isEmpty() && want.tip.isEmpty())
      if (const auto* have = table->item(r, c); have && have->text() == want.text) continue;
    if (wendrel::write_cell(table, r, c, want)) ++cells_written_;
  }
  if (!table->item(r, FIRST_ACTION)) table->setItem(r, FIRST_ACTION, new QTableWidgetItem);
}

void BookPanel::set_shape(int r, const std::string& shape, const std::string& id) {
  auto& was = shapes_[static_cast<std::size_t>(r)];
  if (was == shape) return;
  was = shape;
  for (int c = FIRST_ACTION; c < TICK_COLUMN; ++c)
    if (table->cellWidget(r, c)) table->removeCellWidget(r, c);
  struct Btn {
    const char* text;
    std::function<void()> act;
  };
  std::vector<Btn> buttons;
  if (shape == "pending") {
    buttons = {{"Cancel", [this, id] { cancel_row(id); }}};
  } else if (shape == "open") {
    buttons = {{"Exit", [this, id] { exit_row(id); }},
               {"Half Exit", [this, id] { half_exit_row(id); }},
               {"Partial Exit", [this, id] { partial_exit(id); }},
               {"T2C", [this, id] { t2c_row(id); }},
               {"EDIT", [this, id] { edit_row(id); }}};
  }
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    auto* b = new QPushButton(QString::fromLatin1(buttons[i].text));
    b->setFixedHeight(24);
    // Painted by the page's sheet through this property: no sheet of its own to parse per button.
    b->setProperty("vl_action", QString::fromLatin1(ROW_KIND[i]));
    b->setEnabled(button_free(id, static_cast<int>(i)));
    connect(b, &QPushButton::clicked, this, buttons[i].act);
    // Mouse-only: a press leaves the keyboard focus (and so the table's current cell, which the view
    // scrolls to) where it was, and a button that goes or turns itself off hands the focus nowhere.
    wendrel::mouse_only(b);
    table->setCellWidget(r, FIRST_ACTION + static_cast<int>(i), b);
  }
}

QCheckBox* BookPanel::tick_box(const std::string& id) const {
  const auto it = boxes_.find(id);
  return it == boxes_.end() ? nullptr : it->second.data();
}

QPushButton* BookPanel::button_at(int row, int column) const {
  return qobject_cast<QPushButton*>(table->cellWidget(row, column));
}

std::vector<std::string> BookPanel::selected_ids() const {
  std::vector<std::string> out;
  for (const auto& key : keys_) {
    const auto it = boxes_.find(key);
    if (it != boxes_.end() && it->second && it->second->isChecked()) out.push_back(key);
  }
  return out;
}

void BookPanel::tick_all(bool on) {
  for (auto& [id, box] : boxes_) {
    if (!box) continue;
    const QSignalBlocker quiet(box.data());
    box->setChecked(on);
    ticks_[id] = on;
  }
}

void BookPanel::forget(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    ticks_.erase(id);
    if (auto* box = tick_box(id)) {
      const QSignalBlocker quiet(box);
      box->setChecked(false);
    }
  }
}

bool BookPanel::button_free(const std::string& id, int index) const {
  if (busy(id)) return false;
  // Beside an exit waiting for its answer an open leg offers no second exit; its levels stay live.
  return !(index < EXIT_BUTTONS && waiting_.count(id));
}

void BookPanel::exits_enabled(int r, const std::string& id) {
  for (int c = FIRST_ACTION; c < TICK_COLUMN; ++c)
    if (auto* b = button_at(r, c)) b->setEnabled(button_free(id, c - FIRST_ACTION));
}

void BookPanel::sync_enabled() {
  for (int r = 0; r < static_cast<int>(keys_.size()); ++r) exits_enabled(r, keys_[static_cast<std::size_t>(r)]);
}

// ---- running actions ----

void BookPanel::call(std::vector<std::string> ids, QPushButton* header, std::function<std::any()> fn,
                     std::function<void(std::any&)> done, bool exits) {
  for (const auto& id : ids) busy_.insert(id);
  if (exits) exiting_.insert(ids.begin(), ids.end());
  ++in_flight_;
  if (header) header->setEnabled(false);
  sync_enabled();
  // The rows say at once that their exits wait for the broker.
  if (exits) refresh();
  auto release = [this, ids, header = QPointer<QPushButton>(header), exits] {
    for (const auto& id : ids) busy_.erase(id);
    --in_flight_;
    if (header) header->setEnabled(true);
    sync_enabled();
    if (!exits) return;
    for (const auto& id : ids) exiting_.erase(id);
    refresh();
  };
  workers_.push_back(shell::run_in_thread(
      this, std::move(fn),
      [this, release, done = std::move(done)](std::any result) {
        if (shut_down_) return;
        release();
        done(result);
      },
      [this, release](const QString& text) {
        if (shut_down_) return;
        release();
        say(text, false);
      }));
  workers_.erase(std::remove_if(workers_.begin(), workers_.end(), [](const auto& h) { return !shell::alive(h); }),
                 workers_.end());
}

std::optional<std::vector<std::string>> BookPanel::claim(std::vector<std::string> ids) {
  std::erase_if(ids, [this](const std::string& id) { return busy(id); });
  if (ids.empty()) {
    say(QString::fromLatin1(BUSY_TEXT), false);
    return std::nullopt;
  }
  return ids;
}

void BookPanel::play(const char* event) {
  if (play_) play_(QString::fromLatin1(event));
}

void BookPanel::say(const QString& message, bool ok) {
  // After the page has shut down nothing it or its dialogs answer is shown.
  if (message.isEmpty() || shut_down_) return;
  if (QWidget* top = window(); top && top->isVisible()) show_outcome(toast_, top, message, ok, TOAST_MS);
  if (ok)
    Q_EMIT acted(message);
  else
    Q_EMIT failed(message);
}

int BookPanel::running() const {
  int n = in_flight_;
  for (auto* d : findChildren<LegExitDialog*>()) n += d->running() ? 1 : 0;
  for (auto* d : findChildren<EditPanel*>()) n += d->running() ? 1 : 0;
  return n;
}

void BookPanel::shutdown(int wait_ms) {
  if (shut_down_) return;
  shut_down_ = true;
  const QDeadlineTimer deadline(std::max(wait_ms, 0));
  std::vector<shell::WorkerHandle> all = workers_;
  for (auto* d : findChildren<LegExitDialog*>()) all.push_back(d->worker());
  for (auto* d : findChildren<EditPanel*>()) all.push_back(d->worker());
  for (const auto& h : all)
    if (shell::alive(h)) shell::wait(h, deadline);
  workers_.clear();
}

// ---- which legs ----

std::optional<std::vector<std::string>> BookPanel::ticked_or_newest(const char* none) {
  auto ids = selected_ids();
  if (ids.empty()) {
    if (const auto leg = svc_->most_recent_open()) ids.push_back(leg->id);
  }
  if (ids.empty()) {
    say(QString::fromLatin1(none), false);
    return std::nullopt;
  }
  return ids;
}

std::optional<std::string> BookPanel::one_leg(const char* none) {
  const auto ids = selected_ids();
  if (ids.size() > 1) {
    say(QStringLiteral("Pick one position for this."), false);
    return std::nullopt;
  }
  if (ids.size() == 1) return ids.front();
  if (const auto leg = svc_->most_recent_open()) return leg->id;
  say(QString::fromLatin1(none), false);
  return std::nullopt;
}

// ---- row actions ----

void BookPanel::exit_row(const std::string& id) {
  if (!claim({id}) || refuse_barred(id)) return;
  const ExitRequest request{id};
  call(
      {id}, nullptr, [svc = svc_, request]() -> std::any { return send_exit(svc->engine(), request); },
      [this, id, request](std::any& a) {
        report({exit_outcome(id, std::any_cast<const engine::ExitResult&>(a), request, "Exit not sent.", false)},
               QStringLiteral("Exit sent."), "exit");
      },
      true);
}

void BookPanel::half_exit_row(const std::string& id) {
  if (!claim({id}) || refuse_barred(id)) return;
  const ExitRequest request{id, ExitRequest::Size::half};
  call(
      {id}, nullptr, [svc = svc_, request]() -> std::any { return send_exit(svc->engine(), request); },
      [this, id, request](std::any& a) {
        report({exit_outcome(id, std::any_cast<const engine::ExitResult&>(a), request, "Half exit not sent.", false)},
               QStringLiteral("Half exit sent."), "exit");
      },
      true);
}

void BookPanel::t2c_row(const std::string& id) {
  if (!claim({id})) return;
  call(
      {id}, nullptr,
      [svc = svc_, id]() -> std::any {
        svc->engine().t2c_now(id);
        return {};
      },
      [this](std::any&) {
        say(QStringLiteral("Stop trailed to cost."), true);
        refresh();
      });
}

void BookPanel::cancel_row(const std::string& id) {
  if (!claim({id})) return;
  call(
      {id}, nullptr, [svc = svc_, id]() -> std::any { return svc->engine().cancel(id); },
      [this](std::any& a) {
        const auto shown = cancel_shown(std::any_cast<const engine::CancelResult&>(a));
        // Only a cancel a read confirmed is told as done; no sound for any of them.
        say(shown.text, shown.kind == CancelShown::cancelled || shown.kind == CancelShown::rest_cancelled);
        refresh();
      });
}

namespace {

// A dialog window opens over the middle of the window it was opened from, not wherever the
// desktop puts new windows.
void place_over(QWidget* dialog, const QWidget* owner) {
  dialog->adjustSize();
  const QRect area = owner->window()->frameGeometry();
  dialog->move(area.center().x() - dialog->width() / 2, area.center().y() - dialog->height() / 2);
}

}  // namespace

template <class Dialog>
Dialog* BookPanel::open_dialog(const std::string& id) {
  auto* d = new Dialog(svc_, id, this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  connect(d, &Dialog::failed, this, [this](const QString& t) { say(t, false); });
  connect(d, &Dialog::done_, this, [this](const QString& t) { say(t, true); });
  place_over(d, this);
  d->show();
  return d;
}

void BookPanel::partial_exit(const std::optional<std::string>& id) {
  const auto leg = id ? id : one_leg("Tick the position to exit part of.");
  if (!leg || refuse_barred(*leg)) return;
  last_partial = open_dialog<PartialExitDialog>(*leg);
}

void BookPanel::manual_closed(const std::optional<std::string>& id) {
  const auto leg = id ? id : one_leg("No open position to mark as closed.");
  if (!leg) return;
  last_manual = open_dialog<ManualExitDialog>(*leg);
}

void BookPanel::edit_row(const std::string& id) {
  auto* d = new EditPanel(svc_, id, this);
  d->setAttribute(Qt::WA_DeleteOnClose);
  // Straight to the page's signals (the ticket's status line), without a toast here.
  connect(d, &EditPanel::failed, this, [this](const QString& t) {
    if (!shut_down_) Q_EMIT failed(t);
  });
  connect(d, &EditPanel::done_, this, [this](const QString& t) {
    if (!shut_down_) Q_EMIT acted(t);
  });
  place_over(d, this);
  d->show();
  last_edit = d;
}

// ---- header actions ----

std::string BookPanel::exit_barred(const std::string& id) { return runtime::no_exit_reason(svc_->rows().exit_of(id)); }

bool BookPanel::refuse_barred(const std::string& id) {
  const std::string why = exit_barred(id);
  if (why.empty()) return false;
  const auto leg = svc_->trade(id);
  say(not_exited_line({{leg ? leg_on(*leg) : QString::fromStdString(id), why}}), false);
  return true;
}

void BookPanel::over_legs(QPushButton* header, const HeaderAction& action, std::vector<std::string> ids,
                          std::function<Outcome(const std::string&)> act, bool exits) {
  std::vector<Outcome> passed;
  std::vector<std::string> go;
  for (const auto& id : ids) {
    // A leg with an action of this page still out is left to `claim`, which says so.
    if (const std::string why = exits && !busy(id) ? exit_barred(id) : std::string(); !why.empty())
      passed.push_back({id, Outcome::passed, why});
    else
      go.push_back(id);
  }
  // The report keeps the table's order, the passed legs among the others.
  const auto in_order = [ids](std::vector<Outcome> outcomes) {
    std::vector<Outcome> out;
    for (const auto& id : ids)
      for (const auto& o : outcomes)
        if (o.id == id) out.push_back(o);
    return out;
  };
  const QString done = QString::fromLatin1(action.done);
  std::optional<std::vector<std::string>> legs;
  if (!go.empty()) legs = claim(std::move(go));
  if (!legs) {
    if (!passed.empty()) report(in_order(passed), done, action.sound);
    return;
  }
  call(
      *legs, header,
      [svc = svc_, legs = *legs, act = std::move(act), exits]() -> std::any {
        std::vector<Outcome> out;
        for (const auto& id : legs) {
          try {
            // A square-off may have queued it since the press.
            if (const std::string why = exits ? runtime::no_exit_reason(svc->rows().exit_of(id)) : std::string();
                !why.empty())
              out.push_back({id, Outcome::passed, why});
            else
              out.push_back(act(id));
          } catch (const std::exception& e) {
            out.push_back({id, Outcome::refused, error_text(e)});
          }
        }
        return out;
      },
      [this, action, passed, done, in_order](std::any& a) {
        auto all = std::any_cast<const std::vector<Outcome>&>(a);
        all.insert(all.end(), passed.begin(), passed.end());
        report(in_order(std::move(all)), done, action.sound);
      });
}

BookPanel::Outcome BookPanel::flip_outcome(const std::string& id, const engine::RollResult& r) {
  if (!r.needs_confirmation) return {id, Outcome::done, {}};
  Outcome held{id, Outcome::held, r.message};
  held.leg = held_leg(r);
  return held;
}

BookPanel::Outcome BookPanel::exit_outcome(const std::string& id, const engine::ExitResult& r,
                                           const ExitRequest& request, const char* not_sent_text, bool named) {
  if (r.needs_confirmation) {
    Outcome held{id, Outcome::held, r.message};
    held.request = request;
    held.leg = held_leg(r);
    return held;
  }
  if (exit_unanswered(r)) return {id, Outcome::unanswered, {}};
  if (!r.ok) return {id, Outcome::refused, r.message.empty() ? not_sent_text : r.message};
  if (r.already_terminal)
    return {id, Outcome::refused, (named ? not_sent_reason(r) : not_sent_line(r)).toStdString()};
  return {id, Outcome::done, {}};
}

void BookPanel::report(const std::vector<Outcome>& outcomes, const QString& done_text, const char* sound,
                       bool count_in_done_text, bool name_each, bool asked) {
  std::vector<std::string> done;
  std::vector<const Outcome*> refused;
  std::vector<Outcome> held;
  std::vector<std::string> unanswered;
  int skipped = 0;
  bool names = name_each;
  for (const auto& o : outcomes) {
    if (o.kind == Outcome::done) done.push_back(o.id);
    if (o.kind == Outcome::unanswered) unanswered.push_back(o.id);
    if (o.kind == Outcome::refused || o.kind == Outcome::passed || (o.kind == Outcome::held && asked))
      refused.push_back(&o);
    // A leg passed by the rule of its own Exit is always named: the trader ticked it.
    if (o.kind == Outcome::passed) names = true;
    if (o.kind == Outcome::held && !asked) held.push_back(o);
    if (o.kind == Outcome::skipped) ++skipped;
  }
  forget(done);
  forget(unanswered);  // their exits are out: a second press would only be held beside them
  const int n = static_cast<int>(done.size());
  if (n > 0) {
    play(sound);
    if (count_in_done_text)
      say(done_text.arg(n), true);
    else
      say(n == 1 ? done_text : QStringLiteral("%1 (%2 positions)").arg(done_text).arg(n), true);
  }
  // Sent without the broker's answer: no sound and no "sent" until the order is found.
  if (!unanswered.empty()) {
    std::vector<QString> names;
    for (const auto& id : unanswered) {
      const auto leg = svc_->trade(id);
      names.push_back(leg ? leg_on(*leg) : QString::fromStdString(id));
    }
    say(unanswered_line(names), false);
  }
  if (!refused.empty() && names) {
    // Every leg left unexited by its name, with its own reason.
    std::vector<std::pair<QString, std::string>> named;
    for (const Outcome* o : refused) {
      const auto leg = svc_->trade(o->id);
      named.emplace_back(leg ? leg_on(*leg) : QString::fromStdString(o->id), o->text);
    }
    say(not_exited_line(named), false);
  } else if (!refused.empty()) {
    const bool same =
        std::all_of(refused.begin(), refused.end(), [&](const Outcome* o) { return o->text == refused.front()->text; });
    const QString first = QString::fromStdString(refused.front()->text);
    if (same && n == 0)
      say(first, false);
    else
      say(QStringLiteral("%1 position(s) refused: %2").arg(refused.size()).arg(first), false);
  } else if (n == 0 && skipped > 0 && held.empty() && unanswered.empty()) {
    say(QStringLiteral("Nothing that was ticked can take this action."), false);
  }
  if (!held.empty()) confirm_held(std::move(held), done_text, sound, count_in_done_text, name_each);
}

void BookPanel::confirm_held(std::vector<Outcome> held, const QString& done_text, const char* sound,
                             bool count_in_done_text, bool name_each) {
  if (shut_down_) return;
  std::vector<std::string> ids;
  std::vector<HeldLeg> legs;
  for (const auto& o : held) {
    ids.push_back(o.id);
    legs.push_back(o.leg);
  }
  // The legs stay busy while the question is up: no second action on them behind it.
  for (const auto& id : ids) busy_.insert(id);
  sync_enabled();
  const QPointer<BookPanel> self(this);
  const bool yes = ask_held_exit(this, legs);
  if (!self || shut_down_) return;
  for (const auto& id : ids) busy_.erase(id);
  sync_enabled();
  if (!yes) {
    say(held_exit_declined(legs), false);
    return;
  }
  // Each leg the Yes confirmed on a worker of its own: one whose lock a cancel holds delays no other.
  // Each exit's answer shows as it ends; the line comes once every answer is in, in the order asked.
  gather<Outcome>(
      held.size(),
      [this, held, name_each](std::size_t i, auto answered) {
        call(
            {held[i].id}, nullptr,
            [svc = svc_, o = held[i], name_each]() -> std::any {
              try {
                if (!o.flip.empty()) return flip_outcome(o.id, svc->flip_leg(o.flip, o.id, true));
                const ExitRequest& r = o.request;
                // An exit begun elsewhere while the question was up: named, never waited for.
                if (exit_runs_elsewhere(svc->engine(), r.trade_id))
                  return Outcome{o.id, Outcome::refused, ANOTHER_EXIT_RUNS};
                return exit_outcome(r.trade_id, send_exit(svc->engine(), r, true), r, "Exit not sent.", name_each);
              } catch (const std::exception& e) {
                return Outcome{o.id, Outcome::refused, error_text(e)};
              } catch (...) {
                return Outcome{o.id, Outcome::refused, "Exit not sent."};
              }
            },
            [answered](std::any& a) { answered(std::any_cast<const Outcome&>(a)); }, held[i].flip.empty());
      },
      [this, held](std::size_t i, const Outcome& o) {
        if (held[i].flip.empty()) show_leg_outcome(o);
      },
      [this, done_text, sound, count_in_done_text, name_each](const std::vector<Outcome>& outcomes) {
        report(outcomes, done_text, sound, count_in_done_text, name_each, true);
      });
}

void BookPanel::trail_now() {
  const auto ids = ticked_or_newest("No open position to trail.");
  if (!ids) return;
  over_legs(trail_btn, {"", "Stop moved to cost.", "modify"}, *ids, [svc = svc_](const std::string& id) {
    svc->engine().t2c_now(id);
    return Outcome{id, Outcome::done, {}};
  }, false);
}

void BookPanel::flip(const QString& what) {
  const bool option = what == QLatin1String("option");
  const char* none = option ? runtime::NO_ACTIVE_FLIP_OPTION : runtime::NO_ACTIVE_FLIP_SIDE;
  const auto ids = ticked_or_newest(none);
  if (!ids) return;
  // Whether each leg can take a CE/PE flip is read here, on the GUI thread, from the ledger.
  std::set<std::string> no_option;
  if (option)
    for (const auto& id : *ids) {
      const auto leg = svc_->trade(id);
      const QString type = leg ? raw_text(*leg, "option_type") : QString();
      if (type != QLatin1String("CE") && type != QLatin1String("PE")) no_option.insert(id);
    }
  const std::string w = what.toStdString();
  over_legs(option ? flip_option_btn : flip_side_btn, {"", option ? "Flipped." : "Side flipped.", "modify"}, *ids,
            [svc = svc_, w, no_option](const std::string& id) {
              if (no_option.count(id)) return Outcome{id, Outcome::skipped, {}};
              Outcome out = flip_outcome(id, svc->flip_leg(w, id));
              if (out.kind == Outcome::held) out.flip = w;
              return out;
            },
            true);
}

void BookPanel::half_exit() {
  const auto ids = ticked_or_newest("No open position to half exit.");
  if (!ids) return;
  over_legs(half_btn, {"", "Half exit sent.", "exit"}, *ids, [svc = svc_](const std::string& id) {
    const ExitRequest request{id, ExitRequest::Size::half};
    return exit_outcome(id, send_exit(svc->engine(), request), request, "Half exit not sent.", false);
  }, true);
}

void BookPanel::exit_selected() {
  const auto ticked = selected_ids();
  if (ticked.empty()) {
    say(QStringLiteral("Tick the positions to exit."), false);
    return;
  }
  // A ticked leg whose exit already runs (its row's Exit here, or the ticket's, the chain's, a
  // stop's) gets no second exit: it would only wait for that one's lock. The line names it.
  auto outcomes = std::make_shared<std::vector<Outcome>>();
  std::vector<std::string> go;
  for (const auto& id : ticked) {
    if (busy(id))
      outcomes->push_back({id, Outcome::refused, "another action on it is still running, so no second exit was sent."});
    else if (exit_runs_elsewhere(svc_->engine(), id))
      outcomes->push_back({id, Outcome::refused, ANOTHER_EXIT_RUNS});
    else if (const std::string why = exit_barred(id); !why.empty())
      outcomes->push_back({id, Outcome::passed, why});
    else
      go.push_back(id);
  }
  // Every leg on a worker of its own: none waits for another's broker call, and a refusal of one
  // leaves the others going. Each row says at once that its exit waits for the broker, and each
  // answer shows as it comes; the line comes once every answer is in, in the table's order, and a
  // held leg is asked about then.
  for (const auto& o : *outcomes) show_leg_outcome(o);
  const auto finish = [this, outcomes, ticked](const std::vector<Outcome>& answered) {
    outcomes->insert(outcomes->end(), answered.begin(), answered.end());
    std::vector<Outcome> ordered;
    for (const auto& id : ticked)
      for (const auto& o : *outcomes)
        if (o.id == id) ordered.push_back(o);
    exit_selected_btn->setEnabled(true);
    report(ordered, QStringLiteral("Exit sent for %1 position(s)."), "exit", true, true);
  };
  if (go.empty()) {
    finish({});
    return;
  }
  exit_selected_btn->setEnabled(false);
  gather<Outcome>(
      go.size(),
      [this, go](std::size_t i, auto answered) {
        call(
            {go[i]}, nullptr,
            [svc = svc_, id = go[i]]() -> std::any {
              try {
                // An exit begun elsewhere since the press: named, never waited for.
                if (exit_runs_elsewhere(svc->engine(), id)) return Outcome{id, Outcome::refused, ANOTHER_EXIT_RUNS};
                // Or a square-off queued it since.
                if (std::string why = runtime::no_exit_reason(svc->rows().exit_of(id)); !why.empty())
                  return Outcome{id, Outcome::passed, std::move(why)};
                const ExitRequest request{id};
                return exit_outcome(id, send_exit(svc->engine(), request), request, "Exit not sent.", true);
              } catch (const std::exception& e) {
                return Outcome{id, Outcome::refused, error_text(e)};
              } catch (...) {
                return Outcome{id, Outcome::refused, "Exit not sent."};
              }
            },
            [answered](std::any& a) { answered(std::any_cast<const Outcome&>(a)); }, true);
      },
      [this](std::size_t, const Outcome& o) { show_leg_outcome(o); }, finish);
}

void BookPanel::show_leg_outcome(const Outcome& o) {
  // Asked about, or told at the end (a passed leg's row says why already).
  if (o.kind == Outcome::held || o.kind == Outcome::skipped || o.kind == Outcome::passed) return;
  const auto leg = svc_->trade(o.id);
  const QString name = leg ? leg_on(*leg) : QString::fromStdString(o.id);
  QWidget* top = window();
  if (shut_down_ || !top || !top->isVisible()) return;
  // In this window only: the ticket's status line gets the press's closing line.
  if (o.kind == Outcome::done) {
    forget({o.id});
    show_outcome(toast_, top, QStringLiteral("Exit sent for ") + name + QLatin1Char('.'), true, TOAST_MS);
    return;
  }
  if (o.kind == Outcome::unanswered) {
    forget({o.id});
    show_outcome(toast_, top, unanswered_line({name}), false, TOAST_MS);
    return;
  }
  // The broker's refusal stands on the leg itself, its row and its alarm, until the leg is out or an
  // exit works for it: no notice of the press's own beside it.
  if (leg && runtime::standing_exit_refusal(*leg, false)) return;
  // A refusal stays on screen until the trader closes it: the rest of the press may take a while
  // yet, and its closing line would otherwise replace it.
  kit::InfoBar::warning(top, QString(), not_exited_line({{name, o.text}}), kit::InfoBar::STICKY);
}

void BookPanel::show_square_off(const SquareOff& answer) {
  if (!answer.confirmed && answer.result.requested == 0 && answer.result.results.empty()) {
    say(QStringLiteral("Nothing is open."), false);
    return;
  }
  // Every leg left open is named with its reason; a held one is asked about after this line.
  std::vector<Outcome> outcomes;
  for (const auto& leg : answer.result.results) {
    if (leg.needs_confirmation && !answer.confirmed) continue;
    const auto kind = !leg.ok                               ? Outcome::refused
                      : answer.unanswered.count(leg.trade_id) ? Outcome::unanswered
                                                              : Outcome::done;
    outcomes.push_back({leg.trade_id, kind, leg.message.empty() ? "Exit not sent." : leg.message});
  }
  report(outcomes, QStringLiteral("Exit All sent for %1 position(s)."), "exit", true, true);
}

void BookPanel::exit_all() {
  const std::string book = svc_->mode();
  auto keys = svc_->selected_keys();
  std::optional<std::vector<std::string>> filter;
  if (!keys.empty()) filter = std::move(keys);
  exit_all_on_word(
      this, svc_, book, std::nullopt, filter,
      [this](auto fn, auto done) {
        call({}, exit_all_btn, [fn]() -> std::any { return fn(); },
             [done](std::any& a) { done(std::any_cast<const SquareOff&>(a)); });
      },
      [this](const SquareOff& answer) { show_square_off(answer); }, [this](const QString& line) { say(line, false); });
}

// ---- style ----

void BookPanel::_style() {
  setStyleSheet(theme::panel_sheet(objectName()) + row_action_sheet(QStringLiteral("sell")) +
                row_action_sheet(QStringLiteral("act")));
  wendrel::style_table(table, 12);
  theme::paint_labels(this);
  const std::pair<QPushButton*, const char*> header[] = {
      {trail_btn, "act"},   {flip_option_btn, "act"},    {flip_side_btn, "act"},      {half_btn, "act"},
      {partial_btn, "act"}, {manual_closed_btn, "sell"}, {exit_selected_btn, "sell"}, {exit_all_btn, "sell"}};
  for (const auto& [b, kind] : header) {
    b->setProperty("vl_action", QString::fromLatin1(kind));
    b->setStyleSheet(theme::action_sheet(QString::fromLatin1(kind)));
  }
  total_label->setStyleSheet(QStringLiteral("color:%1;").arg(theme::MUTED));
}

}  // namespace velmora::ui::pintrel
