#include "ui/pages/book_pages.h"
#include "ui/pages/analytics_page.h"
#include "ui/pages/book_records.h"

#include "base/iso_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "runtime/tool_rows.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"
#include "ui/kit/widgets.h"
#include "ui/page_registry.h"
#include "ui/screen.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QDate>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace velmora::ui {

using wendrel::CellContent;
using wendrel::RowContent;

const std::vector<Choice> APPS{{QString(), QStringLiteral("All tools")},
                               {QStringLiteral("wendrel"), QStringLiteral("Wendrel")},
                               {QStringLiteral("pintrel"), QStringLiteral("Pintrel")}};
const std::vector<Choice> MODES{{QString(), QStringLiteral("Live + Forward Testing")},
                                {QStringLiteral("live"), QStringLiteral("Live only")},
                                {QStringLiteral("paper"), QStringLiteral("Forward Testing only")}};
const QStringList ORDER_HEADERS{QStringLiteral("Time"),      QStringLiteral("Tool"),   QStringLiteral("Book"),
                                QStringLiteral("Account"),   QStringLiteral("Symbol"), QStringLiteral("Purpose"),
                                QStringLiteral("Side"),      QStringLiteral("Qty"),    QStringLiteral("Price"),
                                QStringLiteral("Status"),    QStringLiteral("Remarks")};
const QStringList POSITION_HEADERS{QStringLiteral("Tool"),   QStringLiteral("Book"), QStringLiteral("Account"),
                                   QStringLiteral("Symbol"), QStringLiteral("Side"), QStringLiteral("Qty"),
                                   QStringLiteral("Entry"),  QStringLiteral("Exit"), QStringLiteral("Realized P&L"),
                                   QStringLiteral("Status")};

namespace {

constexpr auto ORDERS_BLURB =
    "Every order placed today by any tool in Velmora \u2014 Live and Forward Testing together, each row tagged with "
    "its tool and its book. The list resets at midnight IST; Analytics keeps the history.";
constexpr auto POSITIONS_BLURB =
    "Today's activity and unexpired positions across every tool, open first. This is the record: exiting or "
    "adjusting a position is done in the tool that opened it, which is where the live price is.";

QString q(const std::string& s) { return QString::fromStdString(s); }

CellContent text_cell(QString text, QString color = QStringLiteral("TEXT"), QString align = QStringLiteral("left"),
                      bool mono = false, bool bold = false, QString tip = {}) {
  CellContent c;
  c.text = std::move(text);
  c.color = std::move(color);
  c.align = std::move(align);
  c.mono = mono;
  c.bold = bold;
  c.tip = std::move(tip);
  return c;
}

CellContent book_cell(const std::string& mode) {
  return mode == "live" ? text_cell(QStringLiteral("LIVE"), QStringLiteral("ROSE"), QStringLiteral("center"))
                        : text_cell(QStringLiteral("FWD"), QStringLiteral("MUTED"), QStringLiteral("center"));
}

CellContent side_cell(const std::string& direction) {
  return text_cell(q(direction).toUpper(), direction == "buy" ? QStringLiteral("EMERALD") : QStringLiteral("ROSE"),
                   QStringLiteral("center"), false, true);
}

std::unique_ptr<engine::Ledger> open_ledger(const BookQuery& query) {
  auto keys = query.account_keys;
  const auto now = query.now;
  auto ledger = std::make_unique<engine::Ledger>(
      query.ledger, [keys] { return std::optional<std::vector<std::string>>(keys); }, [now] { return now; });
  ledger->set_bad_row_handler([](const std::string& id, const std::string& error) {
    VL_WARN("ui", "books: skipped ledger row {}: {}", id, error);
  });
  return ledger;
}

// HH:MM:SS on India's clock of a stored time (India's wall time); its characters 12 to 19
// when it does not read as one.
QString time_of(const std::string& stored) {
  if (base::parse_local_iso(stored)) return wendrel::india_time(stored, QStringLiteral("HH:mm:ss"));
  return q(stored).mid(11, 8);
}

}  // namespace

QString app_label(const std::string& app_id) {
  if (app_id.empty()) return QStringLiteral("--");
  for (const auto& [key, label] : APPS) {
    if (!key.isEmpty() && key.toStdString() == app_id) return label;
  }
  return q(app_id);
}

