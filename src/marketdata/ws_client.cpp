/*
 * Runs one websocket connection, plain or TLS, as a chain of asynchronous steps on the thread that
 * calls run(): resolve, connect, TLS, upgrade, then a loop of reads beside queued writes, pings
 * and a silence check. Each step starts the next from its completion handler, so connection state
 * belongs to that thread. Other threads reach it through two atomics and work posted to the
 * io_context. A failure before the upgrade becomes an exception from run(); a later one ends the
 * read in flight, which reports it to the handlers. Stopping the io_context is what lets run()
 * return.
 */
#include "marketdata/ws_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/log.h"

namespace velmora::marketdata {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

struct ParsedUrl {
  bool tls = false;
  std::string host, port, target;
};

// Splits by hand without decoding anything. After the scheme is cut off, "h:9443?a=1" gives host
// "h", port "9443" and target "/?a=1"; a bare "h" under wss gives port "443" and target "/". An
// unknown scheme or an empty host throws, and run() lets that exception through.
ParsedUrl parse_url(const std::string& url) {
  ParsedUrl u;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    throw std::runtime_error("not a websocket address");
  }
  const auto slash = rest.find_first_of("/?");
  std::string hostport = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  // A request target must start with a slash, so a query directly after the host gets one in
  // front.
  if (!u.target.empty() && u.target[0] == '?') u.target = "/" + u.target;
  const auto colon = hostport.rfind(':');
  if (colon != std::string::npos && hostport.find(']') == std::string::npos) {
    u.host = hostport.substr(0, colon);
    u.port = hostport.substr(colon + 1);
  } else {
    u.host = hostport;
    u.port = u.tls ? "443" : "80";
  }
  if (u.host.empty()) throw std::runtime_error("websocket address without a host");
  return u;
}

// The trust sources add up: system store, curl's bundle, then the caller's file. A file that fails
// to load is logged and passed over, so the handshake is judged by whatever did load.
std::shared_ptr<asio::ssl::context> make_tls_context(const std::string& extra_ca) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_default_verify_paths();
  const std::string bundle = default_ca_bundle();
  boost::system::error_code ec;
  if (!bundle.empty()) ctx->load_verify_file(bundle, ec);
  if (bundle.empty() || ec)
    VL_WARN("feed", "could not load the certificate bundle {}; using the system store alone", bundle);
  if (!extra_ca.empty()) {
    ctx->load_verify_file(extra_ca, ec);
    if (ec) VL_WARN("feed", "could not load the certificate file {}", extra_ca);
  }
  // Without verify_peer a client handshake would go through whatever certificate the server shows,
  // and the host name check set later would have no effect.
  ctx->set_verify_mode(asio::ssl::verify_peer);
  return ctx;
}

}  // namespace

// Asks the linked libcurl for the path built into it. That field may be null or empty, hence the
// fixed path as a fallback.
std::string default_ca_bundle() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info && info->cainfo && *info->cainfo) return info->cainfo;
  return "/etc/ssl/certs/ca-certificates.crt";
}

// Apart from the two atomics, the fields are used by the thread inside run(), without locks.
// Declaration order matters: members are destroyed in reverse, so the streams and timers go before
// the TLS context and the io_context they refer to.
struct WsClient::Impl {
  using PlainWs = websocket::stream<beast::tcp_stream>;
  using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

  asio::io_context ioc;
  std::atomic<bool> closing{false};
  std::atomic<bool> open{false};
  std::shared_ptr<asio::ssl::context> tls_ctx;
  std::optional<PlainWs> plain;
  std::optional<TlsWs> secure;
  std::optional<asio::steady_timer> ping_timer;
  std::optional<asio::steady_timer> close_timer;
  std::optional<asio::steady_timer> liveness_timer;
  std::chrono::steady_clock::time_point last_heard;  // io thread: the last frame, pong or ping
  std::string silence;                               // io thread: why the socket was given up as silent
  bool close_begun = false;                          // the io thread's: a second close() must not start a second close
  beast::flat_buffer buffer;
  std::deque<std::pair<std::string, bool>> outbox;  // frame, binary
  bool writing = false;
  std::string failure;  // before the socket opened
  const WsHandlers* handlers = nullptr;
  const WsOptions* options = nullptr;
  std::exception_ptr handler_error;

