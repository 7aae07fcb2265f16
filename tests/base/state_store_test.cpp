#include "base/state_store.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using nlohmann::json;
using velmora::base::StateStore;

namespace {

class StateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file() const { return dir_ / "state.json"; }
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
  std::string read() const {
    std::ifstream in(file(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

TEST_F(StateStoreTest, MissingFileGivesEveryDefault) {
  StateStore store(file());
  EXPECT_TRUE(store.get("remember_email", true).get<bool>());
  EXPECT_EQ(store.get("email", "").get<std::string>(), "");
  EXPECT_TRUE(store.get("announcements_seen", json::array()).empty());
  EXPECT_TRUE(store.get("update_folder").is_null());
  EXPECT_FALSE(fs::exists(file())) << "reading must not create the file";
}

TEST_F(StateStoreTest, SetRewritesEveryKnownKeyIndentedByTwo) {
  write(R"({"email":"a@b.in","remember_email":false})");
  StateStore store(file());
  EXPECT_FALSE(store.get("remember_email", true).get<bool>());
  store.set("update_folder", "D:\\updates \u20b9");

  const json on_disk = json::parse(read());
  EXPECT_EQ(on_disk, (json{{"email", "a@b.in"}, {"remember_email", false}, {"update_folder", "D:\\updates \u20b9"}}));
  EXPECT_EQ(read(), on_disk.dump(2, ' ', false)) << "indent 2, UTF-8 written as is";
  EXPECT_NE(read().find("\n  \"email\": \"a@b.in\""), std::string::npos);
  EXPECT_NE(read().find("\u20b9"), std::string::npos);

  // A second store reads the file once, at construction.
  StateStore again(file());
  EXPECT_EQ(again.get("update_folder").get<std::string>(), "D:\\updates \u20b9");
}

TEST_F(StateStoreTest, UnusableFilesReadAsEmptyAndTheNextSetReplacesThem) {
  for (const std::string text : {"[1, 2, 3]", "\"text\"", "42", "null", "", "{not json", "\xff\xfe{}"}) {
    SCOPED_TRACE(text);
    write(text);
    StateStore store(file());
    EXPECT_TRUE(store.get("remember_email", true).get<bool>());
    EXPECT_TRUE(store.get("email").is_null());
    store.set("email", "");
    EXPECT_EQ(json::parse(read()), (json{{"email", ""}}));
  }
}

TEST_F(StateStoreTest, UnreadableFileReadsEmptyAndAFailedWriteReachesTheCaller) {
  // A directory where the file should be: it cannot be read, and it cannot be replaced.
  fs::create_directories(file());
  StateStore store(file());
  EXPECT_TRUE(store.get("remember_email", true).get<bool>());
  fs::create_directories(dir_ / "state.json.tmp");
  EXPECT_THROW(store.set("remember_email", false), std::runtime_error);
  EXPECT_FALSE(store.get("remember_email", true).get<bool>()) << "the in-memory copy keeps the value";
}

}  // namespace
