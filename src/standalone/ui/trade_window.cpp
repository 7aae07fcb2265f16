#include "standalone/ui/trade_window.h"

#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/ui/alarm_line.h"
#include "standalone/ui/edit_trade_window.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/partial_exit_window.h"
#include "standalone/ui/signal_bus.h"
#include "standalone/ui/style.h"
#include "standalone/ui/ticket.h"
#include "ui/kit/kit_theme.h"
#include "ui/pintrel/layout/tradewindow_ui.h"

#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLocale>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmora::standalone::ui {

namespace {

constexpr std::array<const char*, TradeWindow::COLUMNS> HEADERS{
    "ENT. TIME", "SYMBOL",    "STRIKE", "CE/PE", "QTY",  "B/S",       "ENTRY",        "LTP",  "STOPLOSS", "TARGET",
    "EXIT",      "EXIT TIME", "STATUS", "PNL",   "EXIT", "HALF EXIT", "PARTIAL EXIT", "EDIT", ""};
constexpr int CELL_PADDING = 3;  // left and right of every cell, the SETTING_WINDOW sheet's
// A cell's text wraps at its words onto a second line before its column widens: every row is two
// lines high, so the whole book, its STATUS, PNL and row buttons included, fits a 1366 px screen.
constexpr int CELL_LINES = 2;
constexpr int ROW_PADDING = 10;
// Left and right of every header, the sheet's.
constexpr int HEAD_PADDING = 2;
constexpr const char* CELL_KEYS[14] = {"ENTRY TIME", "SYMBOL",    "STRIKE", "CE/PE", "QTY",       "BUY/SELL",  "ENTRY",
                                       "LTP",        "Stop Loss", "Target", "EXIT",  "Exit Time", "EXIT TYPE", "PNL"};

Qt::Alignment alignment_of(int column) {
  switch (column) {
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
    case 13:
      return Qt::AlignRight | Qt::AlignVCenter;
    case 9:
      return Qt::AlignLeft | Qt::AlignVCenter;
    default:
      return Qt::AlignCenter;
  }
}

QString q(const std::string& s) { return QString::fromStdString(s); }

// A value as held; a level that prints "nan" falls back to its underlying level, then "-".
std::string level_text(double level, double underlying) {
  std::string t = as_held(level);
  if (t != "nan") return t;
  t = as_held(underlying);
  return t != "nan" ? t : "-";
}

// A key whose stored value was of the wrong kind shows that value's text.
std::optional<std::string> kept_text(const TradeRecord& r, const char* key) {
  if (r.wrong_kind.empty()) return std::nullopt;
  for (const auto& k : r.wrong_kind) {
    if (k != key) continue;
    auto it = r.kept.find(k);
    if (it == r.kept.end()) return std::nullopt;
    std::string t = it->second;
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  }
  return std::nullopt;
}

bool waiting(const TradeRecord& r) { return r.status == STATUS_PENDING || r.status == STATUS_UNDERLYING; }

// What an entry was placed as: a market entry (a flip's re-entry too) whatever limit carried it to
// the broker, a limit or stop at its price, an underlying level. Empty for none of these.
std::string placed_as(const TradeRecord& r) {
  if (r.market_entry) return "MARKET";
  if (std::isnan(r.order_price)) return {};
  if (r.status == STATUS_UNDERLYING || r.order_type == "UNDERLYING") return "UNDERLYING " + as_held(r.order_price);
  if (r.order_type == "LMT") return "LIMIT " + as_held(r.order_price);
  if (r.order_type == "SL") {
    std::string out = "STOP " + as_held(r.order_price);
    if (!std::isnan(r.order_trigger)) out += " TRIG " + as_held(r.order_trigger);
    return out;
  }
  return {};
}

// A filled trade shows its price. An entry still waiting, or one that ended without a fill
// (cancelled, rejected), shows what it was placed as; one still waiting says where its order stands
// when it is not simply resting.
std::string entry_text(const TradeRecord& r) {
  const bool unfilled = waiting(r) || (r.status != STATUS_CURRENT && !r.ENTRY.is_number());
  const std::string placed = unfilled ? placed_as(r) : std::string();
  if (placed.empty()) return as_held(r.ENTRY);
  if (!waiting(r)) return placed;
  if (entry_part_filled(r))
    return placed + " - " + (r.held_qty > 0 ? std::to_string(r.held_qty) + " of " + std::to_string(r.QTY) : "part") +
           " filled";
  if (entry_outcome_unknown(r)) return placed + " - outcome unknown";
  if (entry_on_its_way(r)) return placed + " - on its way";
  return placed;
}

// What exited the units an entry filled before its cancel: the square-off that asked the cancel
// (an account-wide exit by its reason, "Exit All", "E", "Cancel Now"); a record from before the
// name was kept says only that the fill beat the cancel.
std::string square_off_name(const TradeRecord& r) {
  if (r.update_clicked && !r.update_msg.empty()) return r.update_msg + ": filled units";
  if (!r.cancel_by.empty()) return r.cancel_by + ": filled units";
  return "Filled before the cancel";
}

std::string cell_text(const TradeRecord& r, int column) {
  if (auto k = kept_text(r, CELL_KEYS[column])) return *k;
  switch (column) {
    case 0:
      return r.ENTRY_TIME;
    case 1:
      return r.SYMBOL;
    case 2:  // a whole strike reads as the instrument map keys it: 24000, not 24000.0
      return strike_label(r.STRIKE);
    case 3:
      return r.CE_PE;
    case 4:
      return std::to_string(r.QTY);
    case 5:
      return r.BUY_SELL;
    case 6:
      return entry_text(r);
    case 7:
      return r.status == STATUS_CURRENT ? as_held(r.LTP) : "-";
    case 8:
      return level_text(r.Stop_Loss, r.UN_SL);
    case 9:
      return level_text(r.Target, r.UN_TR);
    case 10:
      return as_held(r.EXIT);
    case 11:
      return r.Exit_Time;
    case 12:
      // A cancel counts once a read confirms it, and is asked again until one does; an order on its
      // way or unread may fill first, and its trade is then exited.
      if (r.cancel_pending && waiting(r)) {
        if (entry_part_filled(r))
          return r.held_qty > 0 ? "cancelling the rest, then filled units exit"
                                : "cancelling the rest - exit the filled units at the broker";
        if (entry_unread(r)) return "cancel waits for a read - exited if it filled";
        if (entry_outcome_unknown(r)) return "stopping the watch";
        if (entry_on_its_way(r)) return "cancelling - exited if it fills first";
        return "cancelling";
      }
      // Filled before the cancel could stop it, and exited at once: the stored exit type is the
      // exit request's, which says nothing of the cancel.
      if (r.filled_before_cancel && r.status == STATUS_FINISHED && r.EXIT.is_number())
        return square_off_name(r) + " - exited";
      // An exit asked for and not yet confirmed by the broker waits where the trader can see it.
      if (exit_asked(r)) {
        const std::string why = r.filled_before_cancel ? square_off_name(r)
                                : !r.EXIT_TYPE.empty()  ? r.EXIT_TYPE
                                : r.update_clicked      ? r.update_msg
                                                        : std::string();
        return (why.empty() ? std::string() : why + " - ") + "exiting, not confirmed yet";
      }
      return r.EXIT_TYPE;
    default:
      break;
  }
  return {};
}

// "2026-03-19" as "19MAR26"; any other text as it is.
std::string expiry_label(const std::string& e) {
  static constexpr const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                           "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (e.size() != 10 || e[4] != '-' || e[7] != '-') return e;
  const int month = std::atoi(e.substr(5, 2).c_str());
  if (month < 1 || month > 12) return e;
  return e.substr(8, 2) + MONTHS[month - 1] + e.substr(2, 2);
}

// A waiting row's button, by where its order stands.
TradeWindow::StatusButton waiting_button(const TradeRecord& r) {
  using B = TradeWindow::StatusButton;
  if (entry_unread(r)) return B::cancel_when_read;
  if (entry_outcome_unknown(r)) return B::stop_watching;
  return B::cancel;
}

const char* status_button_text(TradeWindow::StatusButton b) {
  using B = TradeWindow::StatusButton;
  switch (b) {
    case B::cancel:
      return "Cancel Now";
    case B::cancel_when_read:
      return "Cancel When Read";
    case B::stop_watching:
      return "Stop Watching";
    case B::not_cancelled:
      return "Not Cancelled - Broker Checked";
    case B::checked:
    case B::none:
      break;
  }
  return "Broker Checked";
}

QString status_button_tip(TradeWindow::StatusButton b) {
  using B = TradeWindow::StatusButton;
  switch (b) {
    case B::cancel_when_read:
      return QStringLiteral(
          "The broker cannot be read now: the cancel is sent once a read finds the order; if it filled, "
          "the trade is exited.");
    case B::stop_watching:
      return QStringLiteral(
          "Nothing can find this order, so nothing can cancel it: stops watching it. Check the broker's "
          "order book; the row stays an alarm until you mark it checked.");
    case B::not_cancelled:
      return QStringLiteral(
          "Nothing was cancelled: the order's number is unknown. Check the broker's order book, then press "
          "here.");
    case B::cancel:
    case B::checked:
    case B::none:
      break;
  }
  return {};
}

// The least width at which `text` wraps at its words into the lines a cell holds (never less than
// its longest word), with a pixel to spare for the drawing's rounding.
int wrapped_width(const QFont& font, const QString& text) {
  const QFontMetrics m(font);
  const int full = m.horizontalAdvance(text) + 2;
  if (!text.contains(QLatin1Char(' '))) return full;
  const int room = m.lineSpacing() * CELL_LINES;
  const auto fits = [&](int width) {
    const QRect r = m.boundingRect(QRect(0, 0, width, 1 << 20), Qt::TextWordWrap | Qt::AlignCenter, text);
    return r.height() <= room && r.width() <= width;
  };
  int lo = 1, hi = full;  // fits(hi) holds
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (fits(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return hi + 2;
}

// The lines `text` takes at `width`, wrapped as the table draws it: at its words, and inside a word
// longer than the line.
int text_lines(const QFont& font, const QString& text, int width) {
  if (text.isEmpty() || width <= 0) return 1;
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  QTextLayout layout(text, font);
  layout.setTextOption(option);
  int lines = 0;
  layout.beginLayout();
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    ++lines;
  }
  layout.endLayout();
  return std::max(lines, 1);
}

// The widest text each column shows on a real book, wrapped into the lines a row holds: the columns
// are sized once for them, and a row that says more takes more lines, never a wider column. STATUS
// (column 12) takes the width the others leave.
constexpr std::array<const char*, 12> WIDEST_TEXT{
    "09:40:00",                      // ENT. TIME
    "MIDCPNIFTY 19MAR26",            // SYMBOL with its expiry
    "24000",                         // STRIKE
    "CE",                            // CE/PE
    "1800",                          // QTY
    "SELL",                          // B/S
    "LIMIT 245.5 - 25 of 75 filled",  // ENTRY of a part-filled entry
    "2456.85",                       // LTP
    "2456.85",                       // STOPLOSS
    "2456.85",                       // TARGET
    "CAN/REJ",                       // EXIT
    "09:40:00",                      // EXIT TIME
};
constexpr const char* WIDEST_PNL = "-12,345.50";
constexpr int STATUS_COLUMN = 12;

// Whether an exit asked of an open trade, or an entry's cancel or exit on its record, is still to be
// carried out.
bool square_off_under_way(const Scalper& s) {
  for (std::size_t i = 0, n = s.dff.size(); i < n; ++i)
    if (s.dff.read(i, [](const TradeRecord& r) { return exit_asked(r) || (waiting(r) && exit_on_record(r)); }))
      return true;
  return false;
}

QString pnl_text(double pnl) {
  // Thousands separators and two decimals: -1,234.50, 0.00.
  QLocale en(QLocale::English, QLocale::UnitedStates);
  return en.toString(pnl, 'f', 2);
}

// A row button with little padding beside its label: nineteen columns share 1366 px. Put back after
// the kit restyles the button for a new theme.
void compact(QPushButton* b) {
  const auto apply = [b] {
    QString sheet = b->styleSheet();
    sheet.replace(QStringLiteral("padding: 0 16px"), QStringLiteral("padding: 0 6px"));
    if (sheet != b->styleSheet()) b->setStyleSheet(sheet);
  };
  apply();
  QObject::connect(&velmora::ui::kit::theme(), &velmora::ui::kit::Theme::changed, b, apply);
}

QPushButton* row_button(const QString& text, QWidget* parent = nullptr) {
  auto* b = new velmora::ui::kit::PushButton(text, parent);
  compact(b);
  return b;
}

// `text` broken at the blank nearest its middle, for a button that says it on two lines.
QString on_two_lines(const QString& text) {
  const auto middle = text.size() / 2;
  qsizetype best = -1;
  for (qsizetype i = 0; i < text.size(); ++i)
    if (text[i] == QLatin1Char(' ') && (best < 0 || std::abs(i - middle) < std::abs(best - middle))) best = i;
  if (best < 0) return text;
  QString out = text;
  out[best] = QLatin1Char('\n');
  return out;
}

void fit_status_button(QPushButton* b, int room) {
  const QString words = b->property("words").toString();
  b->setText(words);
  b->ensurePolished();
  if (b->sizeHint().width() + 2 * CELL_PADDING > room) b->setText(on_two_lines(words));
  b->setFixedHeight(std::max(30, b->sizeHint().height()));
}

// A STATUS button: on one line, or on two when one line would take more than `room`.
QPushButton* status_button(const QString& text, int room, QWidget* parent = nullptr) {
  QPushButton* b = row_button(text, parent);
  b->setProperty("words", text);
  fit_status_button(b, room);
  return b;
}

}  // namespace

TradeWindow::TradeWindow(Scalper& scalper, TradeEngine& engine, std::shared_ptr<Player> player, FlipFn flip,
                         QWidget* parent)
    : Window(parent),
      form_(std::make_unique<velmora::ui::pintrel::layout::tradewindow_ui::Ui_Form>()),
      s_(scalper),
      engine_(engine),
      player_(std::move(player)),
      flip_(std::move(flip)),
      timer_(new QTimer(this)) {
  form_->setupUi(this);
  // The standing alarm stays in view while the trader works from the book.
  alarm_line_ = new AlarmLine(s_, this);
  form_->host_column->insertWidget(1, alarm_line_);
  // The header's note takes the room between the total and the buttons, two lines of it kept
  // whatever it says: a long note wraps at its words and moves nothing.
  for (QSpacerItem* gap : {form_->left_gap, form_->right_gap}) gap->changeSize(12, 0, QSizePolicy::Fixed);
  form_->label1234t->setWordWrap(true);
  form_->label1234t->setAlignment(Qt::AlignCenter);
  form_->label1234t->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  form_->label1234t->setMinimumWidth(0);
  keep_room(form_->label1234t, 2);
  form_->horizontalLayout->invalidate();
  // The table takes the window's width but for a thin frame: its columns need all of it at 1366 px.
  {
    const QMargins m = form_->host_column->contentsMargins();
    form_->host_column->setContentsMargins(4, m.top(), 4, m.bottom());
    form_->table_column->setContentsMargins(2, 2, 2, 2);
  }
  setWindowTitle("TradeWindow");
  setWindowIcon(QIcon(APP_ICON));
  titleBar()->maxBtn()->show();
  // The form's size, never more than the screen's free area: a wider window would be cut off.
  QSize size(WIDTH, HEIGHT);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    size = size.boundedTo(screen->availableGeometry().size());
  resize(size);
  setMinimumSize(size);

  QTableWidget* t = form_->tradesTable;
  t->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // The sheet draws no selection background, so a selected cell's text would turn the highlight
  // colour (white on white); the row check boxes are the only selection the header acts on.
  t->setSelectionMode(QAbstractItemView::NoSelection);
  t->setColumnCount(COLUMNS);
  QStringList heads;
  for (const char* h : HEADERS) heads << h;
  t->setHorizontalHeaderLabels(heads);
  t->setShowGrid(false);
  t->setWordWrap(true);
  t->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  t->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  QFont font("Segoe UI");
  font.setPixelSize(12);
  font.setBold(true);
  t->setFont(font);
  apply_style_sheet(t, StyleSheet::SETTING_WINDOW);
  follow_theme_scroll_bars(t);
  // Every column is sized once, to the widest it shows, so that the whole book stands in the window
  // whatever its rows say; STATUS takes what the others leave, and a longer text takes more lines.
  QHeaderView* header = t->horizontalHeader();
  header->setMinimumSectionSize(0);
  header->setSectionResizeMode(QHeaderView::Fixed);
  header->setStretchLastSection(false);
  t->installEventFilter(this);
  const int row_height = QFontMetrics(font).lineSpacing() * CELL_LINES + ROW_PADDING;
  t->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  t->verticalHeader()->setDefaultSectionSize(row_height);
  // Rows need no numbers: their width goes to the columns.
  t->verticalHeader()->hide();
  lay_columns();

  connect(form_->flip_trail_now_btn, &QPushButton::clicked, this, [this] { trail_now(); });
  connect(form_->flip_ce_pe_btn, &QPushButton::clicked, this, [this] { flip_ce_pe(); });
  connect(form_->flip_side_btn, &QPushButton::clicked, this, [this] { flip_side(); });
  connect(form_->partial_ex_btn, &QPushButton::clicked, this, [this] { LaunchPartEx(); });
  connect(form_->exit_selected_btn, &QPushButton::clicked, this, [this] { exit_selected(); });
  connect(form_->stopButton_tradebook, &QPushButton::clicked, this, [this] { exit_all(); });
  connect(form_->check_all, &QCheckBox::clicked, this, [this](bool on) { checkall_click(on); });

  timer_->setInterval(REFRESH_MS);
  connect(timer_, &QTimer::timeout, this, [this] { trade_updater(); });
  connect(&signalBus(), &SignalBus::updateTradeBook, this, [this] { trade_updater(); });
  adjustSize();
  // The table has its width before the first pass: its columns and buttons are fitted to it.
  layout()->activate();
  move_to_center_of_screen();
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    // Centring a window wider than the free area puts its left part off the screen.
    const QRect free = screen->availableGeometry();
    const QRect frame = frameGeometry();
    move(std::max(frame.left(), free.left()), std::max(frame.top(), free.top()));
  }
}

