/*
 * Pins the words, stored forms and sentences that the engine's model and activity code give back,
 * so a changed label, field order or phrase fails here. No engine or broker is set up: functions
 * are called directly and their results compared, often as whole texts. Tests about legs and
 * orders start from make_leg, make_order or both, which share the trade id t1, and then set just
 * the fields the rule under test looks at. Stored JSON is read in two manners: controls and
 * settings fall back to a default on a bad value, while trade records throw RecordError. The long
 * activity test carries one leg through many states, so its steps depend on their order.
 */
#include "engine/model.h"
#include "engine/activity.h"
#include "engine/ledger_commits.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <set>
#include <vector>

using namespace velmora::engine;

namespace {

// Status, open quantity, prices and raw are left at their defaults, so a test sets them itself.
// Other values are relied on further down: mode "live" makes the verification mark count, the id
// ends up in the coalesce keys, broker and client id form the "(Dhan C1)" of the sentences, and
// the symbol is the name used when raw has no usable strike.
Trade make_leg() {
  Trade t;
  t.id = "t1";
  t.app_type = "wendrel";
  t.account_key = "Dhan:C1";
  t.broker = "Dhan";
  t.client_id = "C1";
  t.mode = "live";
  t.symbol = "NIFTY24D1924000CE";
  t.exchange = "NFO";
  t.token = "123";
  t.direction = "buy";
  t.quantity = 75;
  t.product_type = "MIS";
  return t;
}

// Purpose, status and type are plain texts and are not checked here, which lets the display table
// pass words outside the vocabulary, such as "ODD" and "whatever".
TradeOrder make_order(std::string purpose, std::string status, std::string type = "MARKET") {
  TradeOrder o;
  o.id = "o1";
  o.trade_id = "t1";
  o.purpose = std::move(purpose);
  o.status = std::move(status);
  o.order_type = std::move(type);
  return o;
}

}  // namespace

// The parse result is dereferenced unchecked, so the loops rely on each word of the tables being
// one its parser knows. Matching is exact: "Open" is refused although "open" is an order status.
TEST(Vocabulary, RoundTripsAndRejectsUnknown) {
  for (auto s : TRADE_STATUSES) EXPECT_EQ(to_string(*parse_trade_status(s)), s);
  for (auto s : ORDER_TYPES) EXPECT_EQ(to_string(*parse_order_type(s)), s);
  EXPECT_EQ(to_string(OrderType::sl_m), "SL-M");
  EXPECT_FALSE(parse_order_status("Open"));
  EXPECT_FALSE(parse_mode("Forward Testing"));
}

// The reason is matched without regard to case, and underscores become spaces. Some reasons have a
// label of their own instead: TERMINAL_TARGET_HIT loses its first word, and manual_terminal_exit
// reads "Manual Exit".
TEST(ExitReasons, Labels) {
  EXPECT_EQ(format_exit_reason("sl_hit"), "SL HIT");
  EXPECT_EQ(format_exit_reason("KILL_SWITCH"), "KILL SWITCH");
  EXPECT_EQ(format_exit_reason("manual_terminal_exit"), "Manual Exit");
  EXPECT_EQ(format_exit_reason("TERMINAL_TARGET_HIT"), "TARGET HIT");
  // An automation rule's exit has no label of its own; its shift is the engine's roll.
  EXPECT_EQ(format_exit_reason("AUTOMATION_EXIT"), "AUTOMATION EXIT");
  EXPECT_EQ(format_exit_reason("ROLL"), "ROLLED");
  // No reason gives an empty label, not a placeholder word.
  EXPECT_EQ(format_exit_reason(""), "");
  EXPECT_TRUE(is_runtime_risk_exit_reason("global_loss_hit"));
  EXPECT_FALSE(is_runtime_risk_exit_reason("MANUAL_EXIT"));
  // "created" is told to the bridge as PENDING, while "modified" is just put in upper case.
  EXPECT_EQ(to_bridge_status("created"), "PENDING");
  EXPECT_EQ(to_bridge_status("modified"), "MODIFIED");
}

