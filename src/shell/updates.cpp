#include "shell/updates.h"

#include "base/app_info.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/installer_verify.h"
#include "platform/os_handoff.h"
#include "platform/process.h"
#include "platform/update_folders.h"
#include "platform_api/models.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QStringList>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

namespace velmora::shell {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

#ifdef _WIN32
constexpr const char* INSTALLER_SUFFIX = ".exe";
#else
constexpr const char* INSTALLER_SUFFIX = "";  // an AppImage or a script bundle runs by itself
#endif
constexpr std::size_t MAX_SIGNATURE_BYTES = 16 * 1024;

std::string text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? base::trim(it->get<std::string>()) : std::string();
}

bool is_https(std::string_view url) {
  return base::lower(url.substr(0, std::min<std::size_t>(url.size(), 8))) == "https://";
}

// A manifest's `file` names a file inside the manifest's own folder: no folder part, not absolute.
bool bare_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\:") != std::string::npos) return false;
  return fs::path(name).filename().string() == name;
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The signature's address: ".sig" after the path, before any query.
std::string signature_url(const std::string& url) {
  const auto query = url.find_first_of("?#");
  if (query == std::string::npos) return url + ".sig";
  return url.substr(0, query) + ".sig" + url.substr(query);
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// One download, written to `out` in DOWNLOAD_CHUNK_BYTES chunks (or kept in `memory` up to a limit).
struct Transfer {
  CURL* curl = nullptr;
  std::ofstream* out = nullptr;
  std::string* memory = nullptr;
  std::size_t memory_limit = 0;
  const Progress* progress = nullptr;
  std::string pending;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  long status = 0;
  bool started = false;
  bool write_failed = false;

  bool flush(std::size_t bytes) {
    if (out) {
      out->write(pending.data(), static_cast<std::streamsize>(bytes));
      if (!*out) return false;
    } else {
      if (memory->size() + bytes > memory_limit) return false;
      memory->append(pending, 0, bytes);
    }
    pending.erase(0, bytes);
    done += bytes;
    if (progress && *progress) (*progress)(done, total);
    return true;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const std::size_t n = size * count;
    if (!t->started) {
      t->started = true;
      curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
      if (t->status >= 400) return 0;  // an error page is not an installer
      curl_off_t length = -1;
      curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      t->total = length > 0 ? static_cast<std::uint64_t>(length) : 0;
    }
    t->pending.append(data, n);
    while (t->pending.size() >= DOWNLOAD_CHUNK_BYTES) {
      if (!t->flush(DOWNLOAD_CHUNK_BYTES)) {
        t->write_failed = true;
        return 0;
      }
    }
    return n;
  }
};

// Downloads `url` into the transfer's sink; throws std::runtime_error with a sentence.
void download(const std::string& url, Transfer& t, const FetchOptions& options) {
  if (!is_https(url))
    throw std::runtime_error(
        "The update's download address is not a secure (https) address, so it was not downloaded.");
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("The download could not be started.");
  t.curl = curl.get();
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, options.user_agent.empty() ? DOWNLOAD_USER_AGENT : options.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(DOWNLOAD_TIMEOUT_S));
  // The timeout bounds each wait for data, not the whole transfer: a slow line still finishes.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(DOWNLOAD_TIMEOUT_S));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(DOWNLOAD_CHUNK_BYTES));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
  const CURLcode rc = curl_easy_perform(h);
  if (t.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 400) {
    throw std::runtime_error("The download failed: the server answered HTTP " + std::to_string(t.status) + ".");
  }
  if (t.write_failed) throw std::runtime_error("The download could not be saved on this computer.");
  if (rc == CURLE_OK && !t.pending.empty() && !t.flush(t.pending.size())) {
    throw std::runtime_error("The download could not be saved on this computer.");
  }
  if (rc == CURLE_PARTIAL_FILE || (rc == CURLE_OK && t.total > 0 && t.done < t.total)) {
    throw std::runtime_error("The download was incomplete (" + std::to_string(t.done + t.pending.size()) + " of " +
                             std::to_string(t.total) + " bytes). Try again.");
  }
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("The download failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  }
  if (t.status < 200 || t.status >= 300) {
    throw std::runtime_error("The download failed: the server answered HTTP " + std::to_string(t.status) + ".");
  }
}

// Copies the shared folder's installer (and its signature) so a re-sync of the folder cannot
// disturb the running installer.
fs::path copy_from_folder(const Update& u, const fs::path& target, const Progress& progress) {
  const std::uint64_t size = fs::file_size(*u.path);
  if (progress) progress(0, size);
  const fs::path part = with_suffix(target, ".part");
  fs::copy_file(*u.path, part, fs::copy_options::overwrite_existing);
  fs::rename(part, target);
  const fs::path sig = platform::signature_path(*u.path);
  if (fs::exists(sig)) {
    fs::copy_file(sig, platform::signature_path(target), fs::copy_options::overwrite_existing);
  } else {
    remove_quietly(platform::signature_path(target));
  }
  if (progress) progress(size, size);
  VL_INFO("update", "update {} copied from the shared folder ({} bytes)", u.version, size);
  return target;
}

void fetch_signature(const Update& u, const fs::path& target, const FetchOptions& options) {
  const fs::path sig = platform::signature_path(target);
  remove_quietly(sig);
  std::string body;
  Transfer t;
  t.memory = &body;
  t.memory_limit = MAX_SIGNATURE_BYTES;
  try {
    download(signature_url(u.url), t, options);
  } catch (const std::exception& e) {
    // Without a signature the installer is refused at launch; that is where the user hears of it.
    VL_WARN("update", "update {}: no signature downloaded: {}", u.version, e.what());
    return;
  }
  std::ofstream out(sig, std::ios::binary | std::ios::trunc);
  out.write(body.data(), static_cast<std::streamsize>(body.size()));
}

}  // namespace

