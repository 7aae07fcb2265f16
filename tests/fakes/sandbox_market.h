#pragma once

// The sandbox's market: every contract the demo brokers list (one list, so each broker's master
// holds the same expiries and strikes), index levels that move at about a real day's pace, and
// option prices from Black-Scholes over a volatility smile, read from the moving spot and the time
// left to expiry.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace velmora::fakes {

struct SandboxUnderlying {
  std::string name;      // the master's name: NIFTY, SENSEX, CRUDEOIL ...
  std::string exchange;  // of its derivatives: NFO, BFO or MCX
  double level = 0;      // where the day opens
  double step = 0;       // strike step; 0: futures only
  int lot = 1;           // units per lot (MCX: the exchange board lot)
  double vol = 0;        // at-the-money volatility, a fraction a year
  bool weekly = false;   // weekly options (two listed) besides the futures' monthly
  std::chrono::weekday expiry_day = std::chrono::Tuesday;
};

// The underlyings the demo brokers list.
const std::vector<SandboxUnderlying>& sandbox_underlyings();
const SandboxUnderlying* sandbox_underlying(const std::string& name);

// One contract: an index (no expiry), a future, or an option.
struct SandboxContract {
  std::uint32_t id = 0;    // the security id / token, the same at every demo broker
  std::string underlying;  // master name
  std::string kind;        // "IDX", "FUT", "CE" or "PE"
  std::string exchange;    // NSE or BSE for an index; NFO, BFO or MCX otherwise
  double strike = 0;
  std::chrono::year_month_day expiry{};
  int lot = 1;
};

// Strikes listed on either side of the opening level, in strike steps.
inline constexpr int SANDBOX_STRIKES_EACH_SIDE = 20;

// Every contract listed from `today` (India's date): the indices, each underlying's next monthly
// future, and options ±SANDBOX_STRIKES_EACH_SIDE strikes around the level for the next two weekly
// expiries (weekly underlyings) or the monthly one. Ids are stable for one day's list.
std::vector<SandboxContract> sandbox_contracts(std::chrono::year_month_day today);

// The model's volatility for a strike `years` from expiry: the at-the-money one, higher on both wings
// and more on the downside, as index option smiles are.
double sandbox_smile(double atm_vol, double spot, double strike, double years);

// The spots of every underlying, moved by a random walk of about 1% a day (a trading day of 6.25
// hours), and each contract's price read from them. Thread-safe.
class SandboxPrices {
 public:
  explicit SandboxPrices(std::uint32_t seed = 20261214);
  // Moves every spot by `seconds` of market time.
  void advance(double seconds);
  double spot(const std::string& underlying) const;
  // Every spot by underlying; set again after a restart, the day's path goes on from there. A name
  // the market does not list is ignored.
  std::map<std::string, double> spots() const;
  void set_spots(const std::map<std::string, double>& spots);
  // The contract's price at `now`: the spot for an index, the spot carried to expiry for a future,
  // Black-Scholes over the smile for an option; rounded to the 0.05 tick.
  double price(const SandboxContract& c, std::chrono::system_clock::time_point now) const;
  double price(const SandboxContract& c) const { return price(c, std::chrono::system_clock::now()); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, double> spots_;
  std::mt19937 rng_;
};

// The opening price of a contract, before the spot has moved.
double sandbox_opening_price(const SandboxContract& c);

}  // namespace velmora::fakes
