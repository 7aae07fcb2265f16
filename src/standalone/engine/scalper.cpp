#include "standalone/engine/scalper.h"

#include "standalone/engine/alarms.h"
#include "standalone/engine/book_file.h"
#include "standalone/engine/exits.h"
#include "standalone/engine/logs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <list>
#include <system_error>

namespace velmora::standalone {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string integer_text(double v) { return std::to_string(std::llround(v)); }

std::int64_t ns_of(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

GlobalCheck global_exit_checks(std::optional<double> currentSum, std::optional<double> finSum, GlobalExit exit) {
  GlobalCheck out{std::nullopt, exit};
  const double open = currentSum.value_or(0);
  const double day = open + finSum.value_or(0);
  const bool trailing = !std::isnan(exit.tr_trail);
  if (!std::isnan(exit.profit) && day >= exit.profit) out.message = "Global TGT Hit";
  // While trailing, the stop follows the open profit only: booked losses do not count.
  const double compared = trailing ? open : day;
  if (!std::isnan(exit.loss) && compared <= exit.loss) out.message = "Global SL Hit";
  if (!out.message && trailing && open >= exit.tr_trail && !std::isnan(exit.x) && !std::isnan(exit.y)) {
    out.exit.loss = exit.loss - exit.y;
    out.exit.tr_trail = exit.tr_trail + exit.x;
  }
  return out;
}

void end_process_now(int status) {
  base::close_loggers();
  std::fflush(nullptr);
  ::_exit(status);
}

Scalper::Scalper(fs::path folder, std::shared_ptr<Clock> clock, std::shared_ptr<Sleeper> sleeper, Terminate terminate)
    : folder_(std::move(folder)),
      clock_(std::move(clock)),
      sleeper_(std::move(sleeper)),
      terminate_(std::move(terminate)),
      today_(india_date(clock_->wall())),
      threads_(std::make_unique<Threads>()) {}

Scalper::~Scalper() {
  stop();
  if (book_lock_fd_ >= 0) ::close(book_lock_fd_);  // closing lets the book go
}

void Scalper::lock_book(const fs::path& book) {
  std::lock_guard lock(book_lock_mu_);
  if (book_lock_fd_ >= 0 && book_locked_ == book) return;
  const fs::path file = book.string() + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      throw BookInUse("the book " + book.filename().string() + " is open in another pintrel process");
    }
    throw std::system_error(err, std::generic_category(), "cannot lock " + file.string());
  }
  if (book_lock_fd_ >= 0) ::close(book_lock_fd_);
  book_lock_fd_ = fd;
  book_locked_ = book;
}

Scalper::BrokerCall::BrokerCall(Scalper& s) : s_(s) {
  std::lock_guard lock(s_.calls_mu_);
  ++s_.calls_in_flight_;
}

Scalper::BrokerCall::~BrokerCall() {
  {
    std::lock_guard lock(s_.calls_mu_);
    --s_.calls_in_flight_;
  }
  s_.calls_cv_.notify_all();
}

std::size_t Scalper::broker_calls_in_flight() const {
  std::lock_guard lock(calls_mu_);
  return calls_in_flight_;
}

bool Scalper::wait_broker_calls(std::chrono::milliseconds limit) {
  std::unique_lock lock(calls_mu_);
  if (calls_in_flight_ == 0) return true;
  VL_INFO(MAINLOG, "closing: waiting up to {} ms for {} order call(s) in flight", limit.count(), calls_in_flight_);
  if (calls_cv_.wait_for(lock, limit, [&] { return calls_in_flight_ == 0; })) return true;
  VL_ERROR(MAINLOG, "closing: {} order call(s) still in flight after {} ms, their outcome is unknown", calls_in_flight_,
           limit.count());
  return false;
}

std::string Scalper::time_text() const { return india_time(clock_->wall()); }

std::int64_t Scalper::mono_ns() const { return ns_of(clock_->mono().time_since_epoch()); }

