// Every test program draws offscreen unless told otherwise: ctest started by hand on a machine
// without a display lists and runs the widget tests too. Set before main, so before any
// application object reads it.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool offscreen_default = [] { return ::setenv("QT_QPA_PLATFORM", "offscreen", 0) == 0; }();

}  // namespace