TradeWindow::~TradeWindow() { detach_children(this); }

QTableWidget* TradeWindow::table() const { return form_->tradesTable; }
EditWindow* TradeWindow::edit_window() const { return ui10_; }
PartialExWindow* TradeWindow::partial_window() const { return ui_partial_; }
PartialExWindow* TradeWindow::header_partial_window() const { return s_ui_; }
QString TradeWindow::message() const { return form_->label1234t->text(); }

void TradeWindow::closeEvent(QCloseEvent* event) {
  timer_->stop();
  Window::closeEvent(event);
}

void TradeWindow::trade_updater() {
  QTableWidget* t = form_->tradesTable;
  const std::size_t n = s_.dff.size();
  if (n < rows_.size()) {  // never for an append-only book; start over if it happens
    rows_.clear();
    t->setRowCount(0);
  }
  const std::size_t added = n - rows_.size();
  if (added > 0) {
    // New records go on top; the rows below keep their widgets and move down with them.
    t->setUpdatesEnabled(false);
    for (std::size_t k = 0; k < added; ++k) t->insertRow(0);
    std::vector<Row> fresh(added);
    for (std::size_t k = 0; k < added; ++k) fresh[k].index = n - 1 - k;
    rows_.insert(rows_.begin(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    t->setUpdatesEnabled(true);
  }
  const auto multipliers = s_.g.read([](const ProcessData& d) { return d.mcx_multiplier; });
  bool any_open = false;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    Row& row = rows_[r];
    try {
      refresh_row(static_cast<int>(r), row, multipliers);
    } catch (...) {
      log_row_failure(describe_current_exception());
    }
    any_open = any_open || row.kind == Kind::open;
  }
  // The total of the P&L this pass has just written: the main loop's sum would lag the rows.
  double total = 0;
  for (std::size_t i = 0; i < n; ++i) total += s_.dff.read(i, [](const TradeRecord& rec) { return rec.PNL; });
  // To the paisa, an exact half away from zero (108.745 -> 108.75), as the rows show theirs.
  const double shown = std::round(total * 100) / 100;
  const QString total_text = pnl_text(shown);
  if (form_->label123->text() != total_text) form_->label123->setText(total_text);
  const QString colour =
      QString("color: %1;").arg(pnl_colour(shown >= 0, velmora::ui::kit::theme().is_dark_for(this)).name());
  if (form_->label123->styleSheet() != colour) form_->label123->setStyleSheet(colour);
  if (!any_open && form_->check_all->isChecked()) form_->check_all->setChecked(false);
  if (standing_ended(form_->label1234t)) show_in_room(form_->label1234t, QString());
  s_.g.write([&](ProcessData& d) { d.OldLen = static_cast<int>(n); });
}

void TradeWindow::refresh_row(int row, Row& r, const std::map<std::string, double>& multipliers) {
  if (r.kind == Kind::none) r.token = s_.dff.read(r.index, [](const TradeRecord& rec) { return rec.token; });
  const auto quote = s_.last_ltp.get(r.token);
  const bool price_moved = quote && (!r.priced || quote->price != r.price);
  if (!price_moved && s_.dff.version(r.index) == r.version) return;

  TradeRecord rec = s_.dff.copy(r.index);
  r.token = rec.token;
  std::string failure;
  if (quote) {
    r.priced = true;
    r.price = quote->price;
    const double p = quote->price;
    double pnl = rec.PNL;
    const double entry = rec.ENTRY.num();
    if (rec.status == STATUS_CURRENT && std::isnan(entry)) {
      failure = "record " + rec.idx + " has no entry price to value at " + as_held(p);
    } else if (rec.status == STATUS_CURRENT) {
      auto m = multipliers.find(rec.SYMBOL);
      const double mult = m == multipliers.end() ? 1.0 : m->second;
      const bool buy = !rec.BUY_SELL.empty() && rec.BUY_SELL[0] == 'B';
      pnl = hd_round((buy ? p - entry : entry - p) * static_cast<double>(rec.QTY) * mult);
    }
    if (rec.LTP != p || !(rec.PNL == pnl || (std::isnan(rec.PNL) && std::isnan(pnl)))) {
      s_.dff.update(r.index, [&](TradeRecord& x) {
        x.LTP = p;
        if (x.status == STATUS_CURRENT) x.PNL = pnl;
        rec.LTP = x.LTP;
        rec.PNL = x.PNL;
      });
    }
  }
  r.version = s_.dff.version(r.index);

  const Kind kind = rec.status == STATUS_CURRENT                                      ? Kind::open
                    : rec.status == STATUS_PENDING || rec.status == STATUS_UNDERLYING ? Kind::pending
                                                                                      : Kind::closed;
  for (int c = 0; c <= 11; ++c) set_cell(row, r, c, q(cell_text(rec, c)));
  if (expiry_of_ && !kept_text(rec, CELL_KEYS[1]))
    if (const std::string e = expiry_of_(rec.token); !e.empty())
      set_cell(row, r, 1, q(rec.SYMBOL + " " + expiry_label(e)));
  // A pending row can be cancelled; a "Check Broker" row stays an alarm until the trader marks it
  // checked at the broker, and says so when a Cancel Now on it could cancel nothing.
  const StatusButton wanted = kind == Kind::pending && !rec.cancel_pending ? waiting_button(rec)
                              : !broker_check_asked(rec)                   ? StatusButton::none
                              : rec.cancel_refused                         ? StatusButton::not_cancelled
                                                                           : StatusButton::checked;
  QTableWidget* t = form_->tradesTable;
  if (r.status_button != wanted && r.status_button != StatusButton::none) {
    t->removeCellWidget(row, 12);
    r.status_button = StatusButton::none;
  }
  if (wanted != StatusButton::none) {
    set_cell(row, r, 12, QString());
    if (r.status_button != wanted) {
      const bool cancel = wanted == StatusButton::cancel || wanted == StatusButton::cancel_when_read ||
                          wanted == StatusButton::stop_watching;
      auto* b = status_button(QString::fromLatin1(status_button_text(wanted)), t->columnWidth(STATUS_COLUMN));
      if (const QString tip = status_button_tip(wanted); !tip.isEmpty()) b->setToolTip(tip);
      const std::size_t index = r.index;
      if (cancel)
        connect(b, &QPushButton::clicked, this, [this, index] { cancel_pending(index); });
      else
        connect(b, &QPushButton::clicked, this, [this, index] { broker_checked(index); });
      t->setCellWidget(row, 12, b);
      r.status_button = wanted;
    }
  } else {
    set_cell(row, r, 12, q(cell_text(rec, 12)));
  }
  const QString pnl = kept_text(rec, "PNL") ? q(*kept_text(rec, "PNL")) : pnl_text(rec.PNL);
  set_cell(row, r, 13, pnl);
  if (QTableWidgetItem* item = t->item(row, 13)) {
    const QColor colour = pnl_colour(rec.PNL >= 0, velmora::ui::kit::theme().is_dark_for(this));
    if (item->foreground().color() != colour) item->setForeground(colour);
  }

  if (kind == Kind::open) {
    if (!r.controls) build_controls(row, r, rec.checkbox);
    if (auto* box = qobject_cast<QCheckBox*>(t->cellWidget(row, 18)); box && box->isChecked() != rec.checkbox) {
      const QSignalBlocker quiet(box);
      box->setChecked(rec.checkbox);
    }
  } else if (r.controls) {
    remove_controls(row, r);
  }
  r.kind = kind;
  if (r.lines_stale) {
    fit_row(row);
    r.lines_stale = false;
  }
  // The row shows what the record holds; the failure is logged and the pass goes on.
  if (!failure.empty()) throw std::runtime_error(failure);
}

void TradeWindow::set_cell(int row, Row& r, int column, const QString& text) {
  const auto c = static_cast<std::size_t>(column);
  if (r.written[c] && r.cells[c] == text) return;
  QTableWidget* t = form_->tradesTable;
  QTableWidgetItem* item = t->item(row, column);
  if (!item) {
    item = new QTableWidgetItem(text);
    item->setTextAlignment(alignment_of(column));
    t->setItem(row, column, item);
  } else {
    item->setText(text);
  }
  r.cells[c] = text;
  r.written[c] = true;
  r.lines_stale = true;
}

void TradeWindow::build_controls(int row, Row& r, bool checked) {
  QTableWidget* t = form_->tradesTable;
  const std::size_t index = r.index;
  auto button = [&](const char* text, int column, auto action) {
    auto* b = row_button(QString::fromLatin1(text));
    connect(b, &QPushButton::clicked, this, action);
    t->setCellWidget(row, column, b);
  };
  button("Exit", 14, [this, index] { trade_exit(index); });
  button("Half Exit", 15, [this, index] { half_trade_exit(index); });
  button("Partial Exit", 16, [this, index] { partial_it(index); });
  button("EDIT", 17, [this, index] { edit_it(index); });
  auto* box = new velmora::ui::kit::CheckBox();
  box->setChecked(checked);
  box->setProperty("idx", q(s_.dff.read(index, [](const TradeRecord& rec) { return rec.idx; })));
  connect(box, &QCheckBox::toggled, this,
          [this, index](bool on) { s_.dff.update(index, [on](TradeRecord& rec) { rec.checkbox = on; }); });
  t->setCellWidget(row, 18, box);
  r.controls = true;
}

namespace {
// The room a cell's text has: its column less the sheet's padding and the style's focus margin on
// each side.
int text_room(const QTableWidget* t, int column) {
  const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
  return t->columnWidth(column) - 2 * CELL_PADDING - 2 * margin;
}
}  // namespace

void TradeWindow::lay_columns() {
  QTableWidget* t = form_->tradesTable;
  const QFont font = t->font();
  const int margin = t->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, t) + 1;
  const int text_pad = 2 * CELL_PADDING + 2 * margin;
  // A header's text within the sheet's padding, its border and the style's header margin.
  QHeaderView* header = t->horizontalHeader();
  QFont head_font(QStringLiteral("Segoe UI"));
  head_font.setPixelSize(11);
  const int head_margin = 2 * HEAD_PADDING + 2 + 2 * t->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  std::array<int, COLUMNS> width{};
  for (int c = 0; c < COLUMNS; ++c) {
    const QString text = QString::fromLatin1(HEADERS[static_cast<std::size_t>(c)]);
    width[static_cast<std::size_t>(c)] =
        std::max(QFontMetrics(head_font).horizontalAdvance(text), header->fontMetrics().horizontalAdvance(text)) +
        head_margin;
  }
  const auto at_least = [&](int c, int px) {
    auto& w = width[static_cast<std::size_t>(c)];
    w = std::max(w, px);
  };
  for (std::size_t c = 0; c < WIDEST_TEXT.size(); ++c)
    at_least(static_cast<int>(c), wrapped_width(font, QString::fromLatin1(WIDEST_TEXT[c])) + text_pad);
  at_least(13, wrapped_width(font, QString::fromLatin1(WIDEST_PNL)) + text_pad);
  // Buttons as the table's sheet draws them, padded by it in their cells.
  const auto button_width = [&](QWidget* b) {
    b->ensurePolished();
    const int w = b->sizeHint().width() + 2 * CELL_PADDING;
    delete b;
    return w;
  };
  const std::pair<int, const char*> buttons[] = {{14, "Exit"}, {15, "Half Exit"}, {16, "Partial Exit"}, {17, "EDIT"}};
  for (auto [c, text] : buttons)
    at_least(c, button_width(row_button(QString::fromLatin1(text), t->viewport())));
  at_least(18, button_width(new velmora::ui::kit::CheckBox(t->viewport())));
  for (StatusButton b : {StatusButton::cancel, StatusButton::cancel_when_read, StatusButton::stop_watching,
                         StatusButton::checked, StatusButton::not_cancelled})
    at_least(STATUS_COLUMN, button_width(row_button(on_two_lines(QString::fromLatin1(status_button_text(b))),
                                                    t->viewport())));
  // STATUS takes the rest of the width, a vertical scroll bar's room kept whether it shows or not.
  int others = 0;
  for (int c = 0; c < COLUMNS; ++c)
    if (c != STATUS_COLUMN) others += width[static_cast<std::size_t>(c)];
  QScrollBar* bar = t->verticalScrollBar();
  const int bar_room = t->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff ? 0 : bar->sizeHint().width();
  const int free = t->maximumViewportSize().width() - bar_room;
  at_least(STATUS_COLUMN, free - others);
  for (int c = 0; c < COLUMNS; ++c)
    if (t->columnWidth(c) != width[static_cast<std::size_t>(c)]) t->setColumnWidth(c, width[static_cast<std::size_t>(c)]);
  for (int r = 0; r < t->rowCount(); ++r) {
    if (auto* b = qobject_cast<QPushButton*>(t->cellWidget(r, STATUS_COLUMN)))
      fit_status_button(b, t->columnWidth(STATUS_COLUMN));
    fit_row(r);
  }
}

