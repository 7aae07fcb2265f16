#pragma once

// The automation rules of one tool in the ledger's database: one row per rule, its JSON document
// beside the columns the reads filter on. Rows belong to the tool that made them (`app_type`);
// every read and write here is narrowed to this store's tool.
//
// Any thread may call anything: each thread works through its own ledger connection, writes hold
// the ledger's write lock, and the parsed-document cache has its own lock (a leaf).

#include "automation/rules.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::engine {
class Ledger;
}

namespace velmora::automation {

inline constexpr int RULES_READ_LIMIT = 500;
inline constexpr const char* DEFAULT_RULE_APP_TYPE = "wendrel";

class AutomationStore {
 public:
  using RulePtr = std::shared_ptr<const AutomationRule>;

  // Creates the table and its index when missing, and adds the tool column to an older table.
  AutomationStore(engine::Ledger& ledger, std::string app_type = DEFAULT_RULE_APP_TYPE);

  const std::string& app_type() const { return app_type_; }

  // Inserts a new rule's row (book and creation time are written only here).
  void insert(const AutomationRule& rule);
  // Updates the status and document of an existing row only: a rule deleted meanwhile stays
  // deleted. False when there was no row.
  bool save(const AutomationRule& rule);
  // Newest creation first, at most RULES_READ_LIMIT; no book means every book, no statuses every
  // status. A row that does not read is logged once and skipped; it stays in the table.
  std::vector<AutomationRule> all(const std::optional<std::string>& book = std::nullopt,
                                  const std::vector<std::string>& statuses = {});
  // The same rules, shared and unchanged since their last read: a pass over hundreds of rules
  // parses only the documents that changed.
  std::vector<RulePtr> list(const std::optional<std::string>& book, const std::vector<std::string>& statuses);
  std::optional<AutomationRule> get(const std::string& id);
  // The stored status of a rule of this tool; none when there is no such row.
  std::optional<std::string> status_of(const std::string& id);
  // Removes the row; an unknown id is no error.
  void delete_rule(const std::string& id);

 private:
  struct Cached {
    std::string text;
    RulePtr rule;  // none: the text does not read (already logged)
  };
  RulePtr parse_row(const std::string& id, const std::string& text);

  engine::Ledger& ledger_;
  const std::string app_type_;
  std::mutex cache_mu_;
  std::unordered_map<std::string, Cached> cache_;
};

}  // namespace velmora::automation