// ---- parsed documents ----

class BookDocs {
 public:
  template <class T>
  using Ptr = std::shared_ptr<const T>;

  // The records of `docs` in their order; one that does not read is skipped through the ledger's
  // bad-row handler. Records of the previous read whose text is the same are reused.
  template <class T>
  std::vector<Ptr<T>> read(engine::Ledger& ledger, std::vector<engine::Ledger::StoredDoc>& docs) {
    auto& kept = kept_of<T>();
    Kept<T> met;
    met.reserve(docs.size());
    std::vector<Ptr<T>> out;
    out.reserve(docs.size());
    for (auto& d : docs) {
      Ptr<T> record;
      {
        std::lock_guard g(mu_);
        if (auto it = kept.find(d.id); it != kept.end() && it->second.text == d.json) record = it->second.record;
      }
      if (!record) {
        try {
          record = std::make_shared<const T>(read_record<T>(d.json));
        } catch (const std::exception& e) {
          if (!ledger.skip_bad_row(d.id, e.what())) throw;
          continue;
        }
      }
      out.push_back(record);
      met[d.id] = {std::move(d.json), std::move(record)};
    }
    std::lock_guard g(mu_);
    kept = std::move(met);  // what this read did not meet is let go
    return out;
  }

  // An Order Book row is made from its leg's and its order's records alone: one made by the read
  // before from these very records (kept alive here, so the same address is the same record) is
  // reused as it is.
  struct MadeRow {
    Ptr<BookLeg> trade;
    Ptr<BookOrder> order;
    RowContent row;
  };
  using MadeRows = std::unordered_map<std::string, MadeRow>;  // by order id
  MadeRows take_order_rows() {
    std::lock_guard g(mu_);
    return std::move(order_rows_);
  }
  void keep_order_rows(MadeRows rows) {
    std::lock_guard g(mu_);
    order_rows_ = std::move(rows);  // rows this read did not list are let go
  }

 private:
  template <class T>
  struct Entry {
    std::string text;
    Ptr<T> record;
  };
  template <class T>
  using Kept = std::unordered_map<std::string, Entry<T>>;  // by record id
  template <class T>
  Kept<T>& kept_of() {
    if constexpr (std::is_same_v<T, BookLeg>)
      return trades_;
    else
      return orders_;
  }
  template <class T>
  static T read_record(const std::string& json) {
    if constexpr (std::is_same_v<T, BookLeg>)
      return read_book_leg(json);
    else
      return read_book_order(json);
  }

  std::mutex mu_;  // leaf: the maps
  Kept<BookLeg> trades_;
  Kept<BookOrder> orders_;
  MadeRows order_rows_;
};

std::shared_ptr<BookDocs> make_book_docs() { return std::make_shared<BookDocs>(); }

std::vector<RowContent> read_order_rows(const BookQuery& query) {
  BookDocs once;
  return read_order_rows(query, once);
}

