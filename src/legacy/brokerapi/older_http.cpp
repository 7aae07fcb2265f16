/*
 * Turns an OlderCall into a transport request and sends it through whichever HttpSend the caller
 * supplies. The perform overload that takes a name routes order-changing calls to send_order_call;
 * the other one sends directly, and there changes_order only sets single_send.
 */
#include "legacy/brokerapi/older_http.h"

#include "base/app_info.h"
#include "base/text.h"
#include "legacy/brokerapi/brokerapi.h"

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace velmora::legacy::brokerapi {

brokers::HttpSend one_request_send(std::string ca_file) {
  return [ca = std::move(ca_file)](const base::HttpRequest& request) {
    // Built inside the lambda, so the connection ends with the request.
    base::HttpSession session(std::string(APP_NAME) + "/" + APP_VERSION);
    if (!ca.empty()) session.set_ca_file(ca);
    return session.perform(request);
  };
}

std::string form_encode(const Fields& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += base::percent_encode(name);
    out += '=';
    out += base::percent_encode(value);
  }
  return out;
}

std::string strip_slashes(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

namespace {

base::HttpRequest request_of(const OlderCall& call) {
  base::HttpRequest request;
  request.method = call.method;
  request.url = call.url;
  request.headers = call.headers;
  request.body = call.body;
  // Seconds become milliseconds, and connecting is capped at 6000: a timeout of 15 gives 15000 for
  // the reply and 6000 to connect, while 2.5 gives 2500 for both.
  const auto limit = std::chrono::milliseconds(static_cast<long long>(call.timeout_s * 1000));
  request.connect_timeout = std::min(limit, std::chrono::milliseconds(6000));
  request.reply_timeout = limit;
  request.single_send = call.changes_order;
  return request;
}

}  // namespace

base::HttpResponse perform(const brokers::HttpSend& send, const OlderCall& call) { return send(request_of(call)); }

base::HttpResponse perform(const brokers::HttpSend& send, const OlderCall& call, std::string_view name) {
  if (call.changes_order) return send_order_call(send, request_of(call), name);
  return send(request_of(call));
}

std::optional<double> number_text(std::string_view text) {
  std::string t = base::trim(text);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The whole text must be consumed, so "12abc" is rejected, as are "nan", "inf" and an
  // overflowing "1e999".
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace velmora::legacy::brokerapi
