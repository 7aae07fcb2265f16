#include "runtime/automation_actions.h"

#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "marketdata/contract_master.h"
#include "runtime/tool_market.h"

namespace velmora::runtime {

using automation::LegPrice;
using automation::ReferenceQuote;
using automation::ShiftPreview;
using automation::ShiftTarget;

EngineAutomationActions::EngineAutomationActions(engine::RuntimeEngine& engine, ToolMarket& market, NoticeFn notice,
                                                 DiaryFn diary)
    : engine_(engine), market_(market), notice_(std::move(notice)), diary_(std::move(diary)) {}

engine::Ledger& EngineAutomationActions::ledger() { return engine_.ledger; }

engine::TimePoint EngineAutomationActions::now() { return engine::clock_now(engine_.clock); }

engine::ExitResult EngineAutomationActions::exit(const std::string& trade_id, const std::string& reason) {
  return engine_.exit(trade_id, std::nullopt, reason);
}

engine::RollResult EngineAutomationActions::roll(const std::string& trade_id, const ShiftTarget& target) {
  return engine_.roll(trade_id, "down", 1, 0.0, std::nullopt, 0.0, target.strike_offset, target.atm_offset,
                      target.target_premium.value_or(0.0));
}

ShiftPreview EngineAutomationActions::preview_shift_target(const std::string& trade_id, const ShiftTarget& target) {
  const engine::Json p = engine_.preview_shift_target(trade_id, target.strike_offset, target.atm_offset,
                                                      target.target_premium.value_or(0.0));
  ShiftPreview out;
  out.current_strike = engine::json_number(p.value("current_strike", engine::Json()));
  out.target_strike = engine::json_number(p.value("target_strike", engine::Json()));
  out.target_symbol = engine::json_text(p.value("target_symbol", engine::Json()));
  out.atm_strike = engine::json_number(p.value("atm_strike", engine::Json()));
  out.option_type = engine::json_text(p.value("option_type", engine::Json()));
  out.underlying = engine::json_text(p.value("underlying", engine::Json()));
  out.already_there = engine::json_truthy(p.value("already_there", engine::Json()));
  return out;
}

std::vector<engine::Json> EngineAutomationActions::list_open_legs(const std::string& book) {
  engine::Json legs = engine_.list_open_legs(book);
  std::vector<engine::Json> out;
  if (!legs.is_array()) return out;
  out.reserve(legs.size());
  for (auto& leg : legs) out.push_back(std::move(leg));
  return out;
}

// The leg's own account prices it: its runtime's master knows the contract by exchange and token.
// The engine already holds every open leg subscribed, so nothing is subscribed here.
LegPrice EngineAutomationActions::leg_price(const automation::LegContract& leg) {
  LegPrice out;
  const auto rt = engine_.account(leg.account_key);
  if (!rt) return out;
  out.account_ready = true;
  const marketdata::Contract* c = rt->master ? rt->master->by_key(leg.exchange, leg.token) : nullptr;
  if (!c) return out;
  if (const auto p = engine_.fresh_price(*rt, *c); p && *p > 0) out.premium = *p;
  return out;
}

ReferenceQuote EngineAutomationActions::underlying_price(const std::string& account_key, const std::string& symbol) {
  ReferenceQuote out;
  const auto rt = engine_.account(account_key);
  if (!rt) return out;
  const auto read = market_.reference_price_on(*rt, symbol);
  out.known = read.listed;
  out.price = read.price;
  return out;
}

void EngineAutomationActions::notice(const std::string& level, const std::string& title, const std::string& message) {
  if (notice_) notice_(level, title, message);
}

void EngineAutomationActions::record_diary(const std::string& text) {
  if (diary_) diary_(text);
}

}  // namespace velmora::runtime
