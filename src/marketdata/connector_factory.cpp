#include "marketdata/connector_factory.h"

#include <stdexcept>

#include "brokers/connect.h"
#include "brokers/web/web_hosts.h"
#include "marketdata/angel_connector.h"
#include "marketdata/dhan_connector.h"
#include "marketdata/firstock_connector.h"
#include "marketdata/kotak_connector.h"
#include "marketdata/noren_connector.h"
#include "marketdata/quote_connector.h"
#include "marketdata/upstox_connector.h"
#include "marketdata/zerodha_connector.h"

namespace velmora::marketdata {

std::shared_ptr<Connector> make_connector(const std::string& broker, const SessionHeaders& headers,
                                          std::shared_ptr<const ContractMaster> master) {
  if (broker == "Dhan") return std::make_shared<DhanConnector>(headers, DhanConnector::feed_host());
  if (broker == "AliceBlue") return std::make_shared<AliceBlueConnector>(headers);
  if (broker == "Finvasia") return std::make_shared<FinvasiaConnector>(headers);
  if (broker == "AngelOne") return std::make_shared<AngelOneConnector>(headers);
  if (broker == "Zerodha") return std::make_shared<ZerodhaConnector>(headers);
  if (broker == "Groww") {
    auto poller = std::make_shared<QuoteConnector>(broker, headers);
    poller->set_master(std::move(master));
    return poller;
  }
  std::shared_ptr<SubscriptionStream> stream;
  if (broker == "Firstock") stream = std::make_shared<FirstockConnector>(headers);
  if (broker == "Upstox")
    stream =
        std::make_shared<UpstoxConnector>(headers, UpstoxConnector::default_domain(), brokers::web::default_web_hosts(),
                                          brokers::HttpSend{}, brokers::broker_sandbox().has_value());
  if (broker == "Kotak")
    stream = std::make_shared<KotakConnector>(headers, brokers::web::default_web_hosts().kotak_domain, std::string(),
                                              brokers::broker_sandbox().has_value());
  if (stream) {
    stream->set_master(std::move(master));
    return stream;
  }
  throw std::runtime_error("no feed connector for " + broker);
}

}  // namespace velmora::marketdata
