// The older price feeds: their decoders on fixed frames, and each feed against a loopback socket.

#include "fakes/fake_http_server.h"
#include "fakes/fake_iifl.h"
#include "fakes/fake_route_table.h"
#include "fakes/fake_upstox.h"
#include "fakes/ws_fake.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/feeds/aliceblue.h"
#include "legacy/feeds/angelone.h"
#include "legacy/feeds/feed_log.h"
#include "legacy/feeds/finvasia.h"
#include "legacy/feeds/frames.h"
#include "legacy/feeds/iifl.h"
#include "legacy/feeds/socket_io.h"
#include "legacy/feeds/upstox.h"
#include "legacy/feeds/upstox_frames.h"
#include "legacy/feeds/zerodha.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

// Checks the price feeds at two levels: first the pure decoders and message builders on bytes
// built by hand, then whole feeds talking to fake servers inside the test process. A feed test
// points the feed's options at a fake, starts it with the callbacks of a Recorder, scripts frames
// or drops from the server side and polls with eventually until the effect shows. The Recorder's
// mutex guards what the callbacks store, because the test thread reads it while a feed is running.
// The last part puts the feeds in one table, so that silence, refusal and growing waits are tested
// by shared loops instead of one copy per feed.
extern char** environ;

namespace velmora::legacy::fxp {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Polls pred on the calling thread about every 10 ms and reports the outcome instead of failing,
// so callers wrap it in ASSERT_TRUE, above all where the next line indexes what was waited for.
template <typename Pred>
bool eventually(Pred pred, double seconds = 5.0) {
  // The steady clock keeps the deadline unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the deadline: a condition that came true during the final sleep still
  // counts, and pred runs at least once even with zero seconds.
  return pred();
}

// Returns an empty string when the file can't be opened, so a search for text that must be absent
// also succeeds on a missing file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// A folder that lives as long as the object. Declare it before the FeedLog that writes into it, so
// that the log is destroyed first.
struct TempDir {
  fs::path path;
  explicit TempDir(const std::string& name) {
    // The process id keeps test processes running side by side apart; within one process the name
    // alone must tell live folders apart.
    path = fs::temp_directory_path() / ("vl-" + name + "-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, since old log files would
    // upset checks on content and backups.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Ticks and lifecycle calls a feed made, readable from the test thread.
struct Recorder {
  // Not recursive: a test holding it must read the fields directly, because tick_count, last_tick
  // and open_count would block on it forever.
  std::mutex mutex;
  std::vector<LtpTick> ticks;
  int opens = 0;
  std::vector<std::pair<std::string, std::string>> closes;
  std::vector<std::string> errors;

  // The lambdas capture this, so the Recorder has to stay at its address for as long as a feed may
  // still call them.
  Callbacks callbacks() {
    // The four entries are matched by position: tick, open, close, error.
    return {[this](const LtpTick& t) {
              std::lock_guard lock(mutex);
              ticks.push_back(t);
            },
            [this] {
              std::lock_guard lock(mutex);
              ++opens;
            },
            [this](const std::string& code, const std::string& message) {
              std::lock_guard lock(mutex);
              closes.emplace_back(code, message);
            },
            [this](const std::string& error) {
              std::lock_guard lock(mutex);
              errors.push_back(error);
            }};
  }
  std::size_t tick_count() {
    std::lock_guard lock(mutex);
    return ticks.size();
  }
  // Returns a copy, so the caller can compare it after the lock is gone. There must be at least
  // one tick; the tests wait on tick_count first.
  LtpTick last_tick() {
    std::lock_guard lock(mutex);
    return ticks.back();
  }
  int open_count() {
    std::lock_guard lock(mutex);
    return opens;
  }
};

// Builds a packet with the token text from byte 2 and the price in paise as eight bytes from byte
// 43, in the machine's own byte order. The token may take at most 41 bytes, or the price would
// overwrite its end.
std::string angel_packet(const std::string& token, std::int64_t paise, std::size_t size = ANGEL_LTP_PACKET) {
  // The buffer has at least 51 bytes, since the price ends at 43 + 8 = 51. Building it whole and
  // cutting afterwards lets the helper produce packets that are too short without writing past the
  // string.
  std::string p(std::max<std::size_t>(size, 51), '\0');
  p[0] = 1;
  p[1] = 1;
  std::memcpy(p.data() + 2, token.data(), token.size());
  std::memcpy(p.data() + 43, &paise, sizeof paise);
  p.resize(size);
  return p;
}

// Big-endian bytes for the Kite frames: be16(8) gives 00 08 and be32(265) gives 00 00 01 09. The
// braces build the string from single characters, so zero bytes are kept instead of ending it.
std::string be16(unsigned v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }
std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The 0.1 s default keeps reconnect tests short and is also the first step of the waits checked at
// the end.
AngelOneFeedOptions angel_options(std::string url, double reconnect_delay_s = 0.1) {
  AngelOneFeedOptions o;
  o.ws_url = std::move(url);
  o.reconnect_delay_s = reconnect_delay_s;
  return o;
}

// ---------------------------------------------------------------- decoders

TEST(LegacyFeeds, AngelTakesOnlyWholeLtpPacketsWithADigitToken) {
  // One scratch tick serves all the calls, so each result also has to come out right whatever the
  // previous packet left in it.
  marketdata::Tick scratch;
  // The price is in hundredths: 750 becomes 7.5, and the negative -125 below becomes -1.25, so the
  // sign has to survive.
  EXPECT_EQ(angel_ltp(angel_packet("12", 750), scratch), (IntTick{12, 7.5}));
  EXPECT_EQ(angel_ltp(angel_packet("26000", -125), scratch), (IntTick{26000, -1.25}));
  // One byte short, one byte long and far too long: the length must match exactly, not merely
  // reach the price field.
  for (std::size_t size : {std::size_t{50}, std::size_t{52}, std::size_t{379}})
    EXPECT_FALSE(angel_ltp(angel_packet("12", 750, size), scratch)) << size;
  EXPECT_FALSE(angel_ltp(angel_packet("12A", 750), scratch));
  EXPECT_FALSE(angel_ltp(angel_packet("", 750), scratch));
  std::string split = angel_packet("12", 750);
  // The token "12" fills bytes 2 and 3 and the padding starts at byte 4, so a digit at byte 6
  // comes after the end of the token. Skipping the zeros would read it as 129.
  split[6] = '9';  // text again after the padding began
  EXPECT_FALSE(angel_ltp(split, scratch));
}

// A message is a two-byte packet count, then for each packet a two-byte length and its body. The
// cases make count and length promise more than the bytes hold; packets complete before that point
// still count.
TEST(LegacyFeeds, KiteCountsOnlyLtpPacketsAndNeverReadsPastTheMessage) {
  // Token 265 is 0x0109, so its low byte is 9, and its price is in hundredths: 750 gives 7.5. The
  // currency case uses low bytes 3 and 6, where 832150000 / 10,000,000 and 832150 / 10,000 both
  // give 83.215.
  const std::string ltp = be32(265) + be32(750);
  const std::string quote44 = be32(777) + std::string(40, '\x01');
  struct Case {
    const char* what;
    std::string message;
    std::vector<IntTick> ticks;
  };
  // In "length past the end" the first packet claims 44 bytes while only 18 follow, so decoding
  // stops there; the intact packet further on is not searched for.
  const std::vector<Case> cases = {
      {"one ltp packet", be16(1) + be16(8) + ltp, {{265, 7.5}}},
      {"ltp and quote", be16(2) + be16(8) + ltp + be16(44) + quote44, {{265, 7.5}}},
      {"count past the end", be16(5) + be16(8) + ltp, {{265, 7.5}}},
      {"length past the end", be16(2) + be16(44) + ltp + be16(8) + ltp, {}},
      {"truncated second packet", be16(2) + be16(8) + ltp + be16(8) + ltp.substr(0, 7), {{265, 7.5}}},
      {"heartbeat", std::string(1, '\0'), {}},
      {"count alone", be16(3), {}},
      // Currency segments: NSE's (3) in 10,000,000ths, BSE's (6) in 10,000ths.
      {"currency",
       be16(2) + be16(8) + be32(0x0103) + be32(832150000) + be16(8) + be32(0x0106) + be32(832150),
       {{0x0103, 83.215}, {0x0106, 83.215}}},
  };
  for (const auto& c : cases) {
    std::vector<IntTick> got;
    // The returned count must agree with the number of callbacks, so both are checked against the
    // same list.
    EXPECT_EQ(kite_ltp(c.message, [&](const IntTick& t) { got.push_back(t); }), c.ticks.size()) << c.what;
    EXPECT_EQ(got, c.ticks) << c.what;
  }
}

// Separates a real tick from an update without a price, a touchline that can't be used, other
// message types and text that isn't a JSON object. Token and price may each be a JSON number or a
// numeric string.
TEST(LegacyFeeds, TouchlineNeedsANumericTokenAndPrice) {
  TouchlineDecoder decoder;
  IntTick t;
  using R = TouchlineDecoder::Result;
  struct Case {
    std::string frame;
    R result;
  };
  // A missing price means different things by type: a "tf" update with only a volume is partial,
  // while a "tk" without "lp" is bad_touchline, because the first answer for a token is expected
  // to carry the price.
  const std::vector<Case> cases = {
      {R"({"t":"tk","e":"NSE","tk":"26000","lp":"24010.55"})", R::tick},
      {R"({"t":"tf","tk":26009,"lp":51000})", R::tick},
      {R"({"t":"tf","tk":"26000","v":"1200"})", R::partial},  // only the volume changed
      {R"({"t":"tk","tk":"26000"})", R::bad_touchline},
      {R"({"t":"tf","tk":"26000","lp":"n/a"})", R::bad_touchline},
      {R"({"t":"tf","tk":"NIFTY","lp":"1"})", R::bad_touchline},
      {R"({"t":"ck","s":"OK"})", R::other},
      {R"(["t","tk"])", R::malformed},
      {R"({"t":"tk",)", R::malformed},
  };
  // The decoder and t are shared by the rows, so a result must not depend on the frame decoded
  // before it.
  for (const auto& c : cases) EXPECT_EQ(decoder.decode(c.frame, t), c.result) << c.frame;
  ASSERT_EQ(decoder.decode(R"({"t":"tk","tk":"26000","lp":"24010.55"})", t), R::tick);
  EXPECT_EQ(t, (IntTick{26000, 24010.55}));
  // The type stays readable for a frame that is not a tick, which lets a caller recognise the
  // connect reply.
  decoder.decode(R"({"t":"ck","s":"OK"})", t);
  EXPECT_EQ(decoder.type(), "ck");
}

TEST(LegacyFeeds, SubscriptionMessages) {
  // Compared as parsed JSON, so key order and spacing in the produced text don't matter.
  EXPECT_EQ(json::parse(angel_subscription("26000", "NSE")), json::parse(R"({"correlationID":"abcde12345","action":1,
                            "params":{"mode":1,"tokenList":[{"exchangeType":1,"tokens":["26000"]}]}})"));
  EXPECT_EQ(json::parse(angel_subscription("1", "CDS"))["params"]["tokenList"][0]["exchangeType"], 13);
  // Exchange names are checked per feed: this one knows NSE and CDS and throws on NSECM, while the
  // IIFL tests below have it the other way round for NSE and NSECM.
  EXPECT_THROW(angel_subscription("26000", "NSECM"), std::invalid_argument);
  // Tokens arrive as strings but go out as JSON numbers, which is why "NIFTY" below has to throw.
  EXPECT_EQ(json::parse(kite_mode_request({"256265"}, "LTP")), json::parse(R"({"a":"mode","v":["ltp",[256265]]})"));
  // For "FULL" the mode string goes out empty; only the token list is carried over.
  EXPECT_EQ(json::parse(kite_mode_request({"1", "2"}, "FULL"))["v"], json::parse(R"(["",[1,2]])"));
  EXPECT_THROW(kite_mode_request({"NIFTY"}, "LTP"), std::invalid_argument);
  // The double SHA-256 of the session token, hex of hex.
  EXPECT_EQ(alice_socket_token("alice-session-1"), "85fa454876243ceb262f99a176287b521d8b786e2166a74dee91b2a9835949c2");
}

// ---------------------------------------------------------------- feed.log

TEST(LegacyFeeds, FeedLogStaysOffWhenItsFolderIsMissingAndKeepsTwoBackups) {
  TempDir dir("feedlog");
  // The folder is looked for once, in the constructor. Creating it later doesn't switch this log
  // on, as the second info call shows.
  FeedLog off(dir.path / "2026-12-15");
  off.info("lost");
  fs::create_directories(dir.path / "2026-12-15");
  off.info("still lost");
  EXPECT_FALSE(off.enabled());
  EXPECT_FALSE(fs::exists(dir.path / "2026-12-15" / "feed.log"));

  // A limit of 200 bytes with two backups: twenty lines make the log rotate repeatedly, so
  // feed.log.1 and feed.log.2 appear and no third backup is kept.
  FeedLog log(dir.path, 200, 2);
  // Each line carries a bearer value, so the checks below prove both that the newest line is kept
  // and that the credential is removed before writing.
  for (int i = 0; i < 20; ++i) log.info("line " + std::to_string(i) + " Authorization: Bearer abcdefghijklmnop");
  EXPECT_TRUE(fs::exists(dir.path / "feed.log.1"));
  EXPECT_TRUE(fs::exists(dir.path / "feed.log.2"));
  EXPECT_FALSE(fs::exists(dir.path / "feed.log.3"));
  EXPECT_LE(fs::file_size(dir.path / "feed.log"), 200u);
  const std::string text = read_file(dir.path / "feed.log");
  EXPECT_NE(text.find("line 19"), std::string::npos);
  EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos) << text;
  EXPECT_NE(text.find(" - INFO - line 19"), std::string::npos) << text;
}

// ---------------------------------------------------------------- Angel One

TEST(LegacyFeeds, AngelFeedSubscribesOnEveryOpeningAndDeliversTicks) {
  fakes::WsFake ws;
  const json session = {{"Authorization", "Bearer jwt-1"},
                        {"x-api-key", "key-1"},
                        {"x-client-code", "A111"},
                        {"x-feed-token", "feed-1"},
                        {"ID", "A111"}};
  angelone feed(session, angel_options(ws.url("/smart-stream")));
  Recorder rec;

  // Before the start: recorded, and sent at the first opening.
  feed.subscribe_token("26000", "NSE");
  // The rejected exchange must leave no trace: only the first subscription may go out at the
  // opening.
  EXPECT_THROW(feed.subscribe_token("26000", "NSECM"), std::invalid_argument);
  feed.start_websocket(rec.callbacks());
  // The message is sent some time after start_websocket returns, so the test waits for it before
  // it indexes texts().
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 1; }));
  EXPECT_EQ(json::parse(ws.texts()[0])["params"]["tokenList"][0]["tokens"][0], "26000");
  EXPECT_EQ(ws.last_header("x-feed-token"), "feed-1");
  EXPECT_EQ(ws.last_header("authorization"), "Bearer jwt-1");

