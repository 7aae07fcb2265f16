/*
 * Keeps four JSON sections in one file, made of a fixed prefix followed by the protected JSON
 * text. Setters and clearers go through Impl::change, which holds the file's lock while it
 * re-reads the file, edits that content, protects it and swaps the new file in. The copy in memory
 * follows the last successful read or write. get_credentials and read_login refresh it first,
 * while get_session, get_platform and get_login answer from it as it stands. A file that cannot be
 * read is left in place until a change has something to write.
 */
#include "base/secret_store.h"

#include "base/log.h"
#include "base/paths.h"
#include "platform/data_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace velmora::base {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Marks a file as this store's. read() treats a file without it as unreadable, so changing it
// would cut off the files already written.
constexpr std::string_view PREFIX = "DPAPI:";
// Bound into the protected form as associated data; not a key.
constexpr std::string_view ENTROPY = "quintaled-console-v7";
// read() copies just these sections, so one missing from this list would be dropped at the next
// write.
constexpr const char* SECTIONS[] = {"credentials", "sessions", "platform", "login"};

json empty_document() {
  json doc = json::object();
  for (const char* s : SECTIONS) doc[s] = json::object();
  return doc;
}

// One lock per store file per process, shared by every object over that file.
std::shared_ptr<std::recursive_mutex> lock_for(const fs::path& file) {
  // The weak pointers let a mutex go with the last store using it. Resolving the path first makes
  // different spellings of one file share a mutex, even before the file exists.
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::recursive_mutex>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(fs::absolute(file), ec);
  if (ec) key = fs::absolute(file).lexically_normal();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key.string()];
  auto lock = slot.lock();
  if (!lock) {
    lock = std::make_shared<std::recursive_mutex>();
    slot = lock;
  }
  return lock;
}

// A missing file counts as an empty store, whereas an unreadable one makes change() work from
// memory and move the file aside before writing.
enum class FileState { missing, readable, unreadable };

std::string compact_stamp(LocalTime now) {
  std::string iso = format_local_iso(now).substr(0, 19);  // YYYY-MM-DDTHH:MM:SS
  std::string out;
  for (char c : iso) {
    // Drops the date and time separators and turns T into a hyphen, so 09:15:30 ends the stamp as
    // -091530, with no colon in the file name.
    if (c == '-' || c == ':') continue;
    out += c == 'T' ? '-' : c;
  }
  return out;
}

}  // namespace

struct SecretStore::Impl {
  fs::path file;
  fs::path tmp;
  std::shared_ptr<platform::DataProtector> given_protector;
  Clock now;
  std::shared_ptr<std::recursive_mutex> lock;
  json doc = empty_document();

  // This user's protector is fetched on first use: a missing or damaged key must not stop the
  // program from starting; it makes the file unreadable and every change fail instead.
  platform::DataProtector& protector() {
    if (!given_protector) given_protector = platform::user_data_protector();
    return *given_protector;
  }

