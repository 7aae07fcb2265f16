/*
 * Takes the user from typed credentials to a running broker session in three steps. `connect`
 * signs in to the platform and returns the accounts, `choose` loads one account's saved settings
 * for the form, and `submit` logs in to the broker, saves the settings and loads the trade book.
 * The steps hand over through members: `submit` does nothing until `choose` has set `chosen_`, and
 * `curr_creds_` and `route_` carry the settings and the proved proxy. Progress is also published
 * in `g`, where `Login` turns true only at the end of a `submit` that succeeds.
 */
#include "standalone/engine/sign_in_flow.h"

#include "base/http_session.h"
#include "base/text.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/clock.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/tables.h"

#include <cctype>
#include <thread>

namespace velmora::standalone {

using nlohmann::json;

namespace {

// Only a JSON string counts: a number, a null or a missing member reads as empty.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string title_case(std::string_view in) {
  std::string out;
  bool after_letter = false;
  for (char c : in) {
    // Turning the underscore into a space first makes it a word break: "API_KEY" becomes "Api
    // Key".
    if (c == '_') c = ' ';
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    if (letter)
      out.push_back(static_cast<char>(after_letter ? std::tolower(static_cast<unsigned char>(c))
                                                   : std::toupper(static_cast<unsigned char>(c))));
    else
      out.push_back(c);
    after_letter = letter;
  }
  return out;
}

SignInFlow::SignInFlow(Scalper& s, Deployment deployment, AccountFiles& files, Deps deps)
    : s_(s), deployment_(std::move(deployment)), files_(files), deps_(std::move(deps)) {
  platform_ = std::make_unique<PlatformClient>(deployment_);
  echo_session_ = std::make_unique<base::HttpSession>(std::string(PINTREL_NAME) + "/" + PINTREL_VERSION);
  echo_session_->set_takes_route(false);
  if (!deployment_.ca_file.empty()) echo_session_->set_ca_file(deployment_.ca_file);
}

SignInFlow::~SignInFlow() = default;

void SignInFlow::pause(std::chrono::milliseconds d) {
  // The hook replaces the real sleep, so whoever supplies it controls every wait in `submit`.
  if (deps_.pause)
    deps_.pause(d);
  else
    std::this_thread::sleep_for(d);
}

std::pair<std::string, std::string> SignInFlow::remembered() {
  try {
    json last = files_.read_last();
    return {text(last, "email"), text(last, "password")};
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
    return {};
  }
}

ConnectResult SignInFlow::connect(const std::string& email, const std::string& password) {
  VL_INFO(ORDERLOG, "clicked connect");
  ConnectResult out;
  json last;
  try {
    last = files_.read_last();
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
    // With nothing readable on file the record starts empty, so the new credentials can still be
    // written.
    last = json::object();
  }
  // Only these two members change; a `broker` and `client_id` stored by an earlier `choose` stay
  // and drive the preselection below.
  last["email"] = base::trim(email);
  last["password"] = base::trim(password);
  try {
    files_.write_last(last);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }

  SignInResult r = platform_->sign_in(email, password);
  out.kind = r.kind;
  if (r.kind == SignInResult::Kind::not_configured) {
    VL_ERROR(MAINLOG, "sign-in not sent: {}", r.error);
    return out;
  }
  if (r.kind == SignInResult::Kind::unreachable) {
    VL_INFO(ORDERLOG, "internet issue");
    return out;
  }
  // An empty reply also counts as refused, so this must come before that return. It cuts the
  // stored record down to e-mail and password, forgetting the last account.
  if (r.reply.empty()) {
    last = json{{"email", text(last, "email")}, {"password", text(last, "password")}};
    try {
      files_.write_last(last);
    } catch (...) {
      VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
    }
  }
  if (r.kind == SignInResult::Kind::refused) {
    VL_INFO(ORDERLOG, "invalid details");
    out.message = "Please Try Again";
    return out;
  }
  creds_ = r.reply;
  if (auto v = r.reply.find("version"); v != r.reply.end()) {
    // A version sent as a number is compared by its JSON spelling, so 2.5 is read as "2.5".
    const std::string offered = v->is_string() ? v->get<std::string>() : v->dump();
    if (version_newer(offered, PINTREL_VERSION)) {
      out.upgrade_version = offered;
      auto link = r.reply.find("file_path");
      out.upgrade_link = link != r.reply.end() && link->is_string() ? link->get<std::string>() : std::string();
    }
  }
  out.accounts = build_broker_accounts(r.reply);
  // The last client id wins wherever it stands in the list; the last broker is tried only when no
  // id matched. The first match ends each search, and with none `preselect` stays unset.
  const std::string last_id = text(last, "client_id"), last_broker = text(last, "broker");
  for (std::size_t i = 0; i < out.accounts.size() && !out.preselect; ++i)
    if (!last_id.empty() && out.accounts[i].client_id == last_id) out.preselect = i;
  for (std::size_t i = 0; i < out.accounts.size() && !out.preselect; ++i)
    if (!last_broker.empty() && out.accounts[i].broker == last_broker) out.preselect = i;
  return out;
}

AccountView SignInFlow::choose(const BrokerAccount& account) {
  AccountView v;
  v.account = account;
  v.static_ip_row = account.broker == "AngelOne" || account.broker == "AliceBlue";
  json settings = files_.read_account(account.client_id).value_or(json::object());

  if (v.static_ip_row) {
    json bright = settings.contains("BrightData") ? settings["BrightData"] : json::object();
    // The saved address fills the row, and ticks it, only when the record is an object with an IP
    // that `older_static_ip_record` does not claim.
    if (bright.is_object() && !older_static_ip_record(bright) && !text(bright, "IP").empty()) {
      v.ip = text(bright, "IP");
      // The port may have been saved as a number or as a text; both are accepted.
      v.port = bright.contains("Port") && bright["Port"].is_number() ? bright["Port"].dump() : text(bright, "Port");
      v.static_ip_ticked = true;
    }
  }
  auto creds = broker_creds().find(account.broker);
  if (creds != broker_creds().end())
    for (const auto& [label, key] : creds->second) {
      if (account.broker == "AngelOne" && label == "API SECRET") continue;
      CredentialRow row{title_case(label), key, text(settings, key.c_str()), key == "_id"};
      // The user cannot edit this row, so without a saved value it shows the account's own id.
      if (row.read_only && row.value.empty()) row.value = account.client_id;
      v.rows.push_back(row);
    }
  const std::string atm = text(settings, "atm_setting");
  // The saved choices go into `g`, with defaults for missing ones; `submit` reads them back from
  // there when it writes the settings. An ATM choice containing "Strike" becomes exactly "Strike
  // Prices".
  s_.g.write([&](ProcessData& d) {
    d.atm_setting = atm.find("Strike") != std::string::npos || atm.empty() ? "Strike Prices" : atm;
    d.segment_setting = text(settings, "segment_setting").empty() ? "Index Options" : text(settings, "segment_setting");
    d.terminal_setting = text(settings, "terminal_setting").empty() ? "SL" : text(settings, "terminal_setting");
  });
  // A true `execution` means paper trading, as `submit` stores `paper_` under that name.
  v.paper = settings.value("execution", json(false)) == json(true);
  try {
    // Remembered so that the next `connect` can preselect this account.
    json last = files_.read_last();
    last["broker"] = account.broker;
    last["client_id"] = account.client_id;
    files_.write_last(last);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }
  chosen_ = account;
  curr_creds_ = settings;
  return v;
}

bool SignInFlow::spot_prices_in() const {
  // The tokens are copied out first, so the price look-ups run outside the read of `g`. A token
  // not yet known counts as a missing price.
  auto tokens = s_.g.read([](const ProcessData& d) {
    return std::vector<std::string>{d.fnft, d.nft, d.bnft, d.mdcpnft};
  });
  for (const auto& t : tokens)
    if (t.empty() || !s_.last_ltp.get(t)) return false;
  return true;
}

SubmitResult SignInFlow::submit(const SubmitInput& in) {
  SubmitResult out;
  if (!chosen_) return out;
  const BrokerAccount account = *chosen_;
  // Stays false until the book is loaded further down, so a submit that fails on the way leaves it
  // false.
  s_.g.write([](ProcessData& d) { d.dff_restore_done = false; });
  VL_INFO(ORDERLOG, "clicked submit");

  if (in.static_ip_ticked && account.broker != "Dhan") {
    StaticIpResult check =
        check_static_ip(deployment_, *echo_session_, account.broker, in.ip, in.port, deps_.echo_timeouts);
    if (!check.ok) {
      // A refusal before any traffic leaves an earlier proved proxy in place; a failed check does not.
      auto strip = [](const std::string& t) {
        std::string o;
        for (char c : t)
          if (!std::isspace(static_cast<unsigned char>(c))) o.push_back(c);
        return o;
      };
      // `static_ip_refusal` is asked again, on input without white space, to tell the two cases
      // apart: no refusal means the check itself failed, and the route is dropped.
      if (!static_ip_refusal(account.broker, strip(in.ip), strip(in.port))) route_.reset();
      out.message = check.message;
      return out;
    }
    route_ = check.route;
    // Held in memory for now; it reaches the account's file only after the broker login succeeds.
    curr_creds_["BrightData"] = check.record;
  }

  const int attempt = ++attempts_;
  pause(std::chrono::seconds(1));
  // Failures from here on go through this, so `Login` is false whenever one of them is reported.
  auto fail = [&](std::string message) {
    s_.g.write([](ProcessData& d) { d.Login = false; });
    out.message = std::move(message);
    return out;
  };
  try {
    // The route applies to the instrument download only and ends with this block.
    base::egress::routed scope(route_);
    if (deps_.save_instruments) deps_.save_instruments(account.broker);
  } catch (...) {
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred {}", india_date_time(s_.clock().wall()));
    return fail("Unable to Download Tokens");
  }

  json record = json::object();
  for (const auto& [key, value] : in.fields) {
    std::string clean = clean_credential(value);
    // A field left blank, or holding nothing but removed characters, is absent from the record
    // instead of stored empty.
    if (!clean.empty()) record[key] = clean;
  }
  // Live only when asked for with the terms agreed: an earlier Live submit never carries over.
  paper_ = in.paper_selected || !in.terms_ticked;

  // Works on a copy, so `deps_.login` keeps the plain maker and a second submit does not wrap a
  // broker in two routes.
  BrokerLoginDeps login = deps_.login;
  auto make = login.make_broker;
  const auto route = route_;
  login.make_broker = [make, route](const std::string& broker) {
    std::shared_ptr<LegacyBroker> b = make ? make(broker) : make_legacy_broker(broker);
    return route ? routed_broker(std::move(b), *route) : b;
  };
  login.start_feed = [this](const std::string& broker, const json& headers,
                            std::shared_ptr<const MarketTables> market) {
    if (!deps_.make_feed || stream_) return;  // one stream per process
    stream_ = std::make_unique<PriceStream>(s_, deps_.make_feed(broker, headers), broker);
    stream_->start(*market);
  };
  if (in.progress) in.progress("Generating Access Token");
  LoginOutcome result = broker_login(s_, account.broker, account.client_id, paper_, login_fields(record), login);
  // Only `session` goes on. The members set after the switch therefore keep their earlier values
  // when a login fails.
  switch (result.kind) {
    case LoginOutcome::Kind::nothing:
      return fail("Invalid Details");
    case LoginOutcome::Kind::files_unreadable:
      return fail("Unable to Download Tokens ( Try: " + std::to_string(attempt) + " )");
    case LoginOutcome::Kind::refused:
      return fail(result.message.empty() ? "Invalid Details" : result.message);
    case LoginOutcome::Kind::session:
      break;
  }
  api_ = result.api;
  headers_ = result.headers;
  market_ = result.market;

  // Built from this submit's fields, not from the old file, so a value the user cleared is gone
  // from the saved settings too.
  json settings = record;
  settings["execution"] = paper_;
  settings["login"] = "Success";
  s_.g.read([&](const ProcessData& d) {
    settings["atm_setting"] = d.atm_setting;
    settings["segment_setting"] = d.segment_setting;
    settings["terminal_setting"] = d.terminal_setting;
  });
  // The static IP record is no form field, so it is carried over from `curr_creds_`; without one
  // an empty object is stored.
  settings["BrightData"] = curr_creds_.contains("BrightData") ? curr_creds_["BrightData"] : json::object();
  try {
    files_.write_account(account.client_id, settings);
  } catch (...) {
    // A failed write is only logged: the broker session is already open and the sign-in goes on.
    VL_ERROR_TRACE(MAINLOG, describe_current_exception(), "Exception occurred ");
  }
  curr_creds_ = settings;
  const std::string id = text(record, "_id").empty() ? account.client_id : text(record, "_id");
  s_.g.write([&](ProcessData& d) { d.f_id = id + ".p"; });
  try {
    s_.getDFF();
  } catch (const Scalper::BookInUse& e) {
    VL_ERROR(MAINLOG, "{}", e.what());
    return fail(BOOK_IN_USE_TEXT);
  }
  s_.g.write([](ProcessData& d) { d.dff_restore_done = true; });
  if (in.progress) in.progress("Getting Live Market Feed");
  // Prices are polled every 100 ms, at most SPOT_WAIT_TRIES times. Running out does not fail the
  // sign-in; `spot_prices` just reports whether all four had arrived.
  for (int i = 0; i < SPOT_WAIT_TRIES && !spot_prices_in(); ++i) pause(std::chrono::milliseconds(100));
  out.spot_prices = spot_prices_in();
  // Set last, once the book is loaded and the wait for prices is over.
  s_.g.write([](ProcessData& d) { d.Login = true; });
  out.ok = true;
  out.message = "Logging in...";
  return out;
}

}  // namespace velmora::standalone
