// Widget tests need a QApplication; offscreen unless told otherwise.
#include "support/laptop_screen.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  // Test discovery starts the program outside CTest's environment, often with no display.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  velmora::test::draw_on_a_laptop_screen();
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