  FileState read(json& out) {
    std::error_code ec;
    if (!fs::exists(file, ec)) {
      out = empty_document();
      // A failed existence check is not proof of absence, so it is reported as unreadable rather
      // than as an empty store.
      return ec ? FileState::unreadable : FileState::missing;
    }
    try {
      std::ifstream in(file, std::ios::binary);
      if (!in) return FileState::unreadable;
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad() || bytes.compare(0, PREFIX.size(), PREFIX) != 0) return FileState::unreadable;
      std::string plain = protector().unprotect(std::string_view(bytes).substr(PREFIX.size()), ENTROPY);
      json parsed = json::parse(plain);  // rejects invalid UTF-8 too
      if (!parsed.is_object()) return FileState::unreadable;
      // Starting from the empty document keeps each section an object even when the file lacks it
      // or holds another type there. The getters and erase calls rely on that.
      out = empty_document();
      for (const char* s : SECTIONS)
        if (auto it = parsed.find(s); it != parsed.end() && it->is_object()) out[s] = *it;
      return FileState::readable;
    } catch (const std::exception&) {
      return FileState::unreadable;
    }
  }

  // An unreadable file (another user's, damaged, half-copied) is kept beside the store under a
  // dated name rather than overwritten, so nothing it held is lost.
  void move_aside() {
    fs::path aside = file;
    aside += ".unreadable-" + compact_stamp(now());
    // A second file set aside within the same second gets the suffix -2 and a third gets -3, so an
    // earlier one is not replaced.
    for (int n = 2; fs::exists(aside); ++n) {
      aside = file;
      aside += ".unreadable-" + compact_stamp(now()) + "-" + std::to_string(n);
    }
    std::error_code ec;
    fs::rename(file, aside, ec);
    if (ec) throw std::runtime_error("secrets: cannot move the unreadable store aside: " + ec.message());
    VL_ERROR("app", "secrets: {} could not be read; moved aside to {} and starting afresh", file.filename().string(),
             aside.filename().string());
  }

  // dump() throws on text that is not valid UTF-8, so such a value makes the change fail here,
  // before the disk is touched.
  std::string protect(const json& doc) {
    std::string bytes(PREFIX);
    bytes += protector().protect(doc.dump(), ENTROPY);
    return bytes;
  }

  void write(const std::string& bytes) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error(std::string("secrets: cannot write the store: ") + std::strerror(errno));
    size_t done = 0;
    // The mode given to open() applies only when it creates the file; this also narrows a leftover
    // temporary file.
    bool ok = ::fchmod(fd, 0600) == 0;
    while (ok && done < bytes.size()) {
      ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0;
      if (ok) done += static_cast<size_t>(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the store's name on
    // incomplete content. errno is saved next because close() may overwrite it.
    ok = ok && ::fsync(fd) == 0;
    int saved_errno = errno;
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
      // With ok still true it was the rename that failed, so its errno replaces the saved one.
      if (ok) saved_errno = errno;
      ::unlink(tmp.c_str());
      throw std::runtime_error(std::string("secrets: cannot write the store: ") + std::strerror(saved_errno));
    }
  }

  // Applies `apply` to the file's current content (or, when the file is unreadable, to the copy
  // in memory) and writes the result when `apply` says it changed something.
  template <class Apply>
  void change(Apply apply) {
    std::lock_guard guard(*lock);
    json base;
    FileState state = read(base);
    if (state == FileState::unreadable) base = doc;
    if (!apply(base)) {
      // Nothing to write, but the content just read is still worth keeping in memory. An
      // unreadable file gave none, so the old copy stays.
      if (state != FileState::unreadable) doc = std::move(base);
      return;
    }
    // Protect first: if that fails, nothing on disk has been touched.
    std::string bytes = protect(base);
    if (state == FileState::unreadable) move_aside();
    write(bytes);
    // Reached only after the write succeeded; an exception earlier leaves the copy in memory as it
    // was.
    doc = std::move(base);
  }
};

SecretStore::SecretStore(fs::path file, std::shared_ptr<platform::DataProtector> protector, Clock now)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = std::move(file);
  impl_->tmp = impl_->file;
  // For secrets.bin this is secrets.tmp in the same folder, which lets rename() replace the store
  // in one step.
  impl_->tmp.replace_extension(".tmp");
  impl_->given_protector = std::move(protector);
  impl_->now = now ? std::move(now) : Clock([] { return local_now(); });
  impl_->lock = lock_for(impl_->file);
  std::lock_guard guard(*impl_->lock);
  json loaded;
  if (impl_->read(loaded) == FileState::unreadable) {
    VL_ERROR("app", "secrets: {} cannot be read by this user; it is kept as it is", impl_->file.filename().string());
  } else {
    impl_->doc = std::move(loaded);
  }
}

SecretStore::~SecretStore() = default;

const fs::path& SecretStore::file() const { return impl_->file; }

