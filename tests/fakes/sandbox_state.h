#pragma once

// What the sandbox keeps of a trading day so that a restart goes on with it: each simulated
// broker's order book (positions and funds follow from its fills) and next order number, and the
// market's spots. One file per India day in the data folder; another day's file is never read.

#include "fakes/fake_market.h"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fakes {

struct SandboxBook {
  std::vector<FakeMarket::Order> orders;
  int next_order = 1;
};

struct SandboxState {
  std::string day;  // YYYY-MM-DD, India's
  std::map<std::string, double> spots;
  std::map<std::string, SandboxBook> books;  // by broker: Dhan, AngelOne, Zerodha
};

// "sandbox-state-YYYY-MM-DD.json" in `folder`.
std::filesystem::path sandbox_state_file(const std::filesystem::path& folder, const std::string& day);
// Written to a temporary file, flushed and renamed over the old one. Throws when it cannot.
void save_sandbox_state(const std::filesystem::path& file, const SandboxState& state);
// The saved state, or none when the file is missing, unreadable or of another day.
std::optional<SandboxState> load_sandbox_state(const std::filesystem::path& file, const std::string& day);

}  // namespace velmora::fakes
