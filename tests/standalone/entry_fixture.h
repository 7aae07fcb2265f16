#pragma once

// The trade engine's world with the entries' service over a small day of NIFTY contracts: options
// of 23350 to 23550 (tokens "<strike><CE|PE>"), a future and two NSE scrips.

#include "engine_fixture.h"
#include "standalone/engine/entry_service.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::standalone::test {

inline std::shared_ptr<const MarketTables> nifty_day() {
  auto m = std::make_shared<MarketTables>();
  legacy::brokerapi::OptionMapEntry nifty;
  nifty.key = "NIFTY";
  for (int strike = 23350; strike <= 23550; strike += 50)
    for (const char* type : {"CE", "PE"}) {
      const std::string token = std::to_string(strike) + type;
      nifty.options.push_back({"2026-03-26", static_cast<double>(strike), type,
                               {token, "NIFTY26MAR" + token, "NFO", std::nullopt, std::nullopt}});
    }
  m->all_scripts.push_back(nifty);
  legacy::brokerapi::OptionMapEntry nse;
  nse.key = "NSE";
  nse.cash = true;
  nse.scrips.push_back({"SBIN", {"3045", "SBIN-EQ", "NSE", std::nullopt, std::nullopt}});
  m->all_scripts.push_back(nse);
  legacy::brokerapi::FuturesRecord fut;
  fut.token = {"26000", "FUT1"};
  fut.expiry = {"", "2026-03-26"};
  fut.symbol = {"NIFTY", "NIFTY26MARFUT"};
  fut.exchange = {"NSE", "NFO"};
  m->fut_indices.push_back({"NIFTY", fut});
  m->current_expiry["NIFTY"] = "2026-03-26";
  m->current_expiry["NSE"] = "";
  return m;
}

struct EntryWorld : EngineWorld {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> spans;  // request bodies
  std::string span_reply = R"({"totalPositionMargin": 125000.0})";
  std::atomic<int> subscribes{0};
  std::unique_ptr<EntryService> service;

  explicit EntryWorld(bool paper = false) : EngineWorld(paper, "None") {
    s().g.write([](ProcessData& d) {
      d.atmN = "23450";
      d.nf_price = {true, 23460, false};
    });
    service = std::make_unique<EntryService>(s(), *engine, deps());
  }
  ~EntryWorld() {
    if (service) service->close();
    engine.reset();
  }
  EntryDeps deps() {
    EntryDeps d;
    d.broker = broker;
    d.headers = {{"Authorization", "Bearer t"}};
    d.subscribe = [this](const std::string&, const std::string&) { ++subscribes; };
    d.market = [] { return nifty_day(); };
    d.span = [this](const std::string& body) {
      std::lock_guard lock(mu);
      spans.push_back(body);
      if (span_reply == "fail") throw std::runtime_error("SPAN calculator unreachable");
      return span_reply;
    };
    d.player = player;
    return d;
  }
  EntryService::Status status() {
    return [this](const std::string& m) {
      std::lock_guard lock(mu);
      messages.push_back(m);
    };
  }
  std::vector<std::string> said() {
    std::lock_guard lock(mu);
    return messages;
  }
  // A CE 23450 market slice of 75 units as the ticket builds it.
  TradeRecord slice(const char* side = "BUY") {
    TradeRecord r;
    r.idx = s().new_idx();
    r.SYMBOL = "NIFTY";
    r.STRIKE = Value::of(23450.0);
    r.CE_PE = "CE";
    r.BUY_SELL = side;
    r.QTY = 75;
    r.max_qty = 1800;
    r.status = STATUS_CURRENT;
    r.OrderType = "I";
    r.tradingsymbol = "NIFTY26MAR23450CE";
    r.token = "23450CE";
    r.Exchange = "NFO";
    r.under_sym = "nf_price";
    r.date = s().today();
    r.ENTRY_TIME = "10:15:00";
    return r;
  }
  static std::map<std::string, Value> stops(double target, double sl) {
    std::map<std::string, Value> d = blank_data_dict();
    d["target"] = Value::of(target);
    d["target_type"] = Value::of("PTS");
    d["sl"] = Value::of(sl);
    d["sl_type"] = Value::of("PTS");
    return d;
  }
  std::vector<TradeRecord> book() { return s().dff.snapshot(); }
};

}  // namespace velmora::standalone::test
