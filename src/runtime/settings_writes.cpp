#include "runtime/settings_writes.h"

#include "base/log.h"
#include "engine/runtime_engine.h"

#include <QThread>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace velmora::runtime {

SettingsWrites::SettingsWrites(engine::RuntimeEngine& engine, std::function<void(const std::string&)> failed)
    : engine_(engine), failed_(std::move(failed)), timer_(std::make_unique<QTimer>()) {
  timer_->setSingleShot(true);
  timer_->setTimerType(Qt::PreciseTimer);  // a coarse timer may fire early, before typing has paused
  timer_->setInterval(QUIET);
  QObject::connect(timer_.get(), &QTimer::timeout, [this] { on_timer(); });
}

SettingsWrites::~SettingsWrites() {
  timer_->stop();
  close();
}

std::vector<SettingsWrites::Held> SettingsWrites::held() const {
  std::lock_guard g(held_mu_);
  return held_;
}

bool SettingsWrites::holding() const {
  std::lock_guard g(held_mu_);
  return !held_.empty();
}

// Drops what a write took; a change typed over one of them meanwhile has a later number and stays.
void SettingsWrites::settle(std::uint64_t upto) {
  std::lock_guard g(held_mu_);
  std::erase_if(held_, [&](const Held& h) { return h.seq <= upto; });
}

engine::AppSettings SettingsWrites::read() const {
  engine::AppSettings s = engine_.settings();
  // Each change sets values, so one the document already holds applies again harmlessly.
  for (const Held& h : held()) h.change(s);
  return s;
}

engine::AppSettings SettingsWrites::write(const Change& change) {
  std::lock_guard w(write_mu_);
  const std::vector<Held> taken = held();
  const std::uint64_t upto = taken.empty() ? 0 : taken.back().seq;
  engine::AppSettings out = engine_.update_settings([&](engine::AppSettings& s) {
    for (const Held& h : taken) h.change(s);
    if (change) change(s);
  });
  settle(upto);
  return out;
}

bool SettingsWrites::flush() {
  if (!holding()) return false;
  write({});
  return true;
}

void SettingsWrites::type(const std::string& slot, Change change) {
  {
    std::lock_guard g(held_mu_);
    if (!held_.empty() && held_.back().slot == slot)
      held_.back() = {next_seq_++, slot, std::move(change)};
    else
      held_.push_back({next_seq_++, slot, std::move(change)});
  }
  timer_->start();
}

void SettingsWrites::on_timer() {
  try {
    flush();
  } catch (const std::exception& e) {
    // Kept for the next keystroke's write or the close; the trader hears it was not saved.
    VL_WARN("app", "typed settings not saved yet: {}", e.what());
    if (failed_) failed_(e.what());
  }
}

void SettingsWrites::close() noexcept {
  if (timer_ && QThread::currentThread() == timer_->thread()) timer_->stop();
  try {
    flush();
  } catch (const std::exception& e) {
    VL_ERROR("app", "typed settings lost at close: {}", e.what());
  }
}

}  // namespace velmora::runtime
