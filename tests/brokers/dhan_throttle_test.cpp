// Dhan's own throttle answer (HTTP 429) is a passing refusal: a cancel or a read is asked again,
// a placement never is (it is reported as refused, in Dhan's words).

#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/rest.h"
#include "fakes/fake_dhan_trading.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::brokers::dhan {
namespace {

using fakes::FakeDhanTrading;

constexpr const char* THROTTLED = R"({"errorType":"Rate_Limit","errorMessage":"Too many requests"})";

TEST(DhanThrottle, OnlyCancelsAndReadsAreAskedAgainAfter429) {
  const DhanOrder sell{"NFO", "43521", "NIFTY", "SELL", "LIMIT", "MIS", 75, 100, 0};
  struct Row {
    const char* name;
    const char* method;
    // Readies the broker and names the path the throttle answers first, then makes the call.
    std::function<std::string(DhanRest&)> path;
    std::function<void(DhanRest&, const std::string&)> call;
    int sends;     // requests that reached Dhan
    bool refused;  // the call ends in Dhan's refusal
  } rows[] = {
      {"a placement", "POST", [](DhanRest&) { return std::string("/v2/orders"); },
       [&](DhanRest& r, const std::string&) { r.place(sell, {}); }, 1, true},
      {"an exit placement", "POST", [](DhanRest&) { return std::string("/v2/orders"); },
       [&](DhanRest& r, const std::string&) { r.place(sell, {}, CallBudget::Kind::exit); }, 1, true},
      {"a cancel", "DELETE", [&](DhanRest& r) { return "/v2/orders/" + r.place(sell, {}).order_id; },
       [](DhanRest& r, const std::string& path) { r.cancel(path.substr(path.rfind('/') + 1)); }, 2, false},
      {"a read", "GET", [](DhanRest&) { return std::string("/v2/positions"); },
       [](DhanRest& r, const std::string&) { r.positions(); }, 2, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeDhanTrading fake{"tok-1", "1100000001"};
    fake.start();
    DhanRest::Clock clock = DhanRest::system_clock();
    clock.sleep = [](double) {};
    DhanRest rest("tok-1", "1100000001", HttpSend{}, fake.origin(), clock);
    const std::string path = row.path(rest);
    fake.script(row.method, path, {429, THROTTLED});
    if (row.refused) {
      try {
        row.call(rest, path);
        FAIL() << "a throttled placement read as placed";
      } catch (const DhanOutcomeUnknown&) {
        FAIL() << "a throttle answer is a refusal, not an unknown outcome";
      } catch (const DhanError& e) {
        EXPECT_NE(std::string(e.what()).find("Too many requests"), std::string::npos) << e.what();
        EXPECT_TRUE(is_throttled(e)) << "told apart from Dhan's refusal of the order";
      }
    } else {
      EXPECT_NO_THROW(row.call(rest, path));
    }
    EXPECT_EQ(fake.count(row.method, path), row.sends);
  }
}

}  // namespace
}  // namespace velmora::brokers::dhan
