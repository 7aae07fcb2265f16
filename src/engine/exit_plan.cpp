// The exit plan's table and the intent that carries it on the leg.

#include "engine/exit_plan.h"

#include "engine/leg_orders.h"
#include "engine/runtime_engine_impl.h"

#include <algorithm>

namespace velmora::engine {

namespace {

using S = PlanSend;
using E = PlanEnd;

// kind x what happened -> what the step sends, and when the intent ends. A row's send never goes
// beyond what the leg holds beside its exits at work, and waits while an exit's answer has not come.
// clang-format off
constexpr std::array<std::array<PlanRow, HAPPENINGS>, EXIT_KINDS> PLAN = {{
  //                     sent                    chunk held                    refused                      cancelled at broker          not placed            found late              entry grew              restart
  /* trader_exit     */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::nothing, E::raised},     {S::ask, E::raised},  {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* part_exit       */ {{{S::nothing, E::done},  {S::owed_at_retry, E::done},  {S::nothing, E::raised},     {S::nothing, E::raised},     {S::ask, E::raised},  {S::nothing, E::done},  {S::nothing, E::done},  {S::owed, E::done}}},
  /* exit_all        */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::nothing, E::raised},     {S::ask, E::raised},  {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* kill_switch     */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::rest_at_retry, E::out},  {S::rest, E::out},    {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* square_off_time */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::rest_at_retry, E::out},  {S::rest_at_retry, E::out},  {S::rest, E::out},    {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* stop            */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::rest_at_retry, E::out},  {S::rest, E::out},    {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* target          */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::rest_at_retry, E::out},  {S::rest, E::out},    {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
  /* book_rule       */ {{{S::rest, E::out},      {S::rest_at_retry, E::out},   {S::nothing, E::raised},     {S::rest_at_retry, E::out},  {S::rest, E::out},    {S::rest, E::out},      {S::rest, E::out},      {S::rest, E::out}}},
}};
// clang-format on

// How firmly a kind holds the leg: a press of a weaker kind leaves a stronger intent's reason standing.
int strength(ExitKind k) {
  switch (k) {
    case ExitKind::part_exit:
      return 0;
    case ExitKind::trader_exit:
    case ExitKind::exit_all:
      return 1;
    case ExitKind::square_off_time:
      return 3;
    default:
      return 2;
  }
}

std::int64_t ms_of(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}
TimePoint from_ms(const Json& v) {
  return TimePoint(std::chrono::milliseconds(static_cast<std::int64_t>(json_number(v, 0.0))));
}

}  // namespace

ExitKind exit_kind(std::string_view reason, bool part) {
  if (part || reason == "HALF_EXIT" || reason == "PARTIAL_EXIT") return ExitKind::part_exit;
  if (reason == "MANUAL_EXIT" || reason == "ROLL" || reason == "FLIP_SIDE" || reason == "FLIP_OPTION")
    return ExitKind::trader_exit;
  if (reason == "EXIT_ALL") return ExitKind::exit_all;
  if (reason == "KILL_SWITCH") return ExitKind::kill_switch;
  if (reason == "AUTO_EXIT_TIME") return ExitKind::square_off_time;
  if (reason.rfind("GLOBAL_", 0) == 0) return ExitKind::book_rule;
  if (reason == "TARGET_HIT" || reason == "TERMINAL_TARGET_HIT" || reason == "LOCK_TRAIL_HIT") return ExitKind::target;
  // Every other reason is a stop of the engine's own (a crossed or parked stop, a leg found closing).
  return ExitKind::stop;
}

std::string_view kind_name(ExitKind k) {
  static constexpr std::array<std::string_view, EXIT_KINDS> names = {
      "trader's Exit", "part exit", "Exit All", "kill switch", "square-off time", "stop", "target", "book rule"};
  return names[static_cast<std::size_t>(k)];
}

bool asks_over_doubt(ExitKind k) {
  return k == ExitKind::trader_exit || k == ExitKind::part_exit || k == ExitKind::exit_all;
}

bool rule_sends_again(ExitKind k) {
  return k == ExitKind::stop || k == ExitKind::target || k == ExitKind::square_off_time;
}

bool squares_off(ExitKind k) {
  return k == ExitKind::exit_all || k == ExitKind::kill_switch || k == ExitKind::square_off_time;
}

std::string_view happened_name(Happened h) {
  static constexpr std::array<std::string_view, HAPPENINGS> names = {
      "sent", "chunk held", "refused", "cancelled at the broker", "not placed", "found late", "entry grew", "restart"};
  return names[static_cast<std::size_t>(h)];
}

PlanRow plan_row(ExitKind k, Happened h) { return PLAN[static_cast<std::size_t>(k)][static_cast<std::size_t>(h)]; }

ExitIntent ExitIntent::pressed(const std::string& why, std::int64_t filled, std::int64_t holding, std::int64_t part,
                               const std::string& when, const std::set<std::string>& at_work) const {
  ExitIntent was = *this;
  const bool fresh = reason.empty();
  // A part asked while the whole leg is being exited changes nothing: the whole exit covers it.
  if (!fresh && !partial && part > 0) return was;
  // A whole exit over a part keeps of the part's chunks only those still at work (they stand for part
  // of the leg beside it): what became of the others (refused, cancelled, held by the rate limit and
  // never sent) is not what becomes of it.
  if (!fresh && partial && part == 0)
    std::erase_if(was.chunks, [&](const ExitChunk& c) { return c.retry_at || !at_work.count(c.order_id); });
  const ExitKind now = exit_kind(why, part > 0);
  const bool keeps_reason = !fresh && !partial && strength(kind()) > strength(now);
  if (!keeps_reason) {
    if (was.at.empty() || was.reason != why) was.at = when;
    was.reason = why;
  }
  was.entry_filled = filled;
  was.held = holding;
  was.partial = part > 0;
  was.quantity = part;
  was.exit_sent = false;
  // The square-off time's next look stands over any other press until that day ends.
  if (was.day.empty()) was.retry_at.reset();
  return was;
}

std::int64_t ExitIntent::owed() const {
  std::int64_t n = exit_sent ? 0 : quantity;
  for (const auto& c : chunks)
    if (c.retry_at) n += c.quantity;
  return n;
}

std::int64_t ExitIntent::held_due(TimePoint now) const {
  std::int64_t n = 0;
  for (const auto& c : chunks)
    if (c.retry_at && *c.retry_at <= now) n += c.quantity;
  return n;
}

std::optional<TimePoint> ExitIntent::next_retry() const {
  std::optional<TimePoint> at;
  for (const auto& c : chunks)
    if (c.retry_at && (!at || *c.retry_at < *at)) at = c.retry_at;
  return at;
}

Json ExitIntent::to_json() const {
  Json j = Json::object();
  j["reason"] = reason;
  j["entryFilled"] = entry_filled;
  j["held"] = held;
  if (partial) {
    j["partial"] = true;
    j["quantity"] = quantity;
  }
  j["exitSent"] = exit_sent;
  if (retry_at) j["retryAtMs"] = ms_of(*retry_at);
  if (!chunks.empty()) {
    Json list = Json::array();
    for (const auto& c : chunks) {
      Json one = Json{{"orderId", c.order_id}, {"quantity", c.quantity}};
      if (c.retry_at) one["retryAtMs"] = ms_of(*c.retry_at);
      list.push_back(std::move(one));
    }
    j["chunks"] = std::move(list);
  }
  if (!day.empty()) {
    j["day"] = day;
    j["refusals"] = refusals;
  }
  if (cancels > 0) j["cancelsInRow"] = cancels;
  j["at"] = at;
  return j;
}

std::optional<ExitIntent> ExitIntent::from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  ExitIntent i;
  i.reason = json_text(j.value("reason", Json()));
  i.entry_filled = static_cast<std::int64_t>(json_number(j.value("entryFilled", Json()), 0.0));
  i.held = static_cast<std::int64_t>(json_number(j.value("held", Json()), 0.0));
  i.partial = json_truthy(j.value("partial", Json()));
  i.quantity = static_cast<std::int64_t>(json_number(j.value("quantity", Json()), 0.0));
  i.exit_sent = json_truthy(j.value("exitSent", Json()));
  if (const auto it = j.find("retryAtMs"); it != j.end() && it->is_number()) i.retry_at = from_ms(*it);
  if (const auto it = j.find("chunks"); it != j.end() && it->is_array())
    for (const auto& c : *it) {
      if (!c.is_object()) continue;
      ExitChunk chunk;
      chunk.order_id = json_text(c.value("orderId", Json()));
      chunk.quantity = static_cast<std::int64_t>(json_number(c.value("quantity", Json()), 0.0));
      if (const auto r = c.find("retryAtMs"); r != c.end() && r->is_number()) chunk.retry_at = from_ms(*r);
      i.chunks.push_back(std::move(chunk));
    }
  i.day = json_text(j.value("day", Json()));
  i.refusals = static_cast<std::size_t>(json_number(j.value("refusals", Json()), 0.0));
  i.cancels = static_cast<std::size_t>(json_number(j.value("cancelsInRow", Json()), 0.0));
  i.at = json_text(j.value("at", Json()));
  return i;
}

