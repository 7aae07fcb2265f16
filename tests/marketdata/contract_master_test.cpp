#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <tuple>
#include <unordered_set>

#include "marketdata/contract_master.h"
#include "marketdata/vocabulary.h"

using namespace velmora::marketdata;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

namespace {

Date D(int y, unsigned m, unsigned d) { return Date{year(y), month(m), day(d)}; }

Contract opt(std::string under, Date exp, double strike, std::string type, std::string token, std::string exch = "NFO",
             std::int64_t lot = 75) {
  Contract c;
  c.broker = "Zerodha";
  c.exchange = std::move(exch);
  c.token = std::move(token);
  c.trading_symbol = under + "X" + c.token;
  c.underlying = std::move(under);
  c.expiry = exp;
  c.strike = strike;
  c.option_type = std::move(type);
  c.lot_size = lot;
  return c;
}

Contract fut(std::string under, Date exp, std::string token, std::string exch = "MCX") {
  Contract c = opt(std::move(under), exp, 0, "FUT", std::move(token), std::move(exch), 100);
  return c;
}

Contract eq(std::string name, std::string exch, std::string token) {
  Contract c;
  c.broker = "Zerodha";
  c.exchange = std::move(exch);
  c.token = std::move(token);
  c.trading_symbol = name;
  c.underlying = std::move(name);
  c.option_type = "EQ";
  return c;
}

// Both sides of every strike.
void pair_at(std::vector<Contract>& v, std::string under, Date exp, double strike) {
  const auto n = std::to_string(v.size());
  v.push_back(opt(under, exp, strike, "CE", "c" + n));
  v.push_back(opt(under, exp, strike, "PE", "p" + n));
}

}  // namespace

TEST(Contract, DerivedPropertiesAndHashing) {
  Contract c = opt("CRUDEOILM", D(2026, 11, 17), 5450.5, "CE", "1", "MCX");
  EXPECT_EQ(c.key(), "MCX|1");
  EXPECT_STREQ(c.segment(), "mcx_options");
  EXPECT_EQ(c.canonical(), "CRUDEOILMINI 2026-11-17 CE 5450.5");
  c.exchange = "NFO";
  c.underlying = "NIFTY";
  c.strike = 24500.0;
  EXPECT_STREQ(c.segment(), "options");
  EXPECT_EQ(c.canonical(), "NIFTY 2026-11-17 CE 24500");
  c.strike = 1234567;
  EXPECT_EQ(c.canonical(), "NIFTY 2026-11-17 CE 1.23457e+06");

  const Contract f = fut("GOLD", D(2026, 12, 5), "9");
  EXPECT_STREQ(f.segment(), "futures");
  EXPECT_EQ(f.canonical(), f.trading_symbol);
  EXPECT_STREQ(eq("INFY", "NSE", "1").segment(), "equity");
  Contract idx = eq("NIFTY", "NSE", "2");
  idx.option_type = "IDX";
  EXPECT_STREQ(idx.segment(), "spot");

  // A token with a bar is kept whole in the key.
  Contract up = eq("X", "NSE", "NSE_INDEX|Nifty 50");
  EXPECT_EQ(up.key(), "NSE|NSE_INDEX|Nifty 50");

  Contract a = opt("NIFTY", D(2026, 11, 26), 24500, "PE", "5");
  Contract b = a;
  std::unordered_set<Contract> set{a, b};
  EXPECT_EQ(set.size(), 1u);
  b.freeze_qty = 1800;
  EXPECT_NE(a, b);
  set.insert(b);
  EXPECT_EQ(set.size(), 2u);
}