void TradeWindow::fit_row(int row) {
  QTableWidget* t = form_->tradesTable;
  const QFont font = t->font();
  int lines = CELL_LINES;
  for (int c = 0; c <= 13; ++c)
    if (const QTableWidgetItem* item = t->item(row, c); item && !item->text().isEmpty())
      lines = std::max(lines, text_lines(font, item->text(), text_room(t, c)));
  const int height = QFontMetrics(font).lineSpacing() * lines + ROW_PADDING;
  if (t->rowHeight(row) != height) t->setRowHeight(row, height);
}

bool TradeWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == form_->tradesTable && event->type() == QEvent::Resize) lay_columns();
  return Window::eventFilter(watched, event);
}

void TradeWindow::remove_controls(int row, Row& r) {
  for (int c = 14; c <= 18; ++c) form_->tradesTable->removeCellWidget(row, c);
  r.controls = false;
}

void TradeWindow::log_row_failure(const std::string& trace) {
  const std::int64_t now = s_.mono_ns();
  if (last_failure_log_ns_ && now - *last_failure_log_ns_ < std::int64_t{60} * 1'000'000'000) {
    ++failures_since_log_;
    return;
  }
  if (failures_since_log_ > 0) {
    VL_ERROR_TRACE(MAINLOG, trace, "Exception occurred {} (and {} more time(s) since the last line)",
                   india_date_time(s_.clock().wall()), failures_since_log_);
  } else {
    VL_ERROR_TRACE(MAINLOG, trace, "Exception occurred {}", india_date_time(s_.clock().wall()));
  }
  last_failure_log_ns_ = now;
  failures_since_log_ = 0;
}