// Keys are accepted in camel case and in snake case, numbers also as text, and units under several
// spellings. A key the controls do not know is dropped, so it does not come back out of to_dict.
TEST(RuntimeControls, ReadsCamelCaseNumbersAndUnits) {
  auto c = RuntimeControls::from_dict(Json::parse(
      R"({"slUnit":"%","sl":"12.5","tslUnit":"Points","slLimitDiff":2,"slLimitDiffUnit":"pts","bogus":1})"));
  EXPECT_DOUBLE_EQ(c.sl, 12.5);
  EXPECT_EQ(c.sl_unit, "percent");
  EXPECT_EQ(c.tsl_unit, "points");
  EXPECT_DOUBLE_EQ(c.sl_l_diff, 2.0);
  EXPECT_EQ(c.sl_l_diff_unit, "points");
  EXPECT_FALSE(c.to_dict().contains("bogus"));

  // A text counts as a number only if the whole of it is a plain decimal; otherwise the value is
  // 0. A bare strtod would give 12 for "12abc", 16 for "0x10" and a NaN for "nan", and a NaN level
  // would fail every comparison with a price. Spaces around the number and an exponent are fine: "
  // 1e1 " is 10.
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl":"abc"})")).sl, 0.0);
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl":"12abc"})")).sl, 0.0);
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl":"0x10"})")).sl, 0.0);
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl":"nan"})")).sl, 0.0);
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl":" 1e1 "})")).sl, 10.0);
  // With both spellings present the snake case one wins: "abs" is taken and "%" is ignored.
  EXPECT_EQ(RuntimeControls::from_dict(Json::parse(R"({"sl_unit":"abs","slUnit":"%"})")).sl_unit, "absolute");
  // slLDiff wins over slLimitDiff.
  EXPECT_DOUBLE_EQ(RuntimeControls::from_dict(Json::parse(R"({"slLimitDiff":9,"slLDiff":3})")).sl_l_diff, 3.0);
  // Unit tables.
  EXPECT_EQ(normalise_risk_unit(" Underlying "), "underlying");
  // Each normaliser has its own fallback and its own set of words: an empty risk unit becomes
  // points, an unknown gap unit becomes percent, and "absolute", a valid stop loss unit above, is
  // turned into points for a trail.
  EXPECT_EQ(normalise_risk_unit(""), "points");
  EXPECT_EQ(normalise_trail_unit("absolute"), "points");
  EXPECT_EQ(normalise_trail_unit("MTM"), "mtm");
  EXPECT_EQ(normalise_gap_unit("weird"), "percent");
  // Stored form: every field in order.
  const auto d = RuntimeControls{}.to_dict();
  // The keys are gathered in iteration order, so a moved field fails as much as a renamed one. The
  // expected order is not alphabetical, so it holds only while the Json type keeps insertion
  // order.
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sl", "sl_unit", "target", "target_unit", "tsl", "tsl_step", "tsl_unit",
                                            "t2c", "t2c_unit", "exit_delay_sec", "lock_trail", "lock_trail_mode",
                                            "t2c_now_at", "t2c_now_price", "sl_l_diff", "sl_l_diff_unit"}));
}

TEST(RuntimeControls, LockTrailAndHasRisk) {
  // Splices the given JSON text in as the value of lock_trail, so a row can give firstLock as a
  // number or as an empty text.
  auto with = [](const char* lt) {
    return RuntimeControls::from_dict(Json::parse(std::string(R"({"lock_trail":)") + lt + "}"));
  };
  // A firstLock above zero is enough to turn the lock on when "enabled" is absent; an explicit
  // false turns it off again, and a zero or empty firstLock leaves it off.
  EXPECT_TRUE(with(R"({"firstLock":500})").lock_trail_enabled());
  EXPECT_FALSE(with(R"({"firstLock":500,"enabled":false})").lock_trail_enabled());
  EXPECT_FALSE(with(R"({"firstLock":0})").lock_trail_enabled());
  EXPECT_FALSE(with(R"({"firstLock":""})").lock_trail_enabled());
  RuntimeControls c;
  EXPECT_FALSE(c.has_risk());
  // The time alone makes the controls carry risk, with the stop, target and trail all still zero.
  // A check of the numeric levels only would miss it.
  c.t2c_now_at = "2026-12-14T10:00:00.000";
  EXPECT_TRUE(c.has_risk());
}

