// The daily cache file: a compact little-endian binary document.
//   "VLMASTER", u32 schema, str broker, i32 built_on (days since 1970-01-01), u32 count, count contracts
// where str is u32 length + bytes and a contract is its thirteen fields in order (expiry: u8 flag + i32).
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <stdexcept>
#include <system_error>

#include <unistd.h>

#include "marketdata/contract_master.h"
#include "marketdata/mapped_file.h"

namespace velmora::marketdata {

namespace {

constexpr char MAGIC[8] = {'V', 'L', 'M', 'A', 'S', 'T', 'E', 'R'};

class Writer {
 public:
  std::string buf;
  template <typename T>
  void raw(T v) {
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    buf.append(b, sizeof(T));
  }
  void str(const std::string& s) {
    raw<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    buf.append(s);
  }
};

// Every read checks the bytes left; a short or inconsistent document fails the whole load.
class Reader {
 public:
  Reader(const char* p, std::size_t n) : p_(p), end_(p + n) {}
  template <typename T>
  bool raw(T& v) {
    if (static_cast<std::size_t>(end_ - p_) < sizeof(T)) return false;
    std::memcpy(&v, p_, sizeof(T));
    p_ += sizeof(T);
    return true;
  }
  bool str(std::string& s) {
    std::uint32_t n = 0;
    if (!raw(n) || static_cast<std::size_t>(end_ - p_) < n) return false;
    s.assign(p_, n);
    p_ += n;
    return true;
  }
  bool bytes(const char* expect, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, expect, n) != 0) return false;
    p_ += n;
    return true;
  }
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  const char* p_;
  const char* end_;
};

std::int32_t to_days(const Date& d) {
  return static_cast<std::int32_t>(std::chrono::sys_days(d).time_since_epoch().count());
}
Date from_days(std::int32_t n) { return Date(std::chrono::sys_days(std::chrono::days(n))); }

// Smallest encoded contract: six empty strings, the expiry flag, and the fixed-width fields.
constexpr std::size_t MIN_CONTRACT_BYTES = 6 * 4 + 1 + 8 + 8 + 8 + 1 + 8 + 8;

}  // namespace

void ContractMaster::save(const std::filesystem::path& path) const {
  Writer w;
  w.buf.reserve(64 + contracts_.size() * 96);
  w.buf.append(MAGIC, sizeof MAGIC);
  w.raw<std::uint32_t>(MASTER_SCHEMA);
  w.str(broker_);
  w.raw<std::int32_t>(to_days(built_on_));
  w.raw<std::uint32_t>(static_cast<std::uint32_t>(contracts_.size()));
  for (const Contract& c : contracts_) {
    w.str(c.broker);
    w.str(c.exchange);
    w.str(c.token);
    w.str(c.trading_symbol);
    w.str(c.underlying);
    w.raw<std::uint8_t>(c.expiry ? 1 : 0);
    if (c.expiry) w.raw<std::int32_t>(to_days(*c.expiry));
    w.raw<double>(c.strike);
    w.str(c.option_type);
    w.raw<std::int64_t>(c.lot_size);
    w.raw<double>(c.tick_size);
    w.raw<std::uint8_t>(c.order_qty_in_lots ? 1 : 0);
    w.raw<std::int64_t>(c.freeze_qty);
    w.raw<std::int64_t>(c.broker_lot_qty);
  }

  std::random_device rd;
  auto tmp = path;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(rd());
  {
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) throw std::runtime_error("could not write " + tmp.string() + ": " + std::strerror(errno));
    const bool ok = std::fwrite(w.buf.data(), 1, w.buf.size(), f) == w.buf.size();
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      throw std::runtime_error("could not write " + tmp.string());
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove(tmp, ignore);
    throw std::runtime_error("could not replace " + path.string() + ": " + ec.message());
  }
}

std::shared_ptr<const ContractMaster> ContractMaster::load_cached(const std::filesystem::path& path) {
  std::optional<MappedFile> file;
  try {
    file.emplace(path);
  } catch (const std::exception&) {
    return nullptr;
  }
  const std::string_view data = file->view();
  if (data.empty()) return nullptr;
  Reader r(data.data(), data.size());
  std::uint32_t schema = 0, count = 0;
  std::string broker;
  std::int32_t built = 0;
  if (!r.bytes(MAGIC, sizeof MAGIC) || !r.raw(schema) || schema != MASTER_SCHEMA || !r.str(broker) || !r.raw(built) ||
      !r.raw(count))
    return nullptr;
  if (count > r.left() / MIN_CONTRACT_BYTES) return nullptr;
  std::vector<Contract> contracts;
  contracts.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    // The contracts outgrow the nearer caches: the one a few places on is fetched for writing.
    if (k + 4 < count) __builtin_prefetch(contracts.data() + k + 4, 1);
    Contract& c = contracts.emplace_back();
    std::uint8_t has_expiry = 0, in_lots = 0;
    std::int32_t exp = 0;
    if (!r.str(c.broker) || !r.str(c.exchange) || !r.str(c.token) || !r.str(c.trading_symbol) || !r.str(c.underlying) ||
        !r.raw(has_expiry) || has_expiry > 1)
      return nullptr;
    if (has_expiry) {
      if (!r.raw(exp)) return nullptr;
      c.expiry = from_days(exp);
      if (!c.expiry->ok()) return nullptr;
    }
    if (!r.raw(c.strike) || !r.str(c.option_type) || !r.raw(c.lot_size) || !r.raw(c.tick_size) || !r.raw(in_lots) ||
        in_lots > 1 || !r.raw(c.freeze_qty) || !r.raw(c.broker_lot_qty))
      return nullptr;
    c.order_qty_in_lots = in_lots == 1;
  }
  if (r.left() != 0) return nullptr;
  const Date built_on = from_days(built);
  if (!built_on.ok()) return nullptr;
  return std::make_shared<const ContractMaster>(std::move(broker), std::move(contracts), built_on);
}

}  // namespace velmora::marketdata
