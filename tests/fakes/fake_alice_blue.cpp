#include "fakes/fake_alice_blue.h"
#include "base/digest.h"

#include "base/totp.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <vector>

namespace velmora::fakes {
namespace {

using nlohmann::json;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

FakeReply not_ok(const std::string& message) {
  return json_reply(json{{"status", "Not_Ok"}, {"message", message}, {"result", json::array()}}.dump());
}

FakeReply ok(json row) {
  return json_reply(json{{"status", "Ok"}, {"message", "Success"}, {"result", json::array({std::move(row)})}}.dump());
}

using ::velmora::base::sha256_hex;

std::string random_key() {
  static const char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string key;
  for (int i = 0; i < 16; ++i) key += ALPHABET[rd() % 36];
  return key;
}

}  // namespace

FakeAliceBlue::FakeAliceBlue() : FakeAliceBlue(Account{}) {}

FakeAliceBlue::FakeAliceBlue(Account account) : account_(std::move(account)), now_(wall_now) {}

FakeAliceBlue::~FakeAliceBlue() {
  if (server_) server_->stop();
}

void FakeAliceBlue::start() {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); });
}

std::string FakeAliceBlue::origin() const { return server_->origin(); }

void FakeAliceBlue::set_clock(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void FakeAliceBlue::set_authorized(bool on) {
  std::lock_guard lock(mutex_);
  account_.authorized = on;
}

void FakeAliceBlue::set_positions(json reply) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(reply);
}

void FakeAliceBlue::set_history_delays(double first_s, double other_s) {
  std::lock_guard lock(mutex_);
  history_first_s_ = first_s;
  history_other_s_ = other_s;
}

void FakeAliceBlue::set_keep_levels_on_modify(bool on) {
  std::lock_guard lock(mutex_);
  keep_levels_ = on;
}

std::string FakeAliceBlue::last_decrypted() const {
  std::lock_guard lock(mutex_);
  return decrypted_;
}

std::optional<std::string> FakeAliceBlue::decrypt(const std::string& b64, const std::string& passphrase) {
  std::vector<unsigned char> raw(b64.size());
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return std::nullopt;
  size_t pad = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '='; ++it) ++pad;
  raw.resize(static_cast<size_t>(n) - pad);
  if (raw.size() < 32 || std::string(raw.begin(), raw.begin() + 8) != "Salted__") return std::nullopt;
  unsigned char key[32], iv[16];
  EVP_BytesToKey(EVP_aes_256_cbc(), EVP_md5(), raw.data() + 8,
                 reinterpret_cast<const unsigned char*>(passphrase.data()), static_cast<int>(passphrase.size()), 1, key,
                 iv);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(raw.size());
  int l1 = 0, l2 = 0;
  bool good = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, iv) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &l1, raw.data() + 16, static_cast<int>(raw.size() - 16)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + l1, &l2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return std::nullopt;
  return std::string(out.begin(), out.begin() + l1 + l2);
}

