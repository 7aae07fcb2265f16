#include "base/http_session.h"
#include "base/http_json.h"
#include "fakes/connect_proxy.h"
#include "fakes/loopback_server.h"
#include "fakes/socket_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

using velmora::base::HttpError;
using velmora::base::HttpRequest;
using velmora::base::HttpSession;
using velmora::fakes::LoopbackServer;
using namespace std::chrono_literals;

namespace {

class HttpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.server();
    s.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard guard(mutex_);
        ports_.insert(req.remote_port);
      }
      nlohmann::json out{{"agent", req.get_header_value("User-Agent")},
                         {"token", req.get_header_value("Authorization")},
                         {"type", req.get_header_value("Content-Type")},
                         {"body", req.body}};
      res.set_header("X-Reply", "yes");
      res.status = 201;
      res.set_content(out.dump(), "application/json");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(1500ms);
      res.set_content("late", "text/plain");
    });
    server_.start();
  }

  HttpRequest echo_request() {
    HttpRequest req;
    req.method = "POST";
    req.url = server_.origin() + "/echo";
    return req;
  }

  LoopbackServer server_;
  std::mutex mutex_;
  std::set<int> ports_;
};

TEST_F(HttpSessionTest, SendsAgentHeadersAndJsonAndReadsTheReply) {
  HttpSession http("VelmoraDesktop/test");
  HttpRequest req = echo_request();
  req.headers.emplace_back("Authorization", "Bearer abc");
  velmora::base::set_json_body(req, {{"x", 1}});
  auto res = http.perform(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.header("x-reply"), "yes");
  auto json = velmora::base::parse_json_body(res);
  ASSERT_TRUE(json);
  EXPECT_EQ((*json)["agent"], "VelmoraDesktop/test");
  EXPECT_EQ((*json)["token"], "Bearer abc");
  EXPECT_EQ((*json)["type"], "application/json");
  EXPECT_EQ((*json)["body"], R"({"x":1})");
}

TEST_F(HttpSessionTest, KeepsOneConnectionAliveAcrossCallsAndThreads) {
  HttpSession http("ua");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(http.perform(echo_request()).status, 201);
  std::thread([&] { EXPECT_EQ(http.perform(echo_request()).status, 201); }).join();
  std::lock_guard guard(mutex_);
  EXPECT_EQ(ports_.size(), 1u);
}

TEST_F(HttpSessionTest, StoppingTheServerEndsAConnectionTheClientLeftOpen) {
  HttpSession http("ua");
  EXPECT_EQ(http.perform(echo_request()).status, 201);  // the session keeps its connection
  const auto from = std::chrono::steady_clock::now();
  server_.stop();
  // Not the server's five-second keep-alive wait on the idle connection.
  EXPECT_LT(std::chrono::steady_clock::now() - from, 2s);
}

TEST_F(HttpSessionTest, StoppingTheServerEndsATunnelItsClientLeftOpen) {
  // The proxy's sockets belong to its own threads: the stopping server ends its side of the
  // connection without touching them, and the proxy then closes the tunnel.
  velmora::fakes::ConnectProxy proxy;
  velmora::fakes::Stream client(velmora::fakes::connect_loopback(proxy.port()));
  ASSERT_GE(client.fd(), 0);
  const std::string target = "127.0.0.1:" + std::to_string(server_.port());
  ASSERT_TRUE(client.write_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
  std::string reply;
  ASSERT_TRUE(client.read_until(reply, "\r\n\r\n"));
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  reply.clear();
  ASSERT_TRUE(client.write_all("POST /echo HTTP/1.1\r\nHost: " + target + "\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(client.read_until(reply, "}"));
  EXPECT_EQ(reply.rfind("HTTP/1.1 201", 0), 0u) << reply;
  server_.stop();
  char byte;
  EXPECT_EQ(client.read_some(&byte, 1), 0);
  EXPECT_EQ(proxy.tunnels(), 1);
}

TEST_F(HttpSessionTest, IgnoresProxiesFromTheEnvironment) {
  // A proxy that refuses everything: the request only succeeds if it goes direct.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("all_proxy", "http://127.0.0.1:1", 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  HttpSession http("ua");
  int status = 0;
  try {
    status = http.perform(echo_request()).status;
  } catch (const HttpError& e) {
    ADD_FAILURE() << e.what();
  }
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("all_proxy");
  EXPECT_EQ(status, 201);
}

TEST_F(HttpSessionTest, ReplyWaitLimitAbortsAfterTheRequestLeft) {
  HttpSession http("ua");
  HttpRequest req;
  req.url = server_.origin() + "/slow";
  req.reply_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  try {
    http.perform(req);
    FAIL() << "expected a timeout";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::timeout);
    EXPECT_STREQ(e.type_name(), "Timeout");
    EXPECT_TRUE(e.request_sent());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);
  // A longer limit gets the late reply.
  req.reply_timeout = 5s;
  EXPECT_EQ(http.perform(req).body, "late");
}

TEST_F(HttpSessionTest, RefusedConnectionSaysNothingWasSent) {
  int port = server_.port();
  server_.stop();
  HttpSession http("ua");
  HttpRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/echo";
  try {
    http.perform(req);
    FAIL() << "expected a transport error";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::connect);
    EXPECT_FALSE(e.request_sent());
  }
}

}  // namespace
