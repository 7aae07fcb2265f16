#include "marketdata/stream_util.h"

#include <cctype>
#include <charconv>

#include "base/text.h"
#include "brokers/connect.h"

namespace velmora::marketdata {

std::string first_header(const SessionHeaders& headers, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto it = headers.find(name);
    if (it != headers.end() && !it->second.empty()) return it->second;
  }
  return {};
}

std::string feed_origin(std::string_view real_origin) {
  std::string host = brokers::broker_origin(real_origin);
  if (host.rfind("http://", 0) == 0)
    host = "ws://" + host.substr(7);
  else if (host.rfind("https://", 0) == 0)
    host = "wss://" + host.substr(8);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string rest_origin(std::string_view real_origin) {
  std::string host = brokers::broker_origin(real_origin);
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

std::string scheme_of(std::string_view url) {
  const auto p = url.find("://");
  if (p == std::string_view::npos || p == 0) return {};
  return base::lower(url.substr(0, p));
}

std::string host_of(std::string_view url) {
  const auto p = url.find("://");
  if (p == std::string_view::npos) return {};
  std::string_view rest = url.substr(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return base::lower(rest.substr(0, rest.find(']') + 1));
  return base::lower(rest.substr(0, rest.find(':')));
}

bool host_under(std::string_view host, std::string_view domain) {
  const std::string h = base::lower(host), d = base::lower(domain);
  if (h.empty() || d.empty()) return false;
  if (h == d) return true;
  return h.size() > d.size() + 1 && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
         h[h.size() - d.size() - 1] == '.';
}

void replace_all(std::string& text, std::string_view value, std::string_view with) {
  if (value.empty()) return;
  for (auto pos = text.find(value); pos != std::string::npos; pos = text.find(value, pos + with.size()))
    text.replace(pos, value.size(), with);
}

}  // namespace velmora::marketdata
