// The stream decoders of the other brokers, one case each: a message of 100 packets (or, for the
// per-frame streams, 100 frames) parsed and ingested by a FeedService. Counts heap allocations per
// tick in steady state.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "marketdata/angel_frames.h"
#include "marketdata/feed_service.h"
#include "marketdata/kite_frames.h"
#include "marketdata/kotak_frames.h"
#include "marketdata/noren_frames.h"
#include "marketdata/upstox_connector.h"
#include "upstox_feed.pb.h"

namespace {
std::atomic<long long> g_allocs{0};
}

// GCC reads the replacement operators' malloc/free pairing as a new/delete mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace velmora::marketdata;

template <typename T>
void put_le(std::string& b, std::size_t at, T v) {
  std::memcpy(&b[at], &v, sizeof v);
}
template <typename T>
void put_be(std::string& b, std::size_t at, T v) {
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof v);
  for (std::size_t i = 0; i < sizeof(T); ++i) b[at + i] = static_cast<char>(raw[sizeof(T) - 1 - i]);
}

std::vector<std::string> angel_frames() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i) {
    std::string f(379, '\0');
    f[0] = 3;
    f[1] = 2;
    const std::string token = std::to_string(43000 + i);
    std::memcpy(&f[2], token.data(), token.size());
    put_le<std::int64_t>(f, 43, 10000 + i);
    put_le<std::int16_t>(f, 147, 1);
    put_le<std::int64_t>(f, 157, 9990 + i);
    put_le<std::int64_t>(f, 257, 10010 + i);
    out.push_back(f);
  }
  return out;
}

std::string kite_message() {
  std::string m(2, '\0');
  put_be<std::uint16_t>(m, 0, 100);
  for (int i = 0; i < 100; ++i) {
    std::string p(186, '\0');
    put_be<std::uint16_t>(p, 0, 184);
    put_be<std::uint32_t>(p, 2, 0x0102u + (static_cast<std::uint32_t>(i) << 8));
    put_be<std::int32_t>(p, 6, 10000 + i);
    put_be<std::int32_t>(p, 2 + 68, 9990 + i);
    put_be<std::int32_t>(p, 2 + 128, 10010 + i);
    m += p;
  }
  return m;
}

std::string kotak_message() {
  std::string m;
  for (int i = 0; i < 100; ++i) {
    std::string p(176, '\0');
    put_le<std::uint16_t>(p, 0, 176);
    put_le<std::uint16_t>(p, 2, 7208);
    p[4] = 2;
    p[5] = 4;
    put_le<std::uint32_t>(p, 9, 40000u + static_cast<std::uint32_t>(i));
    put_le<std::uint32_t>(p, 69, 10000u + static_cast<std::uint32_t>(i));
    put_le<std::int32_t>(p, 152, 9990 + i);
    put_le<std::int32_t>(p, 168, 10010 + i);
    m += p;
  }
  return m;
}

std::vector<std::string> noren_frames() {
  std::vector<std::string> out;
  for (int i = 0; i < 100; ++i)
    out.push_back(R"({"t":"tf","e":"NFO","tk":")" + std::to_string(43000 + i) + R"(","lp":")" +
                  std::to_string(100 + i) + R"(.05","bp1":"100.00","sp1":"100.10","v":"12345"})");
  return out;
}

std::string upstox_message() {
  velmora::upstox::FeedResponse r;
  for (int i = 0; i < 100; ++i) {
    auto* m = (*r.mutable_feeds())["NSE_FO|" + std::to_string(43000 + i)].mutable_fullfeed()->mutable_marketff();
    m->mutable_ltpc()->set_ltp(100.0 + i);
    m->mutable_ltpc()->set_cp(99.0);
    auto* q = m->mutable_marketlevel()->add_bidaskquote();
    q->set_bidp(99.95 + i);
    q->set_askp(100.05 + i);
    m->set_oi(1000);
    m->set_vtt(5000);
  }
  return r.SerializeAsString();
}

template <typename Parse>
void run_case(benchmark::State& state, const char* broker, Parse&& parse) {
  FeedService feed(broker);
  const std::function<void(const Tick&)> sink = [&feed](const Tick& t) { feed.ingest(t); };
  parse(sink);  // warm the table
  parse(sink);
  const long long allocs0 = g_allocs.load();
  for (auto _ : state) parse(sink);
  const long long allocs = g_allocs.load() - allocs0;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 100));
  state.counters["allocs_per_tick"] = static_cast<double>(allocs) / static_cast<double>(state.iterations() * 100);
}

void BM_AngelFramesIntoFeed(benchmark::State& state) {
  const auto frames = angel_frames();
  Tick t;
  run_case(state, "AngelOne", [&](const std::function<void(const Tick&)>& sink) {
    for (const auto& f : frames)
      if (parse_angel_frame(f, 2.0, t)) sink(t);
  });
}
BENCHMARK(BM_AngelFramesIntoFeed);

void BM_KiteFramesIntoFeed(benchmark::State& state) {
  const std::string msg = kite_message();
  const KiteExchangeMap map;
  run_case(state, "Zerodha",
           [&](const std::function<void(const Tick&)>& sink) { parse_kite_frame(msg, map, 2.0, sink); });
}
BENCHMARK(BM_KiteFramesIntoFeed);

void BM_KotakPacketsIntoFeed(benchmark::State& state) {
  const std::string msg = kotak_message();
  run_case(state, "Kotak", [&](const std::function<void(const Tick&)>& sink) {
    parse_kotak_packets(msg, KOTAK_DEFAULT_DIVIDERS, 2.0, sink);
  });
}
BENCHMARK(BM_KotakPacketsIntoFeed);

void BM_NorenJsonIntoFeed(benchmark::State& state) {
  const auto frames = noren_frames();
  NorenDecoder decoder;  // one per connection, as the connector keeps it
  Tick t;
  run_case(state, "AliceBlue", [&](const std::function<void(const Tick&)>& sink) {
    for (const auto& f : frames)
      if (decoder.decode(f, 2.0, t) == NorenDecoder::Result::tick) sink(t);
  });
}
BENCHMARK(BM_NorenJsonIntoFeed);

void BM_UpstoxProtobufIntoFeed(benchmark::State& state) {
  const std::string msg = upstox_message();
  UpstoxConnector::Decoder decoder;
  run_case(state, "Upstox", [&](const std::function<void(const Tick&)>& sink) { decoder.decode(msg, 2.0, sink); });
}
BENCHMARK(BM_UpstoxProtobufIntoFeed);

}  // namespace

BENCHMARK_MAIN();
