/*
 * Decides which repeated log lines are written and how many were held back, using the caller's
 * clock.
 */
#include "marketdata/fold_log.h"

namespace velmora::marketdata {

namespace {
// Distinct texts remembered before the oldest are forgotten; error texts can vary without end.
constexpr std::size_t MAX_TEXTS = 512;
}  // namespace

Fold LineFolder::pass(const std::string& text, double now) {
  auto it = seen_.find(text);
  // Written at 0, a text is held at 10 and 30, then written at 60 with held = 2.
  if (it != seen_.end() && now - it->second.written_at < ERROR_LOG_EVERY_S) {
    ++it->second.held;
    return {false, 0};
  }
  if (it == seen_.end()) {
    if (seen_.size() >= MAX_TEXTS) {
      for (auto e = seen_.begin(); e != seen_.end();)
        e = now - e->second.written_at >= ERROR_LOG_EVERY_S ? seen_.erase(e) : std::next(e);
      // If no entry was old enough to drop, all are forgotten: memory stays bounded, but recent
      // texts are written again.
      if (seen_.size() >= MAX_TEXTS) seen_.clear();
    }
    seen_.emplace(text, Entry{now, 0});
    return {true, 0};
  }
  const int held = it->second.held;
  it->second = Entry{now, 0};
  return {true, held};
}

Fold RepeatFolder::pass(const std::string& text, double now) {
  // any_ keeps a first empty text from matching the initial last_.
  const bool repeat = any_ && text == last_;
  if (repeat && now - written_at_ < ERROR_LOG_EVERY_S) {
    ++held_;
    return {false, 0};
  }
  const int held = repeat ? held_ : 0;
  last_ = text;
  written_at_ = now;
  held_ = 0;
  any_ = true;
  return {true, held};
}

}  // namespace velmora::marketdata