std::vector<RowContent> read_order_rows(const BookQuery& query, BookDocs& docs) {
  auto ledger = open_ledger(query);
  const std::string start = engine::ist_day_start(query.now);
  // Today's legs (every working one too) and their orders placed today, newest first.
  engine::Ledger::TradeQuery tq;
  if (!query.app.empty()) tq.app_type = query.app;
  if (!query.mode.empty()) tq.mode = query.mode;
  tq.since = start;
  tq.limit = BOOK_ROW_LIMIT;
  auto trade_docs = ledger->trade_documents(tq);
  const auto trades = docs.read<BookLeg>(*ledger, trade_docs);
  std::vector<std::string> ids;
  ids.reserve(trades.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(trades.size());
  for (std::size_t i = 0; i < trades.size(); ++i) {
    ids.push_back(trades[i]->id);
    index.emplace(trades[i]->id, i);
  }
  auto order_docs = ledger->order_documents(ids);
  const auto orders = docs.read<BookOrder>(*ledger, order_docs);

  struct Placed {
    std::size_t trade;
    std::size_t order;
  };
  std::vector<Placed> placed;
  placed.reserve(orders.size());
  for (std::size_t oi = 0; oi < orders.size(); ++oi) {
    const auto& o = orders[oi];
    const auto it = index.find(o->trade_id);
    if (it == index.end() || o->placed_at.empty() || o->placed_at < start) continue;
    placed.push_back({it->second, oi});
  }
  std::stable_sort(placed.begin(), placed.end(), [&](const Placed& a, const Placed& b) {
    return orders[a.order]->placed_at > orders[b.order]->placed_at;
  });

  auto made_before = docs.take_order_rows();
  BookDocs::MadeRows made;
  made.reserve(placed.size());
  std::vector<RowContent> rows;
  rows.reserve(placed.size());
  for (const auto& [ti, oi] : placed) {
    const auto& trade = trades[ti];
    const auto& order = orders[oi];
    if (auto it = made_before.find(order->id);
        it != made_before.end() && it->second.trade == trade && it->second.order == order) {
      rows.push_back(it->second.row);
      made.insert(made_before.extract(it));
      continue;
    }
    const BookLeg& t = *trade;
    const BookOrder& o = *order;
    const QString symbol = o.symbol == t.symbol ? t.name : q(o.symbol);
    QString purpose = q(o.purpose).replace(QLatin1Char('_'), QLatin1Char(' ')).toUpper();
    const std::int64_t qty = o.filled_qty > 0 ? o.filled_qty : o.quantity;
    const wendrel::Value price = o.avg_price > 0 ? wendrel::Value(o.avg_price)
                                 : o.price > 0   ? wendrel::Value(o.price)
                                                 : std::nullopt;
    rows.push_back(RowContent{
        text_cell(time_of(o.placed_at), QStringLiteral("MUTED"), QStringLiteral("left"), true),
        text_cell(app_label(t.app_type)),
        book_cell(t.mode),
        text_cell(account_label(t.broker, t.client_id, {}), QStringLiteral("MUTED"), QStringLiteral("center"), true),
        text_cell(symbol, QStringLiteral("TEXT"), QStringLiteral("left"), true, false, q(o.symbol)),
        text_cell(purpose, QStringLiteral("MUTED"), QStringLiteral("center")),
        side_cell(o.direction),
        text_cell(wendrel::fmt_int(static_cast<double>(qty)), QStringLiteral("TEXT"), QStringLiteral("right"), true),
        text_cell(wendrel::fmt(price), QStringLiteral("TEXT"), QStringLiteral("right"), true),
        text_cell(q(engine::to_bridge_status(o.status)), QStringLiteral("TEXT"), QStringLiteral("center"), false, true),
        text_cell(o.message.empty() ? QStringLiteral("-") : q(o.message), QStringLiteral("MUTED")),
    });
    made.insert_or_assign(o.id, BookDocs::MadeRow{trade, order, rows.back()});
  }
  docs.keep_order_rows(std::move(made));
  return rows;
}

std::vector<RowContent> read_position_rows(const BookQuery& query) {
  BookDocs once;
  return read_position_rows(query, once);
}

std::vector<RowContent> read_position_rows(const BookQuery& query, BookDocs& docs) {
  auto ledger = open_ledger(query);
  engine::Ledger::TradeQuery tq;
  if (!query.app.empty()) tq.app_type = query.app;
  if (!query.mode.empty()) tq.mode = query.mode;
  // A leg flat by its fills while an order still works ("closing") may yet fill: it stays listed.
  tq.statuses = {"open", "opening", "closing", "closed"};
  tq.since = engine::ist_day_start(query.now);
  tq.limit = BOOK_ROW_LIMIT;
  auto trade_docs = ledger->trade_documents(tq);
  auto trades = docs.read<BookLeg>(*ledger, trade_docs);

  // What still works of each live leg, read for those legs only, and its orders as the rule of a
  // leg's exit reads them (an exit waiting for the broker's answer, whichever press or rule sent it).
  std::map<std::string, std::vector<runtime::WorkingOrder>> working;
  std::map<std::string, std::vector<runtime::OrderPtr>> orders_of;
  std::vector<std::string> live;
  for (const auto& leg : trades)
    if (leg->status == "closing" || leg->open) live.push_back(leg->id);
  if (!live.empty()) {
    auto order_docs = ledger->order_documents(live);
    for (const auto& o : docs.read<BookOrder>(*ledger, order_docs)) {
      if (o->status == "created" || o->status == "sent" || o->status == "open")
        working[o->trade_id].push_back({o->direction, o->purpose, o->quantity - o->filled_qty});
      auto read = std::make_shared<engine::TradeOrder>();
      read->purpose = o->purpose;
      read->status = o->status;
      read->broker_order_id = o->broker_order_id;
      orders_of[o->trade_id].push_back(std::move(read));
    }
  }

  // An unsettled leg whose contract expired before today is gone: the shell settles nothing and
  // invents no close. A leg without a readable expiry stays.
  const std::string today = engine::iso_local_date(query.now);
  std::erase_if(trades, [&](const BookDocs::Ptr<BookLeg>& leg) {
    if (leg->status == "closed") return false;
    if (!QDate::fromString(q(leg->expiry), Qt::ISODate).isValid()) return false;
    return leg->expiry < today;
  });

  struct Keyed {
    bool open;
    std::optional<QDateTime> opened;
    QString symbol;
    const BookLeg* trade;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(trades.size());
  for (const auto& leg : trades) {
    const BookLeg& t = *leg;
    QDateTime opened = QDateTime::fromString(q(t.opened_at), Qt::ISODateWithMs);
    if (!opened.isValid()) opened = QDateTime::fromString(q(t.opened_at), Qt::ISODate);
    // A closing leg is live: it sorts with the open ones.
    keyed.push_back(
        {t.open || t.status == "closing", opened.isValid() ? std::optional(opened) : std::nullopt, t.name, &t});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.open != b.open) return a.open;
    if (a.opened != b.opened) {
      if (!a.opened) return false;  // unreadable counts as the oldest
      if (!b.opened) return true;
      return *a.opened > *b.opened;
    }
    return a.symbol < b.symbol;
  });

  std::vector<RowContent> rows;
  rows.reserve(keyed.size());
  for (const auto& k : keyed) {
    const BookLeg& t = *k.trade;
    const std::int64_t qty = t.open ? t.open_quantity : t.quantity;
    CellContent status = t.open ? text_cell(QStringLiteral("RUNNING"), QStringLiteral("EMERALD"), QStringLiteral("center"))
                                : text_cell(q(t.status).toUpper(), QStringLiteral("MUTED"), QStringLiteral("center"));
    if (t.status == "closing") {
      const auto it = working.find(t.id);
      const std::string works = it == working.end() ? std::string() : runtime::still_working(it->second);
      if (!works.empty()) status = text_cell(q(works), QStringLiteral("AMBER"), QStringLiteral("center"));
    } else if (t.open) {
      // The tools' own rule: waiting, unanswered, refused, kept as a hedge, queued in a square-off.
      engine::Trade leg;
      leg.status = t.status;
      leg.open_quantity = t.open_quantity;
      if (!t.exit_marks.empty()) leg.raw = engine::Json::parse(t.exit_marks);
      const auto it = orders_of.find(t.id);
      const auto exit = runtime::leg_exit(leg, it == orders_of.end() ? std::vector<runtime::OrderPtr>{} : it->second);
      if (exit.state != runtime::ExitState::none)
        status = text_cell(q(exit.status),
                           exit.state == runtime::ExitState::refused ? QStringLiteral("ROSE") : QStringLiteral("AMBER"),
                           QStringLiteral("center"));
    }
    rows.push_back(RowContent{
        text_cell(app_label(t.app_type)),
        book_cell(t.mode),
        text_cell(account_label(t.broker, t.client_id, {}), QStringLiteral("MUTED"), QStringLiteral("center"), true),
        text_cell(k.symbol, QStringLiteral("TEXT"), QStringLiteral("left"), true, false, q(t.symbol)),
        side_cell(t.direction),
        text_cell(wendrel::fmt_int(static_cast<double>(qty)), QStringLiteral("TEXT"), QStringLiteral("right"), true),
        text_cell(wendrel::fmt(t.entry_price), QStringLiteral("TEXT"), QStringLiteral("right"), true),
        text_cell(wendrel::fmt(t.exit_price), QStringLiteral("MUTED"), QStringLiteral("right"), true),
        text_cell(wendrel::fmt(t.realized_pnl, 2),
                  t.realized_pnl >= 0 ? QStringLiteral("EMERALD") : QStringLiteral("ROSE"), QStringLiteral("right"),
                  true, true),
        status,
    });
  }
  return rows;
}

