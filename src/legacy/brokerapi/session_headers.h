#pragma once

// A session header map as request headers: local notes ("_..."), nulls and nested values stay home.

#include "base/http_session.h"

#include <nlohmann/json.hpp>

namespace velmora::legacy::brokerapi {

base::HttpHeaders request_headers(const nlohmann::json& headers);

}  // namespace velmora::legacy::brokerapi
