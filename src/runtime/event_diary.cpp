#include "runtime/event_diary.h"

#include "base/activity_log.h"
#include "engine/activity.h"
#include "engine/ledger.h"
#include "engine/model.h"

#include <algorithm>

namespace velmora::runtime {

namespace {

constexpr auto COALESCE =
    std::chrono::duration_cast<engine::TimePoint::duration>(std::chrono::duration<double>(DIARY_COALESCE_S));

}  // namespace

EventDiary::EventDiary(std::string app_type, engine::Ledger& ledger, base::ActivityLog* diary,
                       std::function<std::string()> book, engine::Clock clock)
    : app_type_(std::move(app_type)),
      ledger_(ledger),
      diary_(diary),
      book_(std::move(book)),
      clock_(std::move(clock)) {}

long long EventDiary::reads() const {
  std::lock_guard g(mu_);
  return reads_;
}

bool EventDiary::claim(const std::string& key, engine::TimePoint now) {
  std::lock_guard g(mu_);
  // Keys older than the window are forgotten once a window, so the memory stays one key per
  // leg that moved in the last minute.
  if (now - last_sweep_ >= COALESCE) {
    for (auto it = written_.begin(); it != written_.end();)
      it = now - it->second >= COALESCE ? written_.erase(it) : ++it;
    last_sweep_ = now;
  }
  auto [it, fresh] = written_.try_emplace(key, now);
  if (!fresh) {
    if (now - it->second < COALESCE) return false;
    it->second = now;
  }
  ++reads_;
  return true;
}

void EventDiary::release(const std::string& key) {
  std::lock_guard g(mu_);
  written_.erase(key);
}

void EventDiary::on_event(const std::string& action, const std::string& trade_id) noexcept {
  if (!diary_ || !engine::is_logged_action(action)) return;
  std::string key;
  try {
    // The key is the action and the trade id (engine::coalesce_key's rule): known without a read.
    if (!trade_id.empty() && std::find(engine::COALESCED_ACTIONS.begin(), engine::COALESCED_ACTIONS.end(), action) !=
                                 engine::COALESCED_ACTIONS.end())
      key = action + ":" + trade_id;
    if (!key.empty() && !claim(key, engine::clock_now(clock_))) return;
    std::optional<engine::Trade> leg;
    if (!trade_id.empty()) {
      if (key.empty()) {
        std::lock_guard g(mu_);
        ++reads_;
      }
      leg = ledger_.get_trade(trade_id);
    }
    const auto line = engine::describe(action, leg ? &*leg : nullptr);
    if (!line) {
      if (!key.empty()) release(key);
      return;
    }
    const std::string mode = leg ? leg->mode : (book_ ? book_() : std::string());
    std::optional<std::string_view> mode_arg;
    if (!mode.empty()) mode_arg = mode;
    diary_->record(app_type_, line->sentence, line->category, mode_arg, "app", leg ? leg->client_id : std::string(),
                   leg ? leg->symbol : std::string(), key);
  } catch (...) {
    // A missing diary line is the worst outcome; a key claimed for a line never written goes.
    if (!key.empty()) release(key);
  }
}

void EventDiary::on_fill(const engine::FillNote& fill) noexcept {
  if (!diary_) return;
  try {
    const auto leg = ledger_.get_trade(fill.trade_id);
    if (leg && leg->app_type != app_type_) return;
    const auto line = engine::describe_fill(fill, leg ? &*leg : nullptr);
    const std::string mode = leg ? leg->mode : (book_ ? book_() : std::string());
    std::optional<std::string_view> mode_arg;
    if (!mode.empty()) mode_arg = mode;
    diary_->record(app_type_, line.sentence, line.category, mode_arg, "app", leg ? leg->client_id : std::string(),
                   leg ? leg->symbol : std::string(), std::string());
  } catch (...) {
    // A diary that cannot write loses the line, never the fill.
  }
}

}  // namespace velmora::runtime
