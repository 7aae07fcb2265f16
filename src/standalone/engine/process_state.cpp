#include "standalone/engine/process_state.h"

#include "standalone/engine/tables.h"

namespace velmora::standalone {

const Spot* ProcessData::spot_by_key(const std::string& key) const {
  return const_cast<ProcessData*>(this)->spot_by_key(key);
}

Spot* ProcessData::spot_by_key(const std::string& key) {
  if (key == "nf_price") return &nf_price;
  if (key == "bnf_price") return &bnf_price;
  if (key == "fnnf_price") return &fnnf_price;
  if (key == "mdcpnf_price") return &mdcpnf_price;
  if (key == "sensex_price") return &sensex_price;
  if (key == "bankex_price") return &bankex_price;
  static constexpr std::string_view SUFFIX = "_price";
  if (key.size() > SUFFIX.size() && key.ends_with(SUFFIX)) {
    auto it = mcx_price.find(key.substr(0, key.size() - SUFFIX.size()));
    if (it != mcx_price.end()) return &it->second;
  }
  return nullptr;
}

ProcessState::ProcessState() {
  d_.lotsize = initial_lotsize();
  d_.atm_sym = initial_atm_sym();
  d_.mcx_multiplier = initial_mcx_multiplier();
}

}  // namespace velmora::standalone
