#pragma once

// The intraday MTM series behind the trade book's graph: per tool and book one point a minute,
// the day's P&L split into an equity line and a commodity (MCX) line. Stored in the ledger's
// key-value table, one list per tool, book and day; reset at the local day change.

#include "engine/json.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::engine {

class Ledger;

inline constexpr double SAMPLE_EVERY_S = 60.0;
inline constexpr std::size_t MAX_POINTS = 2000;
inline constexpr std::string_view COMMODITY_EXCHANGES[] = {"MCX"};

struct MtmPoint {
  double t = 0.0;  // epoch seconds
  double e = 0.0;  // equity P&L
  double c = 0.0;  // commodity P&L

  Json to_list() const;  // [t to 0.1, e to 2 decimals, c to 2 decimals]
  static MtmPoint from_list(const Json& v);
};

struct PnlRow {
  std::string exchange;
  std::optional<double> pnl;  // none counts 0
};
// (equity total, commodity total).
std::pair<double, double> split_by_hours(const std::vector<PnlRow>& rows);

class MtmSampler {
 public:
  // `clock` answers epoch seconds; the local day of its time is "today" when none is given.
  MtmSampler(Ledger& ledger, std::string app_id, std::function<double()> clock = {});

  static std::string key_for(const std::string& app_id, const std::string& book, const std::string& date);

  bool maybe_sample(const std::string& book, double equity, double commodity,
                    std::optional<std::string> today = std::nullopt);
  void append(const std::string& book, double equity, double commodity, const std::string& today,
              std::optional<double> time = std::nullopt);
  std::vector<MtmPoint> series(const std::string& book, std::optional<std::string> today = std::nullopt) const;

 private:
  double now() const;
  std::string today_of() const;
  void roll_over(const std::string& today);

  Ledger& ledger_;
  std::string app_id_;
  std::function<double()> clock_;
  std::mutex mu_;
  std::string day_;
  std::map<std::string, double> last_sample_;
};

}  // namespace velmora::engine
