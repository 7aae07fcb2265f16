#pragma once

// The Dhan client reaches the network through the shared broker send function.

#include "brokers/http_send.h"

namespace velmora::brokers::dhan {

using brokers::HttpSend;
using brokers::login_tunnel_send;
using brokers::new_tunnel_send;
using brokers::tunnel_send;

}  // namespace velmora::brokers::dhan
