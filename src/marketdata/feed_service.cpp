#include "marketdata/feed_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>

#include "base/log.h"

namespace velmora::marketdata {

double epoch_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One listener and the calls of it under way. A tick hands out copies of the listener list, so a
// removed listener may still be reached through an older copy: the slot's mark stops such a call,
// and its count lets the remover wait for the calls that had already begun.
struct FeedService::ListenerSlot {
  ListenerId id = 0;
  Listener fn;
  std::atomic<int> running{0};
  std::atomic<bool> removed{false};
  std::mutex mu;
  std::condition_variable idle;

  // Calls under way on this thread, so a listener removing itself does not wait for its own call.
  static thread_local std::vector<const ListenerSlot*> calling;

  void leave() {
    if (running.fetch_sub(1) == 1 && removed.load()) {
      std::lock_guard lock(mu);
      idle.notify_all();
    }
  }
  // False when the listener was removed: nothing is called.
  bool enter() {
    running.fetch_add(1);
    if (!removed.load()) return true;
    leave();
    return false;
  }
  void remove_and_wait() {
    removed.store(true);
    const auto own = static_cast<int>(std::count(calling.begin(), calling.end(), this));
    std::unique_lock lock(mu);
    idle.wait(lock, [&] { return running.load() <= own; });
  }
};

thread_local std::vector<const FeedService::ListenerSlot*> FeedService::ListenerSlot::calling;

FeedService::FeedService(std::string broker, Clock clock)
    : broker_(std::move(broker)),
      clock_(clock ? std::move(clock) : Clock(epoch_now)),
      listeners_(std::make_shared<const ListenerList>()) {}

namespace {

// Connectors whose feed was destroyed on their own thread, which nothing can join there. Kept to
// the end of the process, whose exit joins them (their runs have long returned by then).
void keep_to_the_end(std::shared_ptr<FeedConnector> c) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<FeedConnector>> kept;
  std::lock_guard lock(mu);
  kept.push_back(std::move(c));
}

}  // namespace

FeedService::~FeedService() {
  std::vector<std::shared_ptr<FeedConnector>> all;
  {
    std::lock_guard lock(sub_mu_);
    ++generation_;
    all.swap(retired_);
    if (connector_) all.push_back(std::move(connector_));
  }
  for (auto& c : all) {
    c->set_callbacks({}, {});
    c->stop();
  }
  // Releasing the last references joins the connectors' threads before our members go.
  for (auto& c : all) {
    if (!c->on_own_thread()) {
      c.reset();
      continue;
    }
    VL_ERROR("feed", "feed {} destroyed on its connector's thread; the connector is kept to the end", broker_);
    keep_to_the_end(std::move(c));
  }
}

bool FeedService::on_connector_thread() const {
  std::lock_guard lock(sub_mu_);
  return connector_ && connector_->on_own_thread();
}

void FeedService::let_go(std::shared_ptr<FeedConnector> c) {
  if (c && c->on_own_thread()) {
    c->stop();
    std::lock_guard lock(sub_mu_);
    retired_.push_back(std::move(c));
    return;
  }
  c.reset();
  join_retired();
}

void FeedService::join_retired() {
  std::vector<std::shared_ptr<FeedConnector>> done;
  {
    std::lock_guard lock(sub_mu_);
    if (retired_.empty()) return;
    std::erase_if(retired_, [&](std::shared_ptr<FeedConnector>& c) {
      if (c->on_own_thread()) return false;
      done.push_back(std::move(c));
      return true;
    });
  }
  done.clear();
}

void FeedService::attach(std::shared_ptr<FeedConnector> connector) {
  std::shared_ptr<FeedConnector> old;
  {
    std::lock_guard lock(sub_mu_);
    const std::uint64_t gen = ++generation_;
    old = std::move(connector_);
    if (old) old->set_callbacks({}, {});
    connector_ = std::move(connector);
    if (connector_) {
      connector_->set_callbacks(
          [this, gen](const Tick& t) {
            if (generation_.load(std::memory_order_acquire) == gen) ingest(t);
          },
          [this, gen](bool up, const std::string& detail) {
            {
              // Checked under the lock that attach holds, so a report of the old socket can never
              // mark the new connector connected.
              std::lock_guard lock(sub_mu_);
              if (generation_.load(std::memory_order_acquire) != gen) return;
              handle_state(up, detail);
            }
            deliver_calls();
          });
    }
  }
  // The old connector is let go outside the lock: its destructor waits for its thread.
  let_go(std::move(old));
}