std::string Scalper::new_idx() {
  const std::int64_t now = ns_of(clock_->wall().time_since_epoch());
  std::int64_t last = last_idx_.load(std::memory_order_relaxed);
  std::int64_t next = 0;
  do {
    next = std::max(now, last + 1);
  } while (!last_idx_.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return std::to_string(next);
}

// --- account and book file ---

void Scalper::set_account(const std::string& broker, const std::string& client_id, bool paper) {
  std::string live = book_base_name(broker, client_id, false);
  std::string paper_name = book_base_name(broker, client_id, true);
  std::lock_guard lock(account_mu_);
  brokr_ = broker;
  livesheet_ = std::move(live);
  papersheet_ = std::move(paper_name);
  paper_ = paper;
}

bool Scalper::paperTrade() const {
  std::lock_guard lock(account_mu_);
  return paper_;
}
std::string Scalper::brokr() const {
  std::lock_guard lock(account_mu_);
  return brokr_;
}
std::string Scalper::livesheet() const {
  std::lock_guard lock(account_mu_);
  return livesheet_;
}
std::string Scalper::papersheet() const {
  std::lock_guard lock(account_mu_);
  return papersheet_;
}

fs::path Scalper::book_path() const {
  std::lock_guard lock(account_mu_);
  const std::string& base = paper_ ? papersheet_ : livesheet_;
  if (base.empty()) return {};
  return folder_ / book_file_name(base);
}

void Scalper::getDFF() {
  const fs::path path = book_path();
  if (path.empty()) throw std::logic_error("no account is signed in");
  lock_book(path);
  const std::string name = path.filename().string();
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    VL_INFO(ORDERLOG, "getDFF: no {} yet (fresh start, 0 trades)", name);
  } else {
    try {
      std::vector<TradeRecord> records = decode_book(read_file(path));
      // Only the first record's date decides: a book of another day is not kept.
      if (!records.empty() && records.front().date != today_) {
        VL_INFO(ORDERLOG, "getDFF: cleared {} trade(s) from {} (stored {}, today {})", records.size(), name,
                records.front().date, today_);
        records.clear();
      } else {
        VL_INFO(ORDERLOG, "getDFF: loaded {} trade(s) from {}", records.size(), name);
      }
      for (TradeRecord& r : records) dff.append(std::move(r));
    } catch (...) {
      const std::string trace = describe_current_exception();
      // The first autosave would overwrite the only copy of the day's trades: keep it aside.
      const std::string stem = path.string() + ".unreadable-" + india_hhmmss(clock_->wall());
      fs::path aside = stem;
      for (int n = 2; fs::exists(aside, ec); ++n) aside = stem + "-" + std::to_string(n);
      fs::rename(path, aside, ec);
      VL_ERROR_TRACE(MAINLOG, trace, "getDFF failed to load trades");
      if (ec) {
        VL_ERROR(MAINLOG, "getDFF could not move {} aside: {}", name, ec.message());
      } else {
        VL_INFO(MAINLOG, "getDFF moved {} aside to {}", name, aside.filename().string());
      }
      VL_INFO(ORDERLOG, "getDFF: FAILED to load {} -> 0 trades", name);
    }
  }
  g.write([](ProcessData& d) { d.dff_restore_done = true; });
}

void Scalper::save_dff() {
  const fs::path path = book_path();
  if (path.empty()) throw std::logic_error("no account is signed in");
  lock_book(path);
  // The copy is taken under the writer's lock too: a copy taken earlier and written later would put an
  // older book over a newer one (an exit marked in between would vanish from the file).
  std::lock_guard lock(save_mu_);
  const std::string text = encode_book(dff.snapshot());
  write_file_atomically(path, text);
}

bool Scalper::save_now() {
  if (!g.read([](const ProcessData& d) { return d.dff_restore_done; })) return true;
  try {
    save_dff();
    return true;
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "the book could not be saved before an order");
    return false;
  }
}

void Scalper::autosave_dff() {
  if (!g.read([](const ProcessData& d) { return d.dff_restore_done; })) return;
  const std::int64_t now = mono_ns();
  if (last_autosave_ns_ && now - *last_autosave_ns_ < ns_of(AUTOSAVE_EVERY)) return;
  try {
    save_dff();
  } catch (...) {
    return;  // tried again on the next pass
  }
  last_autosave_ns_ = now;
  if (!autosave_logged_) {
    autosave_logged_ = true;
    VL_INFO(ORDERLOG, "autosave: trade-book persistence active ({} trades)", dff.size());
  }
}

