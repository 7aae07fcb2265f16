#pragma once

// An address-echo service on loopback answering a configured address, as JSON {"ip": ...}
// or as plain text, with a settable status and body for the broken-service cases.

#include "fakes/fake_http_server.h"

#include <memory>
#include <mutex>
#include <string>

namespace velmora::fakes {

class EchoServer {
 public:
  enum class Form { json, text };
  EchoServer(Form form, std::string address);

  void set_address(std::string address);
  // Answers this status and raw body instead of the address.
  void set_raw(int status, std::string body);
  // Answers only after this wait (a silent service).
  void set_delay(double seconds);
  std::string url() const;  // origin + "/" (+ "?format=json" for the JSON form)
  int requests() const { return server_->requests(); }
  FakeHttpServer& server() { return *server_; }

 private:
  Form form_;
  mutable std::mutex mutex_;
  std::string address_;
  int raw_status_ = 0;
  std::string raw_body_;
  double delay_s_ = 0;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace velmora::fakes
