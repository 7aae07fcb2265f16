/*
 * Turns one set of simulated contracts into each broker's instrument list and binary quote
 * packets, streams live quotes over a fake WebSocket, and puts that socket and an HTTP server
 * behind one loopback port. A subscription frame arrives on the socket's thread, is parsed by its
 * broker's handler and becomes a running quote under a shared lock. The ticker thread then
 * advances the market, reprices those quotes, encodes them in the broker's layout and sends them
 * once the lock is released. The lists are rebuilt when India's day turns, and open quotes are
 * tied to the new ones at once. Nothing is streamed until the feed is started, and both classes
 * stop and join their threads when destroyed.
 */
#include "fakes/sandbox_feed.h"

#include "fakes/fake_angel_one.h"
#include "fakes/fake_kite.h"
#include "fakes/socket_util.h"
#include "fakes/ws_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::fakes {

namespace chr = std::chrono;

namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const MONTHS_UPPER[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string iso(chr::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

// Gives forms such as Dec2026. Month numbers start at 1 and the tables at 0, hence the minus one.
std::string month_year(chr::year_month_day d) {
  return std::string(MONTHS[static_cast<unsigned>(d.month()) - 1]) + std::to_string(static_cast<int>(d.year()));
}

// %g drops trailing zeros, so 24000.0 becomes 24000 and 102.5 stays 102.5. It keeps six
// significant digits, so a strike needing more would come out rounded or in exponent form.
std::string strike_text(double strike) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", strike);
  return buf;
}

// India is 330 minutes ahead of UTC. The shift is made before cutting to whole days, so 20:00 UTC
// on the 14th is 01:30 on the 15th and gives the 15th.
chr::year_month_day india_today() {
  return chr::year_month_day{chr::floor<chr::days>(chr::system_clock::now() + chr::minutes(330))};
}

// Where each demo broker files an index: (Angel One exchange type, master token, the token its
// stream also prices the index under), Zerodha's token.
struct IndexKeys {
  const char* name;
  int angel_type;
  const char* angel_token;
  const char* angel_stream_token;
  const char* angel_symbol;
  std::uint32_t kite_token;
  const char* kite_symbol;
};
// Each Zerodha token here has 9 as its low byte, for example 256265 = 1001 * 256 + 9. step() tells
// indices from contracts by that byte, so a new row must keep to it.
constexpr IndexKeys INDEX_KEYS[] = {
    {"NIFTY", 1, "99926000", "26000", "Nifty 50", 256265, "NIFTY 50"},
    {"BANKNIFTY", 1, "99926009", "26009", "Nifty Bank", 260105, "NIFTY BANK"},
    {"SENSEX", 3, "99919000", "1", "SENSEX", 265, "SENSEX"},
    {"FINNIFTY", 1, "99926037", "26037", "Nifty Fin Service", 257801, "NIFTY FIN SERVICE"},
    {"MIDCPNIFTY", 1, "99926074", "26074", "NIFTY MID SELECT", 288009, "NIFTY MID SELECT"},
    {"BANKEX", 3, "99919012", "12", "BANKEX", 274441, "BANKEX"},
};

// Gives nullptr for an index without a row. Such an index is left out of the Angel One and Zerodha
// lists, while the Dhan master still carries it.
const IndexKeys* index_keys(const std::string& name) {
  for (const auto& k : INDEX_KEYS)
    if (name == k.name) return &k;
  return nullptr;
}

// NSE and any exchange not named here fall through to 1.
int angel_type(const std::string& exchange) {
  return exchange == "NFO" ? 2 : exchange == "BFO" ? 4 : exchange == "MCX" ? 5 : exchange == "BSE" ? 3 : 1;
}

// The contract's id goes in the upper bytes and the segment in the low one: id 1000 on NFO gives
// 1000 * 256 + 2 = 256002. Dividing by 256 gives the id back, which the instrument file relies on,
// and ids must stay below 2^24 to fit. An index without keys gives 0, which callers take as not
// listed.
std::uint32_t kite_token(const SandboxContract& c) {
  if (c.kind == "IDX") {
    const auto* k = index_keys(c.underlying);
    return k ? k->kite_token : 0;
  }
  const std::uint32_t segment = c.exchange == "NFO" ? 2 : c.exchange == "BFO" ? 5 : 7;
  return c.id * 256 + segment;
}

}  // namespace

// One pass fills the CSV and the three maps, so that a security id means the same contract,
// opening price and symbol in each of them. The feed takes its own contracts from this result,
// which keeps the stream in step with the file.
SandboxMaster sandbox_dhan_master(chr::year_month_day today) {
  SandboxMaster m;
  m.csv =
      "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
      "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
      "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
  for (const auto& c : sandbox_contracts(today)) {
    const std::string id = std::to_string(c.id);
    m.contracts[c.id] = c;
    m.prices[c.id] = sandbox_opening_price(c);
    if (c.kind == "IDX") {
      // The feed prices the indices; the parser keeps no row of them.
      m.csv += c.exchange + ",I," + id + ",INDEX,," + c.underlying + ",1.0," + c.underlying +
               ",,,XX,5.0000,NA,INDEX,NA," + c.underlying + "\n";
      m.symbols[c.id] = c.underlying;
      continue;
    }
    const bool mcx = c.exchange == "MCX";
    // BFO contracts are filed under BSE and the other non-MCX ones under NSE. Segment M or D then
    // tells commodities from the other derivatives.
    const std::string exchange = mcx ? "MCX" : c.exchange == "BFO" ? "BSE" : "NSE";
    const std::string segment = mcx ? "M" : "D";
    const bool option = c.kind != "FUT";
    const std::string instrument = option ? (mcx ? "OPTFUT" : "OPTIDX") : (mcx ? "FUTCOM" : "FUTIDX");
    const std::string symbol = c.underlying + "-" + month_year(c.expiry) + "-" +
                               (option ? strike_text(c.strike) + "-" + c.kind : std::string("FUT"));
    char strike[32];
    // A future has no strike and is written as -0.01000, so that the column is still filled with a
    // number.
    std::snprintf(strike, sizeof strike, "%.5f", option ? c.strike : -0.01);
    // The underlying may be unknown, so the pointer is tested before its weekly flag is read.
    // Futures are marked M whatever the underlying.
    const auto* u = sandbox_underlying(c.underlying);
    const bool weekly = option && u && u->weekly;
    m.csv += exchange + "," + segment + "," + id + "," + instrument + ",0," + symbol + "," + std::to_string(c.lot) +
             ".0," + symbol + "," + iso(c.expiry) + (mcx ? " 23:30:00," : " 14:30:00,") + strike + "," +
             (option ? c.kind : std::string("XX")) + ",5.0000," + (weekly ? "W" : "M") + "," +
             (option ? "OP" : instrument) + ",NA," + c.underlying + "\n";
    m.symbols[c.id] = symbol;
  }
  return m;
}