  // Of these four frames two are ticks. The 52-byte packet and the text frame must be passed over
  // without ending the connection, so the last tick is 2401060 / 100 = 24010.6.
  ws.send_binary(angel_packet("26000", 2401055));
  ws.send_binary(angel_packet("26000", 1, 52));
  ws.send_text("pong");
  ws.send_binary(angel_packet("26000", 2401060));
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 2; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"26000", 24010.6}));

  // A drop: the feed comes back and asks again without the caller doing anything.
  ws.close_clients();
  // Three conditions together, because the server can see the second handshake before the
  // subscription has arrived and before the feed reports itself open.
  ASSERT_TRUE(eventually([&] { return ws.handshakes() == 2 && ws.texts().size() == 2 && feed.is_open(); }));
  EXPECT_EQ(ws.texts()[1], ws.texts()[0]);
  ws.send_binary(angel_packet("26000", 2401100));
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 3; }));
  EXPECT_EQ(rec.open_count(), 2);

  // While open a new subscription goes out at once; after the close nothing waits.
  feed.subscribe_token("1", "BSE");
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 3; }));
  feed.close_websocket();
  EXPECT_FALSE(feed.is_open());
  // A subscription made between connections waits for the next opening, as the next test shows.
  // After a deliberate close none will come, so the call must return at once; one second is a
  // generous bound.
  const auto start = std::chrono::steady_clock::now();
  feed.subscribe_token("12", "BSE");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// Covers subscribe_token called while the server refuses every handshake: the call blocks until a
