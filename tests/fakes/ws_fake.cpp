/*
 * Runs a WebSocket server on a loopback port, plain or over TLS, with one thread driving all its
 * I/O. Each accepted socket becomes a Session, which reads the upgrade request, takes its
 * behaviour from a matching route or the server-wide settings, and then refuses, closes, stalls or
 * exchanges frames. Streams and outboxes belong to the loop thread, so sending and closing are
 * posted to it. Settings, records and the set of open sessions are shared with the callers'
 * threads under `mu`.
 */
#include "ws_fake.h"

#include <strings.h>
#include <optional>
#include <utility>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <variant>

namespace velmora::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, written as PEM files.
void make_certificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from an hour ago until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Subject and issuer are the same name and the key below signs its own certificate, so a client
  // can verify the server with this one file.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  // Marks the certificate as a CA, so that clients may take it as their trust anchor as well as
  // the server's own certificate.
  X509_EXTENSION* bc = X509V3_EXT_conf_nid(nullptr, &ctx, NID_basic_constraints, "critical,CA:TRUE");
  X509_add_ext(x, bc, -1);
  X509_EXTENSION_free(bc);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

// The state behind WsFake, held by shared_ptr because posted calls and the pending accept keep it
// alive by themselves.
struct WsFake::Impl : std::enable_shared_from_this<WsFake::Impl> {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  // One connection. Its handlers hold a shared_ptr to it, which also keeps alive the stream they
  // refer to as `w`.
  struct Session : std::enable_shared_from_this<Session> {
    std::shared_ptr<Impl> owner;
    // Empty until accept() has made the stream, and again once the destructor drops it; with()
    // does nothing then.
    std::variant<std::monostate, std::unique_ptr<PlainWs>, std::unique_ptr<TlsWs>> ws;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // The front frame stays here while it is being written, since the write refers to its bytes;
    // frames added behind it do not move it.
    std::deque<std::pair<std::string, bool>> outbox;  // frame, binary
    bool writing = false;
    bool open = false;
    std::string target;
    std::string route;  // the pattern of the route it took; empty for the server-wide behaviour
    bool routed = false;
    Reply route_reply;

    template <typename Fn>
    void with(Fn&& fn) {
      if (auto* p = std::get_if<std::unique_ptr<PlainWs>>(&ws))
        fn(**p);
      else if (auto* t = std::get_if<std::unique_ptr<TlsWs>>(&ws))
        fn(**t);
    }

    // Reads the upgrade request as plain HTTP below the WebSocket layer, so that target and
    // headers are known before choosing to accept.
    void begin() {
      with([this](auto& w) {
        auto self = shared_from_this();
        http::async_read(w.next_layer(), buffer, req, [self, &w](beast::error_code ec, std::size_t) {
          if (ec) return;
          self->on_request(w);
        });
      });
    }