FakeReply FakeAliceBlue::handle(const FakeRequest& r) {
  FakeReply scripted;
  if (recorder_.take_script(r, scripted)) return scripted;
  const std::string path = r.path();
  json body = json::parse(r.body, nullptr, false);
  std::lock_guard lock(mutex_);
  if (path == "/omk/auth/access/client/enckey") {
    if (text(body, "userId") != account_.user) return not_ok("User does not exist");
    enc_key_ = random_key();
    return ok({{"encKey", enc_key_}});
  }
  if (path == "/omk/auth/access/v1/pwd/validate") {
    auto plain = decrypt(text(body, "userData"), enc_key_);
    decrypted_ = plain.value_or("");
    if (text(body, "userId") != account_.user || !plain || *plain != account_.password)
      return not_ok("Invalid password. 2 attempts left");
    validation_token_ = "alice-validation-" + random_key();
    return ok({{"token", validation_token_}});
  }
  if (path == "/omk/auth/access/topt/verify") {
    if (r.header("authorization") != "Bearer " + account_.user + " API " + validation_token_)
      return not_ok("Session expired");
    const std::string code = text(body, "totp");
    const double now = now_();
    if (code != base::totp_code(account_.totp_key, now) && code != base::totp_code(account_.totp_key, now - 30))
      return not_ok("Invalid OTP");
    json row = {{"authorized", account_.authorized}, {"accessToken", access_token_}};
    if (account_.authorized)
      row["redirectUrl"] = "https://app.example/cb?userId=" + account_.user + "&authCode=" + auth_code_;
    return ok(row);
  }
  if (path == "/omk/auth/sso/vendor/authorize") {
    if (r.header("authorization") != "Bearer  " + access_token_) return not_ok("Unauthorized");
    if (text(body, "vendor") != account_.vendor) return not_ok("Invalid vendor");
    return ok({{"redirectUrl", "https://app.example/cb?authCode=" + auth_code_ + "&authCode=second"}});
  }
  if (path == "/open-api/od/v1/vendor/getUserDetails") {
    if (text(body, "checkSum") != sha256_hex(account_.user + auth_code_ + account_.secret))
      return json_reply(json{{"stat", "Not_Ok"}, {"emsg", "Invalid checksum"}}.dump());
    return json_reply(json{{"stat", "Ok"}, {"clientId", account_.user}, {"userSession", account_.session}}.dump());
  }
  if (r.header("authorization") != "Bearer " + account_.session) return not_ok("Unauthorized access");
  if (path == "/open-api/od/v1/orders/placeorder") {
    char id[32];
    std::snprintf(id, sizeof id, "26121%07d", next_order_++);
    if (body.is_array() && !body.empty() && body[0].is_object()) {
      const json& o = body[0];
      orders_[id] = {{"brokerOrderId", id},
                     {"orderStatus", "open"},
                     {"exchange", text(o, "exchange")},
                     {"instrumentId", text(o, "instrumentId")},
                     {"transactionType", text(o, "transactionType")},
                     {"quantity", text(o, "quantity")},
                     {"filledQuantity", "0"},
                     {"averageTradedPrice", "0.00"},
                     {"price", text(o, "price")},
                     {"slTriggerPrice", text(o, "slTriggerPrice")},
                     {"orderTag", text(o, "orderTag")}};
    }
    return ok({{"brokerOrderId", id}, {"requestTime", "14:02:11"}});
  }
  if (path == "/open-api/od/v1/orders/cancel" || path == "/open-api/od/v1/orders/modify") {
    const std::string id = text(body, "brokerOrderId");
    if (auto it = orders_.find(id); it != orders_.end()) {
      if (path.find("cancel") != std::string::npos) {
        it->second["orderStatus"] = "cancelled";
      } else if (!keep_levels_) {
        it->second["price"] = text(body, "price");
        it->second["slTriggerPrice"] = text(body, "slTriggerPrice");
      }
    }
    return ok({{"brokerOrderId", id}});
  }
  if (path == "/open-api/od/v1/orders/book") {
    if (orders_.empty()) return not_ok("No orders found");
    json rows = json::array();
    for (const auto& [id, o] : orders_) rows.push_back(o);
    return json_reply(json{{"status", "Ok"}, {"message", "Success"}, {"result", rows}}.dump());
  }
  if (path == "/open-api/od/v1/orders/history") {
    const std::string id = text(body, "brokerOrderId");
    json record;
    double delay = 0;
    delay = r.connection == 1 ? history_first_s_ : history_other_s_;
    if (auto it = orders_.find(id); it != orders_.end()) record = it->second;
    if (record.is_null())
      record = {{"brokerOrderId", id},
                {"orderStatus", "cancelled"},
                {"averageTradedPrice", "0.00"},
                {"slTriggerPrice", "98.5"}};
    FakeReply reply = ok(record);
    reply.delay_s = delay;
    return reply;
  }
  if (path == "/rest/AliceBlueAPIService/api/positionAndHoldings/positionBook") {
    return json_reply(positions_.dump());
  }
  if (path == "/rest/AliceBlueAPIService/api//limits/getRmsLimits")
    return json_reply(json::array({{{"net", "150000.75"}, {"cncMarginUsed", "320.5"}, {"segment", "ALL"}}}).dump());
  return json_reply(json{{"message", "no such route"}}.dump(), 404);
}

void FakeAliceBlue::lose_next_order_answer(LostAnswer kind) {
  recorder_.script("POST", "/open-api/od/v1/orders/placeorder",
                   lost_answer(kind, R"({"status":"Ok","message":"Success","result":[{"requestTime":"14:02:11"}]})"));
}

}  // namespace velmora::fakes