// connection opens and its message is sent there.
TEST(LegacyFeeds, SubscriptionWhileReconnectingGoesOutAtTheOpening) {
  fakes::WsFake ws;
  ws.set_mode(fakes::WsFake::Mode::refuse, 503);
  angelone feed(json::object(), angel_options(ws.url("/smart-stream"), 0.2));
  Recorder rec;
  feed.start_websocket(rec.callbacks());
  ASSERT_TRUE(eventually([&] { return ws.handshakes() >= 1; }));
  // subscribe_token blocks this thread, so another one has to lift the refusal. Keep ASSERT checks
  // out of the stretch up to join: an early return would destroy a joinable thread, which ends the
  // process.
  std::thread opener([&] {
    // 300 ms is longer than the 0.2 s reconnect delay, so the feed is still between attempts when
    // the subscription is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ws.set_mode(fakes::WsFake::Mode::stay_open);
  });
  feed.subscribe_token("26009", "NSE");  // waits for the opening that sends it
  opener.join();
  EXPECT_TRUE(feed.is_open());
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 1; }));
  EXPECT_EQ(json::parse(ws.texts()[0])["params"]["tokenList"][0]["tokens"][0], "26009");
  std::lock_guard lock(rec.mutex);
  EXPECT_FALSE(rec.errors.empty());  // the refused handshakes were reported
}

