#pragma once

// What an order client raises, beside its own error type, for an order call whose fate it cannot
// tell: the request was written and the connection then died, the broker answered 5xx or a
// gateway's page, the answer did not read, or an accepted order came back without exactly one
// order id. Such an order may be live at the broker, so it is never read as a refusal: the caller
// looks it up (by our client order id, else in the order book) before anything is sent again.

#include "base/http_session.h"

#include <string>
#include <utility>

namespace velmora::brokers {

class OutcomeUnknown {
 public:
  OutcomeUnknown(base::HttpError cause, long http_status) : cause_(std::move(cause)), http_status_(http_status) {}
  virtual ~OutcomeUnknown() = default;
  OutcomeUnknown(const OutcomeUnknown&) = default;
  OutcomeUnknown& operator=(const OutcomeUnknown&) = default;

  // The transport's failure, or a receive-kind stand-in (request sent) for an answer that came
  // but says nothing.
  const base::HttpError& cause() const { return cause_; }
  // The HTTP status of the answer, 0 when none came.
  long http_status() const { return http_status_; }

 private:
  base::HttpError cause_;
  long http_status_;
};

// The stand-in cause of an answer that arrived but tells nothing of the order.
inline base::HttpError unreadable_answer(const std::string& text) {
  return base::HttpError(base::HttpError::Kind::receive, text, 0, true, 0);
}

}  // namespace velmora::brokers