void FeedService::start() {
  std::shared_ptr<FeedConnector> c;
  {
    std::lock_guard lock(sub_mu_);
    c = connector_;
  }
  if (c) c->start();
  join_retired();
}

void FeedService::stop() {
  std::shared_ptr<FeedConnector> c;
  {
    std::lock_guard lock(sub_mu_);
    c = connector_;
  }
  if (c) c->stop();
  connected_.store(false, std::memory_order_release);
  join_retired();
}

FeedService::ListenerId FeedService::add_listener(Listener fn) {
  std::lock_guard lock(mu_);
  auto next = std::make_shared<ListenerList>(*listeners_);
  auto slot = std::make_shared<ListenerSlot>();
  slot->id = next_listener_++;
  slot->fn = std::move(fn);
  next->push_back(slot);
  listeners_ = std::move(next);
  return slot->id;
}

void FeedService::remove_listener(ListenerId id) {
  std::shared_ptr<ListenerSlot> gone;
  {
    std::lock_guard lock(mu_);
    auto next = std::make_shared<ListenerList>();
    next->reserve(listeners_->size());
    for (const auto& l : *listeners_) {
      if (l->id == id)
        gone = l;
      else
        next->push_back(l);
    }
    if (gone) listeners_ = std::move(next);
  }
  // Waited for outside the lock: the call under way may itself need the feed.
  if (gone) gone->remove_and_wait();
}

void FeedService::queue_call(bool sub, std::vector<FeedKey> keys) {
  if (keys.empty() || !connector_ || !connected()) return;
  std::lock_guard lock(call_mu_);
  calls_.push_back(Call{sub, std::move(keys), generation_.load(std::memory_order_acquire)});
}

void FeedService::deliver_calls() {
  std::unique_lock lock(call_mu_);
  if (delivering_) return;  // that thread makes our calls too, after the earlier ones
  delivering_ = true;
  while (!calls_.empty()) {
    Call call = std::move(calls_.front());
    calls_.pop_front();
    lock.unlock();
    // On the connector's own thread (the replay of a connected report) no reference is taken:
    // whoever drops the connector joins this thread first, and a copy held here could make this
    // thread the one to destroy it. Elsewhere a copy keeps it alive over the call.
    std::shared_ptr<FeedConnector> held;
    FeedConnector* c = nullptr;
    {
      std::lock_guard sub(sub_mu_);
      // A call for a replaced connector is dropped: the new one gets the whole set when it connects.
      if (connector_ && generation_.load(std::memory_order_acquire) == call.generation) {
        c = connector_.get();
        if (!c->on_own_thread()) held = connector_;
      }
    }
    if (c) {
      std::string error;
      try {
        if (call.subscribe)
          c->subscribe(call.keys);
        else
          c->unsubscribe(call.keys);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
      // The keys stay counted; the next connected report replays them.
      if (!error.empty())
        VL_WARN("feed", "feed {}: {} failed: {}", broker_, call.subscribe ? "subscribe" : "unsubscribe", error);
    }
    held.reset();
    lock.lock();
  }
  delivering_ = false;
}

void FeedService::subscribe(const std::vector<FeedKey>& keys) {
  {
    std::lock_guard lock(sub_mu_);
    std::vector<FeedKey> fresh;
    for (const auto& k : keys)
      if (++counts_[k] == 1) fresh.push_back(k);
    queue_call(true, std::move(fresh));
  }
  deliver_calls();
}

void FeedService::unsubscribe(const std::vector<FeedKey>& keys) {
  {
    std::lock_guard lock(sub_mu_);
    std::vector<FeedKey> dropped;
    for (const auto& k : keys) {
      auto it = counts_.find(k);
      if (it == counts_.end()) {
        dropped.push_back(k);
        continue;
      }
      if (it->second <= 1) {
        counts_.erase(it);
        dropped.push_back(k);
      } else {
        --it->second;
      }
    }
    queue_call(false, std::move(dropped));
  }
  deliver_calls();
}

std::vector<FeedKey> FeedService::subscribed() const {
  std::lock_guard lock(sub_mu_);
  std::vector<FeedKey> out;
  out.reserve(counts_.size());
  for (const auto& [k, n] : counts_) out.push_back(k);
  return out;
}

std::optional<Tick> FeedService::snapshot(std::string_view exchange, std::string_view token) const {
  std::lock_guard lock(mu_);
  auto it = table_.find(std::pair<std::string_view, std::string_view>(exchange, token));
  if (it == table_.end()) return std::nullopt;
  return it->second;
}

std::optional<double> FeedService::ltp(std::string_view exchange, std::string_view token,
                                       std::optional<double> max_age_s) const {
  double price = 0, ts = 0;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::pair<std::string_view, std::string_view>(exchange, token));
    if (it == table_.end()) return std::nullopt;
    price = it->second.ltp;
    ts = it->second.ts;
  }
  if (!(price > 0)) return std::nullopt;
  if (max_age_s && (ts <= 0.0 || clock_() - ts > *max_age_s)) return std::nullopt;
  return price;
}

