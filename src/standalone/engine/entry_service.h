#pragma once

// The broker side of the standalone ticket's entries, run on worker threads: the contract and its
// first price, the SPAN margin of one lot, the fill of one market slice (paper at the last price,
// live by a marketable limit confirmed by the one fill rule), the placement of a waiting entry's
// slice and the market re-entry of a flip. Every slice leaves a record; messages go out through
// `status`, which the window delivers on its own thread.

#include "standalone/engine/broker_login.h"
#include "standalone/engine/entry_rules.h"
#include "standalone/engine/legacy_broker.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace velmora::standalone {

class Scalper;
class TradeEngine;
class Player;

inline constexpr int PRICE_READS = 6;
inline constexpr std::chrono::milliseconds PRICE_READ_GAP{500};
inline constexpr int FILL_POLLS = 10;
inline constexpr std::chrono::seconds FLIP_WAIT_LIMIT{60};

inline constexpr const char* NO_PRICE_TEXT = "Cannot get LTP from Broker Try Again.";
inline constexpr const char* PROCEEDED_TEXT = "!!! order proceeded !!!";
inline constexpr const char* REJECTED_TEXT = "!!! order REJECTED !!!";
inline constexpr const char* FLIP_SQUARED_OFF_TEXT = "!!! Flip cancelled: positions squared off !!!";
inline constexpr const char* FLIP_CANCELLED_TEXT = "!!! Flip cancelled: old trade still open !!!";
inline constexpr const char* FLIP_NOTHING_TEXT = "!!! Flip cancelled: no units were exited !!!";

// Posts the SPAN body to the calculator and returns the reply's body; throws on any failure.
using SpanAsk = std::function<std::string(const std::string& body)>;
// The production calculator: the public host through the broker sandbox override, certificate
// verified (`ca_file` adds trust anchors, for a loopback calculator), bounded by the SPAN time-out.
SpanAsk span_over_https(std::string ca_file = {});

struct EntryDeps {
  std::shared_ptr<LegacyBroker> broker;  // Live mode
  nlohmann::json headers;
  std::function<void(const std::string& token, const std::string& symbol)> subscribe;
  std::function<std::shared_ptr<const MarketTables>()> market;
  SpanAsk span;
  std::shared_ptr<Player> player;
};

struct Contract {
  std::string tradingsymbol, token, exchange, expiry;
};

class EntryService {
 public:
  using Status = std::function<void(const std::string&)>;
  using DictReader = std::function<std::map<std::string, Value>()>;

  EntryService(Scalper& scalper, TradeEngine& engine, EntryDeps deps);

  Scalper& scalper() { return s_; }
  // Set by the window as it closes: long waits end at their next step.
  void close() { closing_ = true; }
  bool closing() const { return closing_; }

  // The contract of a record's symbol, strike and option, as the day's files hold it.
  std::optional<Contract> find_contract(const std::string& symbol, double strike, const std::string& strike_text,
                                        const std::string& option, bool futures_segment) const;
  // The subscription, then up to six reads half a second apart (subscribing again after a miss).
  std::optional<double> wait_price(const std::string& token, const std::string& symbol);

  // Lots of one SPAN margin, or 0 after `status` says why (a failure is logged and shows nothing).
  std::int64_t span_option_lots(const SpanPosition& p, double capital, const std::string& capital_text,
                                const Status& status);
  std::int64_t span_future_lots(const SpanPosition& p, double capital, const Status& status);

  // One market slice, on the caller's thread. `read_dict` gives the ticket's exit settings at the
  // fill (it may throw: `fallback` is used then).
  void fill_slice(TradeRecord r, const DictReader& read_dict, const std::map<std::string, Value>& fallback,
                  const Status& status);
  // One waiting slice of a limit ("LMT") or stop-limit ("SL") entry.
  void pending_slice(TradeRecord r, const std::string& kind, const Status& status);
  // One waiting slice of an UNDERLYING entry (no order now).
  void underlying_slice(TradeRecord r);

  // A flip's market re-entry once the old record has left "Current" (at most a minute).
  // `square_offs` is the scalper's count when the flip was pressed: a square-off since then (an
  // Exit All that came before this worker started included) drops the re-entry.
  void trade_placer(TradeRecord r, std::size_t old_index, bool tradebook, const Status& status,
                    std::uint64_t square_offs);
  // The old record's delayed exit type.
  void message_changer(std::size_t index, const std::string& text);

 private:
  bool paper() const;
  bool pause(std::chrono::milliseconds d);
  void orderlog(const std::string& line) const;
  void sound();
  // A slice's end or fill, written over its record at `at` when it is in the book already, else
  // appended. Returns the record's index.
  std::size_t settle(const std::optional<std::size_t>& at, TradeRecord r);
  std::size_t book_sending(TradeRecord r, const std::string& order_type, double order_price, Args& order);
  void book_placed(std::size_t at, const std::string& order_no);
  void book_fill(std::size_t at, TradeRecord r);
  std::size_t append_refused(const std::optional<std::size_t>& at, TradeRecord r);
  void check_broker(const std::optional<std::size_t>& at, TradeRecord r, const std::string& what,
                    const std::string& error);
  void not_sent(const std::optional<std::size_t>& at, TradeRecord r, const std::string& error);
  // A placement whose answer was lost: the record at `at` is kept as sent and watched.
  void unknown_entry(std::size_t at, const std::string& error);
  // The live entry order of a market slice or a re-entry, polled for its fill. True when the
  // record (filled) is ready for its levels.
  enum class Live { filled, ended };
  // The slice is in the book (its index in `at`) from before its order leaves.
  Live live_entry(TradeRecord& r, std::optional<std::size_t>& at, const DictReader& read_dict,
                  const std::map<std::string, Value>& fallback, const Status& status, bool flip, bool tradebook);

  Scalper& s_;
  TradeEngine& engine_;
  EntryDeps deps_;
  std::atomic<bool> closing_{false};
};

}  // namespace velmora::standalone
