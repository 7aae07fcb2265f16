#pragma once

// How often the program may call a broker on one account: the brokers' published limits, and a
// budget per account that spaces reads and order calls so they stay under them. Every limit a
// broker publishes is written once, here.

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::brokers {

// A broker's published limits on one account. A read is any call that changes nothing (order book,
// positions, funds); an order call places, modifies or cancels.
struct CallLimits {
  int reads_per_second = 0;
  int orders_per_second = 0;
  int orders_per_minute = 0;
  int orders_per_hour = 0;
  int modifies_per_order = 0;
};

// The limits `broker` publishes; a conservative set for a broker whose limits are not listed.
CallLimits published_limits(std::string_view broker);

// The share of each published figure the program uses: a call's arrival at the broker lags its
// send, and the trader's own terminal spends the same account's limits.
inline constexpr double BUDGET_SHARE = 0.8;

// What the program allows itself on one account of `broker`: BUDGET_SHARE of each published
// figure, at least one.
CallLimits budgeted_limits(std::string_view broker);

// The longest the budget holds one call. An exit or a cancel whose windows would hold it longer
// goes at once and the broker decides; an entry or a modify is refused at once instead, so no
// caller (one holding a leg's lock included) ever waits minutes on the program's own spacing.
inline constexpr std::chrono::milliseconds LONGEST_HOLD{1000};
// The share of each minute's and hour's order calls only exits and cancels may spend: the last of
// a window never goes to an entry while a leg may still need to get out.
inline constexpr double EXIT_RESERVE = 0.1;

// An entry or a modify the program's own spacing would hold longer than LONGEST_HOLD: not sent.
class CallBudgetRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CallBudget {
 public:
  // What a call does: a read changes nothing; an exit places an order that closes a position;
  // an entry places any other. Exits and cancels go before modifies and entries.
  enum class Kind { read, exit, cancel, modify, entry };
  struct Clock {
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::steady_clock::duration)> sleep;
  };
  static Clock steady();

  // `broker` names the account's broker in a refusal.
  explicit CallBudget(CallLimits limits, Clock clock = steady(), std::string broker = {});

  // Waits until one more call of `kind` stays inside every window of its limits, then counts it.
  // Calls are spread evenly over each second rather than sent in a burst: a burst's tail held up
  // on its way would reach the broker inside the next second's share. Never holds a call longer
  // than LONGEST_HOLD: an exit or a cancel then goes (and is counted), an entry or a modify raises
  // CallBudgetRefused saying when the program's limit frees. Any thread; the wait is outside the
  // lock.
  void acquire(Kind kind);
  const CallLimits& limits() const { return limits_; }

 private:
  struct Window {
    std::chrono::steady_clock::duration span;
    int most = 0;
    std::deque<std::chrono::steady_clock::time_point> calls;
    bool even = false;  // at least span / most between two calls
    const char* per = "";  // "a second", "a minute", "an hour"
  };

  CallLimits limits_;
  Clock clock_;
  std::string broker_;
  std::mutex mutex_;  // leaf: the windows below
  Window reads_second_, orders_second_, orders_minute_, orders_hour_;
  int urgent_waiting_ = 0;  // exits and cancels waiting for their place: entries and modifies let them by
};

// The one budget of an account (`broker` and the account's own key), shared by every client and
// adapter of it in the process.
std::shared_ptr<CallBudget> account_budget(std::string_view broker, std::string_view account);

}  // namespace velmora::brokers