// The packet is 50 bytes and states that length in bytes 1 and 2, so a reader can split a frame
// holding several packets end to end, as step() sends them. Bytes that are not set stay zero.
std::string dhan_quote_packet(std::uint8_t segment, std::uint32_t security_id, float ltp, std::uint32_t volume,
                              float open, float prev_close, float high, float low) {
  std::string p(50, '\0');
  // The type of v decides how many bytes are written: a uint16_t fills two, a float or uint32_t
  // four. Callers must therefore cast to the field's width. memcpy is used because offsets such as
  // 22 and 34 are not aligned, and the bytes go out in the machine's own order.
  auto put = [&p](std::size_t at, auto v) { std::memcpy(p.data() + at, &v, sizeof v); };
  p[0] = 4;
  put(1, static_cast<std::uint16_t>(50));
  p[3] = static_cast<char>(segment);
  put(4, security_id);
  put(8, ltp);
  put(22, volume);
  put(34, open);
  put(38, prev_close);
  put(42, high);
  put(46, low);
  return p;
}

// Keys are (exchange type, token) pairs, because a token alone does not say which exchange is
// meant. Contracts get one key each, while an index is entered under three.
std::map<std::pair<int, std::string>, SandboxContract> sandbox_angel_contracts(chr::year_month_day today) {
  std::map<std::pair<int, std::string>, SandboxContract> out;
  for (const auto& c : sandbox_contracts(today)) {
    if (c.kind == "IDX") {
      if (const auto* k = index_keys(c.underlying)) {
        out[{k->angel_type, k->angel_token}] = c;
        // The spot is asked for under the index's exchange and under its derivatives' exchange.
        out[{k->angel_type, k->angel_stream_token}] = c;
        // NIFTY is thus found as (1, 99926000), (1, 26000) and (2, 26000), and SENSEX as (3,
        // 99919000), (3, 1) and (4, 1).
        out[{k->angel_type == 3 ? 4 : 2, k->angel_stream_token}] = c;
      }
    } else {
      out[{angel_type(c.exchange), std::to_string(c.id)}] = c;
    }
  }
  return out;
}

// Numbers are written as JSON strings, strikes and tick sizes included. The tokens agree with
// sandbox_angel_contracts(), so a client can subscribe with what it reads here.
std::string sandbox_angel_master(chr::year_month_day today) {
  auto rows = nlohmann::json::array();
  for (const auto& c : sandbox_contracts(today)) {
    if (c.kind == "IDX") {
      const auto* k = index_keys(c.underlying);
      // An index without keys has no token to list, so its row is skipped.
      if (!k) continue;
      rows.push_back({{"token", k->angel_token},
                      {"symbol", k->angel_symbol},
                      {"name", c.underlying},
                      {"expiry", ""},
                      {"strike", "0.000000"},
                      {"lotsize", "1"},
                      {"instrumenttype", "AMXIDX"},
                      {"exch_seg", c.exchange},
                      {"tick_size", "0.000000"}});
      continue;
    }
    char date[16];
    // Gives 15DEC2026. The symbol below takes its first five characters and a two-digit year, so a
    // 24000 call on NIFTY becomes NIFTY15DEC2624000CE.
    std::snprintf(date, sizeof date, "%02u%s%04d", static_cast<unsigned>(c.expiry.day()),
                  MONTHS_UPPER[static_cast<unsigned>(c.expiry.month()) - 1], static_cast<int>(c.expiry.year()));
    const std::string yy = std::to_string(static_cast<int>(c.expiry.year()) % 100);
    const bool option = c.kind != "FUT";
    const bool mcx = c.exchange == "MCX";
    char strike[32];
    // A strike of 24000 rupees is written as 2400000.000000, and a future as -1.000000.
    std::snprintf(strike, sizeof strike, "%.6f", option ? c.strike * 100.0 : -1.0);  // paise
    rows.push_back({{"token", std::to_string(c.id)},
                    {"symbol", c.underlying + std::string(date).substr(0, 5) + yy +
                                   (option ? strike_text(c.strike) + c.kind : std::string("FUT"))},
                    {"name", c.underlying},
                    {"expiry", date},
                    {"strike", strike},
                    {"lotsize", std::to_string(c.lot)},
                    {"instrumenttype", option ? (mcx ? "OPTFUT" : "OPTIDX") : (mcx ? "FUTCOM" : "FUTIDX")},
                    {"exch_seg", c.exchange},
                    {"tick_size", "5.000000"}});
  }
  return rows.dump();
}

// Prices the rows of a given master by looking each up in the contracts of the system clock's
// India day. Text that is not a JSON array gives an empty map, and rows that the day does not list
// are left out.
std::map<std::pair<int, std::string>, double> sandbox_angel_prices(const std::string& scrip_master) {
  std::map<std::pair<int, std::string>, double> out;
  // With exceptions turned off, bad JSON yields a discarded value, which the array test below
  // rejects.
  const auto rows = nlohmann::json::parse(scrip_master, nullptr, false);
  if (!rows.is_array()) return out;
  const auto listed = sandbox_angel_contracts(india_today());
  for (const auto& row : rows) {
    if (!row.is_object()) continue;
    const auto key = std::make_pair(angel_type(row.value("exch_seg", "")), row.value("token", ""));
    if (auto it = listed.find(key); it != listed.end()) out[key] = sandbox_opening_price(it->second);
  }
  return out;
}

