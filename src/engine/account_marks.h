#pragma once

// What an account carries while the engine cannot see it: its broker positions could not be read for
// two rounds in a row. Kept in the ledger (one row per tool and account) so both tools' screens and
// the shell read the same standing alarm, and it survives a restart until the next good read.

#include <string>
#include <vector>

namespace velmora::engine {

class Ledger;

struct UnreadablePositions {
  std::string account_key;
  std::string app_type;  // the tool whose engine found it
  std::string since;     // India time of the first failed read of the run of failures
  std::string error;     // the last failure, as the broker or the connection gave it
};

// Marks `account_key` unreadable for `app_type` (the first mark keeps its `since`).
void mark_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key,
                               const std::string& since, const std::string& error);
// Takes the mark down after a good read; nothing when none stands.
void clear_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key);
// Every standing mark, one per account (the earliest `since` when both tools marked it), by account key.
std::vector<UnreadablePositions> unreadable_positions(Ledger& ledger);

}  // namespace velmora::engine
