#include "runtime/tunnel_gate.h"

#include <stdexcept>

namespace velmora::runtime {

std::string tunnel_refusal(const std::string& account_name, const std::string& broker_name) {
  return "Not sent: " + account_name +
         " trades only through its static IP, and that connection is not available right now. Nothing leaves "
         "this computer's own connection for it; Velmora keeps trying to restore the static IP. Until then, "
         "place or exit this account's orders in " +
         broker_name + "'s own terminal.";
}

TunnelGateAdapter::TunnelGateAdapter(std::string account_name, std::string broker_name)
    : refusal_(tunnel_refusal(account_name, broker_name)) {}

engine::PlaceOutcome TunnelGateAdapter::place_order(const engine::OrderRequest&) noexcept {
  engine::PlaceOutcome out;
  out.ok = false;
  out.status = "rejected";
  out.message = refusal_;
  return out;
}

void TunnelGateAdapter::cancel_order(const std::string&) { throw std::runtime_error(refusal_); }

engine::OrderStatus TunnelGateAdapter::order_status(const std::string&) { throw std::runtime_error(refusal_); }

void TunnelGateAdapter::modify_order(const std::string&, const engine::OrderRequest&) {
  throw std::runtime_error(refusal_);
}

std::vector<engine::NetPosition> TunnelGateAdapter::net_positions() { throw std::runtime_error(refusal_); }

}  // namespace velmora::runtime
