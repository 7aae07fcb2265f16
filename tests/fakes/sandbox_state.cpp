/*
 * Saves and reloads one day's sandbox state as a JSON file. Saving builds the whole document in
 * memory, writes it to a temporary file and swaps that in, so a reader finds either the old state
 * or the new one. Loading rebuilds the orders and gives back nothing unless the whole file parses
 * and carries the day asked for.
 */
#include "fakes/sandbox_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace velmora::fakes {

namespace {

using nlohmann::json;

// The keys here must match those order_of() reads: a key renamed on one side alone comes back as
// its default, without an error.
json order_json(const FakeMarket::Order& o) {
  return {{"id", o.id},           {"tag", o.tag},           {"exchange", o.exchange},   {"token", o.token},
          {"symbol", o.symbol},   {"side", o.side},         {"type", o.type},           {"product", o.product},
          {"variety", o.variety}, {"quantity", o.quantity}, {"price", o.price},         {"trigger", o.trigger},
          {"status", o.status},   {"filled", o.filled},     {"avg_price", o.avg_price}, {"message", o.message}};
}

// Only the id is required. Other missing keys take defaults, with a missing status read as "open",
// but a value of the wrong type throws and makes load_sandbox_state() reject the whole file.
FakeMarket::Order order_of(const json& j) {
  FakeMarket::Order o;
  o.id = j.at("id").get<std::string>();
  o.tag = j.value("tag", "");
  o.exchange = j.value("exchange", "");
  o.token = j.value("token", "");
  o.symbol = j.value("symbol", "");
  o.side = j.value("side", "");
  o.type = j.value("type", "");
  o.product = j.value("product", "");
  o.variety = j.value("variety", "");
  o.quantity = j.value("quantity", 0LL);
  o.price = j.value("price", 0.0);
  o.trigger = j.value("trigger", 0.0);
  o.status = j.value("status", "open");
  o.filled = j.value("filled", 0LL);
  o.avg_price = j.value("avg_price", 0.0);
  o.message = j.value("message", "");
  return o;
}

void flush_to_disk(const std::filesystem::path& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_WRONLY) | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path.string());
  // The result is kept rather than thrown on at once, so that the descriptor is closed on failure
  // too.
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("cannot flush " + path.string());
}

}  // namespace

std::filesystem::path sandbox_state_file(const std::filesystem::path& folder, const std::string& day) {
  return folder / ("sandbox-state-" + day + ".json");
}

void save_sandbox_state(const std::filesystem::path& file, const SandboxState& state) {
  json books = json::object();
  for (const auto& [broker, book] : state.books) {
    json orders = json::array();
    for (const auto& o : book.orders) orders.push_back(order_json(o));
    books[broker] = {{"orders", std::move(orders)}, {"next_order", book.next_order}};
  }
  const json all = {{"day", state.day}, {"spots", state.spots}, {"books", std::move(books)}};
  std::filesystem::create_directories(file.parent_path());
  // In the same folder as the target, so the rename stays within one file system and replaces the
  // old file in one step.
  const std::filesystem::path tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << all.dump();
    if (!out.flush()) throw std::runtime_error("cannot write " + tmp.string());
  }
  // Must come before the rename: otherwise a crash could leave the final name on a file whose
  // contents never reached the disk.
  flush_to_disk(tmp, false);
  std::filesystem::rename(tmp, file);
  // The rename is a change to the folder, so the folder is flushed as well to make it last through
  // a crash.
  flush_to_disk(file.parent_path(), true);
}

std::optional<SandboxState> load_sandbox_state(const std::filesystem::path& file, const std::string& day) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  try {
    const json all = json::parse(text);
    if (all.at("day").get<std::string>() != day) return std::nullopt;
    SandboxState state;
    state.day = day;
    state.spots = all.at("spots").get<std::map<std::string, double>>();
    for (const auto& [broker, book] : all.at("books").items()) {
      SandboxBook b;
      for (const auto& o : book.at("orders")) b.orders.push_back(order_of(o));
      b.next_order = book.at("next_order").get<int>();
      state.books.emplace(broker, std::move(b));
    }
    return state;
  } catch (const std::exception&) {
    // A damaged file starts the day afresh rather than keeping the sandbox down.
    return std::nullopt;
  }
}

}  // namespace velmora::fakes
