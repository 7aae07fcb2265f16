#include "standalone/engine/entry_rules.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace velmora::standalone::test {
namespace {

TicketFields fields() {
  TicketFields f;
  f.symbol = "NIFTY";
  f.qty = "1";
  f.product = "MIS";
  f.target_type = f.sl_type = "PTS";
  f.sl1_type = "PERC(%)";
  f.tsl_type = f.t2c_type = "PTS";
  f.option = "CE";
  f.side = "BUY";
  f.order_kind = "MARKET";
  return f;
}

ProcessData nifty_state() {
  ProcessData g;
  g.lotsize = {{"NIFTY", 25}, {"BANKEX", 15}, {"ZINC", 1}};
  g.atmN = "23450";
  g.mcx_atm["ZINC"] = "262.5";
  g.MCX_Range["ZINC"] = 2.5;
  g.MCXIndices = {{"ZINC", "z1"}, {"CRUDEOILMINI", "c1"}};
  return g;
}

TEST(EntryRules, FieldChecksInOrder) {
  struct Case {
    void (*set)(TicketFields&);
    const char* message;  // "" : passes
  };
  const Case cases[] = {
      {[](TicketFields& f) { f.capital = true, f.qty = " "; }, "Capital Value cannot be Empty"},
      {[](TicketFields& f) { f.capital = true, f.qty = "0"; }, "Capital Value cannot be 0"},
      {[](TicketFields& f) { f.sl = "0", f.target = "0"; }, "Stoploss cannot be 0"},
      {[](TicketFields& f) { f.target = "0.0"; }, "Target cannot be 0"},
      {[](TicketFields& f) { f.sl1 = "0"; }, "SL-L cannot be 0"},
      {[](TicketFields& f) { f.tsl = true, f.x = "10", f.y = "5"; }, "Stoploss cannot be Empty"},
      {[](TicketFields& f) { f.tsl = true, f.sl = "5", f.x = "5", f.y = "10"; }, "Trailing SL X can't be less than Y"},
      {[](TicketFields& f) { f.tsl = true, f.sl = "5", f.x = "0", f.y = "0"; }, "Trailing SL X can't be 0"},
      {[](TicketFields& f) { f.tsl = true, f.sl = "5", f.x = "5", f.y = "0"; }, "Trailing SL Y can't be 0"},
      {[](TicketFields& f) { f.tsl = true, f.sl = "5", f.x = "", f.y = "2"; }, "X and Y Cannot be Empty"},
      {[](TicketFields& f) { f.t2c = true, f.t2c_value = ""; }, " Trail sl to cost Cannot be Empty"},
      {[](TicketFields& f) { f.t2c = true, f.t2c_value = "0"; }, " Trail sl to cost Cannot be 0"},
      {[](TicketFields& f) { f.t2c = true, f.t2c_value = "abc"; }, "Trail sl to cost Cannot be Empty"},
      {[](TicketFields& f) { f.tsl = true, f.sl = "5", f.x = "10", f.y = "5", f.t2c = true, f.t2c_value = "3"; }, ""},
  };
  for (const Case& c : cases) {
    TicketFields f = fields();
    c.set(f);
    EXPECT_EQ(check_fields(f).value_or(""), c.message) << c.message;
  }
  // Text where a number belongs ends the entry without a message.
  for (auto set : {+[](TicketFields& f) { f.sl = "abc"; }, +[](TicketFields& f) { f.capital = true, f.qty = "1.5"; },
                   +[](TicketFields& f) { f.target = "1e999"; }}) {
    TicketFields f = fields();
    set(f);
    EXPECT_THROW(check_fields(f), BadField);
  }
  EXPECT_THROW(field_whole("2.5", "qty"), BadField);
  EXPECT_EQ(field_whole(" 80 ", "qty"), 80);
  // A quantity that times a lot or a freeze limit could leave 64 bits is refused.
  EXPECT_EQ(field_whole("999999999", "qty"), 999999999);
  EXPECT_THROW(field_whole("1000000000", "qty"), BadField);
  EXPECT_THROW(field_whole("-999999999999999", "qty"), BadField);
}

TEST(EntryRules, SizesAndSlices) {
  const ProcessData g = nifty_state();
  struct Case {
    const char* symbol;
    std::int64_t count;
    std::vector<std::int64_t> slices;
    const char* under_sym;
  };
  const Case cases[] = {
      {"NIFTY", 80, {1800, 200}, "nf_price"},
      {"NIFTY", 72, {1800}, "nf_price"},
      {"NIFTY", 0, {}, "nf_price"},
      {"BANKEX", 50, {600, 150}, "bankex_price"},
      {"ZINC", 250, {100, 100, 50}, "ZINC_price"},
      {"NSE", 40, {40}, "nf_price"},
  };
  for (const Case& c : cases) {
    const SymbolSize s = symbol_size(c.symbol, c.count, g);
    EXPECT_EQ(s.under_sym, c.under_sym) << c.symbol;
    EXPECT_EQ(s.quantity == 0 ? std::vector<std::int64_t>{} : qty_list_giver(s.quantity, s.max_qty), c.slices)
        << c.symbol << " " << c.count;
  }
  EXPECT_EQ(symbol_size("BANKEX", 1, g).under_symbol, "BANKEX");
  // A commodity without a largest order quantity cannot be entered.
  EXPECT_THROW(symbol_size("CRUDEOILMINI", 1, g), std::runtime_error);
}

TEST(EntryRules, StrikesOfLabels) {
  const ProcessData g = nifty_state();
  struct Case {
    const char* text;
    const char* option;
    const char* symbol;
    double strike;
    const char* g_stk;
  };
  const Case cases[] = {
      {"2 OTM", "CE", "NIFTY", 23550, " + 100"},  {"2 OTM", "PE", "NIFTY", 23350, " - 100"},
      {"ATM", "CE", "NIFTY", 23450, ""},          {"ATM", "PE", "NIFTY", 23450, ""},
      {"10 ITM", "CE", "NIFTY", 22950, " - 500"}, {"1 ITM", "PE", "NIFTY", 23500, " + 50"},
      {"1 OTM", "CE", "ZINC", 265.0, " + 2.5"},   {"23400", "CE", "NIFTY", 23400, ""},
      {"262.5", "PE", "ZINC", 262.5, ""},
  };
  for (const Case& c : cases) {
    const ResolvedStrike r = resolve_strike(c.text, c.option, c.symbol, g);
    EXPECT_DOUBLE_EQ(r.strike, c.strike) << c.text << " " << c.option;
    EXPECT_EQ(r.g_stk, c.g_stk) << c.text << " " << c.option;
  }
  EXPECT_THROW(resolve_strike("x OTM", "CE", "NIFTY", g), BadField);
  EXPECT_THROW(resolve_strike("ATM", "CE", "BANKNIFTY", g), std::runtime_error);  // no ATM yet
  EXPECT_EQ(options_of("CE&&PE"), (std::vector<std::string>{"CE", "PE"}));
  EXPECT_EQ(options_of(""), (std::vector<std::string>{""}));
}

TEST(EntryRules, CapitalAndSpan) {
  EXPECT_EQ(bought_lots(10000, 101.7, 25), 3);
  EXPECT_EQ(bought_lots(1000, 101.7, 25), 0);
  EXPECT_EQ(shares_for(10000, 333), 30);
  EXPECT_EQ(span_contract("NIFTY", "2025-06-26"), "NIFTY-26JUN25");
  EXPECT_THROW(span_contract("NIFTY", "26-06-2025"), std::runtime_error);

  const auto opt = nlohmann::json::parse(span_body({"NIFTY", "2025-06-26", "SELL", "PE", 23450.0, 75}));
  EXPECT_EQ(opt["position"][0], nlohmann::json::parse(R"({"contract":"NIFTY-26JUN25","exchange":"NFO",
      "product":"OPTION","qty":75,"strikePrice":23450,"tradeType":"SELL","optionType":"PUT"})"));
  const auto fut = nlohmann::json::parse(span_body({"GOLD", "2025-08-05", "BUY", "", 0, 1}));
  EXPECT_EQ(fut["position"][0], nlohmann::json::parse(R"({"contract":"GOLD-05AUG25","exchange":"MCX",
      "product":"FUTURE","qty":1,"strikePrice":0,"tradeType":"BUY"})"));

  EXPECT_DOUBLE_EQ(span_margin(R"({"totalPositionMargin": 125000.5})"), 125000.5);
  for (const char* bad :
       {"not json", "{}", R"({"totalPositionMargin": 0})", R"({"totalPositionMargin": "abc"})", R"([1])"})
    EXPECT_THROW(span_margin(bad), std::runtime_error) << bad;

  const SpanLots none = span_lots_option(150000, "150000", 100000, "100000");
  EXPECT_EQ(none.lots, 0);
  EXPECT_EQ(none.message.value_or(""), "Margin 1Lot: 150000 >= 100000");
  EXPECT_EQ(span_lots_option(40000, "40000", 100000, "100000").lots, 2);
  EXPECT_FALSE(span_lots_option(40000, "40000", 100000, "100000").message);
  const SpanLots fut_lots = span_lots_future(123456.78, 300000);
  EXPECT_EQ(fut_lots.lots, 2);
  EXPECT_EQ(fut_lots.message.value_or(""), "Margin 1 Lot: 123,456.78");
  EXPECT_EQ(span_lots_future(123456.78, 1000).lots, 0);
  EXPECT_EQ(thousands(999.5), "999.50");
  EXPECT_EQ(thousands(1234567), "1,234,567.00");
}

TEST(EntryRules, MarketableLimitPrices) {
  struct Case {
    double price;
    bool perc1;
    double buy, sell;
  };
  const Case cases[] = {
      {99.95, false, 105.0, 94.9}, {250.4, true, 253.0, 247.8}, {12.3, false, 13.0, 11.6},
      {100, false, 105.0, 95.0},   {101.3, false, 106.4, 96.2}, {101.3, true, 102.4, 100.2},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(entry_limit_price("BUY", c.perc1, c.price), c.buy) << c.price;
    EXPECT_DOUBLE_EQ(entry_limit_price("SELL", c.perc1, c.price), c.sell) << c.price;
  }
}

TradeRecord filled(const char* side, double entry, std::int64_t qty, const TicketFields& f, bool perc1 = false) {
  TradeRecord r;
  r.BUY_SELL = side;
  r.ENTRY = Value::of(entry);
  r.QTY = qty;
  r.perc1 = perc1;
  r.data_dict = build_data_dict(f);
  return r;
}

TEST(EntryRules, TicketLevelsOnAFill) {
  TicketFields perc = fields();
  perc.target = "20", perc.target_type = "PERC(%)", perc.sl = "10", perc.sl_type = "PERC(%)";
  TradeRecord a = filled("BUY", 100.0, 50, perc);
  ticket_levels(a);
  EXPECT_DOUBLE_EQ(a.Target, 120.0);
  EXPECT_DOUBLE_EQ(a.Stop_Loss, 90.0);
  EXPECT_DOUBLE_EQ(a.StopLossPrice, 81.0);
  EXPECT_TRUE(std::isnan(a.TargetTrail));

  TicketFields mtm = fields();
  mtm.target = "500", mtm.target_type = "MTM";
  TradeRecord sold = filled("SELL", 200, 50, mtm);
  ticket_levels(sold);
  EXPECT_DOUBLE_EQ(sold.Target, 190.0);
  TradeRecord bought = filled("BUY", 100, 75, mtm);
  ticket_levels(bought);
  EXPECT_DOUBLE_EQ(bought.Target, 100 + 500.0 / 75);  // 106.666..., not rounded
  TicketFields pts = fields();
  pts.target = "1.26", pts.target_type = "PTS";
  TradeRecord p = filled("BUY", 100, 75, pts);
  ticket_levels(p);
  EXPECT_DOUBLE_EQ(p.Target, 101.3);  // rounded to a tenth
  EXPECT_TRUE(std::isnan(p.Stop_Loss));
  EXPECT_TRUE(std::isnan(p.StopLossPrice));

  TicketFields trail = fields();
  trail.sl = "20", trail.sl_type = "PTS", trail.tsl = true, trail.x = "10", trail.y = "5", trail.tsl_type = "PERC(%)";
  TradeRecord t = filled("BUY", 200, 50, trail);
  ticket_levels(t);
  EXPECT_DOUBLE_EQ(t.Stop_Loss, 180);
  EXPECT_DOUBLE_EQ(t.x, 20);
  EXPECT_DOUBLE_EQ(t.y, 9);
  EXPECT_EQ(t.tslType, "PTS");
  EXPECT_DOUBLE_EQ(t.TargetTrail, 220);

  TicketFields under = fields();
  under.target = "23500.55", under.target_type = "UNDERLYING", under.sl = "23300.55", under.sl_type = "UNDERLYING";
  TradeRecord u = filled("BUY", 100, 50, under);
  ticket_levels(u);
  EXPECT_DOUBLE_EQ(u.UN_TR, 23500.55);
  EXPECT_DOUBLE_EQ(u.UN_SL, 23300.55);
  EXPECT_TRUE(std::isnan(u.Target));
  EXPECT_TRUE(std::isnan(u.Stop_Loss));
}

TEST(EntryRules, ExitSettingsSavedWithTheTrade) {
  TicketFields f = fields();
  f.target = "20";
  f.sl1 = "";
  f.sl1_type = "PTS";
  f.t2c = true, f.t2c_value = "5", f.t2c_type = "PERC(%)";
  const auto d = build_data_dict(f);
  EXPECT_EQ(d.size(), 13u);
  EXPECT_DOUBLE_EQ(d.at("target").num(), 20);
  EXPECT_EQ(d.at("target_type").text, "PTS");
  EXPECT_EQ(d.at("sl").text, "");
  EXPECT_EQ(d.at("sl_type").text, "");  // no value, no type
  EXPECT_EQ(d.at("sl1_type").text, "");
  EXPECT_FALSE(d.at("tsl").flag);
  EXPECT_EQ(d.at("x").text, "");
  EXPECT_TRUE(d.at("t2c").flag);
  EXPECT_DOUBLE_EQ(d.at("t2c_price").num(), 5);
  EXPECT_EQ(d.at("t2c_type").text, "PERC(%)");
}

TEST(EntryRules, AbsoluteAndUnderlyingRefusals) {
  struct Case {
    const char* side;
    const char *sl, *sl_type, *target, *target_type;
    const char* message;
  };
  const Case absolute[] = {
      {"BUY", "120", "ABSOLUTE", "", "PTS", "Stoploss > LTP"},
      {"SELL", "80", "ABSOLUTE", "", "PTS", "Stoploss < LTP"},
      {"BUY", "10", "PTS", "90", "ABSOLUTE", "Target < LTP"},
      {"SELL", "10", "PTS", "110", "ABSOLUTE", "Target > LTP"},
      {"BUY", "", "PTS", "90", "ABSOLUTE", ""},  // no stop entered: the target is not compared
      {"BUY", "95", "ABSOLUTE", "110", "ABSOLUTE", ""},
  };
  for (const Case& c : absolute) {
    TicketFields f = fields();
    f.side = c.side, f.sl = c.sl, f.sl_type = c.sl_type, f.target = c.target, f.target_type = c.target_type;
    EXPECT_EQ(absolute_checks(f, 100).value_or(""), c.message) << c.side << " " << c.sl << " " << c.target;
  }
  struct Under {
    const char *option, *side, *target, *sl;
    const char* message;
  };
  const Under under[] = {
      {"CE", "BUY", "23300", "", "Target cannot be < LTP."},
      {"CE", "SELL", "23500", "", "Target cannot be > LTP."},
      {"PE", "BUY", "23500", "", "Target cannot be > LTP."},
      {"PE", "SELL", "23300", "", "Target cannot be < LTP."},
      {"CE", "BUY", "", "23500", "SL cannot be > LTP."},
      {"CE", "SELL", "", "23300", "SL cannot be < LTP."},
      {"PE", "BUY", "", "23300", "SL cannot be < LTP."},
      {"PE", "SELL", "", "23500", "SL cannot be > LTP."},
      {"CE", "BUY", "23500", "23300", ""},
      {"", "BUY", "23300", "", ""},
  };
  for (const Under& c : under) {
    TicketFields f = fields();
    f.side = c.side, f.target = c.target, f.sl = c.sl, f.target_type = f.sl_type = "UNDERLYING";
    EXPECT_EQ(underlying_checks(f, c.option, 23400).value_or(""), c.message) << c.option << c.side;
  }
}

TEST(EntryRules, WaitingEntryPrices) {
  struct Case {
    const char *kind, *side, *price, *trigger;
    double ltp;
    const char* message;
    std::optional<bool> pend_check;
  };
  const Case cases[] = {
      {"LMT", "BUY", "", "", 100, "!!! Enter Order Price !!!", {}},
      {"LMT", "BUY", "1o0", "", 100, "!!! InCorrect Order Price !!!", {}},
      {"SL", "BUY", "110", " ", 100, "!!! Enter Order Trigger !!!", {}},
      {"SL", "BUY", "110", "x", 100, "!!! InCorrect Order Trigger !!!", {}},
      {"LMT", "BUY", "105", "", 100, "!!! Order Price > LTP!!!", {}},
      {"LMT", "SELL", "95", "", 100, "!!! Order Price < LTP!!!", {}},
      {"SL", "BUY", "110", "112", 100, "!!! Trigger > Price !!!", {}},
      {"SL", "SELL", "90", "88", 100, "!!! Price > Trigger !!!", {}},
      {"SL", "BUY", "112", "110", 115, "", true},
      {"SL", "BUY", "112", "110", 105, "", false},
      {"LMT", "BUY", "95", "", 100, "", {}},
      {"LMT", "SELL", "105", "", 100, "", true},
      {"LMT", "SELL", "95", "", 90, "", true},
  };
  for (const Case& c : cases) {
    const PendingPrices p = pending_prices(c.kind, c.side, c.price, c.trigger, c.ltp);
    EXPECT_EQ(p.message.value_or(""), c.message) << c.kind << c.side << c.price << "/" << c.trigger;
    if (!p.message) {
      EXPECT_EQ(p.pend_check, c.pend_check) << c.kind << c.side << c.price << "/" << c.trigger;
    }
  }
  // Stored to a tenth, compared as typed: a buy limit 100.04 over a price of 100.0 is refused.
  const PendingPrices typed = pending_prices("LMT", "BUY", "100.04", "", 100.04);
  EXPECT_FALSE(typed.message);
  EXPECT_DOUBLE_EQ(typed.order_price, 100.0);
  EXPECT_EQ(pending_prices("LMT", "BUY", "100.04", "", 100.0).message.value_or(""), "!!! Order Price > LTP!!!");
  EXPECT_EQ(underlying_level("").message.value_or(""), "!!! Enter Underlying Price !!!");
  EXPECT_TRUE(underlying_level("abc").bad_text);
  EXPECT_DOUBLE_EQ(underlying_level(" 23450.06 ").level, 23450.1);
}

TradeRecord open_trade() {
  TradeRecord r;
  r.idx = "OLD";
  r.SYMBOL = "NIFTY";
  r.STRIKE = Value::of(23550.0);
  r.CE_PE = "CE";
  r.BUY_SELL = "BUY";
  r.ExitSide = "S";
  r.QTY = 75;
  r.g_stk = " + 100";
  r.status = STATUS_CURRENT;
  r.ENTRY = Value::of(100.0);
  r.Stop_Loss = 90;
  r.Target = 120;
  r.sl_order = "S1";
  r.tr_order = "T1";
  r.sqf = true;
  r.checkbox = true;
  r.order_type = "LMT";
  TicketFields f = fields();
  f.target = "20", f.sl = "20";
  r.data_dict = build_data_dict(f);
  return r;
}

TEST(EntryRules, FlippedRecords) {
  FlipContext c{FlipKind::option, false, "ATM/OTM/ITM", "23500", "NEW", "10:20:30"};
  const TradeRecord put = *flipped_record(open_trade(), c);
  EXPECT_EQ(put.CE_PE, "PE");
  EXPECT_DOUBLE_EQ(put.STRIKE.num(), 23400);  // two steps out of the money around today's ATM
  EXPECT_EQ(put.g_stk, " - 100");
  EXPECT_EQ(put.idx, "NEW");
  EXPECT_EQ(put.ENTRY_TIME, "10:20:30");
  EXPECT_EQ(put.status, STATUS_CURRENT);
  EXPECT_EQ(put.QTY, 75);
  EXPECT_EQ(put.order_type, "LMT");
  EXPECT_TRUE(put.sl_order.empty() && put.tr_order.empty());
  EXPECT_FALSE(put.sqf || put.checkbox);
  EXPECT_TRUE(std::isnan(put.Stop_Loss) && std::isnan(put.Target));
  EXPECT_EQ(put.ENTRY.text, "");

  TradeRecord chain = open_trade();
  chain.g_stk = "";  // a strike picked on the chain is absolute
  EXPECT_DOUBLE_EQ(flipped_record(chain, c)->STRIKE.num(), 23550);
  c.atm_setting = "Strike Prices";
  EXPECT_DOUBLE_EQ(flipped_record(open_trade(), c)->STRIKE.num(), 23550);
  TradeRecord fut = open_trade();
  fut.CE_PE = "";
  EXPECT_FALSE(flipped_record(fut, c));  // the ticket flips only CE and PE
  c.from_tradebook = true;
  EXPECT_EQ(flipped_record(fut, c)->CE_PE, "CE");

  const TradeRecord sold = *flipped_record(open_trade(), {FlipKind::side, false, "Strike Prices", "", "N2", "t"});
  EXPECT_EQ(sold.BUY_SELL, "SELL");
  EXPECT_EQ(sold.ExitSide, "B");
  EXPECT_EQ(sold.CE_PE, "CE");

  TradeRecord absolute = open_trade();
  absolute.data_dict["sl_type"] = Value::of("ABSOLUTE");
  EXPECT_EQ(flipped_record(absolute, c)->data_dict, blank_data_dict());
}

TEST(EntryRules, FlipLevels) {
  TradeRecord r = *flipped_record(open_trade(), {FlipKind::side, false, "Strike Prices", "", "N", "t"});
  r.ENTRY = Value::of(101.37);
  flip_levels(r);
  EXPECT_DOUBLE_EQ(r.Target, 101.37 - 20);  // 81.37, not rounded
  EXPECT_DOUBLE_EQ(r.Stop_Loss, 121.4);
  EXPECT_DOUBLE_EQ(r.StopLossPrice, hd_round(121.4 * 1.1));

  TradeRecord u;
  u.BUY_SELL = "BUY";
  u.ENTRY = Value::of(100.0);
  u.QTY = 75;
  u.data_dict = blank_data_dict();
  u.data_dict["sl"] = Value::of(23311.37);
  u.data_dict["sl_type"] = Value::of("UNDERLYING");
  flip_levels(u);
  EXPECT_DOUBLE_EQ(u.UN_SL, 23311.37);  // unrounded
  EXPECT_TRUE(std::isnan(u.StopLossPrice));
}

}  // namespace
}  // namespace velmora::standalone::test
