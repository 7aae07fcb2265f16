#pragma once

// The standalone scalper's shared state and background work, owned in one place: the process
// state `g`, the trade book `dff`, the price table `last_ltp` and the strike tables `GSTRIKE`,
// the main loop, the ladder builders and the quick-exit workers. Every thread it starts runs
// under the uncaught-exception guard, wakes when it stops and is joined by `stop()`.

#include "standalone/engine/clock.h"
#include "standalone/engine/price_table.h"
#include "standalone/engine/process_state.h"
#include "standalone/engine/strikes.h"
#include "standalone/engine/trade_book.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmora::standalone {

inline constexpr std::chrono::milliseconds MAIN_LOOP_PAUSE{800};
inline constexpr std::chrono::seconds AUTOSAVE_EVERY{3};
inline constexpr std::chrono::seconds SQ_OFFER_GAP{1};
inline constexpr std::chrono::seconds EXITER_GIVES_UP_AFTER{60};
inline constexpr std::chrono::seconds SKIP_LOG_EVERY{60};
// A new thread costs up to a millisecond or more on a loaded machine, a waiting one a wake-up:
// this many wait ahead of need so that a trade's monitor starts at once.
inline constexpr std::size_t SPARE_THREADS = 4;
// Threads left waiting after their body beyond this many end.
inline constexpr std::size_t MAX_WAITING_THREADS = 16;

// Outcome of one global MTM check: the message ("Global TGT Hit", "Global SL Hit") or none, and
// the armed exit after this pass (its trailing step moved on).
struct GlobalCheck {
  std::optional<std::string> message;
  GlobalExit exit;
};
GlobalCheck global_exit_checks(std::optional<double> currentSum, std::optional<double> finSum, GlobalExit exit);

// Flushes the logs and ends the process at once with `status`.
[[noreturn]] void end_process_now(int status);

class Scalper {
 public:
  using Terminate = std::function<void(int status)>;

  // `folder` is the working folder: relative file names resolve against it.
  Scalper(std::filesystem::path folder, std::shared_ptr<Clock> clock, std::shared_ptr<Sleeper> sleeper,
          Terminate terminate = end_process_now);
  ~Scalper();
  Scalper(const Scalper&) = delete;
  Scalper& operator=(const Scalper&) = delete;

  ProcessState g;
  TradeBook dff;
  PriceTable last_ltp;
  StrikeTables GSTRIKE;

  const std::filesystem::path& folder() const { return folder_; }
  // The trading day of the process start, YYYY-MM-DD; fixed for the life of the process.
  const std::string& today() const { return today_; }
  Clock& clock() { return *clock_; }
  Sleeper& sleeper() { return *sleeper_; }
  // Time of day for records, HH:MM:SS.
  std::string time_text() const;
  std::int64_t mono_ns() const;
  // A record id: the nanosecond clock, always above the last id issued.
  std::string new_idx();

  // The signed-in account: broker, client id and mode. Throws std::invalid_argument when a name
  // cannot make a file name (empty).
  void set_account(const std::string& broker, const std::string& client_id, bool paper);
  bool paperTrade() const;
  std::string brokr() const;
  std::string livesheet() const;
  std::string papersheet() const;
  // The book file of the current mode; empty before `set_account`.
  std::filesystem::path book_path() const;

  // Loads the day's book of the account and mode into `dff`. Throws BookInUse when another
  // process holds the book.
  void getDFF();
  // Writes the whole book to the current mode's file. Throws on failure (BookInUse included).
  void save_dff();
  // One process per book: the first to load or save it holds it until it ends, so two processes
  // on one account never write over each other's trades.
  struct BookInUse : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Writes at most every 3 seconds once the book is loaded; failures wait for the next pass.
  void autosave_dff();
  // Writes the book now, before an order leaves, so that a process killed meanwhile finds the
  // order's record at its restart. True when written, or when no book is loaded yet (the file is
  // not this process's to write); a failure is logged.
  bool save_now();

