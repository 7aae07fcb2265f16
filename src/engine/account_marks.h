#pragma once

// What an account carries while the engine cannot see it: its broker positions could not be read for
// two rounds in a row. Kept in the ledger (one row per tool and account) so both tools' screens and
// the shell read the same standing alarm, and it survives a restart until the next good read.

#include <cstdint>
#include <map>
#include <optional>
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

// Marks `account_key` unreadable for `app_type` (the first mark keeps its `since`); true when no mark of
// the tool stood.
bool mark_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key,
                               const std::string& since, const std::string& error);
// Takes the mark down after a good read; nothing when none stands.
void clear_positions_unreadable(Ledger& ledger, const std::string& app_type, const std::string& account_key);
// Takes down every tool's mark of the account (a good read by any tool shows it readable); true when
// one stood.
bool clear_positions_unreadable_everywhere(Ledger& ledger, const std::string& account_key);
// When a tool last read the account's positions after one had been marked unreadable (epoch ms): while
// it is recent, another tool whose own reads fail does not mark the account.
std::optional<std::int64_t> positions_read_stamp(Ledger& ledger, const std::string& account_key);
void stamp_positions_read(Ledger& ledger, const std::string& account_key, std::int64_t epoch_ms);
// A tool's engine runs its positions rounds: the last time it said so (epoch ms), by tool.
void mark_tool_alive(Ledger& ledger, const std::string& app_type, std::int64_t epoch_ms);
std::map<std::string, std::int64_t> tools_alive(Ledger& ledger);
// Every standing mark, one per account (the earliest `since` when both tools marked it), by account key.
std::vector<UnreadablePositions> unreadable_positions(Ledger& ledger);

}  // namespace velmora::engine
