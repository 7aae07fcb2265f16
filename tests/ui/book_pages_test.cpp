/*
 * Drives the Order Book and Position Book pages against a real ledger file, and checks the record
 * readers beneath them. The fixture saves legs and orders through engine::Ledger, builds a page
 * with a fixed clock and a path callback, waits for its read to finish and then compares cell
 * texts and colours. Some tests call read_order_rows and read_position_rows directly, and the last
 * one needs no page or ledger at all: it sets the quick record reader against the engine's full
 * parse. The theme is shared state, so tests that switch it put the shell's back at the end.
 */
#include "ui/pages/book_pages.h"
#include "contrast.h"
#include "data_dir_fixture.h"
#include "engine/ledger.h"
#include "engine/ledger_commits.h"
#include "engine/model.h"
#include "machine_zone.h"
#include "runtime/tool_rows.h"
#include "shell/app_context.h"
#include "shell/signal_bus.h"
#include "ui/kit/widgets.h"
#include "ui/pages/book_records.h"
#include "ui/theme.h"
#include "ui/wendrel/common.h"

#include <QLabel>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "fakes/ledger_seed.h"
#include "qt_wait.h"

using namespace velmora;
using namespace velmora::ui;
using engine::Trade;
using engine::TradeOrder;

namespace {

// Turns a wall-clock time into a time point by the machine's zone at the moment of the call, so
// any zone change must be in place first. std::tm counts years from 1900 and months from 0: 2026
// and 12 become 126 and 11.
engine::TimePoint local_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi;
  // -1 leaves it to mktime to work out whether daylight saving holds on that date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// A cell without an item gives an empty string, so the list has one text per column and an index
// into it is the column number.
QStringList row_texts(const QTableWidget* t, int r) {
  QStringList out;
  for (int c = 0; c < t->columnCount(); ++c) out << (t->item(r, c) ? t->item(r, c)->text() : QString());
  return out;
}

// The row whose column `col` reads `text`; -1 when none.
int find_row(const QTableWidget* t, int col, const QString& text) {
  for (int r = 0; r < t->rowCount(); ++r)
    if (t->item(r, col) && t->item(r, col)->text() == text) return r;
  return -1;
}

// Signs in two accounts, Dhan:C1 and Zerodha:Z9, and opens a ledger on the same file the pages
// read. Rows saved under any other account key must stay off the pages. The zone member is built
// before SetUp runs, so the times made in a test body already use it.
class BooksTest : public DataDirTest {
 protected:
  // The stored stamps below are India's wall times on this zone; a test may set another.
  velmora::test::MachineZone india_{velmora::test::INDIA_ZONE};

  // The base set-up has to run first, because db_ is built from its dir_. The theme is applied
  // before a test builds any page, so its cells start from the shell's colours.
  void SetUp() override {
    DataDirTest::SetUp();
    theme::apply_theme(theme::SHELL_MODE);
    platform_api::LoginResult login;
    for (auto [broker, client] : {std::pair{"Dhan", "C1"}, std::pair{"Zerodha", "Z9"}}) {
      platform_api::BrokerAccount a;
      a.broker = broker;
      a.client_id = client;
      login.broker_accounts.push_back(a);
    }
    ctx_ = shell::AppContext::create(std::move(login));
    db_ = dir_.filePath("velmora.db").toStdString();
    ledger_ = std::make_unique<engine::Ledger>(db_);
  }

  // Builds an unsaved leg of one fixed option contract; the caller changes fields and then calls
  // save_trade. The account key is split at its first colon, so "Dhan:C1" gives broker "Dhan" and
  // client "C1".
  Trade leg(const std::string& id, const std::string& app, const std::string& account, const std::string& mode,
            const std::string& status, const std::string& opened, std::int64_t qty = 75) {
    Trade t;
    t.id = id;
    t.app_type = app;
    t.account_key = account;
    t.broker = account.substr(0, account.find(':'));
    t.client_id = account.substr(account.find(':') + 1);
    t.mode = mode;
    t.symbol = "NIFTY26D1824000CE";
    t.exchange = "NFO";
    t.token = "1";
    t.direction = "buy";
    t.quantity = qty;
    // Only the status "open" carries a quantity here. Legs made as "opening", "closing" or
    // "closed" start flat at 0, which the test of a flat leg with a working entry relies on.
    t.open_quantity = status == "open" ? qty : 0;
    t.product_type = "MIS";
    t.status = status;
    t.entry_price = 101.5;
    t.opened_at = opened;
    // The shown name is put together from these attributes, giving "NIFTY 18 Dec 24000 CE". Tests
    // move a leg's last day by overwriting the expiry.
    t.raw = {{"underlying", "NIFTY"}, {"option_type", "CE"}, {"strike", 24000}, {"expiry", "2026-12-18"}};
    return t;
  }

  // Builds an unsaved order that takes its account, symbol, direction and quantity from the leg.
  // An exit therefore has to turn the direction round itself, and an order for part of the leg has
  // to set its own quantity. Each order gets a broker order id, "B-o1" for "o1"; a test that wants
  // none must clear it.
  TradeOrder order(const std::string& id, const Trade& t, const std::string& purpose, const std::string& status,
                   const std::string& placed, std::int64_t filled, double avg, double price = 0) {
    TradeOrder o;
    o.id = id;
    o.trade_id = t.id;
    o.account_key = t.account_key;
    o.broker_order_id = "B-" + id;
    o.symbol = t.symbol;
    o.direction = t.direction;
    o.quantity = t.quantity;
    o.order_type = "LIMIT";
    o.product_type = t.product_type;
    o.purpose = purpose;
    o.status = status;
    o.filled_qty = filled;
    o.avg_price = avg;
    o.price = price;
    o.placed_at = placed;
    return o;
  }

