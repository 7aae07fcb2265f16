#include "automation/rules.h"

#include "engine/model.h"

#include <gtest/gtest.h>

#include <regex>

namespace velmora::automation {
namespace {

AutomationLeg leg(double strike, std::string type, std::string client, std::string symbol = "NIFTY26D2924500CE") {
  AutomationLeg l;
  l.trade_id = engine::new_id();
  l.account_key = "Dhan:" + client;
  l.client_id = std::move(client);
  l.broker_order_id = "B-1";
  l.symbol = std::move(symbol);
  l.direction = "sell";
  l.option_type = std::move(type);
  l.strike = strike;
  l.underlying = "NIFTY";
  l.expiry = "2026-12-29";
  l.quantity = 75;
  l.entry_price = 101.25;
  return l;
}

TEST(AutomationRule, NewRuleHasItsDefaults) {
  const auto r = AutomationRule::make();
  EXPECT_TRUE(std::regex_match(r.id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(r.mode, "paper");
  EXPECT_EQ(r.status, "waiting");
  EXPECT_TRUE(r.condition.empty() && r.action.empty() && r.state.empty());
  EXPECT_TRUE(r.legs.empty() && r.history.empty());
  EXPECT_FALSE(r.recurring);
  EXPECT_EQ(r.max_fires, 1);
  EXPECT_EQ(r.fired_count, 0);
  EXPECT_EQ(r.last_fired_at, "");
  EXPECT_EQ(r.message, "");
  EXPECT_TRUE(std::regex_match(r.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3})")));
}

TEST(AutomationLeg, LabelTable) {
  struct Case {
    double strike;
    std::string type, client, symbol, want;
  } cases[] = {
      {24500, "CE", "AB1234", "NIFTY26D2924500CE", "24500 CE (AB1234)"},
      {24500, "CE", "", "NIFTY26D2924500CE", "24500 CE"},
      {287.5, "PE", "", "CRUDEOIL287.5PE", "287.5 PE"},
      {0, "CE", "AB1234", "NIFTY26DECFUT", "NIFTY26DECFUT (AB1234)"},
      {24500, "", "", "NIFTY26DECFUT", "NIFTY26DECFUT"},
  };
  for (const auto& c : cases) EXPECT_EQ(leg(c.strike, c.type, c.client, c.symbol).label(), c.want) << c.want;
}

TEST(AutomationRule, NoteKeepsTheNewestFiftyAndTheLatestMessage) {
  auto r = AutomationRule::make();
  for (int i = 1; i <= 51; ++i) r.note("followed", "note " + std::to_string(i), {}, "2026-12-15T10:00:00.000");
  ASSERT_EQ(r.history.size(), 50u);
  EXPECT_EQ(r.history.front()["message"], "note 2");
  EXPECT_EQ(r.history.back()["message"], "note 51");
  EXPECT_EQ(r.message, "note 51");
}

TEST(AutomationRule, NoteWritesLegsOnlyWhenThereAreOutcomes) {
  auto r = AutomationRule::make();
  const auto bare = r.note("fired", "done", {});
  EXPECT_FALSE(bare.contains("legs"));
  const Json outcome = {{"symbol", "X"}, {"ok", true}, {"message", "X exit placed."}, {"to_symbol", ""}};
  const auto with = r.note("fired", "done again", {outcome});
  ASSERT_TRUE(with.contains("legs"));
  EXPECT_EQ(with["legs"][0]["message"], "X exit placed.");
  // Keys in their written order, the time first.
  std::vector<std::string> keys;
  for (auto it = with.begin(); it != with.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"at", "kind", "message", "legs"}));
}

AutomationRule full_rule() {
  auto r = AutomationRule::make();
  r.mode = "live";
  r.condition = {{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", 24800.0}};
  r.legs = {leg(24500, "CE", "AB1234"), leg(24500, "PE", "AB1234", "NIFTY26D2924500PE")};
  r.action = {{"type", "shift_strike"},
              {"basis", "current"},
              {"offsets", {{r.legs[0].trade_id, 100.0}, {r.legs[1].trade_id, -200.0}}}};
  r.recurring = true;
  r.max_fires = 3;
  r.state = {{"reference_price", 24650.5}};
  r.fired_count = 1;
  r.last_fired_at = "2026-12-15T10:01:02.345";
  r.note("fired", "When NIFTY \u2192 \u20b91,250.00 \u2014 done");
  return r;
}

TEST(AutomationRule, DocumentRoundTripsAndKeepsItsKeyOrder) {
  const auto r = full_rule();
  const Json d = r.to_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "mode", "status", "condition", "legs", "action", "recurring", "max_fires",
                                      "state", "fired_count", "last_fired_at", "message", "history", "created_at"}));
  std::vector<std::string> leg_keys;
  for (auto it = d["legs"][0].begin(); it != d["legs"][0].end(); ++it) leg_keys.push_back(it.key());
  EXPECT_EQ(leg_keys,
            (std::vector<std::string>{"trade_id", "account_key", "client_id", "broker_order_id", "symbol", "direction",
                                      "option_type", "strike", "underlying", "expiry", "quantity", "entry_price"}));
  EXPECT_EQ(AutomationRule::from_dict(d).to_dict(), d);
  // Through the stored text too: reals stay reals and non-ASCII is escaped.
  const std::string text = r.to_json_text();
  EXPECT_NE(text.find("\"strike\":24500.0"), std::string::npos) << text;
  EXPECT_NE(text.find("\"level\":24800.0"), std::string::npos);
  EXPECT_NE(text.find("\\u2192"), std::string::npos);
  EXPECT_NE(text.find("\\u20b9"), std::string::npos);
  EXPECT_NE(text.find("\\u2014"), std::string::npos);
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  EXPECT_EQ(AutomationRule::from_dict(Json::parse(text)).to_dict(), d);
}

TEST(AutomationRule, ReadsLenientlyAtTheEdges) {
  Json d = full_rule().to_dict();
  d["colour"] = "red";
  d.erase("history");
  const auto r = AutomationRule::from_dict(d);
  EXPECT_TRUE(r.history.empty());
  EXPECT_FALSE(r.to_dict().contains("colour"));

  const auto empty = AutomationRule::from_dict(nullptr);
  EXPECT_EQ(empty.id.size(), 32u);
  EXPECT_EQ(empty.status, "waiting");
  EXPECT_FALSE(empty.created_at.empty());

  // A legs list may hold things that are not maps; only maps become legs.
  Json odd = full_rule().to_dict();
  odd["legs"].push_back("junk");
  EXPECT_EQ(AutomationRule::from_dict(odd).legs.size(), 2u);
}

TEST(AutomationRule, LegMissingAKeyNamesIt) {
  const Json good = full_rule().to_dict();
  for (auto it = good["legs"][0].begin(); it != good["legs"][0].end(); ++it) {
    Json d = good;
    d["legs"][0].erase(it.key());
    try {
      AutomationRule::from_dict(d);
      ADD_FAILURE() << "read without " << it.key();
    } catch (const engine::RecordError& e) {
      EXPECT_NE(std::string(e.what()).find("'" + it.key() + "'"), std::string::npos) << e.what();
    }
  }
}

TEST(AutomationVocabularies, WordsAndHints) {
  EXPECT_EQ(status_label("firing"), "Firing\u2026");
  EXPECT_EQ(status_label("cancelled"), "Cancelled");
  EXPECT_EQ(ACTION_CHOICES[3].hint, "+100, \u2212200\u2026 from the current strike or from ATM");
  EXPECT_TRUE(is_recurring_condition("premium_difference"));
  EXPECT_FALSE(is_recurring_condition("legs_mtm"));
  EXPECT_FALSE(is_recurring_condition("underlying_level"));
}

}  // namespace
}  // namespace velmora::automation
