/*
 * Puts eight broker classes behind the OlderBroker interface and builds one from its key. Held
 * forwards to the three clients that do not derive from the interface; the other five are created
 * directly. Calls that a class does not offer end in not_offered, which throws BrokerApiError. The
 * helpers at the end pick a position row, build the reply for a working order and print notices.
 */
#include "legacy/brokerapi/convention.h"

#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/dhan.h"
#include "legacy/brokerapi/finvasia.h"
#include "legacy/brokerapi/iifl.h"
#include "legacy/brokerapi/kotakneo.h"
#include "legacy/brokerapi/upstox.h"
#include "legacy/brokerapi/zerodha.h"

#include "base/text.h"
#include "legacy/brokerapi/older_http.h"

#include <cmath>
#include <iostream>

namespace velmora::legacy::brokerapi {
namespace {

using nlohmann::json;

// The three web-login classes keep their own shapes; this puts them behind the convention.
template <typename Client>
class Held : public OlderBroker {
 public:
  explicit Held(std::string_view name) : name_(name) {}
  json login(const brokers::LoginKwargs& kw) override { return client_.login(kw); }
  json place_order(const Args& a, const json& h) override { return client_.place_order(a, h); }
  json modify_order(const Args& a, const json& h) override { return client_.modify_order(a, h); }
  json cancel_order(const Args& a, const json& h) override { return client_.cancel_order(a, h); }
  json single_order_history(const Args& a, const json& h) override { return client_.single_order_history(a, h); }
  json get_positions(const Args& a, const json& h) override { return client_.get_positions(a, h); }
  json margin(const json& h) override { return client_.margin(h); }
  json get_trade_book(const json& h) override { return client_.get_trade_book(h); }
  // Alice Blue's client has neither: its open API documents no logout or quote request.
  json logout(const json& h) override {
    // Decided at compile time for each Client, so a client without logout still compiles and
    // throws when called. The else branch needs no return because not_offered is [[noreturn]].
    if constexpr (requires(Client & c) { c.logout(h); })
      return client_.logout(h);
    else
      not_offered(name_, "logout");
  }
  json get_quotes(const Args& a, const json& h) override {
    if constexpr (requires(Client & c) { c.get_quotes(a, h); })
      return client_.get_quotes(a, h);
    else
      not_offered(name_, "get_quotes");
  }

 private:
  // A view that owns nothing: make_older_broker passes string literals, which outlive the object.
  // A name from a temporary string would dangle.
  std::string_view name_;
  Client client_;
};

}  // namespace

// Defaults for classes that do not override these calls. They do not know the class, so the
// message reads "this broker has no logout".
json OlderBroker::get_positions(const Args&, const json&) { not_offered("this broker", "get_positions"); }
json OlderBroker::logout(const json&) { not_offered("this broker", "logout"); }
json OlderBroker::get_trade_book(const json&) { not_offered("this broker", "get_trade_book"); }
json OlderBroker::get_quotes(const Args&, const json&) { not_offered("this broker", "get_quotes"); }

void OlderBroker::not_offered(std::string_view broker, std::string_view call) const {
  throw BrokerApiError(std::string(broker) + " has no " + std::string(call));
}

// Keep this list in step with the branches of make_older_broker: a key listed here without a
// branch there throws when it is built.
const std::vector<std::string_view>& older_broker_keys() {
  static const std::vector<std::string_view> keys = {"AliceBlue", "AngelOne", "Finvasia", "Zerodha",
                                                     "IIFL",      "Upstox",   "Kotakneo", "Dhan"};
  return keys;
}

// The match is exact and case-sensitive, so "zerodha" throws where "Zerodha" builds.
std::unique_ptr<OlderBroker> make_older_broker(std::string_view key) {
  if (key == "AliceBlue") return std::make_unique<Held<AliceBlue>>("AliceBlue");
  if (key == "AngelOne") return std::make_unique<Held<AngelOne>>("AngelOne");
  if (key == "Finvasia") return std::make_unique<Held<Finvasia>>("Finvasia");
  if (key == "Zerodha") return std::make_unique<Zerodha>();
  if (key == "IIFL") return std::make_unique<IIFL>();
  if (key == "Upstox") return std::make_unique<Upstox>();
  if (key == "Kotakneo") return std::make_unique<Kotakneo>();
  if (key == "Dhan") return std::make_unique<Dhan>();
  throw BrokerApiError("no older broker class for the key \"" + std::string(key) + "\"");
}

json first_position(const json& rows, const Args& args, std::string_view token_key, std::string_view net_key) {
  const std::string token = base::trim(arg(args, "token"));
  // An empty token has to stop here, or it would equal the empty text that text_of gives for a row
  // without token_key.
  if (!rows.is_array() || token.empty()) return nullptr;
  // A missing qty becomes 0, which lets a row with a net of 0 match as well.
  const double qty = std::fabs(number_text(arg(args, "qty")).value_or(0.0));
  for (const auto& row : rows) {
    if (!row.is_object() || base::trim(text_of(row, token_key)) != token) continue;
    auto net = number_of(row, net_key);
    // Signs are dropped on both sides, so qty 50 matches a net of -75. The fraction is cut first:
    // 49.9 becomes 49 and fails against 50.
    if (net && std::fabs(std::trunc(*net)) >= qty) return row;
  }
  return nullptr;
}

json working_order_reply(double avg_price, long long filled_units) {
  json out{{"stat", "Not Ok"}, {"status", "Not Ok"}, {WORKING_KEY, true}};
  // The finite test keeps out infinity, which is above 0 but has no JSON form. With 101.5 and 25
  // the reply gains both fill members; with the default zeros it gains neither.
  if (std::isfinite(avg_price) && avg_price > 0) out["avgprc"] = avg_price;
  if (filled_units > 0) out[FILLED_KEY] = filled_units;
  return out;
}

// std::endl flushes, so a notice appears at once even when output is buffered.
void print_notice(std::string_view text) { std::cout << text << std::endl; }

}  // namespace velmora::legacy::brokerapi
