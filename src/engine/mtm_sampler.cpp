/*
 * Keeps one tool's intraday P&L series, one JSON list per book and day in the ledger's key-value
 * table. maybe_sample settles the day, empties the previous day's lists if it has changed, and
 * passes a point on to append once the book's interval has run out. append itself has no throttle;
 * it reads the list, extends it and stores it again, and series reads it back. mu_ guards the
 * current day and the last sample times.
 */
#include "engine/mtm_sampler.h"

#include "base/log.h"
#include "engine/ledger.h"
#include "engine/model.h"

#include <cctype>
#include <chrono>
#include <cmath>

namespace velmora::engine {

namespace {
// Ties go to the even neighbour in the default rounding mode: 0.125 at scale 100 becomes 12.5,
// then 12, so 0.12.
double round_to(double v, double scale) { return std::nearbyint(v * scale) / scale; }
const char* const BOOKS[] = {"live", "paper"};
}  // namespace

Json MtmPoint::to_list() const { return Json::array({round_to(t, 10.0), round_to(e, 100.0), round_to(c, 100.0)}); }

MtmPoint MtmPoint::from_list(const Json& v) {
  MtmPoint p;
  if (!v.is_array()) return p;
  if (v.size() > 0) p.t = json_number(v[0], 0.0);
  if (v.size() > 1) p.e = json_number(v[1], 0.0);
  if (v.size() > 2) p.c = json_number(v[2], 0.0);
  return p;
}

// The exchange alone decides the line: "mcx" with 50, "NSE" with -20 and a row without P&L give
// {-20, 50}. An exchange other than MCX, even an empty one, counts as equity.
std::pair<double, double> split_by_hours(const std::vector<PnlRow>& rows) {
  double equity = 0.0, commodity = 0.0;
  for (const auto& r : rows) {
    std::string ex = r.exchange;
    for (auto& ch : ex) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const double pnl = r.pnl.value_or(0.0);
    (ex == COMMODITY_EXCHANGES[0] ? commodity : equity) += pnl;
  }
  return {equity, commodity};
}

MtmSampler::MtmSampler(Ledger& ledger, std::string app_id, std::function<double()> clock)
    : ledger_(ledger), app_id_(std::move(app_id)), clock_(std::move(clock)) {}

std::string MtmSampler::key_for(const std::string& app_id, const std::string& book, const std::string& date) {
  return "mtm:" + app_id + ":" + book + ":" + date;
}

double MtmSampler::now() const {
  if (clock_) return clock_();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string MtmSampler::today_of() const {
  const auto t = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(now())));
  return iso_local_date(t);
}

// Runs under mu_, taken by maybe_sample. The first call after construction has no earlier day to
// clear. Forgetting the sample times lets the new day's first point in at once.
void MtmSampler::roll_over(const std::string& today) {
  if (day_ == today) return;
  if (!day_.empty()) {
    for (const char* book : BOOKS) ledger_.set_kv(key_for(app_id_, book, day_), Json::array());
    VL_INFO("engine", "mtm: day rolled over from {}; yesterday's series cleared", day_);
  }
  day_ = today;
  last_sample_.clear();
}

bool MtmSampler::maybe_sample(const std::string& book, double equity, double commodity,
                              std::optional<std::string> today) {
  std::lock_guard g(mu_);
  const std::string day = today ? *today : today_of();
  roll_over(day);
  const double t = now();
  if (auto it = last_sample_.find(book); it != last_sample_.end() && t - it->second < SAMPLE_EVERY_S) return false;
  last_sample_[book] = t;
  append(book, equity, commodity, day, t);
  return true;
}

void MtmSampler::append(const std::string& book, double equity, double commodity, const std::string& today,
                        std::optional<double> time) {
  const std::string key = key_for(app_id_, book, today);
  // Held from the read to the write, so that two appends to one key cannot overwrite each other's
  // point.
  std::lock_guard g(leg_lock(key));
  Json list = ledger_.get_kv(key, Json::array());
  if (!list.is_array()) list = Json::array();
  list.push_back(MtmPoint{time ? *time : now(), equity, commodity}.to_list());
  // The older half goes in one cut: 2001 points lose the first 1000 and keep the newest 1001.
  if (list.size() > MAX_POINTS) {
    const std::size_t drop = list.size() / 2;
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  ledger_.set_kv(key, list);
}

std::vector<MtmPoint> MtmSampler::series(const std::string& book, std::optional<std::string> today) const {
  const Json list = ledger_.get_kv(key_for(app_id_, book, today ? *today : today_of()), Json::array());
  std::vector<MtmPoint> out;
  if (list.is_array())
    for (const auto& v : list) out.push_back(MtmPoint::from_list(v));
  return out;
}

}  // namespace velmora::engine
