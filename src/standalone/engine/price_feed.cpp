/*
 * Carries broker prices into the process state and marks them stale when the stream drops or falls
 * silent. Adapters put the older feeds and Dhan's connector behind PriceFeed, and make_price_feed
 * picks one by broker name. PriceStream ties three threads together: the feed's thread delivers
 * prices and drops, the Subscriber's worker sends queued subscriptions, and a watch thread looks
 * for silence. They meet in the atomics of PriceStream and the state of the Scalper, which must
 * outlive the stream. Shutdown stops the watch, then the worker, then the feed.
 */
#include "standalone/engine/price_feed.h"

#include "legacy/feeds/aliceblue.h"
#include "legacy/feeds/angelone.h"
#include "legacy/feeds/feed_log.h"
#include "marketdata/dhan_connector.h"
#include "marketdata/dhan_frames.h"
#include "standalone/engine/broker_login.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

namespace velmora::standalone {

namespace {

// The older feeds of the broker module behind the one interface.
class OlderFeed final : public PriceFeed {
 public:
  explicit OlderFeed(std::unique_ptr<legacy::fxp::Feed> feed) : feed_(std::move(feed)) {}
  // PriceStream closes the feed before destroying it, so on that path close() runs twice.
  ~OlderFeed() override { close(); }

  void start(FeedEvents events) override {
    legacy::fxp::Callbacks cb;
    // Each callback keeps its own copy of the handler and tests it first, because calling an empty
    // std::function throws.
    cb.on_ltp = [on = events.on_price](const legacy::fxp::LtpTick& t) {
      if (on) on(t.token, t.ltp);
    };
    cb.on_close = [on = events.on_close](const std::string&, const std::string&) {
      if (on) on();
    };
    cb.on_error = [on = events.on_error](const std::string& e) {
      if (on) on(e);
    };
    feed_->start_websocket(std::move(cb), true);
  }
  void subscribe_token(const std::string& token, const std::string& exchange) override {
    feed_->subscribe_token(token, exchange);
  }
  void close() override { feed_->close_websocket(); }

 private:
  std::unique_ptr<legacy::fxp::Feed> feed_;
};

// Dhan's live stream on the login's session: subscriptions kept and sent again at every opening.
class DhanStream final : public PriceFeed {
 public:
  DhanStream(const nlohmann::json& headers, std::string feed_host) {
    marketdata::SessionHeaders h;
    // Values that are not strings are passed as their JSON text, so a number 5 becomes "5".
    // Headers that are not an object leave the map empty.
    if (headers.is_object())
      for (const auto& [k, v] : headers.items()) h[k] = v.is_string() ? v.get<std::string>() : v.dump();
    connector_ = std::make_unique<marketdata::DhanConnector>(h, std::move(feed_host));
  }
  ~DhanStream() override { close(); }

  void start(FeedEvents events) override {
    connector_->set_callbacks(
        [on = events.on_price](const marketdata::Tick& t) {
          // A price of zero or less is dropped here, so it neither overwrites the last good price
          // nor counts as a sign of life for the silence check.
          if (on && t.ltp > 0) on(t.token, t.ltp);
        },
        [this, on_close = events.on_close](bool connected, const std::string&) {
          if (connected) {
            // The same lock covers adding a key in subscribe_token, so a key added during an
            // opening is either already in this list or sent by its own call afterwards.
            std::lock_guard lock(mu_);
            if (!keys_.empty()) connector_->subscribe(keys_);
          } else if (on_close) {
            on_close();
          }
        });
    connector_->start();
  }

  void subscribe_token(const std::string& token, const std::string& exchange) override {
    // The exchange is mapped before the duplicate check, so an index token asked for under "NFO"
    // and again under "NSE" is one key.
    marketdata::FeedKey key{index_exchange(token, exchange), token};
    std::lock_guard lock(mu_);
    if (std::find(keys_.begin(), keys_.end(), key) != keys_.end()) return;
    keys_.push_back(key);
    connector_->subscribe({key});  // nothing goes out while closed: the next opening sends it
  }

  void close() override { connector_->stop_and_join(); }

 private:
  // An index's spot token asked for under its derivatives exchange is the index itself.
  static std::string index_exchange(const std::string& token, const std::string& exchange) {
    // Only tokens in the index list are remapped, "NFO" to "NSE" and "BFO" to "BSE"; other tokens
    // keep the exchange they came with.
    const bool spot = std::find(std::begin(marketdata::DHAN_INDEX_IDS), std::end(marketdata::DHAN_INDEX_IDS), token) !=
                      std::end(marketdata::DHAN_INDEX_IDS);
    if (spot && (exchange == "NFO" || exchange == "BFO")) return exchange == "BFO" ? "BSE" : "NSE";
    return exchange;
  }

