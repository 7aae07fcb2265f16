#include "base/secret_store.h"

#include "fakes/fake_protector.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <optional>
#include <thread>

using nlohmann::json;
using velmora::base::LocalTime;
using velmora::base::SecretStore;
using velmora::fakes::protector_for_user;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

LocalTime at(int h, int mi = 0) {
  return LocalTime{local_days{year{2026} / 3 / 4}.time_since_epoch()} + hours{h} + minutes{mi};
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vl-secrets-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    file_ = dir_ / "secrets.bin";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::unique_ptr<SecretStore> open(const std::string& user = "alice") {
    return std::make_unique<SecretStore>(file_, protector_for_user(user), [this] { return now_; });
  }

  fs::path dir_;
  fs::path file_;
  LocalTime now_ = at(10);
};

TEST_F(SecretStoreTest, MissingFileReadsEmptyAndFirstChangeWritesAPrivateProtectedFile) {
  auto store = open();
  EXPECT_TRUE(store->get_credentials("Dhan:1").empty());
  EXPECT_TRUE(store->get_session("Dhan:1").is_null());
  EXPECT_TRUE(store->get_platform().empty());
  EXPECT_TRUE(store->get_login().empty());
  EXPECT_FALSE(fs::exists(file_));

  store->set_credentials("Dhan:1", {{"api_secret", "cred-SECRET-1"}, {"pin", ""}, {"totp", nullptr}});
  store->set_login("me@x.in", "login-SECRET-2");
  store->set_platform({{"token", "token-SECRET-3"}, {"email", "me@x.in"}});

  EXPECT_EQ(store->get_credentials("Dhan:1"), json({{"api_secret", "cred-SECRET-1"}}));
  std::string bytes = read_bytes(file_);
  EXPECT_EQ(bytes.rfind("DPAPI:", 0), 0u);
  for (const char* plain : {"SECRET", "me@x.in", "credentials", "api_secret"})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.tmp"));
  // A fresh object reads the same document back.
  EXPECT_EQ(open()->get_login(), json({{"email", "me@x.in"}, {"password", "login-SECRET-2"}}));
}

TEST_F(SecretStoreTest, SessionsExpireOnRead) {
  auto store = open();
  store->set_session("Dhan:1", {{"client_id", "1"}, {"expires_at", "2026-03-05T00:00:00"}});
  store->set_session("Dhan:2", {{"client_id", "2"}, {"expires_at", "later"}});
  EXPECT_EQ(store->get_session("Dhan:1")["client_id"], "1");
  // Unreadable expiry: nothing returned, entry left alone.
  EXPECT_TRUE(store->get_session("Dhan:2").is_null());

  now_ = LocalTime{local_days{year{2026} / 3 / 5}.time_since_epoch()};
  EXPECT_TRUE(store->get_session("Dhan:1").is_null());
  // Gone from the file, not only hidden: back on the 4th a fresh object finds nothing.
  now_ = at(10);
  EXPECT_TRUE(open()->get_session("Dhan:1").is_null());
  EXPECT_TRUE(open()->get_session("Dhan:2").is_null());
}

TEST_F(SecretStoreTest, TwoObjectsOverOneFileNeverUndoEachOther) {
  auto first = open();
  auto second = open();
  second->set_credentials("Zerodha:Z", {{"api_key", "k2"}});
  EXPECT_EQ(first->get_credentials("Zerodha:Z")["api_key"], "k2");
  first->set_credentials("Dhan:1", {{"api_key", "k1"}});
  EXPECT_EQ(open()->get_credentials("Zerodha:Z")["api_key"], "k2");

  // "Remember me" unticked in one window forgets a sign-in another object saved, although this
  // object's own copy never saw it.
  second->set_login("me@x.in", "pw");
  first->clear_login();
  EXPECT_TRUE(open()->get_login().empty());
  second->set_platform({{"token", "t"}});
  first->clear_platform();
  second->set_session("Dhan:1", {{"expires_at", "2026-03-05T00:00:00"}});
  first->clear_session("Dhan:1");
  auto fresh = open();
  EXPECT_TRUE(fresh->get_platform().empty());
  EXPECT_TRUE(fresh->get_session("Dhan:1").is_null());
  EXPECT_EQ(fresh->get_credentials("Dhan:1")["api_key"], "k1");
}