TEST(GlobalSettings, ValidateSentences) {
  struct Case {
    double x, y, loss, reach, lock_min, inc, trail;
    const char* err;
  };
  // Each row but the last breaks a rule and names the full sentence expected. The last has reach
  // equal to lock minimum (1000 and 1000) and increase equal to trail (200 and 200), so equality
  // must pass; a reach of 900 against 1000 must not.
  const Case cases[] = {
      {100, 0, 0, 0, 0, 0, 0, "Global trailing stop loss requires both X and Y values."},
      {100, 50, 0, 0, 0, 0, 0, "Trailing SL needs a Loss value - it trails the Loss exit (For Trail Need L)."},
      {0, 0, 0, 1000, 0, 0, 0, "Lock Min cannot be 0."},
      {0, 0, 0, 0, 1000, 0, 0, "Profit Reach cannot be 0"},
      {0, 0, 0, 900, 1000, 0, 0, "Profit Reach >= Lock Min Profit."},
      {0, 0, 0, 0, 0, 100, 0, "Trail Min cannot 0."},
      {0, 0, 0, 0, 0, 0, 100, "Inc. Profit cannot be 0."},
      {0, 0, 0, 0, 0, 100, 200, "Inc. Profit >= Trail Min Profit."},
      {100, 50, 500, 1000, 1000, 200, 200, nullptr},
  };
  for (const auto& k : cases) {
    GlobalSettings g;
    // The field names do not show the roles: the profit to reach goes into lock_first_lock and the
    // minimum to lock into lock_first_profit. The second pair is alike, with the increase in
    // lock_second_lock and the trail in lock_second_profit.
    g.mtm_x = k.x, g.mtm_y = k.y, g.mtm_loss = k.loss, g.lock_first_lock = k.reach;
    g.lock_first_profit = k.lock_min, g.lock_second_lock = k.inc, g.lock_second_profit = k.trail;
    if (k.err) {
      try {
        g.validate();
        // Reached only if validate() accepted the row, since a throw jumps straight to the
        // handler. Without this line a rule that stopped firing would pass unnoticed.
        ADD_FAILURE() << "expected " << k.err;
      } catch (const SettingsError& e) {
        EXPECT_STREQ(e.what(), k.err);
      }
    } else {
      EXPECT_NO_THROW(g.validate());
    }
  }
}

TEST(GlobalSettings, StoredFormReadsLeniently) {
  // A number given as text is read (500), null counts as 0, and an unknown key is ignored. A key
  // that is absent keeps its default, which is how the underlying comes out as NIFTY.
  auto g = GlobalSettings::from_dict(Json::parse(R"({"mtm_loss":"500","mtm_x":null,"extra":1,"lock_enabled":false})"));
  EXPECT_DOUBLE_EQ(g.mtm_loss, 500);
  EXPECT_DOUBLE_EQ(g.mtm_x, 0);
  EXPECT_FALSE(g.lock_enabled);
  EXPECT_EQ(g.underlying_symbol, "NIFTY");
  // Writing, reading and writing again must give the same map, so no field is lost or altered on
  // the way through storage.
  EXPECT_EQ(GlobalSettings::from_dict(g.to_dict()).to_dict(), g.to_dict());
  EXPECT_EQ(g.to_dict().begin().key(), "mtm_enabled");
}

