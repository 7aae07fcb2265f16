/*
 * Sends the user's e-mail and password to the platform and turns the JSON reply into the accounts
 * to choose from, the profile rows and the answer to whether a newer version is offered.
 * `PlatformClient::sign_in` makes the request and sorts its outcome into a kind; the other
 * functions keep no state and work only on what they are given. A reply names accounts in a
 * `broker_accounts` list or in a `brokers` object keyed by brand, and both readers try the list
 * first. Members are read through `text_or_empty`, so a missing one gives an empty text.
 */
#include "standalone/engine/sign_in.h"

#include "base/http_json.h"
#include "base/http_session.h"
#include "base/text.h"
#include "standalone/engine/tables.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <set>

namespace velmora::standalone {

using nlohmann::json;

namespace {

// Numbers and booleans come back in their JSON spelling, so a client id sent as 12345 reads the
// same as one sent as "12345". Null, arrays and objects count as absent.
std::string text_or_empty(const Reply& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  if (it->is_number() || it->is_boolean()) return it->dump();
  return {};
}

// The match is exact, case included. The pointer leads into the static brand table and so stays
// valid; null means the brand is not offered.
const std::string* broker_of(const std::string& brand) {
  for (const auto& [b, name] : brand_table())
    if (b == brand) return &name;
  return nullptr;
}

std::vector<std::uint64_t> digit_runs(std::string_view v) {
  std::vector<std::uint64_t> out;
  std::size_t i = 0;
  while (i < v.size()) {
    if (v[i] < '0' || v[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t n = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') {
      // The cap stops a long run from overflowing: n never passes 10^12, so the next n * 10 + 9
      // still fits in 64 bits.
      n = std::min<std::uint64_t>(n * 10 + static_cast<std::uint64_t>(v[i] - '0'), 1'000'000'000'000ULL);
      ++i;
    }
    out.push_back(n);
  }
  return out;
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& brand_table() {
  // Two brands lead to AngelOne, so one account can turn up under both names.
  static const std::vector<std::pair<std::string, std::string>> t{
      {"AliceBlue", "AliceBlue"}, {"AngelOne", "AngelOne"}, {"A1", "AngelOne"}, {"Dhan", "Dhan"}};
  return t;
}

std::vector<BrokerAccount> build_broker_accounts(const Reply& creds) {
  std::vector<BrokerAccount> out;
  if (!creds.is_object()) return out;
  auto accounts = creds.find("broker_accounts");
  // A non-empty list decides alone: even if every entry is skipped, `brokers` is not consulted.
  // Entries keep the reply's order.
  if (accounts != creds.end() && accounts->is_array() && !accounts->empty()) {
    for (const auto& el : *accounts) {
      const std::string* broker = broker_of(text_or_empty(el, "broker"));
      std::string id = base::trim(text_or_empty(el, "client_id"));
      if (broker == nullptr || id.empty()) continue;
      std::string label = text_or_empty(el, "label");
      if (label.empty()) label = *broker + " " + id;
      out.push_back({*broker, id, label});
    }
    return out;
  }
  auto brokers = creds.find("brokers");
  if (brokers == creds.end() || !brokers->is_array() || brokers->empty() || !(*brokers)[0].is_object()) return out;
  for (const auto& [brand, value] : (*brokers)[0].items()) {
    const std::string* broker = broker_of(brand);
    // The bare value is wrapped in an object so that `text_or_empty` converts it by the same rules
    // as a named member.
    Reply holder = {{"id", value}};
    std::string id = base::trim(text_or_empty(holder, "id"));
    if (broker == nullptr || id.empty()) continue;
    // An id given under both "AngelOne" and "A1" is listed once.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const BrokerAccount& a) { return a.broker == *broker && a.client_id == id; });
    if (!seen) out.push_back({*broker, id, *broker});
  }
  // The label is the broker name here, so this groups by broker; being stable, it keeps one
  // broker's accounts in reply order.
  std::stable_sort(out.begin(), out.end(),
                   [](const BrokerAccount& a, const BrokerAccount& b) { return a.label < b.label; });
  return out;
}

bool version_newer(std::string_view offered, std::string_view mine) {
  auto a = digit_runs(offered);
  if (a.empty()) return false;
  auto b = digit_runs(mine);
  // Asks whether `mine` sorts before `offered`. "1.10" beats "1.9" because {1, 10} is above {1,
  // 9}, and "1.2.1" beats "1.2" because a sequence sorts after its own prefix.
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

namespace {

std::string finvasia_spelling(std::string text) {
  // Both spellings have eight letters, as does the replacement, so the text keeps its length and
  // the search resumes right after each one replaced.
  for (const char* wrong : {"finvesia", "Finvasia"})
    for (auto at = text.find(wrong); at != std::string::npos; at = text.find(wrong, at + 8))
      text.replace(at, 8, "finvasia");
  return text;
}

// First letter of each word upper case, the others lower case.
std::string title_words(std::string_view in) {
  std::string out;
  bool after_letter = false;
  for (char c : in) {
    const bool letter = std::isalpha(static_cast<unsigned char>(c)) != 0;
    out.push_back(static_cast<char>(letter ? (after_letter ? std::tolower(static_cast<unsigned char>(c))
                                                           : std::toupper(static_cast<unsigned char>(c)))
                                           : c));
    after_letter = letter;
  }
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> profile_rows(const Reply& creds) {
  std::vector<std::pair<std::string, std::string>> rows;
  // These three rows are there even when the reply is not an object, with empty values.
  for (const char* key : {"name", "email", "mobile"})
    rows.emplace_back(title_words(key) + ": ", text_or_empty(creds, key));
  if (!creds.is_object()) return rows;
  auto accounts = creds.find("broker_accounts");
  if (accounts != creds.end() && accounts->is_array() && !accounts->empty()) {
    for (const auto& a : *accounts) {
      std::string caption = text_or_empty(a, "label");
      if (caption.empty()) caption = finvasia_spelling(text_or_empty(a, "broker"));
      rows.emplace_back(caption + ": ", text_or_empty(a, "client_id"));
    }
    return rows;
  }
  auto brokers = creds.find("brokers");
  if (brokers == creds.end() || !brokers->is_array() || brokers->empty() || !(*brokers)[0].is_object()) return rows;
  for (const auto& [name, value] : (*brokers)[0].items()) {
    Reply holder = {{"id", value}};
    std::string id = text_or_empty(holder, "id");
    // Brands outside the brand table are shown too; only an empty id drops the row.
    if (id.empty()) continue;
    rows.emplace_back(title_words(finvasia_spelling(name)) + ": ", id);
  }
  return rows;
}

std::string clean_credential(std::string_view text) {
  static const std::string_view drop[] = {"\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF", "\u00A0"};
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    bool skipped = false;
    for (auto d : drop)
      if (text.substr(i, d.size()) == d) {
        // The characters are several bytes long, so the whole sequence is skipped at once,
        // wherever in the text it stands.
        i += d.size();
        skipped = true;
        break;
      }
    if (!skipped) out.push_back(text[i++]);
  }
  return base::trim(out);
}

PlatformClient::PlatformClient(Deployment deployment)
    : deployment_(std::move(deployment)),
      http_(std::make_unique<base::HttpSession>(std::string(PINTREL_NAME) + "/" + PINTREL_VERSION)) {
  http_->set_takes_route(false);  // the platform is always reached directly
  if (!deployment_.ca_file.empty()) http_->set_ca_file(deployment_.ca_file);
}

// Defined here because the header only declares `HttpSession`, and `unique_ptr` needs the full
// type to delete it.
PlatformClient::~PlatformClient() = default;

SignInResult PlatformClient::sign_in(std::string_view email, std::string_view password) {
  SignInResult r;
  if (deployment_.client_token.empty()) {
    r.kind = SignInResult::Kind::not_configured;
    r.error = "no client token in the deployment settings";
    return r;
  }
  if (deployment_.platform_origin.empty()) {
    r.kind = SignInResult::Kind::not_configured;
    r.error = "no platform origin in the deployment settings";
    return r;
  }
  if (!origin_carries_secrets(deployment_)) {
    // The password would cross the network readable by anyone on the way.
    r.kind = SignInResult::Kind::not_configured;
    r.error = "the platform origin is not https: the password is not sent";
    return r;
  }
  base::HttpRequest req;
  req.method = "POST";
  req.url = deployment_.platform_origin + SIGN_IN_PATH;
  req.connect_timeout = std::chrono::seconds(10);
  req.reply_timeout = std::chrono::seconds(10);
  base::set_json_body(
      req, json{{"token", deployment_.client_token},
                {"data", json::array({json{
                             {"email", base::trim(email)}, {"password", base::trim(password)}, {"api_version", 2}}})}});
  base::HttpResponse res;
  try {
    res = http_->perform(req);
  } catch (const base::HttpError& e) {
    r.kind = SignInResult::Kind::unreachable;
    r.error = std::string(e.type_name()) + ": " + e.what();
    return r;
  }
  Reply reply;
  if (base::trim(res.body).empty()) {
    reply = Reply::object();
  } else {
    // With exceptions turned off, bad JSON comes back as a discarded value, which is tested next.
    reply = Reply::parse(res.body, nullptr, false);
    if (reply.is_discarded()) {
      r.kind = SignInResult::Kind::unreachable;
      r.error = "the platform's reply is not JSON (HTTP " + std::to_string(res.status) + ")";
      return r;
    }
  }
  // Anything but an object with members becomes an empty object, so callers can tell an empty
  // reply by `reply.empty()`.
  if (!reply.is_object() || reply.empty()) reply = Reply::object();
  r.reply = reply;
  // The `status` member of the body decides, as a number or a text; the HTTP status does not.
  r.kind = text_or_empty(reply, "status") == "200" ? SignInResult::Kind::accepted : SignInResult::Kind::refused;
  return r;
}

}  // namespace velmora::standalone