  // A busy morning of both tools and books, another user's account and a damaged row.
  void seed() {
    // The plain case: 75 held live and an entry filled for the same 75, so this leg shows in both
    // books.
    auto t1 = leg("t1", "wendrel", "Dhan:C1", "live", "open", "2026-12-14T09:30:00.100");
    ledger_->save_trade(seed_key(), t1);
    ledger_->save_order(seed_key(), order("o1", t1, "entry", "complete", "2026-12-14T09:30:00.123", 75, 101.5));

    // A paper leg sold at 101.5 and bought back at 91.5: 10 points on 50 units make the 500 of
    // realized profit.
    auto t2 = leg("t2", "pintrel", "Zerodha:Z9", "paper", "closed", "2026-12-14T10:00:00.000", 50);
    t2.direction = "sell";
    t2.exit_price = 91.5;
    t2.realized_pnl = 500;
    t2.closed_at = "2026-12-14T10:30:00.000";
    ledger_->save_trade(seed_key(), t2);
    ledger_->save_order(seed_key(), order("o2a", t2, "entry", "complete", "2026-12-14T10:00:00.500", 50, 101.5));
    // This order's symbol differs from its leg's, so the Order Book must show the order's own
    // symbol and not the name built from the leg's attributes.
    auto exit = order("o2b", t2, "partial_exit", "complete", "2026-12-14T10:30:00.000", 50, 91.5);
    exit.symbol = "NIFTY26D1824000CE-ALT";  // the broker's own name for the exit
    exit.message = "Target hit";
    exit.direction = "buy";
    ledger_->save_order(seed_key(), exit);

    // Dhan:SOMEONE is not among the login's accounts. The broker matches one that is, so a filter
    // on the broker alone would let this leg and its order through.
    auto other = leg("t3", "wendrel", "Dhan:SOMEONE", "live", "open", "2026-12-14T09:45:00.000");
    ledger_->save_trade(seed_key(), other);
    ledger_->save_order(seed_key(), order("o3", other, "entry", "complete", "2026-12-14T09:45:00.000", 75, 100));

    // Still marked open, but its expiry of 13 December lies before the pages' clock of the 14th,
    // so the Position Book leaves it out.
    auto expired = leg("t4", "wendrel", "Dhan:C1", "live", "open", "2026-12-11T09:30:00.000");
    expired.raw["expiry"] = "2026-12-13";
    ledger_->save_trade(seed_key(), expired);

    // Opened on the same day as t4 but expiring on the 31st, so it must still be listed on the
    // 14th.
    auto nrml = leg("t5", "wendrel", "Dhan:C1", "paper", "open", "2026-12-11T09:20:00.000", 150);
    nrml.product_type = "NRML";
    nrml.raw["expiry"] = "2026-12-31";
    ledger_->save_trade(seed_key(), nrml);

    // The verification mark keeps this leg from counting as running although its status is "open".
    // It has no order, so live Pintrel has nothing to show on the Order Book.
    auto pending = leg("t6", "pintrel", "Dhan:C1", "live", "open", "2026-12-14T10:15:00.000", 25);
    pending.raw["position_verification"] = true;
    ledger_->save_trade(seed_key(), pending);

    // Nothing is filled yet, so the Order Book has to fall back on what was asked: 25 at 99.95.
    auto opening = leg("t7", "wendrel", "Zerodha:Z9", "live", "opening", "2026-12-14T10:45:00.000", 25);
    opening.open_quantity = 0;
    ledger_->save_trade(seed_key(), opening);
    ledger_->save_order(seed_key(), order("o7", opening, "entry", "sent", "2026-12-14T10:45:00.250", 0, 0, 99.95));

    auto unreadable = leg("t8", "wendrel", "Dhan:C1", "live", "open", "2026-12-14T10:50:00.000");
    ledger_->save_trade(seed_key(), unreadable);
    // The row is saved whole and its document then broken through a second connection. The row is
    // still found under its id, but its text can no longer be parsed.
    SQLite::Database db(db_, SQLite::OPEN_READWRITE);
    db.exec("UPDATE trades SET json = '{damaged' WHERE id = 't8'");
  }

  // Builds a page whose clock stands at 11:00 on 14 December 2026 and returns it once its first
  // read is in. Construction alone must start that read, as nothing here calls show or refresh.
  // Without a path of its own the page reads db_, held as a copy in the callback.
  template <class PageT>
  std::unique_ptr<PageT> page(BookPage::LedgerPath path = {}) {
    if (!path) path = [db = db_] { return std::filesystem::path(db); };
    auto p = std::make_unique<PageT>(
        ctx_.get(), nullptr, [] { return local_time(2026, 12, 14, 11, 0); }, path);
    EXPECT_TRUE(QTest::qWaitFor([&] { return p->reads_started() >= 1 && !p->reading(); }, 5000));
    QCoreApplication::processEvents();
    return p;
  }

  // Asks for a read and waits until it is over. The count is taken before the request, because an
  // idle page also reports that it is not reading; only a higher count proves that a new read ran.
  void wait_read(BookPage* p) {
    const int before = p->reads_started();
    p->refresh();
    VL_TRY_VERIFY(p->reads_started() > before && !p->reading());
    QCoreApplication::processEvents();
  }

  std::shared_ptr<shell::AppContext> ctx_;
  std::string db_;
  std::unique_ptr<engine::Ledger> ledger_;
};

}  // namespace