// ---------------------------------------------------------------- Alice Blue and Shoonya

struct EnvSnapshot {
  std::vector<std::string> vars;
  EnvSnapshot() {
    // environ is an array of "NAME=value" strings ended by a null pointer.
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    std::sort(vars.begin(), vars.end());
  }
};

// Follows one session from the REST call in the constructor through connect, ticks, a drop and the
// close, then searches the log for lines that must be there and secrets that must not.
TEST(LegacyFeeds, AliceFeedOpensItsSessionHandshakesEachOpeningAndKeepsSecretsOutOfTheLog) {
  TempDir dir("alice-feed");
  FeedLog log(dir.path);
  std::vector<fakes::FakeRequest> sessions;
  std::mutex mutex;
  // The handler stores requests under a mutex, as they may arrive on a server thread. Its reply
  // contains a token of its own, used later to show that the response body isn't copied into the
  // log.
  fakes::FakeHttpServer rest([&](const fakes::FakeRequest& r) {
    std::lock_guard lock(mutex);
    sessions.push_back(r);
    return fakes::json_reply(R"({"stat":"Ok","susertoken":"leaked-session-value-77"})");
  });
  fakes::WsFake ws;
  const json session = {{"ID", "AB123"},
                        {"susertoken", "alice-session-1"},
                        {"Authorization", "Bearer alice-session-1"},
                        {"AccessToken", "alice-session-1"}};
  const EnvSnapshot before;
  AliceBlueFeedOptions options;
  options.ws_url = ws.url("/NorenWS/");
  options.rest_base = rest.origin();
  options.log = &log;
  aliceblue feed(session, options);
  ASSERT_EQ(sessions.size(), 1u);  // in the constructor
  EXPECT_EQ(sessions[0].path(), "/open-api/od/v1/profile/createWsSess");
  EXPECT_EQ(json::parse(sessions[0].body), json({{"source", "API"}, {"userId", "AB123"}}));
  EXPECT_EQ(sessions[0].header("authorization"), "Bearer alice-session-1");
  EXPECT_TRUE(feed.session_opened());

  Recorder rec;
  feed.subscribe_token("26000", "NSE");
  feed.start_websocket(rec.callbacks());
  // Two messages per opening, in this order: the connect message, then the recorded subscription.
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 2; }));
  const json connect = json::parse(ws.texts()[0]);
  // uid has one underscore before API and actid has two; both are compared exactly. The session
  // token appears only in its hashed form.
  EXPECT_EQ(connect, json({{"t", "c"},
                           {"uid", "AB123_API"},
                           {"actid", "AB123__API"},
                           {"susertoken", alice_socket_token("alice-session-1")},
                           {"source", "API"}}));
  EXPECT_EQ(json::parse(ws.texts()[1]), json({{"t", "t"}, {"k", "NSE|26000"}}));

  ws.send_text(R"({"t":"ck","s":"OK"})");
  ws.send_text(R"({"t":"tk","e":"NSE","tk":"26000","lp":"24000.05"})");
  ws.send_text("not json");
  ws.send_text(R"({"t":"tf","tk":"26000"})");
  ws.send_text(R"({"t":"tf","tk":"26000","lp":"24001.10"})");
  // Reaching two ticks also proves that the frames in between, one of them not even JSON, did not
  // stop the feed.
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 2; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"26000", 24001.1}));

  ws.close_clients();
  // The new connection repeats the whole sequence, connect message first, so four texts exist and
  // the second pair equals the first.
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 4; }));
  EXPECT_EQ(ws.texts()[2], ws.texts()[0]);
  EXPECT_EQ(ws.texts()[3], ws.texts()[1]);
  feed.close_websocket();

  const std::string text = read_file(dir.path / "feed.log");
  EXPECT_NE(text.find("AliceBlue FEED: createWsSess status=200"), std::string::npos) << text;
  EXPECT_NE(text.find("AliceBlue FEED: connect ACK"), std::string::npos) << text;
  EXPECT_NE(text.find("AliceBlue FEED: FIRST TICK received tk=26000 lp=24000.05"), std::string::npos) << text;
  EXPECT_NE(text.find("AliceBlue FEED: ws CLOSED"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaked-session-value-77"), std::string::npos) << text;
  EXPECT_EQ(text.find("alice-session-1"), std::string::npos) << text;
  // Two bad frames within a minute: one line.
  std::size_t lines = 0;
  // Counts occurrences by searching again from one character past the last hit.
  for (std::size_t at = text.find("data error"); at != std::string::npos; at = text.find("data error", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << text;
  // Nothing the feed did may have changed the process environment.
  EXPECT_EQ(EnvSnapshot().vars, before.vars);
}

TEST(LegacyFeeds, AliceFlowReportCountsEveryTickSinceTheLastReport) {
  TempDir dir("alice-flow");
  FeedLog log(dir.path);
  fakes::FakeHttpServer rest([](const fakes::FakeRequest&) { return fakes::json_reply("{}"); });
  fakes::WsFake ws;
  // Atomic because the test moves the time while the running feed reads it through options.clock.
  // With an injected clock, thirty seconds of traffic pass in moments.
  std::atomic<double> now{1000.0};
  AliceBlueFeedOptions options;
  options.ws_url = ws.url("/NorenWS/");
  options.rest_base = rest.origin();
  options.log = &log;
  options.clock = [&now] { return now.load(); };
  aliceblue feed({{"ID", "AB123"}, {"susertoken", "s"}}, options);
  Recorder rec;
  feed.start_websocket(rec.callbacks());
  // Without a subscription only the connect message goes out, so one text means the socket is
  // ready.
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 1; }));
  for (double at : {1000.0, 1010.0, 1020.0, 1030.0}) {
    now = at;
    const std::size_t before = rec.tick_count();
    ws.send_text(R"({"t":"tf","tk":"26000","lp":"1.5"})");
    // Each tick has to be received before the clock moves on; otherwise a frame sent at 1010 could
    // be counted at 1020 and the report would be off.
    ASSERT_TRUE(eventually([&] { return rec.tick_count() == before + 1; }));
  }
  feed.close_websocket();
  const std::string text = read_file(dir.path / "feed.log");
  // The first tick at 1000 and the next two: one report at 1020; the tick at 1030 starts a new count.
  EXPECT_NE(text.find("AliceBlue FEED: flowing 3 ticks/20s (last tk=26000 lp=1.5)"), std::string::npos) << text;
  EXPECT_EQ(text.find("flowing 1 ticks"), std::string::npos) << text;
}

