// Widget and signal tests need a QApplication; offscreen unless told otherwise. The program's
// own application class, so that tests see what the program does with an escaping exception.
#include "shell/application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Test discovery starts the program outside CTest's environment, often with no display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  velmora::shell::Application app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