TEST_F(BooksTest, OrderBookListsTodaysOrdersOfTheUsersAccounts) {
  seed();
  auto p = page<OrdersPage>();
  QTableWidget* t = p->table;
  EXPECT_EQ(p->objectName(), "orders");
  EXPECT_EQ(p->title_label()->text(), "Order Book");
  // Of the five saved orders o7, o2b, o2a and o1 remain, in that order from the top.
  ASSERT_EQ(t->rowCount(), 4) << "another user's order and the damaged leg stay out";
  EXPECT_EQ(p->count->text(), "4 row(s) today");
  EXPECT_TRUE(p->empty->isHidden());

  // Newest placement first; an unfilled order shows what was asked, a filled one what was done.
  EXPECT_EQ(row_texts(t, 0), (QStringList{"10:45:00", "Wendrel", "LIVE", "Zerodha Z9", "NIFTY 18 Dec 24000 CE", "ENTRY", "BUY",
                                          "25", "99.95", "SENT", "-"}));
  EXPECT_EQ(row_texts(t, 1), (QStringList{"10:30:00", "Pintrel", "FWD", "Zerodha Z9", "NIFTY26D1824000CE-ALT", "PARTIAL EXIT",
                                          "BUY", "50", "91.50", "COMPLETE", "Target hit"}));
  EXPECT_EQ(t->item(1, 4)->toolTip(), "NIFTY26D1824000CE-ALT");
  EXPECT_EQ(row_texts(t, 3)[0], "09:30:00");
  EXPECT_EQ(row_texts(t, 3)[7], "75");
  // The mode cell is coloured by book, rose for live and muted for paper, while a buy is emerald
  // in either.
  EXPECT_EQ(t->item(0, 2)->foreground().color(), QColor(wendrel::ROSE));
  EXPECT_EQ(t->item(1, 2)->foreground().color(), QColor(theme::MUTED));
  EXPECT_EQ(t->item(0, 6)->foreground().color(), QColor(wendrel::EMERALD));

  // Pintrel, live only: nothing of the paper book.
  p->app_box->setCurrentIndex(2);
  // The one live Pintrel leg, t6, has no order and both orders of t2 are paper, so this pair of
  // filters leaves nothing. The table then gives way to the empty label and the count is cleared.
  p->mode_box->setCurrentIndex(1);
  VL_TRY_VERIFY(!p->reading() && p->table->isHidden());
  EXPECT_FALSE(p->empty->isHidden());
  EXPECT_EQ(p->count->text(), "");
  p->mode_box->setCurrentIndex(2);
  // Index 2 is the paper book, which brings back o2a and o2b.
  VL_TRY_VERIFY(p->table->rowCount() == 2);
  EXPECT_EQ(find_row(p->table, 1, "Wendrel"), -1);
}

TEST_F(BooksTest, EmptyOrderBookSaysSo) {
  // Nothing is seeded, so the first read succeeds with no rows. The page must show its message and
  // not a bare table or a count of 0.
  auto p = page<OrdersPage>();
  EXPECT_FALSE(p->empty->isHidden());
  EXPECT_TRUE(p->table->isHidden());
  EXPECT_EQ(p->empty->text(), "No orders today. Orders placed by any tool appear here.");
  EXPECT_EQ(p->count->text(), "");
}

TEST_F(BooksTest, PositionBookHidesExpiredLegsAndPutsRunningFirst) {
  seed();
  // The read itself, off any page: the damaged leg is skipped, not fatal.
  const BookQuery direct{db_, {"Dhan:C1", "Zerodha:Z9"}, "", "", local_time(2026, 12, 14, 11, 0)};
  // The two empty strings in the query leave tool and mode unfiltered. The five rows are t1, t2,
  // t5, t6 and t7.
  EXPECT_EQ(read_position_rows(direct).size(), 5u);
  auto p = page<PositionsPage>();
  QTableWidget* t = p->table;
  EXPECT_EQ(p->title_label()->text(), "Position Book");
  ASSERT_EQ(t->rowCount(), 5);  // t1, t5 running; t7, t6, t2 not; t3 another user's, t4 expired, t8 damaged
  // Running legs first, newest opening first.
  EXPECT_EQ(row_texts(t, 0), (QStringList{"Wendrel", "LIVE", "Dhan C1", "NIFTY 18 Dec 24000 CE", "BUY", "75", "101.50", "--",
                                          "0.00", "RUNNING"}));
  // t5 was opened on the 11th, before all the legs below it, yet stands second because running
  // legs come ahead of the rest.
  EXPECT_EQ(row_texts(t, 1)[1], "FWD");
  EXPECT_EQ(row_texts(t, 1)[5], "150");  // the NRML leg opened three days ago
  EXPECT_EQ(t->item(0, 9)->foreground().color(), QColor(wendrel::EMERALD));
  // Then the rest, newest opening first: opening, the leg awaiting its check, the closed one.
  EXPECT_EQ(row_texts(t, 2)[9], "OPENING");
  // t6 carries the verification mark, so it reads OPEN in the muted colour and not RUNNING in
  // emerald.
  EXPECT_EQ(row_texts(t, 3)[9], "OPEN");
  EXPECT_EQ(row_texts(t, 3)[5], "25");
  EXPECT_EQ(t->item(3, 9)->foreground().color(), QColor(theme::MUTED));
  EXPECT_EQ(row_texts(t, 4), (QStringList{"Pintrel", "FWD", "Zerodha Z9", "NIFTY 18 Dec 24000 CE", "SELL", "50", "101.50",
                                          "91.50", "500.00", "CLOSED"}));
  // The cell shows the built name, so the tooltip is where the broker's symbol can be read.
  EXPECT_EQ(t->item(4, 3)->toolTip(), "NIFTY26D1824000CE");
}

// A leg flat by its fills while the rest of its entry still works may yet fill: the Position Book
// keeps it among the running legs and names what works.
TEST_F(BooksTest, PositionBookKeepsALegFlatWhileItsEntryRestStillWorks) {
  // The entry asked for 75 and has 50 filled, and the exit sold those 50. That leaves 50 - 50 = 0
  // held and 75 - 50 = 25 still working, hence "BUY 25 ENTRY" in the status. The status "closing"
  // gives the leg an open quantity of 0.
  auto flat = leg("f1", "pintrel", "Dhan:C1", "live", "closing", "2026-12-14T09:00:00.000");
  ledger_->save_trade(seed_key(), flat);
  ledger_->save_order(seed_key(), order("f1a", flat, "entry", "open", "2026-12-14T09:00:00.100", 50, 101.5));
  auto out = order("f1b", flat, "exit", "complete", "2026-12-14T09:10:00.000", 50, 103);
  out.direction = "sell";
  // order() copied the leg's 75. With 50 asked and 50 filled the exit has nothing left to work, so
  // only the entry's rest is named.
  out.quantity = 50;
  ledger_->save_order(seed_key(), out);
  // Opened an hour after f1, so by opening time alone it would head the table.
  auto done = leg("f2", "pintrel", "Dhan:C1", "live", "closed", "2026-12-14T10:00:00.000");
  ledger_->save_trade(seed_key(), done);

  auto p = page<PositionsPage>();
  QTableWidget* t = p->table;
  ASSERT_EQ(t->rowCount(), 2);
  // Opened before the closed leg, yet first: it is live.
  EXPECT_EQ(row_texts(t, 0)[9], "FLAT, STILL WORKING: BUY 25 ENTRY");
  EXPECT_EQ(t->item(0, 9)->foreground().color(), QColor(wendrel::AMBER_TXT));
  EXPECT_EQ(row_texts(t, 1)[9], "CLOSED");
}

