#include "base/state_store.h"

#include "base/log.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace velmora::base {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Anything but a readable JSON object reads as an empty object: the next set replaces the file.
json read_object(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return json::object();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    VL_WARN("app", "state file {} could not be opened; starting empty", path.string());
    return json::object();
  }
  std::stringstream text;
  text << in.rdbuf();
  json parsed = json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    VL_WARN("app", "state file {} is not valid JSON; starting empty", path.string());
    return json::object();
  }
  if (!parsed.is_object()) return json::object();
  return parsed;
}

}  // namespace

StateStore::StateStore(fs::path path) : path_(std::move(path)), data_(std::make_unique<json>(read_object(path_))) {}

StateStore::~StateStore() = default;

json StateStore::get(std::string_view key) const { return get(key, json()); }

json StateStore::get(std::string_view key, const json& fallback) const {
  auto it = data_->find(key);
  return it == data_->end() ? fallback : *it;
}

void StateStore::set(std::string_view key, const json& value) {
  (*data_)[std::string(key)] = value;
  // Bad UTF-8 in a value is replaced rather than failing the whole file.
  const std::string text = data_->dump(2, ' ', false, json::error_handler_t::replace);
  // Written beside the file and renamed over it, so a crash mid-write never leaves half a file.
  fs::path tmp = path_;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("could not write " + tmp.string());
  }
  std::error_code ec;
  fs::rename(tmp, path_, ec);
  if (ec) {
    const std::string why = ec.message();
    fs::remove(tmp, ec);
    throw std::runtime_error("could not replace " + path_.string() + ": " + why);
  }
}

}  // namespace velmora::base
