#include "base/installation.h"

#include "platform/machine.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace velmora::base;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "vl-inst-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

InstallationSources fixed(std::string machine, std::string user) {
  return {[machine] { return machine; }, [user] { return user; }};
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

const std::regex ID_SHAPE("win-[0-9a-f]{32}");

TEST(InstallationId, HashesMachineAndUser) {
  TempDir tmp;
  const std::string machine = "0123456789abcdef0123456789abcdef";
  // SHA-256 of "<machine>|<user>|velmora", first 32 hex digits.
  EXPECT_EQ(compute_installation_id(fixed(machine, "1000"), tmp.path), "win-d2fe7760beb9ffab07390934e751f487");
  EXPECT_EQ(compute_installation_id(fixed(machine, "1000"), tmp.path), "win-d2fe7760beb9ffab07390934e751f487");
  EXPECT_EQ(compute_installation_id(fixed(machine, "1001"), tmp.path), "win-cedc868ddbd9052ea810bccb8c536dcf");
  EXPECT_FALSE(fs::exists(tmp.path / "installation.id"));
}

TEST(InstallationId, FallsBackToTheSavedFile) {
  TempDir tmp;
  for (auto sources : {fixed("", "1000"), fixed("machine", ""), InstallationSources{}}) {
    fs::remove(tmp.path / "installation.id");
    std::string first = compute_installation_id(sources, tmp.path);
    EXPECT_TRUE(std::regex_match(first, ID_SHAPE)) << first;
    EXPECT_EQ(read_file(tmp.path / "installation.id"), first);
    EXPECT_EQ(first[4 + 12], '4');                                 // a version-4 UUID
    EXPECT_EQ(compute_installation_id(sources, tmp.path), first);  // a later run reads it back
  }

  std::ofstream(tmp.path / "installation.id") << "  saved-id-from-before \r\n";
  EXPECT_EQ(compute_installation_id(fixed("", ""), tmp.path), "saved-id-from-before");

  std::ofstream(tmp.path / "installation.id") << " \n";  // blank: a new id is made and saved
  std::string fresh = compute_installation_id(fixed("", ""), tmp.path);
  EXPECT_TRUE(std::regex_match(fresh, ID_SHAPE));
  EXPECT_EQ(read_file(tmp.path / "installation.id"), fresh);
}

TEST(InstallationId, AFailedWriteStillGivesAnIdForThisCall) {
  TempDir tmp;
  const fs::path missing = tmp.path / "missing";
  std::string a = compute_installation_id(fixed("", ""), missing);
  std::string b = compute_installation_id(fixed("", ""), missing);
  EXPECT_TRUE(std::regex_match(a, ID_SHAPE));
  EXPECT_NE(a, b);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(InstallationId, SystemSourcesAreStable) {
  TempDir tmp;
  std::string a = compute_installation_id(system_installation_sources(), tmp.path);
  EXPECT_EQ(compute_installation_id(system_installation_sources(), tmp.path), a);
  EXPECT_EQ(velmora::platform::user_id(), std::to_string(::getuid()));
}

TEST(DeviceName, ComputerNameThenHostNameThenTheNetworkName) {
  struct Env {
    const char* name;
    std::optional<std::string> old;
    explicit Env(const char* n) : name(n) {
      if (const char* v = std::getenv(n)) old = v;
    }
    ~Env() {
      if (old)
        ::setenv(name, old->c_str(), 1);
      else
        ::unsetenv(name);
    }
  } computer("COMPUTERNAME"), host("HOSTNAME");

  ::setenv("COMPUTERNAME", "DESK-1", 1);
  ::setenv("HOSTNAME", "box", 1);
  EXPECT_EQ(device_name(), "DESK-1");
  ::unsetenv("COMPUTERNAME");
  EXPECT_EQ(device_name(), "box");
  ::setenv("HOSTNAME", "", 1);
  std::string network = velmora::platform::host_name();
  EXPECT_EQ(device_name(), network.empty() ? "Windows PC" : network);
}

}  // namespace