// A running leg whose exit waits for the broker's answer says so, whichever press or rule sent it:
// saved before its call, or sent with no broker order id yet. Once the broker's id is in, or for an
// order that is no exit, the leg reads as running.
TEST_F(BooksTest, PositionBookNamesARunningLegsExitWaitingForTheBroker) {
  struct Case {
    const char* leg;
    const char* purpose;
    const char* status;
    bool answered;  // the broker's order id is in
    const char* shown;
  };
  // w1 and w2 are exits without a broker id and must read as waiting. The others each lack one
  // condition: w3 has its id, w4 is a stop loss and not an exit, and w5 was rejected, so no answer
  // is awaited even though it has no id.
  const std::vector<Case> cases = {
      {"w1", "exit", "created", false, runtime::EXIT_WAITING_STATUS},
      {"w2", "partial_exit", "sent", false, runtime::EXIT_WAITING_STATUS},
      {"w3", "exit", "sent", true, "RUNNING"},
      {"w4", "stop_loss", "created", false, "RUNNING"},
      {"w5", "exit", "rejected", false, "RUNNING"},
  };
  int minute = 0;
  for (const auto& c : cases) {
    // Starting at minute 10 keeps the minutes at two digits. The legs open from 09:10 to 09:14,
    // one minute apart, which fixes their order in the table.
    const std::string opened = "2026-12-14T09:" + std::to_string(10 + minute++) + ":00.000";
    auto t = leg(c.leg, "pintrel", "Dhan:C1", "live", "open", opened);
    ledger_->save_trade(seed_key(), t);
    ledger_->save_order(seed_key(), order(std::string(c.leg) + "e", t, "entry", "complete", t.opened_at, 75, 101.5));
    auto out = order(std::string(c.leg) + "x", t, c.purpose, c.status, "2026-12-14T10:00:00.000", 0, 0);
    out.direction = "sell";
    // order() gives each order a broker id, so one that has not been answered must drop it.
    if (!c.answered) out.broker_order_id.reset();
    ledger_->save_order(seed_key(), out);
  }
  auto p = page<PositionsPage>();
  QTableWidget* t = p->table;
  ASSERT_EQ(t->rowCount(), static_cast<int>(cases.size()));
  // Newest opening first: the last case heads the table.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // With five cases, w1 at index 0 sits in row 4 and w5 in row 0.
    const int row = static_cast<int>(cases.size() - 1 - i);
    EXPECT_EQ(row_texts(t, row)[9].toStdString(), std::string(cases[i].shown)) << cases[i].leg;
    const bool waits = std::string(cases[i].shown) != "RUNNING";
    EXPECT_EQ(t->item(row, 9)->foreground().color(), QColor(waits ? wendrel::AMBER_TXT : wendrel::EMERALD))
        << cases[i].leg;
  }
}

// The Position Book reads a leg's exit by the tools' own rule, and reads again as soon as a tool's
// leg changes, not at the next turn of its timer.
TEST_F(BooksTest, PositionBookTellsALegsExitAsTheToolsDoAndFollowsTheirChanges) {
  using engine::Json;
  struct Case {
    const char* leg;
    Json marks;
    const char* shown;
  };
  // m1 and m2 use the same mark and differ by the not-placed note. With the note the exit may
  // still reach the broker, so the row warns of that; without it the refusal is final and its
  // message is shown. The symbol in m3 comes out in capitals, "Dec" as "DEC".
  const std::vector<Case> cases = {
      {"m1", Json{{engine::EXIT_REFUSED_KEY, {{"message", "lost"}, {engine::EXIT_NOT_PLACED_NOTE, true}}}},
       "EXIT UNANSWERED, MAY STILL LAND"},
      {"m2", Json{{engine::EXIT_REFUSED_KEY, {{"message", "RMS: margin"}}}}, "EXIT REFUSED: RMS: margin"},
      {"m3", Json{{engine::HEDGE_KEPT_KEY, {{"soldLeg", "m2"}, {"soldSymbol", "NIFTY 18 Dec 24000 CE"}}}},
       "KEPT AS HEDGE OF NIFTY 18 DEC 24000 CE"},
      {"m4", Json{{engine::EXIT_INTENT_KEY, {{"reason", "EXIT_ALL"}, {"exitSent", false}}}},
       runtime::SQUARE_OFF_STATUS},
  };
  int minute = 0;
  for (const auto& c : cases) {
    auto t = leg(c.leg, "wendrel", "Dhan:C1", "live", "open", "2026-12-14T09:" + std::to_string(10 + minute++) + ":00.000");
    // The marks go in beside the expiry, strike and other attributes, which the name column still
    // needs.
    for (const auto& [key, value] : c.marks.items()) t.raw[key] = value;
    ledger_->save_trade(seed_key(), t);
  }
  auto p = page<PositionsPage>();
  p->show();
  // Showing the page starts a read of its own, so the rows are compared only after that has
  // settled.
  VL_TRY_VERIFY(!p->reading());
  QTableWidget* t = p->table;
  ASSERT_EQ(t->rowCount(), static_cast<int>(cases.size()));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int row = static_cast<int>(cases.size() - 1 - i);
    EXPECT_EQ(row_texts(t, row)[9].toStdString(), std::string(cases[i].shown)) << cases[i].leg;
  }

  // The square-off's exit goes: the page says so at the tool's word, long before its timer.
  auto queued = *ledger_->get_trade("m4");
  // Without the mark m4 is an ordinary open leg again and must read RUNNING. As the last one
  // opened it is in row 0.
  queued.raw.erase(engine::EXIT_INTENT_KEY);
  ledger_->save_trade(seed_key(), queued);
  p->timer->stop();  // only the tool's word reads now
  const int before = p->reads_started();
  // The test sends the signal itself, in the tool's place, after the ledger holds the new state.
  // Sent before the save, it could make the page read the old document.
  Q_EMIT shell::signal_bus().legs_changed(QStringLiteral("wendrel"), QStringLiteral("m4"));
  VL_TRY_VERIFY(p->reads_started() > before && !p->reading());
  QCoreApplication::processEvents();
  EXPECT_EQ(row_texts(t, 0)[9].toStdString(), "RUNNING");
  p->shutdown();
}