TEST(TradeRecords, RoundTripAndStrictRead) {
  Trade t = make_leg();
  t.entry_price = 101.5;
  // The lot size arrives as text and is still read as 75. A tick size of 0 is replaced by 0.05, as
  // rounding a price to a tick of zero would divide by zero.
  t.raw = Json::parse(R"({"lot_size":"75","tick_size":0,"strike":24000})");
  const Json d = t.to_dict();
  // An unset price is written as null, not left out.
  EXPECT_TRUE(d["exit_price"].is_null());
  EXPECT_EQ(Trade::from_dict(d).to_dict(), d);
  EXPECT_EQ(t.lot_size(), 75);
  EXPECT_DOUBLE_EQ(t.tick_size(), 0.05);
  EXPECT_EQ(t.segment(), "options");
  // Only the exchange changes, yet the segment goes from options to mcx_options, so it is worked
  // out at each call and not kept.
  t.exchange = "MCX";
  EXPECT_EQ(t.segment(), "mcx_options");

  // Unlike the settings, a trade record with a missing or mistyped field is refused whole instead
  // of being filled with defaults. An extra field is let through, so a record holding more than
  // this code knows still loads.
  Json missing = d;
  missing.erase("token");
  EXPECT_THROW(Trade::from_dict(missing), RecordError);
  Json wrong = d;
  wrong["quantity"] = "many";
  EXPECT_THROW(Trade::from_dict(wrong), RecordError);
  Json newer = d;
  newer["future_field"] = 1;
  EXPECT_NO_THROW(Trade::from_dict(newer));

  TradeOrder o = make_order("entry", "sent");
  // What makes an order synthetic here is its broker id: the PAPER_ one counts, the numeric one
  // below does not, though nothing else in the order changes.
  o.broker_order_id = "PAPER_abc";
  EXPECT_TRUE(o.is_synthetic());
  EXPECT_TRUE(o.is_live_working());
  EXPECT_EQ(TradeOrder::from_dict(o.to_dict()).to_dict(), o.to_dict());
  o.broker_order_id = "2412140001";
  EXPECT_FALSE(o.is_synthetic());
}

