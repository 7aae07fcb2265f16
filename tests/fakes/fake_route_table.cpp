/*
 * Holds the bookkeeping shared by the route-table broker fakes. A fake calls take_script() first,
 * which runs a waiting hook, records the request and hands out a queued answer; on false the fake
 * goes on to its own routes. Hooks and answers queue per "METHOD /path" and are used up in order,
 * one per request. One mutex covers the queues and the request list, so a test thread can queue
 * and read while a server thread answers. The free functions build replies and carry a handler's
 * reply over to an httplib response.
 */
#include "fakes/fake_route_table.h"

#include <algorithm>
#include <cctype>

namespace velmora::fakes {

void RouteRecorder::script(const std::string& method, const std::string& path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[method + " " + path].push_back(std::move(reply));
}

void RouteRecorder::on_next(const std::string& method, const std::string& path,
                            std::function<void(const FakeRequest&)> hook) {
  std::lock_guard lock(mutex_);
  hooks_[method + " " + path].push_back(std::move(hook));
}

// The hook is popped before it runs, so it fires once, and it runs before the request is recorded:
// a hook that reads requests() does not find its own request there yet. An answer that the hook
// scripts for the same key serves this very request if none was queued ahead of it, since scripts_
// is searched afterwards.
bool RouteRecorder::take_script(const FakeRequest& request, FakeReply& reply) {
  const std::string key = request.method + " " + request.path();
  std::function<void(const FakeRequest&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (auto h = hooks_.find(key); h != hooks_.end() && !h->second.empty()) {
      hook = std::move(h->second.front());
      h->second.pop_front();
    }
  }
  // Outside the lock: a hook may script answers of its own.
  if (hook) hook(request);
  std::lock_guard lock(mutex_);
  requests_.push_back(request);
  auto it = scripts_.find(key);
  if (it == scripts_.end() || it->second.empty()) return false;
  reply = std::move(it->second.front());
  it->second.pop_front();
  return true;
}

std::vector<FakeRequest> RouteRecorder::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> RouteRecorder::requests_to(const std::string& path) const {
  std::vector<FakeRequest> out;
  for (auto& r : requests())
    if (r.path() == path) out.push_back(r);
  return out;
}

int RouteRecorder::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const FakeRequest& r) { return r.method == method && r.path() == path; }));
}

// Forgets the recorded requests only; answers and hooks still queued stay in place for later
// requests.
void RouteRecorder::clear() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void answer_with(const FakeHttpServer::Handler& handler, const httplib::Request& req, httplib::Response& res) {
  FakeRequest request;
  request.method = req.method;
  request.target = req.target.empty() ? req.path : req.target;
  // Names are lowered because handlers look headers up in lower case, as in header("x-api-key"). A
  // header sent twice keeps its last value, since both land on one key.
  for (const auto& [name, value] : req.headers) {
    std::string lowered = name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    request.headers[lowered] = value;
  }
  request.body = req.body;
  FakeReply reply = handler(request);
  // Neither drop nor reset is carried out on this path: either one becomes a 502, whatever status
  // the reply holds.
  res.status = reply.drop || reply.reset ? 502 : reply.status;
  for (const auto& [k, v] : reply.headers) res.set_header(k, v);
  res.set_content(reply.body, reply.content_type);
}

FakeReply json_reply(const std::string& body, int status) {
  FakeReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

FakeReply typed_reply(int status, const std::string& body, const std::string& content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = body;
  reply.content_type = content_type;
  return reply;
}

const char* to_string(LostAnswer kind) {
  switch (kind) {
    case LostAnswer::gateway_page:
      return "502 page";
    case LostAnswer::busy_json:
      return "503 JSON";
    case LostAnswer::reset_after_write:
      return "written, then reset";
    case LostAnswer::accepted_without_id:
      return "200 without one id";
  }
  return "?";
}

FakeReply lost_answer(LostAnswer kind, const std::string& accepted_without_id) {
  switch (kind) {
    case LostAnswer::gateway_page:
      return typed_reply(502, "<html><head><title>502 Bad Gateway</title></head><body>nginx</body></html>",
                         "text/html");
    case LostAnswer::busy_json:
      return json_reply(R"({"status":"error","message":"Service temporarily unavailable"})", 503);
    case LostAnswer::reset_after_write: {
      FakeReply r;
      r.reset = true;
      return r;
    }
    case LostAnswer::accepted_without_id:
      return json_reply(accepted_without_id);
  }
  return {};
}

}  // namespace velmora::fakes
