#pragma once

// A scalper on virtual time with the trade engine over a scripted broker and a recording sound.

#include "scripted_broker.h"
#include "standalone/engine/trade_engine.h"
#include "standalone_fixture.h"

#include <thread>

namespace velmora::standalone::test {

struct EngineWorld : ScalperWorld {
  std::shared_ptr<ScriptedBroker> broker;
  std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
  std::unique_ptr<TradeEngine> engine;

  explicit EngineWorld(bool paper = false, const std::string& terminal = "SL", const std::string& brokr = "Dhan")
      : broker(std::make_shared<ScriptedBroker>(brokr)) {
    // Monitor threads a test hands a record to pause a little in real time instead of spinning.
    sleeper->real_pause = std::chrono::milliseconds(1);
    s().set_account(brokr, "C1", paper);
    s().g.write([&](ProcessData& d) {
      d.terminal_setting = terminal;
      d.lotsize["NIFTY"] = 25;
    });
    engine = std::make_unique<TradeEngine>(s(), player);
    engine->set_broker(broker, {{"Authorization", "Bearer t"}});
  }
  ~EngineWorld() { engine.reset(); }

  // A bought NIFTY 22500 CE at 100, 50 units, stop 90 with limit 89, armed unless said.
  TradeRecord option(const char* side = "BUY", bool armed = true) {
    TradeRecord r = trade("T1", side, STATUS_CURRENT);
    r.QTY = 50;
    r.ENTRY = Value::of(100.0);
    r.CE_PE = "CE";
    r.STRIKE = Value::of("22500");
    r.tradingsymbol = "NIFTY26MAR22500CE";
    r.Exchange = "NFO";
    r.OrderType = "I";
    r.under_sym = "nf_price";
    r.Stop_Loss = side == std::string("BUY") ? 90 : 110;
    r.StopLossPrice = side == std::string("BUY") ? 89 : 111;
    r.sl_check = armed;
    if (armed) r.ExitSide = side == std::string("BUY") ? "S" : "B";
    return r;
  }
  std::size_t add(TradeRecord r) { return s().dff.append(std::move(r)); }
  TradeRecord rec(std::size_t i) { return s().dff.copy(i); }
  TradeEngine::Watch watch(std::size_t i) {
    TradeEngine::Watch w;
    w.index = i;
    return w;
  }
  std::string banner() {
    return s().g.read([](const ProcessData& d) { return d.ExitFailDo ? d.ExitFailMsg : std::string(); });
  }
  void clear_banner() {
    s().g.write([](ProcessData& d) {
      d.ExitFailDo = false;
      d.ExitFailMsg.clear();
    });
  }
  // Waits (really) for a condition another thread brings about.
  template <class F>
  bool eventually(F&& f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return f();
  }
};

inline std::string arg_of(const Call& c, const char* key) {
  auto it = c.args.find(key);
  return it == c.args.end() ? std::string("<none>") : it->second;
}

}  // namespace velmora::standalone::test