void TradeWindow::clear_message_later() {
  QPointer<QLabel> label(form_->label1234t);
  QTimer::singleShot(3000, this, [label] {
    if (label) show_in_room(label, QString());
  });
}

void TradeWindow::trade_exit(std::size_t index) {
  flag_exit(s_, index);
  s_.g.write([](ProcessData& d) { d.trail_exit.reset(); });
}

void TradeWindow::half_trade_exit(std::size_t index) {
  const auto [symbol, qty, open] = s_.dff.read(
      index, [](const TradeRecord& r) { return std::make_tuple(r.SYMBOL, r.QTY, r.status == STATUS_CURRENT); });
  const std::int64_t lot = s_.g.read([&](const ProcessData& d) { return lot_multiplier(d.lotsize, symbol); });
  if (qty <= lot) {
    s_.dff.update(index, [](TradeRecord& r) { r.sqf = true; });
    clear_message_later();
    return;
  }
  if (open) s_.dff.update(index, [](TradeRecord& r) { r.half_exit = true; });
}

void TradeWindow::partial_it(std::size_t index) {
  if (ui_partial_) ui_partial_->close();
  try {
    ui_partial_ = new PartialExWindow(s_, static_cast<long long>(index));
  } catch (...) {
    return;  // nothing opens
  }
  ui_partial_->setAttribute(Qt::WA_DeleteOnClose);
  ui_partial_->show();
}

