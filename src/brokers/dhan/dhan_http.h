#pragma once

// How the Dhan client reaches the network: one function that sends a request and returns the
// reply, or throws base::HttpError when no reply came. Logins and orders are handed the broker
// transport's sender; a plain kept-alive session stands in where none is given.

#include "base/http_session.h"

#include <functional>
#include <memory>

namespace velmora::brokers::dhan {

using HttpSend = std::function<base::HttpResponse(const base::HttpRequest&)>;

// Sends through the given session (kept alive by the returned function).
HttpSend send_through(std::shared_ptr<base::HttpSession> session);
// A new plain session of its own.
HttpSend plain_send();

}  // namespace velmora::brokers::dhan
