#include "fakes/fake_login_page.h"

#include "fakes/test_tls.h"

#include <cctype>

namespace velmora::fakes {
namespace {

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string pair = body.substr(pos, amp - pos);
    size_t eq = pair.find('=');
    out[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else
      out.push_back(c);
  }
  return out;
}

FakeReply html(const std::string& body) {
  FakeReply r;
  r.content_type = "text/html; charset=utf-8";
  r.body = "<!doctype html><html><body>" + body + "</body></html>";
  return r;
}

FakeReply redirect(const std::string& to) {
  FakeReply r;
  r.status = 302;
  r.content_type = "text/html";
  r.headers.emplace_back("Location", to);
  return r;
}

}  // namespace

FakeLoginPage::FakeLoginPage(std::string callback_url, std::string code)
    : callback_url_(std::move(callback_url)), code_(std::move(code)) {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); }, &TestCa::shared());
}

void FakeLoginPage::set_mode(Mode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
}

void FakeLoginPage::set_code_source(std::function<std::string()> issue) {
  std::lock_guard lock(mutex_);
  issue_ = std::move(issue);
}

std::string FakeLoginPage::one_form_start(const std::string& client_id) const {
  return server_->origin() + "/s/login?client_id=" + client_id + "&redirect_uri=x";
}
std::string FakeLoginPage::two_stage_start(const std::string& api_key) const {
  return server_->origin() + "/z/login?api_key=" + api_key + "&v=3";
}
std::string FakeLoginPage::still_start() const { return server_->origin() + "/still"; }

std::vector<FakeLoginPage::Submission> FakeLoginPage::submissions() const {
  std::lock_guard lock(mutex_);
  return submissions_;
}

FakeReply FakeLoginPage::handle(const FakeRequest& r) {
  Mode mode;
  std::function<std::string()> issue;
  {
    std::lock_guard lock(mutex_);
    mode = mode_;
    issue = issue_;
    if (r.method == "POST") submissions_.push_back({r.path(), form_fields(r.body)});
  }
  const std::string path = r.path();
  const std::string done = callback_url_ + (mode == Mode::declined ? "?error=access_denied" : "");
  if (path == "/still") return html("<p>Maintenance in progress. Please wait.</p>");

  if (path == "/s/login" && r.method == "GET") {
    return html(
        "<form method='post' action='/s/login'><input id='lgnusrid' name='uid'><input id='lgnpwd' name='pwd' "
        "type='password'><input id='lgnotp' name='otp'><button type='submit'>Login</button></form>");
  }
  if (path == "/s/login") {
    auto f = form_fields(r.body);
    if (mode == Mode::refuse) return html("<p>Invalid Password entered: " + escape(f["pwd"]) + "</p>");
    if (mode == Mode::blocked) return html("<p>Too many attempts.</p><button>Unblock</button>");
    std::string buttons;
    switch (mode) {
      case Mode::two_go_aheads:
        buttons = "<button type='submit'>Allow</button><button>Accept all</button>";
        break;
      case Mode::go_ahead_and_input:
        buttons = "<button type='button'>  Proceed\n to the app </button><input type='submit' value='OK'>";
        break;
      case Mode::one_go_ahead_among_others:
        buttons =
            "<button type='button'>Cancel</button><button type='button'>Okay-ish</button>"
            "<button type='button'>Allowance details</button><button type='button' disabled>Accept</button>"
            "<button type='button' style='display:none'>Allow</button>"
            "<input type='submit' value='I  agree'>";
        break;
      case Mode::hidden_unblock:
        buttons =
            "<button type='button' style='display:none'>Unblock</button>"
            "<button type='submit'>Allow access</button>";
        break;
      default:
        buttons =
            "<a href='/s/consent'>Allow via link</a>"
            "<button type='button'>Cancel</button>"
            "<button type='submit'>Allow access</button>";
    }
    return html("<p>Grant the app access?</p><form method='post' action='/s/consent'>" + buttons + "</form>");
  }
  if (path == "/s/consent") {
    if (mode == Mode::declined) return redirect(done);
    return redirect(callback_url_ + "?code=" + (issue ? issue() : code_) + "&code=second");
  }

  if (path == "/z/login" && r.method == "GET") {
    std::string totp = mode == Mode::totp_box_early ? "<input id='totp' type='number'>" : "";
    return html(
        "<form method='post' action='/z/login'><input id='userid' name='user_id'><input id='password' "
        "name='password' type='password'>" +
        totp + "<button type='submit'>Login</button></form>");
  }
  if (path == "/z/login") {
    if (mode == Mode::refuse) return html("<p>Invalid username or password.</p>");
    return html(
        "<form method='post' action='/z/twofa'><input id='totp' name='twofa' type='number'>"
        "<button type='submit'>Continue</button></form>");
  }
  if (path == "/z/twofa") {
    if (mode == Mode::declined) return redirect(callback_url_ + "?status=error");
    return redirect(callback_url_ + "?request_token=" + (issue ? issue() : code_) + "&action=login&status=success");
  }
  FakeReply missing = html("not found");
  missing.status = 404;
  return missing;
}

}  // namespace velmora::fakes
