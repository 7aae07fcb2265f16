#include "standalone/engine/static_ip.h"

#include "base/http_session.h"
#include "base/text.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/logs.h"

#include <chrono>

namespace velmora::standalone {

using nlohmann::json;
namespace egress = base::egress;

namespace {

std::string without_blanks(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

std::string echo_v4(const Deployment& d) {
  return d.echo_v4.empty() ? egress::egress_check_urls("192.0.2.1").front() : d.echo_v4;
}
std::string echo_dual(const Deployment& d) {
  return d.echo_dual.empty() ? egress::egress_check_urls("2001:db8::1").front() : d.echo_dual;
}

// The echo service's `ip`; throws std::runtime_error for a reply without one.
std::string echoed_ip(base::HttpSession& session, const std::string& url, std::optional<std::string> proxy,
                      std::chrono::milliseconds timeout) {
  base::HttpRequest req;
  req.url = url;
  req.connect_timeout = timeout;
  req.reply_timeout = timeout;
  req.proxy = std::move(proxy);
  base::HttpResponse res = session.perform(req);
  if (res.status == 407) throw std::runtime_error("proxy answered 407 (authentication)");
  json j = json::parse(res.body, nullptr, false);
  if (!j.is_object() || !j.contains("ip") || !j["ip"].is_string() || j["ip"].get<std::string>().empty())
    throw std::runtime_error("the echo service answered HTTP " + std::to_string(res.status) + " without an address");
  return egress::normalise_address(j["ip"].get<std::string>());
}

class RoutedBroker final : public LegacyBroker {
 public:
  RoutedBroker(std::shared_ptr<LegacyBroker> inner, egress::ProxyRoute route)
      : inner_(std::move(inner)), route_(std::move(route)) {}
  std::string name() const override { return inner_->name(); }
  json login(const Args& a) override {
    egress::routed scope(&route_);
    return inner_->login(a);
  }
  json place_order(const Args& a, const json& h) override {
    egress::routed scope(&route_);
    return inner_->place_order(a, h);
  }
  json modify_order(const Args& a, const json& h) override {
    egress::routed scope(&route_);
    return inner_->modify_order(a, h);
  }
  json cancel_order(const Args& a, const json& h) override {
    egress::routed scope(&route_);
    return inner_->cancel_order(a, h);
  }
  json single_order_history(const Args& a, const json& h) override {
    egress::routed scope(&route_);
    return inner_->single_order_history(a, h);
  }
  json margin(const json& h) override {
    egress::routed scope(&route_);
    return inner_->margin(h);
  }
  bool finds_by_tag() const override { return inner_->finds_by_tag(); }
  std::string tag_of(const std::string& idx) const override { return inner_->tag_of(idx); }
  std::optional<json> order_by_tag(const std::string& tag, std::int64_t sent_ns, const json& h) override {
    egress::routed scope(&route_);
    return inner_->order_by_tag(tag, sent_ns, h);
  }

 private:
  std::shared_ptr<LegacyBroker> inner_;
  egress::ProxyRoute route_;
};

}  // namespace

bool ipv6_enabled(std::string_view broker) { return broker == "AliceBlue" || broker == "Dhan"; }

ProxyAddress build_proxy_url(const Deployment& d, std::string_view entered_ip, std::string_view port) {
  const std::string ip = without_blanks(entered_ip);
  if (!egress::is_ip_address(ip)) throw std::invalid_argument("Invalid IP Address");
  ProxyAddress a;
  a.family = egress::is_ipv6(ip) ? 6 : 4;
  const std::string host = a.family == 6 ? d.proxy_ipv6_gateway : ip;
  const std::string p = without_blanks(port);
  a.endpoint = host + ":" + p;
  a.url = "http://" + base::percent_encode(d.proxy_user) + ":" + base::percent_encode(d.proxy_password) + "@" +
          a.endpoint;
  return a;
}

std::string proxy_failure_reason(const std::exception& e) {
  std::string text = e.what();
  if (const auto* h = dynamic_cast<const base::HttpError*>(&e)) {
    text = std::string(h->type_name()) + " " + text;
    if (h->proxy_status() != 0) text += " " + std::to_string(h->proxy_status());
    if (h->kind() == base::HttpError::Kind::timeout) text += " timeout";
    if (h->kind() == base::HttpError::Kind::connect) text += " refused";
  }
  text = base::lower(text);
  auto has = [&](const char* w) { return text.find(w) != std::string::npos; };
  if (has("407") || has("authenticat")) return "Proxy rejected (407) \u2014 check the Port matches this IP";
  if (has("timed out") || has("timeout")) return "Proxy timed out \u2014 port blocked by your network/firewall";
  if (has("closed connection") || has("connection aborted") || has("remotedisconnected") || has("reset") ||
      has("refused") || has("proxyerror"))
    return "Proxy blocked by your network/firewall \u2014 try another network (mobile hotspot)";
  return "Static IP Failed \u2014 check the IP/Port and your network";
}

std::optional<std::string> static_ip_refusal(std::string_view broker, std::string_view ip, std::string_view port) {
  if (ip.empty()) return "Please Enter IP Address";
  if (port.empty()) return "Please Enter Proxy Port";
  if (!egress::is_ip_address(ip)) return "Invalid IP Address";
  if (egress::is_ipv6(ip) && !ipv6_enabled(broker)) return std::string(broker) + ": use an IPv4 proxy (IPv6 unsupported)";
  if (egress::is_ipv6(ip) && port == PROXY_DEFAULT_PORT) return "IPv6 needs its own port from your list (not 50100)";
  return std::nullopt;
}

bool older_static_ip_record(const json& record) {
  if (!record.is_object()) return false;
  if (record.contains("Username") || record.contains("Host")) return true;
  auto port = record.find("Port");
  return port != record.end() && ((port->is_string() && port->get<std::string>() == "33335") ||
                                  (port->is_number_integer() && port->get<long long>() == 33335));
}

StaticIpResult check_static_ip(const Deployment& d, base::HttpSession& session, const std::string& broker,
                               std::string_view entered_ip, std::string_view entered_port, EchoTimeouts timeouts) {
  StaticIpResult r;
  const std::string ip = without_blanks(entered_ip);
  const std::string port = without_blanks(entered_port);
  if (auto refusal = static_ip_refusal(broker, ip, port)) {
    r.message = *refusal;
    return r;
  }
  const ProxyAddress proxy = build_proxy_url(d, ip, port);
  try {
    const std::string own = echoed_ip(session, echo_v4(d), std::nullopt, timeouts.direct);
    const std::string through = echoed_ip(session, proxy.family == 6 ? echo_dual(d) : echo_v4(d), proxy.url,
                                          timeouts.proxied);
    if (through == own) {
      r.message = STATIC_IP_UNCHANGED;
      return r;
    }
  } catch (const std::exception& e) {
    r.message = proxy_failure_reason(e);
    VL_ERROR_TRACE(MAINLOG, egress::redact(e.what()), "Static Verify Failed [{}] ip={} port={} family=v{}", broker, ip,
                   port, proxy.family);
    return r;
  }
  r.ok = true;
  r.message = STATIC_IP_WORKING;
  r.record = json{{"IP", ip}, {"Port", port}, {"Family", proxy.family}};
  r.route = egress::ProxyRoute{proxy.url, proxy.endpoint};
  return r;
}

std::shared_ptr<LegacyBroker> routed_broker(std::shared_ptr<LegacyBroker> broker, egress::ProxyRoute route) {
  return std::make_shared<RoutedBroker>(std::move(broker), std::move(route));
}

}  // namespace velmora::standalone