std::string angel_snap_quote_packet(int exchange_type, const std::string& token, double ltp, std::int64_t volume,
                                    double open, double prev_close, double high, double low, double bid, double ask,
                                    std::int64_t oi) {
  // A zero-filled buffer of the full size comes first, so every field not set below reads as zero
  // and a short token is padded with zero bytes.
  std::string p(379, '\0');
  auto put = [&p](std::size_t at, auto v) { std::memcpy(p.data() + at, &v, sizeof v); };
  // Rounds instead of truncating: 19.99 * 100 is just under 1999 in binary floating point, and a
  // plain cast would give 1998.
  auto paise = [](double rupees) { return static_cast<std::int64_t>(std::llround(rupees * 100.0)); };
  p[0] = 3;
  p[1] = static_cast<char>(exchange_type);
  // The token's field is 25 bytes, from 2 to 26. A longer token is cut so that it cannot run into
  // the fields after it.
  std::memcpy(p.data() + 2, token.data(), std::min<std::size_t>(token.size(), 25));
  put(43, paise(ltp));
  put(67, volume);
  put(91, paise(open));
  put(99, paise(high));
  put(107, paise(low));
  put(115, paise(prev_close));
  put(131, oi);
  // Best five: five buy entries (flag 1) then five sell entries (flag 0); only the first of each.
  put(147, static_cast<std::int16_t>(1));
  // Each depth entry takes 20 bytes, so the first sell entry starts at 147 + 5 * 20 = 247. Within
  // an entry the quantity is 2 bytes in and the price 10 bytes in.
  put(149, static_cast<std::int64_t>(75));
  put(157, paise(bid));
  put(247, static_cast<std::int16_t>(0));
  put(249, static_cast<std::int64_t>(75));
  put(257, paise(ask));
  return p;
}

// The price starts at byte 43 and takes eight, so it ends where the cut at 51 falls. The zeros
// passed for the other values lie beyond the cut.
std::string angel_ltp_packet(int exchange_type, const std::string& token, double ltp) {
  // The snap quote's first 51 bytes are the LTP packet's layout, with the mode byte set to 1.
  std::string p = angel_snap_quote_packet(exchange_type, token, ltp, 0, 0, 0, 0, 0, 0, 0, 0).substr(0, 51);
  p[0] = 1;
  return p;
}

// Contracts whose token comes out as 0 are left out, so every index in the result has a row in
// INDEX_KEYS.
std::map<std::uint32_t, SandboxContract> sandbox_kite_contracts(chr::year_month_day today) {
  std::map<std::uint32_t, SandboxContract> out;
  for (const auto& c : sandbox_contracts(today))
    if (const auto token = kite_token(c)) out[token] = c;
  return out;
}

std::string sandbox_kite_instruments(chr::year_month_day today) {
  std::string csv =
      "instrument_token,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,"
      "instrument_type,segment,exchange\n";
  for (const auto& [token, c] : sandbox_kite_contracts(today)) {
    // Undoes kite_token(): 256002 / 256 gives 1000, the segment in the low byte being dropped by
    // the integer division.
    const std::string t = std::to_string(token), exchange_token = std::to_string(token / 256);
    if (c.kind == "IDX") {
      // No null test is needed, since sandbox_kite_contracts() has already dropped the indices
      // without keys.
      const auto* k = index_keys(c.underlying);
      csv += t + "," + exchange_token + "," + k->kite_symbol + "," + k->kite_symbol + ",0,,0,0,0,EQ,INDICES," +
             c.exchange + "\n";
      continue;
    }
    const bool option = c.kind != "FUT";
    // The broker's forms: NIFTY26DEC24000CE for a month's last expiry, NIFTY26D1524000CE for a weekly.
    const chr::year_month_day week_later{chr::sys_days{c.expiry} + chr::days{7}};
    const bool monthly = !option || week_later.month() != c.expiry.month();
    const unsigned month = static_cast<unsigned>(c.expiry.month());
    std::string when = std::to_string(static_cast<int>(c.expiry.year()) % 100);
    if (monthly) {
      when += MONTHS_UPPER[month - 1];
    } else {
      char day[8];
      // The month has to fit one character, so October, November and December are O, N and D and
      // the others their digit. The day is padded to two digits, which keeps it apart from the
      // strike that follows.
      std::snprintf(day, sizeof day, "%c%02u", "123456789OND"[month - 1], static_cast<unsigned>(c.expiry.day()));
      when += day;
    }
    const std::string symbol = c.underlying + when + (option ? strike_text(c.strike) + c.kind : std::string("FUT"));
    csv += t + "," + exchange_token + "," + symbol + "," + c.underlying + ",0," + iso(c.expiry) + "," +
           (option ? strike_text(c.strike) : std::string("0")) + ",0.05," + std::to_string(c.lot) + "," +
           (option ? c.kind : std::string("FUT")) + "," + c.exchange + (option ? "-OPT," : "-FUT,") + c.exchange + "\n";
  }
  return csv;
}

std::string kite_full_packet(std::uint32_t token, double ltp, std::uint32_t volume, double open, double high,
                             double low, double close, std::uint32_t oi, double bid, double ask) {
  // Depth entries of 12 bytes start at 64, so the asks begin at 64 + 5 * 12 = 124 and end at 184,
  // the packet's size.
  std::string p(184, '\0');
  auto put = [&p](std::size_t at, std::uint32_t v) {
    // Writes the highest byte first, whatever the machine's own order: the shifts are 24, 16, 8
    // and 0, so 75 becomes 00 00 00 4B. The Dhan and Angel One packets copy memory as it lies
    // instead.
    for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  // The result is unsigned, so prices must not be negative: -0.05 would turn into a huge number.
  auto paise = [](double rupees) { return static_cast<std::uint32_t>(std::llround(rupees * 100.0)); };
  put(0, token);
  put(4, paise(ltp));
  put(16, volume);
  put(28, paise(open));
  put(32, paise(high));
  put(36, paise(low));
  put(40, paise(close));
  put(48, oi);
  // Depth from 64: five bids then five asks of 12 bytes (quantity, price, orders); only the first of each.
  put(64, 75);
  put(68, paise(bid));
  put(124, 75);
  put(128, paise(ask));
  return p;
}

// The order of the prices is high, low, open, close, unlike the full packet's open, high, low,
// close. Bytes 24 to 31 stay zero.
std::string kite_index_packet(std::uint32_t token, double ltp, double high, double low, double open, double close) {
  std::string p(32, '\0');
  auto put = [&p](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  };
  auto paise = [](double rupees) { return static_cast<std::uint32_t>(std::llround(rupees * 100.0)); };
  put(0, token);
  put(4, paise(ltp));
  put(8, paise(high));
  put(12, paise(low));
  put(16, paise(open));
  put(20, paise(close));
  return p;
}

// Protobuf's wire format, written by hand so that the fakes need no generated code.
namespace {

// Writes seven bits at a time, lowest first, with the top bit set on every byte but the last. 300
// becomes AC 02: 300 & 0x7F is 2C, plus the top bit, then 300 >> 7 is 2. Zero still gives one
// byte.
void varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// A field starts with a tag, its number shifted left by three with the wire type in the low bits.
// A varint's wire type is 0, so field 6 has the tag 30 in hex.
void field_varint(std::string& out, int field, std::uint64_t v) {
  varint(out, static_cast<std::uint64_t>(field) << 3);
  varint(out, v);
}

// Wire type 1 is eight raw bytes, which the format wants lowest first. Copying the double as it
// lies is right on a little-endian machine.
void field_double(std::string& out, int field, double v) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 1);
  char raw[8];
  std::memcpy(raw, &v, sizeof raw);
  out.append(raw, sizeof raw);
}

