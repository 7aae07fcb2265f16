#pragma once

#include <memory>
#include <string>

#include "marketdata/connector.h"

namespace velmora::marketdata {

class ContractMaster;

// A new price-feed connector for a broker from its session headers; `master` goes to the streams
// that take the broker's master. Brokers without a connector in this build get
// "no feed connector for <broker>".
std::shared_ptr<Connector> make_connector(const std::string& broker, const SessionHeaders& headers,
                                          std::shared_ptr<const ContractMaster> master = nullptr);

}  // namespace velmora::marketdata
