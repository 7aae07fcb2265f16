#include "fakes/echo_server.h"

namespace velmora::fakes {

EchoServer::EchoServer(Form form, std::string address) : form_(form), address_(std::move(address)) {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest&) {
    std::lock_guard lock(mutex_);
    FakeReply r;
    r.delay_s = delay_s_;
    if (raw_status_) {
      r.status = raw_status_;
      r.body = raw_body_;
      r.content_type = "text/html";
    } else if (form_ == Form::json) {
      r.body = "{\"ip\":\"" + address_ + "\"}";
    } else {
      r.body = address_ + "\n";
      r.content_type = "text/plain";
    }
    return r;
  });
}

void EchoServer::set_address(std::string address) {
  std::lock_guard lock(mutex_);
  address_ = std::move(address);
  raw_status_ = 0;
}

void EchoServer::set_raw(int status, std::string body) {
  std::lock_guard lock(mutex_);
  raw_status_ = status;
  raw_body_ = std::move(body);
}

void EchoServer::set_delay(double seconds) {
  std::lock_guard lock(mutex_);
  delay_s_ = seconds;
}

std::string EchoServer::url() const { return server_->origin() + (form_ == Form::json ? "/?format=json" : "/"); }

}  // namespace velmora::fakes