TEST(Vocabulary, NamesAndPointValues) {
  EXPECT_EQ(master_name(" crudeoilmini "), "CRUDEOILM");
  EXPECT_EQ(master_name("NATURALGASMINI"), "NATURALGASM");
  EXPECT_EQ(display_name("CRUDEOILM"), "CRUDEOILMINI");
  EXPECT_EQ(display_name("NATURALGASM"), "NATURALGASMINI");
  EXPECT_EQ(display_name("GOLD"), "GOLD");
  EXPECT_EQ(trading_universe().size(), 13u);
  EXPECT_TRUE(in_universe("NATURALGASM"));
  EXPECT_FALSE(in_universe("NIFTYNXT50"));

  struct Case {
    const char* under;
    double board;
    std::int64_t value;
  };
  for (const Case& c :
       {Case{"GOLD", 1, 100}, Case{"GOLDM", 100, 10}, Case{"ZINC", 5, 5000}, Case{"CRUDEOIL", 100, 100},
        Case{"GOLD", 0, 0}, Case{"COPPER", 2500, 2500}, Case{"GOLDM", 1, 1}, Case{"GOLDM", 5, 1}, Case{"GOLDM", 25, 2}})
    EXPECT_EQ(mcx_point_value(c.under, c.board), c.value) << c.under << " " << c.board;
}

TEST(ContractMaster, ExpiriesWeeklyMonthlyAndMonthlyOnly) {
  std::vector<Contract> v;
  for (unsigned d : {2u, 9u, 16u, 23u, 30u}) pair_at(v, "NIFTY", D(2026, 12, d), 24000);
  pair_at(v, "NIFTY", D(2027, 1, 28), 24000);
  pair_at(v, "NIFTY", D(2027, 2, 4), 24000);  // a weekly of a far month stays weekly
  pair_at(v, "NIFTY", D(2027, 2, 25), 24000);
  pair_at(v, "NIFTY", D(2027, 3, 25), 24000);  // a fourth month-end is neither
  for (unsigned m : {12u, 1u}) pair_at(v, "CRUDEOILM", D(m == 12 ? 2026 : 2027, m, 16), 5000);
  ContractMaster master("Zerodha", v, D(2026, 12, 1));

  ExpiryList e = master.expiries("NIFTY", D(2026, 12, 2));
  EXPECT_EQ(e.weekly,
            (std::vector<Date>{D(2026, 12, 2), D(2026, 12, 9), D(2026, 12, 16), D(2026, 12, 23), D(2027, 2, 4)}));
  EXPECT_EQ(e.monthly, (std::vector<Date>{D(2026, 12, 30), D(2027, 1, 28), D(2027, 2, 25)}));
  EXPECT_EQ(e.all_listed.size(), 9u);
  EXPECT_EQ(e.nearest(), D(2026, 12, 2));  // an expiry equal to today is still listed
  EXPECT_EQ(master.expiries("NIFTY", D(2026, 12, 3)).nearest(), D(2026, 12, 9));
  EXPECT_EQ(e.offered().size(), 8u);

  ExpiryList c = master.expiries("CRUDEOILMINI", D(2026, 12, 1));
  EXPECT_TRUE(c.weekly.empty());
  EXPECT_EQ(c.monthly, (std::vector<Date>{D(2026, 12, 16), D(2027, 1, 16)}));

  // Past every listed date: three empty lists.
  ExpiryList none = master.expiries("NIFTY", D(2027, 4, 1));
  EXPECT_TRUE(none.all_listed.empty() && none.weekly.empty() && none.monthly.empty());
  EXPECT_FALSE(none.nearest());
  EXPECT_EQ(master.underlyings(), (std::vector<std::string>{"CRUDEOILM", "NIFTY"}));
}

