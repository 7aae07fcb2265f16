#pragma once

#include <array>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::base {

// The self-test's groups, in the order they are walked and printed.
inline constexpr std::array<std::string_view, 10> SELFTEST_GROUPS = {
    "shell ui", "update + restart",  "market data",      "wendrel", "broker adapters",
    "dhan sdk", "zerodha + shoonya", "web broker ports", "pintrel", "pintrel screens"};

// Thrown for a group none of whose components is built into this program yet.
struct NotBuilt : std::exception {
  const char* what() const noexcept override { return "no component of this group is built into this program"; }
};

// Loaders by group. A loader touches its components the way opening a tool or connecting a broker
// later would (without a window, a network or a broker) and throws when one cannot be loaded.
class SelftestRegistry {
 public:
  using Loader = std::function<void()>;

  // Adds a loader to a group (one of SELFTEST_GROUPS); a group may have several.
  void add(std::string_view group, Loader loader);
  // Walks the groups in order, printing "  OK    <group>" or "  FAIL  <group>: <type>: <text>" for each;
  // returns the number of failed groups. A group without loaders fails with NotBuilt.
  int run(std::ostream& out) const;

 private:
  std::map<std::string, std::vector<Loader>, std::less<>> loaders_;
};

// The program's registry, which each layer fills as it is linked in.
SelftestRegistry& selftest_registry();

// The header line: "Velmora <version> selftest  (frozen=True|False)".
std::string selftest_header();
// The verdict line: "selftest: PASSED" or "selftest: <n> FAILED".
std::string selftest_verdict(int failures);

}  // namespace velmora::base