// Wire type 2 puts the length ahead of the payload, so a nested message must be complete before it
// is passed here. That is why upstox_full_feed() builds from the inside out.
void field_bytes(std::string& out, int field, const std::string& payload) {
  varint(out, (static_cast<std::uint64_t>(field) << 3) | 2);
  varint(out, payload.size());
  out += payload;
}

}  // namespace

std::string upstox_full_feed(const std::string& instrument_key, double ltp, double prev_close, double bid, double ask,
                             double open, double high, double low, double oi, std::int64_t volume) {
  std::string ltpc, ohlc, bar, feed;
  field_double(ltpc, 1, ltp);
  field_double(ltpc, 4, prev_close);
  field_bytes(bar, 1, "1d");
  field_double(bar, 2, open);
  field_double(bar, 3, high);
  field_double(bar, 4, low);
  // The daily bar's close is given the previous close, the same value as in the price block.
  field_double(bar, 5, prev_close);
  field_bytes(ohlc, 1, bar);  // MarketOHLC.ohlc
  // rfind with position 0 tests for a prefix without searching the rest of the key. Indices have
  // no depth, volume or open interest, so they take the smaller message.
  if (instrument_key.rfind("NSE_INDEX|", 0) == 0 || instrument_key.rfind("BSE_INDEX|", 0) == 0) {
    std::string index;
    field_bytes(index, 1, ltpc);
    field_bytes(index, 2, ohlc);
    field_bytes(feed, 2, index);  // FullFeed.indexFF
  } else {
    std::string quote, level, market;
    field_varint(quote, 1, 75);
    field_double(quote, 2, bid);
    field_varint(quote, 3, 75);
    field_double(quote, 4, ask);
    field_bytes(level, 1, quote);
    field_bytes(market, 1, ltpc);
    field_bytes(market, 2, level);
    field_bytes(market, 4, ohlc);
    field_varint(market, 6, static_cast<std::uint64_t>(volume));
    field_double(market, 7, oi);
    field_bytes(feed, 1, market);  // FullFeed.marketFF
  }
  // A protobuf map is sent as repeated entries, each with its key in field 1 and its value in
  // field 2. The result holds one such entry.
  std::string entry_value, entry, out;
  field_bytes(entry_value, 2, feed);  // Feed.fullFeed
  field_bytes(entry, 1, instrument_key);
  field_bytes(entry, 2, entry_value);
  field_bytes(out, 2, entry);  // FeedResponse.feeds
  return out;
}

// ---- the feed ----

namespace {

// The routes of the feed socket: Dhan's at the root with its version in the query, Angel One's by
// its path. Anything else is refused as the real hosts would (no such socket).
constexpr const char* DHAN_ROUTE = "/?version=2";
// Each route constant is used to register the route in install() and again in step() to count its
// sessions and send to it, so both must go on sharing the same text.
constexpr const char* ANGEL_ROUTE = "/smart-stream";
constexpr const char* UPSTOX_ROUTE = "/v3/feed?code";
constexpr const char* KITE_ROUTE = "/?api_key";

// Open, high, low and last begin at the same price and volume at zero, so a quote's day starts
// when it is subscribed or renewed.
struct Quote {
  double open = 0, high = 0, low = 0, last = 0;
  std::uint32_t volume = 0;
  // Points into one of the feed's contract maps. Replacing those maps leaves it dangling until
  // follow_day_locked() sets it again, which happens under the same lock.
  const SandboxContract* contract = nullptr;  // none: a key the sandbox does not list
  explicit Quote(double start = 100.0, const SandboxContract* c = nullptr)
      : open(start), high(start), low(start), last(start), contract(c) {}
};

}  // namespace

// Two locks keep apart two concerns: one guards only the ticker's stop flag, the other the lists
// and subscriptions. The ticker does not hold the first while it works, so the feed can be told to
// stop in the middle of a step.
struct SandboxFeed::Impl {
  double interval_s = 0.3;
  std::mutex mutex;  // the ticker's stop
  std::condition_variable cv;
  bool stopping = false;
  std::thread ticker;
  SandboxPrices market;
  SandboxFeed::Clock clock;  // none: the lists stay those of `day`

  mutable std::mutex state_mu;  // everything below: set on the socket's thread, read by the ticker
  // What each broker's keys stand for: the lists of India's `day`, rebuilt when the clock's day turns.
  chr::year_month_day day{};
  std::map<std::uint32_t, SandboxContract> dhan_contracts;                 // security id
  std::map<std::pair<int, std::string>, SandboxContract> angel_contracts;  // (exchange type, token)
  std::map<std::uint32_t, SandboxContract> kite_contracts;                 // instrument token
  std::map<std::string, SandboxContract> upstox_contracts;                 // instrument key
  std::map<std::pair<int, std::uint32_t>, Quote> dhan;                     // (segment code, id)
  std::map<std::pair<int, std::string>, Quote> angel;                      // (exchange type, token)
  std::map<std::pair<int, std::string>, Quote> angel_ltp;                  // the same, subscribed in LTP mode (1)
  std::map<std::string, Quote> upstox;                                     // instrument key
  std::map<std::uint32_t, Quote> kite;                                     // instrument token
  // The fixed seed makes the random steps repeat from run to run for the same sequence of draws.
  // Only move() draws from it, under state_mu.
  std::mt19937 rng{20261214};

  // Last, so that it goes first: its thread runs the reply hooks, which use everything above.
  WsFake ws;

  // Some callers hold state_mu here and that mutex is not recursive, so a clock must not call back
  // into the feed's lookups.
  chr::system_clock::time_point now() const { return clock ? clock() : chr::system_clock::now(); }

