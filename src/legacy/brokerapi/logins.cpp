/*
 * Registers one factory per broker name with Connect. Each factory ignores the call details,
 * builds a client with default options and returns a function that forwards the login keys to it.
 */
#include "legacy/brokerapi/logins.h"

#include "brokers/connect.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/finvasia.h"

#include <memory>

namespace velmora::legacy::brokerapi {

void register_logins() {
  // A fresh client per Connect: its hosts follow the sandbox setting of the moment.
  brokers::register_login("AngelOne", [](const brokers::LoginCall&) -> brokers::LoginFn {
    // The returned function outlives this scope, so it shares ownership of the client, which lives
    // as long as any copy of that function.
    auto client = std::make_shared<AngelOne>();
    return [client](const brokers::LoginKwargs& kwargs) { return client->login(kwargs); };
  });
  brokers::register_login("AliceBlue", [](const brokers::LoginCall&) -> brokers::LoginFn {
    auto client = std::make_shared<AliceBlue>();
    return [client](const brokers::LoginKwargs& kwargs) { return client->login(kwargs); };
  });
  brokers::register_login("Finvasia", [](const brokers::LoginCall&) -> brokers::LoginFn {
    auto client = std::make_shared<Finvasia>();
    return [client](const brokers::LoginKwargs& kwargs) { return client->login(kwargs); };
  });
}

}  // namespace velmora::legacy::brokerapi
