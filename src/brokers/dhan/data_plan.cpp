/*
 * Keeps the last plan recorded for each client id behind one mutex; readers get a copy, so they
 * hold nothing inside the map once the lock is gone.
 */
#include "brokers/dhan/data_plan.h"

#include <cctype>

namespace velmora::brokers::dhan {

DataPlanMap DATA_PLAN;

void DataPlanMap::record(const std::string& client_id, std::string plan) {
  std::lock_guard lock(mu_);
  plans_[client_id] = std::move(plan);
}

std::optional<std::string> DataPlanMap::plan_of(const std::string& client_id) const {
  std::lock_guard lock(mu_);
  auto it = plans_.find(client_id);
  if (it == plans_.end()) return std::nullopt;
  return it->second;
}

// Takes no lock here: plan_of locks, and mu_ is not recursive.
bool DataPlanMap::refuses(const std::string& client_id) const {
  const auto plan = plan_of(client_id);
  if (!plan || plan->empty()) return false;
  std::string lower;
  for (char c : *plan) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower != "active";
}

}  // namespace velmora::brokers::dhan
