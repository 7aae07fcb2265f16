#pragma once

// How a broker client reaches the network: one function that sends a request and returns the
// reply, or throws base::HttpError when no reply came. Every broker call rides on the broker
// transport (the account's static-IP route, a connection re-opened only before a byte was written).

#include "base/http_session.h"

#include <functional>
#include <memory>

namespace velmora::base {
class TunnelTransport;
}

namespace velmora::brokers {

using HttpSend = std::function<base::HttpResponse(const base::HttpRequest&)>;

// Sends through the transport; the request's reply limit is the call's time budget.
HttpSend tunnel_send(std::shared_ptr<base::TunnelTransport> transport);
// A transport of the client's own, one kept-alive tunnel for its life.
HttpSend new_tunnel_send();
// A login's transport: 20 seconds to connect and to read, one re-open.
HttpSend login_tunnel_send();

}  // namespace velmora::brokers
