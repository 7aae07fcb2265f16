// The shell's book pages and Analytics page on a real ledger file. A busy day of 1,000 legs and
// 3,000 orders: each book page's worker read (the page's own, keeping its parsed documents from the
// read before, and a first read parsing every one), and the GUI-thread part of a refresh with nothing
// changed and with every row changed; one shell analytics summary (both tools rolled up, then the
// window read) over 90 days of 20,000 closed legs.
// Run offscreen: QT_QPA_PLATFORM=offscreen build-bench/bin/bench_shell_books

#include "analytics/store.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "fakes/ledger_seed.h"
#include "ui/pages/analytics_page.h"
#include "ui/pages/book_pages.h"
#include "ui/theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

using namespace velmora;
using engine::Trade;
using engine::TradeOrder;
namespace fs = std::filesystem;

namespace {

const std::array<std::string, 3> ACCOUNTS = {"Dhan:1100223344", "Dhan:1100223355", "Zerodha:AB1234"};
const std::array<std::string, 4> SYMBOLS = {"NIFTY26D1824000CE", "NIFTY26D1824000PE", "BANKNIFTY26D2451000CE",
                                            "CRUDEOIL27JAN6500CE"};
constexpr const char* TODAY = "2026-12-14";

engine::TimePoint local_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}
const engine::TimePoint NOW = local_time(2026, 12, 14, 15, 0);

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Leg i on `day`: both tools and books, three accounts, four symbols; a third of them still open.
Trade leg(int i, const std::string& day, bool may_be_open) {
  Trade t;
  t.id = "leg-" + std::to_string(i);
  t.app_type = i % 2 ? "pintrel" : "wendrel";
  t.account_key = ACCOUNTS[i % 3];
  t.broker = t.account_key.substr(0, t.account_key.find(':'));
  t.client_id = t.account_key.substr(t.account_key.find(':') + 1);
  t.mode = (i / 2) % 2 ? "live" : "paper";
  t.symbol = SYMBOLS[i % 4];
  t.exchange = "NFO";
  t.token = "43512";
  t.direction = i % 3 ? "buy" : "sell";
  t.quantity = 150;
  t.product_type = i % 5 ? "MIS" : "NRML";
  const bool open = may_be_open && i % 3 == 0;
  t.status = open ? "open" : "closed";
  t.open_quantity = open ? 150 : 0;
  t.entry_price = 101.35;
  const int minute = i % (6 * 60);
  t.opened_at = day + "T" + two(9 + minute / 60) + ":" + two(minute % 60) + ":11.123";
  if (!open) {
    t.exit_price = 95.0 + (i % 17);
    t.realized_pnl = (*t.exit_price - *t.entry_price) * 150 * (t.direction == "buy" ? 1 : -1);
    t.closed_at = day + "T" + two(9 + minute / 60) + ":" + two(minute % 60) + ":59.456";
    t.last_exit_reason = "target";
  }
  t.raw = engine::Json::parse(R"({"underlying":"NIFTY","expiry":"2026-12-18","strike":24000,"option_type":"CE"})");
  return t;
}

TradeOrder order_of(const Trade& t, int n) {
  TradeOrder o;
  o.id = t.id + "-o" + std::to_string(n);
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "B" + o.id;
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = n == 0 ? t.direction : (t.direction == "buy" ? "sell" : "buy");
  o.quantity = n == 0 ? 150 : 75;
  o.order_type = n == 2 ? "LIMIT" : "MARKET";
  o.product_type = t.product_type;
  o.purpose = n == 0 ? "entry" : n == 1 ? "partial_exit" : "stop_loss";
  o.status = n == 2 && t.status == "open" ? "open" : "complete";
  o.filled_qty = o.status == "complete" ? o.quantity : 0;
  o.avg_price = o.filled_qty ? 100.0 + n : 0.0;
  o.price = 90.0;
  o.placed_at = t.opened_at;
  return o;
}