TEST(LegacyFeeds, ShoonyaFeedAuthorisesWithTheOauthTokenFirst) {
  TempDir dir("shoonya-feed");
  FeedLog log(dir.path);
  fakes::WsFake ws;
  TouchlineOptions options;
  options.ws_url = ws.url("/NorenWSAPI/");
  options.log = &log;
  // With both tokens present the OAuth token is the one sent; the plain feed at the end of this
  // test shows AccessToken used when there is no OAuthToken.
  finvasia feed({{"Id", "FA1"}, {"AccessToken", "session-token"}, {"OAuthToken", "oauth-token"}}, options);
  Recorder rec;
  feed.start_websocket(rec.callbacks());
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 1; }));
  EXPECT_EQ(json::parse(ws.texts()[0]),
            json({{"t", "a"}, {"uid", "FA1"}, {"actid", "FA1"}, {"accesstoken", "oauth-token"}, {"source", "API"}}));
  feed.subscribe_token("26009", "NSE");
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 2; }));
  ws.send_text(R"({"t":"tk","tk":"26009","lp":"51000.5"})");
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 1; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"26009", 51000.5}));
  // An update of other fields than the price is neither a tick nor a line in the log.
  ws.send_text(R"({"t":"tf","tk":"26009","v":"1500"})");
  ws.send_text(R"({"t":"tf","tk":"26009","lp":"51001"})");
  // The price-less update was sent first, so once the later tick is in, that update has been
  // handled too. A count of exactly 2 shows that it gave no tick.
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 2; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"26009", 51001}));
  EXPECT_EQ(read_file(log.file()).find("ERROR"), std::string::npos) << read_file(log.file());

  // The second feed shares the fake server with the first, so its authorisation is the third text.
  finvasia plain({{"Id", "FA1"}, {"AccessToken", "session-token"}}, options);
  plain.start_websocket({});
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 3; }));
  EXPECT_EQ(json::parse(ws.texts()[2])["accesstoken"], "session-token");
}

// ---------------------------------------------------------------- Zerodha

TEST(LegacyFeeds, ZerodhaFeedSubscribesInLtpModeAndStaysClosedAfterAnEnd) {
  fakes::WsFake ws;
  ZerodhaFeedOptions options;
  options.ws_url = ws.url("/");
  // The key contains a space on purpose: it must reach the request target as %20.
  zerodha feed({{"API", "kite key"}, {"AccessToken", "kite-access"}}, options);
  Recorder rec;
  feed.start_websocket(rec.callbacks());
  feed.subscribe_token("256265", "NFO");
  ASSERT_TRUE(eventually([&] { return ws.texts().size() == 1; }));
  EXPECT_EQ(json::parse(ws.texts()[0]), json::parse(R"({"a":"mode","v":["ltp",[256265]]})"));
  EXPECT_EQ(ws.last_target(), "/?api_key=kite%20key&access_token=kite-access");

  // The zero-filled 44-byte packet is consumed but gives no tick, and neither does the one-byte
  // heartbeat after it. The LTP packet gives 2401055 / 100 = 24010.55.
  ws.send_binary(be16(2) + be16(8) + be32(256265) + be32(2401055) + be16(44) + std::string(44, '\0'));
  ws.send_binary(std::string(1, '\0'));
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 1; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"256265", 24010.55}));

  ws.close_clients();
  // This feed does not reconnect, so the drop reaches the caller as one close.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rec.mutex);
    return rec.closes.size() == 1;
  }));
  // That something does not happen can't be polled for, so the test leaves time for a second
  // handshake and then checks that there was none.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ws.handshakes(), 1);
  EXPECT_FALSE(feed.is_open());
}

// ---------------------------------------------------------------- Upstox

TEST(LegacyFeeds, UpstoxV2TakesOnlyLtpcFeedsFallingBackToTheClose) {
  UpstoxV2Decoder decoder;
  std::map<std::string, double> got;
  const auto collect = [&](std::string_view key, double ltp) { got[std::string(key)] = ltp; };
  // Each pair is last price, then close. A last price of 0.0 gives way to the close of 245.5,
  // while 101.5 is kept although a close of 99 is present.
  ASSERT_TRUE(decoder.decode(upstox_v2_ltpc_message({{"NSE_INDEX|Nifty 50", {0.0, 245.5}}, {"NSE_FO|1", {101.5, 99}}}),
                             collect));
  EXPECT_EQ(got, (std::map<std::string, double>{{"NSE_INDEX|Nifty 50", 245.5}, {"NSE_FO|1", 101.5}}));
  // A full feed (choice 2 of Feed) for a key: FeedResponse.feeds = {key: {ff: {}}}.
  const std::string key = "NSE_FO|2";
  // Protobuf by hand: 0x0a is field 1 with a length, here the 8-byte key; 0x12 is field 2 with
  // length 2, holding an empty field 2. The explicit 4 keeps the final zero byte, which a plain
  // literal would lose.
  std::string entry = std::string(1, '\x0a') + static_cast<char>(key.size()) + key + std::string("\x12\x02\x12\x00", 4);
  // The entry is 2 + 8 + 4 = 14 bytes. A one-byte length only works below 128, so a much longer
  // key would need a longer length encoding.
  std::string full = std::string(1, '\x12') + static_cast<char>(entry.size()) + entry;
  got.clear();
  ASSERT_TRUE(decoder.decode(full, collect));
  EXPECT_TRUE(got.empty());
  // Each byte has its continuation bit set, so the first field tag never ends and the message
  // can't be parsed. That is a failure, unlike the full feed above, which is valid but yields no
  // price.
  EXPECT_FALSE(decoder.decode("\xff\xff\xff", collect));
}

