#pragma once

// The sandbox's market data: a small Dhan instrument file in the broker's master format, dated from a
// given day, and one live-feed websocket that serves Dhan's feed (at the root, "version=2" in the
// query), Zerodha's (at the root, the demo app's key and token in the query), Angel One's (path
// "/smart-stream", the demo account's handshake) and Upstox's (path "/v3/feed" with a "code" in
// the query, the address its authorise call hands out), each sending
// synthetic prices in its broker's binary messages for the instruments a client subscribed to.

#include "fakes/sandbox_market.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace velmora::fakes {

struct SandboxMaster {
  std::string csv;                                     // the instrument file
  std::map<std::uint32_t, double> prices;              // security id -> opening price of the feed
  std::map<std::uint32_t, std::string> symbols;        // security id -> trading symbol
  std::map<std::uint32_t, SandboxContract> contracts;  // security id -> what it is
};

// Dhan's file of the sandbox's contracts (`sandbox_contracts`) listed on `today`.
SandboxMaster sandbox_dhan_master(std::chrono::year_month_day today);

// One quote packet (code 4) of the broker's feed for an instrument.
std::string dhan_quote_packet(std::uint8_t segment, std::uint32_t security_id, float ltp, std::uint32_t volume,
                              float open, float prev_close, float high, float low);

// The same contracts in Angel One's scrip master: the indices under Angel One's tokens, the rest under
// the ids Dhan's file gives them; and each by (exchange type, token), an index also under the
// token its stream takes for the spot.
std::string sandbox_angel_master(std::chrono::year_month_day today);
std::map<std::pair<int, std::string>, SandboxContract> sandbox_angel_contracts(std::chrono::year_month_day today);

// Opening prices of the rows of an Angel One master the sandbox serves, by (exchange type, token).
std::map<std::pair<int, std::string>, double> sandbox_angel_prices(const std::string& scrip_master);

// One snap-quote frame (mode 3, 379 bytes) of Angel One's stream for an instrument.
std::string angel_snap_quote_packet(int exchange_type, const std::string& token, double ltp, std::int64_t volume,
                                    double open, double prev_close, double high, double low, double bid, double ask,
                                    std::int64_t oi);

// One LTP frame (mode 1, 51 bytes) of Angel One's stream for an instrument.
std::string angel_ltp_packet(int exchange_type, const std::string& token, double ltp);

// The same contracts in Zerodha's instrument file, and each by instrument token.
std::string sandbox_kite_instruments(std::chrono::year_month_day today);
std::map<std::uint32_t, SandboxContract> sandbox_kite_contracts(std::chrono::year_month_day today);

// One full-mode packet (184 bytes, big-endian, prices in paise) of Kite's ticker, and one index
// packet (32 bytes).
std::string kite_full_packet(std::uint32_t token, double ltp, std::uint32_t volume, double open, double high,
                             double low, double close, std::uint32_t oi, double bid, double ask);
std::string kite_index_packet(std::uint32_t token, double ltp, double high, double low, double open, double close);

// One FeedResponse of Upstox's market-data feed (protobuf) holding a full feed for one instrument
// key: an index feed for NSE_INDEX and BSE_INDEX keys, else a market feed with depth, volume and
// open interest. Responses concatenated read as one with all their entries.
std::string upstox_full_feed(const std::string& instrument_key, double ltp, double prev_close, double bid, double ask,
                             double open, double high, double low, double oi, std::int64_t volume);

// Streams the sandbox's market (`SandboxPrices`) to every broker's clients: each step moves the
// spots and reprices every subscribed contract from them. A key it does not list random-walks alone.
class SandboxFeed {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Lists the contracts of `today` for good.
  explicit SandboxFeed(std::chrono::year_month_day today, double interval_s = 0.3);
  // Lists those of India's day on `clock`, and the next day's once the clock passes midnight IST,
  // as the masters served then list them.
  explicit SandboxFeed(Clock clock, double interval_s = 0.3);
  ~SandboxFeed();
  SandboxFeed(const SandboxFeed&) = delete;
  SandboxFeed& operator=(const SandboxFeed&) = delete;
  void start();
  int port() const;
  // The instrument's latest price: the last one streamed while it is subscribed, else its price
  // now; none for an instrument the feed does not price.
  std::optional<double> last_price(std::uint32_t security_id) const;
  // The contract of a security id, when the feed lists it.
  std::optional<SandboxContract> contract(std::uint32_t security_id) const;
  // The contract of a Zerodha instrument token, when the feed lists it.
  std::optional<SandboxContract> kite_contract(std::uint32_t instrument_token) const;
  // India's day whose contracts are listed.
  std::chrono::year_month_day today() const;
  const SandboxPrices& market() const;
  // Puts the spots back where a saved day left them.
  void restore_spots(const std::map<std::string, double>& spots);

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