Happened what_happened(const ExitIntent& intent, const std::vector<TradeOrder>& orders, std::int64_t filled) {
  // The intent's own exits; an older run's intent names none, and its leg's last exit stands for it.
  std::vector<const TradeOrder*> mine;
  for (const auto& c : intent.chunks)
    for (const auto& o : orders)
      if (o.id == c.order_id) mine.push_back(&o);
  if (intent.chunks.empty() && intent.exit_sent)
    for (auto it = orders.rbegin(); it != orders.rend(); ++it)
      if (is_exit_order(*it)) {
        mine.push_back(&*it);
        break;
      }
  bool lost = false, refused = false, cancelled = false, held = false, late = false;
  for (const TradeOrder* o : mine) {
    if (o->is_live_working()) {
      late |= json_truthy(o->raw.value(LANDED_LATE_MARK, Json()));
      continue;
    }
    late |= json_truthy(o->raw.value(LANDED_LATE_MARK, Json()));
    if (json_truthy(o->raw.value(NOT_PLACED_VERDICT_KEY, Json()))) {
      lost = true;
    } else if (held_by_throttle(*o)) {
      held = true;
    } else if (o->status == "rejected") {
      refused = true;
    } else if (o->status == "cancelled" && json_truthy(o->raw.value(CANCELLED_AT_BROKER_KEY, Json()))) {
      cancelled = true;
    }
  }
  for (const auto& c : intent.chunks) held |= c.retry_at.has_value();
  // The worst first: a lost exit is judged before anything is sent again.
  if (lost) return Happened::not_placed;
  if (refused) return Happened::refused;
  if (cancelled) return Happened::cancelled_at_broker;
  if (held) return Happened::chunk_held;
  if (filled > intent.entry_filled) return Happened::entry_grew;
  if (late) return Happened::found_late;
  if (!intent.exit_sent) return Happened::restart;
  return Happened::sent;
}

}  // namespace velmora::engine