TEST_F(SecretStoreTest, AnotherUsersFileReadsEmptyAndIsMovedAsideNeverWiped) {
  open("alice")->set_login("alice@x.in", "alice-pw");
  const std::string alices_bytes = read_bytes(file_);

  auto bob = open("bob");
  EXPECT_TRUE(bob->get_login().empty());
  EXPECT_TRUE(bob->get_credentials("Dhan:1").empty());
  EXPECT_EQ(read_bytes(file_), alices_bytes);  // reading changed nothing
  bob->clear_login();                          // nothing to clear: no write either
  EXPECT_EQ(read_bytes(file_), alices_bytes);

  bob->set_login("bob@x.in", "bob-pw");
  fs::path aside = dir_ / "secrets.bin.unreadable-20260304-100000";
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(read_bytes(aside), alices_bytes);
  EXPECT_EQ(open("bob")->get_login()["email"], "bob@x.in");
  SecretStore alice_reads_aside(aside, protector_for_user("alice"));
  EXPECT_EQ(alice_reads_aside.get_login()["email"], "alice@x.in");
}

TEST_F(SecretStoreTest, DamagedFileIsKeptByteForByte) {
  { std::ofstream(file_, std::ios::binary) << "DPAPI:not really protected"; }
  auto store = open();
  store->set_credentials("Dhan:1", {{"k", "v"}});
  EXPECT_EQ(read_bytes(dir_ / "secrets.bin.unreadable-20260304-100000"), "DPAPI:not really protected");
  EXPECT_EQ(open()->get_credentials("Dhan:1")["k"], "v");
}

// The sign-in window must tell "nothing remembered" from "the file cannot be read"; get_login
// keeps answering empty for both.
TEST_F(SecretStoreTest, ReadLoginTellsAnUnreadableFileFromNothingStored) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::optional<json> read;
  };
  const Case cases[] = {
      {"no file", [] {}, json::object()},
      {"nothing remembered", [this] { open()->set_credentials("Dhan:1", {{"k", "v"}}); }, json::object()},
      {"remembered", [this] { open()->set_login("me@x.in", "pw"); }, json({{"email", "me@x.in"}, {"password", "pw"}})},
      {"garbage", [this] { std::ofstream(file_, std::ios::binary) << "DPAPI:not really protected"; }, std::nullopt},
      {"not protected at all", [this] { std::ofstream(file_, std::ios::binary) << "{}"; }, std::nullopt},
      {"another user's",
       [this] {
         SecretStore(file_, protector_for_user("bob")).set_login("bob@x.in", "bob-pw");
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(file_);
    c.prepare();
    auto store = open();
    EXPECT_EQ(store->read_login(), c.read) << c.name;
    if (!c.read) {
      EXPECT_TRUE(store->get_login().empty()) << c.name;
    }
  }
}

TEST_F(SecretStoreTest, AFailedProtectTouchesNothing) {
  struct BrokenProtector : velmora::platform::DataProtector {
    std::string protect(std::string_view, std::string_view) override {
      throw velmora::platform::ProtectError("no key");
    }
    std::string unprotect(std::string_view, std::string_view) override {
      throw velmora::platform::ProtectError("no key");
    }
  };
  open()->set_login("me@x.in", "pw");
  const std::string before = read_bytes(file_);
  SecretStore broken(file_, std::make_shared<BrokenProtector>());
  EXPECT_TRUE(broken.get_login().empty());
  EXPECT_THROW(broken.set_login("other@x.in", "pw2"), std::exception);
  EXPECT_EQ(read_bytes(file_), before);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // nothing moved aside
  EXPECT_EQ(open()->get_login()["email"], "me@x.in");
}

TEST_F(SecretStoreTest, ObjectsOnTwoThreadsLoseNoChange) {
  auto first = open();
  auto second = open();
  auto writer = [](SecretStore* store, const std::string& prefix) {
    for (int i = 0; i < 15; ++i) store->set_credentials(prefix + std::to_string(i), {{"k", "v"}});
  };
  std::thread a(writer, first.get(), "A:");
  std::thread b(writer, second.get(), "B:");
  a.join();
  b.join();
  auto check = open();
  for (const char* prefix : {"A:", "B:"})
    for (int i = 0; i < 15; ++i) EXPECT_EQ(check->get_credentials(prefix + std::to_string(i))["k"], "v") << prefix << i;
}

}  // namespace
