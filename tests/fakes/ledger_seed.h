#pragma once

// Lets tests and benchmarks write legs and orders straight into a ledger, as the engine does: to
// seed a day, or to set a row up the way a fault left it. Outside the engine only this header
// forms the ledger's write key, and no program's target has tests/ on its include path.

#include "engine/ledger.h"

namespace velmora::engine {

struct LedgerSeed {
  static LedgerWriteKey key() { return {}; }
};

}  // namespace velmora::engine

inline velmora::engine::LedgerWriteKey seed_key() { return velmora::engine::LedgerSeed::key(); }
