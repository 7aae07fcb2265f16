#pragma once

// A broker's hosted OAuth login on loopback HTTPS, in two page styles: a one-form login with a
// consent stage (paths under /s/) and a user/password stage followed by a TOTP stage (under /z/).
// Modes give the refusals and dead ends a hidden browser must handle. A successful login
// redirects to the callback address with the code; the fake records what was submitted.

#include "fakes/fake_http_server.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeLoginPage {
 public:
  enum class Mode {
    ok,
    refuse,                     // a refusal page (the one-form page echoes the password typed)
    blocked,                    // an Unblock button after the login
    two_go_aheads,              // the consent page offers two go-ahead buttons
    go_ahead_and_input,         // the consent page offers a go-ahead button and a go-ahead submit input
    one_go_ahead_among_others,  // one go-ahead beside a cancel, look-alike, disabled and hidden ones
    hidden_unblock,             // the consent page carries a hidden Unblock button
    declined,                   // redirects to the callback with error=access_denied
    totp_box_early,             // the first page also shows a TOTP box beside the user box
    never_changes,              // a page without any form
  };

  FakeLoginPage(std::string callback_url, std::string code);
  void set_mode(Mode mode);
  // Each successful login hands out a code from `issue` (a broker fake's one-use code) instead of
  // the fixed one.
  void set_code_source(std::function<std::string()> issue);
  // Start addresses ("https://127.0.0.1:<port>/s/login?client_id=...&api_key=...").
  std::string one_form_start(const std::string& client_id) const;
  std::string two_stage_start(const std::string& api_key) const;
  std::string still_start() const;

  // Every form submission: path and decoded fields.
  struct Submission {
    std::string path;
    std::map<std::string, std::string> fields;
  };
  std::vector<Submission> submissions() const;

 private:
  FakeReply handle(const FakeRequest& r);
  std::string callback_url_;
  std::string code_;
  std::function<std::string()> issue_;
  mutable std::mutex mutex_;
  Mode mode_ = Mode::ok;
  std::vector<Submission> submissions_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
