#include "fakes/fake_noren.h"
#include "base/digest.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>

namespace velmora::fakes {
namespace {

using nlohmann::json;

using ::velmora::base::sha256_hex;

std::string decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

FakeReply not_ok(const std::string& emsg) { return json_reply(json{{"stat", "Not_Ok"}, {"emsg", emsg}}.dump()); }

}  // namespace

std::string form_field(const std::string& body, const std::string& name) {
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string pair = body.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (eq != std::string::npos && decode(pair.substr(0, eq)) == name) return decode(pair.substr(eq + 1));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return {};
}

FakeNoren::FakeNoren()
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); })) {}
FakeNoren::~FakeNoren() { server_->stop(); }

std::string FakeNoren::origin() const { return server_->origin(); }
std::string FakeNoren::root_v4() const { return origin() + "/v4/NorenWClientAPI/"; }
std::string FakeNoren::root_v6() const { return origin() + "/v6/NorenWClientAPI/"; }

std::vector<FakeNoren::Call> FakeNoren::calls() const {
  std::lock_guard guard(mutex_);
  return calls_;
}
std::vector<FakeNoren::Call> FakeNoren::calls_to(const std::string& endpoint) const {
  std::vector<Call> out;
  for (auto& c : calls())
    if (c.endpoint == endpoint) out.push_back(c);
  return out;
}

void FakeNoren::accept_code(const std::string& code) {
  std::lock_guard guard(mutex_);
  codes_.insert(code);
}
int FakeNoren::exchanges_refused() const {
  std::lock_guard guard(mutex_);
  return refused_;
}
void FakeNoren::set_history(const std::string& order_no, json rows) {
  std::lock_guard guard(mutex_);
  histories_[order_no] = std::move(rows);
}

FakeReply FakeNoren::handle(const FakeRequest& r) {
  FakeReply scripted;
  const bool has_script = recorder_.take_script(r, scripted);
  const std::string path = r.path();
  const std::string marker = "/NorenWClientAPI/";
  auto at = path.find(marker);
  if (at == std::string::npos || r.method != "POST") return typed_reply(404, "not found", "text/plain");
  Call call;
  call.root = path.substr(1, at - 1);
  call.endpoint = path.substr(at + marker.size());
  call.raw_body = r.body;
  call.authorization = r.header("authorization");
  call.jdata = json::parse(form_field(r.body, "jData"), nullptr, false);
  if (call.jdata.is_discarded()) call.jdata = nullptr;
  {
    std::lock_guard guard(mutex_);
    calls_.push_back(call);
  }
  if (has_script) return scripted;
  const json& v = call.jdata;
  if (!v.is_object()) return not_ok("Invalid Input : jData is not valid json");

  std::lock_guard guard(mutex_);
  if (call.endpoint == "GenAcsTok") {
    const std::string code = text(v, "code");
    if (!codes_.count(code) || used_codes_.count(code)) {
      ++refused_;
      return not_ok("Invalid code");
    }
    used_codes_.insert(code);
    if (text(v, "checksum") != sha256_hex(client_id + secret + code)) {
      ++refused_;
      return not_ok("Invalid checksum");
    }
    return json_reply(json{{"stat", "Ok"},
                           {"access_token", access_token},
                           {"susertoken", susertoken},
                           {"uid", reply_user.empty() ? user : reply_user},
                           {"actid", reply_user.empty() ? user : reply_user}}
                          .dump());
  }
  if (call.authorization != "Bearer " + access_token) return not_ok("Session Expired :  Invalid Session Key");
  if (call.endpoint == "PlaceOrder") {
    std::string no = std::to_string(++next_order_);
    histories_[no] = json::array({{{"norenordno", no},
                                   {"status", "OPEN"},
                                   {"exch", text(v, "exch")},
                                   {"tsym", text(v, "tsym")},
                                   {"qty", text(v, "qty")},
                                   {"ret", text(v, "ret")},
                                   {"prc", text(v, "prc")}}});
    return json_reply(json{{"stat", "Ok"}, {"norenordno", no}, {"request_time", "10:15:00 14-12-2026"}}.dump());
  }
  if (call.endpoint == "CancelOrder" || call.endpoint == "ModifyOrder") {
    if (!histories_.contains(text(v, "norenordno"))) return not_ok("Invalid order number");
    return json_reply(json{{"stat", "Ok"}, {"result", text(v, "norenordno")}}.dump());
  }
  if (call.endpoint == "SingleOrdHist") {
    auto it = histories_.find(text(v, "norenordno"));
    if (it == histories_.end()) return not_ok("no data");
    return json_reply(it->dump());
  }
  if (call.endpoint == "OrderBook") {
    // Each order's latest row; the broker answers an empty book with "no data".
    json rows = json::array();
    for (const auto& [no, history] : histories_.items())
      if (history.is_array() && !history.empty()) rows.push_back(history.front());
    if (rows.empty()) return not_ok("Error Occurred : 5 \"no data\"");
    return json_reply(rows.dump());
  }
  if (call.endpoint == "GetQuotes") {
    auto it = quotes.find(text(v, "exch") + "|" + text(v, "token"));
    if (it == quotes.end()) return not_ok("Invalid Token");
    return json_reply(json{{"stat", "Ok"}, {"exch", text(v, "exch")}, {"token", text(v, "token")}, {"lp", *it}}.dump());
  }
  if (call.endpoint == "Logout") return json_reply(json{{"stat", "Ok"}, {"request_time", "15:31:00 15-12-2026"}}.dump());
  if (call.endpoint == "Limits") return json_reply(limits.dump());
  if (call.endpoint == "PositionBook") return json_reply(positions.dump());
  return not_ok("unknown endpoint");
}

void FakeNoren::lose_next_order_answer(LostAnswer kind) {
  // On the IPv4 root, which the clients use unless the account's static IP is IPv6.
  recorder_.script("POST", "/v4/NorenWClientAPI/PlaceOrder",
                   lost_answer(kind, R"({"stat":"Ok","request_time":"10:15:02 15-12-2026"})"));
}

}  // namespace velmora::fakes