// --- main loop ---

void Scalper::main_loop() {
  do {
    run_guarded([this] { main_pass(); });
  } while (sleeper_->sleep_for(MAIN_LOOP_PAUSE));
}

void Scalper::main_pass() {
  autosave_dff();
  try {
    spots_and_atms();
  } catch (...) {
    // Ends this step for the pass; the next pass tries again.
  }
  Sums s;
  try {
    s = sums();
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred {}", india_date_time(clock_->wall()));
  }
  // Each account-wide exit on its own: one that cannot run this pass never holds up the others.
  for (auto step : {+[](Scalper*self, bool fresh) { self->global_mtm_exit(fresh); },
                    +[](Scalper*self, bool) { self->underlying_exit(); },
                    +[](Scalper*self, bool fresh) { self->lock_and_trail_exit(fresh); }}) {
    try {
      step(this, s.open_prices_fresh);
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "account-wide exit check failed");
    }
  }
}

void Scalper::spots_and_atms() {
  const auto& table = index_table();
  std::vector<std::string> tokens;
  g.read([&](const ProcessData& d) {
    for (const IndexInfo& s : table) tokens.push_back(d.*s.token);
  });
  std::vector<Spot> spots;
  for (const std::string& t : tokens) {
    Spot spot;
    if (auto q = t.empty() ? std::nullopt : last_ltp.get(t); q && usable_price(q->price)) {
      spot = Spot{true, q->price, q->stale};
    }
    spots.push_back(spot);
  }
  std::vector<std::pair<std::string, std::string>> mcx;
  std::map<std::string, double> ranges;
  g.write([&](ProcessData& d) {
    // Each spot and ATM on its own: an index without a price keeps its ATM and holds back no other.
    for (std::size_t i = 0; i < table.size(); ++i) {
      d.*table[i].spot = spots[i];
      if (spots[i].has) d.*table[i].atm = integer_text(round_to_step(spots[i].price, table[i].step));
    }
    mcx = d.MCXIndices;
    ranges = d.MCX_Range;
  });
  std::vector<std::pair<std::string, Spot>> priced;
  for (const auto& [name, token] : mcx) {
    if (auto q = last_ltp.get(token); q && usable_price(q->price))
      priced.emplace_back(name, Spot{true, q->price, q->stale});
  }
  g.write([&](ProcessData& d) {
    for (const auto& [name, spot] : priced) {
      d.mcx_price[name] = spot;
      auto r = ranges.find(name);
      if (r == ranges.end() || !usable_price(r->second)) continue;
      const double step = r->second;
      const double atm = round_to_step(spot.price, step);
      d.mcx_atm[name] = std::floor(step) == step ? integer_text(atm) : as_held(atm);
    }
  });
}

Scalper::Sums Scalper::sums() {
  Sums out;
  int open_order = 0;
  double total = 0, current = 0, finished = 0;
  const std::size_t n = dff.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::string token;
    bool held = false;
    const bool open = dff.read(i, [&](const TradeRecord& r) {
      total += r.PNL;
      if (r.status == STATUS_FINISHED) {
        finished += r.PNL;
      } else {
        current += r.PNL;
      }
      // A waiting entry's held units are valued as an open trade is: their price must be fresh too.
      held = r.status != STATUS_CURRENT && r.part_filled && r.held_qty > 0 && r.held_avg > 0;
      if (r.status != STATUS_CURRENT && !held) return false;
      token = r.token;
      return true;
    });
    if (!open) continue;
    if (!held) ++open_order;
    // An open trade without a fresh price makes the open P&L unfit to fire on.
    if (out.open_prices_fresh) {
      auto q = last_ltp.get(token);
      if (!q || q->stale || !usable_price(q->price)) out.open_prices_fresh = false;
    }
  }
  g.write([&](ProcessData& d) {
    d.open_order = open_order;
    d.total_pnl = total;
    d.currentSum = round2(current);
    d.finSum = round2(finished);
  });
  return out;
}

