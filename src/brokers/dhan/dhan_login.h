#pragma once

// The Dhan login of Connect: a pasted access token, a pasted redirect address carrying a tokenId,
// or the automated consent login; then the account check, the token's proof and the data plan.

#include "brokers/dhan/consent_login.h"
#include "brokers/dhan/rest.h"
#include "brokers/registry.h"

#include <nlohmann/json.hpp>

#include <functional>

#include <string>
#include <string_view>

namespace velmora::brokers::dhan {

struct DhanLoginOptions {
  // The transports of the consent calls and of the token's proof; the broker transport when empty.
  HttpSend auth_send;
  HttpSend api_send;
  std::string auth_host = std::string(DHAN_AUTH_HOST);
  std::string api_host = std::string(DHAN_API_HOST);
  ConsentEnv consent;  // headless Chrome when no browser is given
  // Where the account's market-data plan goes (client id, plan text); DATA_PLAN when empty.
  std::function<void(const std::string&, const std::string&)> record_data_plan;
};

// Empty when the reported account is the card's (or could not be read), else the refusal sentence.
std::string same_account(std::string_view assigned, std::string_view reported);

// Dhan's session headers, or {"Fail": sentence} for a token of another account or one the broker
// refuses. Consent refusals raise DhanError; calls that got no reply raise base::HttpError.
nlohmann::json dhan_login(const LoginKwargs& kwargs, ConsentBudget& budget, const DhanLoginOptions& options);

}  // namespace velmora::brokers::dhan
