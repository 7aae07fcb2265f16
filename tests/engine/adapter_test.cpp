#include "engine/broker_adapter.h"
#include "engine/paper_adapter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>

using namespace velmora::engine;
using velmora::marketdata::Contract;

namespace {

Contract option(std::int64_t lot = 75) {
  Contract c;
  c.broker = "Dhan";
  c.exchange = "NFO";
  c.token = "111";
  c.trading_symbol = "NIFTY24D1924000CE";
  c.underlying = "NIFTY";
  c.strike = 24000;
  c.option_type = "CE";
  c.lot_size = lot;
  return c;
}

OrderRequest req(std::string dir, std::string type, double price = 0, double trigger = 0, std::int64_t qty = 75) {
  OrderRequest r;
  r.contract = option();
  r.direction = std::move(dir);
  r.quantity = qty;
  r.order_type = std::move(type);
  r.product_type = "MIS";
  r.price = price;
  r.trigger_price = trigger;
  return r;
}

// A price that the test moves between reads.
struct Market {
  std::optional<double> last;
  PriceFn fn() {
    return [this](const Contract&) { return last; };
  }
};

}  // namespace

TEST(Quantities, BrokerUnitsAndBack) {
  Contract zinc;
  zinc.exchange = "MCX";
  zinc.lot_size = 5000;
  zinc.broker_lot_qty = 5;
  EXPECT_EQ(broker_quantity(zinc, 10000), 10);
  EXPECT_EQ(platform_quantity(10, 5000, false, 5), 10000);

  Contract lots;
  lots.lot_size = 100;
  lots.order_qty_in_lots = true;
  EXPECT_EQ(broker_quantity(lots, 200), 2);
  EXPECT_EQ(platform_quantity(2, 100, true), 200);
  // Not a whole number of lots: refused, never rounded either way.
  EXPECT_THROW(broker_quantity(lots, 250), QuantityError);
  EXPECT_THROW(broker_quantity(lots, 50), QuantityError);
  EXPECT_THROW(broker_quantity(zinc, 7500), QuantityError);

  Contract units = option();
  EXPECT_EQ(broker_quantity(units, 150), 150);
  EXPECT_EQ(platform_quantity(150, 75, false), 150);
  EXPECT_EQ(platform_quantity(3, 0, true), 3);  // a missing lot counts as 1
}

TEST(PaperAdapter, MarketAndLimitPlacement) {
  Market m;
  PaperAdapter paper(m.fn());
  EXPECT_EQ(paper.mode(), "paper");
  EXPECT_FALSE(paper.speaks_lots());

  auto refused = paper.place_order(req("buy", "MARKET"));
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.broker_order_id);
  EXPECT_EQ(refused.status, "rejected");
  EXPECT_EQ(refused.message, "Fresh live market price unavailable.");

  m.last = 99;
  auto filled = paper.place_order(req("buy", "LIMIT", 100));
  ASSERT_TRUE(filled.ok);
  EXPECT_EQ(filled.status, "complete");
  EXPECT_EQ(filled.broker_order_id->substr(0, 6), "PAPER_");
  EXPECT_EQ(filled.broker_order_id->size(), 18u);
  auto st = paper.order_status(*filled.broker_order_id);
  EXPECT_EQ(st.status, "complete");
  EXPECT_EQ(st.filled_qty, 75);
  EXPECT_DOUBLE_EQ(st.avg_price, 99);  // a marketable limit fills at the last price

  m.last = 101;
  auto resting = paper.place_order(req("buy", "LIMIT", 100));
  EXPECT_EQ(resting.status, "open");
  EXPECT_EQ(paper.order_status(*resting.broker_order_id).status, "open");
  m.last.reset();
  EXPECT_EQ(paper.order_status(*resting.broker_order_id).status, "open");  // no price: keeps resting
  m.last = 98;
  st = paper.order_status(*resting.broker_order_id);
  EXPECT_EQ(st.status, "complete");
  EXPECT_DOUBLE_EQ(st.avg_price, 100);  // a held limit fills at its limit

  EXPECT_FALSE(paper.place_order(req("buy", "MARKET", 0, 0, 0)).ok);
  auto unknown = paper.order_status("PAPER_nope");
  EXPECT_TRUE(unknown.not_found);
  EXPECT_EQ(unknown.status, "rejected");
  EXPECT_EQ(unknown.message, "unknown paper order");
}