  // The caller holds state_mu, or is a constructor that has not yet installed the routes. Quotes
  // that point into the old maps must be renewed before they are used again.
  void list_day_locked(chr::year_month_day today) {
    day = today;
    dhan_contracts = sandbox_dhan_master(today).contracts;
    angel_contracts = sandbox_angel_contracts(today);
    kite_contracts = sandbox_kite_contracts(today);
    // The other maps are assigned whole, but this one is filled entry by entry and would otherwise
    // keep the previous day's keys.
    upstox_contracts.clear();
    const std::map<std::string, std::string> upstox_indices = {
        {"NIFTY", "NSE_INDEX|Nifty 50"}, {"BANKNIFTY", "NSE_INDEX|Nifty Bank"}, {"SENSEX", "BSE_INDEX|SENSEX"}};
    for (const auto& [id, c] : dhan_contracts) {
      if (c.kind == "IDX") {
        if (auto it = upstox_indices.find(c.underlying); it != upstox_indices.end()) upstox_contracts[it->second] = c;
        // An index outside the three named above gets no Upstox key, so a subscription to it is
        // treated as unlisted.
        continue;
      }
      const std::string segment = c.exchange == "NFO" ? "NSE_FO|" : c.exchange == "BFO" ? "BSE_FO|" : "MCX_FO|";
      upstox_contracts[segment + std::to_string(id)] = c;
    }
  }

  // On a new India day the lists are that day's, as the masters served then are: every subscribed
  // key now stands for what the new lists give it (a contract that moved to another id is priced
  // as the one now under its id).
  void follow_day_locked(chr::system_clock::time_point at) {
    if (!clock) return;
    const chr::year_month_day today{chr::floor<chr::days>(at + chr::minutes(330))};
    // Called on each tick, message and lookup, so the usual case of an unchanged day leaves before
    // any list is built.
    if (today == day) return;
    // The lists come first, because the quotes below are looked up in them and take addresses
    // inside them.
    list_day_locked(today);
    auto renew = [this, at](auto& quotes, const auto& contracts, auto key_of) {
      for (auto& [key, q] : quotes) {
        auto it = contracts.find(key_of(key));
        // A key that is no longer listed keeps its last price but loses its contract, so it moves
        // at random from there. Either way open, high, low and volume start afresh for the new
        // day.
        q = it == contracts.end() ? Quote(q.last) : Quote(market.price(it->second, at), &it->second);
      }
    };
    // The Dhan lists are keyed by security id alone, so the segment is dropped from the
    // subscription's key.
    renew(dhan, dhan_contracts, [](const auto& key) { return key.second; });
    renew(angel, angel_contracts, [](const auto& key) { return key; });
    renew(angel_ltp, angel_contracts, [](const auto& key) { return key; });
    renew(upstox, upstox_contracts, [](const auto& key) { return key; });
    renew(kite, kite_contracts, [](const auto& key) { return key; });
  }

  // A new subscription's quote: the contract's price now, or 100 for a key the sandbox does not list.
  template <typename Map, typename Key>
  Quote quote_of(const Map& contracts, const Key& key) const {
    auto it = contracts.find(key);
    if (it == contracts.end()) return Quote(100.0);
    // Keeps the address of the map's own element, so the map passed in must be one of the feed's
    // members and not a temporary.
    return Quote(market.price(it->second, now()), &it->second);
  }

  // Zero is a real code, for IDX_I, so an unknown name gives -1 and callers test for a negative
  // value.
  static int segment_code(const std::string& name) {
    static const std::map<std::string, int> codes = {{"IDX_I", 0},        {"NSE_EQ", 1}, {"NSE_FNO", 2},
                                                     {"NSE_CURRENCY", 3}, {"BSE_EQ", 4}, {"MCX_COMM", 5},
                                                     {"BSE_CURRENCY", 7}, {"BSE_FNO", 8}};
    auto it = codes.find(name);
    return it == codes.end() ? -1 : it->second;
  }

