#pragma once

// Small pieces the broker stream connectors share: header lookups, feed origins that follow the
// broker sandbox, host checks and frame byte readers.

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "marketdata/connector.h"

namespace velmora::marketdata {

// The first non-empty header among `names`, else empty.
std::string first_header(const SessionHeaders& headers, std::initializer_list<const char*> names);

// A websocket origin ("wss://host") or the broker sandbox's origin as ws:// or wss:// when
// VL_BROKER_SANDBOX is set. No trailing slash.
std::string feed_origin(std::string_view real_origin);
// The same for an HTTPS origin ("https://host").
std::string rest_origin(std::string_view real_origin);

// Whether `host` is `domain` or lies under it ("x." + domain); case-insensitive, never a substring.
bool host_under(std::string_view host, std::string_view domain);
// The host of an absolute address ("wss://a.b:443/x" -> "a.b"), lower case; empty when none.
std::string host_of(std::string_view url);
// The scheme of an absolute address, lower case ("wss"), empty when none.
std::string scheme_of(std::string_view url);

// Replaces every occurrence of a non-empty `value`.
void replace_all(std::string& text, std::string_view value, std::string_view with);

// The text of a number, parsed in full; none for empty or malformed text.
std::optional<double> number_of(std::string_view text);

// Unaligned little- and big-endian reads. Callers check bounds first.
template <typename T>
inline T read_le(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <typename T>
inline T read_be(const char* p) {
  unsigned char b[sizeof(T)];
  std::memcpy(b, p, sizeof(T));
  std::uint64_t u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) u = (u << 8) | b[i];
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(u));
}

}  // namespace velmora::marketdata
