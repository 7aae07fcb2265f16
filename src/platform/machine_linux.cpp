/*
 * Reads the machine id from system files and asks the system for the user id and host name, afresh
 * on each call.
 */
#include "platform/machine.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>

namespace velmora::platform {
namespace {

// A missing file and one of only whitespace both give an empty string, which sends machine_id to
// its second path.
std::string trimmed_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string machine_id() {
  std::string id = trimmed_file("/etc/machine-id");
  if (id.empty()) id = trimmed_file("/var/lib/dbus/machine-id");
  return id;
}

std::string user_id() { return std::to_string(::getuid()); }

std::string host_name() {
  char buf[256] = {};
  // A truncated name may lack its terminator; the spare zero byte supplies it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace velmora::platform
