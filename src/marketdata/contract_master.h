#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marketdata/contract.h"

namespace velmora::marketdata {

// Version of the daily cache document; raising it rebuilds every cache on first use.
inline constexpr int MASTER_SCHEMA = 4;

// One broker's contracts for one trading day. Built once and never changed afterwards, so one
// instance is shared by every thread without locking. Pointers it returns live as long as it does.
class ContractMaster {
 public:
  ContractMaster(std::string broker, std::vector<Contract> contracts, std::optional<Date> built_on = std::nullopt);

  const std::string& broker() const { return broker_; }
  const Date& built_on() const { return built_on_; }
  // Every contract in key-index order (first insertion of each key).
  const std::vector<Contract>& contracts() const { return contracts_; }
  std::size_t size() const { return contracts_.size(); }

  const Contract* by_key(std::string_view exchange, std::string_view token) const;
  // The first contract in key-index order with this token; a scan.
  const Contract* by_token(std::string_view token) const;
  std::vector<std::string> underlyings() const;
  ExpiryList expiries(std::string_view underlying, std::optional<Date> today = std::nullopt) const;
  std::vector<double> ladder(std::string_view underlying, const Date& expiry) const;
  const Contract* contract(std::string_view underlying, const std::optional<Date>& expiry, double strike,
                           std::string_view option_type) const;
  const Contract* future(std::string_view underlying, std::optional<Date> expiry = std::nullopt,
                         std::optional<Date> today = std::nullopt) const;
  const Contract* equity(std::string_view name, std::string_view exchange = {}) const;
  std::vector<std::string> equities(std::string_view exchange = {}) const;
  std::vector<const Contract*> search_equities(std::string_view text, std::size_t limit = 25) const;
  std::vector<Date> future_expiries(std::string_view underlying, std::optional<Date> today = std::nullopt) const;
  double strike_step(std::string_view underlying, const Date& expiry) const;
  std::int64_t lot_size(std::string_view underlying, std::optional<Date> expiry = std::nullopt) const;
  const Contract* reference(std::string_view underlying, std::optional<Date> today = std::nullopt) const;

  // The daily cache file. `save` writes a temporary file beside `path` and renames it; it throws
  // on failure. `load_cached` gives none for a missing, unreadable, malformed or other-schema file.
  void save(const std::filesystem::path& path) const;
  static std::shared_ptr<const ContractMaster> load_cached(const std::filesystem::path& path);

 private:
  // CE at [0], PE at [1]; -1 when absent.
  using Sides = std::array<std::int32_t, 2>;
  struct StrikeRow {
    std::int64_t key;  // strike in 1/10000 rupee
    Sides sides;
  };
  // One expiry of one underlying's options: rows [begin, end) of strikes_, ascending strikes.
  struct ExpiryRange {
    Date expiry;
    std::uint32_t begin, end;
  };
  // One underlying's options: entries [begin, end) of expiry_ranges_, ascending expiries.
  struct Chain {
    std::uint32_t begin, end;
  };
  struct ExchangeEquities {
    std::string exchange;                // upper case
    std::vector<std::uint32_t> by_name;  // first contract of each name, by name
  };

  void index_keys();
  bool index_contracts(bool keys);
  const Chain* chain_of(std::string_view underlying) const;
  const ExpiryRange* expiry_of(const Chain& chain, const Date& expiry) const;
  const StrikeRow* strike_of(const ExpiryRange& range, std::int64_t key) const;
  const Contract* equity_in(const std::vector<std::uint32_t>& by_name, std::string_view name) const;
  std::int64_t first_lot(const ExpiryRange& range) const;

  std::string broker_;
  Date built_on_;
  std::vector<Contract> contracts_;
  // Open addressing over "exchange|token": contract index + 1 and a byte of the key's hash (see
  // SlotCode), 0 for an empty slot.
  std::vector<std::uint32_t> key_slots_;
  std::vector<StrikeRow> strikes_;
  std::vector<ExpiryRange> expiry_ranges_;
  std::unordered_map<std::string, Chain> chains_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> futures_;
  std::vector<std::uint32_t> equities_;  // first contract of each name, by name
  std::vector<ExchangeEquities> equities_by_exchange_;
  std::vector<Contract> spots_;  // reference contracts of the broker's spot indices
};

// Strike as the indexes compare it: rounded to 1/10000 rupee.
std::int64_t strike_key(double strike);

}  // namespace velmora::marketdata
