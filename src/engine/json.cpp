/*
 * Turns loosely typed JSON values into a number, a text or a truth value by testing the stored
 * type first, so an unexpected type gives a default instead of a type error.
 */
#include "engine/json.h"
#include "base/text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velmora::engine {

namespace {

using base::trim;
}  // namespace

double json_number(const Json& v, double fallback) {
  if (v.is_number()) {
    const double d = v.get<double>();
    return std::isfinite(d) ? d : fallback;
  }
  if (v.is_string()) {
    const std::string t = trim(v.get_ref<const std::string&>());
    // Decimal texts only: strtod would also read hexadecimal.
    if (t.empty() || t.find_first_of("xX") != std::string::npos) return fallback;
    char* end = nullptr;
    // strtod sets errno on a range error but never clears it, so a leftover ERANGE would reject a
    // good text.
    errno = 0;
    const double d = std::strtod(t.c_str(), &end);
    // A partly numeric text, an overflow, or nan/inf is not a usable amount.
    if (end != t.c_str() + t.size() || errno == ERANGE || !std::isfinite(d)) return fallback;
    return d;
  }
  return fallback;
}

std::string json_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  // A float keeps its JSON form: 2.0 gives "2.0", while the integer 2 gives "2" above.
  if (v.is_number()) return v.dump();
  return {};
}

bool json_truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // Only emptiness counts, so the texts "0" and "false" are true.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

}  // namespace velmora::engine