// Stored stamps are India's wall time; the books show them as stored and keep India's day whatever
// the machine's zone.
TEST_F(BooksTest, TimesAndTheExpiryDayAreIndiasOnAnyMachineClock) {
  // This live leg brings the one order. The expiring leg is the only paper one, so the text FWD is
  // enough to pick it out in the loop below.
  auto placed = leg("t1", "wendrel", "Dhan:C1", "live", "open", "2026-12-14T10:45:00.000");
  ledger_->save_trade(seed_key(), placed);
  ledger_->save_order(seed_key(), order("o1", placed, "entry", "complete", "2026-12-14T10:45:00.250", 75, 101.5));
  auto expiring = leg("t2", "wendrel", "Dhan:C1", "paper", "open", "2026-12-14T10:50:00.000");
  expiring.raw["expiry"] = "2026-12-14";
  ledger_->save_trade(seed_key(), expiring);

  struct Case {
    const char* zone;
    int hour;              // the machine's wall clock now, on 14 Dec
    const char* shown;     // the order's time on the Order Book; none once India's day has turned
    bool expiring_listed;  // whether India's day is still the 14th, the expiry day
  };
  // "<-05>5" is a POSIX zone five hours behind UTC. There 11:00 is 16:00 UTC and 21:30 in India,
  // still the 14th, while 23:00 is 04:00 UTC and 09:30 in India on the 15th. 11:00 in UTC is 16:30
  // in India. Once India's day turns, the order is no longer today's and the leg has expired.
  const Case cases[] = {
      {velmora::test::INDIA_ZONE, 11, "10:45:00", true},
      {"UTC0", 11, "10:45:00", true},
      {"UTC0", 20, nullptr, false},  // 01:30 on the 15th in India
      {"<-05>5", 11, "10:45:00", true},
      {"<-05>5", 23, nullptr, false},
  };
  for (const Case& c : cases) {
    // This has to come before local_time, which reads the hour in the zone then in force. Being
    // declared ahead of the pages, it also outlives them, so their reads run under the same zone.
    const velmora::test::MachineZone zone(c.zone);
    const std::string where = std::string(c.zone) + " at " + std::to_string(c.hour) + ":00";
    const engine::TimePoint now = local_time(2026, 12, 14, c.hour, 0);
    const BookPage::LedgerPath path = [db = db_] { return std::filesystem::path(db); };
    OrdersPage orders(
        ctx_.get(), nullptr, [now] { return now; }, path);
    PositionsPage positions(
        ctx_.get(), nullptr, [now] { return now; }, path);
    ASSERT_TRUE(QTest::qWaitFor([&] { return orders.reads_started() >= 1 && !orders.reading(); }, 5000)) << where;
    ASSERT_TRUE(QTest::qWaitFor([&] { return positions.reads_started() >= 1 && !positions.reading(); }, 5000)) << where;
    QCoreApplication::processEvents();
    if (c.shown) {
      ASSERT_EQ(orders.table->rowCount(), 1) << where;
      EXPECT_EQ(orders.table->item(0, 0)->text(), QString::fromLatin1(c.shown)) << where;
    } else {
      EXPECT_EQ(orders.table->rowCount(), 0) << where;
    }
    int listed = 0;
    // Adds one for each paper row; the expiring leg is the only one there can be.
    for (int r = 0; r < positions.table->rowCount(); ++r) listed += row_texts(positions.table, r)[1] == "FWD";
    EXPECT_EQ(listed == 1, c.expiring_listed) << where;
  }
}

// Every text of the books reads on the shell's grounds whichever theme a tool switched to: the
// rows a refresh writes after the switch included.
TEST_F(BooksTest, EveryTextReadsWhateverTheToolsTheme) {
  seed();
  // addWidget makes a host the parent of its page, while the page also belongs to a unique_ptr.
  // Because hosts is declared first it is destroyed last: each page is deleted by its own pointer
  // and leaves its parent before the host goes. Declared after the pages, the hosts would delete
  // them first and the pointers a second time.
  std::vector<std::unique_ptr<QWidget>> hosts;  // each page on a ground like the shell's window
  auto orders = page<OrdersPage>();
  auto positions = page<PositionsPage>();
  for (BookPage* p : {static_cast<BookPage*>(orders.get()), static_cast<BookPage*>(positions.get())}) {
    auto& host = hosts.emplace_back(std::make_unique<QWidget>());
    host->setObjectName(QStringLiteral("main_window"));
    // The selector names the host by its object name, so the background is set on the host alone
    // and is not passed on to the widgets inside it.
    host->setStyleSheet(QStringLiteral("QWidget#main_window { background: %1; }").arg(theme::LIGHT.BG));
    theme::pin_shell_theme(host.get());
    (new QVBoxLayout(host.get()))->addWidget(p);
    host->resize(1500, 700);
    host->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
  }
  for (const char* mode : {"dark", "light"}) {
    theme::apply_theme(QString::fromLatin1(mode));
    for (BookPage* p : {static_cast<BookPage*>(orders.get()), static_cast<BookPage*>(positions.get())}) {
      {
        // The inner braces end this palette before wait_read. The refresh then runs with the
        // tool's theme in force, so the page has to pick the shell's colours for its rows by
        // itself.
        const theme::ShellPalette shell;  // as the shell's window restyles its pages
        theme::restyle_tree(p);
        p->_style();
      }
      wait_read(p);
      const auto low = contrast::low_contrast(p);
      EXPECT_TRUE(low.empty()) << mode << ", " << p->objectName().toStdString() << ":\n"
                               << contrast::describe(low).toStdString();
    }
  }
  theme::apply_theme(theme::SHELL_MODE);
}

