#pragma once

// What the Home ticket's buttons, keys and strip act through, built over the home window's ticket
// and plugged into its hooks: the entries, the exits and global exit settings, the recent-trade
// strip, and the TradeBook window its tab opens. Destroy this before the home window and the
// trade engine: the entries' workers are joined here.

#include "standalone/engine/entry_service.h"
#include "standalone/ui/scalp_window.h"

#include <QPointer>

#include <memory>

namespace velmora::standalone {
class Player;
class Scalper;
class TradeEngine;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class HomeWindow;
class RecentTradeStrip;
class ScalpWindow;
class TicketEntries;
class TicketExits;
class TradeWindow;

class HomeTools {
 public:
  HomeTools(HomeWindow& home, Scalper& s, TradeEngine& engine, std::shared_ptr<Player> player, EntryDeps deps);
  ~HomeTools();
  HomeTools(const HomeTools&) = delete;
  HomeTools& operator=(const HomeTools&) = delete;

  TicketEntries& entries() { return *entries_; }
  TicketExits& exits() { return *exits_; }
  RecentTradeStrip& strip() { return *strip_; }
  // The TradeBook tab: closes a shown TradeBook and opens a fresh one.
  void open_tradebook();
  TradeWindow* tradebook() const;
  // The ticket's Scalping Mode button: closes a window it opened before and opens a fresh one.
  void launch_scalp();
  ScalpWindow* scalp_window() const;

 private:
  HomeWindow& home_;
  Scalper& s_;
  TradeEngine& engine_;
  std::shared_ptr<Player> player_;
  std::unique_ptr<TicketEntries> entries_;
  std::unique_ptr<TicketExits> exits_;
  std::unique_ptr<RecentTradeStrip> strip_;
  QPointer<TradeWindow> tradebook_;
  ScalpServices scalp_services_;
  QPointer<ScalpWindow> scalp_;
};

}  // namespace velmora::standalone::ui