void Scalper::log_skip_once_a_minute(const std::string& kind, const std::string& what) {
  const std::int64_t now = mono_ns();
  {
    std::lock_guard lock(skip_mu_);
    auto it = last_skip_log_ns_.find(kind);
    if (it != last_skip_log_ns_.end() && now - it->second < ns_of(SKIP_LOG_EVERY)) return;
    last_skip_log_ns_[kind] = now;
  }
  VL_INFO(MAINLOG, "{}", what);
}

void Scalper::global_mtm_exit(bool fresh) {
  std::optional<std::string> fired;
  bool waits = false;
  g.write([&](ProcessData& d) {
    if (!d.glob_exit) return;
    if (!fresh) {
      waits = true;
      return;
    }
    GlobalCheck check = global_exit_checks(d.currentSum, d.finSum, *d.glob_exit);
    d.glob_exit = check.exit;
    if (!check.message) return;
    d.Gdo = true;
    d.Gmsg = *check.message == "Global TGT Hit" ? "!! Global Target Hit !!" : "!! Global SL Hit !!";
    d.glob_exit.reset();
    fired = check.message;
  });
  if (waits) log_skip_once_a_minute("mtm", "global MTM exit waits: an open trade has no fresh price");
  if (fired) sq_offer(*fired, banner_notes(&ProcessData::Gdo, &ProcessData::Gmsg));
}

std::function<void(const std::vector<std::string>&)> Scalper::banner_notes(bool ProcessData::*shown,
                                                                           std::string ProcessData::*banner) {
  // The banner names what the square-off leaves, as Exit All's line does.
  return [this, shown, banner](const std::vector<std::string>& notes) {
    if (notes.empty()) return;
    g.write([&](ProcessData& d) {
      d.*banner = with_notes(d.*banner, notes);
      d.*shown = true;
    });
  };
}

void Scalper::underlying_exit() {
  enum class Outcome { idle, skipped, fired };
  Outcome outcome = Outcome::idle;
  std::string symbol;
  g.write([&](ProcessData& d) {
    if (!d.under_exit) return;
    symbol = d.under_exit->symbol;
    const Spot* spot = d.spot_by_key(symbol);
    if (spot == nullptr || !spot->has || spot->stale || !usable_price(spot->price)) {
      outcome = Outcome::skipped;
      return;
    }
    d.Udo = false;
    const double v = spot->price;
    // NaN compares false: an unset side never fires.
    if (v >= d.under_exit->profit || v <= d.under_exit->loss) {
      d.Udo = true;
      d.Umsg = "!! Underlying Level Hit !!";
      d.under_exit.reset();
      outcome = Outcome::fired;
    }
  });
  if (outcome == Outcome::skipped) {
    log_skip_once_a_minute("underlying", "underlying exit waits: no fresh price for " + symbol);
  } else if (outcome == Outcome::fired) {
    sq_offer("Underlying Exit", banner_notes(&ProcessData::Udo, &ProcessData::Umsg));
  }
}

void Scalper::lock_and_trail_exit(bool fresh) {
  std::optional<double> locked;
  bool waits = false;
  g.write([&](ProcessData& d) {
    if (!d.trail_exit) return;
    if (!fresh) {
      waits = true;
      return;
    }
    LockTrail& t = *d.trail_exit;
    const double c = d.currentSum.value_or(0);
    if (c > 0) {
      const double rise_at = t.sec_lock + t.curr_pnl;  // taken before this pass's change
      if (c > t.first_lock && t.first_done) {
        t.total_exit_value = t.first_profit;
        t.first_done = false;
      }
      if (!t.first_done && c > rise_at) {
        t.total_exit_value += t.sec_profit;
        t.curr_pnl = rise_at;
      }
    }
    if (t.total_exit_value != 0 && t.total_exit_value >= c) {
      locked = t.total_exit_value;
      d.Tdo = true;
      d.Tmsg = "!! Lock n Trail Profit Hit " + as_held(t.total_exit_value) + "!!";
      d.trail_exit.reset();
    }
  });
  if (waits) log_skip_once_a_minute("trail", "lock and trail waits: an open trade has no fresh price");
  if (locked) sq_offer("Lock n Trail Exit", banner_notes(&ProcessData::Tdo, &ProcessData::Tmsg));
}

