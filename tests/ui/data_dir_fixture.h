#pragma once

// Gives each test its own data folder (state.json, secrets.bin, logs) through VL_DATA_DIR, and its
// own configuration folder (the per-user protection key) through XDG_CONFIG_HOME, so no test reads
// or creates the key under the real home folder.

#include "fakes/env_guard.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    ASSERT_TRUE(config_.isValid());
    data_env_.emplace("VL_DATA_DIR", dir_.path().toStdString());
    config_env_.emplace("XDG_CONFIG_HOME", config_.path().toStdString());
  }
  void TearDown() override {
    config_env_.reset();
    data_env_.reset();
  }
  QString path(const QString& name) const { return dir_.filePath(name); }

  QTemporaryDir dir_;
  QTemporaryDir config_;
  std::optional<velmora::fakes::EnvGuard> data_env_;
  std::optional<velmora::fakes::EnvGuard> config_env_;
};
