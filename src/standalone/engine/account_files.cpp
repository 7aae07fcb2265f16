/*
 * Keeps the last sign-in and the settings of broker accounts on disk in protected form, and
 * converts clear JSON files when it meets them. The last sign-in goes through `store_`, split
 * between a login and a credentials entry, while account settings pass through `protector_` into a
 * file per client id. Both reads handle a clear file by passing its content to the matching write
 * method, so callers get the same result for either form.
 */
#include "standalone/engine/account_files.h"

#include "base/secret_store.h"
#include "platform/data_protector.h"
#include "standalone/engine/book_file.h"

#include <system_error>

namespace velmora::standalone {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* LAST_CHOICE_KEY = "pintrel.last_choice";
constexpr const char* ACCOUNT_ENTROPY = "pintrel.account-settings";

// A missing key, a value that is not a string and a `j` that is not an object give an empty
// string, so callers need no checks of their own.
std::string text(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A file of the older clear form: a plain JSON object.
std::optional<json> clear_object(const std::string& bytes) {
  // With exceptions off, bytes that are not JSON give a discarded value instead of a throw;
  // read_account relies on this to go on and try the bytes as protected.
  json j = json::parse(bytes, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

AccountFiles::AccountFiles(fs::path folder, std::shared_ptr<platform::DataProtector> protector)
    : folder_(std::move(folder)), protector_(protector ? std::move(protector) : platform::user_data_protector()) {
  store_ = std::make_unique<base::SecretStore>(folder_ / PINTREL_SECRETS_FILE, protector_);
}

AccountFiles::~AccountFiles() = default;

void AccountFiles::migrate_clear_last() {
  const fs::path file = folder_ / LAST_SIGN_IN_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (const std::exception&) {
    return;  // unreadable now: tried again next time
  }
  if (auto clear = clear_object(bytes)) {
    // The store is written before the clear file goes: if write_last throws, last.p is still there
    // for the next attempt.
    write_last(*clear);
    fs::remove(file, ec);
    return;
  }
  // No form this program reads: kept aside, not read again.
  fs::rename(file, folder_ / (std::string(LAST_SIGN_IN_FILE) + ".unreadable"), ec);
}

json AccountFiles::read_last() {
  migrate_clear_last();
  json out = json::object();
  json login = store_->get_login();
  out["email"] = text(login, "email");
  out["password"] = text(login, "password");
  json choice = store_->get_credentials(LAST_CHOICE_KEY);
  if (!text(choice, "broker").empty()) out["broker"] = text(choice, "broker");
  if (!text(choice, "client_id").empty()) out["client_id"] = text(choice, "client_id");
  return out;
}

void AccountFiles::write_last(const json& last) {
  store_->set_login(text(last, "email"), text(last, "password"));
  // Missing texts are stored as empty ones, so a record without `broker` clears the earlier
  // choice, and read_last then leaves that key out.
  store_->set_credentials(LAST_CHOICE_KEY, json{{"broker", text(last, "broker")}, {"client_id", text(last, "client_id")}});
}

fs::path AccountFiles::account_path(const std::string& client_id) const {
  // An id such as `AB/1` becomes `AB%2F1.p`; an empty id makes safe_file_part throw.
  return folder_ / (safe_file_part(client_id) + ".p");
}

std::optional<json> AccountFiles::read_account(const std::string& client_id) {
  const fs::path file = account_path(client_id);
  std::string bytes;
  try {
    bytes = read_file(file);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (auto clear = clear_object(bytes)) {
    write_account(client_id, *clear);
    return clear;
  }
  try {
    json j = json::parse(protector_->unprotect(bytes, ACCOUNT_ENTROPY), nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
  } catch (const platform::ProtectError&) {
    return std::nullopt;
  }
}

void AccountFiles::write_account(const std::string& client_id, const json& settings) {
  write_file_atomically(account_path(client_id), protector_->protect(settings.dump(), ACCOUNT_ENTROPY));
}

}  // namespace velmora::standalone
