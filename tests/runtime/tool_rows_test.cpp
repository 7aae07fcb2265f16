#include "runtime/market_fixture.h"

#include "engine/leg_book.h"
#include "engine/ledger_commits.h"
#include "fakes/ledger_seed.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::testing_runtime {
namespace {

using engine::Json;
using engine::Trade;
using engine::TradeOrder;

using ToolRowsTest = MarketFixture;

constexpr const char* TODAY = "2026-12-15T";
std::string at(const char* hhmm) { return std::string(TODAY) + hhmm + ":00.000"; }

TEST_F(ToolRowsTest, AdjustmentRowsListLiveAndWorkingLegsNewestFirst) {
  auto refused = leg("A", K1, "buy", "opening", 75, 0, std::nullopt, "");
  save(refused, {order(refused, "a1", "entry", "rejected", 75, 0, 0, at("09:20"))});
  auto no_entry = leg("F", K1, "buy", "opening", 75, 0, std::nullopt, "");
  save(no_entry, {});
  auto working = leg("B", K1, "buy", "opening", 75, 0, std::nullopt, "");
  save(working, {order(working, "b1", "entry", "open", 75, 0, 0, at("09:25"))});
  auto sold = leg("C", K1, "sell", "open", 75, 75, 100.0, at("09:30"), "50201");
  save(sold, {order(sold, "c1", "entry", "complete", 75, 75, 100, at("09:30"))});
  auto unpriced = leg("D", K2, "buy", "open", 75, 75, 50.0, at("09:40"), "50202");
  save(unpriced, {order(unpriced, "d1", "entry", "complete", 75, 75, 50, at("09:40"))});
  auto shifting = leg("E", K1, "buy", "open", 75, 75, 80.0, at("09:35"), "50203");
  shifting.raw["rollState"] = Json{{"status", "exiting"}, {"targetStrike", 24'100}};
  save(shifting, {order(shifting, "e1", "entry", "complete", 75, 75, 80, at("09:35"))});
  auto other_book = leg("L", K1, "buy", "open", 75, 75, 80.0, at("09:50"));
  other_book.mode = "live";
  save(other_book, {order(other_book, "l1", "entry", "complete", 75, 75, 80, at("09:50"))});
  tick(*feed1, "NFO", "50201", 90.0);
  tick(*feed1, "NFO", "50203", 82.0);
  tick(*feed2, "NFO", "50203", 999.0);  // another account's feed never prices this account's leg

  struct Want {
    const char* id;
    bool pending;
    std::optional<double> ltp;
    std::optional<double> pnl;
    const char* status;
    bool rolling;
  };
  const Want want[] = {
      {"D", false, std::nullopt, std::nullopt, "RUNNING", false},
      {"E", false, 82.0, 150.0, "RUNNING", true},
      {"C", false, 90.0, 750.0, "RUNNING", false},             // sold at 100, now 90, 75 open
      {"B", true, std::nullopt, std::nullopt, "OPEN", false},  // no opening time: last
  };
  const auto got = rows->adjustment_rows();
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].trade->id, want[i].id) << i;
    EXPECT_EQ(got[i].pending, want[i].pending) << want[i].id;
    EXPECT_EQ(got[i].ltp, want[i].ltp) << want[i].id;
    EXPECT_EQ(got[i].pnl, want[i].pnl) << want[i].id;
    EXPECT_EQ(got[i].status, want[i].status) << want[i].id;
    EXPECT_EQ(!got[i].rolling.is_null(), want[i].rolling) << want[i].id;
    ASSERT_TRUE(got[i].entry) << want[i].id;
    EXPECT_EQ(got[i].entry->purpose, "entry");
  }
  EXPECT_EQ(got[1].rolling.value("targetStrike", 0), 24'100);

  // A figure per account that has a priced leg, in order of first appearance.
  const auto figures = rows->unrealized_figures(&got);
  EXPECT_EQ(figures, (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 900.0}}));
  EXPECT_EQ(rows->unrealized_figures(), figures);

  // A leg saved again reads with its new document; the others are the records read before.
  sold.entry_price = 95.0;
  ledger->save_trade(seed_key(), sold);
  const auto again = rows->adjustment_rows();
  ASSERT_EQ(again.size(), got.size());
  EXPECT_EQ(again[2].pnl, 375.0);
  EXPECT_NE(again[2].trade, got[2].trade);
  EXPECT_EQ(again[1].trade, got[1].trade);
}

