#pragma once

// Compares the legs an engine holds in memory with a fresh read of its ledger.

#include "engine/leg_book.h"
#include "engine/ledger.h"
#include "engine/runtime_engine.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

namespace velmora::engine {
// The engine's bookkeeping, opened by its tests; defined here once.
struct EngineAccess {
  static RuntimeEngine::Impl& d(RuntimeEngine& e) { return *e.d_; }
  // No leg's step waits on or runs in the pool, and no exit's work is asked of one.
  static bool steps_idle(RuntimeEngine& e) {
    auto& d = *e.d_;
    std::lock_guard g(d.intent_mu);
    return std::none_of(d.reconcile_posted.begin(), d.reconcile_posted.end(),
                        [](const auto& leg) { return leg.second.posted || leg.second.work; });
  }
};
}  // namespace velmora::engine

namespace velmora::testing_engine {

// The legs the engine holds in memory, each with its orders.
inline std::vector<engine::LegRef> working_set(engine::RuntimeEngine& engine) {
  return engine::EngineAccess::d(engine).book->legs();
}

// Empty when every held leg and its orders read alike from the ledger and every leg of the working
// set on disk (opening, open or closing, written today, or with a working order) is held;
// otherwise what differs first.
inline std::string book_mismatch(engine::RuntimeEngine& engine, engine::Ledger& ledger,
                                 const std::string& day_start) {
  std::set<std::string> held;
  for (const auto& s : working_set(engine)) {
    held.insert(s->trade.id);
    const auto disk = ledger.get_trade(s->trade.id);
    if (!disk) return "held leg " + s->trade.id + " is not on disk";
    if (disk->to_dict() != s->trade.to_dict())
      return "leg " + s->trade.id + " differs:\n held " + s->trade.to_dict().dump() + "\n disk " + disk->to_dict().dump();
    if (s->controls.to_dict() != s->trade.controls().to_dict() || s->open != s->trade.is_open())
      return "leg " + s->trade.id + " holds risk controls or an open state its document does not say";
    const auto orders = ledger.orders_for(s->trade.id);
    if (orders.size() != s->orders.size())
      return "leg " + s->trade.id + " holds " + std::to_string(s->orders.size()) + " orders, disk " +
             std::to_string(orders.size());
    for (std::size_t i = 0; i < orders.size(); ++i)
      if (orders[i].to_dict() != s->orders[i].to_dict())
        return "order " + std::to_string(i) + " of leg " + s->trade.id + " differs:\n held " +
               s->orders[i].to_dict().dump() + "\n disk " + orders[i].to_dict().dump();
  }
  engine::Ledger::TradeQuery q;
  q.app_type = engine.app_type;
  q.limit = 100000;
  for (const auto& doc : ledger.trade_documents(q)) {
    engine::Trade t;
    try {
      t = engine::Trade::from_dict(engine::Json::parse(doc.json));
    } catch (const std::exception&) {
      continue;  // a damaged row is kept out of the book
    }
    bool working = false;
    for (const auto& o : ledger.orders_for(t.id)) working |= o.is_live_working();
    const bool live = t.status == "opening" || t.status == "open" || t.status == "closing";
    const bool today = t.opened_at >= day_start || (!t.closed_at.empty() && t.closed_at >= day_start);
    if ((live || working || today) && !held.count(t.id)) return "leg " + t.id + " (" + t.status + ") is not held";
  }
  // The scans for legs in play and for working orders answer from the book's own index of them:
  // it must name exactly the held legs a full look finds.
  const auto& book = *engine::EngineAccess::d(engine).book;
  std::set<std::string> in_play, with_working, indexed_in_play, indexed_working;
  for (const auto& s : working_set(engine)) {
    const auto& t = s->trade;
    if (t.status == "opening" || t.status == "open" || t.status == "closing") in_play.insert(t.id);
    for (const auto& o : s->orders)
      if (o.is_live_working()) with_working.insert(t.id);
  }
  for (const auto& s : book.held(std::nullopt, {"opening", "open", "closing"})) indexed_in_play.insert(s->trade.id);
  for (const auto& t : book.with_working_orders(std::nullopt, false)) indexed_working.insert(t.id);
  if (indexed_in_play != in_play) return "the book's legs in play are not the held legs in play";
  if (indexed_working != with_working) return "the book's legs with working orders are not the held ones";
  // The sorted lists the book keeps between changes read as a fresh sort of the held legs.
  const auto keys = ledger.scope_keys();
  auto fresh = [&](const std::function<bool(const engine::LegSnapshot&)>& keep) {
    std::vector<engine::LegRef> refs;
    for (const auto& s : working_set(engine))
      if (keep(*s) && (!keys || std::find(keys->begin(), keys->end(), s->trade.account_key) != keys->end()))
        refs.push_back(s);
    engine::LegBook::sort_newest_first(refs);
    std::vector<std::string> ids;
    for (const auto& s : refs) ids.push_back(s->trade.id);
    return ids;
  };
  auto listed = [](const auto& legs) {
    std::vector<std::string> ids;
    for (const auto& t : legs) ids.push_back(t.id);
    return ids;
  };
  for (const bool unanswered : {false, true}) {
    const auto expected = fresh([&](const engine::LegSnapshot& s) {
      return std::any_of(s.orders.begin(), s.orders.end(), [&](const engine::TradeOrder& o) {
        return o.is_live_working() && (!unanswered || !o.broker_order_id || o.broker_order_id->empty());
      });
    });
    if (listed(book.with_working_orders(std::nullopt, unanswered)) != expected)
      return unanswered ? "the book's legs with unanswered orders are out of order"
                        : "the book's legs with working orders are out of order";
  }
  for (const std::string mode : {"live", "paper"}) {
    const auto expected = fresh([&](const engine::LegSnapshot& s) {
      return s.trade.mode == mode && s.trade.status == "open" && s.trade.is_open();
    });
    if (listed(book.open_trades(mode)) != expected) return "the book's open " + mode + " legs are out of order";
  }
  return {};
}

}  // namespace velmora::testing_engine
