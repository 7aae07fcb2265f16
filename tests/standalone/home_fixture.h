#pragma once

// The Home window with its entries, exits, strip and TradeBook plugged in, as the program builds it,
// over the small day of instrument files, in Paper mode.

#include "engine_fixture.h"
#include "instrument_fixture.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/strikes.h"
#include "standalone/ui/home_tools.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/ticket.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::standalone::test {

struct HomeToolsWorld : EngineWorld {
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<AccountFiles> files;
  std::unique_ptr<ui::HomeWindow> home;
  std::unique_ptr<ui::HomeTools> tools;
  // While held, a thread that pauses (an entry waiting for its price) stays in its pause.
  std::mutex latch_mu;
  std::condition_variable latch_cv;
  bool latched = false;
  std::atomic<int> latched_threads{0};
  // The ticket's subscriptions, by token.
  std::mutex subscribed_mu;
  std::map<std::string, int> subscribed;
  int subscribed_to(const std::string& token) {
    std::lock_guard lock(subscribed_mu);
    auto it = subscribed.find(token);
    return it == subscribed.end() ? 0 : it->second;
  }

  // Runs on the entry's worker as its SPAN margin is asked (set before the entry).
  std::function<void()> on_span;

  explicit HomeToolsWorld(bool options_priced = true, Reply creds = Reply::object()) : EngineWorld(true, "None") {
    sleeper->on_sleep = [this](std::chrono::milliseconds) {
      std::unique_lock lock(latch_mu);
      if (!latched) return;
      ++latched_threads;
      latch_cv.wait(lock, [this] { return !latched; });
      --latched_threads;
    };
    market = load_market(s(), "Dhan", fixture_files());
    s().g.write([](ProcessData& d) {
      d.atmN = "22450";
      d.f_id = "C1.p";
      d.segment_setting = "Index Options";
      d.atm_setting = "ATM/OTM/ITM";
      d.nf_price = {true, 22460, false};
    });
    dl_atms(s().GSTRIKE);
    // Every NIFTY option of the day has a price, the nearer expiry's 100, the later one's 200.
    if (options_priced)
      for (const auto& e : market->all_scripts)
        if (e.key == "NIFTY")
          for (const auto& r : e.options) price(r.record.token, r.expiry == "2026-03-12" ? 100 : 200);
    files = std::make_unique<AccountFiles>(folder.path());
    broker->otherwise("margin", Answer::with({{"margin_avail", 1000.0}, {"margin_used", 0.0}}));

    ui::HomeServices h;
    h.ticket.market = market;
    h.ticket.subscribe = [this](const std::string& token, const std::string&) {
      std::lock_guard lock(subscribed_mu);
      ++subscribed[token];
    };
    h.ticket.broker = broker;
    h.ticket.files = files.get();
    h.creds = std::move(creds);
    h.open_tradebook = [this] { tools->open_tradebook(); };
    home = std::make_unique<ui::HomeWindow>(s(), std::move(h));
    EntryDeps deps;
    deps.broker = broker;
    deps.subscribe = [](const std::string&, const std::string&) {};
    deps.market = [m = market] { return m; };
    deps.span = [this](const std::string&) {
      if (on_span) on_span();
      return std::string(R"({"totalPositionMargin": 100000.0})");
    };
    deps.player = player;
    tools = std::make_unique<ui::HomeTools>(*home, s(), *engine, player, std::move(deps));
  }
  ~HomeToolsWorld() {
    release();
    tools.reset();
    home.reset();
  }
  void hold_pauses() {
    std::lock_guard lock(latch_mu);
    latched = true;
  }
  void release() {
    {
      std::lock_guard lock(latch_mu);
      latched = false;
    }
    latch_cv.notify_all();
  }
  auto& form() { return home->ticket()->form(); }
  std::vector<TradeRecord> with_status(const char* status) {
    std::vector<TradeRecord> out;
    for (std::size_t i = 0; i < s().dff.size(); ++i)
      if (auto r = s().dff.copy(i); r.status == status) out.push_back(r);
    return out;
  }
};

}  // namespace velmora::standalone::test
