#include "brokers/call_budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <span>
#include <thread>
#include <unordered_map>

namespace velmora::brokers {

namespace {

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

CallLimits published_limits(std::string_view broker) {
  // Dhan: 20 a second for calls that change nothing; order calls 25 a second, 250 a minute, 1,000
  // an hour; 25 modifications of one order.
  if (same_word(broker, "Dhan")) return {20, 25, 250, 1000, 25};
  // Zerodha: 10 a second for every call; orders 10 a second and 200 a minute (no hourly figure, so
  // the minute's bounds the hour); 25 modifications of one order.
  if (same_word(broker, "Zerodha")) return {10, 10, 200, 200 * 60, 25};
  // Anyone else: below what any of them publishes.
  return {5, 5, 100, 1000, 10};
}

CallLimits budgeted_limits(std::string_view broker) {
  const CallLimits p = published_limits(broker);
  auto share = [](int n) { return std::max(1, static_cast<int>(std::floor(n * BUDGET_SHARE))); };
  return {share(p.reads_per_second), share(p.orders_per_second), share(p.orders_per_minute),
          share(p.orders_per_hour), share(p.modifies_per_order)};
}

CallBudget::Clock CallBudget::steady() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::steady_clock::duration d) { std::this_thread::sleep_for(d); }};
}

CallBudget::CallBudget(CallLimits limits, Clock clock, std::string broker)
    : limits_(limits), clock_(std::move(clock)), broker_(std::move(broker)) {
  using namespace std::chrono;
  reads_second_ = {seconds(1), limits_.reads_per_second, {}, true, "a second"};
  orders_second_ = {seconds(1), limits_.orders_per_second, {}, true, "a second"};
  orders_minute_ = {minutes(1), limits_.orders_per_minute, {}, false, "a minute"};
  orders_hour_ = {hours(1), limits_.orders_per_hour, {}, false, "an hour"};
}

namespace {

std::string wait_text(std::chrono::steady_clock::duration d) {
  const auto s = std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
  if (s < 60) return fmt::format("{} s", s);
  return s % 60 ? fmt::format("{} min {} s", s / 60, s % 60) : fmt::format("{} min", s / 60);
}

}  // namespace

void CallBudget::acquire(Kind kind) {
  using Duration = std::chrono::steady_clock::duration;
  Window* read_windows[] = {&reads_second_};
  Window* order_windows[] = {&orders_second_, &orders_minute_, &orders_hour_};
  const auto windows = kind == Kind::read ? std::span<Window*>(read_windows) : std::span<Window*>(order_windows);
  const bool urgent = kind == Kind::exit || kind == Kind::cancel;
  const bool routine = kind == Kind::entry || kind == Kind::modify;
  bool counted_waiting = false;
  std::unique_lock lock(mutex_);
  const auto started = clock_.now();
  for (;;) {
    const auto now = clock_.now();
    Duration wait{0};
    const Window* holding = nullptr;
    int allowed = 0;
    for (Window* w : windows) {
      while (!w->calls.empty() && now - w->calls.front() >= w->span) w->calls.pop_front();
      if (w->most <= 0) continue;
      // Entries and modifies leave the last of each longer window to exits and cancels.
      int cap = w->most;
      if (routine && !w->even) cap = std::max(1, w->most - static_cast<int>(std::floor(w->most * EXIT_RESERVE)));
      Duration need{0};
      const int held = static_cast<int>(w->calls.size());
      if (held >= cap) need = w->calls[static_cast<std::size_t>(held - cap)] + w->span - now;
      if (w->even && !w->calls.empty()) need = std::max(need, w->calls.back() + w->span / w->most - now);
      // A window that would hold an exit or a cancel past LONGEST_HOLD does not hold it: the broker
      // decides. The others (a second's spacing) still space it.
      if (urgent && now - started + need > LONGEST_HOLD) continue;
      if (need > wait) {
        wait = need;
        holding = w;
        allowed = cap;
      }
    }
    // An exit or a cancel waiting for its place takes the next one.
    bool behind_exits = false;
    if (routine && urgent_waiting_ > 0 && orders_second_.most > 0 &&
        orders_second_.span / orders_second_.most > wait) {
      wait = orders_second_.span / orders_second_.most;
      behind_exits = true;
    }
    if (wait <= Duration::zero()) {
      for (Window* w : windows) w->calls.push_back(now);
      if (counted_waiting) --urgent_waiting_;
      return;
    }
    if (routine && now - started + wait > LONGEST_HOLD) {
      if (counted_waiting) --urgent_waiting_;
      const std::string account = broker_.empty() ? "this account" : "this " + broker_ + " account";
      // The words name what holds it: exits and cancels only when they are the ones waiting.
      if (behind_exits || !holding)
        throw CallBudgetRefused(fmt::format("Not sent: exits and cancels are using {}'s order calls now; try again in {}.",
                                            account, wait_text(wait)));
      throw CallBudgetRefused(fmt::format(
          "Not sent: the program's own limit of {} order calls {} on {} is spent; it frees in {}. Exits and "
          "cancels still go.",
          allowed, holding->per, account, wait_text(wait)));
    }
    if (urgent && !counted_waiting) {
      counted_waiting = true;
      ++urgent_waiting_;
    }
    lock.unlock();
    clock_.sleep(wait);
    lock.lock();
  }
}

std::shared_ptr<CallBudget> account_budget(std::string_view broker, std::string_view account) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<CallBudget>> budgets;
  std::string key(broker);
  key += '|';
  key += account;
  std::lock_guard g(mu);
  auto& slot = budgets[key];
  if (!slot) slot = std::make_shared<CallBudget>(budgeted_limits(broker), CallBudget::steady(), std::string(broker));
  return slot;
}

}  // namespace velmora::brokers