    // Decides what becomes of the upgrade. Settings are copied under the lock and used after it is
    // released, so a later change to mode, greeting or route does not reach this session.
    template <typename W>
    void on_request(W& w) {
      Mode mode;
      int status;
      std::vector<std::pair<std::string, bool>> greeting;
      Headers headers;
      Admit admit;
      for (const auto& f : req) {
        std::string name(f.name_string());
        // HTTP header names ignore case, so `admit` is given them in lower case and can look them
        // up directly.
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        headers[name] = std::string(f.value());
      }
      {
        std::lock_guard lock(owner->mu);
        // Counted before the decision, so refused upgrades are included, but a connection that
        // fails its TLS handshake is not.
        ++owner->handshakes;
        owner->last_target = std::string(req.target());
        target = owner->last_target;
        owner->last_headers.clear();
        for (const auto& f : req) owner->last_headers[std::string(f.name_string())] = std::string(f.value());
        if (const auto* r = owner->route_for(target)) {
          routed = true;
          route = r->first;
          mode = r->second.mode;
          status = r->second.refuse_status;
          greeting = r->second.greeting;
          route_reply = r->second.reply;
          admit = r->second.admit;
        } else {
          mode = owner->mode;
          status = owner->refuse_status;
          // Server-wide greetings carry no frame type and go out as binary; a route's greeting
          // names the type of each frame.
          for (const auto& g : owner->greeting) greeting.emplace_back(g, true);
        }
      }
      // Called without the lock, so the callback may use the WsFake's own methods. A non-zero
      // result is the HTTP status to refuse with and overrides the mode.
      if (admit) {
        if (const int refused = admit(target, headers)) {
          mode = Mode::refuse;
          status = refused;
        }
      }
      auto self = shared_from_this();
      if (mode == Mode::refuse) {
        // Held by a shared_ptr that the handler captures, because the response must outlive the
        // asynchronous write. 11 stands for HTTP/1.1.
        auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status), 11);
        res->set(http::field::content_type, "text/plain");
        res->body() = "refused";
        res->prepare_payload();
        http::async_write(w.next_layer(), *res, [self, res, &w](beast::error_code, std::size_t) {
          beast::error_code ignore;
          beast::get_lowest_layer(w).socket().shutdown(tcp::socket::shutdown_both, ignore);
        });
        return;
      }
      // Beast runs this only while a read is in progress, so pings to a stalled session are not
      // recorded. The callback holds the session and sits inside its own stream, a cycle the
      // destructor has to break.
      w.control_callback([self](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::ping) {
          std::lock_guard lock(self->owner->mu);
          self->owner->pings.emplace_back(payload);
        }
      });
      w.async_accept(req, [self, &w, mode, greeting](beast::error_code ec) {
        if (ec) return;
        // Such a session never enters `sessions`, so it is not counted as open and gets no
        // broadcasts.
        if (mode == Mode::accept_and_close) {
          w.async_close(websocket::close_code::normal, [self](beast::error_code) {});
          return;
        }
        self->open = true;
        {
          std::lock_guard lock(self->owner->mu);
          self->owner->sessions.insert(self);
        }
        // A stalled session gets no greeting and is never read, but it counts as open and
        // broadcasts still reach it.
        if (mode == Mode::stall) return;
        // Joining `sessions` and queueing the greeting happen in one handler, so no broadcast can
        // slip in ahead of the greeting.
        for (const auto& [frame, binary] : greeting) self->queue(frame, binary);
        self->read(w);
      });
    }

    // Takes one frame, records it, answers it and starts the next read, so frames are handled one
    // at a time in order of arrival.
    template <typename W>
    void read(W& w) {
      auto self = shared_from_this();
      w.async_read(buffer, [self, &w](beast::error_code ec, std::size_t) {
        if (ec) {
          self->finish();
          return;
        }
        const bool binary = !w.got_text();
        std::string frame = beast::buffers_to_string(self->buffer.cdata());
        Reply reply;
        {
          std::lock_guard lock(self->owner->mu);
          (binary ? self->owner->binaries : self->owner->texts).push_back(frame);
          // An unrouted session looks up the reply for every frame, so set_reply() affects
          // connections already open; a routed one keeps the reply it was accepted with.
          reply = self->routed ? self->route_reply : self->owner->reply;
        }
        self->buffer.consume(self->buffer.size());
        // The lock is released by now, so the reply function may call back into the WsFake without
        // deadlock.
        if (reply) {
          Answer a = reply(frame, binary, self->target);
          for (auto& [f, b] : a.frames) self->queue(std::move(f), b);
          if (a.close) {
            // The close waits in flush() until the answer's frames are written; with no frames
            // queued it happens at once.
            self->close_after = true;
            self->flush();
          }
        }
        self->read(w);
      });
    }

    // Runs when a read ends in an error, which includes the client closing. With `open` false,
    // later frames stay unsent.
    void finish() {
      open = false;
      std::lock_guard lock(owner->mu);
      owner->sessions.erase(shared_from_this());
    }

    void queue(std::string frame, bool binary) {
      outbox.emplace_back(std::move(frame), binary);
      flush();
    }

    bool close_after = false;

    // Starts the next write if none is running, since the stream allows one at a time. Each
    // completed write calls it again until the outbox is empty, and then a requested close goes
    // out. After a failed write the chain stops.
    void flush() {
      if (!writing && outbox.empty() && close_after && open) {
        close_after = false;
        close();
        return;
      }
      if (writing || outbox.empty() || !open) return;
      writing = true;
      with([this](auto& w) {
        auto self = shared_from_this();
        w.binary(outbox.front().second);
        w.async_write(asio::buffer(outbox.front().first), [self](beast::error_code ec, std::size_t) {
          self->writing = false;
          self->outbox.pop_front();
          if (!ec) self->flush();
        });
      });
    }

    void close() {
      if (!open) return;
      with([this](auto& w) {
        auto self = shared_from_this();
        w.async_close(websocket::close_code::going_away, [self](beast::error_code) {});
      });
    }
  };

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::ssl::context> tls;
  std::thread thread;
  std::string cert_file, key_file;

  mutable std::mutex mu;
  Mode mode = Mode::stay_open;
  int refuse_status = 403;
  std::vector<std::string> greeting;
  int handshakes = 0;
  std::set<std::shared_ptr<Session>> sessions;
  // Weak pointers, so the list keeps no session alive. It also covers connections still in a
  // handshake, which `sessions` does not know.
  std::vector<std::weak_ptr<Session>> accepted;  // every session, open or not, for the shutdown
  std::vector<std::string> texts;
  std::vector<std::string> binaries;
  Reply reply;
  std::vector<std::string> pings;
  std::string last_target;
  std::map<std::string, std::string> last_headers;
  std::vector<std::pair<std::string, Route>> routes;  // pattern, behaviour

  // The query parameters of a target or pattern, as name -> value (empty value when none given).
  static std::map<std::string, std::string> query_of(const std::string& text) {
    // For "/feed?a=1&b" this gives a -> "1" and b -> "". Values are not percent-decoded, and the
    // last of a repeated name wins.
    std::map<std::string, std::string> out;
    const auto q = text.find('?');
    if (q == std::string::npos) return out;
    std::size_t at = q + 1;
    // `at` may equal the size, as when the text ends in "?" or "&"; the part is then empty and is
    // skipped.
    while (at <= text.size()) {
      const auto end = std::min(text.find('&', at), text.size());
      const std::string part = text.substr(at, end - at);
      const auto eq = part.find('=');
      if (!part.empty()) out[part.substr(0, eq)] = eq == std::string::npos ? std::string() : part.substr(eq + 1);
      at = end + 1;
    }
    return out;
  }

  // The route an upgrade's target takes, or none. Under `mu`.
  const std::pair<std::string, Route>* route_for(const std::string& target) const {
    const std::string path = target.substr(0, target.find('?'));
    const auto params = query_of(target);
    // Paths must be equal, and each parameter in the pattern must be present, with the same value
    // if it gives one. The route with the most conditions wins, and the earlier one on a tie: for
    // "/feed?v=2&k=x", the pattern "/feed?v=2&k" beats "/feed?v=2", which beats "/feed".
    const std::pair<std::string, Route>* best = nullptr;
    std::size_t best_conditions = 0;
    for (const auto& r : routes) {
      if (r.first.substr(0, r.first.find('?')) != path) continue;
      const auto conditions = query_of(r.first);
      const bool holds = std::all_of(conditions.begin(), conditions.end(), [&](const auto& c) {
        const auto it = params.find(c.first);
        return it != params.end() && (c.second.empty() || it->second == c.second);
      });
      if (holds && (!best || conditions.size() > best_conditions)) {
        best = &r;
        best_conditions = conditions.size();
      }
    }
    return best;
  }

  // Queues a frame to the open sessions of a route (all of them for an empty pattern). On the loop.
  void broadcast(const std::string& frame, bool binary, const std::string& route) {
    // Sessions are copied out under the lock and written to after it, so the lock is not held
    // while the streams work.
    std::vector<std::shared_ptr<Session>> all;
    {
      std::lock_guard lock(mu);
      for (const auto& s : sessions)
        if (route.empty() || s->route == route) all.push_back(s);
    }
    for (auto& s : all) s->queue(frame, binary);
  }

  // Takes one connection and then calls itself for the next; an error, such as the acceptor being
  // closed, ends the chain.
  void accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket sock) {
      if (ec) return;
      auto s = std::make_shared<Session>();
      s->owner = self;
      // Drops the entries of sessions already gone, so the list does not grow with each reconnect.
      std::erase_if(self->accepted, [](const auto& w) { return w.expired(); });
      self->accepted.push_back(s);
      if (self->tls) {
        auto w = std::make_unique<TlsWs>(beast::tcp_stream(std::move(sock)), *self->tls);
        auto* raw = w.get();
        s->ws = std::move(w);
        raw->next_layer().async_handshake(asio::ssl::stream_base::server, [s](beast::error_code ec) {
          if (!ec) s->begin();
        });
      } else {
        s->ws = std::make_unique<PlainWs>(beast::tcp_stream(std::move(sock)));
        s->begin();
      }
      self->accept();
    });
  }
};

