/*
 * Keeps one market-data session in two halves: HTTP calls log in and place subscriptions, and a
 * Socket.IO connection brings the prices back. The constructor trades the key and secret for a
 * token, which goes both into the request headers in session_ and into the query of address_.
 * Frames from the socket reach on_data, which answers the handshake and the pings itself and turns
 * price events into ticks. joined_ follows the namespace rather than the socket, so that opens and
 * closes are reported in pairs. Reconnection waits grow until the namespace is joined again.
 */
#include "legacy/feeds/iifl.h"

#include "base/text.h"
#include "brokers/connect.h"
#include "legacy/brokerapi/brokerapi.h"
#include "legacy/brokerapi/older_http.h"
#include "legacy/brokerapi/session_headers.h"
#include "legacy/feeds/socket_io.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <stdexcept>

namespace velmora::legacy::fxp {

int iifl_segment(const std::string& segment) {
  static const std::pair<const char*, int> codes[] = {{"NSECM", 1},  {"NSEFO", 2},  {"NSECD", 3},
                                                      {"BSECM", 11}, {"BSEFO", 12}, {"MCXFO", 51}};
  for (const auto& [name, code] : codes)
    if (segment == name) return code;
  throw std::invalid_argument("IIFL feed: unknown exchange segment \"" + segment + "\"");
}

nlohmann::json iifl_subscription(const std::string& token, int segment, const std::string& feedtype) {
  if (feedtype != "LTP") return {{"instruments", nlohmann::json::array()}, {"xtsMessageCode", 1501}};
  const std::string t = base::trim(token);
  // The id stays the caller's untrimmed string unless the trimmed text is all digits, in which
  // case it is sent as a number: " 2885 " becomes 2885. The limit of 15 digits keeps std::stoll
  // within 64 bits, so it cannot throw out of range here.
  nlohmann::json id = token;
  if (!t.empty() && t.size() < 16 && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    id = std::stoll(t);
  return {{"instruments", nlohmann::json::array({{{"exchangeSegment", segment}, {"exchangeInstrumentID", id}}})},
          {"xtsMessageCode", 1512}};
}

iifl::iifl(const nlohmann::json&, const nlohmann::json& params, IiflFeedOptions options)
    : Base(Policy{true, options.min_delay_s, false, "", false, false}), options_(std::move(options)) {
  if (options_.base.empty()) options_.base = brokers::broker_origin("https://ttblaze.iifl.com");
  options_.base = brokerapi::strip_slashes(options_.base);
  if (!options_.send) options_.send = brokerapi::one_request_send(options_.ca_file);
  if (!options_.log) options_.log = &feedlog();
  next_delay_s_ = options_.min_delay_s;
  const std::string key = brokerapi::text_of(params, "api_key"), secret = brokerapi::text_of(params, "api_secret");
  // Without both credentials the object is still built, but address_ stays empty, and that is what
  // start_websocket tests before it starts anything.
  if (key.empty() || secret.empty()) return;

  brokerapi::OlderCall call;
  call.method = "POST";
  call.url = options_.base + "/apimarketdata/auth/login";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = nlohmann::json{{"secretKey", secret}, {"appKey", key}, {"source", "WebAPI"}}.dump();
  call.timeout_s = 15.0;
  const base::HttpResponse reply = brokerapi::perform(options_.send, call);
  const nlohmann::json body = brokerapi::parse_reply(reply.body, "IIFL feed login");
  const nlohmann::json result = body.is_object() ? body.value("result", nlohmann::json::object()) : nlohmann::json();
  const std::string token = brokerapi::text_of(result, "token"), user = brokerapi::text_of(result, "userID");
  // A missing token is the sign of a refusal, whatever else the reply holds; the server's
  // description is added to the error when there is one.
  if (token.empty()) {
    std::string words = brokerapi::text_of(body, "description");
    throw brokerapi::BrokerApiError("IIFL feed login refused" + (words.empty() ? "" : ": " + words));
  }
  session_ = {{"headers", {{"Content-type", "application/json"}, {"authorization", token}}}, {"user_id", user}};
  const std::string query = brokerapi::form_encode(
      {{"token", token}, {"userID", user}, {"publishFormat", "JSON"}, {"broadcastMode", "Full"}});
  // Built last, since it needs the token from the login. The same address serves each
  // reconnection, with no second login.
  address_ = socket_io_address(options_.socket_base.empty() ? options_.base : options_.socket_base,
                               "/apimarketdata/socket.io", query);
}

iifl::~iifl() { stop_and_join(); }

void iifl::start_websocket(Callbacks callbacks, bool run_thread) {
  if (address_.empty()) throw std::runtime_error("IIFL feed: not logged in to the market-data API, nothing to start");
  Base::start_websocket(std::move(callbacks), run_thread);
}

void iifl::subscribe_token(const std::string& token, const std::string& exchange, const std::string& feedtype) {
  const int segment = iifl_segment(exchange);  // an unknown segment rises to the caller
  brokerapi::OlderCall call;
  call.method = "POST";
  call.url = options_.base + "/apimarketdata/instruments/subscription";
  // session_ is an empty object when no login took place, so the fallback gives an empty header
  // set instead of an exception.
  call.headers = brokerapi::request_headers(session_.value("headers", nlohmann::json::object()));
  call.body = iifl_subscription(token, segment, feedtype).dump();
  call.timeout_s = 15.0;
  try {
    brokerapi::perform(options_.send, call);
  } catch (const std::exception& e) {
    std::cout << "IIFL feed: the subscription of " << token << " failed: " << e.what() << std::endl;
  }
}

marketdata::WsOptions iifl::next_connection() {
  marketdata::WsOptions o;
  o.url = address_;
  o.ping_interval_s = 0;  // Engine.IO pings come from the server and are answered below
  // The server pings every 25 s and allows 20 s for the answer: a minute without one is a dead socket.
  o.liveness_timeout_s = 60.0;
  o.extra_ca_file = options_.ca_file;
  return o;
}

Base::Frame iifl::subscription(const std::string&, const std::string&, const std::string&) {
  // subscribe_token is overridden to post over HTTP and builds no socket frame, so reaching this
  // function is a programming error.
  throw std::logic_error("IIFL feed subscriptions go by REST");
}

void iifl::on_data(std::string_view data, bool binary) {
  if (binary) return;
  using Kind = SocketIoPacket::Kind;
  SocketIoPacket packet = read_socket_io(data);
  switch (packet.kind) {
    case Kind::open:
      // An open socket carries no events yet: the namespace must be joined first, and the server's
      // answer to this frame arrives as Kind::connected.
      send_now({SOCKET_IO_CONNECT, false, {}});
      return;
    case Kind::ping:
      send_now({SOCKET_IO_PONG, false, {}});
      return;
    case Kind::connected:
      joined_ = true;
      // The wait is reset on joining, not on the socket's opening, so a server that accepts
      // sockets but refuses the namespace is still retried at growing intervals.
      next_delay_s_ = options_.min_delay_s;
      report_open();
      return;
    case Kind::disconnected:
      // Clearing joined_ after the report keeps note_close from reporting the same end again when
      // the socket itself closes.
      if (joined_) report_close("NoCode", "NoMsg");
      joined_ = false;
      return;
    case Kind::connect_error:
      report_error("NoError");
      return;
    case Kind::refused:
      if (gate_.allow(steady_seconds()))
        options_.log->error(fmt::format("IIFL FEED: a frame of {} bytes was refused unread", data.size()));
      return;
    case Kind::event:
      break;
    default:
      return;
  }
  if (packet.name != "1512-json-full") return;
  // The price comes as JSON text inside the event (or, from some servers, as the object itself).
  nlohmann::json price =
      packet.data.is_string() ? nlohmann::json::parse(packet.data.get<std::string>(), nullptr, false) : packet.data;
  // Parsing runs with exceptions off, so bad JSON text yields a discarded value, which is not an
  // object and is dropped here with the other misfits.
  if (!price.is_object() || !price.contains("ExchangeInstrumentID") || !price.contains("LastTradedPrice")) {
    std::cout << "IIFL feed: a price event that is not a price was dropped" << std::endl;
    return;
  }
  auto ltp = brokerapi::number_of(price, "LastTradedPrice");
  if (!ltp) {
    std::cout << "IIFL feed: a price event without a number was dropped" << std::endl;
    return;
  }
  emit(LtpTick{brokerapi::text_of(price, "ExchangeInstrumentID"), *ltp});
}

void iifl::note_close(int, const std::string&) {
  // The socket's end is the namespace's end.
  if (joined_) report_close("NoCode", "NoMsg");
  joined_ = false;
}

void iifl::note_error(const std::string&) { report_error("NoError"); }

double iifl::reconnect_delay_s(bool) {
  // Returns the present wait and doubles the stored one for next time, capped at max_delay_s. With
  // the defaults of 1 and 5 seconds, successive failures wait 1, 2, 4, 5 and 5 seconds.
  const double delay = next_delay_s_;
  next_delay_s_ = std::min(options_.max_delay_s, next_delay_s_ * 2);
  return delay;
}

}  // namespace velmora::legacy::fxp