struct BenchLedger {
  fs::path dir = fs::temp_directory_path() / ("bench_shell_books_" + engine::new_id());
  std::unique_ptr<engine::Ledger> ledger;

  BenchLedger() {
    fs::create_directories(dir);
    ledger = std::make_unique<engine::Ledger>(file());
  }
  ~BenchLedger() {
    ledger.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path file() const { return dir / "velmora.db"; }
  template <typename Fill>
  void fill(Fill&& f) {
    std::lock_guard lock(ledger->write_lock());
    SQLite::Transaction tx(ledger->conn());
    f(*ledger);
    tx.commit();
  }
};

// The busy day: 1,000 legs of today, three orders each.
BenchLedger& busy_day() {
  static BenchLedger b;
  static bool filled = false;
  if (!filled) {
    b.fill([](engine::Ledger& l) {
      for (int i = 0; i < 1000; ++i) {
        const Trade t = leg(i, TODAY, true);
        l.save_trade(seed_key(), t);
        for (int n = 0; n < 3; ++n) l.save_order(seed_key(), order_of(t, n));
      }
    });
    filled = true;
  }
  return b;
}

ui::BookQuery query_of(const fs::path& file) {
  ui::BookQuery q;
  q.ledger = file;
  q.account_keys.assign(ACCOUNTS.begin(), ACCOUNTS.end());
  q.now = NOW;
  return q;
}

// A worker's whole part: the read, then the comparison with the rows on screen (unchanged here).
void worker_bench(benchmark::State& state, ui::BookPage::Reader reader) {
  const auto q = query_of(busy_day().file());
  const auto drawn = std::make_shared<const std::vector<ui::wendrel::RowContent>>(reader(q));
  std::size_t rows = 0;
  bool unchanged = false;
  for (auto _ : state) {
    auto reply = ui::BookPage::read_reply(reader, q, drawn);
    rows = reply.unchanged ? drawn->size() : reply.rows.size();
    unchanged = reply.unchanged;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["unchanged"] = unchanged;
}

// One read on its own, every document parsed (a page's first read).
std::vector<ui::wendrel::RowContent> order_rows_once(const ui::BookQuery& q) { return ui::read_order_rows(q); }
std::vector<ui::wendrel::RowContent> position_rows_once(const ui::BookQuery& q) { return ui::read_position_rows(q); }

// The page's reads: its parsed documents kept from the read before (the first read is made before
// the timing starts).
ui::BookPage::Reader page_reader(std::vector<ui::wendrel::RowContent> (*read)(const ui::BookQuery&, ui::BookDocs&)) {
  return [docs = ui::make_book_docs(), read](const ui::BookQuery& q) { return read(q, *docs); };
}

void BM_OrdersWorkerRead(benchmark::State& state) { worker_bench(state, page_reader(&ui::read_order_rows)); }
BENCHMARK(BM_OrdersWorkerRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_OrdersWorkerFirstRead(benchmark::State& state) { worker_bench(state, &order_rows_once); }
BENCHMARK(BM_OrdersWorkerFirstRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PositionsWorkerRead(benchmark::State& state) { worker_bench(state, page_reader(&ui::read_position_rows)); }
BENCHMARK(BM_PositionsWorkerRead)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PositionsWorkerFirstRead(benchmark::State& state) { worker_bench(state, &position_rows_once); }
BENCHMARK(BM_PositionsWorkerFirstRead)->Unit(benchmark::kMillisecond)->Iterations(10);

// Every row differs from the last drawing's: each Remarks/Status cell gets a new text.
std::vector<ui::wendrel::RowContent> changed(std::vector<ui::wendrel::RowContent> rows, int salt) {
  for (auto& row : rows) row.back().text += QString::number(salt);
  return rows;
}

template <class PageT>
void draw_bench(benchmark::State& state, bool every_row_changed,
                std::vector<ui::wendrel::RowContent> (*reader)(const ui::BookQuery&), bool idle_only = false) {
  const fs::path file = busy_day().file();
  PageT page(
      nullptr, nullptr, [] { return NOW; }, [file] { return file; });
  page.resize(1400, 900);
  page.shutdown();  // no timer and no further reads: only the drawing is timed
  QElapsedTimer waited;
  waited.start();
  while (page.reading() && waited.elapsed() < 30000) {
    QCoreApplication::processEvents();
    QThread::msleep(1);
  }
  const auto q = query_of(file);
  // Two row sets that differ in every row, so each drawing rewrites all of them.
  const auto rows = reader(q);
  const std::array<std::vector<ui::wendrel::RowContent>, 2> sets{changed(rows, 0), changed(rows, 1)};
  page.draw(every_row_changed ? sets[1] : rows);
  int salt = 0;
  for (auto _ : state) {
    // What the worker hands over is made outside the timing; the GUI thread's part is timed.
    state.PauseTiming();
    ui::BookPage::Reply reply;
    if (every_row_changed) {
      reply.rows = sets[++salt % 2];
    } else {
      reply = ui::BookPage::read_reply([&rows](const ui::BookQuery&) { return rows; }, q, page.drawn());
    }
    state.ResumeTiming();
    if (!idle_only) page.take_reply(std::move(reply));
    // A changed refresh posts the table's relayout: that pass is part of its cost. An unchanged one
    // posts nothing, so the loop's own idle pass (BM_OrdersIdleEventPass) is left out of its figure.
    if (every_row_changed || idle_only) {
      QCoreApplication::processEvents();
    } else {
      state.PauseTiming();
      QCoreApplication::processEvents();
      state.ResumeTiming();
    }
  }
  state.counters["rewritten"] = page.last_rewritten();
}

void BM_OrdersDrawUnchanged(benchmark::State& s) { draw_bench<ui::OrdersPage>(s, false, &order_rows_once); }
void BM_OrdersDrawAllChanged(benchmark::State& s) { draw_bench<ui::OrdersPage>(s, true, &order_rows_once); }
void BM_PositionsDrawUnchanged(benchmark::State& s) {
  draw_bench<ui::PositionsPage>(s, false, &position_rows_once);
}
void BM_PositionsDrawAllChanged(benchmark::State& s) {
  draw_bench<ui::PositionsPage>(s, true, &position_rows_once);
}
// The same pass of the event loop with no refresh at all: what an unchanged refresh adds is the
// difference.
void BM_OrdersIdleEventPass(benchmark::State& s) { draw_bench<ui::OrdersPage>(s, false, &order_rows_once, true); }
BENCHMARK(BM_OrdersIdleEventPass)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_OrdersDrawUnchanged)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_OrdersDrawAllChanged)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PositionsDrawUnchanged)->Unit(benchmark::kMicrosecond)->Iterations(50);
BENCHMARK(BM_PositionsDrawAllChanged)->Unit(benchmark::kMillisecond)->Iterations(10);

// One summary as the shell's page asks it on its worker: both tools rolled up, then the 90 days read.
void BM_ShellAnalyticsSummary90Days20k(benchmark::State& state) {
  BenchLedger b;
  b.fill([](engine::Ledger& l) {
    for (int i = 0; i < 20'000; ++i) l.save_trade(seed_key(), leg(i, analytics::shift_day(TODAY, -(i % 90)), false));
  });
  const fs::path file = b.file();
  ui::ShellAnalyticsSource source([file] { return file; },
                                  [] { return std::vector<std::string>(ACCOUNTS.begin(), ACCOUNTS.end()); },
                                  [] { return NOW; });
  source.before_read();
  ui::wendrel::AnalyticsQuery q;
  q.start = analytics::shift_day(TODAY, -89);
  q.end = TODAY;
  std::int64_t trades = 0;
  for (auto _ : state) trades = source.analytics_summary(q).metrics.total_trades;
  state.counters["trades"] = static_cast<double>(trades);
}
BENCHMARK(BM_ShellAnalyticsSummary90Days20k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  ui::theme::apply_theme(ui::theme::SHELL_MODE);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
