/*
 * Derives a stable id for this installation by hashing the machine's and the user's ids, and falls
 * back to a random id kept in the data folder when that cannot be done. installation_id feeds the
 * system sources into compute_installation_id once and hands the stored result to later callers.
 * device_name is separate and reads the computer's name from the environment or the platform.
 */
#include "base/installation.h"

#include "base/paths.h"
#include "platform/machine.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace velmora::base {
namespace fs = std::filesystem;
namespace {

constexpr char HEX[] = "0123456789abcdef";

std::string hex(const unsigned char* data, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(HEX[data[i] >> 4]);
    out.push_back(HEX[data[i] & 15]);
  }
  return out;
}

std::string trimmed(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Version-4 UUID as 32 hex digits.
std::string random_uuid_hex() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes for the installation id");
  // The version goes in the high half of byte 6 and the variant in the top two bits of byte 8:
  // 0xAB becomes 0x4B in byte 6 and stays 0xAB in byte 8.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return hex(b, sizeof b);
}

std::string fallback_id(const fs::path& data_folder) {
  const fs::path file = data_folder / "installation.id";
  {
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::string saved = trimmed(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
      // A file that is empty or holds only blanks counts as missing, so a new id is made and
      // written over it.
      if (!saved.empty()) return saved;
    }
  }
  std::string id = "win-" + random_uuid_hex();
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out << id;  // a failed write is ignored: the id then holds for this process only
  return id;
}

}  // namespace

InstallationSources system_installation_sources() {
  return {[] { return platform::machine_id(); }, [] { return platform::user_id(); }};
}

std::string compute_installation_id(const InstallationSources& sources, const fs::path& data_folder) {
  std::string machine = sources.machine_id ? sources.machine_id() : std::string();
  std::string user = sources.user_id ? sources.user_id() : std::string();
  // Both are needed: with one missing, different machines or users could share a hash.
  if (!machine.empty() && !user.empty()) {
    // One id format on every platform, so the platform sees the same shape whatever the OS.
    std::string joined = machine + "|" + user + "|velmora";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) == 1 && len >= 16) {
      return "win-" + hex(digest, 16);
    }
  }
  return fallback_id(data_folder);
}

std::string installation_id() {
  static std::once_flag once;
  static std::string id;
  // If this throws, call_once leaves the flag unset and the next call tries again.
  std::call_once(once, [] { id = compute_installation_id(system_installation_sources(), data_dir()); });
  return id;
}

std::string device_name() {
  for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
    const char* v = std::getenv(name);
    if (v && *v) return v;
  }
  std::string host = platform::host_name();
  return host.empty() ? "Windows PC" : host;
}

}  // namespace velmora::base
