// The older feeds' decoders, one frame at a time on one core, with the heap calls each frame costs:
// Angel One's 51-byte LTP packets, Kite messages of ten LTP packets, touchline JSON on a reused
// parser against a JSON tree per frame, Upstox version 2 messages on a reused message against a
// fresh one per frame.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "legacy/feeds/frames.h"
#include "legacy/feeds/upstox_frames.h"

namespace {
std::atomic<long long> g_allocs{0};
}  // namespace

// GCC reads the replacement operators' malloc/free pairing as a new/delete mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace velmora::legacy::fxp;

std::string angel_frame(int i) {
  std::string p(ANGEL_LTP_PACKET, '\0');
  p[0] = 1;
  p[1] = 2;
  const std::string token = std::to_string(40000 + i);
  std::memcpy(p.data() + 2, token.data(), token.size());
  const std::int64_t paise = 10000 + i * 5;
  std::memcpy(p.data() + 43, &paise, sizeof paise);
  return p;
}

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int b = bytes - 1; b >= 0; --b) out += static_cast<char>((v >> (8 * b)) & 0xFF);
}

std::string kite_message(int first) {
  std::string m;
  put_be(m, 10, 2);
  for (int i = 0; i < 10; ++i) {
    put_be(m, 8, 2);
    put_be(m, 256265 + first + i, 4);
    put_be(m, 2400000 + i * 5, 4);
  }
  return m;
}

std::string touchline(int i) {
  return R"({"t":"tf","e":"NFO","tk":")" + std::to_string(40000 + i) + R"(","lp":")" + std::to_string(100 + i) +
         R"(.05","pc":"1.25","v":"1200","ft":"1765791000"})";
}

template <typename F>
void per_frame(benchmark::State& state, const std::vector<std::string>& frames, F&& decode) {
  std::size_t i = 0;
  for (int w = 0; w < 64; ++w) decode(frames[w % frames.size()]);  // warm the reused state
  const long long before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    decode(frames[i]);
    if (++i == frames.size()) i = 0;
  }
  const long long allocs = g_allocs.load(std::memory_order_relaxed) - before;
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_frame"] = static_cast<double>(allocs) / static_cast<double>(state.iterations());
}

void BM_AngelLtpPacket(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(angel_frame(i));
  velmora::marketdata::Tick scratch;
  double sum = 0;
  per_frame(state, frames, [&](const std::string& f) {
    if (auto t = angel_ltp(f, scratch)) sum += t->ltp;
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_AngelLtpPacket);

void BM_KiteTenPacketMessage(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(kite_message(i * 10));
  double sum = 0;
  per_frame(state, frames, [&](const std::string& f) { kite_ltp(f, [&sum](const IntTick& t) { sum += t.ltp; }); });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_KiteTenPacketMessage);

void BM_TouchlineReusedParser(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(touchline(i));
  TouchlineDecoder decoder;
  IntTick t;
  double sum = 0;
  per_frame(state, frames, [&](const std::string& f) {
    if (decoder.decode(f, t) == TouchlineDecoder::Result::tick) sum += t.ltp;
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TouchlineReusedParser);

// Baseline: a JSON tree per frame.
void BM_TouchlineJsonTree(benchmark::State& state) {
  std::vector<std::string> frames;
  for (int i = 0; i < 256; ++i) frames.push_back(touchline(i));
  double sum = 0;
  per_frame(state, frames, [&](const std::string& f) {
    auto j = nlohmann::json::parse(f, nullptr, false);
    if (j.is_object() && j.contains("lp") && j.contains("tk")) sum += std::stod(j["lp"].get<std::string>());
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_TouchlineJsonTree);

std::vector<std::string> upstox_messages() {
  std::vector<std::string> out;
  for (int i = 0; i < 64; ++i)
    out.push_back(upstox_v2_ltpc_message({{"NSE_FO|" + std::to_string(40000 + i), {100.0 + i, 99.5}},
                                          {"NSE_INDEX|Nifty 50", {24000.5 + i, 23990.0}}}));
  return out;
}

// The decoder keeps one message and clears it between frames.
void BM_UpstoxV2ReusedMessage(benchmark::State& state) {
  const auto frames = upstox_messages();
  UpstoxV2Decoder decoder;
  double sum = 0;
  per_frame(state, frames,
            [&](const std::string& f) { decoder.decode(f, [&sum](std::string_view, double ltp) { sum += ltp; }); });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_UpstoxV2ReusedMessage);

// Baseline: a fresh decoder (and message) per frame.
void BM_UpstoxV2FreshMessage(benchmark::State& state) {
  const auto frames = upstox_messages();
  double sum = 0;
  per_frame(state, frames, [&](const std::string& f) {
    UpstoxV2Decoder decoder;
    decoder.decode(f, [&sum](std::string_view, double ltp) { sum += ltp; });
  });
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_UpstoxV2FreshMessage);

}  // namespace

BENCHMARK_MAIN();