  std::mutex mu_;  // the keys; the connector's open report and subscriptions
  std::vector<marketdata::FeedKey> keys_;
  // Declared last and so destroyed first, while the mutex and keys its callbacks use still exist.
  std::unique_ptr<marketdata::DhanConnector> connector_;
};

}  // namespace

std::unique_ptr<PriceFeed> make_dhan_stream(const nlohmann::json& headers, std::string feed_host) {
  return std::make_unique<DhanStream>(headers, std::move(feed_host));
}

// The map owns the logs through pointers, so a returned reference stays valid as other days are
// added. The mutex lets several threads ask at once.
legacy::fxp::FeedLog& feed_log(const std::filesystem::path& folder, const std::string& day) {
  static std::mutex mu;
  static std::map<std::filesystem::path, std::unique_ptr<legacy::fxp::FeedLog>> logs;
  const auto dir = folder / day;
  std::lock_guard lock(mu);
  auto& log = logs[dir];
  // Also true after an earlier attempt threw while building the log: the empty entry stayed in the
  // map and is filled now.
  if (!log) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    log = std::make_unique<legacy::fxp::FeedLog>(dir);
  }
  return *log;
}

// The log goes to the two older feeds; the Dhan stream takes none.
std::unique_ptr<PriceFeed> make_price_feed(const std::string& broker, const nlohmann::json& headers,
                                           legacy::fxp::FeedLog* log) {
  if (broker == "AngelOne") {
    legacy::fxp::AngelOneFeedOptions o;
    o.log = log;
    return std::make_unique<OlderFeed>(std::make_unique<legacy::fxp::angelone>(headers, o));
  }
  if (broker == "AliceBlue") {
    legacy::fxp::AliceBlueFeedOptions o;
    o.log = log;
    return std::make_unique<OlderFeed>(std::make_unique<legacy::fxp::aliceblue>(headers, o));
  }
  if (broker == "Dhan") return make_dhan_stream(headers, marketdata::DhanConnector::feed_host());
  throw std::invalid_argument("no price feed for " + broker);
}

std::string exchange_for(std::string_view symbol) {
  if (symbol == "SENSEX" || symbol == "BANKEX") return "BFO";
  if (symbol == "BANKNIFTY" || symbol == "NIFTY" || symbol == "FINNIFTY" || symbol == "MIDCPNIFTY") return "NFO";
  if (symbol == "NSE" || symbol == "BSE") return std::string(symbol);
  // Commodity names end up here, and so does a symbol missing from the lists above: a new index
  // must be added there or it is subscribed on MCX.
  return "MCX";
}

// ---- Subscriber ----

Subscriber::Subscriber(PriceFeed& feed, std::function<void()> on_failure)
    : feed_(feed), on_failure_(std::move(on_failure)), thread_([this] { run(); }) {}

// Requests still queued are dropped; the join waits for the one being sent. The flag is set under
// the lock so the worker cannot miss it between testing its condition and going to sleep.
Subscriber::~Subscriber() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void Subscriber::subscribe(const std::string& token, const std::string& symbol) {
  subscribe_on(token, exchange_for(symbol));
}

void Subscriber::subscribe_on(const std::string& token, const std::string& exchange) {
  try {
    std::lock_guard lock(mu_);
    // The set remembers what was asked for, including requests already sent, so a repeat ends here
    // without reaching the queue.
    if (stop_ || !seen_.emplace(token, exchange).second) return;
    queue_.emplace_back(token, exchange);
  } catch (...) {
    return;  // out of memory: the caller is told nothing, as for a failed send
  }
  cv_.notify_one();
}

std::size_t Subscriber::requested() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void Subscriber::drain() {
  std::unique_lock lock(mu_);
  // An empty queue is not enough: the worker takes a request out before sending it, and busy_
  // covers that gap. Stopping also ends the wait.
  idle_cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_); });
}

// Sends one request at a time, in the order asked. The lock is released around the feed call,
// which may wait seconds for a connection; holding it would make subscribe block for as long.
void Subscriber::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
    // Tested before the queue is looked at, so stopping wins over waiting requests.
    if (stop_) break;
    auto request = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    bool ok = true;
    try {
      feed_.subscribe_token(request.first, request.second);
    } catch (...) {
      ok = false;
    }
    // Called without the lock, so the handler may use this object without deadlocking.
    if (!ok && on_failure_) on_failure_();
    lock.lock();
    if (!ok) seen_.erase(request);  // asked again later, it goes out again
    busy_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
  idle_cv_.notify_all();
}

// ---- PriceStream ----

PriceStream::PriceStream(Scalper& s, std::unique_ptr<PriceFeed> feed, std::string broker)
    : s_(s), feed_(std::move(feed)), broker_(std::move(broker)) {
  // Needs feed_ to be set already, as the adapter keeps a reference to it. A failed subscription
  // turns the statuses red but leaves the prices as they are; the next price turns them green
  // again.
  apisub_ = std::make_unique<Subscriber>(*feed_, [this] { set_status(false); });
}

// The order matters: the worker calls into the feed, so it is joined before the feed closes, and
// the feed closes while the members its callbacks use still exist. The watch thread is joinable
// only if start() ran.
PriceStream::~PriceStream() {
  {
    std::lock_guard lock(watch_mu_);
    watch_stop_ = true;
  }
  watch_cv_.notify_all();
  if (watch_.joinable()) watch_.join();
  apisub_.reset();
  feed_->close();
}

