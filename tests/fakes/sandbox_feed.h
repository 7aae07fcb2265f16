#pragma once

// The sandbox's market data for its simulated Dhan: a small instrument file in the broker's master
// format, dated from a given day, and a live-feed websocket that sends synthetic prices in the
// broker's binary packets for the instruments a client subscribed to.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::fakes {

struct SandboxMaster {
  std::string csv;                               // the instrument file
  std::map<std::uint32_t, double> prices;        // security id -> opening price of the feed
  std::map<std::uint32_t, std::string> symbols;  // security id -> trading symbol
};

// NIFTY weekly options around a strike for the next two Tuesday expiries, BANKNIFTY monthly options,
// both futures and the two spot indices, expiring on or after `today`.
SandboxMaster sandbox_dhan_master(std::chrono::year_month_day today);

// One quote packet (code 4) of the broker's feed for an instrument.
std::string dhan_quote_packet(std::uint8_t segment, std::uint32_t security_id, float ltp, std::uint32_t volume,
                              float open, float prev_close, float high, float low);

class SandboxFeed {
 public:
  explicit SandboxFeed(std::map<std::uint32_t, double> prices, double interval_s = 0.3);
  ~SandboxFeed();
  SandboxFeed(const SandboxFeed&) = delete;
  SandboxFeed& operator=(const SandboxFeed&) = delete;
  void start();
  int port() const;
  // The instrument's latest price: the last one streamed while it is subscribed, else its opening
  // price; none for an instrument the feed does not price.
  std::optional<double> last_price(std::uint32_t security_id) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// Accepts on one port of 127.0.0.2 (when this machine has it) and of 127.0.0.1, and hands each
// connection whole to the websocket port when it opens with a websocket upgrade, else to the HTTP
// port: the feed and the REST hosts then share one origin.
class SandboxFront {
 public:
  SandboxFront(int http_port, int ws_port);
  ~SandboxFront();
  SandboxFront(const SandboxFront&) = delete;
  SandboxFront& operator=(const SandboxFront&) = delete;
  // Binds `port` (0: a free one); returns the origin "http://<host>:<port>". Throws when nothing binds.
  std::string start(int port = 0);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::fakes