  // run() fills at most one of the two streams. When neither exists, the function is not called at
  // all.
  template <typename Fn>
  void with_ws(Fn&& fn) {
    if (plain)
      fn(*plain);
    else if (secure)
      fn(*secure);
  }

  // A handler's exception must not unwind through the event loop. The first one is kept and run()
  // rethrows it after the loop has ended; later ones are dropped.
  void call(const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {
      if (!handler_error) handler_error = std::current_exception();
    }
  }

  // The first text wins, since closing the socket can make other steps fail too. run() throws the
  // text as a WsConnectError, except for the exact text "closed", which makes it return normally.
  void fail_before_open(const std::string& text) {
    if (failure.empty()) failure = text;
    shutdown_now();
    // The handshake's own timer would keep the loop alive until it fires.
    ioc.stop();
  }

  // Closing the lowest socket makes pending operations complete with an error, so their own
  // handlers do the rest of the cleanup.
  void shutdown_now() {
    if (ping_timer) ping_timer->cancel();
    if (liveness_timer) liveness_timer->cancel();
    with_ws([](auto& ws) {
      boost::system::error_code ec;
      beast::get_lowest_layer(ws).socket().close(ec);
    });
  }

  template <typename Ws>
  void start(Ws& ws, const ParsedUrl& u) {
    // Shared because the resolve handler must keep the resolver alive: destroying it would cancel
    // the lookup.
    auto resolver = std::make_shared<tcp::resolver>(ioc);
    // The deadline counts from this call and covers connect and TLS together; time spent resolving
    // is taken from it.
    beast::get_lowest_layer(ws).expires_after(
        std::chrono::milliseconds(static_cast<long>(options->connect_timeout_s * 1000)));
    resolver->async_resolve(u.host, u.port,
                            [this, &ws, u, resolver](boost::system::error_code ec, tcp::resolver::results_type r) {
                              if (ec) return fail_before_open("could not resolve the feed host: " + ec.message());
                              if (closing) return fail_before_open("closed");
                              beast::get_lowest_layer(ws).async_connect(
                                  r, [this, &ws, u](boost::system::error_code ec, const tcp::endpoint&) {
                                    if (ec) return fail_before_open("could not connect: " + ec.message());
                                    if (closing) return fail_before_open("closed");
                                    after_connect(ws, u);
                                  });
                            });
  }

  void after_connect(PlainWs& ws, const ParsedUrl& u) { handshake(ws, u); }
  void after_connect(TlsWs& ws, const ParsedUrl& u) {
    auto& ssl = ws.next_layer();
    // The server name goes out in the first TLS message, so it has to be set before the handshake
    // starts.
    if (!SSL_set_tlsext_host_name(ssl.native_handle(), u.host.c_str()))
      return fail_before_open("could not set the TLS server name");
    // A valid chain only shows that some trusted issuer signed the certificate; this also ties it
    // to the host we asked for.
    ssl.set_verify_callback(asio::ssl::host_name_verification(u.host));
    ssl.async_handshake(asio::ssl::stream_base::client, [this, &ws, u](boost::system::error_code ec) {
      if (ec) return fail_before_open("TLS handshake failed: " + ec.message());
      handshake(ws, u);
    });
  }

  template <typename Ws>
  void handshake(Ws& ws, const ParsedUrl& u) {
    // The websocket layer has its own timers, and a stream expiry left running would cut the
    // connection later. The upgrade therefore gets a fresh allowance: with 15 s configured,
    // connect plus TLS may take 15 s and the upgrade another 15 s.
    beast::get_lowest_layer(ws).expires_never();
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::milliseconds(static_cast<long>(options->connect_timeout_s * 1000));
    // Beast's idle timeout and keep-alive pings stay off because schedule_liveness() and
    // schedule_ping() do that work here.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
    auto headers = options->headers;
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      // set() replaces a field of the same name, so for a repeated header the last value counts.
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    // Beast writes the server's answer here while the handshake runs; the handler's copy of the
    // pointer keeps it alive until then.
    auto res = std::make_shared<websocket::response_type>();
    const std::string host = (u.port == "80" || u.port == "443") ? u.host : u.host + ":" + u.port;
    ws.async_handshake(*res, host, u.target, [this, &ws, res](boost::system::error_code ec) {
      if (ec) {
        if (ec == websocket::error::upgrade_declined)
          return fail_before_open("Handshake status " + std::to_string(res->result_int()) + " " +
                                  std::string(res->reason()));
        return fail_before_open("websocket handshake failed: " + ec.message());
      }
      if (closing) return fail_before_open("closed");
      ws.binary(false);
      // Control frames count as signs of life: a quiet market still answers pings.
      ws.control_callback([this](websocket::frame_type, beast::string_view) { heard(); });
      // Set before on_open is called, because send() throws while this is false and the handler
      // may want to subscribe at once.
      open = true;
      // Must come before schedule_liveness(), which counts its first deadline from last_heard.
      heard();
      schedule_liveness(ws);
      call([this] {
        if (handlers->on_open) handlers->on_open();
      });
      // The first read starts after on_open has returned, so no message reaches the handlers
      // before that.
      read(ws);
      schedule_ping(ws);
      flush(ws);
    });
  }

