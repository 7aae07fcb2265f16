// Stored times are India's wall time on any machine clock: the text written for an instant, the
// start of India's day the day's rules compare with, and the legs those rules pick.

#include "engine/ledger.h"
#include "engine/model.h"

#include "fakes/ledger_seed.h"
#include "fakes/zone_guard.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>

using namespace velmora::engine;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Machine zones a desk may run under: none of them India's, one with daylight saving.
constexpr const char* ZONES[] = {"UTC0", "America/New_York", "JST-9"};

TimePoint utc(int month, int day, int h, int mi, int s = 0) {
  return time_point_cast<TimePoint::duration>(sys_days{year{2026} / month / day} + hours{h} + minutes{mi} +
                                              seconds{s});
}

TEST(IndiaTimeStamp, StoredTextIsIndiasWallTimeInEveryMachineZone) {
  struct Case {
    TimePoint at;
    const char* text;
    const char* day_start;
  };
  const Case cases[] = {
      {utc(12, 16, 11, 9, 47) + milliseconds(250), "2026-12-16T16:39:47.250", "2026-12-16T00:00:00"},
      {utc(12, 15, 18, 29, 59), "2026-12-15T23:59:59.000", "2026-12-15T00:00:00"},  // a second before midnight
      {utc(12, 15, 18, 30), "2026-12-16T00:00:00.000", "2026-12-16T00:00:00"},      // India's midnight
      {utc(7, 1, 2, 0), "2026-07-01T07:30:00.000", "2026-07-01T00:00:00"},          // New York on summer time
  };
  for (const char* zone : ZONES) {
    velmora::fakes::ZoneGuard guard(zone);
    for (const Case& c : cases) {
      EXPECT_EQ(iso_local(c.at), c.text) << zone;
      EXPECT_EQ(ist_day_start(c.at), c.day_start) << zone << " " << c.text;
      EXPECT_EQ(iso_local_date(c.at), std::string(c.text).substr(0, 10)) << zone;
    }
  }
}

class IndiaDayRules : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("india_time_stamp_test_" + new_id());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A leg opened and closed at the given instants, its times written as the engine writes them.
  static Trade closed_leg(const std::string& id, TimePoint opened, TimePoint closed, double pnl) {
    Trade t;
    t.id = id;
    t.app_type = "wendrel";
    t.account_key = "Dhan:C1";
    t.broker = "Dhan";
    t.client_id = "C1";
    t.mode = "live";
    t.symbol = "NIFTY26D1624000CE";
    t.exchange = "NFO";
    t.token = "123";
    t.direction = "buy";
    t.quantity = 75;
    t.product_type = "MIS";
    t.status = "closed";
    t.opened_at = iso_local(opened);
    t.closed_at = iso_local(closed);
    t.realized_pnl = pnl;
    return t;
  }

  fs::path dir_;
};

// India's day turns at 18:30 UTC. Legs closed either side of it belong to two days whichever zone the
// machine is in; the day's booked P&L and today's list take only those closed or opened from India's
// midnight on.
TEST_F(IndiaDayRules, TheDaysLegsAreTheSameInEveryMachineZone) {
  const TimePoint now = utc(12, 15, 19, 0);  // 00:30 on the 16th in India
  for (const char* zone : ZONES) {
    SCOPED_TRACE(zone);
    velmora::fakes::ZoneGuard guard(zone);
    Ledger ledger((dir_ / (std::string(zone).substr(0, 3) + ".db")).string(), {}, [now] { return now; });
    const Trade late = closed_leg("late", utc(12, 15, 4, 0), utc(12, 15, 18, 29, 59), 100.0);  // 23:59:59 India
    const Trade midnight = closed_leg("midnight", utc(12, 15, 4, 0), utc(12, 15, 18, 30), -40.0);
    const Trade night = closed_leg("night", utc(12, 15, 18, 40), utc(12, 15, 18, 50), 7.0);
    for (const Trade& t : {late, midnight, night}) ledger.save_trade(seed_key(), t);

    EXPECT_EQ(late.closed_at, "2026-12-15T23:59:59.000");
    EXPECT_EQ(night.opened_at, "2026-12-16T00:10:00.000");
    EXPECT_EQ(ledger.booked_day_pnl("wendrel", "live"), -33.0);

    Ledger::TradeQuery q;
    q.app_type = "wendrel";
    q.since = ist_day_start(now);
    std::set<std::string> listed;
    for (const auto& t : ledger.trades(q)) listed.insert(t.id);
    EXPECT_EQ(listed, (std::set<std::string>{"midnight", "night"}));
  }
}

}  // namespace