TEST(LegacyFeeds, UpstoxFeedAuthorisesAfreshForEveryConnectionAndResubscribes) {
  fakes::FakeUpstox fake;
  const json session = {{"headers", {{"Authorization", "Bearer " + fake.access_token}}}};
  UpstoxFeedOptions options;
  options.rest_base = fake.origin();
  options.reconnect_delay_s = 0.1;
  upstox feed(session, options);
  // The constructor already authorises once. The first connection uses that address, so the count
  // reaches 2 only after the drop.
  EXPECT_EQ(fake.authorisations(), 1);
  Recorder rec;
  feed.subscribe_token("NSE_INDEX|Nifty 50", "NSE");
  feed.start_websocket(rec.callbacks());
  // This feed sends its subscription as a binary frame holding JSON text, so the test looks in
  // binaries() and not in texts().
  ASSERT_TRUE(eventually([&] { return fake.feed().binaries().size() == 1; }));
  const json sub = json::parse(fake.feed().binaries()[0]);
  EXPECT_EQ(sub["method"], "sub");
  EXPECT_EQ(sub["data"], json({{"mode", "ltpc"}, {"instrumentKeys", {"NSE_INDEX|Nifty 50"}}}));
  // The guid isn't known beforehand, so only its length is checked: 36 characters, as in the usual
  // text form of a UUID.
  EXPECT_EQ(sub["guid"].get<std::string>().size(), 36u);

  fake.feed().send_binary(upstox_v2_ltpc_message({{"NSE_INDEX|Nifty 50", {0.0, 245.5}}}));
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 1; }));
  EXPECT_EQ(rec.last_tick(), (LtpTick{"NSE_INDEX|Nifty 50", 245.5}));

  // A drop: an error for the caller, a new address, the subscription again, on_open again.
  fake.feed().close_clients();
  ASSERT_TRUE(eventually([&] { return fake.feed().binaries().size() == 2 && rec.open_count() == 2; }));
  EXPECT_EQ(fake.authorisations(), 2);
  EXPECT_EQ(fake.feed().handshakes(), 2);
  std::lock_guard lock(rec.mutex);
  // A drop that the feed recovers from is not passed on as a close.
  EXPECT_TRUE(rec.closes.empty());
}

TEST(LegacyFeeds, UpstoxFeedWithoutAnAddressFailsToBuild) {
  fakes::FakeUpstox fake;
  UpstoxFeedOptions options;
  options.rest_base = fake.origin();
  // The message goes to standard output, so it is captured. GetCapturedStdout must follow to end
  // the capture, and EXPECT_THROW lets the test run on to it.
  testing::internal::CaptureStdout();
  EXPECT_THROW(upstox({{"headers", {{"Authorization", "Bearer stale"}}}}, options),
               ::velmora::legacy::brokerapi::BrokerApiError);
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("An unexpected error in endpoint_generator: "), std::string::npos);
}

// ---------------------------------------------------------------- IIFL

TEST(LegacyFeeds, SocketIoPacketsAndAddress) {
  using Kind = SocketIoPacket::Kind;
  EXPECT_EQ(read_socket_io(R"(0{"sid":"a"})").kind, Kind::open);
  EXPECT_EQ(read_socket_io("2").kind, Kind::ping);
  EXPECT_EQ(read_socket_io(R"(40{"sid":"b"})").kind, Kind::connected);
  EXPECT_EQ(read_socket_io("41").kind, Kind::disconnected);
  EXPECT_EQ(read_socket_io(R"(44{"message":"no"})").kind, Kind::connect_error);
  // The payload is a JSON string inside the event array, so data comes back with one level of
  // escaping removed, ready to be parsed again.
  const auto event = read_socket_io(R"(42["1512-json-full","{\"a\":1}"])");
  EXPECT_EQ(event.kind, Kind::event);
  EXPECT_EQ(event.name, "1512-json-full");
  EXPECT_EQ(event.data, "{\"a\":1}");
  // An event for a named namespace is not treated as one of the feed's own.
  EXPECT_EQ(read_socket_io(R"(42/admin,["x",1])").kind, Kind::other);
  EXPECT_EQ(read_socket_io("42[oops").kind, Kind::other);
  // The prefix takes the frame two bytes over the limit, so it is refused for its size, where the
  // short broken frame above was merely other.
  EXPECT_EQ(read_socket_io("42" + std::string(SOCKET_IO_MAX_FRAME, 'x')).kind, Kind::refused);
  // https turns into wss, and the transport parameters are appended after the caller's own query.
  EXPECT_EQ(socket_io_address("https://md.test", "/apimarketdata/socket.io", "token=t&userID=u"),
            "wss://md.test/apimarketdata/socket.io/?token=t&userID=u&EIO=4&transport=websocket");
}

