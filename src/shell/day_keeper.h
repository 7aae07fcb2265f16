#pragma once

// The clock-driven rule behind the shell's rollover watch: broker sessions end at midnight in India,
// so once India's calendar day has moved on since the window was built, the user is asked to restart,
// again every REMIND_EVERY until they do. Every operation takes "now" so tests can set the time.

#include <QDateTime>
#include <QString>

#include <chrono>
#include <optional>

namespace velmora::shell {

inline constexpr std::chrono::minutes REMIND_EVERY{15};

class DayKeeper {
 public:
  explicit DayKeeper(const QDateTime& now = QDateTime::currentDateTime(),
                     std::chrono::minutes remind_every = REMIND_EVERY);

  bool stale(const QDateTime& now = QDateTime::currentDateTime()) const;
  bool should_prompt(const QDateTime& now = QDateTime::currentDateTime()) const;
  void prompted(const QDateTime& now = QDateTime::currentDateTime());
  QString reason(const QDateTime& now = QDateTime::currentDateTime()) const;

  const QDateTime& started_at() const { return started_at_; }
  const QDate& started_on() const { return started_on_; }
  const std::optional<QDateTime>& last_prompt_at() const { return last_prompt_at_; }

  bool restarting = false;

 private:
  QDateTime started_at_;
  QDate started_on_;
  std::chrono::minutes remind_every_;
  std::optional<QDateTime> last_prompt_at_;
};

}  // namespace velmora::shell