  // One pass of the main loop (autosave, spots and ATMs, sums, account-wide exits).
  void main_pass();
  // Squares off as Exit All does, under `reason`: every waiting entry as `square_off_of` says
  // (what an entry on its way opens is exited at once, a flip's re-entry is cancelled), then every
  // open trade is asked to exit, sells first, buys a second later. `told` gets, before the trades
  // are asked, the notes of what the square-off leaves (empty when nothing).
  void sq_offer(const std::string& reason, const std::function<void(const std::vector<std::string>&)>& told = {});
  // Every square-off (Exit All, the account-wide exits) counts here: a flip's re-entry still
  // waiting across one is dropped, never opened after it.
  std::uint64_t square_offs() const { return square_offs_.load(std::memory_order_acquire); }
  void count_square_off();
  // One re-entry per flipped record: false (with an order-log line) when the record `old_idx`
  // already has one.
  bool claim_reentry(const std::string& old_idx);
  // Gives back a claim whose re-entry was refused before anything was placed.
  void release_reentry(const std::string& old_idx);
  // Flags the trade `id` for exit once it is in the book and takes it out of its bucket; gives up
  // after a minute.
  void exiter(const std::string& bucket, const std::string& id);

  // What the start-up restore calls: the feed's subscription and the three kinds of monitor.
  struct RestoreHooks {
    std::function<void(const std::string& token, const std::string& symbol)> subscribe;
    std::function<void(std::size_t index)> trade_monitor;
    std::function<void(std::size_t index)> pending_monitor;
    std::function<void(std::size_t index)> underlying_monitor;
  };
  void log_restoring();
  void restore(const RestoreHooks& hooks);
  // After a completed sign-in: the price ladders start, the restore is logged and run.
  void after_sign_in(const RestoreHooks& hooks);

  // Threads. `spawn` runs `body` on a thread of its own at once: a waiting one when there is one,
  // else a new one. It refuses (false) once stopping has begun; a body it took always runs.
  bool spawn(std::function<void()> body);
  // Threads waiting for a body (the spares kept ahead of need among them).
  std::size_t waiting_threads();
  void start_background();  // the relative labels and the main loop
  void start_strikes();     // the price ladders
  bool start_exiter(const std::string& bucket, const std::string& id);
  // Wakes every thread, waits for each to end (bodies already taken still run). Idempotent.
  void stop();
  // Ends the process through the terminate hook.
  void terminate(int status);

  // A broker placement in flight together with the write of its outcome into the book. The close
  // waits for these before it writes the book, so an accepted order's number is in the file.
  class BrokerCall {
   public:
    explicit BrokerCall(Scalper& s);
    ~BrokerCall();
    BrokerCall(const BrokerCall&) = delete;
    BrokerCall& operator=(const BrokerCall&) = delete;

   private:
    Scalper& s_;
  };
  std::size_t broker_calls_in_flight() const;
  // Waits up to `limit` (real time) until no placement is in flight; true when none is left.
  // Logs a line when it waits and when the limit passes with calls still out.
  bool wait_broker_calls(std::chrono::milliseconds limit);

  // Runs `body`, logging an exception that escapes it as an uncaught one.
  void run_guarded(const std::function<void()>& body);
  void log_uncaught(const std::string& trace);

 private:
  void main_loop();
  void spots_and_atms();
  struct Sums {
    bool open_prices_fresh = true;
  };
  Sums sums();
  void global_mtm_exit(bool fresh);
  void underlying_exit();
  void lock_and_trail_exit(bool fresh);
  // Adds a square-off's notes to its banner (`banner`) and shows it again (`shown`).
  std::function<void(const std::vector<std::string>&)> banner_notes(bool ProcessData::*shown,
                                                                    std::string ProcessData::*banner);
  void log_skip_once_a_minute(const std::string& kind, const std::string& what);

  std::filesystem::path folder_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Sleeper> sleeper_;
  Terminate terminate_;
  std::string today_;
  std::atomic<std::int64_t> last_idx_{0};

  mutable std::mutex account_mu_;
  std::string brokr_;
  std::string livesheet_, papersheet_;
  bool paper_ = true;

  std::mutex save_mu_;  // one writer of the book file at a time
  void lock_book(const std::filesystem::path& book);
  std::mutex book_lock_mu_;
  int book_lock_fd_ = -1;
  std::filesystem::path book_locked_;
  std::optional<std::int64_t> last_autosave_ns_;
  bool autosave_logged_ = false;

  std::atomic<std::uint64_t> square_offs_{0};
  std::mutex reentry_mu_;
  std::set<std::string> reentries_;

  mutable std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  std::size_t calls_in_flight_ = 0;

  std::mutex skip_mu_;
  std::map<std::string, std::int64_t> last_skip_log_ns_;

  struct Threads;
  struct Worker;
  void work(Worker* self);
  void keep_spares();
  void start_worker();
  std::unique_ptr<Threads> threads_;
};

}  // namespace velmora::standalone
