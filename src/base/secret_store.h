#pragma once

// Everything secret the program remembers on this machine, in one protected file (secrets.bin in
// the data folder): broker credentials, the day's broker sessions, the platform session and a
// remembered sign-in. Several store objects may be open over one file; every change re-reads the
// file and applies itself to what is on disk, then replaces the file whole.

#include "base/iso_time.h"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora::platform {
class DataProtector;
}

namespace velmora::base {

class SecretStore {
 public:
  using Clock = std::function<LocalTime()>;

  // No protector: this OS user's. No clock: the machine's local time (used for session expiry and
  // the name of a file moved aside).
  explicit SecretStore(std::filesystem::path file, std::shared_ptr<platform::DataProtector> protector = nullptr,
                       Clock now = nullptr);
  ~SecretStore();
  SecretStore(const SecretStore&) = delete;
  SecretStore& operator=(const SecretStore&) = delete;

  // Re-reads the file. An object of field name to non-empty text; empty when none.
  nlohmann::json get_credentials(std::string_view account_key);
  // Replaces the account's fields; empty and null values are left out.
  void set_credentials(std::string_view account_key, const nlohmann::json& fields);

  // The saved broker session, or null. One past its expires_at is removed from the file.
  nlohmann::json get_session(std::string_view account_key);
  void set_session(std::string_view account_key, const nlohmann::json& session);
  void clear_session(std::string_view account_key);

  nlohmann::json get_platform();
  void set_platform(const nlohmann::json& section);
  void clear_platform();

  nlohmann::json get_login();
  // The remembered sign-in re-read from the file: an empty object when none is stored (or no file
  // exists), none when the file is there but cannot be read (damaged, another user's, no key).
  std::optional<nlohmann::json> read_login();
  void set_login(std::string_view email, std::string_view password);
  void clear_login();

  const std::filesystem::path& file() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// secrets.bin in the data folder.
std::filesystem::path secrets_path();

}  // namespace velmora::base