TEST_F(ToolRowsTest, BookRowsSplitPartlyExitedLegsIntoExitRows) {
  // Bought 150 at 100, out in two parts: 75 at 110 (a partial exit), then 75 at 120.
  auto parts = leg("P", K1, "buy", "closed", 150, 0, 100.0, at("09:30"));
  parts.realized_pnl = 2'250;
  auto p_first = order(parts, "p2", "partial_exit", "complete", 75, 75, 110, at("10:00"));
  p_first.raw["reason"] = "PARTIAL_EXIT";
  save(parts, {order(parts, "p1", "entry", "complete", 150, 150, 100, at("09:30")), p_first,
               order(parts, "p3", "exit", "complete", 75, 75, 120, at("10:30"))});
  // Closed by a parked stop without a partial exit: one row with the trade's word.
  auto stopped = leg("Q", K1, "buy", "closed", 75, 0, 100.0, at("09:40"));
  stopped.realized_pnl = -750;
  stopped.last_exit_reason = "TERMINAL_SL_HIT";
  const auto q_entry = order(stopped, "q1", "entry", "complete", 75, 75, 100, at("09:40"));
  save(stopped, {q_entry, order(stopped, "q2", "stop_loss", "complete", 75, 75, 90, at("10:10"))});
  // Partly out and still open: the exit row, then the rest.
  auto rest = leg("S", K1, "buy", "open", 150, 100, 100.0, at("09:50"), "50204");
  save(rest, {order(rest, "s1", "entry", "complete", 150, 150, 100, at("09:50")),
              order(rest, "s2", "stop_loss", "complete", 50, 50, 110, at("10:20"))});
  auto rest_partial = order(rest, "s3", "partial_exit", "cancelled", 25, 0, 0, at("10:25"));
  ledger->save_order(seed_key(), rest_partial);
  // A partial exit that completed makes exit rows of every completed exit order.
  auto rest_first = order(rest, "s0", "partial_exit", "complete", 0, 0, 0, at("10:05"));
  ledger->save_order(seed_key(), rest_first);
  auto refused = leg("R", K1, "buy", "rejected", 75, 0, std::nullopt, at("09:45"));
  save(refused, {order(refused, "r1", "entry", "rejected", 75, 0, 0, at("09:45"))});
  auto yesterday = leg("Y", K1, "buy", "closed", 75, 0, 100.0, "2026-12-14T10:00:00.000");
  yesterday.closed_at = "2026-12-14T11:00:00.000";
  save(yesterday, {order(yesterday, "y1", "entry", "complete", 75, 75, 100, "2026-12-14T10:00:00.000")});
  tick(*feed1, "NFO", "50204", 105.0);

  const auto got = rows->book_rows();
  struct Want {
    std::string key;
    std::int64_t quantity;
    std::optional<double> pnl;
    std::string status;
  };
  // s0 filled nothing and s3 was cancelled, so S has no completed partial exit: one row.
  const std::vector<Want> want = {
      {"S", 100, 500.0, "RUNNING"},
      {"R", 75, std::nullopt, "REJECTED"},
      {"Q", 75, -750.0, engine::display_status(stopped, q_entry)},
      {"P:p2", 75, 750.0, engine::format_exit_reason("PARTIAL_EXIT")},
      {"P:p3", 75, 1'500.0, "EXITED"},
  };
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].key, want[i].key) << i;
    EXPECT_EQ(got[i].quantity, want[i].quantity) << want[i].key;
    EXPECT_EQ(got[i].pnl, want[i].pnl) << want[i].key;
    EXPECT_EQ(got[i].status, want[i].status) << want[i].key;
  }
  EXPECT_EQ(want[2].status, engine::format_exit_reason("TERMINAL_SL_HIT"));
  ASSERT_TRUE(got[3].exit);
  EXPECT_EQ(got[3].exit->price, 110.0);
  EXPECT_EQ(got[3].exit->reason, "PARTIAL_EXIT");
  EXPECT_EQ(got[3].exit->at, at("10:00"));
  EXPECT_FALSE(got[0].exit);

  // Now the partial exit of S fills: its stop-loss exit becomes a row too, then the rest.
  rest_first.quantity = rest_first.filled_qty = 25;
  rest_first.avg_price = 104;
  rest_first.status = "complete";
  ledger->save_order(seed_key(), rest_first);
  const auto again = rows->book_rows();
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(again[0].key, "S:s0");
  EXPECT_EQ(again[0].pnl, 100.0);
  EXPECT_EQ(again[0].status, "EXITED");
  EXPECT_EQ(again[1].key, "S:s2");
  EXPECT_EQ(again[1].pnl, 500.0);
  EXPECT_EQ(again[1].status, engine::format_exit_reason("TERMINAL_SL_HIT"));
  EXPECT_EQ(again[2].key, "S");
  EXPECT_EQ(again[2].quantity, 100);

  // A filled exit whose price the broker has not reported yet (0) has no P&L, not one against 0.
  rest_first.avg_price = 0;
  ledger->save_order(seed_key(), rest_first);
  const auto unpriced = rows->book_rows();
  ASSERT_GE(unpriced.size(), 1u);
  EXPECT_EQ(unpriced[0].key, "S:s0");
  EXPECT_EQ(unpriced[0].pnl, std::nullopt);
}

