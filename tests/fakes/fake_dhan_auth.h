#pragma once

// A fake of Dhan's authentication host on loopback: the consent calls (generate and consume) and
// the consent site a browser signs in on (mobile number, six split TOTP boxes, PIN, Authorize),
// which redirects to the app's address with a one-use tokenId. Variants: consent throttling, a
// throttle page after the mobile number, codes refused, a page that does not submit its own code.

#include "fakes/loopback_server.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeDhanAuth {
 public:
  struct Account {
    std::string app_id = "app-1";
    std::string app_secret = "secret-1";
    std::string client_id = "1100000001";  // the Dhan account the token belongs to
    std::string mobile = "9876543210";
    std::string pin = "246810";
    std::string totp_key = "JBSWY3DPEHPK3PXP";
  };
  enum class CodeCheck { totp, refuse_all };

  FakeDhanAuth();
  explicit FakeDhanAuth(Account account);
  ~FakeDhanAuth();

  void start();
  std::string origin() const { return server_.origin(); }

  // Seconds since the Unix epoch, for checking codes; the wall clock unless set.
  void set_clock(std::function<double()> now);
  void set_code_check(CodeCheck check);
  // The next generate-consent answers CONSENT_LIMIT_EXCEED.
  void set_consent_throttled(bool on);
  // The mobile step answers with a "too many requests" page.
  void set_page_throttled(bool on);
  // Whether the TOTP page submits itself once six digits are typed (else only its button does).
  void set_autosubmit(bool on);
  // Where Authorize sends the browser; this server's own callback page unless set.
  void set_redirect(std::string url);

  // The access token handed out: a JWT whose payload names the account's client id.
  std::string access_token() const;
  // A JWT with this payload (unsigned), for tests of token reading.
  static std::string make_jwt(const std::string& payload_json);

  int generate_calls() const;
  int consume_calls() const;
  // Every code the site received, in order.
  std::vector<std::string> codes_received() const;
  std::vector<std::string> pins_received() const;
  // Every page the site served, newest last (path, the visible text's first words).
  std::vector<std::string> pages() const;

 private:
  void install_routes();
  bool code_ok(const std::string& code) const;

  LoopbackServer server_;
  Account account_;
  mutable std::mutex mutex_;
  std::function<double()> now_;
  CodeCheck check_ = CodeCheck::totp;
  bool consent_throttled_ = false;
  bool page_throttled_ = false;
  bool autosubmit_ = true;
  std::string redirect_;
  int generate_calls_ = 0;
  int consume_calls_ = 0;
  int consent_seq_ = 0;
  std::vector<std::string> issued_token_ids_;
  std::vector<std::string> codes_;
  std::vector<std::string> pins_;
  std::vector<std::string> pages_;
};

}  // namespace velmora::fakes