TEST(LegacyFeeds, IiflSubscriptionsGoByRestWithSegmentCodes) {
  EXPECT_EQ(
      iifl_subscription("26000", iifl_segment("NSECM"), "LTP"),
      json::parse(R"({"instruments":[{"exchangeSegment":1,"exchangeInstrumentID":26000}],"xtsMessageCode":1512})"));
  EXPECT_EQ(iifl_segment("NSECD"), 3);
  EXPECT_EQ(iifl_segment("MCXFO"), 51);
  EXPECT_THROW(iifl_segment("NSE"), std::invalid_argument);
  // "FULL" has code 1501 and an empty instrument list, although a token was passed.
  EXPECT_EQ(iifl_subscription("26000", 1, "FULL"), json::parse(R"({"instruments":[],"xtsMessageCode":1501})"));
}

TEST(LegacyFeeds, IiflFeedLogsInJoinsTheSocketAndDeliversPriceEvents) {
  fakes::FakeIifl fake;
  IiflFeedOptions options;
  options.base = fake.origin();
  options.socket_base = fake.socket_origin();
  options.min_delay_s = 0.1;
  options.max_delay_s = 0.2;
  iifl feed(json::object(), {{"api_key", fake.md_key}, {"api_secret", fake.md_secret}}, options);
  // The constructor has already logged in, so the session is filled before start_websocket is
  // called.
  EXPECT_EQ(feed.session()["headers"]["authorization"], fake.md_token);
  EXPECT_EQ(feed.session()["user_id"], fake.user);

  feed.subscribe_token("26000", "NSECM");  // by REST, before the socket
  auto posted = fake.recorder().requests_to("/apimarketdata/instruments/subscription");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(json::parse(posted[0].body)["instruments"][0]["exchangeSegment"], 1);
  EXPECT_THROW(feed.subscribe_token("26000", "NSE"), std::invalid_argument);

  Recorder rec;
  feed.start_websocket(rec.callbacks());
  ASSERT_TRUE(eventually([&] { return rec.open_count() == 1; }));
  EXPECT_EQ(fake.joins(), 1);
  EXPECT_NE(fake.socket().last_target().find("EIO=4&transport=websocket"), std::string::npos);

  fake.send_frame("2");
  ASSERT_TRUE(eventually([&] {
    // The texts are taken into one local first, because begin and end must come from the same
    // container.
    auto t = fake.socket().texts();
    return std::find(t.begin(), t.end(), "3") != t.end();
  }));
  fake.emit_price({{"ExchangeInstrumentID", 26000}, {"LastTradedPrice", 24001.5}});
  // An event whose payload can't be parsed is dropped. The price sent after it must still arrive,
  // which is why the wait is for two ticks.
  fake.send_frame(R"(42["1512-json-full","not json"])");
  fake.emit_price({{"ExchangeInstrumentID", 26009}, {"LastTradedPrice", 51000}});
  ASSERT_TRUE(eventually([&] { return rec.tick_count() == 2; }));
  {
    std::lock_guard lock(rec.mutex);
    EXPECT_EQ(rec.ticks[0], (LtpTick{"26000", 24001.5}));
    EXPECT_EQ(rec.ticks[1], (LtpTick{"26009", 51000}));
  }

  // The socket's end is a disconnect; the client joins again by itself.
  fake.socket().close_clients();
  ASSERT_TRUE(eventually([&] { return rec.open_count() == 2; }));
  std::lock_guard lock(rec.mutex);
  ASSERT_EQ(rec.closes.size(), 1u);
  // The socket's end carries no code or message of its own, so the caller gets these fixed
  // placeholders.
  EXPECT_EQ(rec.closes[0], (std::pair<std::string, std::string>{"NoCode", "NoMsg"}));
}

}  // namespace
}  // namespace velmora::legacy::fxp

