/*
 * Turns an HTTP session into a send function; the lambda owns a share of the session, keeping it
 * alive with the function.
 */
#include "brokers/dhan/dhan_http.h"

#include "base/app_info.h"

#include <string>

namespace velmora::brokers::dhan {

HttpSend send_through(std::shared_ptr<base::HttpSession> session) {
  return [session = std::move(session)](const base::HttpRequest& request) { return session->perform(request); };
}

HttpSend plain_send() {
  return send_through(std::make_shared<base::HttpSession>(std::string(APP_NAME) + "/" + APP_VERSION));
}

}  // namespace velmora::brokers::dhan
