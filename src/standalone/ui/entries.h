#pragma once

// The Home ticket's entries over its form: market and waiting entries from the ticket (Enter,
// B/S buttons, Q/W/A/S), entries from the option chain's buttons and the flips' re-entries.
// The ticket is read and checked on the GUI thread; the price wait, the SPAN margin, the slices'
// placements and every broker call run on workers of this object, which are joined when it goes.
// Workers never touch a widget: they read the ticket and write the status line through calls
// queued to the GUI thread.

#include "standalone/engine/entry_service.h"
#include "standalone/ui/helpers.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <map>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::ui::pintrel::layout::M2_ui {
class Ui_Form;
}

namespace velmora::standalone {
class Scalper;
class TradeEngine;
}  // namespace velmora::standalone

namespace velmora::standalone::ui {

class TicketEntries : public QObject {
  Q_OBJECT
 public:
  using Form = velmora::ui::pintrel::layout::M2_ui::Ui_Form;

  TicketEntries(Form& form, Scalper& scalper, TradeEngine& engine, EntryDeps deps, QObject* parent = nullptr);
  ~TicketEntries() override;
  TicketEntries(const TicketEntries&) = delete;
  TicketEntries& operator=(const TicketEntries&) = delete;

  // An entry from the ticket: 0 Enter, 1-4 the scalping B/S buttons (CE buy, CE sell, PE buy,
  // PE sell), 5-8 the keys Q, W, A, S. A press while the same control's last entry is still being
  // placed is refused.
  void entered(int rev = 0);
  // An entry from an option-chain button carrying the `ID` property (option, side, strike, bucket);
  // refused, like the ticket's, while that button's last entry is being placed.
  void opt_entered(QObject* button);
  // The entry of ticket control `rev` or of a chain button is being placed.
  bool entering(int rev) const;
  bool chain_entering(const QObject* button) const;
  // Waiting entries of a built record, reading the ticket's price fields now; false when refused
  // (the line says why) and nothing is placed.
  bool pending_entered(TradeRecord base, const std::string& kind);
  bool pending_under_entered(TradeRecord base);
  // A flip of the open trade `idx`: its exit is requested and its mirror re-entered. `hold` is
  // kept until the re-entry has been placed or given up.
  void flip(const std::string& idx, bool option_flip, bool from_tradebook, std::shared_ptr<void> hold = {});
  // Where the TradeBook's flips show their messages.
  void set_tradebook_status(std::function<void(const QString&)> show);
  // Reads the ticket's main strike or script text: its box is replaced as the segment changes (an
  // exchange has a search line and no strike box). Unset, the form's strike box is read.
  void set_main_strike(std::function<QString()> read);

  // Ends and joins every worker (the window's close); jobs not yet begun are dropped.
  void join();
  // No worker of this object is running.
  bool idle() const { return running_ == 0; }
  // Jobs under way: entries (a press's price wait, sizing and slices) and flips' re-entries.
  int entries_running() const { return std::max(0, running_ - flips_running_); }
  int flips_running() const { return flips_running_; }
  // From now on presses and flips are refused (the window is closing); jobs under way go on.
  void refuse_new() { refusing_ = true; }
  EntryService& service() { return service_; }

 private:
  struct Prepared;
  TicketFields read_fields(int rev) const;
  std::map<std::string, Value> read_dict() const;
  void show(const std::string& text);
  void show_tradebook(const std::string& text);
  EntryService::Status status_line();
  EntryService::DictReader dict_reader();
  void start(std::function<void()> body);
  // Runs `f` on the GUI thread and waits for it; throws when the window is closing.
  void on_gui(const std::function<void()>& f);
  bool futures_segment() const;
  void run_entry(std::vector<Prepared> prepared);
  void run_chain(Prepared p, std::string bucket);
  // Counts a flip's job while the returned token lives.
  std::shared_ptr<void> flip_job();
  // `square_offs` is the count when the flip was pressed: a square-off since then drops the re-entry.
  void flip_pending(TradeRecord r, std::string kind, std::string old_idx, std::uint64_t square_offs, bool tradebook,
                    std::shared_ptr<void> hold);

  Form& form_;
  Scalper& s_;
  TradeEngine& engine_;
  EntryService service_;
  std::function<void(const QString&)> tradebook_status_;
  std::function<QString()> main_strike_;
  InFlight enter_gates_[9];
  std::map<QString, InFlight> chain_gates_;
  // The hold of the press being handled, for the jobs started while it is (GUI thread only).
  std::shared_ptr<void> carry_;
  // The flip whose re-entry is being placed (GUI thread only): its slices go out only while no
  // square-off has come since its press.
  struct FlipGuard {
    std::string old_idx;
    std::uint64_t square_offs = 0;
  };
  std::optional<FlipGuard> flip_guard_;
  // After a square-off since the flip's press, its re-entries still waiting are asked to cancel:
  // an Exit All that came while one was being booked may have missed it.
  void take_back_reentries(const FlipGuard& flip);
  std::atomic<bool> refusing_{false};
  std::atomic<int> flips_running_{0};
  // Workers are kept once started and take the next job when idle: a press hands its job over
  // without creating a thread (thread creation costs hundreds of microseconds on a loaded machine).
  struct Slot {
    std::condition_variable cv;
    std::function<void()> job;
  };
  void work(Slot* slot);

  std::atomic<bool> closing_{false};
  std::atomic<int> running_{0};
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> idle_;
};

}  // namespace velmora::standalone::ui