void Scalper::count_square_off() {
  square_offs_.fetch_add(1, std::memory_order_acq_rel);
  VL_INFO(ORDERLOG, "{} square-off: waiting flip re-entries are cancelled", india_date_time(clock_->wall()));
}

bool Scalper::claim_reentry(const std::string& old_idx) {
  {
    std::lock_guard lock(reentry_mu_);
    if (reentries_.insert(old_idx).second) return true;
  }
  VL_INFO(ORDERLOG, "{} flip ignored: trade {} already has a re-entry", india_date_time(clock_->wall()), old_idx);
  return false;
}

void Scalper::release_reentry(const std::string& old_idx) {
  std::lock_guard lock(reentry_mu_);
  reentries_.erase(old_idx);
}

void Scalper::sq_offer(const std::string& reason, const std::function<void(const std::vector<std::string>&)>& told) {
  count_square_off();
  // An entry on its way would open a position nobody exits, and a flip's re-entry already booked
  // one right after the square-off.
  const SquaredEntries asked = square_off_entries(*this, reason, reason);
  if (told) told(square_off_notes(*this, reason, asked));
  auto offer = [&](const char* side) {
    const std::size_t n = dff.size();
    for (std::size_t i = 0; i < n; ++i) {
      std::optional<TradeRecord> flagged = dff.read(i, [&](const TradeRecord& r) -> std::optional<TradeRecord> {
        if (r.status != STATUS_CURRENT || r.BUY_SELL != side) return std::nullopt;
        return r;
      });
      if (!flagged) continue;
      dff.update(i, [&](TradeRecord& r) {
        r.update_clicked = true;
        r.update_msg = reason;
      });
      VL_INFO(MAINLOG, "SQ Offer {} {} {}", reason, encode_book({*flagged}), india_date_time(clock_->wall()));
    }
  };
  // Short positions go first: a second later the long ones.
  offer("SELL");
  sleeper_->sleep_for(SQ_OFFER_GAP);
  offer("BUY");
}

void Scalper::exiter(const std::string& bucket, const std::string& id) {
  const std::int64_t started = mono_ns();
  auto drop_from_bucket = [&] {
    g.write([&](ProcessData& d) {
      auto it = d.quick_en.find(bucket);
      if (it == d.quick_en.end()) return;
      auto& ids = it->second;
      ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
    });
  };
  for (;;) {
    // Read before the book is searched: an entry books its record before it lets go of its id, so
    // an id seen let go here has its record (if it made one) found by the search below.
    const auto [filed, entering] = g.read([&](const ProcessData& d) {
      auto it = d.quick_en.find(bucket);
      return std::pair{it != d.quick_en.end() && std::find(it->second.begin(), it->second.end(), id) != it->second.end(),
                       d.entering.contains(id)};
    });
    try {
      const std::size_t n = dff.size();
      for (std::size_t i = 0; i < n; ++i) {
        const bool found = dff.read(i, [&](const TradeRecord& r) { return r.idx == id; });
        if (!found) continue;
        // A slice still waiting as an entry is cancelled by its pending monitor, not exited. An
        // entry whose outcome nothing can learn has no order to cancel: its cancel mark would end
        // its watch as not cancelled, so the exit is kept for a fill found later instead. One
        // whose book cannot be read for now is cancelled once a read finds it.
        dff.update(i, [](TradeRecord& r) {
          if ((r.status == STATUS_PENDING || r.status == STATUS_UNDERLYING) &&
              (!entry_outcome_unknown(r) || entry_unread(r))) {
            r.cancel_pending = true;
            if (r.cancel_by.empty()) r.cancel_by = CANCEL_BY_E;
          } else
            r.sqf = true;
        });
        drop_from_bucket();
        return;
      }
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "exiter failed for {}", id);
    }
    // An entry still being sized and sent is waited for however long that takes: the exit asked for
    // is never dropped while its trade may yet open. An id no worker holds any more gets a minute;
    // one taken back from the bucket (an entry that ended before its first slice) is let go at once.
    if (!filed || (!entering && mono_ns() - started >= ns_of(EXITER_GIVES_UP_AFTER))) {
      drop_from_bucket();
      VL_INFO(ORDERLOG, "exiter gave up on {}", id);
      return;
    }
    if (!sleeper_->sleep_for(1s)) return;
  }
}

