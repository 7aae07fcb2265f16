#pragma once

// A terminal window over a paper WendrelService of the runtime kit's signed-in world: two accounts
// (Dhan and Zerodha, both ticked), the test hub whose feeds the test ticks, and the kit's
// call-recording live adapters, whose placements a test may hold at a gate.

#include "kit.h"
#include "qt_wait.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/tool_market.h"
#include "shell/workers.h"
#include "ui/kit/notices.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::wendrel_test {

using runtime_kit::DHAN;
using runtime_kit::ZERODHA;

inline marketdata::Date day(int y, unsigned m, unsigned d) {
  return marketdata::Date{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
}
inline const marketdata::Date MONTHLY = day(2030, 1, 31);

class PageFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    kit.connect("Zerodha", "ZR1234");
    runtime::ServiceHooks hooks;
    hooks.flip = [this](engine::RuntimeEngine& e, const std::string& id, const std::string& what, bool confirmed) {
      if (real_flip) return e.flip(id, what, 0.0, confirmed);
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
      if (real_terminal) return e.set_terminal_mode(v);
      e.update_settings([&](engine::AppSettings& s) { s.order_placing_in_terminal = v; });
      return std::vector<engine::ParkedRefusal>{};
    };
    svc = std::shared_ptr<runtime::WendrelService>(kit.service(hooks));
    ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
    svc->set_selected_keys({DHAN, ZERODHA});
    script();
    page = new ui::wendrel::WendrelPage(svc);
    window = new ui::wendrel::WendrelWindow(page);
    window->set_ask([this](QWidget*, const QString&, const QString&) {
      ++asked;
      return answer_close;
    });
    window->show();
    QApplication::setActiveWindow(window);
    window->activateWindow();
    page->on_ready();
    page->select_chain(QStringLiteral("NIFTY"), MONTHLY, 10);
  }

  void TearDown() override {
    broker.open();
    flip_gate.open();
    if (window) {
      window->close_without_asking();
      delete window;
    }
    // A call whose page is gone still runs, and it writes to the kit's ledger and diary.
    shell::wait_for_calls();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // Every live placement is logged and passes the broker gate (open unless a test closes it).
  void script() {
    for (const auto& c : kit.adapter_calls()) {
      c.adapter->set_script([this, account = c.account_key](const engine::OrderRequest& r) {
        log.add(account, r);
        broker.pass();
        return refusing || account == refused_account ? fakes::ScriptedAdapter::Answer::refuse
                                                      : fakes::ScriptedAdapter::Answer::accept;
      });
    }
  }

  std::size_t sends() { return log.copy().size(); }
  void clear_sends() {
    std::lock_guard g(log.mu);
    log.sends.clear();
  }
  // The flips the service was asked for, read under the lock the worker writes them under.
  std::vector<std::pair<std::string, std::string>> flips_copy() {
    std::lock_guard g(mu);
    return flips;
  }

  // Stages a monthly leg through the page and gives both feeds a price for it.
  std::shared_ptr<runtime::StagedLeg> stage(double strike, const std::string& type, const std::string& side,
                                            double price = 100.0) {
    page->stage(strike, QString::fromStdString(type), QString::fromStdString(side));
    auto leg = svc->staged_at(strike, type);
    EXPECT_TRUE(leg) << strike << type;
    if (leg)
      for (const char* key : {DHAN, ZERODHA}) kit.tick(key, leg->contract.exchange, leg->contract.token, price);
    return leg;
  }

  // Gives every contract of the selected chain a price on both feeds (a shift enters at one).
  void price_chain(double price = 100.0) {
    const auto view = svc->market().chain_view();
    ASSERT_TRUE(view);
    for (const auto& row : view->rows)
      for (const auto* quote : {row.ce ? &*row.ce : nullptr, row.pe ? &*row.pe : nullptr})
        if (quote && quote->contract)
          for (const char* key : {DHAN, ZERODHA}) kit.tick(key, quote->contract->exchange, quote->contract->token, price);
  }

  // Opens one live leg on each ticked account through the basket, and waits for the result.
  std::vector<engine::Trade> open_live(double strike = 24100, const std::string& type = "CE") {
    svc->set_mode("live");
    price_chain();
    stage(strike, type, "buy");
    page->place_basket();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !page->placing(); }, 10000));
    return svc->ledger().open_trades("wendrel", std::string("live"));
  }

  // Sends a live basket of one leg whose placement waits at the closed broker gate; true once it does.
  bool place_held_at_broker(double strike = 24100) {
    svc->set_mode("live");
    price_chain();
    stage(strike, "CE", "buy");
    broker.close();
    page->place_basket();
    return broker.wait_for_waiters(1);
  }

  QStringList toast_titles() const {
    QStringList out;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden()) out << bar->title();
    return out;
  }
  QString toast_text(const QString& title) const {
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) return bar->text();
    return {};
  }
  // Every toast of the title on screen, oldest first.
  QStringList toast_texts(const QString& title) const {
    QStringList texts;
    for (auto* bar : ui::kit::InfoBar::bars_of(window))
      if (!bar->isHidden() && bar->title() == title) texts << bar->text();
    return texts;
  }
  void clear_toasts() {
    for (auto* bar : ui::kit::InfoBar::bars_of(window)) bar->close_bar();
    QCoreApplication::processEvents();
  }

  runtime_kit::Kit kit;
  runtime_kit::SendLog log;
  runtime_kit::Gate broker;
  runtime_kit::Gate flip_gate;  // flips wait here while a test holds it closed
  std::shared_ptr<runtime::WendrelService> svc;
  ui::wendrel::WendrelPage* page = nullptr;
  ui::wendrel::WendrelWindow* window = nullptr;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> flips;
  std::vector<std::pair<std::string, QThread*>> terminal_calls;
  int asked = 0;
  bool answer_close = true;
  bool real_flip = false;  // flips go to the engine itself rather than to the record above
  std::atomic<bool> refusing{false};     // every broker answers "Broker refused the order: RMS margin"
  std::atomic<bool> real_terminal{false};
  std::string refused_account;  // this account refuses every order; set before anything is sent  // Order Placing in Terminal goes through the engine's own change

};

}  // namespace velmora::wendrel_test