  template <typename Ws>
  void read(Ws& ws) {
    ws.async_read(buffer, [this, &ws](boost::system::error_code ec, std::size_t) {
      if (ec) return ended(ws, ec);
      const auto data = buffer.cdata();
      heard();
      // The view points into the buffer and is valid only during the callback; a handler that
      // needs the bytes later must copy them.
      const std::string_view view(static_cast<const char*>(data.data()), data.size());
      const bool binary = ws.got_binary();
      call([this, view, binary] {
        if (handlers->on_message) handlers->on_message(view, binary);
      });
      // async_read appends to the buffer, so without this the next message would arrive with the
      // old one in front.
      buffer.consume(buffer.size());
      read(ws);
    });
  }

  template <typename Ws>
  void ended(Ws& ws, boost::system::error_code ec) {
    // The exchange lets the close be reported once; whoever cleared the flag earlier has taken
    // over the ending.
    const bool was_open = open.exchange(false);
    if (ping_timer) ping_timer->cancel();
    if (liveness_timer) liveness_timer->cancel();
    if (!was_open) return;
    int code = 1006;
    std::string reason;
    // Checked first, because closing a silent socket ourselves surfaces here as an ordinary read
    // error. Code 1006, meaning no close frame was received, stands unless the peer sent one with
    // its own code.
    if (!silence.empty()) {
      reason = silence;
      call([this] {
        if (handlers->on_error) handlers->on_error(silence);
      });
    } else if (ec == websocket::error::closed) {
      code = ws.reason().code;
      reason = std::string(ws.reason().reason.c_str());
    } else if (!closing) {
      const std::string text = ec.message();
      call([this, &text] {
        if (handlers->on_error) handlers->on_error(text);
      });
    }
    call([this, code, &reason] {
      if (handlers->on_close) handlers->on_close(code, reason);
    });
    boost::system::error_code ignore;
    beast::get_lowest_layer(ws).socket().close(ignore);
    ioc.stop();
  }

  void heard() { last_heard = std::chrono::steady_clock::now(); }

  // With the default of no explicit limit and pings every 30 s this gives 60 s; zero means no
  // silence check.
  double liveness_s() const {
    if (options->liveness_timeout_s > 0) return options->liveness_timeout_s;
    return options->ping_interval_s > 0 ? 2 * options->ping_interval_s : 0;
  }