std::string FeedService::detail() const {
  std::lock_guard lock(mu_);
  return detail_;
}

void FeedService::ingest(const Tick& in) {
  Tick merged;
  std::shared_ptr<const ListenerList> listeners;
  {
    std::lock_guard lock(mu_);
    auto it = table_.find(std::pair<std::string_view, std::string_view>(in.exchange, in.token));
    if (it == table_.end()) {
      it = table_.emplace(FeedKey{in.exchange, in.token}, in).first;
      Tick& t = it->second;
      t.bid_at = in.bid ? in.ts : 0.0;
      t.ask_at = in.ask ? in.ts : 0.0;
    } else {
      Tick& t = it->second;
      if (in.ltp > 0) t.ltp = in.ltp;
      // A side is taken as carried, an empty one (0) included, with this tick's stamp; a side not
      // carried keeps its value and its own older stamp.
      if (in.bid) {
        t.bid = in.bid;
        t.bid_at = in.ts;
      }
      if (in.ask) {
        t.ask = in.ask;
        t.ask_at = in.ts;
      }
      if (in.oi) t.oi = in.oi;
      if (in.volume) t.volume = in.volume;
      if (in.prev_close) t.prev_close = in.prev_close;
      if (in.open) t.open = in.open;
      if (in.high) t.high = in.high;
      if (in.low) t.low = in.low;
      t.ts = in.ts;
    }
    merged = it->second;
    listeners = listeners_;
  }
  last_tick_at_.store(merged.ts, std::memory_order_release);
  for (const auto& slot : *listeners) {
    if (!slot->enter()) continue;
    std::string error;
    bool failed = true;
    ListenerSlot::calling.push_back(slot.get());
    try {
      slot->fn(merged);
      failed = false;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown error";
    }
    ListenerSlot::calling.pop_back();
    slot->leave();
    if (!failed) continue;
    // Folded per text: a listener failing on every tick must not write a line per tick.
    Fold f;
    {
      std::lock_guard lock(mu_);
      f = listener_fold_.pass(error, clock_());
    }
    if (f.write)
      VL_ERROR_TRACE("feed", error, "feed listener failed{}",
                     f.held ? fmt::format(" (+{} identical since)", f.held) : std::string());
  }
}

void FeedService::on_state(bool up, const std::string& detail) {
  {
    std::lock_guard lock(sub_mu_);
    handle_state(up, detail);
  }
  deliver_calls();
}

void FeedService::handle_state(bool up, const std::string& detail) {
  connected_.store(up, std::memory_order_release);
  const std::string line = "feed " + broker_ + ": " + (up ? "connected" : "disconnected") + " " + detail;
  Fold f;
  {
    std::lock_guard lock(mu_);
    detail_ = detail;
    f = state_fold_.pass(line, clock_());
  }
  if (f.write) {
    if (f.held)
      VL_INFO("feed", "{} (+{} identical since)", line, f.held);
    else
      VL_INFO("feed", "{}", line);
  }
  if (up) {
    std::lock_guard lock(sub_mu_);
    std::vector<FeedKey> all;
    all.reserve(counts_.size());
    for (const auto& [k, n] : counts_) all.push_back(k);
    queue_call(true, std::move(all));
  }
}

}  // namespace velmora::marketdata
