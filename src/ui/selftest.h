#pragma once

// The self-test proves a build is whole: it loads, without a window, a network or a broker, every
// group of components that a user's click would load later, and prints one verdict line per group.

#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora::ui {

struct SelfTestGroup {
  std::string name;
  std::function<void()> load;  // throws when a component cannot be loaded
};

// A component this build does not carry.
class ComponentMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The ten groups, in their fixed order.
std::vector<SelfTestGroup> selftest_groups();

// Prints the header, one line per group and the verdict; 0 when every group loaded, else 1.
// Needs a Qt application object.
int run_groups(const std::vector<SelfTestGroup>& groups, std::ostream& out);

// The whole self-test: data folder as working directory, application object without a window,
// the groups, the verdict. Returns the exit code.
int selftest(int argc, char** argv);

// "True" when running as the packaged program.
bool frozen();

}  // namespace velmora::ui
