#include "marketdata/connector_factory.h"

#include <stdexcept>

#include "marketdata/dhan_connector.h"

namespace velmora::marketdata {

std::shared_ptr<Connector> make_connector(const std::string& broker, const SessionHeaders& headers) {
  if (broker == "Dhan") return std::make_shared<DhanConnector>(headers, DhanConnector::feed_host());
  throw std::runtime_error("no feed connector for " + broker);
}

}  // namespace velmora::marketdata
