#pragma once

// Strike ladders (`GSTRIKE`): strike texts centred on the ATM of each index and MCX commodity, and
// the fixed list of relative labels. Tables are replaced whole, so a reader sees one before or
// after a replacement, never half of one.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::standalone {

class PriceTable;
class ProcessState;
class Sleeper;
struct ProcessData;
struct Spot;

using Ladder = std::vector<std::string>;
using LadderTable = std::map<std::string, Ladder>;

inline constexpr const char* GS_RELATIVE = "ATM/OTM/ITM";
inline constexpr const char* GS_PRICES = "Strike Prices";
inline constexpr const char* GS_MCX_STRIKES = "MCX_Strikes";
inline constexpr const char* GS_MCX_ATM = "MCX_ATM";

class StrikeTables {
 public:
  StrikeTables();
  // One of the four tables above; an empty table for any other key.
  std::shared_ptr<const LadderTable> get(const std::string& key) const;
  void replace(const std::string& key, LadderTable table);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const LadderTable>> tables_;
};

enum class IndexId { NIFTY, BANKNIFTY, FINNIFTY, MIDCPNIFTY, SENSEX, BANKEX };

struct IndexInfo {
  IndexId id;
  const char* name;
  std::string ProcessData::*token;
  Spot ProcessData::*spot;
  std::string ProcessData::*atm;
  double step;
  int below;  // rungs below the ATM
  int above;  // rungs above it
  double min_price;  // a price at or below it gives no ladder
};

// The six indices in the main loop's order: NIFTY, BANKNIFTY, FINNIFTY, MIDCPNIFTY, SENSEX, BANKEX.
const std::vector<IndexInfo>& index_table();
const IndexInfo& index_info(IndexId id);
// A price a ladder or an exit may use: finite and above zero.
bool usable_price(double price);

// "50 OTM" ... "1 OTM", "ATM", "1 ITM" ... "10 ITM".
Ladder relative_labels();

// The index's ladder, storing its spot and ATM in `g`; empty when no usable price came in two tries.
Ladder index_ladder(IndexId id, const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getNiftySPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getBankNiftySPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getFinNiftySPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getMidCapNiftySPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getSensexSPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
Ladder getBankexSPs(const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);
// The commodity's ladder; empty without a usable price or when it is missing from MCXIndices or
// MCX_Range.
Ladder getMCXSPs(const std::string& commodity, const PriceTable& last_ltp, const ProcessState& g, Sleeper& sleeper);

// The relative labels of the six indices into GSTRIKE.
void dl_atms(StrikeTables& gstrike);
// The six index ladders (one replacement once all are built), then the MCX ladders and labels.
void dl_strikes(StrikeTables& gstrike, const PriceTable& last_ltp, ProcessState& g, Sleeper& sleeper);

}  // namespace velmora::standalone
