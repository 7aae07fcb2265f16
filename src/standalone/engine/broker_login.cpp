/*
 * Turns a broker name and credential fields into a LoginOutcome. broker_login creates the broker
 * object, reads the day's instrument files, lets load_market build the market tables and fill the
 * process state, and only then sends the login and checks the reply. The tables are in the outcome
 * before the login is tried, so a refused login still carries them, and the feed starts last, when
 * headers and tables are complete. Exceptions thrown by these steps are logged and become an
 * outcome kind instead of reaching the caller.
 */
#include "standalone/engine/broker_login.h"

#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/dhan.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/scalper.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

namespace velmora::standalone {

using nlohmann::json;
namespace bapi = legacy::brokerapi;

namespace {

const std::vector<std::string>& indices() {
  static const std::vector<std::string> v{"NIFTY", "BANKNIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};
  return v;
}

// load_market uses this twice: whole as MCX_Range, and merged into ArC beside the values of the
// six indices.
const std::map<std::string, double>& mcx_range() {
  static const std::map<std::string, double> t{{"GOLD", 100}, {"SILVER", 250},   {"SILVERM", 250},  {"CRUDEOIL", 50},
                                               {"ZINC", 2.5}, {"NATURALGAS", 5}, {"NATGASMINI", 5}, {"CRUDEOILM", 50},
                                               {"COPPER", 5}, {"GOLDM", 100}};
  return t;
}

// A commodity has to be listed here for load_market to replace its lot size with 1.
const std::vector<std::string>& mcx_lot_one() {
  static const std::vector<std::string> v{"COPPER",     "CRUDEOIL",   "CRUDEOILM", "GOLD",    "GOLDM",
                                          "NATGASMINI", "NATURALGAS", "SILVER",    "SILVERM", "ZINC"};
  return v;
}

// Needs three numbers joined by dashes; text after the third is ignored, and the ranges of month
// and day are not checked here. The throw happens inside broker_login's file step, so it ends as
// files_unreadable.
bapi::Day day_of(const std::string& text) {
  int y = 0;
  unsigned m = 0, d = 0;
  if (std::sscanf(text.c_str(), "%d-%u-%u", &y, &m, &d) != 3) throw std::invalid_argument("not a date: " + text);
  return bapi::Day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

std::string now_text(Scalper& s) { return india_date_time(s.clock().wall()); }

}  // namespace

// load_market reads the result by position, so both lists must hold the same six indices in the
// same order. Every name other than "Dhan" gets the second list.
std::vector<SpotToken> spot_tokens(const std::string& broker) {
  if (broker == "Dhan")
    return {{"NIFTY", "13"},       {"BANKNIFTY", "25"}, {"FINNIFTY", "27"},
            {"MIDCPNIFTY", "442"}, {"SENSEX", "51"},    {"BANKEX", "69"}};
  return {{"NIFTY", "26000"},      {"BANKNIFTY", "26009"}, {"FINNIFTY", "26037"},
          {"MIDCPNIFTY", "26074"}, {"SENSEX", "1"},        {"BANKEX", "12"}};
}

// The record's keys differ from the ones the login takes: "dob" fills TOTP and "vc" fills API, for
// example.
Args login_fields(const json& record) {
  auto get = [&](const char* key) {
    auto it = record.find(key);
    // A missing key and a value that is not a string both give empty text, so all eight fields are
    // present in the result. A pin stored as the number 1234 is therefore passed on as empty.
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return Args{
      {"Id", get("_id")}, {"Pass", get("pass")},      {"TOTP", get("dob")},      {"mpin", get("mpin")},
      {"API", get("vc")}, {"Secret", get("apiHash")}, {"Mobile", get("mobile")}, {"AccessToken", get("access_token")}};
}

// Builds everything in local tables first and touches the process state in a single write at the
// end.
std::shared_ptr<const MarketTables> load_market(Scalper& s, const std::string& broker,
                                                const bapi::InstrumentFiles& files) {
  auto m = std::make_shared<MarketTables>();
  m->all_scripts = files.main.option_map;
  for (const auto& [key, list] : files.main.expiries) m->expiries[key] = list;
  m->fut_indices = files.futures.futures;

  LotTable lots;
  for (const auto& [key, lot] : files.main.lot_sizes) lots[key] = static_cast<double>(lot);
  const bool lots_count = broker == "AliceBlue" || broker == "Dhan";  // MCX quantities count lots
  // Only commodities the files list are changed; a missing one gains no entry. A file lot size of
  // 100 for CRUDEOIL becomes 1 for Dhan and stays 100 for Angel One.
  if (lots_count)
    for (const auto& c : mcx_lot_one())
      if (lots.count(c)) lots[c] = 1;

  // Spot entries first in each index's futures lists.
  const auto spots = spot_tokens(broker);
  for (const auto& spot : spots) {
    auto it = std::find_if(m->fut_indices.begin(), m->fut_indices.end(),
                           [&](const auto& e) { return e.first == spot.index; });
    // An index without futures does not stop the login. It only lacks its spot entry here; its
    // spot token still goes into the process state below.
    if (it == m->fut_indices.end()) {
      VL_ERROR(MAINLOG, "instrument files of {} hold no futures of {}: left out", broker, spot.index);
      continue;
    }
    auto& f = it->second;
    // The names are C strings, so they are wrapped in std::string to compare text instead of
    // addresses.
    const std::string exch = std::string(spot.index) == "SENSEX" || std::string(spot.index) == "BANKEX" ? "BFO" : "NFO";
    // All four lists must gain the entry at the front together: position 0 is then the spot in
    // each, and the futures behind it move back by one place alike.
    f.token.insert(f.token.begin(), spot.token);
    f.expiry.insert(f.expiry.begin(), "SPOT");
    f.symbol.insert(f.symbol.begin(), spot.index);
    f.exchange.insert(f.exchange.begin(), exch);
  }

  for (const auto& index : indices()) {
    auto it = m->expiries.find(index);
    // The empty check also protects front() below, which is undefined on an empty list. The first
    // listed expiry is taken as the current one, so the order within the list matters.
    if (it == m->expiries.end() || it->second.empty()) {
      VL_ERROR(MAINLOG, "instrument files of {} hold no expiries of {}: left out", broker, index);
      continue;
    }
    m->current_expiry[index] = it->second.front();
  }
  // The two exchanges get an empty text, so that a lookup by these names finds a key.
  m->current_expiry["NSE"] = "";
  m->current_expiry["BSE"] = "";

  std::vector<std::pair<std::string, std::string>> mcx_indices;
  // A commodity without expiries is dropped from mcx_indices too, and so from MCXIndices and
  // atm_sym in the process state.
  for (const auto& [commodity, token] : files.futures.mcx_index) {
    auto it = m->expiries.find(commodity);
    if (it == m->expiries.end() || it->second.empty()) {
      VL_ERROR(MAINLOG, "instrument files of {} hold no expiries of {}: left out", broker, commodity);
      continue;
    }
    m->current_expiry[commodity] = it->second.front();
    mcx_indices.emplace_back(commodity, token);
  }
  // Either table alone is enough to go on. The check stands before the write below, so files
  // without instruments leave the process state as it was.
  if (m->all_scripts.empty() && m->fut_indices.empty())
    throw std::runtime_error("the instrument files of " + broker + " hold no instruments");

  s.g.write([&](ProcessData& d) {
    d.nft = spots[0].token;
    d.bnft = spots[1].token;
    d.fnft = spots[2].token;
    d.mdcpnft = spots[3].token;
    d.sensex = spots[4].token;
    d.bankex = spots[5].token;
    d.change_ltp = false;
    d.lotsize = lots;
    // The multipliers are kept only for the brokers whose listed commodities were set to lot size
    // 1 above; for the others the file's lot size stays in lotsize.
    if (!lots_count) d.mcx_multiplier.clear();
    d.MCXIndices = mcx_indices;
    d.MCX_Range = mcx_range();
    d.ArC = {{"BANKNIFTY", 100}, {"NIFTY", 50}, {"FINNIFTY", 50}, {"MIDCPNIFTY", 25}, {"SENSEX", 100}, {"BANKEX", 100}};
    for (const auto& [k, v] : mcx_range()) d.ArC[k] = v;
    for (const auto& [commodity, token] : mcx_indices) d.atm_sym[commodity] = commodity;
  });
  return m;
}

// Names must match exactly, including case. broker_login catches the throw for an unknown name and
// carries on without a broker object.
std::shared_ptr<LegacyBroker> make_legacy_broker(const std::string& broker) {
  if (broker == "AngelOne") return angel_one_broker(std::make_shared<bapi::AngelOne>());
  if (broker == "AliceBlue") return alice_blue_broker(std::make_shared<bapi::AliceBlue>());
  if (broker == "Dhan") return dhan_broker(std::make_shared<bapi::Dhan>());
  throw std::invalid_argument("no broker object for " + broker);
}

namespace {

// The fields that make a login reply a session: the bearer header of Angel One and Alice Blue,
// Dhan's access token.
bool session_fields(const std::string& broker, const json& reply) {
  auto text = [&](const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_string() && !it->get<std::string>().empty();
  };
  // Either spelling of the key is enough, provided its value is a non-empty string.
  if (broker == "Dhan") return text("access-token") || text("AccessToken");
  return text("Authorization");
}

}  // namespace

LoginOutcome broker_login(Scalper& s, const std::string& broker, const std::string& client_id, bool paper,
                          const Args& fields, const BrokerLoginDeps& deps) {
  LoginOutcome out;
  try {
    // A failure here is not final: api stays null and the instrument files are still read, so
    // unreadable files are reported first. The null is dealt with after set_account.
    out.api = deps.make_broker ? deps.make_broker(broker) : make_legacy_broker(broker);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "LOGIN Exception occurred {}", now_text(s));
  }
  try {
    bapi::InstrumentFiles files = bapi::read_instrument_files(broker, day_of(s.today()), deps.instruments_dir);
    out.market = load_market(s, broker, files);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), " LOGIN Exception occurred {}", now_text(s));
    out.kind = LoginOutcome::Kind::files_unreadable;
    return out;
  }
  try {
    // Set before the login is sent, so the account stays set even when the broker refuses.
    s.set_account(broker, client_id, paper);
    // Jumps to the outer catch, which gives the kind nothing.
    if (!out.api) throw std::runtime_error("no broker object");
    json reply;
    // The inner try separates a failed login from other failures: a std::exception becomes a
    // refusal showing its text, while anything else thrown reaches the outer catch and gives
    // nothing.
    try {
      reply = out.api->login(fields);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "api.login failed for {} {}", broker, now_text(s));
      out.kind = LoginOutcome::Kind::refused;
      out.message = std::string("Login failed: ") + e.what();
      return out;
    }
    if (!reply.is_object() || reply.empty()) {
      // The returned value is only described: a session or a credential must never reach the log.
      VL_ERROR(MAINLOG, "api.login returned no session for {}: {} {}", broker,
               reply.is_null() ? "nothing" : std::string(reply.type_name()), now_text(s));
      out.kind = LoginOutcome::Kind::refused;
      out.message = NO_SESSION_TEXT;
      return out;
    }
    // A reply of {"Fail": "bad TOTP"} is refused with that text, and {"Fail": 5} with "5". An
    // empty string is not taken as a failure and falls through to the session check.
    if (auto fail = reply.find("Fail"); fail != reply.end()) {
      std::string text = fail->is_string() ? fail->get<std::string>() : fail->dump();
      if (!text.empty()) {
        out.kind = LoginOutcome::Kind::refused;
        out.message = text;
        return out;
      }
    }
    if (!session_fields(broker, reply)) {
      // Any other record is no session: every order call would fail, or go out unauthenticated.
      VL_ERROR(MAINLOG, "api.login returned no session for {}: a record without its session fields {}", broker,
               now_text(s));
      out.kind = LoginOutcome::Kind::refused;
      out.message = NO_SESSION_TEXT;
      return out;
    }
    out.headers = reply;
    out.kind = LoginOutcome::Kind::session;
    // If this throws, the outer catch changes the kind to nothing although headers is already
    // filled, so a caller must go by kind and not by headers.
    if (deps.start_feed) deps.start_feed(broker, out.headers, out.market);
    return out;
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "LOGIN Exception occurred {}", now_text(s));
    out.kind = LoginOutcome::Kind::nothing;
    return out;
  }
}

}  // namespace velmora::standalone
