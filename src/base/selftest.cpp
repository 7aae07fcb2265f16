/*
 * Runs the registered self-test loaders group by group, prints an OK or FAIL line for each group
 * and returns the number of failed groups. A loader passes by returning and fails by throwing.
 * Groups come from SELFTEST_GROUPS, which fixes both the accepted names and the order of the
 * report.
 */
#include "base/selftest.h"

#include "base/app_info.h"
#include "base/paths.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <typeinfo>

namespace velmora::base {
namespace {

// The exception's own class name, without namespaces ("runtime_error", "NotBuilt").
std::string type_name(const std::type_info& type) {
  // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. On failure the raw
  // name is used.
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // For "std::runtime_error" the last "::" is at 3, so 5 characters are erased.
  if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
  return name;
}

}  // namespace

void SelftestRegistry::add(std::string_view group, Loader loader) {
  bool known = false;
  for (auto g : SELFTEST_GROUPS) known = known || g == group;
  if (!known) throw std::invalid_argument("unknown selftest group: " + std::string(group));
  loaders_[std::string(group)].push_back(std::move(loader));
}

int SelftestRegistry::run(std::ostream& out) const {
  int failures = 0;
  for (std::string_view group : SELFTEST_GROUPS) {
    std::string failure;
    try {
      auto it = loaders_.find(group);
      // A group without loaders is reported as a failure rather than passing unnoticed.
      if (it == loaders_.end() || it->second.empty()) throw NotBuilt();
      // The first loader to throw ends its group; later groups still run.
      for (const auto& load : it->second) load();
    } catch (const std::exception& e) {
      failure = type_name(typeid(e)) + ": " + e.what();
    } catch (...) {
      failure = "unknown: an exception that is not a standard one";
    }
    if (failure.empty()) {
      out << "  OK    " << group << '\n';
    } else {
      out << "  FAIL  " << group << ": " << failure << '\n';
      ++failures;
    }
    out.flush();
  }
  return failures;
}

SelftestRegistry& selftest_registry() {
  // Built on first call, so it is ready even for registrations made during static initialisation.
  static SelftestRegistry registry;
  return registry;
}

std::string selftest_header() {
  return std::string(APP_NAME) + " " + APP_VERSION + " selftest  (frozen=" + (packaged_run() ? "True" : "False") + ")";
}

std::string selftest_verdict(int failures) {
  return failures == 0 ? "selftest: PASSED" : "selftest: " + std::to_string(failures) + " FAILED";
}

}  // namespace velmora::base
