#pragma once

// The open P&L the one-second pass priced, and the levels it moved, written off the pass: one
// thread ("disc-pnl") takes each pass's batch and hands it to the sink, which writes it in one
// commit and publishes it after that commit. A batch posted while another is being written waits
// and merges with the next (a leg's latest P&L wins, its levels not yet written stay), so a slow
// disk never queues passes behind it and the pass never waits on it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace velmora::engine {

struct StagedLevels;  // the engine's own

class PnlWriter {
 public:
  struct Write {
    std::string trade_id;
    double unrealized = 0.0;
    std::uint64_t version = 0;  // of the held leg it was worked out from
    // Levels the pass moved (a trailed stop, its peak, a ladder's state), written in the same commit.
    std::shared_ptr<const StagedLevels> levels = nullptr;
  };
  using Sink = std::function<void(const std::vector<Write>&)>;

  explicit PnlWriter(Sink sink);
  ~PnlWriter();
  PnlWriter(const PnlWriter&) = delete;
  PnlWriter& operator=(const PnlWriter&) = delete;

  // Queues the batch. After `shutdown` it is written on the caller's thread: nothing is lost.
  void post(std::vector<Write> writes);
  // Returns once every batch posted before the call has been through the sink.
  void flush();
  // Writes what is queued, then ends and joins the thread.
  void shutdown();

 private:
  void run();

  Sink sink_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<Write> queue_;
  // Trade id -> index in `queue_`, made when a second batch meets a waiting one.
  std::unordered_map<std::string, std::size_t> queued_at_;
  std::uint64_t posted_ = 0;   // batches posted
  std::uint64_t written_ = 0;  // batches through the sink
  bool stopping_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace velmora::engine
