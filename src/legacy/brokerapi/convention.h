#pragma once

// The older module's calling convention as one interface, so that the standalone scalper can build
// any older class from an account's broker key and call it without knowing which broker is behind it.
// Every method takes the convention's keyword arguments (capitalised keys; `token`, `qty`,
// `exchange` and `symbol` in lower case for the reads) and the session map the login returned.
// A null result stands for "nothing".

#include "brokers/registry.h"
#include "legacy/brokerapi/brokerapi.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string_view>
#include <vector>

namespace velmora::legacy::brokerapi {

class OlderBroker {
 public:
  virtual ~OlderBroker() = default;

  virtual nlohmann::json login(const brokers::LoginKwargs& kwargs) = 0;
  virtual nlohmann::json place_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json get_positions(const Args& args, const nlohmann::json& headers);
  virtual nlohmann::json margin(const nlohmann::json& headers) = 0;
  // Zerodha offers all three; AliceBlue, AngelOne and Finvasia the trade book only. Every other
  // call throws BrokerApiError ("<class> has no <call>").
  virtual nlohmann::json logout(const nlohmann::json& headers);
  virtual nlohmann::json get_trade_book(const nlohmann::json& headers);
  virtual nlohmann::json get_quotes(const Args& args, const nlohmann::json& headers);

 protected:
  [[noreturn]] void not_offered(std::string_view broker, std::string_view call) const;
};

// The class of a broker key (AliceBlue, AngelOne, Finvasia, Zerodha, IIFL, Upstox, Kotakneo, Dhan),
// on its real hosts (or the broker sandbox's). Throws BrokerApiError for any other key.
std::unique_ptr<OlderBroker> make_older_broker(std::string_view broker_key);
// The keys make_older_broker builds.
const std::vector<std::string_view>& older_broker_keys();

// The first of a broker's position rows whose `token_key` equals the `token` argument as text and
// whose `net_key`, as a whole number, is at least the `qty` argument in absolute value; null when
// none does (or `rows` is no list). A row without a readable net quantity never matches.
nlohmann::json first_position(const nlohmann::json& rows, const Args& args, std::string_view token_key,
                              std::string_view net_key);

// The history reply of an order the broker's book holds still working (open, pending, part filled):
// `stat` and `status` "Not Ok" as the convention has them, and `working` true, which no other "Not Ok"
// read carries (a failed read, one that timed out, an order the book does not hold). An order that
// has part filled while the rest works carries its fill as well: `avgprc` and `filledqty` (units),
// each when above 0.
inline constexpr const char* WORKING_KEY = "working";
// The units of an order the broker has filled so far, beside `avgprc` in a history reply.
inline constexpr const char* FILLED_KEY = "filledqty";
nlohmann::json working_order_reply(double avg_price = 0, long long filled_units = 0);

// The convention's "Please provide ..." notices go to standard output; tests may catch them.
void print_notice(std::string_view text);

}  // namespace velmora::legacy::brokerapi
