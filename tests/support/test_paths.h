#pragma once
// Where a test program finds the fixture files and the programs built beside it. The paths are
// compiled into one small file of each build folder, never into the tests themselves, so a test
// object is the same in any clone and the shared compiler cache serves every checkout.
namespace velmora::test {

// tests/data of the source tree.
const char* data_dir();
// The build's program folder (the test programs, the app, the sandbox).
const char* bin_dir();

}  // namespace velmora::test