TEST(ContractMaster, LookupsLadderStepAndLot) {
  const Date exp = D(2026, 12, 24);
  std::vector<Contract> v;
  for (double s : {23900.0, 23950.0, 24000.0, 24100.0, 24200.0}) pair_at(v, "NIFTY", exp, s);
  v.push_back(opt("NIFTY", exp, 24300, "CE", "lonely"));  // one side only: not on the ladder
  pair_at(v, "BANKNIFTY", exp, 51000);
  pair_at(v, "BANKNIFTY", exp, 51100);
  v.push_back(fut("NIFTY", exp, "f1", "NFO"));
  v.push_back(eq("INFY", "NSE", "10"));
  v.push_back(eq("INFY", "BSE", "20"));
  v.push_back(eq("INFOSYSX", "NSE", "30"));
  v.push_back(eq("TCS", "BSE", "40"));
  ContractMaster m("Zerodha", v, D(2026, 12, 1));

  EXPECT_EQ(m.ladder("NIFTY", exp), (std::vector<double>{23900, 23950, 24000, 24100, 24200}));
  EXPECT_TRUE(m.ladder("NIFTY", D(2026, 12, 31)).empty());
  EXPECT_TRUE(m.ladder("SILVER", exp).empty());
  EXPECT_DOUBLE_EQ(m.strike_step("NIFTY", exp), 50.0);       // gaps 50, 50, 100, 100: first met wins
  EXPECT_DOUBLE_EQ(m.strike_step("BANKNIFTY", exp), 100.0);  // two strikes: the fallback
  EXPECT_DOUBLE_EQ(m.strike_step("ZINC", exp), 50.0);

  const Contract* c = m.contract("nifty", exp, 24000, "ce");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->option_type, "CE");
  EXPECT_DOUBLE_EQ(c->strike, 24000.0);
  EXPECT_EQ(m.contract("NIFTY", exp, 24000.00001, "CE"), c);  // strikes compare at 4 decimals
  EXPECT_EQ(m.contract("NIFTY", exp, 24000.001, "CE"), nullptr);
  const Contract* f = m.contract("NIFTY", exp, 24000, "fut");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->token, "f1");
  EXPECT_EQ(m.contract("NIFTY", D(2026, 12, 31), 0, "FUT"), nullptr);
  EXPECT_EQ(m.contract("infy", std::nullopt, 0, "EQ")->token, "10");

  EXPECT_EQ(m.equity("infy")->token, "10");
  EXPECT_EQ(m.equity("INFY", "nse"), m.equity("infy"));
  EXPECT_EQ(m.equity("INFY", "BSE")->token, "20");
  EXPECT_EQ(m.equity("TCS", "NSE"), nullptr);
  EXPECT_EQ(m.equities(), (std::vector<std::string>{"INFOSYSX", "INFY", "TCS"}));
  EXPECT_EQ(m.equities("BSE"), (std::vector<std::string>{"INFY", "TCS"}));

  EXPECT_EQ(m.lot_size("NIFTY", exp), 75);
  EXPECT_EQ(m.lot_size("NIFTY"), 75);
  EXPECT_EQ(m.lot_size("GOLD"), 0);

  EXPECT_EQ(m.by_key("NFO", "f1"), f);
  EXPECT_EQ(m.by_key("NSE", "f1"), nullptr);
  EXPECT_EQ(m.by_token("10")->exchange, "NSE");
}

