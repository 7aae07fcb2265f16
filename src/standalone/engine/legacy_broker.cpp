#include "standalone/engine/legacy_broker.h"

#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "standalone/engine/logs.h"

#include <cmath>

namespace velmora::standalone {
namespace {

template <class Api>
class Adapter final : public LegacyBroker {
 public:
  Adapter(std::shared_ptr<Api> api, std::string name) : api_(std::move(api)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  nlohmann::json login(const Args& args) override {
    return api_->login(brokers::LoginKwargs(args.begin(), args.end()));
  }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override { return api_->place_order(a, h); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return api_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return api_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return api_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return api_->margin(h); }

 private:
  std::shared_ptr<Api> api_;
  std::string name_;
};

}  // namespace

std::unique_ptr<LegacyBroker> angel_one_broker(std::shared_ptr<legacy::brokerapi::AngelOne> api) {
  return std::make_unique<Adapter<legacy::brokerapi::AngelOne>>(std::move(api), "AngelOne");
}
std::unique_ptr<LegacyBroker> alice_blue_broker(std::shared_ptr<legacy::brokerapi::AliceBlue> api) {
  return std::make_unique<Adapter<legacy::brokerapi::AliceBlue>>(std::move(api), "AliceBlue");
}

std::string reply_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  return legacy::brokerapi::text_of(reply, key);
}

std::optional<double> reply_number(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto n = legacy::brokerapi::number_of(reply, key);
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::optional<double> confirmed_fill(const nlohmann::json& reply) {
  if (reply_text(reply, "stat") != "Ok" || reply_text(reply, "status") != "COMPLETE") return std::nullopt;
  auto avg = reply_number(reply, "avgprc");
  if (!avg || !(*avg > 0)) return std::nullopt;
  return avg;
}

bool dead_order(const nlohmann::json& reply) {
  const std::string s = reply_text(reply, "status");
  return s == "REJECTED" || s == "CANCELED";
}

Placement place_once(LegacyBroker& broker, const Args& args, const nlohmann::json& headers) {
  Placement p;
  try {
    p.reply = broker.place_order(args, headers);
  } catch (const base::HttpError& e) {
    // Only a request that surely never left may be sent again.
    p.outcome = e.request_sent() ? Placed::unknown : Placed::not_sent;
    p.error = describe_current_exception();
    return p;
  } catch (...) {
    p.outcome = Placed::unknown;
    p.error = describe_current_exception();
    return p;
  }
  if (reply_text(p.reply, "stat") != "Ok") {
    p.outcome = p.reply.is_object() && p.reply.contains("stat") ? Placed::refused : Placed::unknown;
    if (p.outcome == Placed::unknown) p.error = "a reply without stat";
    return p;
  }
  p.order_no = reply_text(p.reply, "norenordno");
  if (p.order_no.empty()) {
    p.outcome = Placed::unknown;
    p.error = "accepted without an order number";
    return p;
  }
  p.outcome = Placed::accepted;
  return p;
}

}  // namespace velmora::standalone
