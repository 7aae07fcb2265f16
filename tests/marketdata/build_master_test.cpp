/*
 * Builds contract masters for several brokers end to end, with a local HTTP server in place of
 * their download sites. A test serves files at the paths a broker uses, calls build_master with a
 * fixed date and a temporary folder, and checks the contracts or the error. The server's request
 * counters show whether an answer came from the day's cache or from a download, and how often a
 * failed one was tried. The pause between tries is replaced, so retries take no real time.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <zip.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "marketdata/build_master.h"
#include "marketdata/instrument_parsers.h"
#include "test_util.h"

using namespace velmora::marketdata;
using namespace velmora::marketdata::test;
namespace fs = std::filesystem;

namespace {

// A loopback file server that counts requests per path. Serving a path again replaces its answer.
class FileServer {
 public:
  // The port is bound before the thread starts, so base() has its port by then, and the
  // constructor returns only once the server reports running, so requests and stop() can follow at
  // once. Requests are counted before the route is looked up, which makes 404 answers count as
  // hits too.
  FileServer() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++hits_[req.path];
      ++total_;
      auto it = routes_.find(req.path);
      if (it == routes_.end()) {
        res.status = 404;
        return;
      }
      if (!it->second.redirect.empty()) {
        res.set_redirect(it->second.redirect);
        return;
      }
      res.status = it->second.status;
      res.set_content(it->second.body, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FileServer() {
    // This makes the listening call return; joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  // The whole route is replaced, so serving a path also ends an earlier redirect there, while its
  // hit count carries on.
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    routes_[path] = Route{std::move(body), status, {}};
  }
  void redirect(const std::string& path, const std::string& to) {
    std::lock_guard lock(mu_);
    routes_[path] = Route{{}, 302, to};
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int total() {
    std::lock_guard lock(mu_);
    return total_;
  }

 private:
  struct Route {
    std::string body;
    int status = 200;
    std::string redirect;
  };
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards the routes and counters, which the server's threads and the test thread both touch.
  std::mutex mu_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
  int total_ = 0;
};

struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() / ("vl-md-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
    fs::create_directories(path);
  }
  ~TempDir() {
    // With an error code the removal reports failure without throwing, which matters in a
    // destructor.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  static std::atomic<int>& counter() {
    static std::atomic<int> c{0};
    return c;
  }
};

DownloadOptions options_for(const FileServer& s, std::vector<double>* sleeps = nullptr) {
  DownloadOptions o;
  for (std::string* h : {&o.hosts.alice, &o.hosts.dhan, &o.hosts.angel, &o.hosts.kite, &o.hosts.shoonya,
                         &o.hosts.upstox, &o.hosts.groww, &o.hosts.firstock, &o.hosts.kotak})
    *h = s.base();
  // Records the pause and returns at once. The pointer is captured by value, so the caller's
  // vector must outlive these options.
  o.sleep = [sleeps](double s) {
    if (sleeps) sleeps->push_back(s);
  };
  return o;
}

std::string gzip(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits selects a gzip wrapper in place of the zlib one. The output
  // buffer is sized from deflateBound plus spare room, so a single Z_FINISH call completes the
  // stream.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string zip_of(const fs::path& dir, const std::string& member, const std::string& text) {
  const fs::path p = dir / "a.zip";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // The source refers to the text without taking a copy, and libzip reads it when zip_close writes
  // the archive. So the text must live until then, and the file can be read back only afterwards.
  zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
  zip_file_add(z, member.c_str(), src, ZIP_FL_OVERWRITE);
  zip_close(z);
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A Dhan build fetches two files, the second holding the MCX board lots, so an uncached build that
// succeeds adds two to the request total.
void serve_dhan(FileServer& s) {
  s.serve("/api-data/api-scrip-master.csv", fixture("dhan.csv"));
  s.serve("/restpy/static/contract_master/MCX.csv", fixture("alice_MCX.csv"));
}

}  // namespace

TEST(BuildMaster, CachesPerDayAndDownloadsAgainNextDay) {
  FileServer s;
  serve_dhan(s);
  TempDir dir;
  const auto o = options_for(s);
  auto m1 = build_master("Dhan", dir.path, false, D(2026, 11, 20), o);
  EXPECT_EQ(s.total(), 2);
  EXPECT_EQ(m1->built_on(), D(2026, 11, 20));
  EXPECT_EQ(m1->size(), 9u);
  const fs::path day1 = master_cache_path(dir.path, "Dhan", D(2026, 11, 20));
  EXPECT_EQ(day1.filename(), "2026-11-20-Dhan-master.bin");
  ASSERT_TRUE(fs::exists(day1));

  auto m2 = build_master("Dhan", dir.path, false, D(2026, 11, 20), o);
  EXPECT_EQ(s.total(), 2);  // the cache answered
  EXPECT_EQ(m2->contracts(), m1->contracts());
  EXPECT_EQ(m2->by_key("MCX", "445001")->lot_size, 250);

  // A file that is not a master cache stays; earlier days' caches go once today's is written.
  std::ofstream(dir.path / "instruments" / "2026-11-19-other.csv") << "x";
  auto m3 = build_master("Dhan", dir.path, false, D(2026, 11, 21), o);
  EXPECT_EQ(s.total(), 4);
  EXPECT_TRUE(fs::exists(master_cache_path(dir.path, "Dhan", D(2026, 11, 21))));
  EXPECT_FALSE(fs::exists(day1));
  EXPECT_TRUE(fs::exists(dir.path / "instruments" / "2026-11-19-other.csv"));

  build_master("Dhan", dir.path, true, D(2026, 11, 21), o);  // forced
  EXPECT_EQ(s.total(), 6);
}

TEST(BuildMaster, MalformedCacheIsRebuilt) {
  FileServer s;
  serve_dhan(s);
  TempDir dir;
  const auto o = options_for(s);
  const Date day = D(2026, 11, 20);
  auto m = build_master("Dhan", dir.path, false, day, o);
  const fs::path p = master_cache_path(dir.path, "Dhan", day);
  std::string good;
  {
    std::ifstream in(p, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(good.size(), 40u);
  EXPECT_EQ(ContractMaster::load_cached(p)->contracts(), m->contracts());

  std::string other_schema = good;
  other_schema[8] = 3;
  std::string huge_count = good;
  const std::size_t count_at = 8 + 4 + 4 + 4 + 4;  // magic, schema, broker length "Dhan", built_on
  // The count starts at offset 24, and its fourth byte is a high one in little-endian order.
  // Setting it to 0x7f claims over two billion contracts, which the loader has to reject.
  huge_count[count_at + 3] = 0x7f;
  // Half a file, a changed schema, a false count, one extra byte and plain garbage must each load
  // as null, and the build then downloads both files again.
  for (const std::string& bad :
       {good.substr(0, good.size() / 2), other_schema, huge_count, good + "x", std::string("garbage")}) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bad;
    EXPECT_EQ(ContractMaster::load_cached(p), nullptr);
    const int before = s.total();
    auto again = build_master("Dhan", dir.path, false, day, o);
    EXPECT_EQ(s.total(), before + 2);
    EXPECT_EQ(again->contracts(), m->contracts());
  }
}

TEST(BuildMaster, FailedCacheWriteStillReturnsTheMaster) {
  FileServer s;
  serve_dhan(s);
  TempDir dir;
  // The cache folder can't be created where a regular file holds its name, so nothing can be
  // stored, yet the nine contracts are still returned.
  std::ofstream(dir.path / "instruments") << "a file where the folder should be";
  auto m = build_master("Dhan", dir.path, false, D(2026, 11, 20), options_for(s));
  EXPECT_EQ(m->size(), 9u);
}

TEST(BuildMaster, DownloadFailuresAndRefusals) {
  FileServer s;
  s.serve("/api-data/api-scrip-master.csv", "nope", 503);
  TempDir dir;
  std::vector<double> sleeps;
  try {
    build_master("Dhan", dir.path, false, D(2026, 11, 20), options_for(s, &sleeps));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "download failed: " + s.base() + "/api-data/api-scrip-master.csv: HTTP 503");
  }
  // A failing address is tried four times, with as many one-second pauses, and leaves no cache
  // file for a later build that day to pick up.
  EXPECT_EQ(s.hits("/api-data/api-scrip-master.csv"), 4);
  EXPECT_EQ(sleeps, (std::vector<double>{1, 1, 1, 1}));
  EXPECT_FALSE(fs::exists(master_cache_path(dir.path, "Dhan", D(2026, 11, 20))));

  // The board lots failing is no failure: the built-in table is used.
  s.serve("/api-data/api-scrip-master.csv", fixture("dhan.csv"));
  auto m = build_master("Dhan", dir.path, false, D(2026, 11, 20), options_for(s));
  EXPECT_EQ(m->by_key("MCX", "445003")->lot_size, 100);

  // A redirect to plain http is refused.
  s.redirect("/instruments", s.base() + "/elsewhere");
  s.serve("/elsewhere", fixture("kite.csv"));
  EXPECT_THROW(build_master("Zerodha", dir.path, false, D(2026, 11, 20), options_for(s)), std::runtime_error);
  EXPECT_EQ(s.hits("/elsewhere"), 0);

  try {
    build_master("Nowhere", dir.path, false, D(2026, 11, 20), options_for(s));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "no contract master loader for Nowhere");
  }

  // The JSON stops in the middle of an object, as a cut-off download would, and the caller gets a
  // readable message instead of a parser error.
  s.serve("/OpenAPI_File/files/OpenAPIScripMaster.json", "[{\"token\":");
  try {
    build_master("AngelOne", dir.path, false, D(2026, 11, 20), options_for(s));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Angel One scrip master download was incomplete; try again in a minute.");
  }

  // Bodies larger than the cap are refused, not buffered.
  auto small = options_for(s);
  small.max_bytes = 100;
  // This path answers directly, without a redirect, so the throw comes from the 100-byte cap; the
  // fixture has to stay longer than that.
  EXPECT_THROW(download_file(s.base() + "/elsewhere", 5, small), std::runtime_error);
}

TEST(BuildMaster, CompressedMasters) {
  FileServer s;
  TempDir dir;
  for (const char* ex : {"NFO", "BFO", "MCX", "NSE"})
    s.serve(std::string("/") + ex + "_symbols.txt.zip",
            zip_of(dir.path, std::string(ex) + "_symbols.txt", fixture(std::string("shoonya_") + ex + ".txt")));
  auto fin = build_master("Finvasia", dir.path, false, D(2026, 11, 20), options_for(s));
  EXPECT_EQ(fin->size(), 7u);
  EXPECT_EQ(fin->by_key("BFO", "800001")->underlying, "SENSEX");

  for (const char* ex : {"NSE", "BSE", "MCX"})
    s.serve(std::string("/market-quote/instruments/exchange/") + ex + ".json.gz",
            gzip(fixture(std::string("upstox_") + ex + ".json")));
  auto up = build_master("Upstox", dir.path, false, D(2026, 11, 20), options_for(s));
  EXPECT_EQ(up->size(), 6u);
  EXPECT_EQ(up->future("NATURALGASM", D(2026, 12, 25))->lot_size, 250);

  s.serve("/market-quote/instruments/exchange/BSE.json.gz", "this is not gzip");
  // The earlier Upstox build cached this day, so without the force argument the damaged file would
  // not be requested.
  EXPECT_THROW(build_master("Upstox", dir.path, true, D(2026, 11, 20), options_for(s)), std::runtime_error);
  EXPECT_THROW(unzip_first(gzip("x"), 1 << 20), std::runtime_error);
  // Five thousand equal letters compress to far fewer than 1000 bytes, so the limit must apply to
  // the unpacked size.
  EXPECT_THROW(gunzip(gzip(std::string(5000, 'a')), 1000), std::runtime_error);
}

TEST(BuildMaster, KotakFallsBackToAnEarlierWholeDay) {
  FileServer s;
  TempDir dir;
  auto serve_day = [&](const std::string& day, bool complete) {
    const std::string base = "/wso2-scripmaster/v1/prod/" + day + "/";
    for (const char* seg : {"nse_fo", "mcx_fo"})
      s.serve(base + "transformed/" + seg + ".csv", fixture(std::string("kotak_") + seg + ".csv"));
    if (complete) s.serve(base + "transformed/bse_fo.csv", fixture("kotak_bse_fo.csv"));
    for (const char* seg : {"nse_cm", "bse_cm"})
      s.serve(base + "transformed-v1/" + seg + "-v1.csv", fixture(std::string("kotak_") + seg + ".csv"));
  };
  serve_day("2026-11-20", false);  // today's bse_fo is missing
  serve_day("2026-11-19", true);
  auto m = build_master("Kotak", dir.path, false, D(2026, 11, 20), options_for(s));
  EXPECT_EQ(m->size(), 7u);
  // The missing file is tried four times, then the day is dropped without asking for mcx_fo and
  // the previous day is read instead.
  EXPECT_EQ(s.hits("/wso2-scripmaster/v1/prod/2026-11-20/transformed/bse_fo.csv"), 4);
  EXPECT_EQ(s.hits("/wso2-scripmaster/v1/prod/2026-11-20/transformed/mcx_fo.csv"), 0);
  EXPECT_EQ(s.hits("/wso2-scripmaster/v1/prod/2026-11-19/transformed-v1/bse_cm-v1.csv"), 1);

  // Seven days of empty files.
  FileServer empty;
  // The 14th to the 20th make seven days, and each file holds a heading without rows, so the
  // downloads succeed but yield no contracts.
  for (int d = 14; d <= 20; ++d) {
    const std::string base = "/wso2-scripmaster/v1/prod/2026-11-" + std::to_string(d) + "/";
    for (const char* seg : {"nse_fo", "bse_fo", "mcx_fo"})
      empty.serve(base + "transformed/" + seg + ".csv", "pSymbol\n");
    for (const char* seg : {"nse_cm", "bse_cm"}) empty.serve(base + "transformed-v1/" + seg + "-v1.csv", "pSymbol\n");
  }
  try {
    // The first half of the test left a cache for this broker and day, so the build has to be
    // forced.
    build_master("Kotak", dir.path, true, D(2026, 11, 20), options_for(empty));
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Kotak Neo public scrip masters are unavailable.");
  }
}

TEST(BuildMaster, GrowwAndFirstockFiles) {
  FileServer s;
  TempDir dir;
  s.serve("/instruments/instrument.csv", fixture("groww.csv"));
  for (const char* ex : {"NFO", "BFO", "NSE", "BSE"})
    s.serve(std::string("/V1/symbols/") + ex, fixture(std::string("firstock_") + ex + ".txt"));
  // The cache file name includes the broker, so both builds can share a folder and a day without
  // answering for each other.
  EXPECT_EQ(build_master("Groww", dir.path, false, D(2026, 11, 20), options_for(s))->size(), 4u);
  EXPECT_EQ(build_master("Firstock", dir.path, false, D(2026, 11, 20), options_for(s))->size(), 4u);
  EXPECT_THROW(download_web_master("Dhan", D(2026, 11, 20), options_for(s)), std::runtime_error);
}
