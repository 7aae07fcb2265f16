#pragma once

// A throw-away ledger file and the closed legs the analytics tests put in it.

#include "analytics/store.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "fakes/ledger_seed.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora::analytics::testing {

// A leg as the tests describe it: `Leg("a").closed("2026-12-01T10:00:00.000").gain(100)`.
struct Leg {
  std::string id;
  std::string closed_at;  // empty: no closing time
  double pnl = 0.0;
  std::string direction = "buy";
  std::string symbol = "NIFTY24D1924000CE";
  std::string account_key = "Dhan:C1";
  std::string mode = "paper";
  std::string app_type = "wendrel";
  std::string status = "closed";
  std::string opened_at;  // empty: 09:15 of the closing day

  explicit Leg(std::string leg_id) : id(std::move(leg_id)) {}
  Leg& closed(std::string v) { return closed_at = std::move(v), *this; }
  Leg& gain(double v) { return pnl = v, *this; }
  Leg& dir(std::string v) { return direction = std::move(v), *this; }
  Leg& sym(std::string v) { return symbol = std::move(v), *this; }
  Leg& account(std::string v) { return account_key = std::move(v), *this; }
  Leg& book(std::string v) { return mode = std::move(v), *this; }
  Leg& app(std::string v) { return app_type = std::move(v), *this; }
  Leg& state(std::string v) { return status = std::move(v), *this; }
  Leg& opened(std::string v) { return opened_at = std::move(v), *this; }
};

inline StatFilter filter_of(std::string app, std::string mode = "", std::string symbol = "", std::string account = "") {
  StatFilter f;
  if (!app.empty()) f.app_type = std::move(app);
  if (!mode.empty()) f.mode = std::move(mode);
  f.symbol = std::move(symbol);
  f.account_key = std::move(account);
  return f;
}

class TempLedger {
 public:
  explicit TempLedger(engine::Ledger::ScopeFn scope = {})
      : dir_(std::filesystem::temp_directory_path() / ("analytics_test_" + engine::new_id())) {
    std::filesystem::create_directories(dir_);
    ledger_ = std::make_unique<engine::Ledger>(dir_ / "velmora.db", std::move(scope));
    store_ = std::make_unique<AnalyticsStore>(*ledger_);
  }
  ~TempLedger() {
    store_.reset();
    ledger_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  engine::Ledger& ledger() { return *ledger_; }
  AnalyticsStore& store() { return *store_; }

  // Saves the leg with one filled entry order and `exits` filled exit orders.
  engine::Trade add(const Leg& leg, int exits = 1) {
    engine::Trade t;
    t.id = leg.id;
    t.app_type = leg.app_type;
    t.account_key = leg.account_key;
    const auto colon = leg.account_key.find(':');
    t.broker = leg.account_key.substr(0, colon);
    t.client_id = colon == std::string::npos ? "" : leg.account_key.substr(colon + 1);
    t.mode = leg.mode;
    t.symbol = leg.symbol;
    t.exchange = "NFO";
    t.token = "35001";
    t.direction = leg.direction;
    t.quantity = 75;
    t.product_type = "MIS";
    t.status = leg.status;
    t.entry_price = 100.0;
    t.exit_price = 100.0 + leg.pnl / 75.0;
    t.realized_pnl = leg.pnl;
    t.closed_at = leg.closed_at;
    t.opened_at = !leg.opened_at.empty() ? leg.opened_at
                  : leg.closed_at.size() >= 10 ? leg.closed_at.substr(0, 10) + "T09:15:00.000"
                                               : "2026-12-14T09:15:00.000";
    t.last_exit_reason = "manual";
    ledger_->save_trade(seed_key(), t);
    for (int i = 0; i <= exits; ++i) {
      engine::TradeOrder o;
      o.id = leg.id + "-o" + std::to_string(i);
      o.trade_id = leg.id;
      o.account_key = leg.account_key;
      o.broker_order_id = "B-" + o.id;
      o.symbol = leg.symbol;
      o.direction = leg.direction;
      o.quantity = 75;
      o.order_type = "MARKET";
      o.product_type = "MIS";
      o.purpose = i == 0 ? "entry" : "exit";
      o.status = "complete";
      o.filled_qty = 75;
      o.placed_at = i == 0 ? t.opened_at : (t.closed_at.empty() ? t.opened_at : t.closed_at);
      ledger_->save_order(seed_key(), o);
    }
    return t;
  }

  std::int64_t count(const std::string& sql) {
    SQLite::Statement st(ledger_->conn(), sql);
    st.executeStep();
    return st.getColumn(0).getInt64();
  }
  std::int64_t trades_held() { return count("SELECT COUNT(*) FROM trades"); }
  std::int64_t orders_held() { return count("SELECT COUNT(*) FROM orders"); }
  bool holds(const std::string& trade_id) {
    SQLite::Statement st(ledger_->conn(), "SELECT COUNT(*) FROM trades WHERE id = ?");
    st.bind(1, trade_id);
    st.executeStep();
    return st.getColumn(0).getInt64() == 1;
  }
  std::vector<DayStat> all_rows() { return store_->days({}, "0000-00-00", "9999-99-99"); }

 private:
  std::filesystem::path dir_;
  std::unique_ptr<engine::Ledger> ledger_;
  std::unique_ptr<AnalyticsStore> store_;
};

}  // namespace velmora::analytics::testing