// Options in shuffled order, with repeated sides, indexed two ways: expiries close together, and
// the same with one expiry decades away. Every lookup must agree with a scan of the input, where
// the later of two contracts for one side wins.
TEST(ContractMaster, OptionIndexAgreesWithAScanOfTheInput) {
  std::vector<Contract> near;
  const Date expiries[] = {D(2026, 12, 3), D(2026, 12, 10), D(2026, 12, 31), D(2027, 1, 28)};
  for (const char* under : {"NIFTY", "BANKNIFTY"})
    for (const Date& exp : expiries)
      for (int k = 0; k < 40; ++k) {
        const double strike = 20000 + 50.0 * k + (k % 7 == 0 ? 0.25 : 0.0);
        const auto n = std::to_string(near.size());
        near.push_back(opt(under, exp, strike, "CE", "c" + n));
        if (k % 5 != 0) near.push_back(opt(under, exp, strike, "PE", "p" + n));  // some strikes one-sided
        if (k % 9 == 0) near.push_back(opt(under, exp, strike, "CE", "again" + n));
      }
  std::mt19937 rng(7);
  std::shuffle(near.begin(), near.end(), rng);
  std::vector<Contract> far = near;
  for (int k = 0; k < 3; ++k)
    far.push_back(opt("NIFTY", D(2090, 6, 29), 30000 + 100.0 * k, "PE", "far" + std::to_string(k)));

  for (const auto* input : {&near, &far}) {
    SCOPED_TRACE(input == &near ? "near expiries" : "with a far expiry");
    ContractMaster m("Zerodha", *input, D(2026, 12, 1));
    // The scan: the last contract per side, the strikes and the expiries of each underlying.
    std::map<std::tuple<std::string, std::int32_t, double, std::string>, std::string> last;
    std::map<std::pair<std::string, std::int32_t>, std::map<double, int>> sides;
    std::map<std::string, std::vector<Date>> listed;
    for (const Contract& c : *input) {
      const auto day = static_cast<std::int32_t>(std::chrono::sys_days(*c.expiry).time_since_epoch().count());
      last[{c.underlying, day, c.strike, c.option_type}] = c.token;
      sides[{c.underlying, day}][c.strike] |= c.option_type == "CE" ? 1 : 2;
      auto& l = listed[c.underlying];
      if (std::find(l.begin(), l.end(), *c.expiry) == l.end()) l.push_back(*c.expiry);
    }
    for (const auto& [key, token] : last) {
      const auto& [under, day, strike, type] = key;
      const Date exp{std::chrono::sys_days(std::chrono::days(day))};
      const Contract* c = m.contract(under, exp, strike, type);
      ASSERT_NE(c, nullptr) << under << " " << strike << " " << type;
      EXPECT_EQ(c->token, token);
      EXPECT_EQ(m.by_key("NFO", token), c);
    }
    for (const auto& [key, strikes] : sides) {
      std::vector<double> ladder;
      for (const auto& [strike, mask] : strikes)
        if (mask == 3) ladder.push_back(strike);
      EXPECT_EQ(m.ladder(key.first, Date{std::chrono::sys_days(std::chrono::days(key.second))}), ladder);
    }
    for (auto& [under, dates] : listed) {
      std::sort(dates.begin(), dates.end());
      EXPECT_EQ(m.expiries(under, D(2026, 12, 1)).all_listed, dates) << under;
    }
    EXPECT_EQ(m.by_key("NFO", "nothing"), nullptr);
  }
}

// Names alike in their first eight letters or more, shorter and longer ones, repeated across
// exchanges, in shuffled order: the name lists come out sorted, and each name finds the first
// contract listed under it.
TEST(ContractMaster, EquitiesSortedByWholeNames) {
  const std::vector<std::string> names{"HINDUSTANZ", "HINDUSTAN", "HINDUSTANAERO", "HINDUSTA", "HINDUST",
                                       "HINDALCO",   "A",         "AB",            "ABCDEFGH", "ABCDEFGHI"};
  std::vector<Contract> v;
  for (int round = 0; round < 3; ++round)
    for (const auto& n : names) v.push_back(eq(n, round == 1 ? "BSE" : "NSE", n + std::to_string(round)));
  std::mt19937 rng(11);
  std::shuffle(v.begin(), v.end(), rng);
  ContractMaster m("Dhan", v);
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(m.equities(), sorted);
  EXPECT_EQ(m.equities("BSE"), sorted);
  for (const auto& n : names) {
    const Contract* first_nse = nullptr;
    const Contract* first_any = nullptr;
    for (const Contract& c : m.contracts()) {
      if (c.underlying != n) continue;
      if (!first_any) first_any = &c;
      if (!first_nse && c.exchange == "NSE") first_nse = &c;
    }
    EXPECT_EQ(m.equity(n), first_any) << n;
    EXPECT_EQ(m.equity(n, "NSE"), first_nse) << n;
  }
}

