#pragma once

// The position differences standing on the account: every tool's live legs whose broker position
// the engine found to differ from the legs here and has not seen agree since (its mark on the leg),
// however many legs the book holds. The account's position is one, whichever tool's leg it came
// from: both tools' screens and the shell read it here.

#include "engine/model.h"

#include <vector>

namespace velmora::engine {
class Ledger;
}

namespace velmora::runtime {

// The engine's mark on a leg whose position differs, until a check agrees.
bool position_differs(const engine::Trade& leg);
// Throws what the ledger's read throws; a leg that does not read is skipped (logged).
std::vector<engine::Trade> position_differences(engine::Ledger& ledger);

}  // namespace velmora::runtime
