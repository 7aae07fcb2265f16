#pragma once

// A loopback fake of the Noren REST interface: "<root>/<Endpoint>" reading the body's jData the way
// a form-decoding server does (a raw "&" splits the field), two roots standing in for the IPv4
// and IPv6 hosts, GenAcsTok checking the checksum and using each code once, and the order,
// history, order book, limits, position, quote and logout routes. Scripted answers go ahead of the table.

#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeNoren {
 public:
  FakeNoren();
  ~FakeNoren();

  // "<origin>/v4/NorenWClientAPI/" and "<origin>/v6/NorenWClientAPI/".
  std::string root_v4() const;
  std::string root_v6() const;
  std::string origin() const;

  struct Call {
    std::string root;  // "v4" or "v6"
    std::string endpoint;
    nlohmann::json jdata;  // the decoded field; null when it did not parse
    std::string raw_body;
    std::string authorization;
  };
  std::vector<Call> calls() const;
  std::vector<Call> calls_to(const std::string& endpoint) const;
  RouteRecorder& recorder() { return recorder_; }
  // The next order placement gets an answer that tells nothing of the order (and is not booked).
  void lose_next_order_answer(LostAnswer kind);

  // What GenAcsTok accepts and answers.
  std::string client_id = "FA12345_U";
  std::string secret = "noren-secret-code";
  std::string user = "FA12345";
  std::string reply_user;  // the uid the exchange reports; `user` when empty
  std::string access_token = "noren-access-token";
  std::string susertoken = "noren-suser-token";
  void accept_code(const std::string& code);
  int exchanges_refused() const;

  // Order history rows by order number; Limits and PositionBook replies.
  void set_history(const std::string& order_no, nlohmann::json rows);
  nlohmann::json limits = {{"stat", "Ok"}, {"cash", "125000.50"}, {"marginused", "2000"}};
  nlohmann::json positions = nlohmann::json::array();
  // GetQuotes' last prices by "<exch>|<token>"; other instruments are refused.
  nlohmann::json quotes = nlohmann::json::object();

 private:
  FakeReply handle(const FakeRequest& request);

  RouteRecorder recorder_;
  mutable std::mutex mutex_;
  std::set<std::string> codes_;
  std::set<std::string> used_codes_;
  int refused_ = 0;
  int next_order_ = 24011500;
  std::vector<Call> calls_;
  nlohmann::json histories_ = nlohmann::json::object();
  std::unique_ptr<FakeHttpServer> server_;
};

// A form body's field, decoded as a form server does ("+" a blank, %XX a byte).
std::string form_field(const std::string& body, const std::string& name);

}  // namespace velmora::fakes
