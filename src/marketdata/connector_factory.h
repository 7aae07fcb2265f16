#pragma once

#include <memory>
#include <string>

#include "marketdata/connector.h"

namespace velmora::marketdata {

// A new price-feed connector for a broker from its session headers. Brokers without a connector in
// this build get "no feed connector for <broker>".
std::shared_ptr<Connector> make_connector(const std::string& broker, const SessionHeaders& headers);

}  // namespace velmora::marketdata
