#include "marketdata/quote_connector.h"

#include <algorithm>

#include "base/text.h"
#include "brokers/web/web_rest.h"
#include "marketdata/contract_master.h"

namespace velmora::marketdata {

using brokers::web::BrokerError;
using brokers::web::WebBrokerRest;

namespace {

bool instrument_refusal(const std::string& text) {
  const std::string t = base::lower(text);
  for (const char* mark :
       {"udapi1087", "invalid instrument", "invalid symbol", "instrument_key is invalid", "unknown instrument"})
    if (t.find(mark) != std::string::npos) return true;
  return false;
}

std::string key_text(const FeedKey& k) { return k.first + ":" + k.second; }

}  // namespace

QuoteConnector::QuoteConnector(std::string broker, const SessionHeaders& headers, brokers::web::WebHosts hosts,
                               brokers::HttpSend send)
    : Connector("QuoteConnector"),
      broker_(std::move(broker)),
      headers_(headers),
      hosts_(std::move(hosts)),
      send_(std::move(send)) {}

QuoteConnector::~QuoteConnector() { stop_and_join(); }

void QuoteConnector::subscribe(const std::vector<FeedKey>& keys) {
  std::lock_guard lock(mu_);
  wanted_.insert(keys.begin(), keys.end());
}

void QuoteConnector::unsubscribe(const std::vector<FeedKey>& keys) {
  std::lock_guard lock(mu_);
  for (const auto& k : keys) wanted_.erase(k);
}

void QuoteConnector::set_master(std::shared_ptr<const ContractMaster> master) {
  std::lock_guard lock(mu_);
  master_ = std::move(master);
}

std::shared_ptr<const ContractMaster> QuoteConnector::master() const {
  std::lock_guard lock(mu_);
  return master_;
}

FeedKeySet QuoteConnector::refused_keys() const {
  std::lock_guard lock(refused_mu_);
  return refused_;
}

std::string QuoteConnector::symbol_of(const FeedKey& key) const {
  if (auto m = master())
    if (const Contract* c = m->by_key(key.first, key.second); c && !c->trading_symbol.empty()) return c->trading_symbol;
  return key.second;
}

std::vector<Tick> QuoteConnector::poll(WebBrokerRest& rest, const std::vector<FeedKey>& keys) {
  std::vector<Tick> out;
  for (const bool fno : {false, true}) {
    std::map<std::string, const FeedKey*> asked;
    std::string symbols;
    for (const auto& k : keys) {
      if ((k.first == "NFO" || k.first == "BFO") != fno) continue;
      const std::string s = std::string(k.first == "BSE" || k.first == "BFO" ? "BSE" : "NSE") + "_" + symbol_of(k);
      if (!symbols.empty()) symbols += ',';
      symbols += s;
      asked.emplace(s, &k);
    }
    if (asked.empty()) continue;
    const WebBrokerRest::Query query{{"segment", fno ? "FNO" : "CASH"}, {"exchange_symbols", symbols}};
    const auto payload = rest.request("GET", "/live-data/ltp", nullptr, &query);
    if (!payload.is_object()) throw BrokerError("Groww returned quotes that cannot be read.");
    const double now = epoch_now();
    for (const auto& [symbol, price] : payload.items()) {
      auto it = asked.find(symbol);
      if (it == asked.end() || !price.is_number()) continue;
      const double p = price.get<double>();
      if (!(p > 0)) continue;
      Tick t;
      t.exchange = it->second->first;
      t.token = it->second->second;
      t.ltp = p;
      t.ts = now;
      out.push_back(std::move(t));
    }
  }
  return out;
}

void QuoteConnector::isolate(WebBrokerRest& rest, const std::vector<FeedKey>& keys, Isolation& out) {
  const auto half = static_cast<std::ptrdiff_t>(keys.size() / 2);
  for (auto part : {std::vector<FeedKey>(keys.begin(), keys.begin() + half),
                    std::vector<FeedKey>(keys.begin() + half, keys.end())}) {
    if (part.empty()) continue;
    // Sub-polls keep the pause the broker's rate limit needs.
    if (wait_or_stop(QUOTE_BATCH_GAP_S)) return;
    try {
      auto ticks = poll(rest, part);
      out.good.insert(out.good.end(), std::make_move_iterator(ticks.begin()), std::make_move_iterator(ticks.end()));
    } catch (const BrokerError& e) {
      if (!instrument_refusal(e.what())) throw;
      if (out.first_refusal.empty()) out.first_refusal = e.what();
      if (part.size() == 1)
        out.bad.push_back(part[0]);
      else
        isolate(rest, part, out);
    }
  }
}

std::vector<Tick> QuoteConnector::poll_isolating(WebBrokerRest& rest, const std::vector<FeedKey>& keys) {
  Isolation out;
  try {
    return poll(rest, keys);
  } catch (const BrokerError& e) {
    if (!instrument_refusal(e.what())) throw;
    out.first_refusal = e.what();
  }
  // A lone refused key is that key's fault, not the session's: it is set aside like any other
  // bad key, or one bad contract alone in a batch would end the account's prices.
  if (keys.size() == 1)
    out.bad = keys;
  else
    isolate(rest, keys, out);
  if (keys.size() > 1 && out.bad.size() == keys.size()) throw BrokerError(out.first_refusal);
  if (!out.bad.empty()) {
    std::string list;
    for (const auto& k : out.bad) list += (list.empty() ? "" : ", ") + key_text(k);
    {
      std::lock_guard lock(refused_mu_);
      refused_.insert(out.bad.begin(), out.bad.end());
    }
    write_log(Level::warning, "feed " + broker_ + ": no quote for " + list + " (" + out.first_refusal +
                                  "); skipped until reconnect, other prices continue");
  }
  return std::move(out.good);
}

void QuoteConnector::silence_check(const std::vector<FeedKey>& round) {
  const double t = now();
  for (const auto& k : round) first_asked_.try_emplace(k, t);
  if (last_silence_check_ != 0 && t - last_silence_check_ < QUOTE_SILENCE_CHECK_S) return;
  last_silence_check_ = t;
  std::vector<FeedKey> silent;
  for (const auto& k : round)
    if (!priced_.count(k) && !reported_.count(k) && t - first_asked_[k] >= QUOTE_SILENT_AFTER_S) silent.push_back(k);
  if (silent.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < silent.size() && i < 12; ++i)
    list += (i ? ", " : "") + key_text(silent[i]) + " (" + symbol_of(silent[i]) + ")";
  if (silent.size() > 12) list += " and " + std::to_string(silent.size() - 12) + " more";
  reported_.insert(silent.begin(), silent.end());
  write_log(Level::warning, "feed " + broker_ + ": no price received for " + list);
}

void QuoteConnector::run() {
  nlohmann::json headers = nlohmann::json::object();
  for (const auto& [k, v] : headers_) headers[k] = v;
  // The REST client (and its HTTP session) lives as long as this loop.
  WebBrokerRest rest(broker_, headers, send_, hosts_);
  emit_state(true, "REST quotes ready");
  int failures = 0;
  while (!stopping()) {
    std::vector<FeedKey> keys;
    {
      std::lock_guard lock(mu_), refused(refused_mu_);
      for (const auto& k : wanted_)
        if (!refused_.count(k)) keys.push_back(k);
    }
    if (keys.empty()) {
      if (wait_or_stop(QUOTE_IDLE_S)) break;
      continue;
    }
    try {
      for (std::size_t i = 0; i < keys.size() && !stopping(); i += QUOTE_BATCH) {
        const std::vector<FeedKey> batch(
            keys.begin() + static_cast<std::ptrdiff_t>(i),
            keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + QUOTE_BATCH)));
        for (const auto& t : poll_isolating(rest, batch)) {
          bool wanted;
          {
            std::lock_guard lock(mu_);
            wanted = wanted_.count(t.key()) > 0;
          }
          if (!wanted || !(t.ltp > 0) || stopping()) continue;
          priced_.insert(t.key());
          emit_tick(t);
        }
        if (wait_or_stop(QUOTE_BATCH_GAP_S)) break;
      }
      if (stopping()) break;
      failures = 0;
      silence_check(keys);
      emit_state(true, "REST quotes");
      if (wait_or_stop(QUOTE_ROUND_S)) break;
    } catch (const std::exception& e) {
      ++failures;
      std::string reason = strip_addresses(e.what());
      if (broker_ == "Groww" && (reason.find("403") != std::string::npos ||
                                 base::lower(reason).find("access forbidden") != std::string::npos))
        reason = std::string("No prices from Groww: the Groww API subscription has no ") + NO_PLAN_MARK +
                 " (live data). Buy the plan, then press Connect again.";
      emit_state(false, reason);
      if (failures >= QUOTE_MAX_FAILURES) {
        emit_state(false, reason.find(NO_PLAN_MARK) != std::string::npos
                              ? reason
                              : "Quote feed stopped after six failures. Reconnect this broker.");
        break;
      }
      if (wait_or_stop(std::min(60.0, static_cast<double>(1 << failures)))) break;
    }
  }
}

}  // namespace velmora::marketdata
