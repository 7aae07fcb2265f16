/*
 * Signs one account in by the way its fields call for: a pasted redirect address, a pasted access
 * token, or the consent login in a browser. Each way yields a token and the account id it reports,
 * and same_account compares that id with the card's before the token is tried on the fund limit. A
 * refusal at either of those two steps comes back as a Fail object. The data plan is read last and
 * cannot fail the login.
 */
#include "brokers/dhan/dhan_login.h"

#include "base/log.h"
#include "brokers/dhan/chrome_login_browser.h"
#include "brokers/dhan/data_plan.h"
#include "brokers/dhan/dhan_error.h"
#include "brokers/dhan/text_util.h"

namespace velmora::brokers::dhan {
namespace {

// A missing field reads as blank and values are trimmed, so a field holding only spaces counts as
// not filled in.
std::string kwarg(const LoginKwargs& kwargs, const char* name) {
  auto it = kwargs.find(name);
  return it == kwargs.end() ? std::string() : trim(it->second);
}

nlohmann::json fail(std::string sentence) { return {{"Fail", std::move(sentence)}}; }

}  // namespace

// Case is ignored, so "ab12" matches "AB12". An id that could not be read passes, because
// dhan_login still proves the token under the card's own id.
std::string same_account(std::string_view assigned_text, std::string_view reported_text) {
  std::string assigned = trim(assigned_text), reported = trim(reported_text);
  if (reported.empty()) {
    VL_WARN("broker", "Dhan login: could not read the account id from the token for {}; Dhan refuses a mismatch itself",
            assigned);
    return {};
  }
  if (lower(reported) != lower(assigned)) {
    VL_ERROR("broker", "Dhan login: credentials of account {} used on the card for {}", reported, assigned);
    return "These credentials belong to Dhan account " + reported + ", but this card is for " + assigned +
           ". Use the API details of the account Velmora assigned you, or ask support to have " + reported +
           " added to your profile.";
  }
  return {};
}

nlohmann::json dhan_login(const LoginKwargs& kwargs, ConsentBudget& budget, const DhanLoginOptions& options) {
  const std::string client_id = kwarg(kwargs, "Id");
  const std::string app_id = kwarg(kwargs, "API");
  const std::string app_secret = kwarg(kwargs, "Secret");
  const std::string pasted = kwarg(kwargs, "AccessToken");
  DhanAuth auth(options.auth_send ? options.auth_send : login_tunnel_send(), options.auth_host);

  std::string token, reported;
  if (!pasted.empty()) {
    if (holds_token_id(pasted)) {
      // A redirect address is never an access token, even when its tokenId cannot be read.
      std::string token_id = extract_token_id(pasted);
      if (token_id.empty())
        throw DhanError(
            "The pasted address carries no tokenId value. Paste the whole address Dhan redirected to, "
            "or an access token.");
      VL_INFO("broker", "Dhan login for {}: exchanging the pasted token id", client_id);
      ConsentRecord record = auth.consume_consent(app_id, app_secret, token_id);
      token = record.access_token;
      // The id named in the exchange reply wins; the token itself is read only when that id is
      // blank.
      reported = record.dhan_client_id.empty() ? client_id_from_token(token) : record.dhan_client_id;
    } else {
      VL_INFO("broker", "Dhan login for {}: using the pasted access token", client_id);
      token = pasted;
      reported = client_id_from_token(token);
    }
  } else {
    // A copy, so that filling in the default browser leaves the caller's options as they were.
    ConsentEnv env = options.consent;
    if (!env.browser) env.browser = chrome_login_browser();
    ConsentRecord record = automated_login(auth, app_id, app_secret, client_id, kwarg(kwargs, "Mobile"),
                                           kwarg(kwargs, "mpin"), kwarg(kwargs, "TOTP"), budget, env);
    token = record.access_token;
    reported = record.dhan_client_id.empty() ? client_id_from_token(token) : record.dhan_client_id;
  }

  if (std::string refusal = same_account(client_id, reported); !refusal.empty()) return fail(refusal);

  DhanRest rest(token, client_id, options.api_send ? options.api_send : new_tunnel_send(), options.api_host);
  try {
    // The figures are discarded: what counts is that the call does not throw.
    rest.fund_limit();
  } catch (const DhanError& e) {
    VL_WARN("broker", "Dhan login for {}: token refused ({})", client_id, e.what());
    return fail(std::string("Dhan token rejected: ") + e.what());
  }

  // The token is proven by now, so a profile that cannot be read is logged and the headers are
  // still returned.
  try {
    nlohmann::json profile = rest.profile();
    std::string plan = member_text(profile, "dataPlan");
    if (options.record_data_plan)
      options.record_data_plan(client_id, plan);
    else
      DATA_PLAN.record(client_id, plan);
    VL_INFO("broker", "Dhan data plan for {}: {} (valid till {})", client_id, plan.empty() ? "none" : plan,
            member_text(profile, "dataValidity"));
  } catch (const std::exception& e) {
    VL_WARN("broker", "Dhan profile for {} could not be read; data plan left as it was: {}", client_id, e.what());
  }
  return headers_for(token, client_id);
}

}  // namespace velmora::brokers::dhan
