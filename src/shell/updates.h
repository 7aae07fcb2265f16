#pragma once

// Replacing the running program: a newer build offered by the platform's release record or by a
// tester's shared folder (latest.json beside the installer), fetched into the data folder,
// verified and handed to the operating system; and the relaunch that the day-rollover prompt asks
// for. The platform's offer always wins over the folder's.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace velmora::platform {
class InstallerVerifier;
class OsHandoff;
}  // namespace velmora::platform
namespace velmora::platform_api {
struct DesktopRelease;
}

namespace velmora::shell {

inline constexpr const char* MANIFEST_NAME = "latest.json";
inline constexpr const char* DOWNLOAD_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64)";
inline constexpr int DOWNLOAD_TIMEOUT_S = 120;
inline constexpr std::size_t DOWNLOAD_CHUNK_BYTES = 262'144;
inline constexpr int WAIT_SECONDS = 4;

// One newer build that can be offered.
struct Update {
  std::string version;
  std::string source;  // "platform" or "folder"
  std::string url;
  std::optional<std::filesystem::path> path;
  std::string notes;
  bool mandatory = false;

  bool local() const { return path.has_value(); }
  // "<version> from the platform" or "<version> from the shared folder".
  std::string describe() const;
};

// An installer that failed its verification: it was deleted and not started. The text is the
// sentence the update dialog shows.
class InstallerRejected : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A verified installer that the operating system would not start.
class InstallerNotStarted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::vector<long long> parse_version(std::string_view text);
bool is_newer(std::string_view candidate, std::string_view current);
// A version that may become part of a file name: digits and dots, starting with a digit.
bool safe_version(std::string_view version);

std::optional<Update> from_platform(const platform_api::DesktopRelease& release, std::string_view current);

// The configured folder and VL_UPDATE_DIR when either is set (then nothing else); otherwise the
// platform's guesses (none on Linux).
std::vector<std::filesystem::path> folder_candidates(std::string_view configured);
// The folder's latest.json as a JSON object, or none.
std::optional<nlohmann::json> read_manifest(const std::filesystem::path& folder);
std::optional<Update> from_folder(std::string_view current, std::string_view configured);
std::optional<Update> find_update(std::string_view current, const platform_api::DesktopRelease& release,
                                  std::string_view configured);

// The data folder's `updates` folder, created on call.
std::filesystem::path download_dir();
// The installer's file name for a version: "Velmora-Setup-<version>" and this system's suffix.
std::string installer_name(std::string_view version);

struct FetchOptions {
  std::filesystem::path dir;  // download_dir() when empty
  std::string ca_file;        // the system's trust store when empty
  std::string user_agent;     // DOWNLOAD_USER_AGENT when empty
};
using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The installer on this machine: copied from the shared folder or downloaded (https only) in
// chunks to a ".part" file that replaces the target once complete; its detached signature comes
// along. Throws std::runtime_error with a sentence for the user.
std::filesystem::path fetch(const Update& update, const Progress& progress = {}, const FetchOptions& options = {});

// Verifies the installer as the version offered and hands it to the operating system; the caller
// quits afterwards. Throws InstallerRejected (the file and its signature are deleted) or
// InstallerNotStarted.
void launch_installer(const std::filesystem::path& installer, const std::string& version,
                      const platform::InstallerVerifier& verifier, platform::OsHandoff& handoff);
// The same with the build's key and this machine's desktop.
void launch_installer(const std::filesystem::path& installer, const std::string& version);

// Starts a fresh instance of this program after `delay_s` seconds, with the arguments it was
// started with. True when it was arranged; false (logged) when not.
using Relaunch = std::function<void(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    const std::filesystem::path& workdir, int delay_s)>;
bool restart(int delay_s = WAIT_SECONDS, const Relaunch& relaunch = {});

// A packaged program without an installer key could offer updates it can never install: fails then.
void check_installable(bool packaged, bool has_key);
// The self-test's load of the update finder and the restart scheduler.
void load_updates();

}  // namespace velmora::shell