void TradeWindow::edit_it(std::size_t index) {
  if (ui10_) ui10_->close();
  try {
    ui10_ = new EditWindow(s_, engine_, player_, index);
  } catch (...) {
    return;  // nothing opens
  }
  ui10_->setAttribute(Qt::WA_DeleteOnClose);
  ui10_->show();
}

void TradeWindow::cancel_pending(std::size_t index) {
  s_.dff.update(index, [](TradeRecord& r) {
    r.cancel_pending = true;
    if (r.cancel_by.empty()) r.cancel_by = CANCEL_BY_ROW;
  });
  engine_.cancel_entry_now(index);
}

void TradeWindow::broker_checked(std::size_t index) {
  const auto name = s_.dff.update(index, [](TradeRecord& r) -> std::optional<std::string> {
    if (!broker_check_asked(r)) return std::nullopt;
    r.broker_checked = true;
    return r.idx;
  });
  if (name) order_log(s_, "entry order of record " + *name + " checked at the broker by the user");
}

void TradeWindow::trail_now() {
  for (std::size_t i : open_trades(s_)) {
    const auto m = s_.dff.update(i, [](TradeRecord& r) -> std::optional<std::string> {
      if (!r.checkbox) return std::nullopt;
      if (r.PNL >= 0) {
        r.trail_now = Value::of_flag(true);
        return std::string();
      }
      return std::string(MSG_T2C_LOSS);
    });
    if (m) show_in_room(form_->label1234t, q(*m));
  }
  clear_message_later();
}