std::string Update::describe() const {
  return version + " from the " + (source == "platform" ? "platform" : "shared folder");
}

std::vector<long long> parse_version(std::string_view text) {
  std::vector<long long> out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      ++i;
      continue;
    }
    long long n = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      n = n > 100'000'000'000'000LL ? n : n * 10 + (text[i] - '0');  // absurd lengths saturate
    }
    out.push_back(n);
  }
  if (out.empty()) out.push_back(0);
  return out;
}

bool is_newer(std::string_view candidate, std::string_view current) {
  if (base::trim(candidate).empty()) return false;
  return parse_version(candidate) > parse_version(current);
}

bool safe_version(std::string_view version) {
  if (version.empty() || !std::isdigit(static_cast<unsigned char>(version.front()))) return false;
  return std::all_of(version.begin(), version.end(),
                     [](char c) { return c == '.' || std::isdigit(static_cast<unsigned char>(c)); });
}

std::optional<Update> from_platform(const platform_api::DesktopRelease& release, std::string_view current) {
  if (!release.usable() || !is_newer(release.version, current)) return std::nullopt;
  const std::string version = base::trim(release.version);
  if (!safe_version(version)) {
    VL_WARN("update", "platform release {} has a version that cannot name a file; not offered", version);
    return std::nullopt;
  }
  Update u;
  u.version = version;
  u.source = "platform";
  u.url = base::trim(release.download_url);
  u.notes = release.notes;
  u.mandatory = release.mandatory;
  return u;
}

std::vector<fs::path> folder_candidates(std::string_view configured) {
  std::vector<fs::path> out;
  for (const std::string& c : {base::trim(configured), base::env_text("VL_UPDATE_DIR")}) {
    if (c.empty()) continue;
    if (std::find(out.begin(), out.end(), fs::path(c)) == out.end()) out.emplace_back(c);
  }
  if (!out.empty()) return out;  // a folder the user named is the only place looked at
  return platform::guessed_update_folders();
}

