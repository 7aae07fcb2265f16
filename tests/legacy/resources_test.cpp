// The resource folder both programs read: the window icons and the scalpers' tones, in the source
// tree for a development run and copied beside the built programs.

#include "base/paths.h"
#include "support/test_paths.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace velmora {
namespace {

namespace fs = std::filesystem;

TEST(Resources, IconsAndTonesAreWhereBothProgramsLook) {
  const char* files[] = {"images/app_icon.png", "images/pn_icon.png", "images/wn_icon.png", "alert.wav",
                         "entry.wav",           "exit.wav",           "modify.wav"};
  for (const fs::path& folder : {base::resource_dir(), fs::path(velmora::test::bin_dir()) / "resource"}) {
    for (const char* file : files) {
      std::error_code ec;
      EXPECT_GT(fs::file_size(folder / file, ec), 0u) << (folder / file) << ": " << ec.message();
    }
  }
}

}  // namespace
}  // namespace velmora
