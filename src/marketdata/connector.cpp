#include "marketdata/connector.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <regex>

#include "base/log.h"
#include "marketdata/ws_client.h"

namespace velmora::marketdata {

namespace {

bool contains_icase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

double steady_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string strip_addresses(std::string_view text) {
  static const std::regex address(R"([A-Za-z][A-Za-z0-9+.\-]*://[^\s'"<>]*)");
  static const std::regex query(R"(\?[^\s'"<>]*)");
  std::string out = std::regex_replace(std::string(text), address, "<address>");
  return std::regex_replace(out, query, "");
}

Connector::Connector(std::string class_name)
    : class_name_(std::move(class_name)), callbacks_(std::make_shared<const std::pair<TickFn, StateFn>>()) {}

Connector::~Connector() { stop_and_join(); }

void Connector::stop_and_join() {
  stop();
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(thread_);
  }
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // Destroyed under its own run(): every owner parks a connector it lets go of on this thread
    // (see FeedService), so reaching here is a fault that no way out of makes safe.
    write_log(Level::error, class_name_ + ": destroyed on its own feed thread");
    std::terminate();
  }
  t.join();
}

bool Connector::on_own_thread() const {
  std::lock_guard lock(mu_);
  return thread_.get_id() == std::this_thread::get_id();
}

void Connector::set_callbacks(TickFn on_tick, StateFn on_state) {
  auto next = std::make_shared<const std::pair<TickFn, StateFn>>(std::move(on_tick), std::move(on_state));
  std::lock_guard lock(mu_);
  callbacks_ = std::move(next);
}

std::shared_ptr<const std::pair<TickFn, StateFn>> Connector::callbacks() const {
  std::lock_guard lock(mu_);
  return callbacks_;
}

void Connector::emit_tick(const Tick& tick) {
  auto cb = callbacks();
  if (cb->first) cb->first(tick);
}

void Connector::emit_state(bool connected, const std::string& detail) {
  auto cb = callbacks();
  if (cb->second) cb->second(connected, detail);
}

bool Connector::running() const { return alive_.load(); }

double Connector::now() const { return now_ ? now_() : steady_now(); }

void Connector::start() {
  std::lock_guard lock(mu_);
  if (alive_) return;
  if (thread_.joinable()) thread_.join();  // a finished run; it no longer needs the lock
  stop_ = false;
  alive_ = true;
  thread_ = std::thread([this] {
    const std::string name = ("feed-" + class_name_).substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    try {
      run();
    } catch (const std::exception& e) {
      write_log(Level::error, class_name_ + ": feed thread ended: " + strip_addresses(e.what()));
    }
    alive_ = false;
  });
}

void Connector::stop() {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    ws = ws_;
  }
  stop_cv_.notify_all();
  if (ws) ws->close();
}

void Connector::send(const std::string& text) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (ws) ws->send_text(text);
}

void Connector::close_socket() {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (ws) ws->close();
}

void Connector::send_binary(const std::string& data) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lock(mu_);
    ws = ws_;
  }
  if (ws) ws->send_binary(data);
}

bool Connector::wait_or_stop(double seconds) {
  if (sleeper_) {
    sleeper_(seconds);
    return stopping();
  }
  std::unique_lock lock(mu_);
  stop_cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return stop_.load(); });
  return stop_.load();
}

std::string Connector::refused_hint() const { return "The broker is refusing this session for the feed."; }

bool Connector::refused_for_plan() const {
  return forbidden_means_no_plan && !attempt_opened_ && last_error_.find("403") != std::string::npos;
}

void Connector::write_log(Level level, const std::string& line, const std::string& trace) {
  switch (level) {
    case Level::info:
      VL_INFO("feed", "{}", line);
      break;
    case Level::warning:
      VL_WARN("feed", "{}", line);
      break;
    case Level::error:
      if (trace.empty())
        VL_ERROR("feed", "{}", line);
      else
        VL_ERROR_TRACE("feed", trace, "{}", line);
      break;
  }
}

void Connector::record_error(const std::string& raw) {
  const std::string text = strip_addresses(error_text(raw));
  last_error_ = text;
  const Fold f = error_fold_.pass(text, now());
  if (!f.write) return;
  std::string line = class_name_ + ": ws error " + text;
  if (f.held) line += " (+" + std::to_string(f.held) + " identical since)";
  if (text.find("403") != std::string::npos) line += " -- " + refused_hint();
  write_log(Level::error, line);
}

void Connector::run() {
  double backoff = 1.0;
  while (!stopping()) {
    attempt_opened_ = false;
    const double started = now();
    try {
      const std::string address = connection_url();
      auto ws = std::make_shared<WsClient>();
      {
        std::lock_guard lock(mu_);
        if (stop_) break;
        ws_ = ws;
      }
      WsOptions options;
      options.url = address;
      options.headers = headers();
      options.ping_interval_s = ping_interval;
      options.ping_payload = ping_payload;
      options.extra_ca_file = extra_ca_file;
      WsHandlers h;
      h.on_open = [this] {
        attempt_opened_ = true;
        try {
          on_open();
        } catch (const std::exception& e) {
          write_log(Level::error, class_name_ + ": handler failed", strip_addresses(e.what()));
        }
      };
      h.on_message = [this](std::string_view data, bool binary) {
        try {
          on_message(data, binary);
        } catch (const std::exception& e) {
          write_log(Level::error, class_name_ + ": handler failed", strip_addresses(e.what()));
        }
      };
      h.on_error = [this](const std::string& e) { record_error(e); };
      h.on_close = [this](int code, const std::string& reason) {
        emit_state(false, "closed " + std::to_string(code) + " " + strip_addresses(reason));
      };
      ws->run(options, h);
    } catch (const WsConnectError& e) {
      record_error(e.what());
      emit_state(false, last_error_);
    } catch (const std::exception& e) {
      const std::string text = strip_addresses(error_text(e.what()));
      emit_state(false, text);
      write_log(Level::error, class_name_ + ": run_forever raised " + text);
    }
    {
      std::lock_guard lock(mu_);
      ws_.reset();
    }
    const double ran = now() - started;
    if (stopping()) break;

    if (attempt_opened_ && ran >= MIN_HEALTHY_SESSION_S) {
      backoff = 1.0;
      short_lived_ = 0;
      emit_state(false, "reconnecting");
      if (wait_or_stop(RECONNECT_AFTER_DROP_S)) break;
      continue;
    }
    if (attempt_opened_) {
      ++short_lived_;
      if (short_lived_ == HUNG_UP_BEFORE_HINT)
        write_log(Level::warning, class_name_ + ": the server accepted and closed " + std::to_string(short_lived_) +
                                      " sockets in a row. " + refused_hint());
    }
    if (refused_for_plan()) {
      emit_state(false, refused_hint());
      if (wait_or_stop(NO_PLAN_BACKOFF_S)) break;
      continue;
    }
    const bool throttled =
        last_error_.find("429") != std::string::npos || contains_icase(last_error_, "too many requests");
    const double wait = throttled ? std::max(backoff, THROTTLED_BACKOFF_S) : backoff;
    if (wait_or_stop(wait)) break;
    backoff = std::min(wait * 2, throttled ? THROTTLED_MAX_BACKOFF_S : MAX_RECONNECT_BACKOFF_S);
  }
}

}  // namespace velmora::marketdata