// ---- the page ---------------------------------------------------------------------------------

BookPage::BookPage(shell::AppContext* ctx, const QString& object_name, const QString& title, const QString& blurb,
                   const QStringList& headers, const QString& empty_text, Reader reader, QWidget* parent,
                   engine::Clock clock, LedgerPath ledger_path)
    : Page(ctx, object_name, title, blurb, parent),
      reader_(std::move(reader)),
      clock_(std::move(clock)),
      ledger_path_(ledger_path ? std::move(ledger_path) : LedgerPath([] { return base::ledger_path(); })) {
  auto* filter_row = new QHBoxLayout();
  filter_row->setContentsMargins(0, 0, 0, 0);
  filter_row->setSpacing(8);
  app_box = new kit::ComboBox(view());
  app_box->setObjectName(object_name + QStringLiteral("_app"));
  for (const auto& [key, label] : APPS) app_box->addItem(label, key);
  mode_box = new kit::ComboBox(view());
  mode_box->setObjectName(object_name + QStringLiteral("_mode"));
  for (const auto& [key, label] : MODES) mode_box->addItem(label, key);
  count = new kit::BodyLabel({}, view());
  count->setObjectName(object_name + QStringLiteral("_count"));
  filter_row->addWidget(app_box);
  filter_row->addWidget(mode_box);
  filter_row->addWidget(count);
  filter_row->addStretch(1);
  body()->addLayout(filter_row);

  table = wendrel::make_table(headers, 28);
  table->setParent(view());
  table->setObjectName(object_name + QStringLiteral("_table"));
  body()->addWidget(table, 1);
  empty = new QLabel(empty_text, view());
  empty->setObjectName(object_name + QStringLiteral("_empty"));
  empty->setAlignment(Qt::AlignCenter);
  empty->hide();
  body()->addWidget(empty, 1);

  timer = new QTimer(this);
  timer->setInterval(BOOK_REFRESH_MS);
  connect(timer, &QTimer::timeout, this, &BookPage::refresh);
  connect(app_box, &QComboBox::currentIndexChanged, this, &BookPage::refresh);
  connect(mode_box, &QComboBox::currentIndexChanged, this, &BookPage::refresh);
  // A tool's leg changed: read again now, not at the next turn of the timer, so the page says what
  // the tools say as they say it. A burst reads at most twice (a change during a read reads once more).
  connect(&shell::signal_bus(), &shell::SignalBus::legs_changed, this, [this] {
    if (!shut_down_ && isVisible()) refresh();
  });
  _style();
  refresh();
}

