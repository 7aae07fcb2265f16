#include "runtime/position_differences.h"

#include "base/log.h"
#include "engine/ledger.h"

#include <string_view>

namespace velmora::runtime {

namespace {
// The mark as the ledger's document of a leg writes it.
constexpr std::string_view DIFFERENCE_MARK = R"("position_check":"found")";
}  // namespace

bool position_differs(const engine::Trade& leg) {
  if (!leg.raw.is_object()) return false;
  const auto it = leg.raw.find("position_check");
  return it != leg.raw.end() && it->is_string() && it->get<std::string>() == "found";
}

std::vector<engine::Trade> position_differences(engine::Ledger& ledger) {
  engine::Ledger::TradeQuery q;
  q.mode = "live";
  q.limit = -1;  // every one
  std::vector<engine::Trade> out;
  for (const auto& doc : ledger.trade_documents(q)) {
    // Only a document naming the mark is read whole: the book may hold years of legs.
    if (doc.json.find(DIFFERENCE_MARK) == std::string::npos) continue;
    try {
      auto leg = engine::Trade::from_dict(engine::Json::parse(doc.json));
      if (position_differs(leg)) out.push_back(std::move(leg));
    } catch (const std::exception& e) {
      VL_WARN("app", "position differences: leg {} does not read: {}", doc.id, e.what());
    }
  }
  return out;
}

}  // namespace velmora::runtime