WsFake::WsFake(bool use_tls) : impl_(std::make_shared<Impl>()) {
  Impl& m = *impl_;
  if (use_tls) {
    // With the process id, keeps the file names apart between servers and between test programs
    // running at once.
    static std::atomic<int> n{0};
    const auto dir = std::filesystem::temp_directory_path();
    const std::string stem = "vl-wsfake-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    m.cert_file = (dir / (stem + ".crt")).string();
    m.key_file = (dir / (stem + ".key")).string();
    make_certificate(m.cert_file, m.key_file);
    m.tls.emplace(asio::ssl::context::tls_server);
    m.tls->use_certificate_chain_file(m.cert_file);
    m.tls->use_private_key_file(m.key_file, asio::ssl::context::pem);
  }
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  m.acceptor.open(ep.protocol());
  m.acceptor.set_option(asio::socket_base::reuse_address(true));
  m.acceptor.bind(ep);
  m.acceptor.listen();
  // Must come before the thread starts: run() returns as soon as the loop has no pending work, and
  // this accept is that work.
  m.accept();
  m.thread = std::thread([&m] { m.ioc.run(); });
}

// The loop thread is joined first, so the rest of the teardown has the streams to itself.
WsFake::~WsFake() {
  impl_->ioc.stop();
  impl_->thread.join();
  {
    std::lock_guard lock(impl_->mu);
    impl_->sessions.clear();
  }
  // Handlers left in the stopped loop hold the sessions and the sessions hold us: close every socket
  // and let the aborted handlers run out here, so that nothing is left holding the cycle.
  impl_->ioc.restart();
  beast::error_code ignore;
  impl_->acceptor.close(ignore);
  for (const auto& weak : impl_->accepted) {
    if (auto s = weak.lock()) s->with([&ignore](auto& w) { beast::get_lowest_layer(w).socket().close(ignore); });
  }
  // Returns once the aborted handlers have run; the five seconds are only an upper limit.
  impl_->ioc.run_for(std::chrono::seconds(5));
  // A session's stream keeps its control callback, which holds the session: drop the streams.
  for (const auto& weak : impl_->accepted) {
    if (auto s = weak.lock()) s->ws = std::monostate{};
  }
  std::error_code ec;
  if (!impl_->cert_file.empty()) {
    std::filesystem::remove(impl_->cert_file, ec);
    std::filesystem::remove(impl_->key_file, ec);
  }
}

