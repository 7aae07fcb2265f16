#pragma once

// The order adapter of an account that must trade through its static IP while that tunnel cannot
// be had: nothing it is asked leaves this computer. Placements are refused with a sentence that
// names the account and sends the trader to the broker's own terminal; status reads, cancels and
// modifications fail, so the engine keeps their outcome open until the tunnel is back and the
// account gets its real adapter again.

#include "engine/broker_adapter.h"

#include <string>

namespace velmora::runtime {

class TunnelGateAdapter : public engine::BrokerAdapter {
 public:
  // `account_name`: the broker's display name, a blank and the client id.
  TunnelGateAdapter(std::string account_name, std::string broker_name);

  std::string adapter_name() const override { return "TunnelGateAdapter"; }
  const std::string& refusal() const { return refusal_; }

  engine::PlaceOutcome place_order(const engine::OrderRequest& request) noexcept override;
  void cancel_order(const std::string& broker_order_id) override;
  engine::OrderStatus order_status(const std::string& broker_order_id) override;
  void modify_order(const std::string& broker_order_id, const engine::OrderRequest& request) override;
  std::vector<engine::NetPosition> net_positions() override;

 private:
  std::string refusal_;
};

// The refusal sentence for an account without its tunnel.
std::string tunnel_refusal(const std::string& account_name, const std::string& broker_name);

}  // namespace velmora::runtime