void TradeWindow::flip(bool option_flip) {
  for (std::size_t i : open_trades(s_)) {
    try {
      const auto [ticked, idx, symbol, strike] = s_.dff.read(
          i, [](const TradeRecord& r) { return std::make_tuple(r.checkbox, r.idx, r.SYMBOL, as_held(r.STRIKE)); });
      if (!ticked) continue;
      if (option_flip && (symbol == "NSE" || symbol == "BSE" || strike.find("FUT") != std::string::npos)) continue;
      s_.dff.update(i, [](TradeRecord& r) {
        r.checkbox = false;
        r.sqf = true;
      });
      if (flip_) flip_(idx, option_flip, true, nullptr);
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "{}{}",
                     option_flip ? "Exception occurred Flip Trade CE/PE" : "Exception occurred Flip Trade",
                     india_date_time(s_.clock().wall()));
    }
  }
  clear_message_later();
}

void TradeWindow::flip_ce_pe() { flip(true); }
void TradeWindow::flip_side() { flip(false); }

void TradeWindow::LaunchPartEx() {
  if (s_ui_) s_ui_->close();
  s_ui_ = new PartialExWindow(s_, PartialExWindow::ALL_TICKED);
  s_ui_->setAttribute(Qt::WA_DeleteOnClose);
  s_ui_->show();
}