BookPage::~BookPage() = default;

std::pair<QString, QString> BookPage::filters() const {
  return {app_box->currentData().toString(), mode_box->currentData().toString()};
}

void BookPage::refresh() {
  if (in_flight_) {
    pending_ = true;  // one more read with whatever the filters are when this one ends
    return;
  }
  start_read();
}

void BookPage::start_read() {
  pending_ = false;
  BookQuery query;
  try {
    query.ledger = ledger_path_();
  } catch (const std::exception& e) {
    VL_WARN("ui", "{}: no ledger path: {}", objectName().toStdString(), e.what());
    return;
  }
  if (ctx()) {
    const auto keys = ctx()->account_keys();  // afresh: a bootstrap may have changed them
    query.account_keys.assign(keys.begin(), keys.end());
  }
  const auto [app, mode] = filters();
  query.app = app.toStdString();
  query.mode = mode.toStdString();
  query.now = engine::clock_now(clock_);
  ++reads_started_;
  in_flight_ = true;
  const auto asked = filters();
  const auto finish = [this] {
    in_flight_ = false;
    worker_.clear();
    if (pending_ && !shut_down_) start_read();
  };
  // The worker owns what it reads: the query's copies, a ledger of its own and the snapshot it
  // compares with.
  worker_ = shell::run_in_thread(
      this, [reader = reader_, drawn = drawn_](BookQuery q) { return read_reply(reader, q, drawn); },
      [this, asked, finish](Reply reply) {
        if (filters() == asked)
          take_reply(std::move(reply));
        else
          pending_ = true;  // the filters moved on: this reply is stale, read again
        finish();
      },
      [this, finish](const QString& error) {
        VL_WARN("ui", "{}: read failed: {}", objectName().toStdString(), error.toStdString());
        finish();
      },
      std::move(query));
}

