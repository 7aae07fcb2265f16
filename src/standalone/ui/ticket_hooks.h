#pragma once

// What the Home ticket's buttons, keys and strip start beyond its own controls. Entries, exits
// and the recent-trade strip are built by their own classes over the ticket's form; the home
// window plugs them in here when it builds the ticket. A hook left empty does nothing.

#include <QString>

#include <functional>

namespace velmora::standalone::ui {

struct TicketHooks {
  // Entry by `entryButton` (rev 0), the scalping buttons `ce_buy`, `ce_sell`, `pe_buy`, `pe_sell`
  // (1-4) or the letter keys Q, W, A, S (5-8).
  std::function<void(int rev)> entered;
  // Exit of the newest open trade (rev 10), flip buy/sell (1) or flip CE/PE (2).
  std::function<void(int rev)> exited;
  // The scalping X buttons' exit of the newest entry of bucket `stack` ("ce_buy", ...).
  std::function<void(const QString& stack)> quick_exit;
  std::function<void()> stopped;      // Exit All
  std::function<void()> update_exit;  // the global exit settings' "Update"
  std::function<void()> trail_now;    // "T2C Now"
  // Enable rules of the global and underlying exit cards, run when their tick boxes change.
  std::function<void()> glob_en_dis;
  std::function<void()> under_en_dis;
  // The recent-trade strip: one pass of its 500 ms timer, the four step buttons ("Target" or
  // "Stop Loss") and the two boxes when editing finishes.
  std::function<void()> strip_pass;
  std::function<void(const QString& which)> rt_add;
  std::function<void(const QString& which)> rt_sub;
  std::function<void()> rt_tr_update;
  std::function<void()> rt_sl_update;
  // Opens (or raises) the Scalping Mode window.
  std::function<void()> launch_scalp;
  // Whether a Scalping Mode window is open and shown (a new symbol reopens it), and closing it
  // (Scalping Mode unticked, theme switched).
  std::function<bool()> scalp_open;
  std::function<void()> close_scalp;
};

}  // namespace velmora::standalone::ui
