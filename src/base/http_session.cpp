#include "base/http_session.h"
#include "base/text.h"

#include "base/egress.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>

namespace velmora::base {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Transfer {
  HttpResponse* response = nullptr;
  CURL* easy = nullptr;
  std::chrono::milliseconds reply_timeout{0};
  std::chrono::steady_clock::time_point last_activity{};
  curl_off_t last_dl = -1;
  curl_off_t last_ul = -1;
  bool request_started = false;
  bool reply_timed_out = false;
  // Calls of the pre-request hook: 0 means no byte of the request was written.
  int prereq_calls = 0;
  bool single_send = false;
  bool resend_blocked = false;
  const std::atomic<bool>* abandon_when = nullptr;
  bool abandoned = false;
};

// libcurl calls this once the connection (proxy tunnel and TLS included) is ready, right before it
// writes the request; a second call within one perform is its own silent re-send.
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->prereq_calls > 1 && t->single_send) {
    t->resend_blocked = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->response->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after 100 Continue or a redirect): only the last one's headers count.
    t->response->headers.clear();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

// The reply-wait limit: the time since the last byte moved either way, counted from the moment
// the connection (proxy tunnel and TLS included) is ready; the connect limit covers what comes before.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (t->abandon_when && t->abandon_when->load()) {
    t->abandoned = true;
    return 1;
  }
  auto now = std::chrono::steady_clock::now();
  if (!t->request_started) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer <= 0) return 0;
    t->request_started = true;
    t->last_activity = now;
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    return 0;
  }
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
    return 0;
  }
  if (now - t->last_activity >= t->reply_timeout) {
    t->reply_timed_out = true;
    return 1;
  }
  return 0;
}

HttpError::Kind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return HttpError::Kind::resolve;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      return HttpError::Kind::proxy;
    case CURLE_COULDNT_CONNECT:
      return HttpError::Kind::connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return HttpError::Kind::tls;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_ABORTED_BY_CALLBACK:
      return HttpError::Kind::timeout;
    case CURLE_SEND_ERROR:
      return HttpError::Kind::send;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return HttpError::Kind::receive;
    default:
      return HttpError::Kind::other;
  }
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return {};
}

HttpError::HttpError(Kind kind, std::string message, int curl_code, bool request_sent, long proxy_status,
                     bool tunnelled)
    : std::runtime_error(std::move(message)),
      kind_(kind),
      curl_code_(curl_code),
      request_sent_(request_sent),
      proxy_status_(proxy_status),
      tunnelled_(tunnelled) {}

const char* HttpError::type_name() const {
  switch (kind_) {
    case Kind::resolve:
      return "ResolveError";
    case Kind::connect:
      return "ConnectError";
    case Kind::proxy:
      return "ProxyError";
    case Kind::tls:
      return "TlsError";
    case Kind::timeout:
      return "Timeout";
    case Kind::send:
      return "SendError";
    case Kind::receive:
      return "ReceiveError";
    case Kind::other:
      break;
  }
  return "TransportError";
}

namespace {

// The connection cache of one generation. Closing idle connections starts a new generation; the
// old cache closes its connections once the last handle attached to it is gone.
struct ShareGeneration {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, as libcurl's share interface expects.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareGeneration*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareGeneration*>(user)->locks[data].unlock();
  }

  explicit ShareGeneration(bool cookies = false) {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &ShareGeneration::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &ShareGeneration::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (cookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }
  ~ShareGeneration() { curl_share_cleanup(share); }
  ShareGeneration(const ShareGeneration&) = delete;
  ShareGeneration& operator=(const ShareGeneration&) = delete;
};

// An easy handle with the generation it was attached to. The generation is declared first so the
// handle is cleaned up before it and the generation can then close its cache.
struct PooledHandle {
  std::shared_ptr<ShareGeneration> generation;
  std::unique_ptr<CURL, EasyDeleter> easy;
};

}  // namespace

struct HttpSession::Impl {
  std::string user_agent;
  std::atomic<bool> takes_route{true};
  std::string ca_file;
  bool cookies = false;  // guarded by pool_mutex
  // Guards `current` and `pool`.
  std::mutex pool_mutex;
  std::shared_ptr<ShareGeneration> current = std::make_shared<ShareGeneration>();
  // Idle easy handles: each perform borrows one, so concurrent calls never share a handle.
  std::vector<PooledHandle> pool;