// A page keeps its parsed documents between reads: after every change on disk its read is the
// same as a read that parses everything afresh.
TEST_F(BooksTest, KeptDocumentsFollowEveryChangeOnDisk) {
  seed();
  const BookQuery direct{db_, {"Dhan:C1", "Zerodha:Z9"}, "", "", local_time(2026, 12, 14, 11, 0)};
  // One store serves the order and position reads through all the steps. An entry kept too long
  // from an earlier step shows up as a difference from the read that parses afresh.
  auto docs = make_book_docs();
  // Joins each row's cells with "|" into one string, so whole reads can be compared as lists. Only
  // texts take part, not colours.
  auto texts = [](const std::vector<wendrel::RowContent>& rows) {
    QStringList out;
    for (const auto& row : rows) {
      QStringList cells;
      for (const auto& cell : row) cells << cell.text;
      out << cells.join(QLatin1Char('|'));
    }
    return out;
  };
  // A second connection to the same file, used to damage a document without going through the
  // ledger.
  SQLite::Database db(db_, SQLite::OPEN_READWRITE);
  struct Step {
    const char* what;
    std::function<void()> change;
    int orders, positions;
    const char* seen;  // a cell text of the order rows that must show ("" for none)
  };
  // The steps build on each other, so their order matters. Damaging t1 also takes away its two
  // orders, o1 and o1x: 5 orders become 3 and 5 positions become 4. Saving the leg again brings
  // all of them back.
  const Step steps[] = {
      {"nothing changed", [] {}, 4, 5, "SENT"},
      {"an order fills",
       [&] {
         // Saved under the existing id o7, so the count stays at 4. With 25 filled the row shows
         // the average of 100.10 in place of the asked 99.95.
         auto o = order("o7", *ledger_->get_trade("t7"), "entry", "complete", "2026-12-14T10:45:00.250", 25, 100.1);
         ledger_->save_order(seed_key(), o);
       },
       4, 5, "100.10"},
      {"a new order",
       [&] {
         ledger_->save_order(seed_key(), order("o1x", *ledger_->get_trade("t1"), "stop_loss", "open",
                                               "2026-12-14T10:55:00.000", 0, 0, 90));
       },
       5, 5, "STOP LOSS"},
      {"a leg stops reading", [&] { db.exec("UPDATE trades SET json = '{damaged' WHERE id = 't1'"); }, 3, 4, ""},
      {"and reads again",
       [&] {
         ledger_->save_trade(seed_key(), leg("t1", "wendrel", "Dhan:C1", "live", "open", "2026-12-14T09:30:00.100"));
       },
       5, 5, "STOP LOSS"},
  };
  for (const auto& s : steps) {
    s.change();
    // The read with the store comes right after the change, when the store still holds what the
    // last step left in it.
    const auto kept = texts(read_order_rows(direct, *docs));
    EXPECT_EQ(kept, texts(read_order_rows(direct))) << s.what;
    EXPECT_EQ(kept.size(), s.orders) << s.what;
    if (*s.seen) {
      EXPECT_TRUE(kept.join(QLatin1Char('|')).contains(QString::fromLatin1(s.seen))) << s.what;
    }
    const auto positions = texts(read_position_rows(direct, *docs));
    EXPECT_EQ(positions, texts(read_position_rows(direct))) << s.what;
    EXPECT_EQ(positions.size(), s.positions) << s.what;
  }
}

TEST_F(BooksTest, UnchangedRefreshTouchesNothingAndAFailedReadKeepsTheScreen) {
  seed();
  // The path callback reads this flag by reference at each call, so a test step can break and mend
  // the file's place. It is declared before the page and so outlives it.
  bool broken = false;
  auto p = page<PositionsPage>(
      [&] { return std::filesystem::path(broken ? dir_.filePath("no/such/dir/velmora.db").toStdString() : db_); });
  ASSERT_EQ(p->table->rowCount(), 5);
  // The item's address is kept because equal texts would not show whether a cell was replaced; the
  // same pointer after the read does.
  QTableWidgetItem* first = p->table->item(0, 0);
  wait_read(p.get());
  EXPECT_EQ(p->last_rewritten(), 0);
  EXPECT_EQ(p->table->item(0, 0), first);

  // One leg closes: only its row is rewritten.
  auto t2 = *ledger_->get_trade("t2");
  // Only the profit changes, from 500 to 650, which touches one cell of row 4.
  t2.realized_pnl = 650;
  ledger_->save_trade(seed_key(), t2);
  wait_read(p.get());
  EXPECT_EQ(p->last_rewritten(), 1);
  EXPECT_EQ(p->table->item(4, 8)->text(), "650.00");

  broken = true;
  // The path now leads into a directory that does not exist. The read must still end, or this wait
  // would fail, and the old rows must stay as they were.
  wait_read(p.get());
  EXPECT_EQ(p->table->rowCount(), 5);
  EXPECT_EQ(p->table->item(4, 8)->text(), "650.00");

  // A restyle while an unchanged read runs: the reply still shows every row, in the new colours.
  broken = false;
  // wait_read would see the read through before the restyle could begin, so its steps are written
  // out here with the restyle between the request and the wait.
  const int before = p->reads_started();
  p->refresh();
  theme::apply_theme("dark");
  p->_style();
  VL_TRY_VERIFY(p->reads_started() > before && !p->reading());
  QCoreApplication::processEvents();
  EXPECT_EQ(p->table->rowCount(), 5);
  EXPECT_EQ(p->table->item(4, 8)->text(), "650.00");
  EXPECT_EQ(p->table->item(4, 9)->foreground().color(), QColor(theme::LIGHT.MUTED));  // the shell's own
  theme::apply_theme(theme::SHELL_MODE);
}

