/*
 * Plays one Upstox user from the sign-in dialog to the order routes and the feed. The dialog's
 * redirect carries a code, the token route trades it for the bearer token, and the routes below
 * that ask for the token. A scripted answer from the recorder goes ahead of route(). The authorise
 * route numbers each socket address it gives out, and the websocket's admit callback accepts an
 * address once. States, counters and used addresses share mutex_, since HTTP and websocket calls
 * both touch them.
 */
#include "fakes/fake_upstox.h"

#include "fakes/fake_noren.h"

#include <set>

namespace velmora::fakes {
namespace {

using nlohmann::json;

// The dialog: each button reveals the next stage; the PIN stage leaves for the redirect.
std::string dialog_page(const std::string& redirect, const std::string& code) {
  // The OTP and PIN inputs do not exist until the button before them is clicked, so whatever
  // drives the page has to wait for each. The last step leaves only once /dialog/submit has
  // answered, so the typed values are already recorded when the browser moves on to the redirect
  // with ?code=abc added.
  return R"html(<html><body>
<div id="s1"><input id="mobileNum"><button id="getOtp" disabled onclick="go(2)">Get OTP</button></div>
<script>
function go(n) {
  if (n == 2) { document.getElementById('s2').innerHTML = '<input id="otpNum"><button id="continueBtn" onclick="go(3)">Continue</button>'; }
  if (n == 3) { document.getElementById('s3').innerHTML = '<input id="pinCode"><button id="pinContinueBtn" onclick="go(4)">Continue</button>'; }
  if (n == 4) {
    var q = 'mobile=' + encodeURIComponent(document.getElementById('mobileNum').value) +
            '&otp=' + encodeURIComponent(document.getElementById('otpNum').value) +
            '&pin=' + encodeURIComponent(document.getElementById('pinCode').value);
    fetch('/dialog/submit?' + q).then(function () { window.location = ')html" +
         redirect + "?code=" + code + R"html('; });
  }
}
</script>
<div id="s2"></div><div id="s3"></div>
</body></html>)html";
}

FakeReply failure(int status, const std::string& words) {
  return json_reply(json{{"status", "error"}, {"errors", {{{"message", words}}}}}.dump(), status);
}

}  // namespace

FakeUpstox::FakeUpstox() {
  ws_.set_mode(WsFake::Mode::refuse, 403);
  WsFake::Route feed;
  // The used set alone decides, not the count of addresses given out: /feed?code=1 returns 0 the
  // first time, when the insert succeeds, and 403 after that.
  feed.admit = [this](const std::string& target, const WsFake::Headers&) {
    // Each address is good once: /feed?code=<n> for the n-th authorisation.
    std::lock_guard lock(mutex_);
    return used_targets_.insert(target).second ? 0 : 403;
  };
  ws_.set_route("/feed?code", std::move(feed));
  // Made last, so the feed is set up before a request can be given its address.
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) {
    FakeReply scripted;
    if (recorder_.take_script(r, scripted)) return scripted;
    return route(r);
  });
}

FakeUpstox::~FakeUpstox() { server_->stop(); }

std::string FakeUpstox::origin() const { return server_->origin(); }

// Needs at least one state, because the details route reads the front one.
void FakeUpstox::set_states(std::deque<std::string> states) {
  std::lock_guard lock(mutex_);
  states_ = std::move(states);
}

int FakeUpstox::detail_reads() const {
  std::lock_guard lock(mutex_);
  return detail_reads_;
}

int FakeUpstox::authorisations() const {
  std::lock_guard lock(mutex_);
  return authorisations_;
}

FakeReply FakeUpstox::route(const FakeRequest& r) {
  const std::string path = r.path();
  const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  // Held for the whole request. origin() takes no lock, so the dialog route may call it here;
  // set_states(), detail_reads() and authorisations() do, so nothing below may call them.
  std::lock_guard lock(mutex_);
  if (path == "/v2/login/authorization/dialog")
    return typed_reply(200, dialog_page(origin() + "/getCode", code), "text/html");
  if (path == "/dialog/submit" || path == "/getCode") return typed_reply(200, "<html>ok</html>", "text/html");
  if (r.method == "POST" && path == "/v2/login/authorization/token") {
    if (form_field(r.body, "code") != code || form_field(r.body, "client_id") != api_key ||
        form_field(r.body, "client_secret") != secret || form_field(r.body, "grant_type") != "authorization_code")
      return failure(400, "Invalid code");
    return json_reply(json{{"access_token", access_token}, {"user_id", "UP1"}}.dump());
  }
  // The dialog and token routes sit above this check because a client has no token yet. An unknown
  // path without the right token therefore gets 401, not 404.
  if (r.header("authorization") != "Bearer " + access_token) return failure(401, "Invalid token");
  if (r.method == "GET" && path == "/v2/feed/market-data-feed/authorize") {
    const int n = ++authorisations_;
    return json_reply(json{{"status", "success"},
                           {"data",
                            {{"authorized_redirect_uri",
                              "ws://127.0.0.1:" + std::to_string(ws_.port()) + "/feed?code=" + std::to_string(n)}}}}
                          .dump());
  }
  if (r.method == "POST" && path == "/v2/order/place")
    return json_reply(json{{"status", "success"}, {"data", {{"order_id", "250101000001"}}}}.dump());
  if (r.method == "PUT" && path == "/v2/order/modify")
    return json_reply(json{{"status", "success"}, {"data", {{"order_id", "250101000001"}}}}.dump());
  if (r.method == "DELETE" && path == "/v2/order/cancel")
    return json_reply(json{{"status", "success"}, {"data", {{"order_id", form_field(query, "order_id")}}}}.dump());
  if (r.method == "GET" && path == "/v2/order/details") {
    ++detail_reads_;
    // The last state is kept for later reads: given open and complete, the reads answer open,
    // complete, complete. Only "complete" carries an average price, 101.5; other states show 0.
    const std::string state = states_.front();
    if (states_.size() > 1) states_.pop_front();
    return json_reply(json{{"status", "success"},
                           {"data",
                            {{"order_id", form_field(query, "order_id")},
                             {"status", state},
                             {"average_price", state == "complete" ? 101.5 : 0.0},
                             {"price", 101.5},
                             {"trigger_price", 100.0}}}}
                          .dump());
  }
  if (r.method == "GET" && path == "/v2/portfolio/short-term-positions") return json_reply(positions.dump());
  if (r.method == "GET" && path == "/v2/user/get-funds-and-margin") return json_reply(funds.dump());
  return failure(404, "No such route");
}

}  // namespace velmora::fakes