json SecretStore::get_credentials(std::string_view account_key) {
  std::lock_guard guard(*impl_->lock);
  json fresh;
  if (impl_->read(fresh) != FileState::unreadable) impl_->doc = std::move(fresh);
  const json& creds = impl_->doc["credentials"];
  auto it = creds.find(account_key);
  return it != creds.end() && it->is_object() ? *it : json::object();
}

void SecretStore::set_credentials(std::string_view account_key, const json& fields) {
  json kept = json::object();
  if (fields.is_object()) {
    for (const auto& [name, value] : fields.items()) {
      if (value.is_null()) continue;
      // Other types are stored as their JSON text, so the number 42 becomes "42" and true becomes
      // "true".
      std::string text = value.is_string() ? value.get<std::string>() : value.dump();
      if (!text.empty()) kept[name] = text;
    }
  }
  impl_->change([&](json& doc) {
    // The whole entry is replaced: a field left out of the call is gone, and a call with no usable
    // field leaves an empty object.
    doc["credentials"][std::string(account_key)] = kept;
    return true;
  });
}

json SecretStore::get_session(std::string_view account_key) {
  std::lock_guard guard(*impl_->lock);
  const json& sessions = impl_->doc["sessions"];
  auto it = sessions.find(account_key);
  if (it == sessions.end() || !it->is_object() || it->empty()) return nullptr;
  json session = *it;
  auto expires = session.contains("expires_at") && session["expires_at"].is_string()
                     ? parse_local_iso(session["expires_at"].get<std::string>())
                     : std::nullopt;
  // A session without a readable expires_at is withheld but not erased, so whoever calls
  // set_session must include one.
  if (!expires) return nullptr;
  // The expiry moment itself counts as expired: a session ending at 15:30:00 is refused at
  // 15:30:00. change() takes the same lock again on this thread, which is why the mutex is
  // recursive.
  if (*expires <= impl_->now()) {
    impl_->change([&](json& doc) { return doc["sessions"].erase(std::string(account_key)) > 0; });
    return nullptr;
  }
  return session;
}

void SecretStore::set_session(std::string_view account_key, const json& session) {
  impl_->change([&](json& doc) {
    doc["sessions"][std::string(account_key)] = session;
    return true;
  });
}

void SecretStore::clear_session(std::string_view account_key) {
  // Decided on the re-read file, so a stale copy in memory can never keep a session alive.
  impl_->change([&](json& doc) { return doc["sessions"].erase(std::string(account_key)) > 0; });
}

json SecretStore::get_platform() {
  std::lock_guard guard(*impl_->lock);
  return impl_->doc["platform"];
}

void SecretStore::set_platform(const json& section) {
  impl_->change([&](json& doc) {
    doc["platform"] = section.is_object() ? section : json::object();
    return true;
  });
}

void SecretStore::clear_platform() {
  impl_->change([](json& doc) {
    // Returning false spares a rewrite when there is nothing to clear, and also leaves an
    // unreadable file where it is.
    if (doc["platform"].empty()) return false;
    doc["platform"] = json::object();
    return true;
  });
}

json SecretStore::get_login() {
  std::lock_guard guard(*impl_->lock);
  return impl_->doc["login"];
}

std::optional<json> SecretStore::read_login() {
  std::lock_guard guard(*impl_->lock);
  json fresh;
  // The copy in memory is kept on failure, so get_login can still return the last sign-in known.
  if (impl_->read(fresh) == FileState::unreadable) return std::nullopt;
  impl_->doc = std::move(fresh);
  return impl_->doc["login"];
}

void SecretStore::set_login(std::string_view email, std::string_view password) {
  impl_->change([&](json& doc) {
    // nlohmann turns a list of pairs that each begin with a string into an object, not an array.
    doc["login"] = {{"email", std::string(email)}, {"password", std::string(password)}};
    return true;
  });
}

void SecretStore::clear_login() {
  impl_->change([](json& doc) {
    if (doc["login"].empty()) return false;
    doc["login"] = json::object();
    return true;
  });
}

fs::path secrets_path() { return data_dir() / "secrets.bin"; }

}  // namespace velmora::base
