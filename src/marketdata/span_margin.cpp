#include "marketdata/span_margin.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>

#include "base/app_info.h"
#include "base/http_session.h"
#include "base/log.h"
#include "base/text.h"
#include "brokers/connect.h"
#include "marketdata/vocabulary.h"

namespace velmora::marketdata {

namespace {

constexpr std::size_t DESCRIPTION_CHARS = 160;
// English month abbreviations whatever the machine's locale.
constexpr const char* MONTHS[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool is_sell(std::string_view direction) {
  const std::string d = base::lower(direction);
  return !d.empty() && d[0] == 's';
}

// At most `n` bytes, never cutting a UTF-8 character in two.
std::string cut_utf8(const std::string& text, std::size_t n) {
  if (text.size() <= n) return text;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// 123456.5 -> "123,456.50".
std::string thousands(double value) {
  std::string s = fmt::format("{:.2f}", std::abs(value));
  const std::size_t dot = s.find('.');
  for (std::ptrdiff_t i = static_cast<std::ptrdiff_t>(dot) - 3; i > 0; i -= 3)
    s.insert(static_cast<std::size_t>(i), 1, ',');
  return value < 0 ? "-" + s : s;
}

// The reply's figure as a number; 0 when absent or not a number.
double figure_of(const nlohmann::json& reply) {
  if (!reply.is_object()) return 0.0;
  auto it = reply.find("totalPositionMargin");
  if (it == reply.end()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) {
    const std::string s = it->get<std::string>();
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end && end != s.c_str() && *end == '\0') return v;
  }
  return 0.0;
}

}  // namespace

std::string contract_name(const Contract& c) {
  if (!c.expiry) throw SpanError(c.trading_symbol + " has no expiry.");
  const Date& e = *c.expiry;
  return base::upper(fmt::format("{}-{:02d}{}{:02d}", c.underlying, unsigned(e.day()), MONTHS[unsigned(e.month()) - 1],
                                 int(e.year()) % 100));
}

std::int64_t span_lot_quantity(const Contract& c) {
  if (base::upper(base::trim(c.exchange)) != "MCX") return c.lot_size;
  // The calculator counts MCX quantity in the exchange board lot, as the broker behind it takes orders.
  if (c.broker_lot_qty > 0) return c.broker_lot_qty;
  if (c.order_qty_in_lots) {
    // Brokers that take MCX orders in lots keep no board lot: undo the point-value factor.
    const std::string name = master_name(c.underlying);
    for (const auto& [under, factor] : MCX_QUOTE_FACTOR)
      if (under == name) return std::max<std::int64_t>(1, std::llround(static_cast<double>(c.lot_size) / factor));
  }
  return c.lot_size;
}

std::string request_body(const Contract& c, std::string_view direction) {
  nlohmann::ordered_json p;
  p["contract"] = contract_name(c);
  p["exchange"] = c.exchange;
  p["product"] = c.is_option() ? "OPTION" : "FUTURE";
  p["qty"] = span_lot_quantity(c);
  p["strikePrice"] = c.is_option() ? static_cast<std::int64_t>(std::trunc(c.strike)) : 0;
  p["tradeType"] = is_sell(direction) ? "SELL" : "BUY";
  if (c.is_option()) p["optionType"] = c.option_type == "CE" ? "CALL" : "PUT";
  nlohmann::ordered_json doc;
  doc["position"] = nlohmann::ordered_json::array({p});
  return doc.dump();
}

SpanCalculator::SpanCalculator(std::string host, Options options)
    : host_(brokers::broker_origin(host)), options_(std::move(options)) {
  http_ = std::make_unique<base::HttpSession>(std::string("VelmoraDesktop/") + APP_VERSION);
  // A public service of no account: never through an account's static-IP tunnel.
  http_->set_takes_route(false);
  if (!options_.ca_file.empty()) http_->set_ca_file(options_.ca_file);
}

SpanCalculator::~SpanCalculator() = default;

double SpanCalculator::margin_per_lot(const Contract& c, std::string_view direction) {
  const std::string d = base::lower(direction);
  const Key key{c.exchange, c.token, d.empty() ? '\0' : d[0]};
  const double started = options_.clock ? options_.clock() : steady_seconds();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && started - it->second.second < span::CACHE_S) return it->second.first;
  }
  const std::string body = request_body(c, direction);  // SpanError without an expiry: no request
  const char* trade = is_sell(direction) ? "SELL" : "BUY";

  base::HttpRequest req;
  req.method = "POST";
  req.url = host_ + span::PATH;
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body = body;
  const auto limit = std::chrono::milliseconds(static_cast<long long>(options_.timeout_s * 1000));
  req.connect_timeout = limit;
  req.reply_timeout = limit;
  std::string reply_text;
  nlohmann::json reply;
  try {
    reply_text = http_->perform(req).body;
    reply = nlohmann::json::parse(reply_text);
  } catch (const std::exception& e) {
    std::string why = e.what();
    if (dynamic_cast<const nlohmann::json::exception*>(&e)) why = "reply is not JSON";
    VL_ERROR("orders", "span margin request failed for {}: {}", c.trading_symbol, why);
    throw SpanError("the margin calculator did not answer (" + why + ")");
  }

  const double margin = figure_of(reply);
  if (!(margin > 0) || !std::isfinite(margin)) {
    std::string said;
    if (reply.is_object() && reply.contains("description") && reply["description"].is_string())
      said = reply["description"].get<std::string>();
    if (said.empty()) said = reply_text;
    said = cut_utf8(said, DESCRIPTION_CHARS);
    VL_WARN("orders", "span margin: no margin for {} ({}); request {}", c.trading_symbol, said, body);
    throw SpanError("the margin calculator gave no margin for " + c.trading_symbol + " (" + said + ")");
  }
  VL_INFO("orders", "span margin {} {} {} per lot", c.trading_symbol, trade, thousands(margin));
  {
    std::lock_guard lock(mu_);
    cache_[key] = {margin, started};
  }
  return margin;
}

SpanCalculator& span_calculator() {
  static SpanCalculator calculator;
  return calculator;
}

double margin_per_lot(const Contract& contract, std::string_view direction) {
  return span_calculator().margin_per_lot(contract, direction);
}

}  // namespace velmora::marketdata
