/*
 * Runs a QuoteConnector against a local fake of the Groww price endpoint and checks what it asks,
 * how long it pauses and what it reports. The connector's waits go to a sleeper callback that
 * returns at once, so a test covers many rounds without real delay. That callback is also where
 * most tests call stop(), which fixes the number of rounds. It has to be installed before start().
 * Results are compared after stop_and_join(), when the poller no longer adds to them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/http_session.h"
#include "fakes/fake_http_server.h"
#include "marketdata/contract_master.h"
#include "marketdata/quote_connector.h"
#include "stream_test_util.h"

using namespace velmora::marketdata;
using velmora::fakes::FakeHttpServer;
using velmora::fakes::FakeReply;
using velmora::fakes::FakeRequest;
using velmora::marketdata::test::Recorder;
using velmora::marketdata::test::wait_until;

namespace {

// Keeps empty pieces: "a," gives "a" and "", and an empty text gives one empty string rather than
// an empty list, because the loop also runs when start equals the size.
std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = text.find(sep, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// Splits on '&' before decoding, so an encoded '&' stays inside its value. A missing query or name
// gives an empty string.
std::string query_value(const std::string& target, const std::string& name) {
  const auto q = target.find('?');
  if (q == std::string::npos) return {};
  for (const auto& pair : split(target.substr(q + 1), '&')) {
    const auto eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string v = pair.substr(eq + 1), out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      // The bound needs two characters after the '%'; a cut-off escape at the end is copied as it
      // stands. For "%2C" at position 0 the size is 3, so 2 < 3 holds and a comma comes out.
      if (v[i] == '%' && i + 2 < v.size()) {
        out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += v[i];
      }
    }
    return out;
  }
  return {};
}

// Groww's last-price endpoint: every asked symbol priced at 100 + its position, "BAD" symbols
// refused, "ZERO" ones priced 0 and "NULL" ones null.
struct GrowwFake {
  std::mutex mu;
  std::vector<std::vector<std::string>> asked;  // symbols per request
  std::vector<std::string> segments;
  // While this is 0 the fake prices symbols. Any other value is returned as the HTTP status before
  // the request is recorded, so requests() does not count such replies.
  int status_override = 0;
  // Declared last so that the fields its handler uses are built before the server and destroyed
  // after it.
  FakeHttpServer server{[this](const FakeRequest& r) {
    std::lock_guard lock(mu);
    if (status_override) return FakeReply{status_override, "forbidden", "text/plain", {}};
    const auto symbols = split(query_value(r.target, "exchange_symbols"), ',');
    // Recorded before the symbols are examined, so refused batches count as requests too.
    asked.push_back(symbols);
    segments.push_back(query_value(r.target, "segment"));
    nlohmann::json payload = nlohmann::json::object();
    for (std::size_t i = 0; i < symbols.size(); ++i) {
      // One bad symbol refuses the whole batch, with no prices for its neighbours. The connector
      // can find the culprit only by asking again in smaller batches.
      if (symbols[i].find("BAD") != std::string::npos)
        return FakeReply{
            400, R"({"status":"FAILURE","error":{"message":"invalid symbol","code":"GA001"}})", "application/json", {}};
      if (symbols[i].find("ZERO") != std::string::npos)
        payload[symbols[i]] = 0;
      else if (symbols[i].find("NULL") != std::string::npos)
        payload[symbols[i]] = nullptr;
      else
        payload[symbols[i]] = 100.0 + static_cast<double>(i);
    }
    payload["NSE_NEVERASKED"] = 5.0;
    return FakeReply{200, nlohmann::json{{"status", "SUCCESS"}, {"payload", payload}}.dump(), "application/json", {}};
  }};
  std::size_t requests() {
    std::lock_guard lock(mu);
    return asked.size();
  }
};

velmora::brokers::web::WebHosts hosts_at(const std::string& origin) {
  auto h = velmora::brokers::web::default_web_hosts();
  h.groww_api = origin;
  return h;
}

// Records the waits and stops the poller after `rounds` round pauses (or failure waits).
struct Waits {
  std::mutex mu;
  std::vector<double> list;
  // The returned callback refers to this object and to the connector, so both must outlive the
  // polling.
  std::function<void(double)> stop_after(QuoteConnector& c, int rounds) {
    return [this, &c, rounds](double s) {
      std::lock_guard lock(mu);
      list.push_back(s);
      int ends = 0;
      // Only waits of a second or more end a round; the 0.21 gaps between requests do not. After
      // 0.21, 0.21, 0.21, 1.0 the count is 1.
      for (double w : list) ends += w >= 1.0;
      if (ends >= rounds) c.stop();
    };
  }
  std::vector<double> get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// Keeps the log lines the poller writes.
struct LoggedQuotes : QuoteConnector {
  using QuoteConnector::QuoteConnector;
  // Joins the poller here, while the log fields and the write_log override still exist. The base
  // destructor would run after they are gone.
  ~LoggedQuotes() override { stop_and_join(); }
  std::mutex log_mu;
  std::vector<std::string> lines;
  void write_log(Level, const std::string& line, const std::string&) override {
    std::lock_guard lock(log_mu);
    lines.push_back(line);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mu);
    return lines;
  }
};

// The default bad_at of -1 matches no index, so all keys are good. nfo_keys(50, 17) gives K100 to
// K149 with BAD117 in place of K117.
std::vector<FeedKey> nfo_keys(int n, int bad_at = -1) {
  std::vector<FeedKey> keys;
  for (int i = 0; i < n; ++i) keys.emplace_back("NFO", (i == bad_at ? "BAD" : "K") + std::to_string(100 + i));
  return keys;
}

}  // namespace

TEST(QuoteConnector, BatchesOfFiftyAndSegments) {
  GrowwFake fake;
  QuoteConnector c("Groww", {{"Authorization", "Bearer g"}}, hosts_at(fake.server.origin()));
  Recorder rec;
  rec.attach(c);
  Waits waits;
  c.set_sleeper(waits.stop_after(c, 1));
  // With the two unpriced keys below this makes 120, which must split into requests of 50, 50 and
  // 20.
  auto keys = nfo_keys(118);
  keys.emplace_back("NFO", "ZERO1");
  keys.emplace_back("NFO", "NULL1");
  c.subscribe(keys);
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
  c.stop_and_join();
  ASSERT_EQ(fake.asked.size(), 3u);
  EXPECT_EQ(fake.segments, (std::vector<std::string>{"FNO", "FNO", "FNO"}));
  EXPECT_EQ(fake.asked[0].size(), 50u);
  EXPECT_EQ(fake.asked[1].size(), 50u);
  EXPECT_EQ(fake.asked[2].size(), 20u);
  EXPECT_EQ(fake.asked[0][0], "NSE_K100");
  // One gap follows each of the three requests, the last included, and then comes the pause that
  // ends the round.
  EXPECT_EQ(waits.get(), (std::vector<double>{0.21, 0.21, 0.21, 1.0}));
  // Neither the 0 nor the null price gives a tick, nor does a symbol that was never asked for.
  EXPECT_EQ(rec.tick_list().size(), 118u);
  EXPECT_TRUE(rec.saw_state(true, "REST quotes ready"));
  EXPECT_TRUE(rec.saw_state(true, "REST quotes"));
}

TEST(QuoteConnector, SegmentsAndExchangeSymbols) {
  GrowwFake fake;
  QuoteConnector c("Groww", {}, hosts_at(fake.server.origin()));
  Waits waits;
  c.set_sleeper(waits.stop_after(c, 1));
  c.subscribe({{"NSE", "NIFTY"}, {"BFO", "1"}, {"NFO", "35001"}, {"BSE", "SENSEX"}});
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
  c.stop_and_join();
  EXPECT_EQ(fake.segments, (std::vector<std::string>{"CASH", "FNO"}));
  // The order differs from the subscription: the cash request comes first, and symbols are sorted
  // within each request. BFO and NFO keys take the BSE and NSE prefixes.
  EXPECT_EQ(fake.asked, (std::vector<std::vector<std::string>>{{"BSE_SENSEX", "NSE_NIFTY"}, {"BSE_1", "NSE_35001"}}));
}

TEST(QuoteConnector, MasterSymbolsAndNothingWhenIdle) {
  GrowwFake fake;
  Contract k;
  k.broker = "Groww";
  k.exchange = "NFO";
  k.token = "35001";
  k.trading_symbol = "NIFTY25DEC24500CE";
  auto master = std::make_shared<const ContractMaster>("Groww", std::vector<Contract>{k});
  QuoteConnector c("Groww", {}, hosts_at(fake.server.origin()));
  c.set_master(master);
  EXPECT_EQ(c.symbol_of({"NFO", "35001"}), "NIFTY25DEC24500CE");
  // This key has no contract in the master, so its token serves as the symbol.
  EXPECT_EQ(c.symbol_of({"NSE", "NIFTY"}), "NIFTY");

  std::atomic<int> idle{0};
  c.set_sleeper([&](double s) {
    // The length test comes first, so only idle waits are counted. Nothing is subscribed, and the
    // fifth such wait stops the poller.
    if (s == QUOTE_IDLE_S && ++idle >= 5) c.stop();
  });
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }));
  c.stop_and_join();
  EXPECT_EQ(fake.requests(), 0u);
}

TEST(QuoteConnector, RefusedInstrumentsAreIsolated) {
  GrowwFake fake;
  LoggedQuotes c("Groww", {}, hosts_at(fake.server.origin()));
  Recorder rec;
  rec.attach(c);
  Waits waits;
  // Two rounds are needed: the first isolates the bad key, the second shows that it is no longer
  // asked for.
  c.set_sleeper(waits.stop_after(c, 2));
  c.subscribe(nfo_keys(50, 17));
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
  c.stop_and_join();
  EXPECT_EQ(c.refused_keys(), (FeedKeySet{{"NFO", "BAD117"}}));
  // Each of the 49 good keys gets a price in both rounds, so the refusal costs its neighbours
  // nothing even in the first: 98 ticks.
  EXPECT_EQ(rec.tick_list().size(), 49u * 2);
  EXPECT_EQ(c.log(), (std::vector<std::string>{"feed Groww: no quote for NFO:BAD117 (Groww: invalid symbol (GA001)); "
                                               "skipped until reconnect, other prices continue"}));
  // Halving keeps the pause between every request.
  for (double w : waits.get()) EXPECT_GE(w, QUOTE_BATCH_GAP_S);
  // The second round asks for the 49 good keys only, in one request.
  std::lock_guard lock(fake.mu);
  EXPECT_EQ(fake.asked.back().size(), 49u);
  // Setting one key aside must not report the feed as down.
  for (const auto& s : rec.state_list()) EXPECT_TRUE(s.first) << s.second;
}

TEST(QuoteConnector, ALoneRefusedKeyIsSetAsideButAllRefusedFails) {
  GrowwFake fake;
  {
    QuoteConnector c("Groww", {}, hosts_at(fake.server.origin()));
    Recorder rec;
    rec.attach(c);
    Waits waits;
    c.set_sleeper(waits.stop_after(c, 1));
    // With a single key, the refusal is blamed on the key and the connection still counts as up.
    c.subscribe({{"NFO", "BAD1"}});
    c.start();
    ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
    c.stop_and_join();
    EXPECT_EQ(c.refused_keys().size(), 1u);
    for (const auto& s : rec.state_list()) EXPECT_TRUE(s.first) << s.second;
  }
  {
    QuoteConnector c("Groww", {}, hosts_at(fake.server.origin()));
    Recorder rec;
    rec.attach(c);
    Waits waits;
    c.set_sleeper(waits.stop_after(c, 1));
    // When several keys are asked and none is accepted, the refusal counts as a failure of the
    // feed, and no key is set aside.
    c.subscribe({{"NFO", "BAD1"}, {"NFO", "BAD2"}, {"NFO", "BAD3"}});
    c.start();
    ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
    c.stop_and_join();
    EXPECT_TRUE(rec.saw_state(false, "Groww: invalid symbol (GA001)"));
    EXPECT_TRUE(c.refused_keys().empty());
  }
}

TEST(QuoteConnector, SixFailuresEndTheFeed) {
  struct Case {
    bool forbidden;
    std::string last;
  };
  for (const Case& k :
       {Case{true,
             "No prices from Groww: the Groww API subscription has no market-data plan (live data). Buy "
             "the plan, then press Connect again."},
        Case{false, "Quote feed stopped after six failures. Reconnect this broker."}}) {
    GrowwFake fake;
    fake.status_override = 403;
    // Left empty in the forbidden case, whose 403 must come from the server. In the other case it
    // throws a timeout, so the fake is never reached.
    velmora::brokers::HttpSend send;
    if (!k.forbidden)
      send = [](const velmora::base::HttpRequest&) -> velmora::base::HttpResponse {
        throw velmora::base::HttpError(velmora::base::HttpError::Kind::timeout, "Timeout was reached", 28, true, 0);
      };
    QuoteConnector c("Groww", {}, hosts_at(fake.server.origin()), send);
    Recorder rec;
    rec.attach(c);
    std::mutex mu;
    std::vector<double> waits;
    // This sleeper never calls stop(), so the poller has to give up by itself for the test to
    // pass.
    c.set_sleeper([&](double s) {
      std::lock_guard lock(mu);
      waits.push_back(s);
    });
    c.subscribe({{"NSE", "NIFTY"}});
    c.start();
    ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
    c.stop_and_join();
    // The wait doubles from 2 to 32 after each of the first five failures; the sixth ends the feed
    // without another wait.
    EXPECT_EQ(waits, (std::vector<double>{2, 4, 8, 16, 32}));
    const auto states = rec.state_list();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), std::make_pair(false, k.last));
  }
}

TEST(QuoteConnector, SilentKeysAreNamedOnce) {
  GrowwFake fake;
  LoggedQuotes c("Groww", {}, hosts_at(fake.server.origin()));
  std::atomic<double> clock{1000.0};
  c.set_clock([&] { return clock.load(); });
  std::atomic<int> rounds{0};
  c.set_sleeper([&](double s) {
    // Gaps between requests leave the clock alone, so the rounds run at 1000, 1031, 1062 and 1093.
    if (s < 1.0) return;
    clock = clock + 31.0;  // each round moves the clock past the silence limit
    if (++rounds >= 4) c.stop();
  });
  c.subscribe({{"NSE", "ZERO1"}, {"NSE", "NIFTY"}});
  c.start();
  ASSERT_TRUE(wait_until([&] { return !c.running(); }, 10));
  c.stop_and_join();
  // First round at 1000 (first asked, check made); the next check may run 60 s later, at 1062.
  EXPECT_EQ(c.log(), (std::vector<std::string>{"feed Groww: no price received for NSE:ZERO1 (ZERO1)"}));
  // A silent key is only named in the log; unlike a refused one it is not set aside.
  EXPECT_TRUE(c.refused_keys().empty());
  // Both keys share a segment and fit in one request, so four rounds make four requests.
  EXPECT_EQ(fake.requests(), 4u);
}
