#pragma once

// The scalper's pages over a paper PintrelService of the runtime kit's signed-in world: two
// accounts (Dhan and Zerodha, both ticked), NIFTY priced at 25000 with a five-strike chain on the
// weekly expiry, and the kit's call-recording live adapters, whose calls a test may hold at a gate.

#include "kit.h"
#include "qt_print.h"
#include "qt_wait.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "runtime/pintrel_service.h"
#include "runtime/tool_market.h"
#include "shell/workers.h"
#include "ui/kit/notices.h"

#include <QApplication>
#include <QThread>
#include <QWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::pintrel_test {

using runtime_kit::DHAN;
using runtime_kit::ZERODHA;

inline marketdata::Date day(int y, unsigned m, unsigned d) {
  return marketdata::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}
inline const marketdata::Date WEEKLY = day(2026, 12, 22);

class PagesFixture : public ::testing::Test {
 protected:
  PagesFixture() : kit("scalper_kit_dhan.csv") {}

  void SetUp() override {
    kit.connect("Zerodha", "ZR1234");
    runtime::ServiceHooks hooks;
    hooks.flip = [this](engine::RuntimeEngine&, const std::string& id, const std::string& what, bool) {
      flip_gate.pass();
      std::lock_guard g(mu);
      flips.emplace_back(id, what);
      engine::RollResult r;
      r.ok = true;
      r.stage = "rolled";
      r.message = "Flipped " + id + ".";
      return r;
    };
    hooks.set_terminal_mode = [this](engine::RuntimeEngine& e, const std::string& v) {
      {
        std::lock_guard g(mu);
        terminal_calls.emplace_back(v, QThread::currentThread());
      }
      terminal_gate.pass();
      if (refuse_terminal) throw engine::EngineError("Protective orders could not be moved.");
      e.update_settings([&](engine::AppSettings& s) { s.order_placing_in_terminal = v; });
      std::lock_guard g(mu);
      return parked;
    };
    svc = std::make_shared<runtime::PintrelService>(kit.context(), hooks);
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
    svc->set_selected_keys({DHAN, ZERODHA});
    script();
    spot(25'000);
    svc->select_chain("NIFTY", WEEKLY, 2);
  }

  void TearDown() override {
    end_calls();
    delete host;
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Opens every gate and waits for every call the pages started: a call whose page is gone still
  // runs, and it writes to the kit's ledger and diary.
  void end_calls() {
    broker.open();
    flip_gate.open();
    terminal_gate.open();
    shell::wait_for_calls();
  }

  // Every live placement is logged and passes the broker gate (open unless a test closes it).
  void script() {
    for (const auto& c : kit.adapter_calls()) {
      c.adapter->set_script([this, account = c.account_key](const engine::OrderRequest& r) {
        log.add(account, r);
        broker.pass();
        return refusing || (!refused_token.empty() && r.contract.token == refused_token) ? fakes::ScriptedAdapter::Answer::refuse : fakes::ScriptedAdapter::Answer::accept;
      });
    }
  }
  std::shared_ptr<fakes::ScriptedAdapter> adapter(const std::string& key) {
    for (const auto& c : kit.adapter_calls())
      if (c.account_key == key) return c.adapter;
    return nullptr;
  }

  void spot(double price) {
    for (const char* key : {DHAN, ZERODHA}) kit.tick(key, "NSE", "13", price);
  }
  const marketdata::Contract& nifty(double strike, const char* type) {
    const marketdata::Contract* c = svc->_primary()->master->contract("NIFTY", WEEKLY, strike, type);
    if (!c) throw std::logic_error("no such NIFTY contract in the kit's file");
    return *c;
  }
  void price(const marketdata::Contract& c, double p) {
    for (const char* key : {DHAN, ZERODHA}) kit.tick(key, c.exchange, c.token, p);
  }
  // One scalp of the strike on every ticked account at the given premium; the legs it opened.
  std::vector<engine::Trade> enter(double strike = 25'000, const char* type = "CE", const char* direction = "buy",
                                   double premium = 100.0, const std::optional<runtime::ScalpForm>& form = {}) {
    price(nifty(strike, type), premium);
    EXPECT_TRUE(svc->arm(type, strike));
    std::vector<engine::Trade> out;
    for (const auto& r : svc->scalp(type, direction, 1, form)) {
      EXPECT_TRUE(r.ok) << r.message;
      if (r.trade) out.push_back(*r.trade);
    }
    return out;
  }
  std::vector<engine::Trade> open_legs() { return svc->ledger().open_trades("pintrel", svc->mode()); }

  // Puts a page in a shown host window (toasts need one).
  template <class W>
  W* host_page(W* page) {
    host = new QWidget;
    page->setParent(host);
    host->resize(1200, 500);
    host->show();
    return page;
  }
  QStringList toasts() const {
    QStringList out;
    if (!host) return out;
    for (auto* bar : ui::kit::InfoBar::bars_of(host))
      if (!bar->isHidden()) out << bar->text();
    return out;
  }

  runtime_kit::Kit kit;
  runtime_kit::SendLog log;
  runtime_kit::Gate broker;
  runtime_kit::Gate flip_gate;
  runtime_kit::Gate terminal_gate;
  std::shared_ptr<runtime::PintrelService> svc;
  QWidget* host = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> flips;
  std::vector<std::pair<std::string, QThread*>> terminal_calls;
  std::atomic<bool> refusing{false};
  std::atomic<bool> refuse_terminal{false};
  std::vector<engine::ParkedRefusal> parked;  // what the terminal change says it left out of step
  std::string refused_token;  // orders of this contract are refused; set while no order is out
};

// The texts a signal carried, in order.
struct Said {
  QStringList acted, failed;
};

}  // namespace velmora::pintrel_test
