// The standalone tests run under the program's own application object, so that an exception
// escaping an event handler goes through its guard.
#include "standalone_fixture.h"

#include "standalone/ui/application.h"
#include "standalone/ui/style.h"
#include "support/laptop_screen.h"

#include <gtest/gtest.h>

namespace velmora::standalone::test {
std::function<void(const std::string&)>& gui_uncaught_hook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}
}  // namespace velmora::standalone::test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  velmora::test::draw_on_a_laptop_screen();
  velmora::standalone::ui::Application app(argc, argv, [](const std::string& trace) {
    if (auto& hook = velmora::standalone::test::gui_uncaught_hook()) hook(trace);
  });
  velmora::standalone::ui::register_resources();
  return RUN_ALL_TESTS();
}