// --- restore ---

void Scalper::log_restoring() {
  VL_INFO(ORDERLOG, "started -- restoring {} trade(s) from the last session", dff.size());
}

void Scalper::restore(const RestoreHooks& hooks) {
  const std::size_t n = dff.size();
  for (std::size_t i = 0; i < n; ++i) {
    struct {
      std::string token, symbol, status;
      bool cancel_unconfirmed = false;
    } r;
    dff.read(i, [&](const TradeRecord& rec) {
      r.token = rec.token;
      r.symbol = rec.SYMBOL;
      r.status = rec.status;
      r.cancel_unconfirmed = rec.status == STATUS_FINISHED && !rec.cancel_unconfirmed.empty();
    });
    if (last_ltp.add_restored(r.token)) {
      try {
        if (!hooks.subscribe) throw std::logic_error("no price feed to subscribe with");
        hooks.subscribe(r.token, r.symbol);
      } catch (...) {
        VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred {}", india_date_time(clock_->wall()));
      }
    }
    const std::function<void(std::size_t)>* start = nullptr;
    // A closed trade whose other resting order's cancel was never confirmed is watched for it again.
    if (r.status == STATUS_CURRENT || r.cancel_unconfirmed) start = &hooks.trade_monitor;
    if (r.status == STATUS_PENDING) start = &hooks.pending_monitor;
    if (r.status == STATUS_UNDERLYING) start = &hooks.underlying_monitor;
    if (start != nullptr && *start) (*start)(i);
  }
}

void Scalper::after_sign_in(const RestoreHooks& hooks) {
  start_strikes();
  log_restoring();
  restore(hooks);
}

// --- threads ---

void Scalper::log_uncaught(const std::string& trace) {
  VL_ERROR_TRACE(MAINLOG, trace, "UNCAUGHT EXCEPTION {}", india_date_time(clock_->wall()));
}

void Scalper::run_guarded(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    log_uncaught(describe_current_exception());
  }
}

// Every thread the scalper starts: workers that run one body after another and wait between
// them, and the keeper that starts spares off the caller's path and joins workers that ended.
struct Scalper::Worker {
  std::thread thread;
  bool ended = false;
};

struct Scalper::Threads {
  std::mutex mu;
  std::condition_variable work;    // a body queued, or stopping
  std::condition_variable keeper;  // spares short, a worker ended, or stopping
  std::deque<std::function<void()>> bodies;
  std::size_t waiting = 0;    // workers without a body (started or about to start)
  std::size_t ended = 0;      // workers ended and not yet joined
  std::list<Worker> workers;  // a list: a worker keeps its node's address
  std::thread keeper_thread;
  bool stopping = false;
  bool starting = false;  // the keeper is starting a spare outside the lock

  // Workers free for the next body.
  std::size_t spare() const { return waiting > bodies.size() ? waiting - bodies.size() : 0; }
};

// Under the lock.
void Scalper::start_worker() {
  Threads& t = *threads_;
  Worker& w = t.workers.emplace_back();
  ++t.waiting;
  try {
    w.thread = std::thread([this, self = &w] { work(self); });
  } catch (...) {
    --t.waiting;
    t.workers.pop_back();
    throw;
  }
}

