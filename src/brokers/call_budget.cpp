#include "brokers/call_budget.h"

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

CallBudget::CallBudget(CallLimits limits, Clock clock) : limits_(limits), clock_(std::move(clock)) {
  using namespace std::chrono;
  reads_second_ = {seconds(1), limits_.reads_per_second, {}, true};
  orders_second_ = {seconds(1), limits_.orders_per_second, {}, true};
  orders_minute_ = {minutes(1), limits_.orders_per_minute, {}, false};
  orders_hour_ = {hours(1), limits_.orders_per_hour, {}, false};
}

void CallBudget::acquire(Kind kind) {
  Window* read_windows[] = {&reads_second_};
  Window* order_windows[] = {&orders_second_, &orders_minute_, &orders_hour_};
  const auto windows = kind == Kind::read ? std::span<Window*>(read_windows) : std::span<Window*>(order_windows);
  for (;;) {
    std::chrono::steady_clock::duration wait{0};
    {
      std::lock_guard g(mutex_);
      const auto now = clock_.now();
      for (Window* w : windows) {
        while (!w->calls.empty() && now - w->calls.front() >= w->span) w->calls.pop_front();
        if (w->most <= 0) continue;
        if (static_cast<int>(w->calls.size()) >= w->most) wait = std::max(wait, w->calls.front() + w->span - now);
        if (w->even && !w->calls.empty()) wait = std::max(wait, w->calls.back() + w->span / w->most - now);
      }
      if (wait <= std::chrono::steady_clock::duration::zero()) {
        for (Window* w : windows) w->calls.push_back(now);
        return;
      }
    }
    clock_.sleep(wait);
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
  if (!slot) slot = std::make_shared<CallBudget>(budgeted_limits(broker));
  return slot;
}

}  // namespace velmora::brokers
