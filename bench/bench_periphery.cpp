// Memory of the shell's two bulk jobs, which must stream: a support bundle of a 100 MB ledger and
// seven days of logs, and an installer download. Each run reports the peak resident memory above
// what the process held before it (goal for the bundle: under 64 MB; the download: flat, whatever
// the installer's size). The download's server runs in a child process so its buffers do not count.
#include "fakes/fake_http_server.h"
#include "fakes/test_tls.h"
#include "shell/support_bundle.h"
#include "shell/updates.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

fs::path bench_dir() { return fs::temp_directory_path() / ("vl-bench-periphery-" + std::to_string(::getpid())); }

long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  }
  return 0;
}

// Resets the kernel's peak-RSS mark to the current RSS and returns that.
long reset_peak_kb() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

void make_data(const fs::path& data) {
  fs::create_directories(data);
  {
    SQLite::Database db((data / "velmora.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE trades (id INTEGER PRIMARY KEY, doc BLOB)");
    std::mt19937_64 rng(7);
    std::string blob(4096, '\0');
    SQLite::Transaction tx(db);
    SQLite::Statement ins(db, "INSERT INTO trades (doc) VALUES (?)");
    for (int i = 0; i < 100 * 256; ++i) {  // 100 MB of rows that do not compress away
      for (auto& c : blob) c = static_cast<char>(rng());
      ins.bind(1, blob.data(), static_cast<int>(blob.size()));
      ins.exec();
      ins.reset();
    }
    tx.commit();
  }
  const std::time_t now = std::time(nullptr);
  for (int d = 0; d < 7; ++d) {
    std::time_t t = now - d * 86400;
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char day[16];
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    fs::create_directories(data / "logs" / day);
    for (const char* concern : {"app", "api", "broker", "engine", "orders", "ui", "feed", "metrics", "update"}) {
      std::ofstream log(data / "logs" / day / (std::string(concern) + ".log"));
      for (int i = 0; i < 8000; ++i) {
        log << "2026-12-14 10:00:00,000 - INFO - [velmora." << concern << " run:1] - line " << i
            << " of a day of ordinary logging, enough text to make a file of about one megabyte\n";
      }
    }
  }
}

void BM_SupportBundle(benchmark::State& state) {
  const fs::path data = bench_dir() / "data", out = bench_dir() / "out";
  make_data(data);
  fs::create_directories(out);
  long peak_above = 0;
  for (auto _ : state) {
    const long base = reset_peak_kb();
    const fs::path zip = shell::build_bundle(out, 7, std::nullopt, {data, out, std::nullopt});
    peak_above = std::max(peak_above, status_kb("VmHWM:") - base);
    state.counters["zip_MB"] = static_cast<double>(fs::file_size(zip)) / 1e6;
  }
  state.counters["peak_rss_above_MB"] = static_cast<double>(peak_above) / 1024.0;
  fs::remove_all(bench_dir());
}

// A TLS server for /<bytes> in a child process; returns its port.
int serve_in_child(pid_t& child) {
  const fakes::TestCa& ca = fakes::TestCa::shared();
  int ports[2];
  if (::pipe(ports) != 0) return -1;
  child = ::fork();
  if (child == 0) {
    fakes::FakeHttpServer server(
        [](const fakes::FakeRequest& req) {
          fakes::FakeReply r;
          r.content_type = "application/octet-stream";
          r.body.assign(std::stoul(req.path().substr(1)), 'i');
          return r;
        },
        &ca);
    const int port = server.port();
    [[maybe_unused]] auto n = ::write(ports[1], &port, sizeof port);
    ::pause();
    ::_exit(0);
  }
  int port = -1;
  [[maybe_unused]] auto n = ::read(ports[0], &port, sizeof port);
  ::close(ports[0]);
  ::close(ports[1]);
  return port;
}

int server_port = -1;

void BM_InstallerDownload(benchmark::State& state) {
  const int port = server_port;
  const auto bytes = static_cast<std::size_t>(state.range(0)) << 20;
  shell::Update u;
  u.version = "9.9.9";
  u.source = "platform";
  u.url = "https://127.0.0.1:" + std::to_string(port) + "/" + std::to_string(bytes);
  shell::FetchOptions options{bench_dir() / "updates", fakes::TestCa::shared().ca_file(), {}};
  long peak_above = 0;
  for (auto _ : state) {
    const long base = reset_peak_kb();
    shell::fetch(u, {}, options);
    peak_above = std::max(peak_above, status_kb("VmHWM:") - base);
  }
  state.counters["peak_rss_above_MB"] = static_cast<double>(peak_above) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_InstallerDownload)->Arg(16)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_SupportBundle)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Forked before anything here starts a thread.
  pid_t child = -1;
  server_port = serve_in_child(child);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  return 0;
}
