/*
 * Wraps a tunnel transport in a send function; the function and its copies share ownership of the
 * transport, so it lives as long as any of them.
 */
#include "brokers/http_send.h"

#include "base/tunnel_transport.h"

namespace velmora::brokers {

HttpSend tunnel_send(std::shared_ptr<base::TunnelTransport> transport) {
  return [transport = std::move(transport)](const base::HttpRequest& request) {
    double reply_s = std::chrono::duration<double>(request.reply_timeout).count();
    return transport->send(request, base::CallTimeout::single(reply_s));
  };
}

HttpSend new_tunnel_send() { return tunnel_send(base::new_session()); }

HttpSend login_tunnel_send() { return tunnel_send(base::login_session()); }

}  // namespace velmora::brokers