TEST(PaperAdapter, HeldStops) {
  Market m;
  PaperAdapter paper(m.fn());
  m.last = 75;
  // SL sell, trigger 71.65, limit 61.65.
  struct Read {
    double last;
    const char* status;
    double avg;
  };
  auto run = [&](OrderRequest r, std::vector<Read> reads) {
    auto placed = paper.place_order(r);
    ASSERT_EQ(placed.status, "open");
    for (const auto& k : reads) {
      m.last = k.last;
      auto st = paper.order_status(*placed.broker_order_id);
      EXPECT_EQ(st.status, k.status) << r.order_type << " at " << k.last;
      EXPECT_DOUBLE_EQ(st.avg_price, k.avg) << r.order_type << " at " << k.last;
    }
  };
  run(req("sell", "SL", 61.65, 71.65), {{72, "open", 0}, {71.60, "complete", 71.60}});
  // Gapped through the limit: triggered, rests until the price is back inside the limit.
  run(req("sell", "SL", 61.65, 71.65), {{60, "open", 0}, {61.60, "open", 0}, {61.65, "complete", 61.65}});
  run(req("buy", "SL-M", 0, 120), {{119.95, "open", 0}, {121.5, "complete", 121.5}});
  run(req("buy", "SL", 0, 120), {{125, "complete", 125}});  // no limit: fills at the last price
}

TEST(PaperAdapter, CancelModifyAdopt) {
  Market m;
  m.last = 100;
  PaperAdapter paper(m.fn());
  auto stop = paper.place_order(req("sell", "SL", 80, 85));
  const std::string id = *stop.broker_order_id;

  m.last = 84;  // triggers; 84 is still at or above the 80 limit, so it fills
  EXPECT_EQ(paper.order_status(id).status, "complete");

  auto s2 = paper.place_order(req("sell", "SL", 80, 85));
  m.last = 79;  // triggered, below the limit: rests
  EXPECT_EQ(paper.order_status(*s2.broker_order_id).status, "open");
  // Moving the stop keeps the triggered mark: at 79 a new limit of 78 fills at once.
  paper.modify_order(*s2.broker_order_id, req("sell", "SL", 78, 90));
  EXPECT_EQ(paper.order_status(*s2.broker_order_id).status, "complete");

  EXPECT_THROW(paper.modify_order(id, req("sell", "SL", 70, 75)), std::runtime_error);  // filled
  auto s3 = paper.place_order(req("sell", "SL", 50, 55));
  paper.cancel_order(*s3.broker_order_id);
  EXPECT_EQ(paper.order_status(*s3.broker_order_id).status, "cancelled");
  EXPECT_NO_THROW(paper.cancel_order(*s3.broker_order_id));  // nothing open: only logged
  EXPECT_NO_THROW(paper.cancel_order("PAPER_unknown"));
  try {
    paper.modify_order(*s3.broker_order_id, req("sell", "SL", 50, 55));
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "paper modify " + *s3.broker_order_id + ": nothing open to modify");
  }

  // A resting stop from the ledger comes back and fills when the price reaches it.
  PaperAdapter fresh(m.fn());
  m.last = 100;
  fresh.adopt("PAPER_aaaaaaaaaaaa", req("sell", "SL-M", 0, 90));
  fresh.adopt("PAPER_aaaaaaaaaaaa", req("sell", "SL-M", 0, 10));  // already held: left alone
  EXPECT_EQ(fresh.order_status("PAPER_aaaaaaaaaaaa").status, "open");
  m.last = 89.5;
  auto st = fresh.order_status("PAPER_aaaaaaaaaaaa");
  EXPECT_EQ(st.status, "complete");
  EXPECT_DOUBLE_EQ(st.avg_price, 89.5);

  // A new price source replaces the old one.
  Market other;
  other.last = 101;
  fresh.set_price_source(other.fn());
  EXPECT_EQ(fresh.place_order(req("buy", "MARKET")).status, "complete");
}

