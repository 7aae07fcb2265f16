#pragma once

#include <string>
#include <unordered_map>

namespace velmora::marketdata {

// An identical feed error or state line is written at most once per this interval.
inline constexpr double ERROR_LOG_EVERY_S = 60.0;

struct Fold {
  bool write = false;
  int held = 0;  // identical lines held back since the text was last written
};

// Folds per exact text: connected and disconnected lines alternate, so each text keeps its own time.
class LineFolder {
 public:
  Fold pass(const std::string& text, double now);

 private:
  struct Entry {
    double written_at = 0;
    int held = 0;
  };
  std::unordered_map<std::string, Entry> seen_;
};

// Folds repeats of the last written text only; a different text is written at once and starts its
// own count.
class RepeatFolder {
 public:
  Fold pass(const std::string& text, double now);

 private:
  std::string last_;
  double written_at_ = 0;
  int held_ = 0;
  bool any_ = false;
};

}  // namespace velmora::marketdata
