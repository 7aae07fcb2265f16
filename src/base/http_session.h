#pragma once

// One HTTP client session over libcurl: kept-alive connections shared by every thread that uses
// the session, the user agent on every request, separate limits for connecting and for each wait
// on the reply, and no proxy taken from the environment. A request may name its own proxy.
//
// libcurl stays out of this header; JSON helpers live in base/http_json.h.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::base {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent as is; the caller sets Content-Type in `headers`
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next byte of the reply (or for the request to go out); not a limit on
  // the whole transfer.
  std::chrono::milliseconds reply_timeout{15'000};
  // An http:// proxy URL (user name and password may be embedded) reached with CONNECT for this
  // request only. Absent: the calling thread's static-IP route when the session takes routes
  // (base/egress.h), else direct, whatever the environment says.
  std::optional<std::string> proxy;
  // Never let libcurl re-send this request by itself (it does so when a reused connection dies
  // after the request went out): a second attempt is aborted and reported as possibly delivered.
  bool single_send = false;
  // Follow redirects (at most 10). A request that starts on https never follows one to http.
  bool follow_redirects = false;
  // When set: the call is given up (connecting or waiting for the reply) within a fraction of a
  // second of this reading true, e.g. its owner stopping. It ends as an HttpError.
  const std::atomic<bool>* abandon_when = nullptr;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final response, names as received
  std::string body;
  std::string url;  // the address the reply came from (after any redirects followed)

  // The first header with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// No reply arrived: connection refused, name lookup, TLS, timeout or any other transport failure.
class HttpError : public std::runtime_error {
 public:
  enum class Kind { resolve, connect, proxy, tls, timeout, send, receive, other };

  HttpError(Kind kind, std::string message, int curl_code, bool request_sent, long proxy_status,
            bool tunnelled = false);

  Kind kind() const { return kind_; }
  // A short type name for log lines ("ConnectError", "Timeout", ...).
  const char* type_name() const;
  int curl_code() const { return curl_code_; }
  // Whether any byte of the request may have reached the server. False only when libcurl says
  // nothing was written; callers deciding whether an order may have left must treat true as "maybe".
  bool request_sent() const { return request_sent_; }
  // The status of the proxy's reply to CONNECT (407 when it refused the credential), else 0.
  long proxy_status() const { return proxy_status_; }
  // Whether the request went through a proxy (an account's static-IP tunnel), so its failure is told
  // as that connection's.
  bool tunnelled() const { return tunnelled_; }

 private:
  Kind kind_;
  int curl_code_;
  bool request_sent_;
  long proxy_status_;
  bool tunnelled_;
};

class HttpSession {
 public:
  explicit HttpSession(std::string user_agent);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Blocks until the reply is complete; any status is a reply. Throws HttpError when none arrived.
  // Safe to call from several threads at once.
  HttpResponse perform(const HttpRequest& request);

  const std::string& user_agent() const;

  // Whether requests without a proxy of their own take the calling thread's static-IP route
  // (on by default; the platform client turns it off).
  void set_takes_route(bool on);
  bool takes_route() const;
  // Trust anchors in a PEM file instead of the system store (loopback TLS in tests).
  void set_ca_file(std::string path);
  // Closes every idle pooled connection now; a connection in use is closed when its request ends.
  void close_idle_connections();
  // Keeps cookies in memory for this session's life (a login that needs its cookies back);
  // a session without it sends none.
  void keep_cookies();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::base