  PooledHandle borrow() {
    {
      std::lock_guard guard(pool_mutex);
      if (!pool.empty()) {
        PooledHandle h = std::move(pool.back());
        pool.pop_back();
        curl_easy_reset(h.easy.get());
        return h;
      }
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw HttpError(HttpError::Kind::other, "cannot create an HTTP handle", CURLE_FAILED_INIT, false, 0);
    std::lock_guard guard(pool_mutex);
    return {current, std::move(easy)};
  }

  void give_back(PooledHandle h) {
    std::unique_lock guard(pool_mutex);
    if (h.generation == current) {
      pool.push_back(std::move(h));
      return;
    }
    guard.unlock();
    // A retired generation: drop the handle, and with the last one the old connections.
    h.easy.reset();
    h.generation.reset();
  }

  void retire() {
    std::vector<PooledHandle> idle;
    {
      std::lock_guard guard(pool_mutex);
      idle.swap(pool);
      current = std::make_shared<ShareGeneration>(cookies);
    }
    for (auto& h : idle) {
      h.easy.reset();
      h.generation.reset();
    }
  }
};

HttpSession::HttpSession(std::string user_agent) : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->user_agent = std::move(user_agent);
}

HttpSession::~HttpSession() = default;

const std::string& HttpSession::user_agent() const { return impl_->user_agent; }

void HttpSession::set_takes_route(bool on) { impl_->takes_route = on; }
bool HttpSession::takes_route() const { return impl_->takes_route; }
void HttpSession::set_ca_file(std::string path) {
  std::lock_guard guard(impl_->pool_mutex);
  impl_->ca_file = std::move(path);
}
void HttpSession::close_idle_connections() { impl_->retire(); }
void HttpSession::keep_cookies() {
  {
    std::lock_guard guard(impl_->pool_mutex);
    if (impl_->cookies) return;
    impl_->cookies = true;
  }
  impl_->retire();
}

HttpResponse HttpSession::perform(const HttpRequest& request) {
  PooledHandle easy = impl_->borrow();
  CURL* h = easy.easy.get();
  HttpResponse response;
  Transfer transfer;
  transfer.response = &response;
  transfer.easy = h;
  transfer.reply_timeout = request.reply_timeout;
  transfer.abandon_when = request.abandon_when;
  transfer.single_send = request.single_send;

  std::unique_ptr<curl_slist, ListDeleter> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw HttpError(HttpError::Kind::other, "out of memory", CURLE_OUT_OF_MEMORY, false, 0);
    (void)headers.release();
    headers.reset(next);
  };
  for (const auto& [name, value] : request.headers) add_header(value.empty() ? name + ";" : name + ": " + value);
  // No "Expect: 100-continue" pause before a body.
  add_header("Expect:");

  curl_easy_setopt(h, CURLOPT_SHARE, easy.generation->share);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  std::string ca_file;
  bool cookies = false;
  {
    std::lock_guard guard(impl_->pool_mutex);
    ca_file = impl_->ca_file;
    cookies = impl_->cookies;
  }
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  // An empty cookie file turns the in-memory cookie engine on; the share keeps the jar.
  if (cookies) curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    const bool https = request.url.size() >= 8 && iequals(std::string_view(request.url).substr(0, 8), "https://");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
  }

  // A request's own proxy wins; else the thread's static-IP route (feed and loopback hosts excepted).
  std::optional<std::string> proxy = request.proxy;
  if (!proxy && impl_->takes_route) proxy = egress::route_proxy_for(request.url, true);
  if (proxy && !proxy->empty()) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy->c_str());
    curl_easy_setopt(h, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    curl_easy_setopt(h, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  } else {
    // An empty proxy also disables http_proxy / https_proxy / all_proxy from the environment.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }

  const std::string& method = request.method;
  if (method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST" || !request.body.empty()) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    long proxy_status = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    // libcurl calls the pre-request hook once the connection (tunnel and TLS included) is ready and
    // just before it writes the request; without that call not one byte of it left. (The request
    // size cannot tell: it counts the proxy's CONNECT too.)
    bool sent = transfer.prereq_calls > 0;
    HttpError::Kind kind = kind_of(code);
    std::string text = error_text[0] ? error_text : curl_easy_strerror(code);
    if (transfer.abandoned) {
      kind = HttpError::Kind::other;
      text = "given up: its caller is stopping";
    } else if (transfer.resend_blocked) {
      kind = HttpError::Kind::receive;
      text = "the connection dropped after the request was written; it was not sent again";
    } else if (transfer.reply_timed_out) {
      kind = HttpError::Kind::timeout;
      text = "no reply within " + std::to_string(request.reply_timeout.count()) + " ms";
    } else if (proxy_status >= 400) {
      kind = HttpError::Kind::proxy;
      text = "proxy refused the tunnel with HTTP " + std::to_string(proxy_status);
    }
    impl_->give_back(std::move(easy));
    throw HttpError(kind, std::move(text), static_cast<int>(code), sent, proxy_status, proxy && !proxy->empty());
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (char* effective = nullptr; curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
    response.url = effective;
  impl_->give_back(std::move(easy));
  return response;
}

}  // namespace velmora::base
