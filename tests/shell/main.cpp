// Widget and signal tests need a QApplication; the offscreen platform is set by CTest. The program's
// own application class, so that tests see what the program does with an escaping exception.
#include "shell/application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  velmora::shell::Application app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
