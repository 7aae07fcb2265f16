#pragma once

// The sign-in's two remembered things. The last sign-in (e-mail, password and the last account
// chosen) lives only in a secret store of its own; each broker account's settings file
// `<client id>.p` is protected whole for this OS user and written atomically. Files of the older
// clear form (a plain JSON object) are read once and at once replaced by the protected form.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace velmora::platform {
class DataProtector;
}
namespace velmora::base {
class SecretStore;
}

namespace velmora::standalone {

inline constexpr const char* PINTREL_SECRETS_FILE = "pintrel_secrets.bin";
inline constexpr const char* LAST_SIGN_IN_FILE = "last.p";

class AccountFiles {
 public:
  // `folder` is the working folder; no protector: this OS user's.
  explicit AccountFiles(std::filesystem::path folder, std::shared_ptr<platform::DataProtector> protector = nullptr);
  ~AccountFiles();
  AccountFiles(const AccountFiles&) = delete;
  AccountFiles& operator=(const AccountFiles&) = delete;

  // The last sign-in: `email`, `password`, and once an account was chosen `broker` and `client_id`.
  // A clear last.p is moved into the store and deleted first. Throws when the store cannot be read.
  nlohmann::json read_last();
  // Replaces the last sign-in with the record's four texts (others ignored).
  void write_last(const nlohmann::json& last);

  // The account's settings, or none when there is no file or it cannot be read (damaged, another
  // user's). A clear file is rewritten protected before this returns.
  std::optional<nlohmann::json> read_account(const std::string& client_id);
  void write_account(const std::string& client_id, const nlohmann::json& settings);
  std::filesystem::path account_path(const std::string& client_id) const;

 private:
  void migrate_clear_last();

  std::filesystem::path folder_;
  std::shared_ptr<platform::DataProtector> protector_;
  std::unique_ptr<base::SecretStore> store_;
};

}  // namespace velmora::standalone
