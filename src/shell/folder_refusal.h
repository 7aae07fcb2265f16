#pragma once

// What a second copy of a program says when its data folder is in use: the sentence on the console,
// and in a message box where there is a screen to show it on. Called before any window exists.

#include <string>

namespace velmora::shell {

void tell_folder_in_use(int argc, char** argv, const std::string& program, const std::string& text);

}  // namespace velmora::shell