TEST_F(BooksTest, TimerRunsOnlyWhileShownAndReadsCoalesce) {
  auto p = page<OrdersPage>();
  EXPECT_FALSE(p->timer->isActive());
  const int before = p->reads_started();
  p->show();
  EXPECT_TRUE(p->timer->isActive());
  EXPECT_EQ(p->timer->interval(), 3000);
  // Showing reads at once; asks made while that read runs fold into one more.
  p->refresh();
  p->refresh();
  p->refresh();
  // The first wait can end between the running read and the one folded in behind it. Letting
  // events run gives the second read its chance to start, and the next wait covers it.
  VL_TRY_VERIFY(!p->reading());
  QCoreApplication::processEvents();
  VL_TRY_VERIFY(!p->reading());
  // One read for show and at most one for the three refresh calls together.
  EXPECT_LE(p->reads_started() - before, 2);
  p->hide();
  EXPECT_FALSE(p->timer->isActive());
  p->show();
  // The page is still shown here, so it is shutdown and not hiding that must stop the timer.
  p->shutdown();
  EXPECT_FALSE(p->timer->isActive());
}

// A tool's dark switch leaves a shell page in the shell's palette, its rows included.
TEST_F(BooksTest, RestyleKeepsTheShellsPaletteWhateverATool) {
  seed();
  auto p = page<PositionsPage>();
  theme::apply_theme(QStringLiteral("dark"));
  p->_style();
  // Row 4 is the closed leg t2, whose first cell uses the ordinary text colour and whose status is
  // muted.
  EXPECT_EQ(p->table->item(4, 0)->foreground().color(), QColor(theme::LIGHT.TEXT));
  EXPECT_EQ(p->table->item(4, 9)->foreground().color(), QColor(theme::LIGHT.MUTED));
  EXPECT_TRUE(p->empty->styleSheet().contains(theme::LIGHT.MUTED));
  theme::apply_theme(theme::SHELL_MODE);
}