// Shifts the time by 5:30 and takes both day and hour from the result, so the weekend is India's:
// Friday 19:00 UTC is already Saturday 00:30 and gives false. On a weekday 03:30 UTC is 09:00 and
// counts; the closing time itself does not.
bool feed_hours(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto india = t + hours(5) + minutes(30);
  const auto day = floor<days>(india);
  const weekday wd{day};
  if (wd == Saturday || wd == Sunday) return false;
  const auto since_midnight = india - day;
  return since_midnight >= hours(9) && since_midnight < mcx_close(t);
}

bool PriceStream::check_silence() {
  if (!feed_hours(s_.clock().wall())) return false;
  const std::int64_t quiet = s_.mono_ns() - last_price_ns_.load(std::memory_order_acquire);
  // A silence of exactly the limit counts as a stall.
  if (quiet < std::chrono::nanoseconds(FEED_SILENCE_LIMIT).count()) return false;
  // The exchange lets one call report a stall; later ones return false until on_price clears the
  // flag.
  if (silent_.exchange(true, std::memory_order_acq_rel)) return false;
  feed_log(s_.folder(), s_.today())
      .info(broker_ + " FEED: no price for " + std::to_string(quiet / 1000000000) + " s, prices marked stale");
  on_down();
  return true;
}

void PriceStream::watch() {
  std::unique_lock lock(watch_mu_);
  // A timeout gives false and runs a check; a stop gives true at once, so shutdown need not wait
  // out the second.
  while (!watch_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return watch_stop_; })) {
    lock.unlock();
    try {
      check_silence();
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "feed watch failed");
    }
    lock.lock();
  }
}

void PriceStream::set_status(bool green) {
  // Runs for every price, so an unchanged status returns before touching the shared state. The
  // status starts red, which means a failure before the first price writes nothing.
  if (status_.exchange(green ? 1 : 0, std::memory_order_acq_rel) == (green ? 1 : 0)) return;
  s_.g.write([green](ProcessData& d) {
    d.connec = green ? FEED_GREEN : FEED_RED;
    d.pingstatus = green ? NET_GREEN : NET_RED;
  });
}

void PriceStream::on_price(std::string_view token, double ltp) {
  try {
    const std::int64_t now = s_.mono_ns();
    // The time is stored before the flag is cleared; the other way round, a check in between could
    // pair the cleared flag with the old time and report the same stall again.
    last_price_ns_.store(now, std::memory_order_release);
    silent_.store(false, std::memory_order_release);
    s_.last_ltp.set(token, ltp, now);
    set_status(true);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }
}

// Leaves the time of the last price alone, so if none follows a drop in trading hours, the silence
// check still logs it once.
void PriceStream::on_down() {
  s_.last_ltp.mark_all_stale();
  set_status(false);
}

std::size_t PriceStream::start(const MarketTables& market) {
  FeedEvents events;
  events.on_price = [this](std::string_view token, double ltp) { on_price(token, ltp); };
  events.on_close = [this] { on_down(); };
  events.on_error = [this](const std::string& error) {
    on_down();
    VL_ERROR_TRACE(MAINLOG, error, "WS Exception{}", india_date_time(s_.clock().wall()));
  };
  // Counts the silence from the start; with the initial 0, the first check could take the whole
  // clock reading for a stall.
  last_price_ns_.store(s_.mono_ns(), std::memory_order_release);
  feed_->start(std::move(events));
  if (!watch_.joinable()) watch_ = std::thread([this] { watch(); });

  // Copied out in one read, so the subscriptions below run without holding the process state.
  auto spots = s_.g.read([](const ProcessData& d) {
    return std::vector<std::pair<std::string, std::string>>{{d.nft, "NSE"},     {d.bnft, "NSE"},   {d.fnft, "NSE"},
                                                            {d.mdcpnft, "NSE"}, {d.sensex, "BSE"}, {d.bankex, "BSE"}};
  });
  for (const auto& [token, exchange] : spots)
    if (!token.empty()) apisub_->subscribe_on(token, exchange);

  // Counts futures and MCX requests, not the index spots: 8 futures and 3 commodities give 11. A
  // token listed twice counts twice, though the adapter sends it once.
  std::size_t counter = 0;
  for (const auto& [key, futures] : market.fut_indices)
    for (const auto& token : futures.token) {
      apisub_->subscribe(token, key);
      ++counter;
    }
  auto mcx = s_.g.read([](const ProcessData& d) { return d.MCXIndices; });
  for (const auto& [commodity, token] : mcx) {
    apisub_->subscribe(token, commodity);
    ++counter;
  }
  // Written once the requests are handed to the adapter; its worker may still be sending them.
  feed_log(s_.folder(), s_.today()).info(broker_ + " FEED: subscribed " + std::to_string(counter) + " tokens");
  return counter;
}

}  // namespace velmora::standalone
