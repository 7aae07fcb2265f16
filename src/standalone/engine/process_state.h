#pragma once

// The process state `g`: one typed field per key, shared by every window and thread of the
// standalone scalper under one mutex. Nothing is called out while it is held. The spots a
// monitor watches are also published after every write, for reads that take no lock.

#include "standalone/engine/trade_record.h"
#include "standalone/engine/value.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velmora::standalone {

// A price the main loop or a ladder took from the price table; `has` is false while there is none.
struct Spot {
  bool has = false;
  double price = NaN;
  bool stale = false;
};

// The armed global MTM exit.
struct GlobalExit {
  double profit = NaN;
  double loss = NaN;  // a negative number
  double x = NaN;
  double y = NaN;  // stored as a negative number
  double tr_trail = NaN;
};

// The armed underlying-level exit.
struct UnderExit {
  double profit = NaN;
  double loss = NaN;
  std::string symbol;  // the key of the underlying's price, e.g. bnf_price
  std::string ROOT;
};

struct ProcessData {
  // Feed tokens of the index spots (set at broker login).
  std::string nft, bnft, fnft, mdcpnft, sensex, bankex;
  // Spot prices and ATM strike texts of the indices.
  Spot nf_price, bnf_price, fnnf_price, mdcpnf_price, sensex_price, bankex_price;
  std::string atmN, atmBN, atmFN, atmMN, atmSE, atmBE;
  // Per MCX commodity: its ATM text (the key named after it) and its price (name + "_price").
  std::map<std::string, std::string> mcx_atm;
  std::map<std::string, Spot> mcx_price;
  std::vector<std::pair<std::string, std::string>> MCXIndices;  // commodity -> futures token, in order
  std::map<std::string, double> MCX_Range;
  std::map<std::string, double> ArC;
  std::map<std::string, std::vector<std::string>> STK;
  // Underlying -> the expiry its options are taken from (the Settings page changes it).
  std::map<std::string, std::string> current_expiry;
  bool change_ltp = false;
  int open_order = 0;
  double total_pnl = 0;
  std::optional<double> currentSum;  // none until the first pass
  std::optional<double> finSum;
  std::optional<GlobalExit> glob_exit;
  std::optional<UnderExit> under_exit;
  std::optional<LockTrail> trail_exit;
  bool Gdo = false, Udo = false, Tdo = false, ExitFailDo = false;
  std::string Gmsg, Umsg, Tmsg, ExitFailMsg;
  int refresh = 0;
  std::string connec = "🔴 Live Feed";
  std::string pingstatus = "🔴 Internet";
  std::map<std::string, std::vector<std::string>> quick_en{
      {"ce_buy", {}}, {"ce_sell", {}}, {"pe_buy", {}}, {"pe_sell", {}}};
  // Ids filed in a bucket whose entry's worker has not yet ended that slice: an E waits for their
  // record however long the entry takes to be sized and sent.
  std::set<std::string> entering;
  std::string QTY = "1";
  std::string CAP = "1000";
  std::string CurSeg;
  int OldLen = 0;
  std::string searcht, searchttoken, stk, CEX, PEX, ce_tok, pe_tok, ce_stkz, pe_stkz;
  std::string atm_setting = "Strike Prices";
  std::string segment_setting = "Index Options";
  std::string terminal_setting = "SL";
  std::optional<std::string> f_id;
  std::string Folder;
  bool Login = false;
  bool dff_restore_done = false;

  // Reference tables that the broker login replaces.
  LotTable lotsize;
  std::map<std::string, std::string> atm_sym;
  std::map<std::string, double> mcx_multiplier;

  // The price held under a key such as "bnf_price" or "GOLD_price"; null for an unknown key.
  const Spot* spot_by_key(const std::string& key) const;
  Spot* spot_by_key(const std::string& key);
};

class ProcessState {
 public:
  ProcessState();
  ProcessState(const ProcessState&) = delete;
  ProcessState& operator=(const ProcessState&) = delete;

  template <class F>
  decltype(auto) read(F&& f) const {
    std::lock_guard lock(mu_);
    return f(static_cast<const ProcessData&>(d_));
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::lock_guard lock(mu_);
    // Published even when `f` throws part-way: the copy never lags the state it mirrors.
    struct Publish {
      ProcessState* self;
      ~Publish() { self->publish_spots(); }
    } publish{this};
    return f(d_);
  }

  // A spot's published copy, kept from now on after every write; `key` as `spot_by_key` takes it.
  class SpotSlot;
  const SpotSlot& spot_slot(const std::string& key);
  // The spot as the last write left it, without g's mutex; none while `spot_by_key` knows no
  // such key.
  static std::optional<Spot> spot(const SpotSlot& slot);

 private:
  void publish_spots();

  mutable std::mutex mu_;
  ProcessData d_;
  std::deque<SpotSlot> slots_;  // grows under `mu_`; a slot never moves
};

class ProcessState::SpotSlot {
 public:
  explicit SpotSlot(std::string key) : key_(std::move(key)) {}

 private:
  friend class ProcessState;
  const std::string key_;
  std::atomic<std::uint32_t> seq_{0};  // odd while a write is under way; writes hold g's mutex
  std::atomic<bool> known_{false}, has_{false}, stale_{false};
  std::atomic<double> price_{NaN};
};

}  // namespace velmora::standalone
