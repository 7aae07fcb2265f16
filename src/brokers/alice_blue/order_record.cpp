#include "brokers/alice_blue/order_record.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace velmora::brokers::alice_blue {

namespace {

// A member read as a number: a JSON number, or text such as "75", " 1,500 " or "101.25".
std::optional<double> number_at(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null() || it->is_boolean()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  std::string text;
  for (char c : it->get<std::string>())
    if (c != ',' && c != ' ' && c != '\t') text += c;
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<double> first_number(const nlohmann::json& record, std::initializer_list<std::string_view> keys) {
  if (!record.is_object()) return std::nullopt;
  for (auto key : keys)
    if (auto v = number_at(record, key)) return v;
  return std::nullopt;
}

}  // namespace

std::string order_state_word(const nlohmann::json& record) {
  if (!record.is_object()) return {};
  for (const char* key : {"orderStatus", "status"}) {
    auto it = record.find(key);
    if (it == record.end() || !it->is_string() || it->get<std::string>().empty()) continue;
    return it->get<std::string>();
  }
  return {};
}

std::optional<std::int64_t> filled_units(const nlohmann::json& record) {
  const auto v =
      first_number(record, {"filledQuantity", "fillShares", "filledShares", "fillshares", "tradedQty", "filledQty"});
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(std::llround(*v));
}

std::optional<double> average_price(const nlohmann::json& record) {
  return first_number(record, {"averageTradedPrice", "avgPrice", "averagePrice", "avgprc"});
}

}  // namespace velmora::brokers::alice_blue