TEST_F(ToolRowsTest, PositionRowsGroupByAccountAndSymbolOpenFirst) {
  auto closed_leg = leg("G1", K1, "buy", "closed", 75, 0, 100.0, at("09:30"));
  closed_leg.exit_price = 110.0;
  closed_leg.realized_pnl = 750;
  closed_leg.closed_at = at("09:45");
  save(closed_leg, {order(closed_leg, "g1", "entry", "complete", 75, 75, 100, at("09:30")),
                    order(closed_leg, "g2", "exit", "complete", 75, 75, 110, at("09:45"))});
  auto open_leg = leg("G2", K1, "buy", "open", 75, 75, 105.0, at("10:00"));
  save(open_leg, {order(open_leg, "g3", "entry", "complete", 75, 75, 105, at("10:00"))});
  auto later = leg("H", K1, "sell", "closed", 75, 0, 200.0, at("10:40"), "50205");
  later.exit_price = 180.0;
  later.realized_pnl = 1'500;
  later.closed_at = at("11:00");
  save(later, {order(later, "h1", "entry", "complete", 75, 75, 200, at("10:40")),
               order(later, "h2", "exit", "complete", 75, 75, 180, at("11:00"))});
  auto other_account = leg("I", K2, "buy", "closed", 75, 0, 50.0, at("10:10"));
  other_account.exit_price = 40.0;
  other_account.realized_pnl = -750;
  other_account.closed_at = at("10:30");
  save(other_account, {order(other_account, "i1", "entry", "complete", 75, 75, 50, at("10:10")),
                       order(other_account, "i2", "exit", "complete", 75, 75, 40, at("10:30"))});
  auto pending = leg("O", K1, "buy", "opening", 75, 0, std::nullopt, at("10:50"));
  save(pending, {order(pending, "o1", "entry", "open", 75, 0, 0, at("10:50"))});
  tick(*feed1, "NFO", "50200", 108.0);

  const auto got = rows->position_rows();
  ASSERT_EQ(got.size(), 3u);
  const auto& g = got[0];
  EXPECT_EQ(g.account_key, K1);
  EXPECT_EQ(g.symbol, "NIFTY-50200");
  EXPECT_TRUE(g.open);
  EXPECT_EQ(g.open_legs, 1);
  EXPECT_EQ(g.net, 75);
  EXPECT_EQ(g.entry_qty, 150);
  EXPECT_DOUBLE_EQ(g.entry_value, 100 * 75 + 105 * 75);
  EXPECT_DOUBLE_EQ(*g.entry_avg, 102.5);
  EXPECT_EQ(g.exit_qty, 75);
  EXPECT_DOUBLE_EQ(*g.exit_avg, 110.0);
  EXPECT_DOUBLE_EQ(g.buy_value, 100 * 75 + 105 * 75);
  EXPECT_DOUBLE_EQ(g.sell_value, 110 * 75);
  EXPECT_DOUBLE_EQ(g.realized, 750);
  EXPECT_DOUBLE_EQ(g.unrealized, (108 - 105) * 75);
  EXPECT_EQ(g.ltp, 108.0);
  EXPECT_EQ(g.last, at("10:00"));
  ASSERT_EQ(g.trades.size(), 2u);
  EXPECT_EQ(g.trades[0]->id, "G2");
  // Closed-only rows after it, latest first, although H closed after every other.
  EXPECT_EQ(got[1].symbol, "NIFTY-50205");
  EXPECT_FALSE(got[1].open);
  EXPECT_DOUBLE_EQ(got[1].sell_value, 200 * 75);
  EXPECT_DOUBLE_EQ(got[1].buy_value, 180 * 75);
  EXPECT_EQ(got[1].entry_avg, 200.0);
  EXPECT_EQ(got[2].account_key, K2);
  EXPECT_EQ(got[2].last, at("10:30"));

  EXPECT_EQ(rows->realized_figures(&got), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 2'250.0}, {K2, "Dhan C2", -750.0}}));
  EXPECT_EQ(rows->total_pnl_figures(&got),
            (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 2'250.0 + 225.0}, {K2, "Dhan C2", -750.0}}));
  EXPECT_EQ(rows->realized_figures(), rows->realized_figures(&got));
}

// A leg flat by its fills while one of its orders still works ("closing") may yet fill: the rest of
// its entry, or a surplus exit. Every list of positions keeps it, live, and names what still works.
TEST_F(ToolRowsTest, ALegFlatWhileAnOrderStillWorksIsListedWithWhatWorks) {
  // 50 of 75 bought and sold again; the entry's other 25 still rest.
  auto rest = leg("R", K1, "buy", "closing", 75, 0, 100.0, at("09:30"));
  rest.realized_pnl = 500;
  save(rest, {order(rest, "r1", "entry", "open", 75, 50, 100, at("09:30")),
              order(rest, "r2", "exit", "complete", 50, 50, 110, at("09:40"))});
  // Out in full by a stop, while its exit (a surplus now) still works.
  auto surplus = leg("U", K2, "sell", "closing", 75, 0, 200.0, at("09:50"), "50205");
  save(surplus, {order(surplus, "u1", "entry", "complete", 75, 75, 200, at("09:50")),
                 order(surplus, "u2", "stop_loss", "complete", 75, 75, 210, at("10:00")),
                 order(surplus, "u3", "exit", "open", 75, 0, 0, at("10:00"))});
  auto done = leg("D", K1, "buy", "closed", 75, 0, 100.0, at("10:10"), "50206");
  done.closed_at = at("10:20");
  save(done, {order(done, "d1", "entry", "complete", 75, 75, 100, at("10:10")),
              order(done, "d2", "exit", "complete", 75, 75, 101, at("10:20"))});
  const std::map<std::string, std::string> works = {{"R", "FLAT, STILL WORKING: BUY 25 ENTRY"},
                                                    {"U", "FLAT, STILL WORKING: BUY 75 EXIT"}};

  const auto check_positions = [&](const std::vector<runtime::PositionRow>& got, const char* list) {
    SCOPED_TRACE(list);
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 2; ++i) {  // the live rows first
      ASSERT_EQ(got[i].trades.size(), 1u);
      const auto it = works.find(got[i].trades.front()->id);
      ASSERT_NE(it, works.end()) << got[i].trades.front()->id;
      EXPECT_EQ(got[i].working, it->second);
      EXPECT_FALSE(got[i].open);  // nothing to exit: it holds nothing
      EXPECT_EQ(got[i].net, 0);
    }
    EXPECT_EQ(got[2].trades.front()->id, "D");
    EXPECT_TRUE(got[2].working.empty());
  };
  check_positions(rows->position_rows(), "position_rows");
  check_positions(rows->books_rows().positions, "books_rows");
  check_positions(rows->figures_rows().positions, "figures_rows");

  std::map<std::string, std::string> book;
  for (const auto& r : rows->book_rows()) book[r.key] = r.status;
  EXPECT_EQ(book["R"], works.at("R"));
  EXPECT_EQ(book["U"], works.at("U"));
  EXPECT_EQ(book.count("D"), 1u);
}

TEST_F(ToolRowsTest, EveryListTellsALegsExitOneWayAndOffersItsExitOnlyWhereAPressSendsOne) {
  using runtime::ExitState;
  // Each open leg on its own contract (token), so each position row is one leg.
  auto waiting = leg("W", K1, "sell", "open", 75, 75, 100.0, at("09:30"), "50201");
  auto unheard = order(waiting, "w2", "exit", "sent", 75, 0, 0, at("09:31"));
  unheard.broker_order_id.reset();  // its call is still out
  save(waiting, {order(waiting, "w1", "entry", "complete", 75, 75, 100, at("09:30")), unheard});
  auto unanswered = leg("N", K1, "sell", "open", 75, 75, 100.0, at("09:32"), "50202");
  unanswered.raw[engine::EXIT_REFUSED_KEY] = Json{{"message", "no answer"}, {engine::EXIT_NOT_PLACED_NOTE, true}};
  save(unanswered, {order(unanswered, "n1", "entry", "complete", 75, 75, 100, at("09:32"))});
  auto refused = leg("R", K1, "sell", "open", 75, 75, 100.0, at("09:33"), "50203");
  refused.raw[engine::EXIT_REFUSED_KEY] = Json{{"message", "RMS: margin"}};
  save(refused, {order(refused, "r1", "entry", "complete", 75, 75, 100, at("09:33"))});
  auto hedge = leg("H", K1, "buy", "open", 75, 75, 20.0, at("09:34"), "50204");
  hedge.raw[engine::HEDGE_KEPT_KEY] = Json{{"soldLeg", "R"}, {"soldSymbol", "nifty 22 dec 25000 ce"}, {"why", "refused"}};
  hedge.raw[engine::EXIT_INTENT_KEY] = Json{{"reason", "EXIT_ALL"}, {"exitSent", false}};
  save(hedge, {order(hedge, "h1", "entry", "complete", 75, 75, 20, at("09:34"))});
  auto queued = leg("Q", K1, "buy", "open", 75, 75, 20.0, at("09:35"), "50205");
  queued.raw[engine::EXIT_INTENT_KEY] = Json{{"reason", "EXIT_ALL"}, {"exitSent", false}};
  save(queued, {order(queued, "q1", "entry", "complete", 75, 75, 20, at("09:35"))});
  // A trader's own Exit stored on its leg is no square-off; nor is a square-off whose exit went.
  auto own = leg("O", K1, "buy", "open", 75, 75, 20.0, at("09:36"), "50206");
  own.raw[engine::EXIT_INTENT_KEY] = Json{{"reason", "MANUAL_EXIT"}, {"exitSent", false}};
  save(own, {order(own, "o1", "entry", "complete", 75, 75, 20, at("09:36"))});
  auto went = leg("G", K1, "buy", "open", 75, 75, 20.0, at("09:37"), "50207");
  went.raw[engine::EXIT_INTENT_KEY] = Json{{"reason", "KILL_SWITCH"}, {"exitSent", true}};
  save(went, {order(went, "g1", "entry", "complete", 75, 75, 20, at("09:37"))});

  struct Want {
    ExitState state;
    std::string status;
    bool pressable;
  };
  const std::map<std::string, Want> want = {
      {"W", {ExitState::waiting, "EXIT SENT, WAITING FOR BROKER", false}},
      {"N", {ExitState::unanswered, "EXIT UNANSWERED, MAY STILL LAND", true}},
      {"R", {ExitState::refused, "EXIT REFUSED: RMS: margin", true}},
      {"H", {ExitState::hedge_kept, "KEPT AS HEDGE OF NIFTY 22 DEC 25000 CE", true}},
      {"Q", {ExitState::square_off, "IN SQUARE-OFF, EXIT QUEUED", false}},
      {"O", {ExitState::none, "", true}},
      {"G", {ExitState::none, "", true}},
  };
  const auto check = [&](const std::string& id, const runtime::LegExit& got, const char* list) {
    const auto it = want.find(id);
    ASSERT_NE(it, want.end()) << list << " " << id;
    EXPECT_EQ(got.state, it->second.state) << list << " " << id;
    EXPECT_EQ(got.status, it->second.status) << list << " " << id;
    EXPECT_EQ(got.pressable, it->second.pressable) << list << " " << id;
  };
  std::size_t seen = 0;
  for (const auto& r : rows->adjustment_rows()) {
    check(r.trade->id, r.exit_state, "adjustments");
    ++seen;
  }
  for (const auto& r : rows->book_rows()) {
    check(r.key, r.exit_state, "book");
    if (r.exit_state.state != ExitState::none) {
      EXPECT_EQ(r.status, r.exit_state.status) << r.key;
    }
    ++seen;
  }
  for (const auto& r : rows->books_rows().positions) {
    ASSERT_EQ(r.trades.size(), 1u);
    check(r.trades.front()->id, r.exit_state, "positions");
    ++seen;
  }
  EXPECT_EQ(seen, 3 * want.size());

  // A row of two legs of one contract: the leg with a state tells it, and its Exit stays while
  // either leg's press would send one.
  const runtime::LegExit none{}, held{ExitState::waiting, "EXIT SENT, WAITING FOR BROKER", false};
  EXPECT_EQ(runtime::rows_exit({none, held}), (runtime::LegExit{ExitState::waiting, held.status, true}));
  EXPECT_EQ(runtime::rows_exit({held, held}), held);
}

TEST_F(ToolRowsTest, APositionCheckBlanksPnlAndKeepsTheLegOutOfNet) {
  book = "live";
  auto checked = leg("V", K1, "buy", "open", 75, 75, 100.0, at("09:30"));
  checked.raw["position_verification"] = "pending";
  save(checked, {order(checked, "v1", "entry", "complete", 75, 75, 100, at("09:30"))});
  tick(*feed1, "NFO", "50200", 120.0);

  const auto adjustments = rows->adjustment_rows();
  ASSERT_EQ(adjustments.size(), 1u);
  EXPECT_EQ(adjustments[0].ltp, 120.0);
  EXPECT_EQ(adjustments[0].pnl, std::nullopt);
  const auto book_rows = rows->book_rows();
  ASSERT_EQ(book_rows.size(), 1u);
  EXPECT_EQ(book_rows[0].pnl, std::nullopt);
  const auto positions = rows->position_rows();
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].net, 0);
  EXPECT_FALSE(positions[0].open);
  EXPECT_EQ(positions[0].review, "VERIFICATION PENDING");
  EXPECT_EQ(rows->open_leg_count(), 0);

  // A leg flat later in the day is listed after it: a row to review stays with the live ones.
  auto flat = leg("W", K1, "buy", "closed", 75, 0, 90.0, at("09:40"), "50202");
  save(flat, {order(flat, "w1", "entry", "complete", 75, 75, 90, at("09:40"))});
  const auto both = rows->position_rows();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].review, "VERIFICATION PENDING");
  EXPECT_EQ(both[1].review, "");
}

