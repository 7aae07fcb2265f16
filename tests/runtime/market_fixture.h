#pragma once

// The market and rows side of a tool service over real parts: a Dhan contract master read from a
// small instrument file (NIFTY spot, ten strikes on a weekly and a monthly expiry and a future,
// BANKNIFTY monthly only, CRUDEOIL with three futures), two accounts each with a feed the test
// pushes ticks into, the real engine with its paper adapters on a temp SQLite ledger, a clock the
// test sets, and live adapters that record every call made to them.

#include "engine/broker_adapter.h"
#include "engine/engine_records.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "fakes/env_guard.h"
#include "fakes/fake_order_adapter.h"
#include "marketdata/contract_master.h"
#include "marketdata/feed_service.h"
#include "runtime/tool_access.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::runtime {
// Readable failure messages for figure lists.
void PrintTo(const FigureItem& item, std::ostream* os);
}  // namespace velmora::runtime

namespace velmora::testing_runtime {

using engine::TimePoint;
using marketdata::Contract;
using marketdata::Date;

TimePoint local_time(int y, int mo, int d, int h, int mi, int s = 0);
Date date(int y, unsigned m, unsigned d);

struct SetClock {
  std::atomic<std::int64_t> ms{0};
  void set(TimePoint t);
  void advance_s(double s) { ms += static_cast<std::int64_t>(s * 1000); }
  TimePoint now() const { return TimePoint(std::chrono::milliseconds(ms.load())); }
  double epoch_s() const { return static_cast<double>(ms.load()) / 1000.0; }
};

// A live adapter that records every call, margin polls and position reads included.
class RecordingAdapter : public fakes::ScriptedAdapter {
 public:
  using ScriptedAdapter::ScriptedAdapter;
  std::atomic<int> rms_calls{0};
  std::atomic<int> position_calls{0};
  std::atomic<bool> rms_fails{false};
  // Runs inside each margin read, while it is at the broker (set before the read, on its thread).
  std::function<void()> during_rms;

  void set_figures(engine::RmsFigures f);
  engine::RmsFigures rms() override;
  std::vector<engine::NetPosition> net_positions() override;
  // Every call of any kind made to this adapter so far.
  std::size_t all_calls() const;

 private:
  mutable std::mutex mu_;
  engine::RmsFigures figures_;
};

class MarketFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<engine::AccountRuntime> make_runtime(const std::string& key, const std::string& client,
                                                       std::shared_ptr<marketdata::FeedService> feed,
                                                       std::shared_ptr<engine::BrokerAdapter> live);
  runtime::ToolAccess access();
  // Pushes a tick stamped age_s before the test clock.
  void tick(marketdata::FeedService& feed, const std::string& exchange, const std::string& token, double price,
            double age_s = 0.0, std::optional<double> prev_close = std::nullopt);
  const Contract& nifty(const Date& expiry, double strike, const std::string& side) const;

  // ---- a small ledger of legs for the row tables ----
  engine::Trade leg(const std::string& id, const std::string& account, const std::string& direction,
                    const std::string& status, std::int64_t quantity, std::int64_t open_quantity,
                    std::optional<double> entry, const std::string& opened_at, const std::string& token = "50200");
  engine::TradeOrder order(const engine::Trade& t, const std::string& id, const std::string& purpose,
                           const std::string& status, std::int64_t quantity, std::int64_t filled, double avg,
                           const std::string& placed_at);
  void save(const engine::Trade& t, const std::vector<engine::TradeOrder>& orders);

  std::filesystem::path dir_;
  std::unique_ptr<fakes::EnvGuard> env_;
  SetClock clock;
  std::unique_ptr<engine::Ledger> ledger;
  std::unique_ptr<engine::RuntimeEngine> engine;
  std::shared_ptr<const marketdata::ContractMaster> master;
  std::shared_ptr<marketdata::FeedService> feed1, feed2;
  std::shared_ptr<RecordingAdapter> live1, live2;
  // What the service would answer: the ticked keys, the registration order and the book.
  std::vector<std::string> ticked;
  std::vector<std::string> registered;
  std::string book = "paper";
  runtime::ToolAccess::MarginFn margin;
  std::unique_ptr<runtime::ToolMarket> market;
  std::unique_ptr<runtime::ToolRows> rows;

  static constexpr const char* K1 = "Dhan:C1";
  static constexpr const char* K2 = "Dhan:C2";
  const Date weekly = date(2026, 12, 22);
  const Date monthly = date(2026, 12, 29);
};

}  // namespace velmora::testing_runtime
