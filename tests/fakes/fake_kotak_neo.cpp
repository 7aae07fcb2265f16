#include "fakes/fake_kotak_neo.h"

#include "fakes/fake_noren.h"

#include <openssl/evp.h>

namespace velmora::fakes {
namespace {

using nlohmann::json;

std::string b64url(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

FakeReply error(int status, const std::string& words) {
  return json_reply(json{{"stat", "Not_Ok"}, {"emsg", words}}.dump(), status);
}

}  // namespace

std::string unsigned_jwt(const std::string& subject) {
  return b64url(R"({"alg":"RS256","typ":"JWT"})") + "." + b64url(json{{"sub", subject}}.dump()) + ".c2lnbmF0dXJl";
}

FakeKotakNeo::FakeKotakNeo()
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& r) {
        FakeReply scripted;
        if (recorder_.take_script(r, scripted)) return scripted;
        return route(r);
      })) {}

FakeKotakNeo::~FakeKotakNeo() { server_->stop(); }

std::string FakeKotakNeo::origin() const { return server_->origin(); }

void FakeKotakNeo::set_reply(const std::string& quick_path, json reply) {
  std::lock_guard lock(mutex_);
  replies_[quick_path] = std::move(reply);
}

FakeReply FakeKotakNeo::route(const FakeRequest& r) {
  const std::string path = r.path();
  std::lock_guard lock(mutex_);
  if (r.method == "POST" && path == "/oauth2/token") {
    const std::string basic = "Basic " + b64url(consumer_key + ":" + consumer_secret);
    auto std_b64 = basic;
    for (char& c : std_b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::string given = r.header("authorization");
    const bool key_ok = given.rfind(std_b64, 0) == 0;
    if (!key_ok || form_field(r.body, "grant_type") != "password" || form_field(r.body, "username") != api_user ||
        form_field(r.body, "password") != api_password)
      return json_reply(json{{"error", "invalid_grant"}}.dump(), 400);
    return json_reply(json{{"access_token", access_token}, {"token_type", "Bearer"}}.dump());
  }
  if (r.header("authorization") != "Bearer " + access_token) return error(401, "Invalid access token");
  const json body = json::parse(r.body, nullptr, false);
  if (r.method == "POST" && path == "/login/1.0/login/v2/validate") {
    if (body.contains("mobileNumber")) {
      if (body.value("mobileNumber", "") != mobile || body.value("password", "") != trade_password)
        return error(401, "Invalid credentials");
      return json_reply(json{{"data", {{"token", unsigned_jwt(user_id)}, {"sid", "view-sid"}}}}.dump());
    }
    if (body.value("userId", "") != user_id || body.value("mpin", "") != mpin || r.header("sid") != "view-sid")
      return error(401, "Invalid MPIN");
    return json_reply(
        json{{"data", {{"token", session_token}, {"sid", sid}, {"hsServerId", server_id}}}}.dump());
  }
  if (r.method == "POST" && path == "/login/1.0/login/otp/generate") return json_reply(R"({"data":{}})");
  const std::string quick = "/Orders/2.0/quick/";
  if (path.rfind(quick, 0) == 0) {
    if (r.header("sid") != sid || r.header("auth") != session_token || r.target.find("sId=" + server_id) == std::string::npos)
      return error(401, "Invalid session");
    auto it = replies_.find(path.substr(quick.size()));
    if (it != replies_.end()) return json_reply(it->second.dump());
    if (path == quick + "order/rule/ms/place") return json_reply(R"({"stat":"Ok","nOrdNo":"240101000001","stCode":200})");
    return json_reply(R"({"stat":"Ok","stCode":200})");
  }
  return error(404, "No such route");
}

}  // namespace velmora::fakes
