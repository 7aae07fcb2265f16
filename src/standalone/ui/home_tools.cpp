/*
 * Builds the ticket's entries, exits and recent-trade strip over one form and connects them to the
 * Home window through hook tables on the ticket and the option chain. A press goes from a hook to
 * one of these objects, and a flip goes on from the exits to the entries through a callback. The
 * hooks hold raw pointers to these objects, so the destructor empties the tables before the
 * objects are destroyed. The scalping window and the TradeBook are created on request and share
 * the same engine and player.
 */
#include "standalone/ui/home_tools.h"

#include "standalone/engine/alarms.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/ui/entries.h"
#include "standalone/ui/exits.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/option_chain.h"
#include "standalone/ui/order_modifier_worker.h"
#include "standalone/ui/scalp_window.h"
#include "standalone/ui/strip.h"
#include "standalone/ui/trade_window.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QLabel>

namespace velmora::standalone::ui {

HomeTools::HomeTools(HomeWindow& home, Scalper& s, TradeEngine& engine, std::shared_ptr<Player> player, EntryDeps deps)
    : home_(home), s_(s), engine_(engine), player_(std::move(player)) {
  MainWindow* ticket = home.ticket();
  auto& form = ticket->form();
  // Copied before `deps` is moved into the entries on the next statement; afterwards its members
  // could be empty.
  scalp_services_ = {deps.market, deps.subscribe, player_};
  entries_ = std::make_unique<TicketEntries>(form, s, engine, std::move(deps));
  TicketEntries* entries = entries_.get();
  // The guarded pointer makes the reader return an empty text once the ticket is gone.
  entries->set_main_strike(
      [ticket = QPointer<MainWindow>(ticket)] { return ticket ? ticket->main_strike_text() : QString(); });
  // The entries must exist before the exits, because this callback captures them. It passes the
  // press's hold along, so the flip control stays busy until the re-entry ends as well.
  const FlipFn flip = [entries](const std::string& idx, bool option_flip, bool from_tradebook,
                                std::shared_ptr<void> hold) { entries->flip(idx, option_flip, from_tradebook, hold); };
  exits_ = std::make_unique<TicketExits>(form, s, flip);
  strip_ = std::make_unique<RecentTradeStrip>(form, s, engine, player_);
  // The TradeBook's flips report on its own message line while it is open.
  entries->set_tradebook_status([this](const QString& text) {
    if (!tradebook_) return;
    // The label is looked up by object name for each message, since the TradeBook may have been
    // closed or rebuilt since the last one.
    if (auto* label = tradebook_->findChild<QLabel*>(QStringLiteral("label1234t"))) label->setText(text);
  });

  TicketExits* exits = exits_.get();
  RecentTradeStrip* strip = strip_.get();
  TicketHooks& hooks = ticket->hooks();
  hooks.entered = [entries](int rev) { entries->entered(rev); };
  hooks.exited = [exits](int rev) { exits->exited(rev); };
  hooks.quick_exit = [exits](const QString& stack) { exits->quick_exit(stack.toStdString()); };
  hooks.stopped = [exits] { exits->stopped(); };
  hooks.update_exit = [exits] { exits->update_exit(); };
  hooks.trail_now = [exits] { exits->trail_now(); };
  hooks.glob_en_dis = [exits] { exits->glob_en_dis(); };
  hooks.under_en_dis = [exits] { exits->under_en_dis(); };
  hooks.strip_pass = [strip] { strip->pass(); };
  hooks.rt_add = [strip](const QString& which) { strip->rt_add(which); };
  hooks.rt_sub = [strip](const QString& which) { strip->rt_sub(which); };
  hooks.rt_tr_update = [strip] { strip->rt_tr_update(); };
  hooks.rt_sl_update = [strip] { strip->rt_sl_update(); };
  hooks.launch_scalp = [this] { launch_scalp(); };
  // A window that exists but is hidden counts as not open.
  hooks.scalp_open = [this] { return scalp_ && scalp_->isVisible(); };
  hooks.close_scalp = [this] {
    if (scalp_) scalp_->close();
  };
  // The chain page's rows enter and exit through the ticket; its card's levels reach the resting
  // orders like the ticket's strip, a failed or doubtful outcome shown on the ticket's status line.
  ChainHooks& chain = home.option_chain()->hooks();
  chain.opt_entered = [entries](QObject* button) { entries->opt_entered(button); };
  chain.opt_quick_exit = [exits](QObject* button) { exits->opt_quick_exit(button); };
  chain.order_modifier = [this, ticket](std::size_t index, const std::string& key) {
    start_order_modifier(s_, engine_, player_, index, key, ModifierMember::option_chain, home_.option_chain(),
                         [ticket](const ModifyOutcome& out) {
                           // A null message means there is nothing to report, and the status line
                           // keeps its text.
                           if (const char* m = modify_message(out)) ticket->form().processLabel->setText(m);
                         });
  };
  chain.refused = [ticket](const std::string& line) {
    ticket->form().processLabel->setText(QString::fromStdString(line));
  };
  // The first callback gathers the counts and names afresh at each call; the second makes the
  // entries refuse new presses and flips while jobs under way go on.
  home.set_running_work(
      [entries, &s = s_, &engine = engine_] {
        // The values are matched by position, so their order must follow RunningWork. The cast is
        // there because braces do not allow a narrowing conversion to int.
        return RunningWork{entries->entries_running(),
                           entries->flips_running(),
                           exit_all_busy(),
                           static_cast<int>(s.broker_calls_in_flight()),
                           exits_asked(s),
                           engine.entries_awaited(),
                           entry_alarm_notes(s),
                           unconfirmed_cancel_names(s),
                           resting_entry_names(s),
                           engine.entries_placing()};
      },
      [entries] { entries->refuse_new(); });
  // The ticket ran these enable rules at its construction, before the hooks were filled.
  exits->glob_en_dis();
  // With its box unticked, each rule disables and clears its fields, then refreshes the Update
  // button and the tick boxes' armed texts.
  exits->under_en_dis();
}

// Hooks go first, then the windows, then the workers. Members are destroyed only after this body,
// so nothing can call into the entries, exits or strip once they are gone.
HomeTools::~HomeTools() {
  TicketHooks& hooks = home_.ticket()->hooks();
  hooks.entered = {};
  hooks.exited = {};
  hooks.quick_exit = {};
  hooks.stopped = hooks.update_exit = hooks.trail_now = hooks.glob_en_dis = hooks.under_en_dis = {};
  hooks.strip_pass = hooks.rt_tr_update = hooks.rt_sl_update = {};
  hooks.rt_add = hooks.rt_sub = {};
  hooks.launch_scalp = hooks.close_scalp = {};
  hooks.scalp_open = {};
  // Deleted directly rather than closed, so it is gone before the rest is torn down instead of at
  // a later event.
  if (scalp_) delete scalp_.data();
  home_.option_chain()->hooks() = {};
  home_.set_running_work({}, {});
  // The TradeBook's flip callback holds a raw pointer to the entries, so the window must go before
  // they do.
  if (tradebook_) delete tradebook_.data();
  // Joined here while the other members still exist, because the entries' callbacks reach back
  // into this object.
  entries_->join();
}

TradeWindow* HomeTools::tradebook() const { return tradebook_.data(); }
ScalpWindow* HomeTools::scalp_window() const { return scalp_.data(); }

void HomeTools::launch_scalp() {
  if (scalp_) scalp_->close();  // it deletes itself once closed
  // Created without a parent: it is freed by closing, through WA_DeleteOnClose, or by the
  // destructor above if still open.
  auto* w = new ScalpWindow(s_, engine_, scalp_services_);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->take_over(*home_.ticket());
  scalp_ = w;
  w->show();
}

void HomeTools::open_tradebook() {
  TicketEntries* entries = entries_.get();
  open_trade_window(tradebook_, [this, entries] {
    auto* w = new TradeWindow(s_, engine_, player_,
                              [entries](const std::string& idx, bool option_flip, bool tb, std::shared_ptr<void> hold) {
                                entries->flip(idx, option_flip, tb, hold);
                              });
    // Finds a token's expiry by searching the option rows first, then the index futures. It asks
    // for the market at each call, so it uses the data present then, and returns an empty string
    // without a market, a token or a match.
    w->set_expiry_of([market = scalp_services_.market](const std::string& token) -> std::string {
      const auto m = market ? market() : nullptr;
      if (!m || token.empty()) return {};
      for (const auto& e : m->all_scripts)
        for (const auto& row : e.options)
          if (row.record.token == token) return row.expiry;
      for (const auto& [name, f] : m->fut_indices)
        for (std::size_t i = 0; i < f.token.size() && i < f.expiry.size(); ++i)
          if (f.token[i] == token && f.expiry[i] != "SPOT") return f.expiry[i];
      return {};
    });
    return w;
  });
}

}  // namespace velmora::standalone::ui
