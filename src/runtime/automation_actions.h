#pragma once

// What a tool's automation service does through the tool: the engine's exits, strike shifts and
// open legs, a leg's premium on its own account, the underlying's reference through the tool's
// market reads (subscribed once per feed and held there), and outcomes shown as the tool's toasts
// and diary lines.
//
// Threads: called from the tick thread (judging), the automation worker (fires) and the GUI thread
// (creating rules). It keeps no state of its own; the engine and the market reads are safe from
// any thread, and the two sinks must be too.

#include "automation/actions.h"

#include <functional>
#include <string>
#include <vector>

namespace velmora::engine {
class RuntimeEngine;
}

namespace velmora::runtime {

class ToolMarket;

class EngineAutomationActions final : public automation::AutomationActions {
 public:
  using NoticeFn = std::function<void(const std::string& level, const std::string& title, const std::string& message)>;
  using DiaryFn = std::function<void(const std::string& text)>;

  // The engine and the market outlive this object; so do whatever the sinks reach.
  EngineAutomationActions(engine::RuntimeEngine& engine, ToolMarket& market, NoticeFn notice, DiaryFn diary);

  engine::Ledger& ledger() override;
  engine::TimePoint now() override;

  engine::ExitResult exit(const std::string& trade_id, const std::string& reason) override;
  engine::RollResult roll(const std::string& trade_id, const automation::ShiftTarget& target) override;
  automation::ShiftPreview preview_shift_target(const std::string& trade_id,
                                                const automation::ShiftTarget& target) override;
  std::vector<engine::Json> list_open_legs(const std::string& book) override;

  automation::LegPrice leg_price(const automation::LegContract& leg) override;
  automation::ReferenceQuote underlying_price(const std::string& account_key, const std::string& symbol) override;

  void notice(const std::string& level, const std::string& title, const std::string& message) override;
  void record_diary(const std::string& text) override;

 private:
  engine::RuntimeEngine& engine_;
  ToolMarket& market_;
  NoticeFn notice_;
  DiaryFn diary_;
};

}  // namespace velmora::runtime
