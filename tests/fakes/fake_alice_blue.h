#pragma once

// A fake of Alice Blue on loopback, serving both the web login host and the open-API order host:
// the login chain (enckey issues a fresh key; pwd/validate decrypts userData with it; topt/verify
// checks the validation token and the TOTP; vendor/authorize wants "Bearer" and two blanks;
// getUserDetails checks the SHA-256 checksum), the order routes (the book carries each order's
// tag) and the RMS limits. Every request is
// recorded with its headers and body.

#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::fakes {

class FakeAliceBlue {
 public:
  struct Account {
    std::string user = "AB1234";
    std::string password = "alice-pass-\xE2\x82\xB9-5";
    std::string totp_key = "JBSWY3DPEHPK3PXP";
    std::string vendor = "alice-vendor-key";
    std::string secret = "alice-api-secret-8";
    std::string session = "alice-user-session-44";
    bool authorized = false;  // whether the client already authorised the API app
  };

  FakeAliceBlue();
  explicit FakeAliceBlue(Account account);
  ~FakeAliceBlue();

  void start();
  std::string origin() const;
  FakeHttpServer& server() { return *server_; }
  void set_clock(std::function<double()> now);
  void set_authorized(bool on);
  const Account& account() const { return account_; }
  RouteRecorder& recorder() { return recorder_; }
  // The next order placement gets an answer that tells nothing of the order (and is not booked).
  void lose_next_order_answer(LostAnswer kind);
  // positionBook's reply (a list of rows, or anything else the broker might send).
  void set_positions(nlohmann::json reply);
  // Order-history answers wait `first_s` on the first connection the fake accepted and `other_s` on
  // any other (a stalled connection beside a healthy one).
  void set_history_delays(double first_s, double other_s);
  // An accepted modify leaves the order's price and trigger as they were (the history shows them).
  void set_keep_levels_on_modify(bool on);
  // The password the fake decrypted from the last pwd/validate, empty when it could not.
  std::string last_decrypted() const;

  FakeReply handle(const FakeRequest& request);

  // OpenSSL "Salted__" decryption (MD5 key derivation, AES-256-CBC); none when it fails.
  static std::optional<std::string> decrypt(const std::string& base64, const std::string& passphrase);

 private:
  Account account_;
  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::function<double()> now_;
  std::string enc_key_;
  std::string validation_token_;
  std::string access_token_ = "alice-access-token-5";
  std::string auth_code_ = "AC-7781";
  std::string decrypted_;
  int next_order_ = 1;
  nlohmann::json positions_ = nlohmann::json::array();
  std::map<std::string, nlohmann::json> orders_;  // order history records by id
  double history_first_s_ = 0, history_other_s_ = 0;
  bool keep_levels_ = false;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