BookPage::Reply BookPage::read_reply(const Reader& reader, const BookQuery& query, Drawn drawn) {
  Reply reply;
  reply.rows = reader(query);
  reply.unchanged = drawn && *drawn == reply.rows;
  // The screen keeps its own rows: these are freed here rather than on the GUI thread.
  if (reply.unchanged) reply.rows.clear();
  reply.compared = std::move(drawn);
  return reply;
}

void BookPage::take_reply(Reply reply) {
  if (reply.unchanged && reply.compared) {
    // Still the snapshot the worker compared with: the table shows these very rows.
    if (reply.compared == drawn_ && table->rowCount() == static_cast<int>(drawn_->size())) {
      last_rewritten_ = 0;
      return;
    }
    draw(*reply.compared);  // the screen moved on meanwhile (a restyle): the rows read are the snapshot's
    return;
  }
  draw(reply.rows);
}

void BookPage::draw(const std::vector<RowContent>& rows) {
  const bool none = rows.empty();
  empty->setVisible(none);
  table->setVisible(!none);
  count->setText(none ? QString() : QStringLiteral("%1 row(s) today").arg(rows.size()));
  const theme::ShellPalette shell;  // a shell page's rows, whatever theme a tool switched to
  last_rewritten_ = wendrel::apply_rows(table, shown_, rows);
  // A new snapshot only when the rows changed (rewritten, or only fewer of them).
  if (last_rewritten_ > 0 || !drawn_ || drawn_->size() != shown_.size())
    drawn_ = std::make_shared<const std::vector<RowContent>>(shown_);
}

void BookPage::on_show() { refresh(); }

void BookPage::shutdown() {
  shut_down_ = true;
  pending_ = false;
  timer->stop();
}

void BookPage::showEvent(QShowEvent* event) {
  Page::showEvent(event);
  if (shut_down_) return;
  timer->start();
  on_show();
}

void BookPage::hideEvent(QHideEvent* event) {
  Page::hideEvent(event);
  timer->stop();
}

void BookPage::_style() {
  const theme::ShellPalette shell;
  empty->setStyleSheet(QStringLiteral("color: %1; font-size: 12px; background: transparent;").arg(theme::MUTED));
  wendrel::style_table(table, table->property("headerPx").isValid() ? table->property("headerPx").toInt() : 10);
  // Theme colours are resolved when a row is drawn: draw every row again, from what the table shows.
  const std::vector<wendrel::RowContent> rows = std::move(shown_);
  shown_.clear();
  if (!rows.empty()) last_rewritten_ = wendrel::apply_rows(table, shown_, rows);
  if (drawn_) drawn_ = std::make_shared<const std::vector<RowContent>>(shown_);  // none until a first drawing
}

OrdersPage::OrdersPage(shell::AppContext* ctx, QWidget* parent, engine::Clock clock, LedgerPath ledger_path)
    : BookPage(
          ctx, QStringLiteral("orders"), QStringLiteral("Order Book"), QString::fromUtf8(ORDERS_BLURB), ORDER_HEADERS,
          QStringLiteral("No orders today. Orders placed by any tool appear here."),
          [docs = make_book_docs()](const BookQuery& query) { return read_order_rows(query, *docs); }, parent,
          std::move(clock), std::move(ledger_path)) {}

PositionsPage::PositionsPage(shell::AppContext* ctx, QWidget* parent, engine::Clock clock, LedgerPath ledger_path)
    : BookPage(
          ctx, QStringLiteral("positions"), QStringLiteral("Position Book"), QString::fromUtf8(POSITIONS_BLURB),
          POSITION_HEADERS, QStringLiteral("No positions today."),
          [docs = make_book_docs()](const BookQuery& query) { return read_position_rows(query, *docs); }, parent,
          std::move(clock), std::move(ledger_path)) {}

void register_book_pages() {
  register_page(QStringLiteral("orders"),
                [](shell::AppContext* ctx, QWidget* parent) -> Page* { return new OrdersPage(ctx, parent); });
  register_page(QStringLiteral("positions"),
                [](shell::AppContext* ctx, QWidget* parent) -> Page* { return new PositionsPage(ctx, parent); });
  register_page(QStringLiteral("analytics"),
                [](shell::AppContext* ctx, QWidget* parent) -> Page* { return new AnalyticsPage(ctx, parent); });
}

}  // namespace velmora::ui