void Scalper::work(Worker* self) {
  Threads& t = *threads_;
  std::unique_lock lock(t.mu);
  for (;;) {
    t.work.wait(lock, [&] { return !t.bodies.empty() || t.stopping; });
    if (t.bodies.empty()) {
      --t.waiting;
      break;  // stopping, and nothing taken is left to run
    }
    std::function<void()> body = std::move(t.bodies.front());
    t.bodies.pop_front();
    --t.waiting;
    if (t.spare() < SPARE_THREADS) t.keeper.notify_one();
    lock.unlock();
    run_guarded(body);
    body = nullptr;  // what the body holds goes before the thread counts as free
    lock.lock();
    if (!t.stopping && t.waiting >= MAX_WAITING_THREADS) break;
    ++t.waiting;
  }
  self->ended = true;
  ++t.ended;
  t.keeper.notify_one();
}

void Scalper::keep_spares() {
  Threads& t = *threads_;
  std::unique_lock lock(t.mu);
  for (;;) {
    t.keeper.wait(lock, [&] { return t.stopping || t.ended > 0 || t.spare() < SPARE_THREADS; });
    if (t.ended > 0) {
      std::list<Worker> done;
      for (auto it = t.workers.begin(); it != t.workers.end();) {
        auto next = std::next(it);
        if (it->ended) done.splice(done.end(), t.workers, it);
        it = next;
      }
      t.ended = 0;
      lock.unlock();
      for (Worker& w : done) w.thread.join();
      lock.lock();
    }
    if (t.stopping) return;
    if (t.spare() >= SPARE_THREADS) continue;
    // The spare counts as waiting at once; its thread is created without the lock, so a caller
    // of `spawn` never waits for a thread's creation that it did not ask for.
    Worker& w = t.workers.emplace_back();
    ++t.waiting;
    t.starting = true;
    lock.unlock();
    std::thread thread;
    try {
      thread = std::thread([this, self = &w] { work(self); });
    } catch (...) {
      log_uncaught(describe_current_exception());
    }
    lock.lock();
    t.starting = false;
    if (thread.joinable()) {
      w.thread = std::move(thread);
      continue;
    }
    --t.waiting;
    t.workers.remove_if([&](const Worker& x) { return &x == &w; });
    // No thread could start: a body queued for the spare gets a thread of its own on the next
    // try, a second later at the latest.
    t.keeper.wait_for(lock, 1s, [&] { return t.stopping; });
  }
}

bool Scalper::spawn(std::function<void()> body) {
  Threads& t = *threads_;
  std::unique_lock lock(t.mu);
  if (t.stopping) return false;
  t.bodies.push_back(std::move(body));
  try {
    // No worker free for it: the body gets a new thread of its own now rather than wait.
    if (t.waiting < t.bodies.size()) start_worker();
    if (!t.keeper_thread.joinable()) t.keeper_thread = std::thread([this] { keep_spares(); });
  } catch (...) {
    if (t.waiting < t.bodies.size()) {
      t.bodies.pop_back();
      throw;
    }
    // The body has its worker; only the keeper could not start and is tried on the next call.
  }
  t.work.notify_one();
  return true;
}

std::size_t Scalper::waiting_threads() {
  Threads& t = *threads_;
  std::lock_guard lock(t.mu);
  // A spare still being created counts once its thread exists.
  const std::size_t spare = t.spare();
  return t.starting && spare > 0 ? spare - 1 : spare;
}

void Scalper::start_background() {
  spawn([this] { dl_atms(GSTRIKE); });
  spawn([this] { main_loop(); });
}

void Scalper::start_strikes() {
  spawn([this] { dl_strikes(GSTRIKE, last_ltp, g, *sleeper_); });
}

bool Scalper::start_exiter(const std::string& bucket, const std::string& id) {
  return spawn([this, bucket, id] { exiter(bucket, id); });
}

void Scalper::stop() {
  Threads& t = *threads_;
  std::thread keeper;
  {
    std::lock_guard lock(t.mu);
    t.stopping = true;
    keeper = std::move(t.keeper_thread);
  }
  t.work.notify_all();
  t.keeper.notify_all();
  sleeper_->interrupt();
  // The keeper first: once it has ended, no thread is added to the list.
  if (keeper.joinable()) keeper.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(t.mu);
    workers.swap(t.workers);
    t.ended = 0;
  }
  for (Worker& w : workers) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Scalper::terminate(int status) { terminate_(status); }

}  // namespace velmora::standalone