  // A Dhan subscription message: {"RequestCode", "InstrumentList": [{"ExchangeSegment", "SecurityId"}]}.
  void on_dhan(const std::string& text) {
    const auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("InstrumentList") || !msg["InstrumentList"].is_array()) return;
    const int code = msg.value("RequestCode", 0);
    std::lock_guard lock(state_mu);
    // The day is brought up to date before the new keys are looked up, or the first subscription
    // after midnight would be priced from yesterday's lists.
    follow_day_locked(now());
    for (const auto& item : msg["InstrumentList"]) {
      if (!item.is_object() || !item.contains("SecurityId") || !item.contains("ExchangeSegment")) continue;
      const int segment =
          segment_code(item["ExchangeSegment"].is_string() ? item["ExchangeSegment"].get<std::string>() : "");
      std::uint32_t id = 0;
      try {
        // The id may come as a string or as a number, whose dump is its digits. Text that is not a
        // number makes stoul throw, and only that item is skipped.
        id = static_cast<std::uint32_t>(std::stoul(
            item["SecurityId"].is_string() ? item["SecurityId"].get<std::string>() : item["SecurityId"].dump()));
      } catch (const std::exception&) {
        continue;
      }
      if (segment < 0) continue;
      const auto key = std::make_pair(segment, id);
      // Code 22 removes the key and any other code adds it. Adding one that is already there
      // changes nothing, so its high, low and volume carry on.
      if (code == 22) {
        dhan.erase(key);
      } else if (!dhan.count(key)) {
        dhan.emplace(key, quote_of(dhan_contracts, id));
      }
    }
  }

  // An Angel One subscription message: {"action": 1 or 0, "params": {"mode", "tokenList":
  // [{"exchangeType", "tokens"}]}}. Snap-quote mode (3) and LTP mode (1) are served.
  void on_angel(const std::string& text) {
    const auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("params") || !msg["params"].is_object()) return;
    const auto& params = msg["params"];
    // The default of -1 makes a message without an action invalid. Zero would not do, since it
    // means unsubscribe.
    const int action = msg.value("action", -1);
    const int mode = params.value("mode", 0);
    if ((action != 0 && action != 1) || (mode != 3 && mode != 1) || !params.contains("tokenList") ||
        !params["tokenList"].is_array())
      return;
    // The two modes have separate maps, so a token subscribed in both has two quotes and is sent
    // in both packet forms, and leaving one mode does not end the other.
    auto& subscribed = mode == 1 ? angel_ltp : angel;
    std::lock_guard lock(state_mu);
    follow_day_locked(now());
    for (const auto& group : params["tokenList"]) {
      if (!group.is_object() || !group.contains("tokens") || !group["tokens"].is_array()) continue;
      const int type = group.value("exchangeType", 0);
      for (const auto& token : group["tokens"]) {
        if (!token.is_string()) continue;
        const auto key = std::make_pair(type, token.get<std::string>());
        if (action == 0) {
          subscribed.erase(key);
        } else if (!subscribed.count(key)) {
          subscribed.emplace(key, quote_of(angel_contracts, key));
        }
      }
    }
  }

  // An Upstox subscription, sent as a binary frame: {"guid", "method": "sub" or "unsub", "data":
  // {"mode", "instrumentKeys"}}.
  void on_upstox(const std::string& frame) {
    const auto msg = nlohmann::json::parse(frame, nullptr, false);
    if (!msg.is_object() || !msg.contains("data") || !msg["data"].is_object()) return;
    const auto keys = msg["data"].value("instrumentKeys", nlohmann::json::array());
    const std::string method = msg.value("method", "");
    // A method other than these two is ignored, mode changes among them, as each key is sent in
    // the full form.
    if (!keys.is_array() || (method != "sub" && method != "unsub")) return;
    std::lock_guard lock(state_mu);
    follow_day_locked(now());
    for (const auto& key : keys) {
      if (!key.is_string()) continue;
      const std::string k = key.get<std::string>();
      if (method == "unsub")
        upstox.erase(k);
      else if (!upstox.count(k))
        upstox.emplace(k, quote_of(upstox_contracts, k));
    }
  }

  // Kite's control frames: {"a": "subscribe" or "unsubscribe", "v": [tokens]} and {"a": "mode",
  // "v": [mode, [tokens]]}; every subscribed token is served in full mode.
  void on_kite(const std::string& text) {
    const auto msg = nlohmann::json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("v") || !msg["v"].is_array()) return;
    const std::string action = msg.value("a", "");
    // A mode frame also carries a list under v and so gets this far; it is dropped here because
    // tokens are served in full mode already.
    if (action != "subscribe" && action != "unsubscribe") return;
    std::lock_guard lock(state_mu);
    follow_day_locked(now());
    for (const auto& token : msg["v"]) {
      if (!token.is_number_unsigned()) continue;
      const auto t = token.get<std::uint32_t>();
      if (action == "unsubscribe") {
        kite.erase(t);
      } else if (!kite.count(t)) {
        kite.emplace(t, quote_of(kite_contracts, t));
      }
    }
  }

  // The demo Zerodha app's key and the access token of its login.
  static int admit_kite(const std::string& target, const WsFake::Headers&) {
    const FakeKite demo(true);
    const auto has = [&target](const std::string& pair) {
      const auto at = target.find(pair);
      // The pair must be a whole query parameter, with ? or & before it and & or the end after it.
      // With a key of abc, a target holding api_key=abcd is therefore refused.
      return at != std::string::npos && (target[at - 1] == '?' || target[at - 1] == '&') &&
             (at + pair.size() == target.size() || target[at + pair.size()] == '&');
    };
    return has("api_key=" + demo.api_key) && has("access_token=" + demo.access_token) ? 0 : 403;
  }

  // The demo account's handshake: its session token, API key, client code and feed token.
  static int admit_angel(const std::string&, const WsFake::Headers& h) {
    // A default account holds the demo credentials. Each of the four headers must be there and
    // match exactly, and their names are looked up in lower case.
    const FakeAngelOne::Account demo;
    auto is = [&h](const char* name, const std::string& want) {
      auto it = h.find(name);
      return it != h.end() && it->second == want;
    };
    return is("authorization", "Bearer " + demo.jwt) && is("x-api-key", demo.api_key) &&
                   is("x-client-code", demo.client_code) && is("x-feed-token", demo.feed_token)
               ? 0
               : 401;
  }

  void install() {
    // Refusal is the default, and the routes set below are the exceptions to it.
    ws.set_mode(WsFake::Mode::refuse, 404);
    WsFake::Route dhan_route;
    // Subscriptions get no reply of their own: the first quote goes out with the ticker's next
    // step. Dhan, Angel One and Kite read text frames here, while Upstox reads binary ones.
    dhan_route.reply = [this](const std::string& frame, bool binary, const std::string&) {
      if (!binary) on_dhan(frame);
      return WsFake::Answer{};
    };
    ws.set_route(DHAN_ROUTE, std::move(dhan_route));
    WsFake::Route angel_route;
    angel_route.admit = &Impl::admit_angel;
    angel_route.reply = [this](const std::string& frame, bool binary, const std::string&) {
      WsFake::Answer a;
      if (binary) return a;
      // The heartbeat is plain text and not JSON, so it is answered before the subscription parser
      // sees the frame.
      if (frame == "ping")
        a.frames.emplace_back("pong", false);
      else
        on_angel(frame);
      return a;
    };
    ws.set_route(ANGEL_ROUTE, std::move(angel_route));
    WsFake::Route upstox_route;
    upstox_route.reply = [this](const std::string& frame, bool binary, const std::string&) {
      if (binary) on_upstox(frame);
      return WsFake::Answer{};
    };
    ws.set_route(UPSTOX_ROUTE, std::move(upstox_route));
    WsFake::Route kite_route;
    kite_route.admit = &Impl::admit_kite;
    kite_route.reply = [this](const std::string& frame, bool binary, const std::string&) {
      if (!binary) on_kite(frame);
      return WsFake::Answer{};
    };
    ws.set_route(KITE_ROUTE, std::move(kite_route));
  }

  // One step of a quote: a listed contract repriced from the moved spot, anything else a random step.
  void move(Quote& q, chr::system_clock::time_point now) {
    std::uniform_int_distribution<int> lots(1, 40);
    if (q.contract) {
      q.last = market.price(*q.contract, now);
    } else {
      std::normal_distribution<double> change(0.0, 0.0008);
      // Multiplying by 20, rounding and dividing by 20 keeps the price on a 0.05 grid: 100.03
      // gives 2000.6, then 2001, then 100.05. The floor of 0.05 keeps the bid sent for it, 0.05
      // lower, from falling below zero.
      q.last = std::max(0.05, std::round(q.last * (1.0 + change(rng)) * 20.0) / 20.0);
    }
    q.high = std::max(q.high, q.last);
    q.low = std::min(q.low, q.last);
    // Adds between 25 and 1000 in multiples of 25, so volume grows on each step even when the
    // price stands still.
    q.volume += static_cast<std::uint32_t>(lots(rng) * 25);
  }

  // Frames are built under state_mu and sent after it is released, so a slow client does not hold
  // up subscriptions or price lookups.
  void step() {
    std::string dhan_frame;
    std::vector<std::string> angel_frames;
    std::string upstox_message;
    std::vector<std::string> kite_packets;
    market.advance(interval_s);
    // One time serves the whole step, so quotes of the same contract at different brokers are
    // priced for the same moment.
    const auto now = this->now();
    {
      std::lock_guard lock(state_mu);
      follow_day_locked(now);
      // A route with no client forgets its subscriptions: a new session subscribes afresh.
      if (ws.open_sessions(DHAN_ROUTE) == 0) dhan.clear();
      if (ws.open_sessions(ANGEL_ROUTE) == 0) {
        angel.clear();
        angel_ltp.clear();
      }
      if (ws.open_sessions(UPSTOX_ROUTE) == 0) upstox.clear();
      if (ws.open_sessions(KITE_ROUTE) == 0) kite.clear();
      for (auto& [key, q] : dhan) {
        move(q, now);
        // The packets are joined into a single frame. A quote keeps no previous close, so its open
        // is sent in that place too, as it is for the other brokers.
        dhan_frame += dhan_quote_packet(static_cast<std::uint8_t>(key.first), key.second, static_cast<float>(q.last),
                                        q.volume, static_cast<float>(q.open), static_cast<float>(q.open),
                                        static_cast<float>(q.high), static_cast<float>(q.low));
      }
      for (auto& [key, q] : angel) {
        move(q, now);
        // One packet per frame, as the broker sends them.
        angel_frames.push_back(angel_snap_quote_packet(key.first, key.second, q.last, q.volume, q.open, q.open, q.high,
                                                       q.low, q.last - 0.05, q.last + 0.05, 1500));
      }
      for (auto& [key, q] : angel_ltp) {
        move(q, now);
        angel_frames.push_back(angel_ltp_packet(key.first, key.second, q.last));
      }
      for (auto& [token, q] : kite) {
        move(q, now);
        // Indices (segment 9 in the token's low byte) come as index packets, with no volume or depth.
        kite_packets.push_back((token & 0xFF) == 9 ? kite_index_packet(token, q.last, q.high, q.low, q.open, q.open)
                                                   : kite_full_packet(token, q.last, q.volume, q.open, q.high, q.low,
                                                                      q.open, 1500, q.last - 0.05, q.last + 0.05));
      }
      // Responses concatenated are one response with every entry of its map.
      for (auto& [key, q] : upstox) {
        move(q, now);
        upstox_message +=
            upstox_full_feed(key, q.last, q.open, q.last - 0.05, q.last + 0.05, q.open, q.high, q.low, 1500, q.volume);
      }
    }
    if (!dhan_frame.empty()) ws.send_binary(dhan_frame, DHAN_ROUTE);
    for (const auto& f : angel_frames) ws.send_binary(f, ANGEL_ROUTE);
    if (!upstox_message.empty()) ws.send_binary(upstox_message, UPSTOX_ROUTE);
    if (!kite_packets.empty()) {
      // One message: the packet count, then each packet after its length (all big-endian).
      std::string message(2, '\0');
      // The count and the lengths take two bytes each, high byte first: 300 packets give 1 and 44,
      // and a packet of 184 bytes gives 0 and 184.
      message[0] = static_cast<char>(kite_packets.size() >> 8);
      message[1] = static_cast<char>(kite_packets.size() & 0xFF);
      for (const auto& p : kite_packets) {
        message += static_cast<char>(p.size() >> 8);
        message += static_cast<char>(p.size() & 0xFF);
        message += p;
      }
      ws.send_binary(message, KITE_ROUTE);
    }
  }

  // The wait returns false on a timeout, which leads to a step, and true once stopping is set,
  // which ends the loop. The flag is tested again before each wait, so a stop set during a step is
  // not missed. A period is the interval plus the time the step takes.
  void run() {
    std::unique_lock lock(mutex);
    while (!cv.wait_for(lock, chr::duration<double>(interval_s), [this] { return stopping; })) {
      lock.unlock();
      step();
      lock.lock();
    }
  }
};

