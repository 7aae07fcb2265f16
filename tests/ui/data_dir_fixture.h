#pragma once

// Gives each test its own data folder (state.json, secrets.bin, logs) through VL_DATA_DIR.

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    if (const char* old = std::getenv("VL_DATA_DIR")) old_ = old;
    ::setenv("VL_DATA_DIR", dir_.path().toStdString().c_str(), 1);
  }
  void TearDown() override {
    if (old_) {
      ::setenv("VL_DATA_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("VL_DATA_DIR");
    }
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

  QTemporaryDir dir_;
  std::optional<std::string> old_;
};
