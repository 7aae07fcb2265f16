#pragma once

// The older module's Dhan class: the calling convention over the live Dhan login and REST client.
// It adds no protocol of its own; it translates arguments and replies. One REST client is current
// at a time, replaced when a call brings another access token.

#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/dhan_login.h"
#include "brokers/dhan/rest.h"
#include "legacy/brokerapi/convention.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::legacy::brokerapi {

inline constexpr const char* DHAN_MARKET_NEEDS_PRICE = "Dhan needs a buffered limit price for market intent.";
inline constexpr const char* DHAN_UNKNOWN_SIDE = "The order side must be B or S.";
// How far the clock that timed an order's sending may run ahead of Dhan's, which times its taking in.
inline constexpr std::int64_t DHAN_BOOK_CLOCK_SLACK_MS = 120'000;

struct DhanOptions {
  brokers::dhan::DhanLoginOptions login;  // hosts follow the broker sandbox when left at the real ones
  std::string api_host;                   // the REST base of the clients; the real one (or the sandbox) when empty
  brokers::HttpSend send;                 // the class's one transport, shared by its clients; its own when empty
  brokers::dhan::DhanRest::Clock clock = brokers::dhan::DhanRest::system_clock();
};

class Dhan : public OlderBroker {
 public:
  explicit Dhan(DhanOptions options = {});

  nlohmann::json login(const brokers::LoginKwargs& kwargs) override;
  // An order argument "CorrelationId" (letters, digits, '_' and '-', at most 25) is the id the order
  // is sent under; without one the client makes its own.
  nlohmann::json place_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) override;
  nlohmann::json get_positions(const Args& args, const nlohmann::json& headers) override;
  // Errors of the REST client rise to the caller.
  nlohmann::json margin(const nlohmann::json& headers) override;

  // The order sent under `correlation` at `sent_ms` (epoch milliseconds; 0 when not known), from a
  // book read begun after this call, as a reply with its `norenordno`, `status` (COMPLETE, REJECTED,
  // CANCELED, else OPEN) and `avgprc`; none when the book holds no such order. An order Dhan took in
  // more than `DHAN_BOOK_CLOCK_SLACK_MS` before `sent_ms` is not this one. A failed read, and a book
  // that leaves open which order is this one (two under the id, or only an older one), rise to the
  // caller.
  std::optional<nlohmann::json> order_by_correlation(const std::string& correlation, std::int64_t sent_ms,
                                                     const nlohmann::json& headers);

  // The current REST client for the session's token and client id (a new one when the token differs).
  std::shared_ptr<brokers::dhan::DhanRest> _client(const nlohmann::json& headers);

 private:
  DhanOptions options_;
  brokers::dhan::ConsentBudget budget_;
  std::mutex mutex_;  // guards the current client and its token
  std::shared_ptr<brokers::dhan::DhanRest> client_;
  std::string client_token_;
};

}  // namespace velmora::legacy::brokerapi
