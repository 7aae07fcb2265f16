/*
 * Answers IIFL's two REST APIs from one HTTP server and its market-data socket from a separate
 * websocket server. A REST request takes a scripted reply if one matches, and otherwise goes to
 * route(), which checks the credentials or token before it answers. The HTTP workers and the
 * socket callback share the join count, the order counter and the history rows under one mutex.
 */
#include "fakes/fake_iifl.h"

namespace velmora::fakes {
namespace {

using nlohmann::json;

FakeReply ok(const json& result) { return json_reply(json{{"type", "success"}, {"result", result}}.dump()); }
FakeReply refused(int status, const std::string& words) {
  return json_reply(json{{"type", "error"}, {"description", words}}.dump(), status);
}

}  // namespace

FakeIifl::FakeIifl() {
  WsFake::Route socket_route;
  // The leading 0 marks the Engine.IO open packet, which tells the client its session id and, in
  // milliseconds, the ping timing.
  socket_route.greeting = {{R"(0{"sid":"s1","upgrades":[],"pingInterval":25000,"pingTimeout":20000,"maxPayload":1000000})",
                     false}};
  socket_route.reply = [this](const std::string& frame, bool, const std::string&) {
    WsFake::Answer a;
    // "40" is an Engine.IO message (4) holding a Socket.IO connect (0) for the default namespace.
    // The answer repeats the prefix with a session id; other frames, such as a pong, get no frames
    // back.
    if (frame == "40") {
      std::lock_guard lock(mutex_);
      ++joins_;
      a.frames.emplace_back(R"(40{"sid":"n1"})", false);
    }
    return a;
  };
  ws_.set_route("/apimarketdata/socket.io/?token", std::move(socket_route));
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) {
    FakeReply scripted;
    if (recorder_.take_script(r, scripted)) return scripted;
    return route(r);
  });
}

// Stops the HTTP server while the members its handler uses through this still exist.
FakeIifl::~FakeIifl() { server_->stop(); }

std::string FakeIifl::origin() const { return server_->origin(); }
std::string FakeIifl::socket_origin() const { return "http://127.0.0.1:" + std::to_string(ws_.port()); }

void FakeIifl::set_history(json rows) {
  std::lock_guard lock(mutex_);
  history_ = std::move(rows);
}

// "42" is a message holding an event. The price is dumped first and so travels as a JSON string
// inside the array: {"a":1} goes out as 42["1512-json-full","{\"a\":1}"].
void FakeIifl::emit_price(const json& price) { send_frame("42" + json::array({"1512-json-full", price.dump()}).dump()); }
void FakeIifl::send_frame(const std::string& frame) { ws_.send_text(frame); }

int FakeIifl::joins() const {
  std::lock_guard lock(mutex_);
  return joins_;
}

FakeReply FakeIifl::route(const FakeRequest& r) {
  const std::string path = r.path();
  // Parsing without exceptions turns an empty or malformed body into a discarded value, which
  // fails is_object() and gets the 400 of the login routes.
  const json body = json::parse(r.body, nullptr, false);
  std::lock_guard lock(mutex_);
  if (r.method == "POST" && path == "/interactive/user/session") {
    if (!body.is_object() || body.value("appKey", "") != app_key || body.value("secretKey", "") != secret)
      return refused(400, "Invalid appKey or secretKey");
    return ok({{"token", token}, {"userID", user}});
  }
  if (r.method == "POST" && path == "/apimarketdata/auth/login") {
    if (!body.is_object() || body.value("appKey", "") != md_key || body.value("secretKey", "") != md_secret)
      return refused(400, "Invalid appKey or secretKey");
    return ok({{"token", md_token}, {"userID", user}});
  }
  // The market-data API has its own token, so its paths are settled here, before the interactive
  // token is checked. Both logins stand above the checks because their callers have no token yet.
  if (path.rfind("/apimarketdata/", 0) == 0) {
    if (r.header("authorization") != md_token) return refused(401, "Invalid token");
    if (r.method == "POST" && path == "/apimarketdata/instruments/subscription") return ok(json::object());
    return refused(404, "No such route");
  }
  if (r.header("authorization") != token) return refused(401, "Invalid token");
  if (path == "/interactive/orders") {
    // The counter starts at 1, so the first order gets 1001. Methods other than POST and GET, such
    // as a modify or cancel, answer 1001 whichever order they name.
    if (r.method == "POST") return ok({{"AppOrderID", 1000 + next_++}});
    if (r.method == "GET") return ok(history_);
    return ok({{"AppOrderID", 1001}});
  }
  // Sent as stored: these two objects already carry their own "type" and "result" wrapper.
  if (r.method == "GET" && path == "/interactive/portfolio/positions") return json_reply(positions.dump());
  if (r.method == "GET" && path == "/interactive/user/balance") return json_reply(balance.dump());
  return refused(404, "No such route");
}

}  // namespace velmora::fakes
