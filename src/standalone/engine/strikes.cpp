#include "standalone/engine/strikes.h"

#include "standalone/engine/clock.h"
#include "standalone/engine/price_table.h"
#include "standalone/engine/process_state.h"
#include "standalone/engine/value.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

namespace velmora::standalone {
using namespace std::chrono_literals;

namespace {

const char* const INDEX_NAMES[] = {"BANKNIFTY", "NIFTY", "FINNIFTY", "MIDCPNIFTY", "SENSEX", "BANKEX"};

std::string integer_text(double v) { return std::to_string(std::llround(v)); }

}  // namespace

StrikeTables::StrikeTables() {
  LadderTable empty_indices;
  for (const char* name : INDEX_NAMES) empty_indices[name] = {};
  auto shared = std::make_shared<const LadderTable>(std::move(empty_indices));
  tables_[GS_RELATIVE] = shared;
  tables_[GS_PRICES] = shared;
  tables_[GS_MCX_STRIKES] = std::make_shared<const LadderTable>();
  tables_[GS_MCX_ATM] = std::make_shared<const LadderTable>();
}

std::shared_ptr<const LadderTable> StrikeTables::get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = tables_.find(key);
  if (it == tables_.end()) return std::make_shared<const LadderTable>();
  return it->second;
}

void StrikeTables::replace(const std::string& key, LadderTable table) {
  auto next = std::make_shared<const LadderTable>(std::move(table));
  std::lock_guard lock(mu_);
  tables_[key] = std::move(next);
}

const std::vector<IndexInfo>& index_table() {
  using D = ProcessData;
  static const std::vector<IndexInfo> table{
      {IndexId::NIFTY, "NIFTY", &D::nft, &D::nf_price, &D::atmN, 50, 30, 29, 0},
      {IndexId::BANKNIFTY, "BANKNIFTY", &D::bnft, &D::bnf_price, &D::atmBN, 100, 30, 29, 0},
      {IndexId::FINNIFTY, "FINNIFTY", &D::fnft, &D::fnnf_price, &D::atmFN, 50, 30, 29, 0},
      {IndexId::MIDCPNIFTY, "MIDCPNIFTY", &D::mdcpnft, &D::mdcpnf_price, &D::atmMN, 25, 50, 10, 0},
      {IndexId::SENSEX, "SENSEX", &D::sensex, &D::sensex_price, &D::atmSE, 100, 30, 29, 10000},
      {IndexId::BANKEX, "BANKEX", &D::bankex, &D::bankex_price, &D::atmBE, 100, 30, 29, 10000},
  };
  return table;
}

const IndexInfo& index_info(IndexId id) {
  for (const IndexInfo& s : index_table()) {
    if (s.id == id) return s;
  }
  throw std::invalid_argument("unknown index");
}

bool usable_price(double price) { return std::isfinite(price) && price > 0; }

Ladder relative_labels() {
  Ladder out;
  out.reserve(61);
  for (int i = 50; i >= 1; --i) out.push_back(std::to_string(i) + " OTM");
  out.push_back("ATM");
  for (int i = 1; i <= 10; ++i) out.push_back(std::to_string(i) + " ITM");
  return out;
}

Ladder index_ladder(IndexId id, const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper) {
  const IndexInfo& info = index_info(id);
  const std::string token = g.read([&](const ProcessData& d) { return d.*info.token; });
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto quote = token.empty() ? std::nullopt : last_ltp.get(token);
    if (!quote) {
      if (!sleeper.sleep_for(500ms)) return {};
      continue;
    }
    if (usable_price(quote->price)) {
      g.write([&](ProcessData& d) { d.*info.spot = Spot{true, quote->price, quote->stale}; });
    }
    if (usable_price(quote->price) && quote->price > info.min_price) {
      const double atm = round_to_step(quote->price, info.step);
      g.write([&](ProcessData& d) { d.*info.atm = integer_text(atm); });
      Ladder out;
      out.reserve(static_cast<std::size_t>(info.below + info.above + 1));
      for (int k = -info.below; k <= info.above; ++k) out.push_back(integer_text(atm + k * info.step));
      return out;
    }
    if (!sleeper.sleep_for(500ms) || !sleeper.sleep_for(500ms)) return {};
  }
  return {};
}