namespace velmora::legacy::fxp {
namespace {

// ---------------------------------------------------------------- every feed's socket ends

// One feed on the fakes it needs, with the socket server to steer.
struct FeedRig {
  // The void pointer can hold a different kind of fake in each row and still destroys it properly,
  // since shared_ptr remembers the original type.
  std::shared_ptr<void> fakes;  // whatever serves the feed
  // Not owned: it points into what fakes keeps alive.
  fakes::WsFake* ws = nullptr;
  std::unique_ptr<Base> feed;
  // False for a feed that stays closed after its socket ends; the silence test then expects a
  // report but no second handshake.
  bool reconnects = true;
};

// make is a function and not a finished rig, so that servers and feed are built inside the loop,
// with that round's log. Some feeds keep a pointer to the log, so it must outlive the rig.
struct FeedRow {
  std::string name;
  std::function<FeedRig(FeedLog&)> make;
};

// A new feed added here takes part in both loops below. Its options should have short reconnect
// delays, or the five-second waits may run out.
std::vector<FeedRow> every_feed() {
  return {
      {"angelone",
       [](FeedLog& log) {
         auto ws = std::make_shared<fakes::WsFake>();
         auto o = angel_options(ws->url("/smart-stream"));
         o.log = &log;
         return FeedRig{ws, ws.get(), std::make_unique<angelone>(json::object(), o)};
       }},
      {"finvasia",
       [](FeedLog& log) {
         auto ws = std::make_shared<fakes::WsFake>();
         TouchlineOptions o;
         o.ws_url = ws->url("/NorenWSAPI/");
         o.log = &log;
         return FeedRig{ws, ws.get(), std::make_unique<finvasia>(json{{"Id", "FA1"}, {"AccessToken", "t"}}, o)};
       }},
      {"aliceblue",
       [](FeedLog& log) {
         // This feed needs a REST server and a socket. Holding both in one object lets a single
         // shared pointer keep them alive together.
         struct Both {
           fakes::FakeHttpServer rest{[](const fakes::FakeRequest&) { return fakes::json_reply(R"({"stat":"Ok"})"); }};
           fakes::WsFake ws;
         };
         auto both = std::make_shared<Both>();
         AliceBlueFeedOptions o;
         o.ws_url = both->ws.url("/NorenWS/");
         o.rest_base = both->rest.origin();
         o.log = &log;
         const json session = {{"ID", "AB1"}, {"susertoken", "s"}, {"Authorization", "Bearer s"}, {"AccessToken", "s"}};
         return FeedRig{both, &both->ws, std::make_unique<aliceblue>(session, o)};
       }},
      {"zerodha",
       [](FeedLog&) {
         auto ws = std::make_shared<fakes::WsFake>();
         ZerodhaFeedOptions o;
         o.ws_url = ws->url("/");
         // The closing false sets reconnects.
         return FeedRig{ws, ws.get(), std::make_unique<zerodha>(json{{"API", "k"}, {"AccessToken", "a"}}, o), false};
       }},
      {"upstox",
       [](FeedLog&) {
         auto fake = std::make_shared<fakes::FakeUpstox>();
         UpstoxFeedOptions o;
         o.rest_base = fake->origin();
         o.reconnect_delay_s = 0.1;
         const json session = {{"headers", {{"Authorization", "Bearer " + fake->access_token}}}};
         return FeedRig{fake, &fake->feed(), std::make_unique<upstox>(session, o)};
       }},
      {"iifl",
       [](FeedLog&) {
         auto fake = std::make_shared<fakes::FakeIifl>();
         IiflFeedOptions o;
         o.base = fake->origin();
         o.socket_base = fake->socket_origin();
         o.min_delay_s = 0.1;
         o.max_delay_s = 0.2;
         auto feed = std::make_unique<iifl>(json::object(),
                                            json{{"api_key", fake->md_key}, {"api_secret", fake->md_secret}}, o);
         return FeedRig{fake, &fake->socket(), std::move(feed)};
       }},
  };
}

// Each feed has to notice by itself that nothing arrives, end the connection, tell the caller and,
// if it reconnects, try again.
TEST(LegacyFeeds, EverySilentSocketIsClosedReportedAndReconnected) {
  for (const auto& row : every_feed()) {
    SCOPED_TRACE(row.name);
    TempDir dir("silent-" + row.name);
    FeedLog log(dir.path);
    FeedRig rig = row.make(log);
    // Mode and timeout are set before start_websocket, so the very first connection already meets
    // them.
    rig.ws->set_mode(fakes::WsFake::Mode::stall);
    // 0.2 s lets a feed time out and connect again well within the five seconds that eventually
    // allows.
    rig.feed->set_liveness_timeout_s(0.2);
    Recorder rec;
    rig.feed->start_websocket(rec.callbacks());
    // Feeds differ in whether they report this as a close or as an error, so either one counts.
    const auto reported = [&] {
      std::lock_guard lock(rec.mutex);
      return !rec.closes.empty() || !rec.errors.empty();
    };
    if (rig.reconnects) {
      ASSERT_TRUE(eventually([&] { return rig.ws->handshakes() >= 2 && reported(); })) << rig.ws->handshakes();
    } else {
      ASSERT_TRUE(eventually(reported));
      EXPECT_FALSE(rig.feed->is_open());
    }
    // Closed while rec still exists: rec is declared after rig and so is destroyed before it, yet
    // the callbacks point into rec.
    rig.feed->close_websocket();
  }
}

// Checks that repeated refusals neither flood the caller or the log nor hammer the server.
TEST(LegacyFeeds, ARefusingServerIsOneLineAndTheWaitsBackOff) {
  for (const auto& row : every_feed()) {
    if (row.name == "zerodha" || row.name == "upstox" || row.name == "iifl") continue;  // no plain refusal path
    SCOPED_TRACE(row.name);
    TempDir dir("refused-" + row.name);
    FeedLog log(dir.path);
    FeedRig rig = row.make(log);
    rig.ws->set_mode(fakes::WsFake::Mode::refuse, 503);
    Recorder rec;
    rig.feed->start_websocket(rec.callbacks());
    // 0.1 + 0.2 + 0.4 s: a fourth attempt comes only after the waits grew.
    ASSERT_TRUE(eventually([&] { return rig.feed->attempts() >= 4; }));
    rig.feed->close_websocket();
    // With growing waits the attempts fall at about 0, 0.1, 0.3 and 0.7 s, and the next only at
    // 1.5 s. The bound of 8 leaves room for a slow machine but would catch retries without a
    // pause.
    EXPECT_LT(rig.ws->handshakes(), 8);
    {
      std::lock_guard lock(rec.mutex);
      // Four or more failed attempts, but the caller hears of the run of failures once.
      EXPECT_EQ(rec.errors.size(), 1u);
    }
    const std::string text = read_file(log.file());
    std::size_t errors = 0;
    for (std::size_t at = text.find(" - ERROR - "); at != std::string::npos; at = text.find(" - ERROR - ", at + 1))
      ++errors;
    EXPECT_LE(errors, 1u) << text;
  }
}

// Shows the waits a feed would take without running it.
class DelayProbe : public angelone {
 public:
  // The address is only a filler: the probe is never started, so nothing connects to it.
  DelayProbe() : angelone(json::object(), angel_options("ws://127.0.0.1:1/")) {}
  // delivered says whether the last connection brought a frame, which is what resets the wait.
  double next(bool delivered) { return reconnect_delay_s(delivered); }
};

TEST(LegacyFeeds, ReconnectWaitsDoubleToHalfAMinuteAndStartOverAfterAFrame) {
  DelayProbe probe;
  std::vector<double> waits;
  for (int i = 0; i < 11; ++i) waits.push_back(probe.next(false));
  // The wait doubles from 0.1: the ninth is 0.1 x 256 = 25.6, and the tenth would be 51.2 but is
  // held at 30. Doubling a binary floating-point number is exact, so comparing with == works here.
  EXPECT_EQ(waits, (std::vector<double>{0.1, 0.2, 0.4, 0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 30, 30}));
  // A connection that delivered starts the series over at 0.1, and the failure after it waits 0.2,
  // not 30.
  EXPECT_EQ(probe.next(true), 0.1);
  EXPECT_EQ(probe.next(false), 0.2);
}

}  // namespace
}  // namespace velmora::legacy::fxp
