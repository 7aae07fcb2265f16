#pragma once

// The platform sign-in of the standalone scalper: one HTTPS POST that yields the user's broker
// accounts and the newest program version, and the pure rules over its reply.

#include "standalone/engine/deployment.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::base {
class HttpSession;
}

namespace velmora::standalone {

inline constexpr const char* SIGN_IN_PATH = "/api/master/scalpersproduct";

// A sign-in reply with its members in the order the platform sent them.
using Reply = nlohmann::ordered_json;

struct BrokerAccount {
  std::string broker;  // AliceBlue, AngelOne or Dhan
  std::string client_id;
  std::string label;
  bool operator==(const BrokerAccount&) const = default;
};

// Platform brand name -> broker name; brands not listed are not offered.
const std::vector<std::pair<std::string, std::string>>& brand_table();
// The accounts of a sign-in reply, in the order the list shows them.
std::vector<BrokerAccount> build_broker_accounts(const Reply& creds);

// Whether `offered` is newer than `mine`: the runs of digits, as whole numbers in order, form a
// greater sequence. An empty text, or one without digits, is never newer.
bool version_newer(std::string_view offered, std::string_view mine);

// The Profile page's rows (caption, value) of a sign-in reply: name, e-mail, mobile, then one row
// per broker account.
std::vector<std::pair<std::string, std::string>> profile_rows(const Reply& creds);

// A typed or pasted credential without zero-width characters and no-break spaces, trimmed.
std::string clean_credential(std::string_view text);

struct SignInResult {
  enum class Kind {
    not_configured,  // no client token or origin: nothing was sent
    unreachable,     // no reply, a time-out or a reply that is not JSON
    refused,         // status not "200" (an empty reply included)
    accepted,
  };
  Kind kind = Kind::unreachable;
  Reply reply = Reply::object();  // the whole reply when one arrived
  std::string error;                                // why it was not sent or not answered (no credential in it)
};

class PlatformClient {
 public:
  explicit PlatformClient(Deployment deployment);
  ~PlatformClient();
  PlatformClient(const PlatformClient&) = delete;
  PlatformClient& operator=(const PlatformClient&) = delete;

  // Blocks up to 10 seconds; never throws for the platform's or the network's sake.
  SignInResult sign_in(std::string_view email, std::string_view password);

 private:
  Deployment deployment_;
  std::unique_ptr<base::HttpSession> http_;
};

}  // namespace velmora::standalone
