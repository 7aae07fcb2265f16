#include "shell/folder_refusal.h"

#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::shell {

void tell_folder_in_use(int argc, char** argv, const std::string& program, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && (std::strcmp(platform, "offscreen") == 0 || std::strcmp(platform, "minimal") == 0)) return;
  QApplication app(argc, argv);
  QMessageBox::warning(nullptr, QString::fromStdString(program), QString::fromStdString(text));
}

}  // namespace velmora::shell
