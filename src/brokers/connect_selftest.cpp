/*
 * Registers one self-test group that checks the login dispatch and then the text readers around
 * it. The first check that fails throws, which ends the group at that point.
 */
#include "brokers/connect_selftest.h"

#include "base/selftest.h"
#include "brokers/connect.h"
#include "brokers/registry.h"

#include <stdexcept>

namespace velmora::brokers {

void register_connect_selftest(base::SelftestRegistry& registry) {
  registry.add("broker adapters", [] {
    // Every supported broker has a row in the login dispatch, and the built ones a login function.
    const LoginTable& table = login_table();
    for (const auto& broker : supported_brokers()) {
      if (table.find(broker) == table.end()) throw std::runtime_error("no login row for " + broker);
    }
    auto dhan = table.find("Dhan");
    // The loop above accepts a row whose make is empty; for Dhan the function itself must be set.
    if (dhan == table.end() || !dhan->second.make) throw std::runtime_error("the Dhan login is not wired");
    platform_api::BrokerAccount account;
    account.broker = "Dhan";
    account.client_id = "selftest";
    // The made login is only tested for being non-empty, never called. It holds a pointer to the
    // local account, which outlives this statement.
    if (!dhan->second.make(LoginCall{&account, false})) throw std::runtime_error("the Dhan login cannot be made");
    if (connecting("Dhan:selftest")) throw std::runtime_error("the running-logins set is not empty");
    if (explain_login_failure("Timeout: timed out") !=
        "The broker did not answer the login in time. Press Connect again.")
      throw std::runtime_error("login failure wording is broken");
    if (!alice_wants_new_totp("step: \"Invalid OTP\"")) throw std::runtime_error("Alice Blue refusal reader is broken");
  });
}

}  // namespace velmora::brokers