TEST_F(ToolRowsTest, LegCountsAndTodaysOrdersOfBothBooks) {
  for (const char* id : {"N1", "N2"}) {  // two entries on the same strike
    auto t = leg(id, K1, "buy", "open", 75, 75, 100.0, "2026-12-10T10:00:00.000");
    save(t, {order(t, std::string(id) + "e", "entry", "complete", 75, 75, 100, "2026-12-10T10:00:00.000")});
  }
  auto third = leg("N3", K2, "sell", "open", 75, 75, 100.0, at("09:15"));
  save(third, {order(third, "n3e", "entry", "created", 75, 0, 0, at("09:15"))});
  auto live_leg = leg("LV", K1, "buy", "closed", 75, 0, 100.0, at("09:20"));
  live_leg.mode = "live";
  live_leg.closed_at = at("09:50");
  save(live_leg, {order(live_leg, "lv1", "entry", "complete", 75, 75, 100, at("09:20")),
                  order(live_leg, "lv2", "exit", "rejected", 75, 0, 0, at("09:50"))});
  // Still open from an earlier day: only today's exit order of it is listed.
  auto overnight = leg("ON", K1, "buy", "open", 150, 75, 100.0, "2026-12-13T23:10:00.000");
  save(overnight, {order(overnight, "on1", "entry", "complete", 150, 150, 100, "2026-12-13T23:10:00.000"),
                   order(overnight, "on2", "partial_exit", "open", 75, 0, 0, at("09:05"))});

  EXPECT_EQ(rows->open_leg_count(), 4);
  EXPECT_EQ(rows->open_leg_counts(), (std::map<std::string, int>{{K1, 3}, {K2, 1}}));

  const auto got = rows->order_rows();
  struct Want {
    const char* order;
    const char* status;
  };
  const Want want[] = {{"lv2", "REJECTED"}, {"lv1", "COMPLETE"}, {"n3e", "PENDING"}, {"on2", "OPEN"}};
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].order->id, want[i].order) << i;
    EXPECT_EQ(got[i].status, want[i].status) << want[i].order;
    EXPECT_EQ(got[i].trade->id, got[i].order->trade_id);
  }
}