// Leaves the clock unset, so the lists stay those of the given day however long the feed runs.
// They are filled before the routes go in, so the first subscription finds them.
SandboxFeed::SandboxFeed(chr::year_month_day today, double interval_s) : impl_(std::make_shared<Impl>()) {
  impl_->interval_s = interval_s;
  impl_->list_day_locked(today);
  impl_->install();
}

SandboxFeed::SandboxFeed(Clock clock, double interval_s) : impl_(std::make_shared<Impl>()) {
  impl_->interval_s = interval_s;
  // The clock has to be in place before now() is asked for the day below, or the first lists would
  // be dated by the system's clock.
  impl_->clock = std::move(clock);
  impl_->list_day_locked(chr::year_month_day{chr::floor<chr::days>(impl_->now() + chr::minutes(330))});
  impl_->install();
}

SandboxFeed::~SandboxFeed() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the ticker's lock, so that it cannot fall between the ticker's test of the flag
    // and its going to sleep, where the wake-up would be lost.
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  // The ticker is joined before the clients are closed, since a running step still sends to them.
  if (impl_->ticker.joinable()) impl_->ticker.join();
  impl_->ws.close_clients();
}

void SandboxFeed::start() {
  // A second call does nothing while the ticker exists. The thread holds a bare pointer, which is
  // good for its whole life because the destructor joins it.
  if (!impl_->ticker.joinable()) impl_->ticker = std::thread([impl = impl_.get()] { impl->run(); });
}

int SandboxFeed::port() const { return impl_->ws.port(); }

// A subscribed id returns its running quote, the same figure the stream last used, even when the
// sandbox does not list it. Otherwise a listed contract is priced now, and an unknown id gives no
// value.
std::optional<double> SandboxFeed::last_price(std::uint32_t security_id) const {
  const auto now = impl_->now();
  std::lock_guard lock(impl_->state_mu);
  impl_->follow_day_locked(now);
  for (const auto& [key, q] : impl_->dhan)
    if (key.second == security_id) return q.last;
  auto it = impl_->dhan_contracts.find(security_id);
  if (it == impl_->dhan_contracts.end()) return std::nullopt;
  return impl_->market.price(it->second, now);
}

