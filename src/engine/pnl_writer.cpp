/*
 * Moves P&L batches from the posting thread to a single writer thread that hands them to the sink.
 * post queues or merges under mu_, run takes the whole queue and calls the sink with the mutex
 * released, and flush compares the posted and written counters to know when to return.
 */
#include "engine/pnl_writer.h"

#include "base/log.h"

#include <pthread.h>

#include <exception>
#include <utility>

namespace velmora::engine {

PnlWriter::PnlWriter(Sink sink) : sink_(std::move(sink)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "disc-pnl");
    run();
  });
}

PnlWriter::~PnlWriter() { shutdown(); }

void PnlWriter::post(std::vector<Write> writes) {
  if (writes.empty()) return;
  {
    std::lock_guard g(mu_);
    if (!stopped_) {
      if (queue_.empty()) {
        queue_ = std::move(writes);  // the usual case: the last batch is written already
      } else {
        if (queued_at_.empty())
          for (std::size_t i = 0; i < queue_.size(); ++i) queued_at_.try_emplace(queue_[i].trade_id, i);
        for (auto& w : writes) {
          auto [it, fresh] = queued_at_.try_emplace(w.trade_id, queue_.size());
          if (fresh) {
            queue_.push_back(std::move(w));
          } else {
            // A waiting write of 100 with levels, met by 120 without, becomes 120 with those same
            // levels.
            if (!w.levels) w.levels = std::move(queue_[it->second].levels);  // levels not yet written stay
            queue_[it->second] = std::move(w);
          }
        }
      }
      ++posted_;
      wake_.notify_one();
      return;
    }
  }
  sink_(writes);
}

void PnlWriter::flush() {
  std::unique_lock lk(mu_);
  const std::uint64_t target = posted_;
  done_.wait(lk, [&] { return written_ >= target || stopped_; });
}

void PnlWriter::shutdown() {
  {
    std::lock_guard g(mu_);
    stopping_ = true;
    wake_.notify_one();
  }
  if (thread_.joinable()) thread_.join();
}

void PnlWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    wake_.wait(lk, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) break;  // stopping, and everything is written
    std::vector<Write> batch;
    batch.swap(queue_);
    queued_at_.clear();
    // Merged batches are counted together: three posts taken in one swap advance written_ by
    // three.
    const std::uint64_t upto = posted_;
    lk.unlock();
    try {
      sink_(batch);
    } catch (const std::exception& e) {
      VL_ERROR("engine", "open P&L of {} leg(s) not written: {}", batch.size(), e.what());
    }
    lk.lock();
    // Advances after a logged sink failure too, so flush does not wait forever on that batch.
    written_ = upto;
    done_.notify_all();
  }
  // Set under the same lock that saw the queue empty, so a post either reaches the loop or finds
  // stopped_ and writes for itself.
  stopped_ = true;
  done_.notify_all();
}

}  // namespace velmora::engine