Json opt(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

Json shown(const std::vector<runtime::AdjustmentRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back({r.trade->id, r.entry ? r.entry->id : "", opt(r.ltp), opt(r.pnl), r.pending, r.rolling, r.status});
  return out;
}

Json shown(const std::vector<runtime::PositionRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) {
    Json legs = Json::array();
    for (const auto& t : r.trades) legs.push_back(t->id);
    out.push_back({r.account_key, r.symbol, r.net, r.buy_value, r.sell_value, r.entry_qty, opt(r.entry_avg), r.exit_qty,
                   opt(r.exit_avg), r.realized, r.unrealized, opt(r.ltp), r.last, legs, r.open_legs});
  }
  return out;
}

Json shown(const std::vector<runtime::OrderRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back({r.trade->id, r.order->id, r.order->status, r.status});
  return out;
}
Json shown(const std::vector<runtime::BookRow>& rows) {
  Json out = Json::array();
  for (const auto& r : rows)
    out.push_back({r.key, r.trade->id, r.entry ? r.entry->id : "", opt(r.ltp), r.quantity, opt(r.pnl), r.status,
                   r.exit ? Json{r.exit->price, r.exit->at, r.exit->reason} : Json(nullptr)});
  return out;
}

// The books repaint reads the day once and hands each list its part. Over legs of two accounts and
// both books, open, closed, partly exited, working, refused, from last night and from yesterday, the
// three lists equal the ones each list's own read gives, and every row holds the orders one read of
// its own leg finds, so a batch that drops an order or hands it to the wrong leg shows.
TEST_F(ToolRowsTest, OneReadOfTheBooksGivesWhatEachListAndEachLegReadGives) {
  struct O {
    const char* purpose;
    const char* status;
    std::int64_t quantity, filled;
    double avg;
    std::string placed;
  };
  struct L {
    const char* id;
    const char* account;
    const char* mode;
    const char* direction;
    const char* status;
    std::int64_t quantity, open;
    std::optional<double> entry;
    std::string opened, closed;
    const char* token;
    std::vector<O> orders;  // saved in this order, not always placing order
  };
  const L table[] = {
      {"open1",
       K1,
       "paper",
       "buy",
       "open",
       75,
       75,
       100.0,
       at("09:15"),
       "",
       "50201",
       {{"stop_loss", "open", 75, 0, 0, at("09:16")}, {"entry", "complete", 75, 75, 100, at("09:15")}}},
      {"partial",
       K2,
       "paper",
       "sell",
       "open",
       150,
       75,
       120.0,
       at("09:20"),
       "",
       "50202",
       {{"entry", "complete", 150, 150, 120, at("09:20")},
        {"partial_exit", "complete", 75, 75, 110, at("09:40")},
        {"target", "open", 75, 0, 0, at("09:41")}}},
      {"closed",
       K1,
       "paper",
       "buy",
       "closed",
       75,
       0,
       90.0,
       at("09:25"),
       at("10:05"),
       "50201",
       {{"exit", "complete", 75, 75, 99, at("10:05")}, {"entry", "complete", 75, 75, 90, at("09:25")}}},
      {"working",
       K2,
       "paper",
       "buy",
       "opening",
       75,
       0,
       std::nullopt,
       "",
       "",
       "50203",
       {{"entry", "open", 75, 0, 0, at("09:30")}}},
      {"refused",
       K1,
       "paper",
       "buy",
       "rejected",
       75,
       0,
       std::nullopt,
       at("09:35"),
       "",
       "50203",
       {{"entry", "rejected", 75, 0, 0, at("09:35")}}},
      {"cancelled",
       K2,
       "paper",
       "buy",
       "opening",
       75,
       0,
       std::nullopt,
       at("09:36"),
       "",
       "50203",
       {{"entry", "cancelled", 75, 0, 0, at("09:36")}}},
      {"live1",
       K1,
       "live",
       "sell",
       "open",
       75,
       75,
       80.0,
       at("09:45"),
       "",
       "50201",
       {{"entry", "complete", 75, 75, 80, at("09:45")}}},
      {"live2",
       K2,
       "live",
       "buy",
       "closed",
       75,
       0,
       70.0,
       at("09:50"),
       at("09:55"),
       "50202",
       {{"entry", "complete", 75, 75, 70, at("09:50")}, {"exit", "complete", 75, 75, 72, at("09:55")}}},
      {"overnight",
       K1,
       "paper",
       "buy",
       "open",
       150,
       75,
       100.0,
       "2026-12-13T23:10:00.000",
       "",
       "50202",
       {{"entry", "complete", 150, 150, 100, "2026-12-13T23:10:00.000"},
        {"partial_exit", "complete", 75, 75, 104, at("09:05")}}},
      {"yesterday",
       K2,
       "paper",
       "buy",
       "closed",
       75,
       0,
       100.0,
       "2026-12-14T10:00:00.000",
       "2026-12-14T11:00:00.000",
       "50201",
       {{"entry", "complete", 75, 75, 100, "2026-12-14T10:00:00.000"},
        {"exit", "complete", 75, 75, 101, "2026-12-14T11:00:00.000"}}},
  };
  for (const auto& l : table) {
    auto t = leg(l.id, l.account, l.direction, l.status, l.quantity, l.open, l.entry, l.opened, l.token);
    t.mode = l.mode;
    t.closed_at = l.closed;
    for (const auto& o : l.orders)
      if (std::string(o.purpose) != "entry" && o.filled > 0) t.exit_price = o.avg;
    std::vector<TradeOrder> orders;
    int k = 0;
    for (const auto& o : l.orders)
      orders.push_back(order(t, std::string(l.id) + "-" + std::to_string(k++), o.purpose, o.status, o.quantity,
                             o.filled, o.avg, o.placed));
    save(t, orders);
  }
  tick(*feed1, "NFO", "50201", 104.0);
  tick(*feed2, "NFO", "50202", 111.0);

  for (const char* mode : {"paper", "live"}) {
    book = mode;
    const auto one = rows->books_rows();
    EXPECT_EQ(shown(one.adjustments), shown(rows->adjustment_rows())) << mode;
    EXPECT_EQ(shown(one.positions), shown(rows->position_rows())) << mode;
    EXPECT_EQ(shown(one.orders), shown(rows->order_rows())) << mode;
    const auto figures = rows->figures_rows();
    EXPECT_EQ(shown(figures.adjustments), shown(one.adjustments)) << mode;
    EXPECT_EQ(shown(figures.positions), shown(one.positions)) << mode;

    // Each row against one read of its own leg.
    for (const auto& r : one.adjustments) {
      std::string entry;
      for (const auto& o : ledger->orders_for(r.trade->id))
        if (o.purpose == "entry") {
          entry = o.id;
          break;
        }
      ASSERT_TRUE(r.entry) << r.trade->id;
      EXPECT_EQ(r.entry->id, entry) << r.trade->id;
      EXPECT_EQ(r.trade->mode, mode);
    }
    std::vector<std::pair<std::string, std::string>> today;  // (placed, order id) of one read per leg
    for (const auto& t : ledger->trades({"wendrel", std::nullopt, {}, std::string(TODAY) + "00:00:00", 5000}))
      for (const auto& o : ledger->orders_for(t.id))
        if (o.placed_at >= std::string(TODAY) + "00:00:00") today.emplace_back(o.placed_at, o.id);
    std::stable_sort(today.begin(), today.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    ASSERT_EQ(one.orders.size(), today.size()) << mode;
    for (std::size_t i = 0; i < today.size(); ++i) {
      EXPECT_EQ(one.orders[i].order->id, today[i].second) << i;
      EXPECT_EQ(one.orders[i].order->trade_id, one.orders[i].trade->id) << i;
    }
  }

  // The paper book as a trader sees it.
  book = "paper";
  const auto paper = rows->books_rows();
  std::vector<std::string> adjusted;
  for (const auto& r : paper.adjustments) adjusted.push_back(r.trade->id);
  EXPECT_EQ(adjusted, (std::vector<std::string>{"partial", "open1", "overnight", "working"}));
  std::vector<std::string> positioned;
  for (const auto& p : paper.positions)
    for (const auto& t : p.trades) positioned.push_back(t->id);
  EXPECT_EQ(positioned.size(), 4u);     // open1, partial, closed, overnight: not yesterday's, not refused
  EXPECT_EQ(paper.orders.size(), 14u);  // both books, placed today
}

TEST_F(ToolRowsTest, MarginFiguresPollOnlyWithAMaxAgeAndKeepTheLastKnownFigures) {
  live1->set_figures({250'000.0, 40'000.0});
  live2->rms_fails = true;

  // The cache alone: one empty item per figure account, no broker asked.
  EXPECT_EQ(rows->margin_figures(std::nullopt),
            (std::vector<runtime::FigureItem>{{K1, "Dhan C1", std::nullopt}, {K2, "Dhan C2", std::nullopt}}));
  EXPECT_TRUE(rows->margins_stale());
  EXPECT_EQ(live1->rms_calls.load() + live2->rms_calls.load(), 0);

  EXPECT_EQ(rows->margin_figures(),
            (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 250'000.0}, {K2, "Dhan C2", std::nullopt}}));
  EXPECT_EQ(rows->margin_used_figures(),
            (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 40'000.0}, {K2, "Dhan C2", std::nullopt}}));
  EXPECT_EQ(live1->rms_calls.load(), 1);  // the used half came from the same poll
  EXPECT_EQ(live2->rms_calls.load(), 1);  // a failed poll is not repeated before max_age
  EXPECT_FALSE(rows->margins_stale());

  clock.advance_s(61);
  EXPECT_TRUE(rows->margins_stale());
  live1->set_figures({});  // the broker answers nothing: the last figures stay
  live2->rms_fails = false;
  live2->set_figures({90'000.0, std::nullopt});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 250'000.0}, {K2, "Dhan C2", 90'000.0}}));
  EXPECT_EQ(rows->margin_used_figures(std::nullopt),
            (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 40'000.0}, {K2, "Dhan C2", std::nullopt}}));
  EXPECT_EQ(live1->rms_calls.load(), 2);

  // The ticked accounts decide; an account without a runtime has no figure.
  ticked = {K2, "Dhan:GONE"};
  EXPECT_EQ(rows->margin_figures(std::nullopt), (std::vector<runtime::FigureItem>{{K2, "Dhan C2", 90'000.0}}));
  EXPECT_EQ(rows->label_of("Dhan:GONE"), "GONE");
}

// A fill moves the broker's margin: figures read before it are out of date whatever their age, and
// so are those of a read that was at the broker when the last fill of a burst came.
TEST_F(ToolRowsTest, AMoveOfTheMarginsHasTheNextReadAskTheBroker) {
  ticked = {K1};
  live1->set_figures({-38'720.0, 138'720.0});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", -38'720.0}}));
  EXPECT_FALSE(rows->margins_stale());

  engine::margins_moved();
  EXPECT_TRUE(rows->margins_stale());
  live1->set_figures({50'000.0, 90'000.0});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 50'000.0}}));
  EXPECT_EQ(live1->rms_calls.load(), 2);
  EXPECT_FALSE(rows->margins_stale());

  // The last exit of a burst fills while the read is at the broker: what it brings back is older.
  live1->during_rms = [] { engine::margins_moved(); };
  engine::margins_moved();
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 50'000.0}}));
  live1->during_rms = nullptr;
  live1->set_figures({102'460.0, 0.0});
  EXPECT_TRUE(rows->margins_stale());
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 102'460.0}}));
  EXPECT_EQ(rows->margin_used_figures(std::nullopt), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 0.0}}));
  EXPECT_EQ(live1->rms_calls.load(), 4);
  EXPECT_FALSE(rows->margins_stale());
}

// A read of the broker's positions has the next margin read ask the broker too: a position taken
// or closed outside this program (its own terminal, another program) moves the margin without any
// fill of ours, and the figures block would otherwise keep its old figure for its whole age.
TEST_F(ToolRowsTest, APositionsReadHasTheNextMarginReadAskTheBroker) {
  ticked = {K1};
  live1->set_figures({-104'370.56, 204'370.56});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", -104'370.56}}));
  live1->set_figures({100'000.0, 0.0});
  EXPECT_FALSE(rows->margins_stale());

  const int reads = live1->position_calls.load();
  engine->_verify_restored_positions(K1);
  ASSERT_GT(live1->position_calls.load(), reads);
  EXPECT_TRUE(rows->margins_stale());
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 100'000.0}}));
  EXPECT_EQ(live1->rms_calls.load(), 2);

  // A read that fails says nothing new of the account: the figure stands.
  live1->set_figures({1.0, 0.0});
  live1->positions_fail = true;
  engine->_verify_restored_positions(K1);
  EXPECT_FALSE(rows->margins_stale());
}

// Figures kept through a failed read after a fill are the figures from before it: they read stale,
// and the next poll asks the broker again rather than serving them as read after the fill.
TEST_F(ToolRowsTest, FiguresKeptThroughAFailedReadAfterAFillStayStale) {
  ticked = {K1};
  live1->set_figures({250'000.0, 40'000.0});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 250'000.0}}));
  EXPECT_FALSE(rows->margins_stale());

  engine::margins_moved();
  live1->rms_fails = true;
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 250'000.0}}));
  EXPECT_EQ(live1->rms_calls.load(), 2);
  EXPECT_TRUE(rows->margins_stale());

  live1->rms_fails = false;
  live1->set_figures({180'000.0, 110'000.0});
  EXPECT_EQ(rows->margin_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 180'000.0}}));
  EXPECT_EQ(live1->rms_calls.load(), 3);
  EXPECT_FALSE(rows->margins_stale());
}

// A broker's used figure net of credits can go below zero; the screen's "used" never does, while
// the available figure is shown as the broker gave it.
TEST_F(ToolRowsTest, MarginUsedIsNeverNegative) {
  struct Case {
    std::optional<double> reported, shown;
  };
  const Case cases[] = {
      {-1'005.0, 0.0}, {-0.01, 0.0}, {0.0, 0.0}, {12'371.25, 12'371.25}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported.value_or(-1e18));
    live1->set_figures({101'005.0, c.reported});
    clock.advance_s(61);  // the last poll is stale: the next read asks the broker
    ticked = {K1};
    EXPECT_EQ(rows->margin_used_figures(), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", c.shown}}));
    EXPECT_EQ(rows->margin_figures(std::nullopt), (std::vector<runtime::FigureItem>{{K1, "Dhan C1", 101'005.0}}));
  }
}

// The screens' rows come from the engine's legs in memory. After every change a leg goes through
// (saved, an order filling, closing, legs opened at one instant, the next day) they equal the rows
// the same lists read from the ledger, in both books, and they are the engine's own snapshots.
TEST_F(ToolRowsTest, RowsFromTheWorkingSetEqualTheLedgersAfterEveryChange) {
  runtime::ToolRows disk(access());
  disk.set_source(runtime::ToolRows::Source::ledger);
  const engine::LegBook* held = engine::LegBook::of(*ledger, "wendrel");
  ASSERT_NE(held, nullptr);
  auto agree = [&](const std::string& step) {
    for (const char* mode : {"paper", "live"}) {
      book = mode;
      SCOPED_TRACE(step + " / " + mode);
      const auto adjustments = rows->adjustment_rows();
      EXPECT_EQ(shown(adjustments), shown(disk.adjustment_rows()));
      EXPECT_EQ(shown(rows->position_rows()), shown(disk.position_rows()));
      EXPECT_EQ(shown(rows->order_rows()), shown(disk.order_rows()));
      EXPECT_EQ(shown(rows->book_rows()), shown(disk.book_rows()));
      const auto one = rows->books_rows();
      const auto other = disk.books_rows();
      EXPECT_EQ(shown(one.adjustments), shown(other.adjustments));
      EXPECT_EQ(shown(one.positions), shown(other.positions));
      EXPECT_EQ(shown(one.orders), shown(other.orders));
      const auto figures = rows->figures_rows();
      EXPECT_EQ(shown(figures.adjustments), shown(other.adjustments));
      EXPECT_EQ(shown(figures.positions), shown(other.positions));
      EXPECT_EQ(rows->open_leg_counts(), disk.open_leg_counts());
      for (const auto& r : adjustments) {
        const auto snap = held->leg(r.trade->id);
        ASSERT_TRUE(snap) << r.trade->id;
        EXPECT_EQ(r.trade.get(), &snap->trade) << r.trade->id;
      }
    }
    book = "paper";
  };

  auto open1 = leg("open1", K1, "buy", "open", 75, 75, 100.0, at("09:15"), "50201");
  save(open1, {order(open1, "open1-e", "entry", "complete", 75, 75, 100, at("09:15")),
               order(open1, "open1-t", "target", "open", 75, 0, 0, at("09:16"))});
  for (const char* id : {"tieA", "tieB"}) {  // opened at one instant, written one after the other
    auto t = leg(id, K2, "sell", "open", 75, 75, 120.0, at("09:20"), "50202");
    save(t, {order(t, std::string(id) + "-e", "entry", "complete", 75, 75, 120, at("09:20"))});
  }
  auto working = leg("working", K2, "buy", "opening", 75, 0, std::nullopt, "", "50203");
  save(working, {order(working, "working-e", "entry", "open", 75, 0, 0, at("09:30"))});
  auto refused = leg("refused", K1, "buy", "rejected", 75, 0, std::nullopt, at("09:35"), "50203");
  save(refused, {order(refused, "refused-e", "entry", "rejected", 75, 0, 0, at("09:35"))});
  auto overnight = leg("overnight", K1, "buy", "open", 150, 75, 100.0, "2026-12-14T23:10:00.000", "50202");
  save(overnight, {order(overnight, "overnight-e", "entry", "complete", 150, 150, 100, "2026-12-14T23:10:00.000"),
                   order(overnight, "overnight-p", "partial_exit", "complete", 75, 75, 104, at("09:05"))});
  auto yesterday = leg("yesterday", K2, "buy", "closed", 75, 0, 100.0, "2026-12-14T10:00:00.000", "50201");
  yesterday.closed_at = "2026-12-14T11:00:00.000";
  save(yesterday, {order(yesterday, "yesterday-e", "entry", "complete", 75, 75, 100, "2026-12-14T10:00:00.000")});
  auto live = leg("live", K1, "sell", "open", 75, 75, 80.0, at("09:45"), "50201");
  live.mode = "live";
  save(live, {order(live, "live-e", "entry", "complete", 75, 75, 80, at("09:45"))});
  tick(*feed1, "NFO", "50201", 104.0);
  tick(*feed2, "NFO", "50202", 111.0);
  agree("legs saved");

  open1.status = "closed";
  open1.open_quantity = 0;
  open1.exit_price = 110.0;
  open1.realized_pnl = 750.0;
  open1.closed_at = at("10:10");
  ledger->save_order(seed_key(), order(open1, "open1-t", "target", "complete", 75, 75, 110, at("09:16")));
  ledger->save_trade(seed_key(), open1);
  agree("a target fills and the leg closes");

  working.status = "open";
  working.open_quantity = 75;
  working.entry_price = 95.0;
  working.opened_at = at("10:20");
  ledger->save_order(seed_key(), order(working, "working-e", "entry", "complete", 75, 75, 95, at("09:30")));
  ledger->save_trade(seed_key(), working);
  auto tieC = leg("tieC", K1, "buy", "open", 75, 75, 50.0, at("09:20"), "50201");
  save(tieC, {order(tieC, "tieC-e", "entry", "complete", 75, 75, 50, at("09:20"))});
  agree("a working entry fills and a third leg opens at the same instant");

  clock.advance_s(24 * 3600);
  agree("the next day");
}

}  // namespace
}  // namespace velmora::testing_runtime