std::optional<json> read_manifest(const fs::path& folder) {
  std::ifstream in(folder / MANIFEST_NAME, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  json manifest = json::parse(text, nullptr, false);
  if (manifest.is_discarded()) {
    VL_ERROR("update", "update folder {}: {} is not valid JSON", folder.string(), MANIFEST_NAME);
    return std::nullopt;
  }
  if (!manifest.is_object()) return std::nullopt;
  return manifest;
}

std::optional<Update> from_folder(std::string_view current, std::string_view configured) {
  for (const fs::path& folder : folder_candidates(configured)) {
    const auto manifest = read_manifest(folder);
    if (!manifest) continue;
    const std::string version = text_field(*manifest, "version");
    if (!is_newer(version, current)) continue;
    if (!safe_version(version)) {
      VL_WARN("update", "update folder {}: version {} cannot name a file; ignored", folder.string(), version);
      continue;
    }
    std::optional<fs::path> installer;
    const std::string name = text_field(*manifest, "file");
    if (!name.empty()) {
      if (!bare_file_name(name)) {
        VL_WARN("update", "update folder {}: {} names a file outside its folder ({}); ignored", folder.string(),
                MANIFEST_NAME, name);
      } else if (fs::path candidate = folder / name; fs::is_regular_file(candidate)) {
        installer = candidate;
      } else {
        VL_INFO("update", "update {} listed in {} but {} is not there yet", version, folder.string(), name);
      }
    }
    std::string url = text_field(*manifest, "url");
    if (!url.empty() && !is_https(url)) {
      VL_WARN("update", "update folder {}: download address is not https; ignored", folder.string());
      url.clear();
    }
    if (!installer && url.empty()) continue;
    VL_INFO("update", "update {} found in {}", version, folder.string());
    Update u;
    u.version = version;
    u.source = "folder";
    u.url = url;
    u.path = installer;
    u.notes = text_field(*manifest, "notes");
    const auto m = manifest->find("mandatory");
    u.mandatory = m != manifest->end() && m->is_boolean() && m->get<bool>();
    return u;
  }
  return std::nullopt;
}

std::optional<Update> find_update(std::string_view current, const platform_api::DesktopRelease& release,
                                  std::string_view configured) {
  if (auto offer = from_platform(release, current)) return offer;
  return from_folder(current, configured);
}

fs::path download_dir() {
  fs::path dir = base::data_dir() / "updates";
  fs::create_directories(dir);
  return dir;
}

std::string installer_name(std::string_view version) {
  if (!safe_version(version))
    throw std::runtime_error("The update's version text is not usable, so it was not fetched.");
  return "Velmora-Setup-" + std::string(version) + INSTALLER_SUFFIX;
}

fs::path fetch(const Update& u, const Progress& progress, const FetchOptions& options) {
  const fs::path dir = options.dir.empty() ? download_dir() : options.dir;
  fs::create_directories(dir);
  const fs::path target = dir / installer_name(u.version);
  if (u.path && fs::is_regular_file(*u.path)) return copy_from_folder(u, target, progress);
  if (u.url.empty())
    throw std::runtime_error("The installer is no longer in the shared folder and has no download address.");

  const fs::path part = with_suffix(target, ".part");
  Transfer t;
  t.progress = &progress;
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("The download could not be saved in " + dir.string() + ".");
    t.out = &out;
    try {
      download(u.url, t, options);
      out.close();
      if (!out) throw std::runtime_error("The download could not be saved on this computer.");
    } catch (...) {
      out.close();
      remove_quietly(part);
      throw;
    }
  }
  fs::rename(part, target);  // atomic: the final name only ever holds a whole installer
  fetch_signature(u, target, options);
  VL_INFO("update", "update {} downloaded from the platform ({} bytes)", u.version, t.done);
  return target;
}

void launch_installer(const fs::path& installer, const std::string& version,
                      const platform::InstallerVerifier& verifier, platform::OsHandoff& handoff) {
  try {
    verifier.verify(installer, version);
  } catch (const platform::VerifyError& e) {
    VL_ERROR("update", "installer {} failed verification: {}", installer.string(), e.what());
    remove_quietly(installer);
    remove_quietly(platform::signature_path(installer));
    throw InstallerRejected(e.what());
  }
  VL_INFO("update", "starting installer {}", installer.string());
  try {
    handoff.start_installer(installer);
  } catch (const std::exception& e) {
    throw InstallerNotStarted(e.what());
  }
}

void launch_installer(const fs::path& installer, const std::string& version) {
  launch_installer(installer, version, *platform::build_installer_verifier(), *platform::os_handoff());
}

bool restart(int delay_s, const Relaunch& relaunch) {
  std::string command;
  try {
    const fs::path program = platform::current_executable();
    if (program.empty()) throw std::runtime_error("the program's own file is unknown");
    std::vector<std::string> args;
    if (QCoreApplication::instance()) {
      const QStringList all = QCoreApplication::arguments();
      for (qsizetype i = 1; i < all.size(); ++i) args.push_back(all[i].toStdString());
    }
    command = program.string();
    for (const auto& a : args) command += " " + a;
    if (relaunch) {
      relaunch(program, args, program.parent_path(), delay_s);
    } else {
      platform::spawn_detached(program, args, program.parent_path(), delay_s);
    }
  } catch (const std::exception& e) {
    VL_ERROR("update", "restart failed to schedule: {}", e.what());
    return false;
  }
  VL_INFO("update", "restart scheduled in {}s via a detached relaunch: {}", delay_s, command);
  return true;
}

void check_installable(bool packaged, bool has_key) {
  if (packaged && !has_key)
    throw std::runtime_error("this build has no installer key, so updates cannot be installed");
}

void load_updates() {
  check_installable(base::packaged_run(), platform::has_installer_key());
  if (is_newer(APP_VERSION, APP_VERSION) || !is_newer(std::string(APP_VERSION) + ".1", APP_VERSION)) {
    throw std::runtime_error("version comparison is broken");
  }
  (void)folder_candidates({});
  if (!platform::build_installer_verifier()) throw std::runtime_error("no installer verifier");
  if (platform::windows_restart_script(WAIT_SECONDS).empty()) throw std::runtime_error("no restart script");
  if (platform::current_executable().empty()) throw std::runtime_error("the program's own file is unknown");
}

}  // namespace velmora::shell
