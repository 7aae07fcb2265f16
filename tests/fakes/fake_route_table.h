#pragma once

// Shared pieces of the route-table broker fakes: a recorded request list, scripted answers queued
// per "METHOD /path" ahead of the fake's own, and the same handler served either on a
// FakeHttpServer of its own (tests, with resets and TLS) or on a server of the sandbox.

#include "fakes/fake_http_server.h"

#include <httplib.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::fakes {

class RouteRecorder {
 public:
  // The next request "METHOD /path" (path without query) gets this answer instead.
  void script(const std::string& method, const std::string& path, FakeReply reply);
  // A scripted answer for this request, if one is queued (and records the request either way).
  bool take_script(const FakeRequest& request, FakeReply& reply);
  // Runs once on the next request "METHOD /path", as it arrives and before it is answered: what
  // the broker does with an order whatever the answer that then goes back.
  void on_next(const std::string& method, const std::string& path, std::function<void(const FakeRequest&)> hook);
  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(const std::string& path) const;
  int count(const std::string& method, const std::string& path) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<FakeReply>> scripts_;
  std::map<std::string, std::deque<std::function<void(const FakeRequest&)>>> hooks_;
  std::vector<FakeRequest> requests_;
};

// Serves a FakeHttpServer handler's answers through an httplib server's route.
void answer_with(const FakeHttpServer::Handler& handler, const httplib::Request& req, httplib::Response& res);

// JSON reply helpers.
FakeReply json_reply(const std::string& body, int status = 200);
// A reply of any content type.
FakeReply typed_reply(int status, const std::string& body, const std::string& content_type);

// The order answers that tell nothing of the order: a gateway's HTML page (502), a busy server's
// JSON (503), a connection reset once the request was read, and the broker's own "accepted" reply
// without exactly one order id.
enum class LostAnswer { gateway_page, busy_json, reset_after_write, accepted_without_id };
inline constexpr LostAnswer LOST_ANSWERS[] = {LostAnswer::gateway_page, LostAnswer::busy_json,
                                              LostAnswer::reset_after_write, LostAnswer::accepted_without_id};
const char* to_string(LostAnswer kind);
// That answer; `accepted_without_id` is the broker's own accepted reply lacking the id.
FakeReply lost_answer(LostAnswer kind, const std::string& accepted_without_id);

}  // namespace velmora::fakes
