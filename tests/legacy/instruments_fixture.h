#pragma once

// The instrument tests' fixture: one data folder per process (the module's log stays open in the
// folder of its first use, so it must outlive every test), an empty `instruments` folder per test.

#include "fakes/env_guard.h"
#include "legacy/brokerapi/brokerapi_log.h"
#include "legacy/brokerapi/instruments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>

namespace velmora::legacy::brokerapi {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr Day TODAY{2025y, std::chrono::March, 27d};

// One data folder per process: the module's log stays open in the folder of its first use, so it
// must outlive every test. Each test starts with an empty `instruments` folder.
struct DataRoot {
  fs::path path = fs::temp_directory_path() / ("vl-instr-" + std::to_string(::getpid()));
  DataRoot() { fs::remove_all(path); }
  ~DataRoot() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

inline const DataRoot& instruments_data_root() {
  static DataRoot root;
  return root;
}

class LegacyInstruments : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = instruments_data_root().path;
    env_.emplace("VL_DATA_DIR", root_.string());
    // Other tests of the process point the log elsewhere: this test's lines go to this root.
    base::close_loggers();
    dir_ = instruments_dir();
    fs::remove_all(dir_);
  }
  void TearDown() override {
    fs::remove_all(dir_);
    base::close_loggers();
    env_.reset();
  }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }

  std::set<std::string> listing() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }

  std::string log_text() {
    std::ifstream in(loggerx());
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  fs::path root_;
  fs::path dir_;
  std::optional<fakes::EnvGuard> env_;
};

}  // namespace velmora::legacy::brokerapi
