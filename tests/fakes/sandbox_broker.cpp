#include "fakes/sandbox_broker.h"

#include <nlohmann/json.hpp>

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

SandboxBroker::~SandboxBroker() { front_.stop(); }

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
    } else if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Connection" &&
               name != "Keep-Alive") {
      res.set_header(name, value);
    }
  }
  res.set_content(reply->body, type);
}

void SandboxBroker::start(int port) {
  auth_.start();
  trading_->start();
  proxy_.start();
  auto& s = front_.server();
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
  front_.start(port);
}

}  // namespace velmora::fakes
