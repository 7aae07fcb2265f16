#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace velmora::brokers::dhan {

// Process-wide record of each Dhan account's market-data plan (the profile's `dataPlan`), written
// by the login at every Connect and read by the price feed. Entries live as long as the process.
class DataPlanMap {
 public:
  void record(const std::string& client_id, std::string plan);
  std::optional<std::string> plan_of(const std::string& client_id) const;
  // True when a non-empty plan other than "Active" (any case) is recorded for the account; an
  // account without a recorded plan is never refused on this ground.
  bool refuses(const std::string& client_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> plans_;
};

extern DataPlanMap DATA_PLAN;

}  // namespace velmora::brokers::dhan