Ladder getNiftySPs(const PriceTable& p, ProcessState& g, Sleeper& s) { return index_ladder(IndexId::NIFTY, p, g, s); }
Ladder getBankNiftySPs(const PriceTable& p, ProcessState& g, Sleeper& s) {
  return index_ladder(IndexId::BANKNIFTY, p, g, s);
}
Ladder getFinNiftySPs(const PriceTable& p, ProcessState& g, Sleeper& s) {
  return index_ladder(IndexId::FINNIFTY, p, g, s);
}
Ladder getMidCapNiftySPs(const PriceTable& p, ProcessState& g, Sleeper& s) {
  return index_ladder(IndexId::MIDCPNIFTY, p, g, s);
}
Ladder getSensexSPs(const PriceTable& p, ProcessState& g, Sleeper& s) { return index_ladder(IndexId::SENSEX, p, g, s); }
Ladder getBankexSPs(const PriceTable& p, ProcessState& g, Sleeper& s) { return index_ladder(IndexId::BANKEX, p, g, s); }

Ladder getMCXSPs(const std::string& commodity, const PriceTable& last_ltp, const ProcessState& g, Sleeper& sleeper) {
  std::string token;
  double step = 0;
  const bool known = g.read([&](const ProcessData& d) {
    for (const auto& [name, tok] : d.MCXIndices) {
      if (name == commodity) token = tok;
    }
    auto it = d.MCX_Range.find(commodity);
    if (it == d.MCX_Range.end()) return false;
    step = it->second;
    return !token.empty();
  });
  if (!known || !usable_price(step)) return {};
  std::optional<Quote> quote;
  for (int attempt = 0; attempt < 2 && !quote; ++attempt) {
    quote = last_ltp.get(token);
    if (!quote && !sleeper.sleep_for(500ms)) return {};
  }
  if (!quote || !usable_price(quote->price)) return {};
  const double atm = round_to_step(quote->price, step);
  Ladder out;
  if (commodity == "ZINC") {
    for (int k = -10; k <= 9; ++k) out.push_back(as_held(atm + k * step));
    return out;
  }
  // Rungs from zero up to just below twice the ATM; the window of thirty below, the ATM and
  // twenty-nine above, cut at either end.
  const long long atm_rung = std::llround(atm / step);
  const long long last_rung = static_cast<long long>(std::ceil(2 * atm / step)) - 1;
  const long long first = std::max(0LL, atm_rung - 30);
  const long long last = std::min(last_rung, atm_rung + 29);
  for (long long k = first; k <= last; ++k) out.push_back(integer_text(static_cast<double>(k) * step));
  return out;
}

void dl_atms(StrikeTables& gstrike) {
  LadderTable t;
  for (const char* name : INDEX_NAMES) t[name] = relative_labels();
  gstrike.replace(GS_RELATIVE, std::move(t));
}

void dl_strikes(StrikeTables& gstrike, const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper) {
  static const IndexId ORDER[] = {IndexId::BANKNIFTY, IndexId::NIFTY,  IndexId::FINNIFTY,
                                  IndexId::MIDCPNIFTY, IndexId::SENSEX, IndexId::BANKEX};
  LadderTable prices;
  for (IndexId id : ORDER) {
    prices[index_info(id).name] = index_ladder(id, last_ltp, g, sleeper);
    if (sleeper.interrupted()) return;
  }
  gstrike.replace(GS_PRICES, std::move(prices));
  const auto commodities = g.read([](const ProcessData& d) { return d.MCXIndices; });
  LadderTable strikes, labels;
  for (const auto& entry : commodities) {
    strikes[entry.first] = getMCXSPs(entry.first, last_ltp, g, sleeper);
    labels[entry.first] = relative_labels();
    if (sleeper.interrupted()) return;
  }
  gstrike.replace(GS_MCX_STRIKES, std::move(strikes));
  gstrike.replace(GS_MCX_ATM, std::move(labels));
}

}  // namespace velmora::standalone