TEST(PaperAdapter, DescribesRequests) {
  EXPECT_EQ(describe_request(req("buy", "LIMIT")), "NIFTY 24000 CE BUY 75 LIMIT");
  OrderRequest r = req("sell", "MARKET");
  r.contract.strike = 24012.5;
  EXPECT_EQ(describe_request(r), "NIFTY 24012.5 CE SELL 75 MARKET");
  r.contract.underlying.clear();
  r.contract.strike = 0;
  r.contract.option_type.clear();
  EXPECT_EQ(describe_request(r), "NIFTY24D1924000CE SELL 75 MARKET");
}

TEST(BrokerAdapterBase, ModifyNotSupported) {
  struct Bare : BrokerAdapter {
    std::string adapter_name() const override { return "BareAdapter"; }
    PlaceOutcome place_order(const OrderRequest&) noexcept override { return {}; }
    void cancel_order(const std::string&) override {}
    OrderStatus order_status(const std::string&) override {
      OrderStatus s;
      s.status = "sent";
      return s;
    }
  } bare;
  try {
    bare.modify_order("1", req("buy", "LIMIT"));
    ADD_FAILURE();
  } catch (const ModifyNotSupported& e) {
    EXPECT_STREQ(e.what(), "BareAdapter cannot modify an order");
  }
  EXPECT_EQ(bare.rms(), RmsFigures{});
  EXPECT_EQ(bare.mode(), "live");
  EXPECT_TRUE(bare.speaks_lots());
}

TEST(SharedRms, OneCallPerWindowAndKeepsKnownFigures) {
  TimePoint now = std::chrono::system_clock::now();
  Clock clock = [&] { return now; };
  int calls = 0;
  bool fail = false;
  auto fetch = [&]() -> RmsFigures {
    ++calls;
    if (fail) throw std::runtime_error("broker down");
    return {1000.0, 200.0};
  };
  const std::string key = "Dhan:" + std::to_string(now.time_since_epoch().count());
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 200.0}));
  now += std::chrono::seconds(19);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 200.0}));
  EXPECT_EQ(calls, 1);
  now += std::chrono::seconds(2);
  fail = true;
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 200.0}));  // failed read keeps the good pair
  EXPECT_EQ(calls, 2);
  now += std::chrono::seconds(10);
  shared_rms(key, fetch, clock);
  EXPECT_EQ(calls, 2);  // the kept answer also waits out its 20 s

  // Concurrent readers of one key make one call.
  std::atomic<int> slow_calls{0};
  auto slow = [&]() -> RmsFigures {
    ++slow_calls;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return {5.0, std::nullopt};
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) readers.emplace_back([&] { shared_rms(key + "-c", slow, clock); });
  for (auto& t : readers) t.join();
  EXPECT_EQ(slow_calls.load(), 1);
}

// A fill moves the margin at once: the figures read before it are not served again, and a read that
// was already out when the fill came is not taken for one made after it.
TEST(SharedRms, AMoveOfTheMarginsHasTheNextReadAskTheBroker) {
  TimePoint now = std::chrono::system_clock::now();
  Clock clock = [&] { return now; };
  const std::string key = "Dhan:moves:" + std::to_string(now.time_since_epoch().count());
  int calls = 0;
  double available = 1000.0;
  std::function<void()> during;
  auto fetch = [&]() -> RmsFigures {
    ++calls;
    if (during) during();
    return {available, 0.0};
  };
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{1000.0, 0.0}));
  const std::uint64_t before = margin_moves();
  margins_moved();
  EXPECT_EQ(margin_moves(), before + 1);
  available = 900.0;
  now += std::chrono::seconds(1);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{900.0, 0.0}));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{900.0, 0.0}));  // nothing moved since: the window holds
  EXPECT_EQ(calls, 2);

  // The last fill of a burst lands while a read is at the broker: that read is out of date.
  during = [] { margins_moved(); };
  margins_moved();
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{900.0, 0.0}));
  during = nullptr;
  available = 800.0;
  EXPECT_EQ(shared_rms(key, fetch, clock), (RmsFigures{800.0, 0.0}));
  EXPECT_EQ(calls, 4);
}
