#pragma once

// The scalper's one price stream: a `PriceFeed` (the older Alice Blue and Angel One feeds, or a
// Dhan stream), the subscription adapter `apisub` whose `subscribe` never blocks, and the feed
// start that wires prices and statuses into the process state.

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::legacy::fxp {
class FeedLog;
}

namespace velmora::standalone {

class Scalper;
struct MarketTables;

inline constexpr const char* FEED_GREEN = "🟢 Live Feed";
inline constexpr const char* FEED_RED = "🔴 Live Feed";
inline constexpr const char* NET_GREEN = "🟢 Internet";
inline constexpr const char* NET_RED = "🔴 Internet";

// A stream with no price at all for this long in trading hours has stalled: its prices are stale.
inline constexpr std::chrono::seconds FEED_SILENCE_LIMIT{15};
// Trading hours of the stream's instruments (indices, futures and MCX): weekdays from 09:00 India
// time to the close of MCX's evening session (`mcx_close`).
bool feed_hours(std::chrono::system_clock::time_point t);

// Every callback runs on the feed's own thread.
struct FeedEvents {
  std::function<void(std::string_view token, double ltp)> on_price;
  std::function<void()> on_close;
  std::function<void(const std::string& error)> on_error;
};

class PriceFeed {
 public:
  virtual ~PriceFeed() = default;
  // Starts the connection on the feed's own thread and returns at once.
  virtual void start(FeedEvents events) = 0;
  // Asks for one instrument's prices; every opening of the connection sends all of them again.
  // May wait for the connection (the older feeds, up to 5 s); throws when it cannot be sent.
  virtual void subscribe_token(const std::string& token, const std::string& exchange) = 0;
  // Ends the connection and joins the feed's thread.
  virtual void close() = 0;
};

// The feed of a broker ("AngelOne", "AliceBlue", "Dhan") over its login's session header map;
// throws std::invalid_argument for another name.
std::unique_ptr<PriceFeed> make_price_feed(const std::string& broker, const nlohmann::json& headers,
                                           legacy::fxp::FeedLog* log = nullptr);

// The feed log "feed.log" in the day's folder under the working folder (made when missing); one
// object per file for the life of the process.
legacy::fxp::FeedLog& feed_log(const std::filesystem::path& folder, const std::string& day);
// A Dhan stream on the given feed address (tests and the sandbox).
std::unique_ptr<PriceFeed> make_dhan_stream(const nlohmann::json& headers, std::string feed_host);

// The exchange code for an underlying symbol (or "NSE"/"BSE" for an equity).
std::string exchange_for(std::string_view symbol);

// `apisub`: requests queue and go to the feed from the adapter's own thread, each token and
// exchange once; a failed one turns both statuses red and may be asked again.
class Subscriber {
 public:
  Subscriber(PriceFeed& feed, std::function<void()> on_failure);
  ~Subscriber();  // finishes the request in progress and joins
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // `symbol` is the underlying (mapped by the exchange table). Never blocks on the feed, never throws.
  void subscribe(const std::string& token, const std::string& symbol);
  // The same with the exchange code given.
  void subscribe_on(const std::string& token, const std::string& exchange);
  // Requests accepted (each token and exchange counted once).
  std::size_t requested() const;
  // Waits until every queued request was handed to the feed (tests, benchmarks).
  void drain();

 private:
  void run();

  PriceFeed& feed_;
  std::function<void()> on_failure_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::pair<std::string, std::string>> queue_;
  std::set<std::pair<std::string, std::string>> seen_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The running stream of the process: the feed, its adapter and the wiring into `last_ltp` and the
// two statuses. Destroy before the Scalper.
class PriceStream {
 public:
  PriceStream(Scalper& s, std::unique_ptr<PriceFeed> feed, std::string broker);
  ~PriceStream();
  PriceStream(const PriceStream&) = delete;
  PriceStream& operator=(const PriceStream&) = delete;

  // Starts the feed and subscribes the index spots, every futures token and the MCX nearest
  // futures; writes "<broker> FEED: subscribed <n> tokens" to the feed log. Returns the count.
  std::size_t start(const MarketTables& market);
  Subscriber& apisub() { return *apisub_; }

  // The feed-thread side (public for the benchmark).
  void on_price(std::string_view token, double ltp);
  void on_down();
  // The stream's own silence, checked every second by its watch thread: no price for
  // FEED_SILENCE_LIMIT in trading hours is taken as a drop (prices stale, statuses red) until the
  // next price. True when this call found the stall.
  bool check_silence();

 private:
  void set_status(bool green);
  void watch();

  Scalper& s_;
  std::unique_ptr<PriceFeed> feed_;
  std::string broker_;
  std::unique_ptr<Subscriber> apisub_;
  std::atomic<int> status_{0};  // 0 red, 1 green
  std::atomic<std::int64_t> last_price_ns_{0};
  std::atomic<bool> silent_{false};
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  bool watch_stop_ = false;
  std::thread watch_;
};

}  // namespace velmora::standalone