// Returns a copy, so the caller's contract stays valid after the lists are rebuilt for a new day.
std::optional<SandboxContract> SandboxFeed::contract(std::uint32_t security_id) const {
  std::lock_guard lock(impl_->state_mu);
  impl_->follow_day_locked(impl_->now());
  auto it = impl_->dhan_contracts.find(security_id);
  if (it == impl_->dhan_contracts.end()) return std::nullopt;
  return it->second;
}

// Takes the token of the Zerodha instrument file, not a security id: 256002 where Dhan's id is
// 1000.
std::optional<SandboxContract> SandboxFeed::kite_contract(std::uint32_t instrument_token) const {
  std::lock_guard lock(impl_->state_mu);
  impl_->follow_day_locked(impl_->now());
  auto it = impl_->kite_contracts.find(instrument_token);
  if (it == impl_->kite_contracts.end()) return std::nullopt;
  return it->second;
}

// Turns the day first, so the answer and the lists behind the other lookups agree.
chr::year_month_day SandboxFeed::today() const {
  std::lock_guard lock(impl_->state_mu);
  impl_->follow_day_locked(impl_->now());
  return impl_->day;
}

// The reference is good only as long as the feed lives.
const SandboxPrices& SandboxFeed::market() const { return impl_->market; }

void SandboxFeed::restore_spots(const std::map<std::string, double>& spots) { impl_->market.set_spots(spots); }

// ---- the front door ----

struct SandboxFront::Impl {
  int http_port, ws_port;
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;
  // Guards the workers, the open descriptors and the stop flag. The listeners and acceptors are
  // touched only by start() and the destructor.
  std::mutex mutex;
  struct Worker {
    std::thread thread;
    // Shared between the thread and its entry, because entries move when the vector grows or is
    // thinned out and the flag must keep its address.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // finished ones are joined as new connections arrive
  // Holds both ends of each relayed connection, so the destructor can shut them down and wake
  // workers blocked in recv or poll.
  std::set<int> open_fds;
  bool stopping = false;

  // A listening socket on host:port, or -1.
  static int listen_on(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Lets a restarted sandbox take the same port again while old connections on it are still in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Reads back the port in use, which is how the caller learns the one the system picked for port
  // 0.
  static int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool track(int fd) {
    std::lock_guard lock(mutex);
    // Once stopping is set the destructor has already gone through the descriptors. One added
    // later would not be shut down and its worker could wait for ever, so the caller is told to
    // close it.
    if (stopping) return false;
    open_fds.insert(fd);
    return true;
  }
  void forget_and_close(int fd) {
    {
      // Forgotten before it is closed: the system may reuse the number at once for a new
      // connection, whose entry would then be erased instead.
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  // Relays one connection. The choice of server is made once, from the first request's head, and
  // later requests on the same connection go the same way. What was read to make the choice is
  // passed on unchanged.
  void serve(int client) {
    // Read the request head to see where the connection goes.
    std::string head;
    char buf[16384];
    // A head may arrive in several pieces, and the last may already hold part of the body. The
    // size limit ends the wait for a head that has no blank line.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const long n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // Only the header part is searched, so a body that contains the same words cannot change the
    // route. Header names ignore case, hence the lower-case copy.
    std::string lower = head.substr(0, head.find("\r\n\r\n"));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool upgrade = lower.find("\nupgrade: websocket") != std::string::npos;
    const int upstream = head.empty() ? -1 : connect_loopback(upgrade ? ws_port : http_port);
    if (upstream >= 0 && track(upstream)) {
      if (::send(upstream, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<long>(head.size())) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool open = true;
        // There is no timeout, so an idle WebSocket stays open. The destructor ends the wait by
        // shutting the sockets down.
        while (open && ::poll(fds, 2, -1) > 0) {
          for (int i = 0; i < 2 && open; ++i) {
            // Hang-ups and errors are also led to recv, whose result of zero or less ends the
            // loop.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            // Data from one side goes to the other, 1 - i. A close or a short send on either side
            // ends the whole relay, and both sockets are then closed.
            open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
          }
        }
      }
      forget_and_close(upstream);
    } else if (upstream >= 0) {
      ::close(upstream);
    }
    forget_and_close(client);
  }

  void accept_loop(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // This is how the loop ends: the destructor shuts the listener down and accept fails.
      if (fd < 0) return;
      // Held until the worker is on the list, so the destructor sees either no connection or one
      // it can both shut down and join.
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      std::erase_if(workers, [](Worker& w) {
        if (!w.done->load()) return false;
        // Joining under the lock cannot deadlock: the flag is set after serve() has returned, and
        // from then on the thread takes no lock.
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }
};

SandboxFront::SandboxFront(int http_port, int ws_port) : impl_(std::make_shared<Impl>()) {
  impl_->http_port = http_port;
  impl_->ws_port = ws_port;
}

SandboxFront::~SandboxFront() {
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    // Shutting down wakes the blocked threads but keeps the descriptor numbers taken. The
    // listeners are closed only at the end, when no thread uses them.
    for (int fd : impl_->listeners) ::shutdown(fd, SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // With the acceptors gone no worker can be added, so the list taken below is complete.
  for (auto& t : impl_->acceptors) t.join();
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  // Joined without the lock, because each worker needs it in forget_and_close() to finish.
  for (auto& w : workers) w.thread.join();
  for (int fd : impl_->listeners) ::close(fd);
}

std::string SandboxFront::start(int port) {
  // 127.0.0.2 first; the gateway delivers to 127.0.0.1 on the same port.
  std::string host = "127.0.0.2";
  int front = Impl::listen_on("127.0.0.2", port);
  int alias = -1;
  if (front >= 0) {
    // The second listener must have the very port the first one got, which with port 0 is known
    // only after binding.
    alias = Impl::listen_on("127.0.0.1", Impl::bound_port(front));
    if (alias < 0) {
      ::close(front);
      front = -1;
    }
  }
  if (front < 0) {
    host = "127.0.0.1";
    alias = Impl::listen_on("127.0.0.1", port);
    if (alias < 0) throw std::runtime_error("sandbox: cannot bind a loopback port");
  }
  // alias is open on both paths, while front may be -1, so the port is read from alias.
  const int bound = Impl::bound_port(alias);
  for (int fd : {front, alias}) {
    if (fd < 0) continue;
    impl_->listeners.push_back(fd);
    impl_->acceptors.emplace_back([impl = impl_.get(), fd] { impl->accept_loop(fd); });
  }
  return "http://" + host + ":" + std::to_string(bound);
}

}  // namespace velmora::fakes
