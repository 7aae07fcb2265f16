#pragma once

// The margin a broker blocks for one lot of a future or a sold option, from the public SPAN margin
// calculator, kept for a minute per instrument and side. Capital sizing divides by it; when it
// cannot be read the order is refused, never sized from the premium.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>

#include "marketdata/contract.h"

namespace velmora::base {
class HttpSession;
}

namespace velmora::marketdata {

namespace span {
inline constexpr double TIMEOUT_S = 5.0;
inline constexpr double CACHE_S = 60.0;
// The public calculator (no login, the same for every broker).
inline constexpr const char* HOST = "https://margin-calc-arom-prod.angelbroking.com";
inline constexpr const char* PATH = "/margin-calculator/SPAN";
}  // namespace span

// The one-lot margin was not readable; the text is a lower-case clause for the caller's sentence.
class SpanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "NIFTY-19OCT26"; throws SpanError for a contract without an expiry.
std::string contract_name(const Contract& contract);
// The quantity of one lot in the calculator's units: the contract's lot size, and for MCX the
// exchange board lot (GOLD 1, GOLDM 100, ZINC 5), since our MCX lot size is the point value.
std::int64_t span_lot_quantity(const Contract& contract);
// The request document as JSON text, keys in the calculator's order.
std::string request_body(const Contract& contract, std::string_view direction);

struct SpanOptions {
  double timeout_s = span::TIMEOUT_S;
  std::function<double()> clock;  // monotonic seconds
  std::string ca_file;            // trust anchors for a loopback TLS calculator in tests
};

class SpanCalculator {
 public:
  using Options = SpanOptions;

  // `host` goes through the broker sandbox override like every broker origin.
  explicit SpanCalculator(std::string host = span::HOST, Options options = {});
  ~SpanCalculator();
  SpanCalculator(const SpanCalculator&) = delete;
  SpanCalculator& operator=(const SpanCalculator&) = delete;

  const std::string& host() const { return host_; }
  // The margin of one lot, above 0, or SpanError. Safe from any thread; the request runs outside
  // the cache's lock, and failures are never cached.
  double margin_per_lot(const Contract& contract, std::string_view direction);

 private:
  using Key = std::tuple<std::string, std::string, char>;

  const std::string host_;
  const Options options_;
  std::unique_ptr<base::HttpSession> http_;
  std::mutex mu_;
  std::map<Key, std::pair<double, double>> cache_;  // margin, time its request started
};

// The process-wide calculator at the real host (or the sandbox).
SpanCalculator& span_calculator();
double margin_per_lot(const Contract& contract, std::string_view direction);

}  // namespace velmora::marketdata