// The port the kernel chose when the constructor bound to port 0.
int WsFake::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string WsFake::url(const std::string& path) const {
  return std::string(impl_->tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port()) + path;
}

// The server's own certificate, as it is self-signed; empty for a plain server.
std::string WsFake::ca_file() const { return impl_->cert_file; }

void WsFake::set_mode(Mode mode, int refuse_status) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
  impl_->refuse_status = refuse_status;
}

void WsFake::set_greeting(std::vector<std::string> frames) {
  std::lock_guard lock(impl_->mu);
  impl_->greeting = std::move(frames);
}

void WsFake::set_reply(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->reply = std::move(reply);
}

// Patterns are compared as text, so setting the same one again replaces its behaviour in place,
// while "/feed?a&b" and "/feed?b&a" are separate routes. Sessions already accepted are unaffected.
void WsFake::set_route(const std::string& pattern, Route route) {
  std::lock_guard lock(impl_->mu);
  for (auto& r : impl_->routes) {
    if (r.first == pattern) {
      r.second = std::move(route);
      return;
    }
  }
  impl_->routes.emplace_back(pattern, std::move(route));
}

// Returns before the frame is sent. `route` must be the pattern exactly as given to set_route(),
// not the target a client asked for; an empty one reaches all open sessions.
void WsFake::send_binary(const std::string& frame, const std::string& route) {
  asio::post(impl_->ioc, [m = impl_, frame, route] { m->broadcast(frame, true, route); });
}

void WsFake::send_text(const std::string& frame, const std::string& route) {
  asio::post(impl_->ioc, [m = impl_, frame, route] { m->broadcast(frame, false, route); });
}

// Starts a WebSocket close on the sessions open when the loop gets to it. It does not wait, so
// open_sessions() may still count them for a while.
void WsFake::close_clients() {
  asio::post(impl_->ioc, [m = impl_] {
    std::vector<std::shared_ptr<Impl::Session>> all;
    {
      std::lock_guard lock(m->mu);
      all.assign(m->sessions.begin(), m->sessions.end());
    }
    for (auto& s : all) s->close();
  });
}

int WsFake::handshakes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->handshakes;
}

int WsFake::open_sessions() const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

// An empty `route` counts the sessions that no route took, unlike in the send methods, where it
// means all of them.
int WsFake::open_sessions(const std::string& route) const {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(
      std::count_if(impl_->sessions.begin(), impl_->sessions.end(), [&](const auto& s) { return s->route == route; }));
}

std::vector<std::string> WsFake::texts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->texts;
}

std::vector<std::string> WsFake::binaries() const {
  std::lock_guard lock(impl_->mu);
  return impl_->binaries;
}

std::vector<std::string> WsFake::ping_payloads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pings;
}

std::string WsFake::last_target() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last_target;
}

// Looks in the latest upgrade request, ignoring case; a header that was not sent gives an empty
// string, just as one sent empty does.
std::string WsFake::last_header(const std::string& name) const {
  std::lock_guard lock(impl_->mu);
  for (const auto& [k, v] : impl_->last_headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

}  // namespace velmora::fakes
