#include "runtime/market_fixture.h"
#include "support/test_paths.h"

#include "base/log.h"
#include "fakes/ledger_seed.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/span_margin.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::runtime {
void PrintTo(const FigureItem& item, std::ostream* os) {
  *os << "{" << item.key << ", " << item.label << ", ";
  if (item.value)
    *os << *item.value;
  else
    *os << "empty";
  *os << "}";
}
}  // namespace velmora::runtime

namespace velmora::testing_runtime {

namespace fs = std::filesystem;

TimePoint local_time(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900, tm.tm_mon = mo - 1, tm.tm_mday = d, tm.tm_hour = h, tm.tm_min = mi, tm.tm_sec = s;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Date date(int y, unsigned m, unsigned d) {
  return Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}

void SetClock::set(TimePoint t) {
  ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void RecordingAdapter::set_figures(engine::RmsFigures f) {
  std::lock_guard g(mu_);
  figures_ = f;
}

engine::RmsFigures RecordingAdapter::rms() {
  ++rms_calls;
  if (during_rms) during_rms();
  if (rms_fails.load()) throw std::runtime_error("margin read failed");
  std::lock_guard g(mu_);
  return figures_;
}

std::vector<engine::NetPosition> RecordingAdapter::net_positions() {
  ++position_calls;
  return ScriptedAdapter::net_positions();
}

std::size_t RecordingAdapter::all_calls() const {
  return calls().size() + static_cast<std::size_t>(rms_calls.load() + position_calls.load());
}

void MarketFixture::SetUp() {
  dir_ = fs::temp_directory_path() / ("runtime_test_" + engine::new_id());
  fs::create_directories(dir_);
  env_ = std::make_unique<fakes::EnvGuard>("VL_DATA_DIR", dir_.string());
  clock.set(local_time(2026, 12, 15, 11, 0));  // a Tuesday, inside both sessions
  auto now = [this] { return clock.now(); };
  ledger = std::make_unique<engine::Ledger>(dir_ / "velmora.db", engine::Ledger::ScopeFn{}, now);
  engine = std::make_unique<engine::RuntimeEngine>("wendrel", *ledger, std::nullopt, now);
  engine->paper_without_connection = true;

  std::ifstream in(fs::path(velmora::test::data_dir()) / "runtime" / "dhan_instruments.csv");
  std::stringstream text;
  text << in.rdbuf();
  master = std::make_shared<const marketdata::ContractMaster>("Dhan", marketdata::parse_dhan_csv(text.str(), nullptr),
                                                              date(2026, 12, 15));

  auto feed_clock = [this] { return clock.epoch_s(); };
  feed1 = std::make_shared<marketdata::FeedService>("Dhan", feed_clock);
  feed2 = std::make_shared<marketdata::FeedService>("Dhan", feed_clock);
  live1 = std::make_shared<RecordingAdapter>("Live1");
  live2 = std::make_shared<RecordingAdapter>("Live2");
  live1->clock = live2->clock = now;
  engine->register_account(make_runtime(K1, "C1", feed1, live1));
  engine->register_account(make_runtime(K2, "C2", feed2, live2));
  registered = {K1, K2};
  market = std::make_unique<runtime::ToolMarket>(access());
  rows = std::make_unique<runtime::ToolRows>(access());
}

void MarketFixture::TearDown() {
  market.reset();
  rows.reset();
  engine.reset();
  ledger.reset();
  base::close_loggers();
  env_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::shared_ptr<engine::AccountRuntime> MarketFixture::make_runtime(const std::string& key, const std::string& client,
                                                                    std::shared_ptr<marketdata::FeedService> feed,
                                                                    std::shared_ptr<engine::BrokerAdapter> live) {
  auto rt = std::make_shared<engine::AccountRuntime>();
  rt->account_key = key;
  rt->broker = "Dhan";
  rt->client_id = client;
  rt->label = "Dhan " + client;
  rt->master = master;
  rt->feed = std::move(feed);
  rt->clock = [this] { return clock.now(); };
  rt->live_adapter = std::move(live);
  return rt;
}

runtime::ToolAccess MarketFixture::access() {
  runtime::ToolAccess a{*engine,
                        [this]() -> std::shared_ptr<engine::AccountRuntime> {
                          for (const auto& k : ticked)
                            if (auto rt = engine->account(k)) return rt;
                          for (const auto& k : registered)
                            if (auto rt = engine->account(k)) return rt;
                          return nullptr;
                        },
                        [this] {
                          std::vector<std::string> out;
                          for (const auto& k : ticked)
                            if (engine->account(k)) out.push_back(k);
                          return out;
                        },
                        [this] { return book; }};
  a.registered_keys = [this] { return registered; };
  a.margin_per_lot = [this](const Contract& c, std::string_view direction) {
    if (!margin) throw marketdata::SpanError("this test set no margin calculator");
    return margin(c, direction);
  };
  return a;
}

void MarketFixture::tick(marketdata::FeedService& feed, const std::string& exchange, const std::string& token,
                         double price, double age_s, std::optional<double> prev_close) {
  marketdata::Tick t;
  t.exchange = exchange;
  t.token = token;
  t.ltp = price;
  t.prev_close = prev_close;
  t.ts = clock.epoch_s() - age_s;
  feed.ingest(t);
}

const Contract& MarketFixture::nifty(const Date& expiry, double strike, const std::string& side) const {
  const Contract* c = master->contract("NIFTY", expiry, strike, side);
  if (!c) throw std::logic_error("the instrument file lists no such NIFTY contract");
  return *c;
}

engine::Trade MarketFixture::leg(const std::string& id, const std::string& account, const std::string& direction,
                                 const std::string& status, std::int64_t quantity, std::int64_t open_quantity,
                                 std::optional<double> entry, const std::string& opened_at, const std::string& token) {
  engine::Trade t;
  t.id = id;
  t.app_type = "wendrel";
  t.account_key = account;
  t.broker = "Dhan";
  t.client_id = account.substr(account.rfind(':') + 1);
  t.mode = book;
  t.symbol = "NIFTY-" + token;
  t.exchange = "NFO";
  t.token = token;
  t.direction = direction;
  t.quantity = quantity;
  t.open_quantity = open_quantity;
  t.product_type = "MIS";
  t.status = status;
  t.entry_price = entry;
  t.opened_at = opened_at;
  t.raw = engine::Json{{"lot_size", 75}};
  return t;
}

engine::TradeOrder MarketFixture::order(const engine::Trade& t, const std::string& id, const std::string& purpose,
                                        const std::string& status, std::int64_t quantity, std::int64_t filled,
                                        double avg, const std::string& placed_at) {
  engine::TradeOrder o;
  o.id = id;
  o.trade_id = t.id;
  o.account_key = t.account_key;
  o.broker_order_id = "B-" + id;
  o.symbol = t.symbol;
  o.exchange = t.exchange;
  o.token = t.token;
  o.direction = purpose == "entry" ? t.direction : (t.direction == "buy" ? "sell" : "buy");
  o.quantity = quantity;
  o.order_type = "MARKET";
  o.product_type = "MIS";
  o.purpose = purpose;
  o.status = status;
  o.filled_qty = filled;
  o.avg_price = avg;
  o.placed_at = placed_at;
  if (status == "complete") o.executed_at = placed_at;
  return o;
}

void MarketFixture::save(const engine::Trade& t, const std::vector<engine::TradeOrder>& orders) {
  ledger->save_trade(seed_key(), t);
  for (const auto& o : orders) ledger->save_order(seed_key(), o);
}

}  // namespace velmora::testing_runtime