TEST(ContractMaster, KeyIndexKeepsFirstPlaceAndLaterValue) {
  std::vector<Contract> v{eq("A", "NSE", "1"), eq("B", "NSE", "2"), eq("C", "BSE", "1")};
  v.push_back(eq("A2", "NSE", "1"));  // same key as the first
  ContractMaster m("Dhan", v);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m.contracts()[0].underlying, "A2");
  EXPECT_EQ(m.by_token("1")->exchange, "NSE");  // first in key-index order
  EXPECT_EQ(m.by_key("BSE", "1")->underlying, "C");
  EXPECT_EQ(m.by_key("BSE", "2"), nullptr);

  // Keys are the texts "exchange|token": a token may hold "|", and a later contract whose text is
  // the same replaces the earlier one however the text splits.
  std::vector<Contract> piped{eq("P", "NFO", "1|2"), eq("Q", "NFO|1", "2"), eq("R", "NFO", "1|3")};
  ContractMaster pm("Upstox", piped);
  ASSERT_EQ(pm.size(), 2u);
  EXPECT_EQ(pm.by_key("NFO", "1|2")->underlying, "Q");
  EXPECT_EQ(pm.by_key("NFO|1", "2")->underlying, "Q");
  EXPECT_EQ(pm.by_key("NFO|1", "3")->underlying, "R");
  EXPECT_EQ(pm.by_key("NFO", "1|"), nullptr);
}

TEST(ContractMaster, SearchEquities) {
  std::vector<Contract> v;
  for (const char* n : {"TATASTEEL", "TATAMOTORS", "ADANITATA", "INFY", "TATA"}) v.push_back(eq(n, "NSE", n));
  ContractMaster m("Dhan", v);
  auto names = [](const std::vector<const Contract*>& r) {
    std::vector<std::string> out;
    for (auto* c : r) out.push_back(c->underlying);
    return out;
  };
  EXPECT_EQ(names(m.search_equities(" tata ")),
            (std::vector<std::string>{"ADANITATA", "TATA", "TATAMOTORS", "TATASTEEL"}));
  EXPECT_EQ(names(m.search_equities("tata", 2)), (std::vector<std::string>{"TATA", "TATAMOTORS"}));
  EXPECT_TRUE(m.search_equities("  ").empty());
}

TEST(ContractMaster, ReferenceAndFutures) {
  std::vector<Contract> v{fut("CRUDEOIL", D(2027, 1, 19), "c2"), fut("CRUDEOIL", D(2026, 12, 17), "c1"),
                          fut("CRUDEOIL", D(2026, 11, 19), "c0")};
  ContractMaster z("Zerodha", v);
  const Contract* spot = z.reference("NIFTY");
  ASSERT_NE(spot, nullptr);
  EXPECT_EQ(spot->exchange, "NSE");
  EXPECT_EQ(spot->token, "256265");
  EXPECT_EQ(spot->option_type, "IDX");
  EXPECT_EQ(z.reference("SENSEX")->token, "265");
  EXPECT_EQ(z.reference("CRUDEOIL", D(2026, 12, 1))->token, "c1");
  EXPECT_EQ(z.reference("CRUDEOIL", D(2027, 1, 20)), nullptr);
  EXPECT_EQ(z.future("CRUDEOIL", std::nullopt, D(2026, 12, 17))->token, "c1");
  EXPECT_EQ(z.future("CRUDEOIL", D(2027, 1, 19))->token, "c2");
  EXPECT_EQ(z.future_expiries("CRUDEOIL", D(2026, 12, 1)), (std::vector<Date>{D(2026, 12, 17), D(2027, 1, 19)}));
  ContractMaster u("Upstox", {});
  EXPECT_EQ(u.reference("BANKNIFTY")->token, "NSE_INDEX|Nifty Bank");
}
