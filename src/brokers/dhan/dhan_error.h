#pragma once

// The Dhan client's error: its text is a finished sentence or the broker's own words, shown to the
// client unchanged.

#include "base/http_session.h"
#include "brokers/throttled.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace velmora::brokers::dhan {

class DhanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call that got no HTTP answer. Carries the transport's failure so that the caller can tell
// whether an order may have reached the broker.
class DhanTransportError : public DhanError {
 public:
  DhanTransportError(std::string text, base::HttpError cause) : DhanError(std::move(text)), cause_(std::move(cause)) {}
  const base::HttpError& cause() const { return cause_; }

 private:
  base::HttpError cause_;
};

// An order call Dhan answered with its rate limit: it took nothing (see Throttled).
class DhanThrottled : public DhanError, public Throttled {
 public:
  using DhanError::DhanError;
};

}  // namespace velmora::brokers::dhan
