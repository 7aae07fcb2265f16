// A restored MCX leg at a broker that reports positions in lots is compared in platform units: two
// lots of a 100-unit contract are the 200 units the leg holds, not a mismatch for ever.

#include "engine/adapters/positions.h"

#include "../engine_fixture.h"

namespace velmora::testing_engine {
namespace {

// A broker that takes and reports MCX quantities in lots.
class LotsBroker : public ScriptedAdapter {
 public:
  LotsBroker() : ScriptedAdapter("LotsBroker") {}
  bool fills_in_lots() const override { return true; }
  OrderStatus order_status(const std::string& id) override {
    OrderStatus s = ScriptedAdapter::order_status(id);
    s.filled_qty /= 100;
    return s;
  }
};

class RestoredMcx : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    crude.broker = "Dhan";
    crude.exchange = "MCX";
    crude.token = "432294";
    crude.trading_symbol = "CRUDEOIL26DECFUT";
    crude.underlying = "CRUDEOIL";
    crude.expiry = expiry_date();
    crude.option_type = "FUT";
    crude.lot_size = 100;
    crude.tick_size = 1.0;
    crude.order_qty_in_lots = true;
    master = std::make_shared<ContractMaster>("Dhan", std::vector<Contract>{crude});
    broker->clock = clock.fn();
    make_engine(false);
    register_mcx();
  }
  void register_mcx() { engine->register_account(runtime("Dhan:C1", "Dhan", "C1", master, dhan_feed, broker)); }
  void tick_crude(double price) {
    marketdata::Tick t;
    t.exchange = "MCX";
    t.token = crude.token;
    t.ltp = price;
    t.ts = clock.epoch_s();
    dhan_feed->ingest(t);
  }

  Contract crude;
  std::shared_ptr<ContractMaster> master;
  std::shared_ptr<LotsBroker> broker = std::make_shared<LotsBroker>();
};

TEST_F(RestoredMcx, APositionInLotsVerifiesInPlatformUnits) {
  tick_crude(6400);
  broker->fill_price = 6400;
  auto placed = engine->place(intent(crude, "buy", 2), {{"Dhan:C1"}}, "live");
  ASSERT_TRUE(placed.at(0).ok) << placed.at(0).message;
  const std::string id = placed.at(0).trade->id;
  ASSERT_TRUE(eventually([&] { return ledger->get_trade(id)->open_quantity == 200; }));

  struct Case {
    std::int64_t broker_lots;
    std::string expected;  // empty: confirmed
  } cases[] = {{0, "missing"}, {200, "mismatch"}, {3, "mismatch"}, {2, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.broker_lots);
    make_engine(false);  // a restart
    register_mcx();
    ASSERT_TRUE(ledger->get_trade(id)->verification_pending());
    broker->set_positions(
        {NetPosition{"MCX", crude.token, crude.trading_symbol, "INTRADAY", c.broker_lots, std::nullopt}});
    engine->_schedule_position_verification();
    ASSERT_TRUE(eventually([&] {
      auto t = ledger->get_trade(id);
      const std::string pv = json_text(t->raw.value("position_verification", Json()));
      return c.expected.empty() ? !t->raw.contains("position_verification") : pv == c.expected;
    }));
  }
}

}  // namespace
}  // namespace velmora::testing_engine