// The order's stored text is the JSON library's own writing of its map, byte for byte, whatever the
// texts and numbers hold.
TEST(TradeRecords, AnOrdersDocumentIsItsMapWritten) {
  // The reference text: compact, with non-ASCII left as it is and invalid UTF-8 replaced. The
  // replace handler is needed because the library's default throws on such bytes, which the UTF-8
  // row holds on purpose.
  const auto written = [](const TradeOrder& o) {
    return o.to_dict().dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  struct Case {
    const char* what;
    std::function<void(TradeOrder&)> change;
  };
  // Each row changes an order made as exit/created, and document() must then give the same bytes
  // as the reference. The rows aim at places where a hand-written writer tends to differ: escapes,
  // broken UTF-8, number formatting and an absent raw.
  const std::vector<Case> cases = {
      {"as made", [](TradeOrder&) {}},
      {"empty and absent", [](TradeOrder& o) { o = TradeOrder{}; }},
      {"broker id and raw",
       [](TradeOrder& o) {
         o.broker_order_id = "2412140001";
         o.linked_entry_order_id = "e1";
         o.raw = Json::parse(R"({"reason":"SL_HIT","reference_price":101.25,"nested":{"a":[1,2.5,null,true]}})");
       }},
      {"quote and backslash", [](TradeOrder& o) { o.message = R"(said "no" \ twice)"; }},
      {"control bytes", [](TradeOrder& o) { o.message = "at\n\t10:15\x01 \x7f end"; }},
      {"UTF-8 and bytes that are not", [](TradeOrder& o) {
         o.symbol = "NIFTY \xE2\x82\xB9 24000";
         o.message = "bad \xFF\xFE byte \xC3";
       }},
      {"numbers", [](TradeOrder& o) {
         // One past 2^53 in size, which a double cannot hold: a quantity that went through a
         // double would come out ending in 992.
         o.quantity = -9007199254740993;
         o.filled_qty = 0;
         // The sum is not exactly 0.3, so its text needs all 17 significant digits; the next two
         // lines test the sign of a negative zero and the exponent form.
         o.price = 0.1 + 0.2;
         o.trigger_price = -0.0;
         o.avg_price = 1e21;
       }},
      {"not finite", [](TradeOrder& o) {
         // JSON has no way to write NaN or infinity; the library writes null for both, and
         // document() has to do the same.
         o.price = std::numeric_limits<double>::quiet_NaN();
         o.avg_price = std::numeric_limits<double>::infinity();
       }},
      {"raw not an object", [](TradeOrder& o) { o.raw = Json(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TradeOrder o = make_order("exit", "created");
    c.change(o);
    EXPECT_EQ(o.document(), written(o));
  }
}

TEST(TradeRecords, RiskExitLatch) {
  struct Case {
    const char* purpose;
    const char* status;
    const char* reason;
    bool latches;
  };
  // To latch, an order needs an exit purpose, a risk reason in either case, and a status showing
  // it was sent. A rejected exit still latches, while one merely created or cancelled does not. A
  // resting stop_loss order does not latch even with SL_HIT as its reason.
  const Case cases[] = {
      {"exit", "sent", "sl_hit", true},       {"partial_exit", "rejected", "GLOBAL_LOSS_HIT", true},
      {"exit", "complete", "TSL_HIT", true},  {"exit", "cancelled", "SL_HIT", false},
      {"exit", "created", "SL_HIT", false},   {"exit", "open", "MANUAL_EXIT", false},
      {"stop_loss", "open", "SL_HIT", false}, {"exit", "open", "", false},
  };
  for (const auto& k : cases) {
    TradeOrder o = make_order(k.purpose, k.status);
    // An empty reason leaves the key out of raw altogether, so that row tests an absent reason,
    // not a blank one.
    if (*k.reason) o.raw["reason"] = k.reason;
    EXPECT_EQ(o.latches_risk_exit(), k.latches) << k.purpose << "/" << k.status << "/" << k.reason;
  }
  // A leg being closed still counts as live, so it is not dropped before its exit is done.
  EXPECT_TRUE(is_live_trade_status("closing"));
  EXPECT_FALSE(is_live_trade_status("closed"));
  EXPECT_TRUE(is_exit_purpose("flip"));
  EXPECT_FALSE(is_exit_purpose("entry"));
}

// The status says open and 75 are held, yet a live leg does not count as open while its position
// is unconfirmed. Changing the mode to paper is enough to make the same mark irrelevant.
TEST(TradeRecords, VerificationPendingOnlyInLiveBook) {
  Trade t = make_leg();
  t.status = "open";
  t.open_quantity = 75;
  t.raw["position_verification"] = "pending";
  EXPECT_FALSE(t.is_open());
  t.mode = "paper";
  EXPECT_TRUE(t.is_open());
}

TEST(DisplayStatus, Rules) {
  struct Case {
    const char* trade_status;
    const char* purpose;
    const char* order_status;
    const char* type;
    const char* reason;
    const char* expect;
  };
  // The same order status reads differently by type: a created LIMIT entry shows OPEN but a sent
  // one SENT, and an open SL shows PENDING because it waits for its trigger. A complete entry
  // shows RUNNING even while the leg is still "opening", and once the leg is closed the label of
  // its exit reason takes over.
  const Case cases[] = {
      {"opening", "entry", "sent", "MARKET", "", "SENT"},
      {"opening", "entry", "open", "MARKET", "", "OPEN"},
      {"opening", "entry", "created", "LIMIT", "", "OPEN"},
      {"opening", "entry", "sent", "LIMIT", "", "SENT"},
      {"opening", "entry", "open", "SL", "", "PENDING"},
      {"opening", "entry", "open", "ODD", "", "OPEN"},
      {"opening", "entry", "created", "ODD", "", "PENDING"},
      {"opening", "entry", "complete", "LIMIT", "", "RUNNING"},
      {"open", "entry", "complete", "MARKET", "", "RUNNING"},
      {"closed", "entry", "complete", "MARKET", "TSL_HIT", "TSL HIT"},
      {"open", "stop_loss", "open", "SL", "", "PENDING"},
      {"open", "target", "sent", "LIMIT", "", "OPEN"},
      {"closed", "target", "complete", "LIMIT", "TERMINAL_TARGET_HIT", "TARGET HIT"},
      {"open", "whatever", "created", "LIMIT", "", "PENDING"},
  };
  for (const auto& k : cases) {
    Trade t = make_leg();
    t.status = k.trade_status;
    t.last_exit_reason = k.reason;
    TradeOrder o = make_order(k.purpose, k.order_status, k.type);
    // A complete order is given the leg's full 75 as filled. The std::string makes this a
    // comparison of text; two char pointers would be compared by address.
    o.filled_qty = std::string(k.order_status) == "complete" ? 75 : 0;
    EXPECT_EQ(display_status(t, o), k.expect) << k.trade_status << "/" << k.purpose << "/" << k.order_status;
  }
  Trade t = make_leg();
  t.status = "open";
  // The same open leg with a complete entry shows RUNNING in the table above; the mark for a
  // missing position outranks that.
  t.raw["position_verification"] = "missing";
  EXPECT_EQ(display_status(t, make_order("entry", "complete")), "POSITION MISSING - REVIEW");
  t.status = "closed";
  // The leg has no last exit reason here, so the label comes from the order's own raw reason. The
  // "missing" mark is still in the leg's raw but no longer shows once the leg is closed.
  TradeOrder exit = make_order("exit", "complete");
  exit.raw["reason"] = "half_exit";
  EXPECT_EQ(display_status(t, exit), "HALF EXIT CLICKED");
}

TEST(Identifiers, NewIdAndIsoTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = new_id();
    // An id is 32 lower-case hex digits. The set below drops duplicates, so a count under 100
    // means two calls gave the same id.
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
  const std::string now = now_iso();
  // The length is that of a time with milliseconds, as in 2026-12-14T10:00:00.000: ten for the
  // date, the T, eight for the time, a dot and three digits. It is asserted first because the next
  // lines index into the text.
  ASSERT_EQ(now.size(), 23u);
  EXPECT_EQ(now[10], 'T');
  EXPECT_EQ(now[19], '.');
}

// ---- activity sentences ----

TEST(Activity, Sentences) {
  // This one leg is changed step by step, and the marks put into its raw stay there. A new check
  // has to go where the leg is in the state it needs, or set that state itself.
  Trade leg = make_leg();
  leg.raw = Json::parse(R"({"underlying":"NIFTY","strike":24000,"option_type":"CE"})");
  leg.status = "open";
  leg.entry_price = 101.5;
  leg.open_quantity = 75;
  // A filled entry is told by its fill's line; its acknowledgement adds none.
  EXPECT_FALSE(describe("entry_ack", &leg));
  const auto fill = describe_fill(FillNote{leg.id, "o1", "entry", "buy", 75, 101.5}, &leg);
  EXPECT_EQ(fill.category, "fill");
  EXPECT_EQ(fill.sentence, "NIFTY 24000 CE (Dhan C1): entry bought 75 at 101.50.");
  EXPECT_EQ(describe_fill(FillNote{leg.id, "o2", "stop_loss", "sell", 75, 1234.5}, &leg).sentence,
            "NIFTY 24000 CE (Dhan C1): stop-loss sold 75 at 1,234.50.");
  // Back to an entry that has not filled: without an entry price the acknowledgement has a line of
  // its own again.
  leg.status = "opening";
  leg.entry_price.reset();
  EXPECT_EQ(describe("entry_ack", &leg)->sentence, "NIFTY 24000 CE (Dhan C1) order sent.");
  EXPECT_EQ(describe("entry_ack", &leg)->category, "order");

  EXPECT_EQ(describe("entry_rejected", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1) was rejected: the broker refused it.");
  // The broker's own words take the place of the stock phrase "the broker refused it".
  leg.last_status_error = "Orders are not allowed to that account.";
  EXPECT_EQ(describe("entry_rejected", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1) was rejected: Orders are not allowed to that account.");
  leg.last_status_error.clear();

  leg.status = "closed";
  leg.last_exit_reason = "TSL_HIT";
  leg.realized_pnl = -1250;
  EXPECT_EQ(describe("risk_exit", &leg)->sentence, "NIFTY 24000 CE (Dhan C1) closed \xE2\x80\x94 TSL HIT. P&L -1,250.00.");

  // Only the outcome "rolled" is told as a shift, with its target strike. Another outcome is given
  // as a warning with its raw word in brackets, so a failed shift cannot read as done.
  leg.raw["lastRoll"] = Json::parse(R"({"outcome":"rolled","targetStrike":24100})");
  EXPECT_EQ(describe("roll_done", &leg)->sentence, "NIFTY 24000 CE (Dhan C1) was shifted to 24100.");
  leg.raw["lastRoll"] = Json::parse(R"({"outcome":"exit_unconfirmed"})");
  EXPECT_EQ(describe("roll_done", &leg)->sentence,
            "\xE2\x9A\xA0\xEF\xB8\x8F NIFTY 24000 CE (Dhan C1): the shift did not complete (exit_unconfirmed).");

  leg.sl_price = 1234.5;
  leg.target_price.reset();
  EXPECT_EQ(describe("risk_level_update", &leg)->sentence, "NIFTY 24000 CE (Dhan C1): stop loss 1,234.50, target --.");

  // An event about a leg gives nothing when there is no leg, whereas the kill switch below
  // concerns the whole tool and needs none.
  EXPECT_FALSE(describe("exit_ack", nullptr));
  EXPECT_FALSE(describe("entry_followup", &leg));
  EXPECT_EQ(
      describe("kill_switch", nullptr)->sentence,
      "\xF0\x9F\x9A\xA8 Kill switch was turned on: everything was squared off and this tool is locked for today.");

  // An exit that did not go out never reads as closed; it says when it is tried again and what the
  // broker said.
  EXPECT_EQ(describe("risk_exit_refused", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the risk exit was refused, so the position is still open. It is "
            "tried again shortly.");
  // With this mark the sentence gains the broker's message and the wait in seconds; before it the
  // text could only say "shortly".
  leg.raw["riskExitRefusal"] = Json::parse(R"({"message":"RMS margin","refusals":2,"retryInS":15})");
  EXPECT_EQ(describe("risk_exit_refused", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the risk exit was refused (RMS margin), so the position is still "
            "open. It is tried again in 15 s.");
  // The key joins event and leg id, so repeats for one leg can be folded together without mixing
  // legs. An empty key means the line stands alone.
  EXPECT_EQ(coalesce_key("risk_exit_refused", &leg), "risk_exit_refused:t1");
  EXPECT_EQ(coalesce_key("risk_exit_stopped", &leg), "");  // the last word is never folded into another
  // The events the user must act on also make a notice, without the diary's siren.
  for (const char* event :
       {"risk_exit_refused", "risk_exit_stopped", "order_unconfirmed", "auto_exit_failed", "position_differs",
        "exit_cancelled"}) {
    SCOPED_TRACE(event);
    // The marks for exit_cancelled and auto_exit_failed are not yet in raw here, so this also
    // checks that those events still give a line and a notice without them.
    const auto line = describe(event, &leg);
    const auto notice = notice_for(event, &leg);
    ASSERT_TRUE(line);
    ASSERT_TRUE(notice);
    EXPECT_TRUE(is_notice_action(event));
    // rfind from position 0 can match only at the start, so this tests the prefix: siren, then the
    // leg's name.
    EXPECT_EQ(line->sentence.rfind("\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): ", 0), 0u);
    EXPECT_EQ(notice->level, "error");
    EXPECT_EQ("\xF0\x9F\x9A\xA8 " + notice->message, line->sentence);
  }
  EXPECT_EQ(describe("auto_exit_failed", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the auto exit did not go out, so the position is still open. Exit "
            "it yourself.");
  // An exit the broker keeps cancelling says how often, and when it goes again (read from its mark).
  leg.raw[EXIT_CANCELLED_KEY] = Json::parse(R"({"cancels":2,"message":"price outside the band","retryInS":15})");
  EXPECT_EQ(describe("exit_cancelled", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the broker cancelled the exit 2 times in a row (price outside the "
            "band), so the position is open with nothing working to close it. It is sent again in 15 s, a few times "
            "at most; exit it yourself if it should go now.");
  EXPECT_EQ(notice_for("exit_cancelled", &leg)->title, "Exit cancelled at the broker");
  leg.raw["autoExitFailure"] = Json::parse(R"({"message":"Broker refused the order: RMS margin"})");
  EXPECT_EQ(describe("auto_exit_failed", &leg)->sentence,
            "\xF0\x9F\x9A\xA8 NIFTY 24000 CE (Dhan C1): the auto exit did not go out (Broker refused the order: RMS "
            "margin), so the position is still open. Exit it yourself.");
  EXPECT_EQ(notice_for("auto_exit_failed", &leg)->message,
            "NIFTY 24000 CE (Dhan C1): the auto exit did not go out (Broker refused the order: RMS margin), so the position "
            "is still open. Exit it yourself.");
  EXPECT_EQ(describe("order_not_placed", &leg)->sentence,
            "\xE2\x9A\xA0\xEF\xB8\x8F NIFTY 24000 CE (Dhan C1): an order of this position got no answer and the broker "
            "did not list it in time, so it is recorded as not placed; it may still reach the broker. Check the "
            "position.");
  // A position that a late order leaves at the broker is raised with the leg's own sentence.
  leg.last_status_error =
      "The broker holds a position in NIFTY24D1924000CE that the open positions here do not explain; this leg's "
      "order may have reached the broker after it was recorded as not placed. Review it at the broker.";
  // For this event the text after the leg's name is last_status_error itself, so whoever raises it
  // must set that field first.
  EXPECT_EQ(notice_for("position_differs", &leg)->message, "NIFTY 24000 CE (Dhan C1): " + leg.last_status_error);
  EXPECT_EQ(notice_for("position_differs", &leg)->title, "Position differs at the broker");
  EXPECT_FALSE(notice_for("exit_ack", &leg));
  EXPECT_FALSE(is_notice_action("risk_exit"));
  EXPECT_EQ(coalesce_key("risk_stop_trailed", &leg), "risk_stop_trailed:t1");
  EXPECT_EQ(coalesce_key("exit_ack", &leg), "");
}

TEST(Activity, NamesAndFormats) {
  Trade leg = make_leg();
  leg.raw = Json::parse(R"({"underlying":"SENSEX","strike":0,"option_type":"CE"})");
  // A strike of 0 is no strike, so the name falls back to the trading symbol.
  EXPECT_EQ(leg_name(&leg), "NIFTY24D1924000CE (Dhan C1)");
  leg.raw["strike"] = 82345.75;
  // A fractional strike is shown to one decimal, so 82345.75 becomes 82345.8, while a whole one
  // such as 24000 is shown without any.
  EXPECT_EQ(leg_name(&leg), "SENSEX 82345.8 CE (Dhan C1)");
  // Without a client id the whole bracket goes, broker name included.
  leg.client_id.clear();
  leg.raw["strike"] = 24012.5;
  EXPECT_EQ(leg_name(&leg), "SENSEX 24012.5 CE");
  EXPECT_EQ(leg_name(nullptr), "A position");
  EXPECT_EQ(format_amount(1234567.891), "1,234,567.89");
  // The minus sign is not counted as a digit when grouping, so no comma follows it.
  EXPECT_EQ(format_amount(-250), "-250.00");

  EXPECT_EQ(describe_broker("Dhan", "C1", true), "Dhan C1 connected.");
  EXPECT_EQ(describe_broker("Dhan", "C1", false, "Invalid TOTP"),
            "\xF0\x9F\x9A\xA8 Dhan C1 is not connected: Invalid TOTP. Nothing can trade on it.");
  // With no reason given, the colon goes as well and the sentence still ends properly.
  EXPECT_EQ(describe_broker("Dhan", "C1", false),
            "\xF0\x9F\x9A\xA8 Dhan C1 is not connected. Nothing can trade on it.");
}
