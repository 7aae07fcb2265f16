#pragma once

// The Home ticket over a real paper PintrelService of the runtime kit's signed-in world: two
// accounts (Dhan and Zerodha, both ticked), the kit's tiny master, feeds the test ticks, the
// engine on the kit's clock, and live adapters that log every placement and wait at `broker` (a
// slow broker) and whose margin answers wait at `margins`. Sounds come from a temp folder holding
// the shipped tones. Shared by the ticket's tests.

#include "kit.h"
#include "qt_wait.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "runtime/pintrel_service.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/sounds.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::pintrel_test {

using runtime_kit::DHAN;
using runtime_kit::ZERODHA;

// A live adapter whose margin answer waits at a gate.
class SlowMarginAdapter : public fakes::ScriptedAdapter {
 public:
  SlowMarginAdapter(std::string name, runtime_kit::Gate& gate) : ScriptedAdapter(std::move(name)), gate_(gate) {}
  engine::RmsFigures rms() override {
    ++rms_calls;
    gate_.pass();
    engine::RmsFigures f;
    f.available = 50'000;
    f.used = 1'250;
    return f;
  }
  std::atomic<int> rms_calls{0};

 private:
  runtime_kit::Gate& gate_;
};

class TicketFixture : public ::testing::Test {
 protected:
  TicketFixture();
  void SetUp() override;
  void TearDown() override;

  // The ticket, made again (the old one deleted first).
  void make_ticket();
  // Waits until no worker of any ticket still holds the service.
  bool workers_done(int ms = 10000);
  // Spot of NIFTY on both feeds, and a contract's price on both feeds.
  void spot(double price);
  void price(const marketdata::Contract& c, double p);
  const marketdata::Contract& nifty(double strike, const char* type) const;
  QString status() const;
  int sounded(const std::string& event) const;
  std::size_t sends();
  std::size_t open_legs();

  runtime_kit::Kit kit;
  std::filesystem::path sound_dir;
  runtime_kit::Gate broker;
  runtime_kit::Gate margins;
  runtime_kit::Gate flip_gate;
  std::atomic<bool> refuse_zerodha{false};
  runtime_kit::SendLog log;
  std::mutex mu;
  std::vector<std::shared_ptr<SlowMarginAdapter>> adapters;
  std::shared_ptr<runtime::PintrelService> svc;
  std::shared_ptr<ui::pintrel::Sounds> sounds;
  std::unique_ptr<ui::pintrel::ScalperDashboard> ticket;
  const marketdata::Date weekly{std::chrono::year(2026), std::chrono::month(12), std::chrono::day(22)};
};

}  // namespace velmora::pintrel_test
