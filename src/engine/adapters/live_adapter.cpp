#include "engine/adapters/live_adapter.h"

#include "base/log.h"
#include "engine/adapters/positions.h"

#include <cmath>
#include <cstdlib>

namespace velmora::engine::adapters {

bool OnceLog::first(const std::string& key) {
  std::lock_guard g(mutex_);
  return said_.insert(key).second;
}

LiveAdapter::LiveAdapter(std::string log_name, std::optional<ProxyRoute> route)
    : log_name_(std::move(log_name)), route_(std::move(route)) {}

std::string LiveAdapter::adapter_name() const { return log_name_ + "Adapter"; }

std::vector<NetPosition> LiveAdapter::net_positions() { return snapshot(*this); }

std::string LiveAdapter::rms_key() const {
  std::lock_guard g(key_mutex_);
  return rms_key_;
}

void LiveAdapter::set_rms_key(std::string key) {
  std::lock_guard g(key_mutex_);
  rms_key_ = std::move(key);
}

std::string LiveAdapter::client_tag(const OrderRequest& request, std::size_t limit) {
  const std::string& tag = request.client_order_id.empty() ? request.tag : request.client_order_id;
  return tag.substr(0, limit);
}

void LiveAdapter::log_timing(bool ok, std::string_view label, std::chrono::steady_clock::time_point t0) const {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  VL_INFO("broker", "{} {} {}: {} ms", ok ? "ok" : "failed", log_name_, label, ms);
}

std::optional<double> first_number(const nlohmann::json& row, std::initializer_list<std::string_view> keys) {
  if (!row.is_object()) return std::nullopt;
  for (auto key : keys) {
    auto it = row.find(key);
    if (it == row.end() || it->is_null()) continue;
    if (it->is_number()) return it->get<double>();
    if (it->is_string()) {
      std::string s = it->get<std::string>();
      std::erase(s, ',');
      if (s.empty()) continue;
      char* end = nullptr;
      const double v = std::strtod(s.c_str(), &end);
      if (end && *end == '\0' && std::isfinite(v)) return v;
    }
  }
  return std::nullopt;
}

std::int64_t first_whole(const nlohmann::json& row, std::initializer_list<std::string_view> keys) {
  auto v = first_number(row, keys);
  return v ? static_cast<std::int64_t>(std::llround(*v)) : 0;
}

std::string member_text(const nlohmann::json& row, std::string_view key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

}  // namespace velmora::engine::adapters