void TradeWindow::exit_selected() {
  for (std::size_t i : open_trades(s_)) {
    if (s_.dff.read(i, [](const TradeRecord& r) { return r.checkbox; })) flag_exit(s_, i);
  }
}

void TradeWindow::exit_all() {
  QPointer<QLabel> label(form_->label1234t);
  Scalper* s = &s_;
  // Exit All's account stands while its work does: the press's run, the exits it asked and the
  // cancels of entries whose fill it exits. The next pass after all is done clears it; an entry it
  // left as it stands keeps its own row and alarm.
  start_exit_all(s_, this, [label, s](const QString& text) {
    if (!label) return;
    show_standing(label, text, [s] { return exit_all_busy() || square_off_under_way(*s); });
    show_in_room(label, text);
  });
}

void TradeWindow::checkall_click(bool checked) {
  for (std::size_t i : open_trades(s_)) s_.dff.update(i, [checked](TradeRecord& r) { r.checkbox = checked; });
  QTableWidget* t = form_->tradesTable;
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (rows_[r].kind != Kind::open) continue;
    if (auto* box = qobject_cast<QCheckBox*>(t->cellWidget(static_cast<int>(r), 18))) {
      const QSignalBlocker quiet(box);
      box->setChecked(checked);
    }
  }
}

TradeWindow* open_trade_window(QPointer<TradeWindow>& slot, const std::function<TradeWindow*()>& make) {
  if (slot) {
    slot->trade_upd_timer2()->stop();
    slot->close();
  }
  TradeWindow* w = make();
  w->setAttribute(Qt::WA_DeleteOnClose);
  slot = w;
  w->show();
  w->trade_updater();
  w->trade_upd_timer2()->start();
  return w;
}

}  // namespace velmora::standalone::ui
