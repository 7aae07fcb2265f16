#pragma once

namespace velmora {

// The application's name: the Qt application name, the data folder's name and the first word of
// window titles and of the app log's first line.
inline constexpr const char* APP_NAME = "Velmora";
// The shell's version text.
inline constexpr const char* APP_VERSION = "3.2.80";

}  // namespace velmora