  // Wakes at the deadline counted from the last sign of life; a frame since moves the deadline on
  // without cancelling the timer for every frame.
  template <typename Ws>
  void schedule_liveness(Ws& ws) {
    const double limit_s = liveness_s();
    if (limit_s <= 0) return;
    const auto limit =
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(limit_s));
    if (!liveness_timer) liveness_timer.emplace(ioc);
    liveness_timer->expires_at(last_heard + limit);
    liveness_timer->async_wait([this, &ws, limit, limit_s](boost::system::error_code ec) {
      if (ec || !open || closing) return;
      // With a 60 s limit and a frame heard at second 50, the wake at second 60 finds 10 s of
      // silence and sets the timer for second 110.
      if (std::chrono::steady_clock::now() - last_heard < limit) return schedule_liveness(ws);
      char text[96];
      std::snprintf(text, sizeof text, "the feed was silent for %.1f s (no frame and no pong)", limit_s);
      silence = text;
      // The read in flight ends with an error and ended() reports the drop.
      boost::system::error_code ignore;
      beast::get_lowest_layer(ws).socket().close(ignore);
    });
  }

  template <typename Ws>
  void schedule_ping(Ws& ws) {
    if (options->ping_interval_s <= 0) return;
    ping_timer.emplace(ioc);
    ping_timer->expires_after(std::chrono::milliseconds(static_cast<long>(options->ping_interval_s * 1000)));
    ping_timer->async_wait([this, &ws](boost::system::error_code ec) {
      if (ec || !open) return;
      // A websocket control frame carries at most 125 bytes, so a longer payload is cut.
      websocket::ping_data payload(options->ping_payload.substr(0, 125));
      ws.async_ping(payload, [this, &ws](boost::system::error_code ec) {
        // The next ping is armed only once this one is written, which keeps two pings from
        // overlapping.
        if (!ec && open) schedule_ping(ws);
      });
    });
  }

  // Beast allows one write at a time, so the flag holds further frames back and each completion
  // starts the next. The frame must stay at the front until then because the write only refers to
  // its bytes; appending to a deque leaves existing elements in place.
  template <typename Ws>
  void flush(Ws& ws) {
    if (writing || outbox.empty() || !open) return;
    writing = true;
    ws.text(!outbox.front().second);
    ws.async_write(asio::buffer(outbox.front().first), [this, &ws](boost::system::error_code ec, std::size_t) {
      writing = false;
      outbox.pop_front();
      if (ec) {
        if (open) {
          const std::string text = "send failed: " + ec.message();
          call([this, &text] {
            if (handlers->on_error) handlers->on_error(text);
          });
          shutdown_now();
        }
        return;
      }
      flush(ws);
    });
  }

  void begin_close() {
    closing = true;
    // closing cannot serve as this guard, since WsClient::close() sets it before this runs.
    if (close_begun) return;
    close_begun = true;
    if (!open) {
      shutdown_now();
      return;
    }
    if (ping_timer) ping_timer->cancel();
    if (liveness_timer) liveness_timer->cancel();
    with_ws([this](auto& ws) {
      // A peer that never answers the close still lets the thread go after a moment. A timer of
      // its own: the stream's expiry may not be changed while a read and a write are in flight.
      close_timer.emplace(ioc, std::chrono::seconds(2));
      close_timer->async_wait([this, &ws](boost::system::error_code ec) {
        if (ec) return;
        boost::system::error_code ignore;
        beast::get_lowest_layer(ws).socket().close(ignore);
        ioc.stop();
      });
      ws.async_close(websocket::close_code::normal, [this, &ws](boost::system::error_code) {
        open = false;
        close_timer->cancel();
        boost::system::error_code ignore;
        beast::get_lowest_layer(ws).socket().close(ignore);
        ioc.stop();
      });
    });
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}
WsClient::~WsClient() = default;

// The options and handlers are kept as pointers and must outlive the call. The io_context is not
// restarted after a stop, so one client serves one run.
void WsClient::run(const WsOptions& options, const WsHandlers& handlers) {
  Impl& m = *impl_;
  m.options = &options;
  m.handlers = &handlers;
  const ParsedUrl u = parse_url(options.url);
  // A close() made before this point ends the call without connecting.
  if (m.closing) return;
  if (u.tls) {
    m.tls_ctx = make_tls_context(options.extra_ca_file);
    m.secure.emplace(m.ioc, *m.tls_ctx);
    m.start(*m.secure, u);
  } else {
    m.plain.emplace(m.ioc);
    m.start(*m.plain, u);
  }
  m.ioc.run();
  m.open = false;
  if (m.handler_error) std::rethrow_exception(m.handler_error);
  if (!m.failure.empty() && m.failure != "closed") throw WsConnectError(m.failure);
}

void WsClient::send_text(std::string text) { send(std::move(text), false); }

void WsClient::send_binary(std::string data) { send(std::move(data), true); }

// The open check runs on the caller's thread, ahead of the queue. If the socket closes before the
// posted step runs, the frame stays unsent and no error is raised.
void WsClient::send(std::string frame, bool binary) {
  if (!impl_->open) throw std::runtime_error("the feed socket is not open");
  asio::post(impl_->ioc, [m = impl_.get(), t = std::move(frame), binary]() mutable {
    m->outbox.emplace_back(std::move(t), binary);
    m->with_ws([m](auto& ws) { m->flush(ws); });
  });
}

void WsClient::close() {
  // Set at once, not only in the posted step, so a run() that has not started and the connect
  // steps under way can see it.
  impl_->closing = true;
  asio::post(impl_->ioc, [m = impl_.get()] { m->begin_close(); });
}

bool WsClient::is_open() const { return impl_->open; }

}  // namespace velmora::marketdata