// A leg or an order read straight from its stored text is the record the engine's own parse gives;
// a document the engine refuses is refused alike, and one the straight read is unsure of goes the
// whole way.
TEST(BookRecords, StraightReadGivesTheEnginesRecord) {
  using engine::Json;
  // The leg from which the cases are made; each case is its JSON text with one thing altered.
  Trade t;
  t.id = "leg-1";
  t.app_type = "pintrel";
  t.account_key = "Dhan:C1";
  t.broker = "Dhan";
  t.client_id = "C1";
  t.mode = "live";
  t.symbol = "NIFTY26D1824000CE";
  t.exchange = "NFO";
  t.token = "43512";
  t.direction = "sell";
  t.quantity = 150;
  t.product_type = "MIS";
  t.status = "open";
  t.open_quantity = 75;
  t.entry_price = 101.35;
  t.realized_pnl = -12.5;
  t.opened_at = "2026-12-14T09:15:02.123";
  t.raw = {{"underlying", "NIFTY"},
           {"expiry", "2026-12-18T15:30"},
           {"strike", 24000},
           {"option_type", "CE"},
           {"lot_size", 75}};
  const Json leg = t.to_dict();
  // The document is taken by value, so a change made for one case does not reach the next.
  const auto with = [](Json d, const std::function<void(Json&)>& change) {
    change(d);
    return d.dump();
  };
  // Text edits: the same member twice, and members the writer never writes in that order.
  const auto twice = [](std::string text, const std::string& member) { return text.insert(1, member + ","); };
  // The flag tells whether the quick reader must give a record by itself. False covers two kinds:
  // documents the engine refuses, and documents it accepts but the quick reader must hand on to
  // the full parse.
  struct Case {
    const char* what;
    std::string json;
    bool straight;  // read without the whole parse
  };
  // The list covers shapes the quick reader must manage, such as nulls, absent members and unknown
  // ones, and then those it must pass on. The open quantity 18446744073709551615 is among the
  // latter, being above the largest signed 64-bit value.
  const Case legs[] = {
      {"as written", leg.dump(), true},
      {"closed", with(leg, [](Json& d) { d["status"] = "closed", d["exit_price"] = 95.5, d["open_quantity"] = 0; }),
       true},
      {"awaiting its position check", with(leg, [](Json& d) { d["raw"]["position_verification"] = "missing"; }), true},
      {"check done", with(leg, [](Json& d) { d["raw"]["position_verification"] = 0; }), true},
      {"strike as a text, a future",
       with(leg, [](Json& d) { d["raw"]["strike"] = "24000.5", d["raw"]["option_type"] = "FUT"; }), true},
      {"equity", with(leg, [](Json& d) { d["raw"]["option_type"] = "EQ", d["raw"]["expiry"] = nullptr; }), true},
      {"no status", with(leg, [](Json& d) { d.erase("status"); }), true},
      {"a null status and prices", with(leg, [](Json& d) { d["status"] = nullptr, d["entry_price"] = nullptr; }), true},
      {"no attribute map", with(leg, [](Json& d) { d["raw"] = nullptr; }), true},
      {"an exit's marks",
       with(leg,
            [](Json& d) {
              d["raw"]["exitRefused"] = {{"message", "lost"}, {"notPlaced", true}};
              d["raw"]["exitIntent"] = {{"reason", "EXIT_ALL"}, {"exitSent", false}, {"chunks", {1, 2}}};
              d["raw"]["hedgeKept"] = nullptr;  // no mark
            }),
       true},
      {"members reordered, one unknown",
       [&] {
         Json d = Json::object();
         d["extra"] = {1, 2};
         for (auto it = leg.items().begin(); it != leg.items().end(); ++it) d[it.key()] = it.value();
         return d.dump();
       }(),
       true},
      {"a whole number written as 150.0", with(leg, [](Json& d) { d["quantity"] = 150.0; }), false},
      {"a check flag as a map",
       with(leg,
            [](Json& d) {
              d["raw"]["position_verification"] = {{"at", 1}};
            }),
       false},
      {"status twice: the last holds", twice(leg.dump(), R"("status":"closed")"), false},
      {"expiry twice in the attribute map",
       [&] {
         // The searched text is 7 characters long, so the extra expiry lands just inside the
         // brace, ahead of the leg's own. The later one counts, so the 18th must win over the 1st.
         std::string text = leg.dump();
         return text.insert(text.find(R"("raw":{)") + 7, R"("expiry":"2026-12-01",)");
       }(),
       false},
      {"an unsigned open quantity", with(leg, [](Json& d) { d["open_quantity"] = 18446744073709551615ULL; }), false},
      {"entry price as a text", with(leg, [](Json& d) { d["entry_price"] = "101.35"; }), false},
      {"no symbol", with(leg, [](Json& d) { d.erase("symbol"); }), false},
      {"attribute map a list", with(leg, [](Json& d) { d["raw"] = {1}; }), false},
      {"damaged", "{damaged", false},
      {"not a map", "[1, 2]", false},
  };
  for (const auto& c : legs) {
    // Stays empty when the engine's parse throws. The exception is swallowed because a refusal is
    // an expected outcome here and is checked below.
    std::optional<BookLeg> full;
    try {
      full = book_leg(Trade::from_dict(Json::parse(c.json)));
    } catch (const std::exception&) {
    }
    const auto quick = quick_book_leg(c.json);
    EXPECT_EQ(quick.has_value(), c.straight) << c.what;
    if (!full) {
      // What the engine refuses must also fail in the combined reader, and not come back as a
      // half-filled record.
      EXPECT_THROW(read_book_leg(c.json), std::exception) << c.what;
      continue;
    }
    if (quick) {
      EXPECT_TRUE(*quick == *full) << c.what;
    }
    // Holds whichever way the record was read: straight, or by the full parse when the quick
    // reader gave nothing.
    EXPECT_TRUE(read_book_leg(c.json) == *full) << c.what;
  }
  // What the rows show of the leg as written.
  const auto read = read_book_leg(leg.dump());
  EXPECT_EQ(read.name, "NIFTY 18 Dec 24000 CE");
  // The stored expiry is "2026-12-18T15:30"; the record keeps the date part alone.
  EXPECT_EQ(read.expiry, "2026-12-18");
  EXPECT_TRUE(read.open);
  // Index 2 is the leg awaiting its position check, so cases added to the table must go in after
  // it.
  EXPECT_FALSE(read_book_leg(legs[2].json).open);
  EXPECT_TRUE(read.exit_marks.empty());
  // The case is looked up by its label, so the label here and the one in the table have to stay
  // the same.
  const auto marked = std::find_if(std::begin(legs), std::end(legs), [](const Case& c) { return c.what == std::string("an exit's marks"); });
  // The marks are kept as JSON text and compared after parsing. hedgeKept was null in the
  // document, so it must not appear among them.
  EXPECT_EQ(Json::parse(read_book_leg(marked->json).exit_marks),
            (Json{{"exitRefused", {{"message", "lost"}, {"notPlaced", true}}},
                  {"exitIntent", {{"reason", "EXIT_ALL"}, {"exitSent", false}, {"chunks", {1, 2}}}}}));

  TradeOrder o;
  // The order half works as the leg half does, with the same Case type and the same two editing
  // helpers.
  o.id = "leg-1-o2";
  o.trade_id = "leg-1";
  o.account_key = "Dhan:C1";
  o.broker_order_id = "B77";
  o.symbol = "NIFTY26D1824000CE-X";
  o.exchange = "NFO";
  o.token = "43512";
  o.direction = "buy";
  o.quantity = 150;
  o.order_type = "LIMIT";
  o.product_type = "MIS";
  o.price = 90.25;
  o.purpose = "partial_exit";
  o.status = "complete";
  o.filled_qty = 75;
  o.avg_price = 91.5;
  o.message = "Target hit";
  o.placed_at = "2026-12-14T10:30:00.000";
  const Json order = o.to_dict();
  const Case orders[] = {
      {"as written", order.dump(), true},
      {"only the required members",
       with(order,
            [](Json& d) {
              // With these members gone, a null broker id and a price written as the whole number
              // 90, the quick reader must still manage alone.
              for (auto k : {"filled_qty", "avg_price", "message", "placed_at", "executed_at", "raw"}) d.erase(k);
              d["broker_order_id"] = nullptr, d["price"] = 90;
            }),
       true},
      {"filled quantity written as 75.0", with(order, [](Json& d) { d["filled_qty"] = 75.0; }), false},
      {"purpose twice: the last holds", twice(order.dump(), R"("purpose":"stop_loss")"), false},
      {"price as a text", with(order, [](Json& d) { d["price"] = "90"; }), false},
      {"no trade", with(order, [](Json& d) { d.erase("trade_id"); }), false},
      {"damaged", order.dump().substr(0, 40), false},
  };
  for (const auto& c : orders) {
    std::optional<BookOrder> full;
    try {
      full = book_order(TradeOrder::from_dict(Json::parse(c.json)));
    } catch (const std::exception&) {
    }
    const auto quick = quick_book_order(c.json);
    EXPECT_EQ(quick.has_value(), c.straight) << c.what;
    if (!full) {
      EXPECT_THROW(read_book_order(c.json), std::exception) << c.what;
      continue;
    }
    // An empty result is no failure at this point, as the expected flag has already been checked;
    // only a record that was given must match the engine's.
    if (quick) {
      EXPECT_TRUE(*quick == *full) << c.what;
    }
    EXPECT_TRUE(read_book_order(c.json) == *full) << c.what;
  }
}
