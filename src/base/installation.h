#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace velmora::base {

// Where the installation id comes from; tests replace the operating-system sources.
struct InstallationSources {
  std::function<std::string()> machine_id;  // empty text: unreadable
  std::function<std::string()> user_id;     // empty text: unknown
};

// The operating system's sources (platform/machine.h).
InstallationSources system_installation_sources();

// "win-" + the first 32 hex digits of SHA-256(machine id | user id | "velmora"). When either source
// fails: the trimmed text of installation.id in `data_folder`, else "win-" + a new random UUID's 32 hex
// digits, written to that file (a failed write leaves the id valid for this call only).
std::string compute_installation_id(const InstallationSources& sources, const std::filesystem::path& data_folder);

// This installation's id, computed once per process from the system sources and the data folder.
std::string installation_id();

// The computer's name: COMPUTERNAME, else HOSTNAME, else the network host name, else "Windows PC".
std::string device_name();

}  // namespace velmora::base
