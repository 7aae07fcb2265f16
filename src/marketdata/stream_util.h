#pragma once

// Small pieces the broker stream connectors share: header lookups, feed origins that follow the
// broker sandbox, host checks and frame byte readers.

#include <charconv>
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

// The text of a number, parsed in full; none for empty or malformed text. Inline so that the
// standalone decoder builds (fuzz targets) need no other file.
inline std::optional<double> number_of(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (v != v) return std::nullopt;  // NaN
  return v;
}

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
