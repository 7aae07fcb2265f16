#include "automation/store.h"

#include "base/log.h"
#include "engine/ledger.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>

namespace velmora::automation {

namespace {

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS automation_rules ("
    "id TEXT PRIMARY KEY, mode TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT, json TEXT NOT NULL)";
constexpr const char* CREATE_INDEX = "CREATE INDEX IF NOT EXISTS ix_rules_status ON automation_rules (status, mode)";
// Rows written before rules had an owner were all the options terminal's.
constexpr const char* ADD_APP_TYPE = "ALTER TABLE automation_rules ADD COLUMN app_type TEXT NOT NULL DEFAULT 'wendrel'";

// The cache only saves parsing; past this many documents it starts afresh.
constexpr std::size_t CACHE_LIMIT = 4 * RULES_READ_LIMIT;

}  // namespace

AutomationStore::AutomationStore(engine::Ledger& ledger, std::string app_type)
    : ledger_(ledger), app_type_(std::move(app_type)) {
  std::lock_guard g(ledger_.write_lock());
  auto& db = ledger_.conn();
  db.exec(CREATE_TABLE);
  db.exec(CREATE_INDEX);
  bool has_app_type = false;
  SQLite::Statement info(db, "PRAGMA table_info(automation_rules)");
  while (info.executeStep())
    if (info.getColumn(1).getString() == "app_type") has_app_type = true;
  if (!has_app_type) db.exec(ADD_APP_TYPE);
}

void AutomationStore::insert(const AutomationRule& rule) {
  std::lock_guard g(ledger_.write_lock());
  SQLite::Statement st(ledger_.conn(),
                       "INSERT INTO automation_rules (id, mode, status, created_at, json, app_type) "
                       "VALUES (?, ?, ?, ?, ?, ?)");
  st.bind(1, rule.id);
  st.bind(2, rule.mode);
  st.bind(3, rule.status);
  st.bind(4, rule.created_at);
  st.bind(5, rule.to_json_text());
  st.bind(6, app_type_);
  st.exec();
}

bool AutomationStore::save(const AutomationRule& rule) {
  std::lock_guard g(ledger_.write_lock());
  SQLite::Statement st(ledger_.conn(),
                       "UPDATE automation_rules SET status = ?, json = ? WHERE id = ? AND app_type = ?");
  st.bind(1, rule.status);
  st.bind(2, rule.to_json_text());
  st.bind(3, rule.id);
  st.bind(4, app_type_);
  return st.exec() > 0;
}

void AutomationStore::delete_rule(const std::string& id) {
  {
    std::lock_guard g(ledger_.write_lock());
    SQLite::Statement st(ledger_.conn(), "DELETE FROM automation_rules WHERE id = ? AND app_type = ?");
    st.bind(1, id);
    st.bind(2, app_type_);
    st.exec();
  }
  std::lock_guard c(cache_mu_);
  cache_.erase(id);
}

AutomationStore::RulePtr AutomationStore::parse_row(const std::string& id, const std::string& text) {
  {
    std::lock_guard c(cache_mu_);
    if (auto it = cache_.find(id); it != cache_.end() && it->second.text == text) return it->second.rule;
  }
  RulePtr rule;
  std::string error;
  try {
    rule = std::make_shared<const AutomationRule>(AutomationRule::from_dict(Json::parse(text)));
  } catch (const std::exception& e) {
    error = e.what();
  }
  {
    std::lock_guard c(cache_mu_);
    // Another thread may have read the same text meanwhile: one entry, one log line.
    if (auto it = cache_.find(id); it != cache_.end() && it->second.text == text) return it->second.rule;
    if (cache_.size() >= CACHE_LIMIT) cache_.clear();
    cache_[id] = Cached{text, rule};
  }
  if (!rule) VL_WARN("engine", "automation: stored rule {} does not read and is skipped: {}", id, error);
  return rule;
}

// The rows are chosen and ordered on the narrow columns first and the documents joined afterwards:
// sorting hundreds of whole documents inside SQLite costs more than the rest of a pass.
std::vector<AutomationStore::RulePtr> AutomationStore::list(const std::optional<std::string>& book,
                                                            const std::vector<std::string>& statuses) {
  std::string inner = "SELECT rowid AS rid, created_at FROM automation_rules WHERE app_type = ?";
  std::vector<std::string> args{app_type_};
  if (book) {
    inner += " AND mode = ?";
    args.push_back(*book);
  }
  if (!statuses.empty()) {
    inner += " AND status IN (";
    for (std::size_t i = 0; i < statuses.size(); ++i) inner += i ? ",?" : "?";
    inner += ")";
    args.insert(args.end(), statuses.begin(), statuses.end());
  }
  inner += " ORDER BY created_at DESC, rowid DESC LIMIT ?";
  SQLite::Statement st(ledger_.conn(), "SELECT s.rid, s.created_at, r.id, r.json FROM (" + inner +
                                           ") AS s JOIN automation_rules AS r ON r.rowid = s.rid");
  int i = 1;
  for (const auto& a : args) st.bind(i++, a);
  st.bind(i, RULES_READ_LIMIT);
  struct Row {
    std::int64_t rowid;
    std::string created_at;
    RulePtr rule;
  };
  std::vector<Row> rows;
  while (st.executeStep()) {
    const std::string id = st.getColumn(2).getString();
    if (auto rule = parse_row(id, st.getColumn(3).getString()))
      rows.push_back({st.getColumn(0).getInt64(), st.getColumn(1).getString(), std::move(rule)});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.created_at != b.created_at ? a.created_at > b.created_at : a.rowid > b.rowid;
  });
  std::vector<RulePtr> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.rule));
  return out;
}

std::vector<AutomationRule> AutomationStore::all(const std::optional<std::string>& book,
                                                 const std::vector<std::string>& statuses) {
  std::vector<AutomationRule> out;
  for (const auto& r : list(book, statuses)) out.push_back(*r);
  return out;
}

std::optional<AutomationRule> AutomationStore::get(const std::string& id) {
  SQLite::Statement st(ledger_.conn(), "SELECT json FROM automation_rules WHERE id = ? AND app_type = ?");
  st.bind(1, id);
  st.bind(2, app_type_);
  if (!st.executeStep()) return std::nullopt;
  auto rule = parse_row(id, st.getColumn(0).getString());
  if (!rule) return std::nullopt;
  return *rule;
}

std::optional<std::string> AutomationStore::status_of(const std::string& id) {
  SQLite::Statement st(ledger_.conn(), "SELECT status FROM automation_rules WHERE id = ? AND app_type = ?");
  st.bind(1, id);
  st.bind(2, app_type_);
  if (!st.executeStep()) return std::nullopt;
  return st.getColumn(0).getString();
}

}  // namespace velmora::automation
