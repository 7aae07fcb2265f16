#pragma once

// What the older module's classes share besides the vocabulary table and the log.

namespace velmora::legacy::brokerapi {

// The Shoonya REST root on the broker's IPv4 host; endpoint names are appended directly.
inline constexpr const char* FINVASIA_HOST = "https://api.shoonya.com/NorenWClientAPI/";

}  // namespace velmora::legacy::brokerapi
