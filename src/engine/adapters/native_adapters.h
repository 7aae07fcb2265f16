#pragma once

// The live adapters of the brokers whose orders go over the program's own REST clients: Dhan, and
// Zerodha, Shoonya and the four web brokers on one shared base. Each builds its client from the
// account's session headers on a tunnel transport of its own and runs every call in the account's
// route on the calling thread.

#include "base/tunnel_transport.h"
#include "brokers/shoonya/noren_rest.h"
#include "brokers/web/web_hosts.h"
#include "brokers/zerodha/kite_hosts.h"
#include "engine/adapters/live_adapter.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmora::brokers::dhan {
class DhanRest;
}
namespace velmora::brokers::zerodha {
class KiteRest;
}
namespace velmora::brokers::shoonya {
class NorenRest;
}
namespace velmora::brokers::web {
class WebBrokerRest;
}

namespace velmora::engine::adapters {

inline constexpr const char* WHOLE_LOTS = "Quantity must be a whole number of commodity lots.";
inline constexpr const char* DH905_SENTENCE =
    " \u2014 Dhan refused this IP. Disconnect and reconnect Dhan after whitelisting your static IP.";

class DhanAdapter : public LiveAdapter {
 public:
  // The access token from `access-token` (else `AccessToken`), the client id from `dhanClientId`
  // (else `ID`); `host` empty means Dhan's own.
  DhanAdapter(const nlohmann::json& headers, std::optional<ProxyRoute> route, std::string host = {},
              base::TunnelOptions tunnel = {});
  ~DhanAdapter() override;

  bool fills_in_lots() const override { return true; }
  std::string adapter_name() const override { return "DhanAdapter"; }
  PlaceOutcome place_order(const OrderRequest& request) noexcept override;
  void cancel_order(const std::string& broker_order_id) override;
  OrderStatus order_status(const std::string& broker_order_id) override;
  void modify_order(const std::string& broker_order_id, const OrderRequest& request) override;
  // Read from a book fetched after the last change this client made returned: it confirms a
  // modify just made.
  std::optional<double> resting_price(const std::string& broker_order_id) override;
  RmsFigures rms() override;
  LookupResult find_order(const OrderLookup& query) override;
  std::string position_broker() const override { return "Dhan"; }
  nlohmann::json raw_positions() override;

  brokers::dhan::DhanRest& rest() { return *rest_; }
  // (available, used) of a fund-limit reply.
  static RmsFigures fund_figures(const nlohmann::json& funds);

 private:
  std::unique_ptr<brokers::dhan::DhanRest> rest_;
};

// The shared shape of the Zerodha, Shoonya and web-broker adapters.
class NativeRestAdapter : public LiveAdapter {
 public:
  NativeRestAdapter(std::string broker, std::optional<ProxyRoute> route);

  PlaceOutcome place_order(const OrderRequest& request) noexcept override;
  void cancel_order(const std::string& broker_order_id) override;
  OrderStatus order_status(const std::string& broker_order_id) override;
  void modify_order(const std::string& broker_order_id, const OrderRequest& request) override;
  RmsFigures rms() override;
  // Looks an order whose answer was lost up in the broker's order book by our client order id;
  // unknown where the broker's book carries no tag or could not be read.
  LookupResult find_order(const OrderLookup& query) override;
  std::string position_broker() const override { return broker_; }
  const std::string& broker() const { return broker_; }

 protected:
  // The broker's whole order book in the lookup's shape (quantities in platform units for `q`'s
  // contract); none where the broker's book carries no client tag.
  virtual std::optional<std::vector<BookOrder>> lookup_book(const OrderLookup& q);
  // The client's calls, each inside _timed already.
  virtual std::string send_place(const OrderRequest& request, long long qty) = 0;
  virtual void send_cancel(const std::string& id) = 0;
  virtual void send_modify(const std::string& id, const OrderRequest& request, long long qty) = 0;
  virtual OrderStatus read_status(const std::string& id) = 0;
  virtual RmsFigures read_margins() = 0;
  // The broker quantity of a request; raises QuantityError when it cannot be expressed.
  virtual long long quantity_for(const OrderRequest& request) const;

 private:
  std::string broker_;
};

class ZerodhaAdapter : public NativeRestAdapter {
 public:
  ZerodhaAdapter(const nlohmann::json& headers, std::optional<ProxyRoute> route,
                 std::optional<brokers::zerodha::KiteHosts> hosts = std::nullopt, base::TunnelOptions tunnel = {});
  ~ZerodhaAdapter() override;
  bool fills_in_lots() const override { return true; }
  std::string adapter_name() const override { return "ZerodhaAdapter"; }
  nlohmann::json raw_positions() override;
  brokers::zerodha::KiteRest& rest() { return *rest_; }

 protected:
  std::optional<std::vector<BookOrder>> lookup_book(const OrderLookup& q) override;
  std::string send_place(const OrderRequest& request, long long qty) override;
  void send_cancel(const std::string& id) override;
  void send_modify(const std::string& id, const OrderRequest& request, long long qty) override;
  OrderStatus read_status(const std::string& id) override;
  RmsFigures read_margins() override;

 private:
  std::unique_ptr<brokers::zerodha::KiteRest> rest_;
};

class FinvasiaAdapter : public NativeRestAdapter {
 public:
  FinvasiaAdapter(const nlohmann::json& headers, std::optional<ProxyRoute> route,
                  std::optional<brokers::shoonya::NorenHosts> hosts = std::nullopt, base::TunnelOptions tunnel = {});
  ~FinvasiaAdapter() override;
  std::string adapter_name() const override { return "FinvasiaAdapter"; }
  nlohmann::json raw_positions() override;
  brokers::shoonya::NorenRest& rest() { return *rest_; }

 protected:
  std::optional<std::vector<BookOrder>> lookup_book(const OrderLookup& q) override;
  std::string send_place(const OrderRequest& request, long long qty) override;
  void send_cancel(const std::string& id) override;
  void send_modify(const std::string& id, const OrderRequest& request, long long qty) override;
  OrderStatus read_status(const std::string& id) override;
  RmsFigures read_margins() override;

 private:
  std::unique_ptr<brokers::shoonya::NorenRest> rest_;
};

class WebBrokerAdapter : public NativeRestAdapter {
 public:
  // `broker` is Upstox, Kotak, Groww or Firstock.
  WebBrokerAdapter(std::string broker, const nlohmann::json& headers, std::optional<ProxyRoute> route,
                   std::optional<brokers::web::WebHosts> hosts = std::nullopt, base::TunnelOptions tunnel = {});
  ~WebBrokerAdapter() override;
  bool fills_in_lots() const override { return broker() == "Upstox"; }
  std::string adapter_name() const override { return "WebBrokerAdapter"; }
  nlohmann::json raw_positions() override;
  brokers::web::WebBrokerRest& rest() { return *rest_; }

  // Whether the contract's orders must be whole lots, and the request's quantity is not.
  static bool breaks_whole_lots(const OrderRequest& request);
  LookupResult find_order(const OrderLookup& query) override;

 protected:
  std::optional<std::vector<BookOrder>> lookup_book(const OrderLookup& q) override;
  long long quantity_for(const OrderRequest& request) const override;
  std::string send_place(const OrderRequest& request, long long qty) override;
  void send_cancel(const std::string& id) override;
  void send_modify(const std::string& id, const OrderRequest& request, long long qty) override;
  OrderStatus read_status(const std::string& id) override;
  RmsFigures read_margins() override;

 private:
  std::unique_ptr<brokers::web::WebBrokerRest> rest_;
};

}  // namespace velmora::engine::adapters
