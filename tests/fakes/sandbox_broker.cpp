#include "fakes/sandbox_broker.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>

namespace velmora::fakes {

namespace {

FakeDhanAuth::Account demo_account(std::string client_id) {
  FakeDhanAuth::Account a;
  a.client_id = std::move(client_id);
  return a;
}

}  // namespace

SandboxBroker::SandboxBroker(std::string client_id)
    : account_(demo_account(std::move(client_id))),
      auth_(account_),
      proxy_(SANDBOX_PROXY_USER, SANDBOX_PROXY_PASSWORD) {
  trading_ = std::make_unique<FakeDhanTrading>(auth_.access_token(), account_.client_id);
  trading_->set_profile({{"dhanClientId", account_.client_id}, {"dataPlan", "Active"},
                         {"dataValidity", "2099-12-31 23:59:59.0"}, {"tokenValidity", "31/12/2099 23:59"}});
}

SandboxBroker::~SandboxBroker() {
  front_.stop();
  alias_.stop();
  if (front_thread_.joinable()) front_thread_.join();
  if (alias_thread_.joinable()) alias_thread_.join();
}

void SandboxBroker::forward(const httplib::Request& req, httplib::Response& res, const std::string& origin) {
  httplib::Client upstream(origin);
  upstream.set_follow_location(false);
  httplib::Request out;
  out.method = req.method;
  out.path = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers) {
    if (name == "Host" || name == "Content-Length" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
        name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace(name, value);
  }
  out.body = req.body;
  auto reply = upstream.send(out);
  if (!reply) {
    res.status = 502;
    res.set_content("sandbox: upstream did not answer", "text/plain");
    return;
  }
  res.status = reply->status;
  std::string type = "text/plain";
  for (const auto& [name, value] : reply->headers) {
    if (name == "Content-Type") {
      type = value;
    } else if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Content-Encoding" &&
               name != "Connection" &&
               name != "Keep-Alive") {
      res.set_header(name, value);
    }
  }
  res.set_content(reply->body, type);
}

void SandboxBroker::install(httplib::Server& s) {
  // The address-echo pair: every check of the sandbox leaves from the demo account's static IP.
  s.Get("/echo/ip", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("format") == "json") {
      res.set_content(nlohmann::json{{"ip", SANDBOX_STATIC_IP}}.dump(), "application/json");
    } else {
      res.set_content(std::string(SANDBOX_STATIC_IP) + "\n", "text/plain");
    }
  });
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    forward(req, res, req.path.rfind("/v2/", 0) == 0 ? trading_->origin() : auth_.origin());
  };
  s.Get(".*", route);
  s.Post(".*", route);
  s.Put(".*", route);
  s.Delete(".*", route);
}

void SandboxBroker::start(int port) {
  auth_.start();
  trading_->start();
  proxy_.start();
  install(front_);
  install(alias_);
  // Short keep-alive so a stop does not wait on the program's pooled connections.
  front_.set_keep_alive_timeout(1);
  alias_.set_keep_alive_timeout(1);
  std::string host = "127.0.0.2";
  int bound = port == 0 ? front_.bind_to_any_port(host) : (front_.bind_to_port(host, port) ? port : -1);
  if (bound > 0 && alias_.bind_to_port("127.0.0.1", bound)) {
    front_thread_ = std::thread([this] { front_.listen_after_bind(); });
  } else {
    // No second loopback address here: serve on 127.0.0.1 only (broker calls then go direct).
    host = "127.0.0.1";
    bound = port == 0 ? alias_.bind_to_any_port(host) : (alias_.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) throw std::runtime_error("sandbox broker: cannot bind a loopback port");
  }
  alias_thread_ = std::thread([this] { alias_.listen_after_bind(); });
  origin_ = "http://" + host + ":" + std::to_string(bound);
  for (int i = 0; i < 200 && !alias_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace velmora::fakes
