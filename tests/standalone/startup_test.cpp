#include "standalone_fixture.h"

#include "standalone/engine/book_file.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/config.h"
#include "standalone/engine/startup.h"

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace velmora::standalone::test {
namespace {
namespace fs = std::filesystem;

TEST(Startup, ThreeLogsAndASecondStartAppends) {
  DataFolder folder;
  EXPECT_EQ(working_folder(), folder.path());
  begin_process(working_folder());
  VL_INFO(LOGGERE, "first run exit line");
  base::close_loggers();
  begin_process(working_folder());  // the same day's second start
  for (const char* file : {"exit_func.log", "scalper_error.log", "orderlog.log"}) {
    const std::string text = folder.log(file);
    EXPECT_EQ(count_of(text, "Working | Pintrel v2.1.61"), 2u) << file;
    EXPECT_EQ(text.find(" - INFO - [open_logs:"), 23u) << file << ": " << text;
  }
  const std::string orderlog = folder.log("orderlog.log");
  EXPECT_EQ(count_of(orderlog, "] - started\n"), 2u) << orderlog;
  EXPECT_NE(folder.log("exit_func.log").find("first run exit line"), std::string::npos);
  // Nothing rotated, nothing else written to the folder.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(base::logs_dir())) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);
}

// On a machine set to UTC a line is stamped in India's time, like the folder it is in.
TEST(Startup, LogLinesAreStampedInIndiasTime) {
  DataFolder folder;
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const std::string before = india_date_time(std::chrono::system_clock::now());
  folder.open_logs();
  const std::string after = india_date_time(std::chrono::system_clock::now());
  const std::string text = folder.log("orderlog.log");
  ASSERT_GE(text.size(), 19u);
  const std::string stamp = text.substr(0, 19);
  EXPECT_TRUE(stamp == before || stamp == after) << stamp << " vs " << before;
}

TEST(Startup, ConfigurationFallsBackToDefaults) {
  DataFolder folder;
  const fs::path file = folder.path() / "resource" / "config.json";
  fs::create_directories(file.parent_path());
  struct Case {
    const char* name;
    std::optional<std::string> text;
    std::optional<double> dpi;
    std::string colour;
    int blur;
    bool mica;
  };
  const Case cases[] = {
      {"missing", std::nullopt, std::nullopt, "#3355ea", 15, false},
      {"not JSON", "{oops", std::nullopt, "#3355ea", 15, false},
      {"not an object", "[1,2]", std::nullopt, "#3355ea", 15, false},
      {"values",
       R"({"MainWindow":{"DpiScale":1.5,"MicaEnabled":true},"Kit":{"ThemeColor":"#112233"},"Material":{"AcrylicBlurRadius":40}})",
       1.5, "#112233", 40, true},
      {"outside the allowed values",
       R"({"MainWindow":{"DpiScale":3,"MicaEnabled":"yes"},"Kit":{"ThemeColor":"blue"},"Material":{"AcrylicBlurRadius":41}})",
       std::nullopt, "#3355ea", 15, false},
      {"Auto", R"({"MainWindow":{"DpiScale":"Auto"}})", std::nullopt, "#3355ea", 15, false},
  };
  for (const Case& c : cases) {
    fs::remove(file);
    if (c.text) write_file_atomically(file, *c.text);
    const Config cfg = read_config(file);
    EXPECT_EQ(cfg.dpiScale, c.dpi) << c.name;
    EXPECT_EQ(cfg.themeColor, c.colour) << c.name;
    EXPECT_EQ(cfg.blurRadius, c.blur) << c.name;
    EXPECT_EQ(cfg.micaEnabled, c.mica) << c.name;
  }
}

TEST(Startup, OnlyAngelOneWaitsASecondAfterTheRestore) {
  EXPECT_EQ(after_restore_wait("AngelOne"), std::chrono::milliseconds(1000));
  EXPECT_EQ(after_restore_wait("AliceBlue"), std::chrono::milliseconds(0));
  EXPECT_EQ(after_restore_wait("Dhan"), std::chrono::milliseconds(0));
}

TEST(Restore, SubscribesEachTokenOnceAndStartsMonitorsByStatus) {
  ScalperWorld w;
  const char* statuses[] = {STATUS_CURRENT, STATUS_PENDING, STATUS_UNDERLYING, STATUS_FINISHED, STATUS_REJECTED};
  for (const char* st : statuses) w.s().dff.append(w.trade("35001", "BUY", st));
  w.s().dff.append(w.trade("35002", "SELL", STATUS_CURRENT));
  std::vector<std::string> subscribed, started;
  Scalper::RestoreHooks hooks;
  hooks.subscribe = [&](const std::string& token, const std::string& symbol) {
    subscribed.push_back(token + "/" + symbol);
    if (token == "35002") throw std::runtime_error("feed refused");
  };
  hooks.trade_monitor = [&](std::size_t i) { started.push_back("trade " + std::to_string(i)); };
  hooks.pending_monitor = [&](std::size_t i) { started.push_back("pending " + std::to_string(i)); };
  hooks.underlying_monitor = [&](std::size_t i) { started.push_back("underlying " + std::to_string(i)); };
  w.s().log_restoring();
  w.s().restore(hooks);
  EXPECT_EQ(subscribed, (std::vector<std::string>{"35001/NIFTY", "35002/NIFTY"}));
  // A failed subscription is logged and the record still gets its monitor.
  EXPECT_EQ(started, (std::vector<std::string>{"trade 0", "pending 1", "underlying 2", "trade 5"}));
  EXPECT_EQ(w.s().last_ltp.restored(), (std::vector<std::string>{"35001", "35002"}));
  const std::string errors = w.folder.log("scalper_error.log");
  EXPECT_NE(errors.find("Exception occurred 2026-03-10 10:15:00\nstd::runtime_error: feed refused"), std::string::npos)
      << errors;
  EXPECT_NE(w.folder.log("orderlog.log").find("started -- restoring 6 trade(s) from the last session"),
            std::string::npos);
}

TEST(Threads, AWorkerExceptionIsLoggedOnceAndTheWorkerEnds) {
  ScalperWorld w;
  ASSERT_TRUE(w.s().spawn([] { throw std::runtime_error("monitor broke"); }));
  ASSERT_TRUE(w.s().spawn([] { throw 42; }));
  w.s().stop();
  const std::string errors = w.folder.log("scalper_error.log");
  EXPECT_EQ(count_of(errors, "UNCAUGHT EXCEPTION 2026-03-10 10:15:00"), 2u) << errors;
  EXPECT_EQ(count_of(errors, "std::runtime_error: monitor broke"), 1u);
  EXPECT_EQ(count_of(errors, "\nint\n"), 1u) << errors;
  EXPECT_TRUE(w.terminated.empty());
}

TEST(Threads, TerminateGoesThroughTheHook) {
  ScalperWorld w;
  w.s().terminate(9);
  EXPECT_EQ(w.terminated, std::vector<int>{9});
}

TEST(Ids, SlicesInOneClockTickGetRisingIds) {
  ScalperWorld w;  // the virtual clock stands still
  std::vector<std::string> ids;
  std::vector<std::thread> threads;
  std::mutex mu;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        std::string id = w.s().new_idx();
        std::lock_guard lock(mu);
        ids.push_back(id);
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<long long> seen;
  for (const auto& id : ids) seen.insert(std::stoll(id));
  EXPECT_EQ(seen.size(), 400u);
  const long long start_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(VirtualClock::default_start().time_since_epoch()).count();
  EXPECT_EQ(*seen.begin(), start_ns);
}

}  // namespace
}  // namespace velmora::standalone::test
