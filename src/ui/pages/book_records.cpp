#include "ui/pages/book_records.h"

#include "engine/json.h"
#include "engine/ledger_commits.h"
#include "engine/model.h"
#include "ui/screen.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::ui {

namespace dom = simdjson::dom;

namespace {

std::string expiry_of(const engine::Trade& t) {
  if (!t.raw.is_object()) return {};
  const auto it = t.raw.find("expiry");
  if (it == t.raw.end() || !it->is_string()) return {};
  return it->get<std::string>().substr(0, 10);
}

// The leg's marks its exit is read from.
constexpr std::array<std::string_view, 3> EXIT_MARKS = {engine::EXIT_REFUSED_KEY, engine::HEDGE_KEPT_KEY,
                                                        engine::EXIT_INTENT_KEY};

std::string exit_marks_of(const engine::Trade& t) {
  if (!t.raw.is_object()) return {};
  engine::Json marks = engine::Json::object();
  for (const auto key : EXIT_MARKS)
    if (const auto it = t.raw.find(std::string(key)); it != t.raw.end() && it->is_object()) marks[std::string(key)] = *it;
  return marks.empty() ? std::string() : marks.dump();
}

// ---- the straight read ----
//
// Each member the engine's read looks at, with the one kind of value taken here as it is written;
// a value of any other kind (even one the engine would accept, such as 150.0 for a quantity), a
// missing required member or a member met twice (the engine's parse keeps the last one) hands the
// document to the whole parse. simdjson refuses every text the engine's parser refuses (and a few
// it accepts, which then go the whole way too).

enum class Kind { text, opt_text, integer, number, opt_number, flag, map };

struct Member {
  std::string_view key;
  Kind kind;
  bool required;
};

template <std::size_t N>
class Members {
 public:
  explicit constexpr Members(const std::array<Member, N>& list) : list_(list) {}
  const Member& operator[](std::size_t i) const { return list_[i]; }
  // The member's place in the list; the writer's order is tried first.
  int find(std::string_view key, std::size_t expected) const {
    if (expected < N && list_[expected].key == key) return static_cast<int>(expected);
    for (std::size_t i = 0; i < N; ++i)
      if (list_[i].key == key) return static_cast<int>(i);
    return -1;
  }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<Member, N> list_;
};

bool plain(Kind kind, dom::element_type type) {
  using T = dom::element_type;
  switch (kind) {
    case Kind::text:
    case Kind::opt_text:
      return type == T::STRING || type == T::NULL_VALUE;
    case Kind::integer:
      return type == T::INT64;
    case Kind::number:
      return type == T::INT64 || type == T::DOUBLE;
    case Kind::opt_number:
      return type == T::INT64 || type == T::DOUBLE || type == T::NULL_VALUE;
    case Kind::flag:
      return type == T::BOOL || type == T::INT64;
    case Kind::map:
      return type == T::OBJECT || type == T::NULL_VALUE;
  }
  return false;
}

// The members of `obj` by their place in `members`; false when the document is not plain.
template <std::size_t N>
bool gather(const dom::object& obj, const Members<N>& members, std::array<dom::element, N>& found,
            std::uint64_t& seen) {
  static_assert(N <= 64);
  seen = 0;
  std::size_t expected = 0;
  for (const auto field : obj) {
    const int i = members.find(field.key, expected);
    if (i < 0) continue;  // the engine ignores members it does not know
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (seen & bit) return false;
    if (!plain(members[i].kind, field.value.type())) return false;
    seen |= bit;
    found[i] = field.value;
    expected = static_cast<std::size_t>(i) + 1;
  }
  for (std::size_t i = 0; i < N; ++i)
    if (members[i].required && !(seen & (std::uint64_t{1} << i))) return false;
  return true;
}

std::string text(const dom::element& v) {
  std::string_view s;
  return v.get_string().get(s) ? std::string() : std::string(s);
}

double number(const dom::element& v) {
  if (v.type() == dom::element_type::INT64) return static_cast<double>(int64_t(v));
  return double(v);
}

std::optional<double> opt_number(const dom::element& v) {
  if (v.is_null()) return std::nullopt;
  return number(v);
}

// A scalar of a leg's attribute map as the engine's parse holds it; none for an array or a map.
std::optional<engine::Json> scalar(const dom::element& v) {
  switch (v.type()) {
    case dom::element_type::STRING:
      return engine::Json(text(v));
    case dom::element_type::INT64:
      return engine::Json(int64_t(v));
    case dom::element_type::UINT64:
      return engine::Json(uint64_t(v));
    case dom::element_type::DOUBLE:
      return engine::Json(double(v));
    case dom::element_type::BOOL:
      return engine::Json(bool(v));
    case dom::element_type::NULL_VALUE:
      return engine::Json(nullptr);
    default:
      return std::nullopt;
  }
}

dom::parser& parser() {
  thread_local dom::parser p;
  return p;
}

std::optional<dom::object> document(std::string_view json) {
  dom::object obj;
  if (parser().parse(json.data(), json.size(), true).get(obj)) return std::nullopt;
  return obj;
}

enum TradeMember {
  T_ID,
  T_APP_TYPE,
  T_ACCOUNT_KEY,
  T_BROKER,
  T_CLIENT_ID,
  T_MODE,
  T_SYMBOL,
  T_EXCHANGE,
  T_TOKEN,
  T_DIRECTION,
  T_QUANTITY,
  T_PRODUCT_TYPE,
  T_STATUS,
  T_OPEN_QUANTITY,
  T_ENTRY_PRICE,
  T_EXIT_PRICE,
  T_REALIZED_PNL,
  T_UNREALIZED_PNL,
  T_PEAK_PROFIT,
  T_SL_PRICE,
  T_TARGET_PRICE,
  T_SL_AT_COST,
  T_RUNTIME_CONTROLS,
  T_GLOBAL_STATE,
  T_OPENED_AT,
  T_CLOSED_AT,
  T_LAST_EXIT_REASON,
  T_LAST_STATUS_ERROR,
  T_RAW,
  T_COUNT
};

// engine::Trade::from_dict's members, in the order the engine writes them.
constexpr Members<T_COUNT> TRADE_MEMBERS{{{
    {"id", Kind::text, true},
    {"app_type", Kind::text, true},
    {"account_key", Kind::text, true},
    {"broker", Kind::text, true},
    {"client_id", Kind::text, true},
    {"mode", Kind::text, true},
    {"symbol", Kind::text, true},
    {"exchange", Kind::text, true},
    {"token", Kind::text, true},
    {"direction", Kind::text, true},
    {"quantity", Kind::integer, true},
    {"product_type", Kind::text, true},
    {"status", Kind::text, false},
    {"open_quantity", Kind::integer, false},
    {"entry_price", Kind::opt_number, false},
    {"exit_price", Kind::opt_number, false},
    {"realized_pnl", Kind::number, false},
    {"unrealized_pnl", Kind::number, false},
    {"peak_profit", Kind::number, false},
    {"sl_price", Kind::opt_number, false},
    {"target_price", Kind::opt_number, false},
    {"sl_at_cost", Kind::flag, false},
    {"runtime_controls", Kind::map, false},
    {"global_state", Kind::map, false},
    {"opened_at", Kind::text, false},
    {"closed_at", Kind::text, false},
    {"last_exit_reason", Kind::text, false},
    {"last_status_error", Kind::text, false},
    {"raw", Kind::map, false},
}}};

// The attributes a book row reads of a leg's map (the contract's name, its expiry, the check of
// its broker position).
constexpr std::array<std::string_view, 6> LEG_ATTRIBUTES = {"underlying", "option_type", "segment",
                                                            "expiry",     "strike",      "position_verification"};

enum OrderMember {
  O_ID,
  O_TRADE_ID,
  O_ACCOUNT_KEY,
  O_BROKER_ORDER_ID,
  O_USER_ORDER_ID,
  O_SYMBOL,
  O_EXCHANGE,
  O_TOKEN,
  O_DIRECTION,
  O_QUANTITY,
  O_ORDER_TYPE,
  O_PRODUCT_TYPE,
  O_PRICE,
  O_TRIGGER_PRICE,
  O_PURPOSE,
  O_STATUS,
  O_FILLED_QTY,
  O_AVG_PRICE,
  O_MESSAGE,
  O_PLACED_AT,
  O_EXECUTED_AT,
  O_LINKED_ENTRY_ORDER_ID,
  O_RAW,
  O_COUNT
};

// engine::TradeOrder::from_dict's members, in the order the engine writes them.
constexpr Members<O_COUNT> ORDER_MEMBERS{{{
    {"id", Kind::text, true},
    {"trade_id", Kind::text, true},
    {"account_key", Kind::text, true},
    {"broker_order_id", Kind::opt_text, true},
    {"user_order_id", Kind::text, true},
    {"symbol", Kind::text, true},
    {"exchange", Kind::text, true},
    {"token", Kind::text, true},
    {"direction", Kind::text, true},
    {"quantity", Kind::integer, true},
    {"order_type", Kind::text, true},
    {"product_type", Kind::text, true},
    {"price", Kind::number, true},
    {"trigger_price", Kind::number, true},
    {"purpose", Kind::text, true},
    {"status", Kind::text, true},
    {"filled_qty", Kind::integer, false},
    {"avg_price", Kind::number, false},
    {"message", Kind::text, false},
    {"placed_at", Kind::text, false},
    {"executed_at", Kind::text, false},
    {"linked_entry_order_id", Kind::opt_text, false},
    {"raw", Kind::map, false},
}}};

bool has(std::uint64_t seen, int member) { return seen & (std::uint64_t{1} << member); }

}  // namespace

BookLeg book_leg(engine::Trade t) {
  BookLeg leg;
  leg.open = t.is_open();
  leg.expiry = expiry_of(t);
  leg.name = display_symbol(t);
  leg.exit_marks = exit_marks_of(t);
  leg.id = std::move(t.id);
  leg.app_type = std::move(t.app_type);
  leg.mode = std::move(t.mode);
  leg.broker = std::move(t.broker);
  leg.client_id = std::move(t.client_id);
  leg.symbol = std::move(t.symbol);
  leg.direction = std::move(t.direction);
  leg.status = std::move(t.status);
  leg.opened_at = std::move(t.opened_at);
  leg.quantity = t.quantity;
  leg.open_quantity = t.open_quantity;
  leg.entry_price = t.entry_price;
  leg.exit_price = t.exit_price;
  leg.realized_pnl = t.realized_pnl;
  return leg;
}

BookOrder book_order(engine::TradeOrder o) {
  BookOrder order;
  order.id = std::move(o.id);
  order.trade_id = std::move(o.trade_id);
  order.symbol = std::move(o.symbol);
  order.direction = std::move(o.direction);
  order.purpose = std::move(o.purpose);
  order.status = std::move(o.status);
  order.broker_order_id = std::move(o.broker_order_id);
  order.message = std::move(o.message);
  order.placed_at = std::move(o.placed_at);
  order.quantity = o.quantity;
  order.filled_qty = o.filled_qty;
  order.price = o.price;
  order.avg_price = o.avg_price;
  return order;
}

std::optional<BookLeg> quick_book_leg(std::string_view json) {
  const auto obj = document(json);
  if (!obj) return std::nullopt;
  std::array<dom::element, T_COUNT> m;
  std::uint64_t seen = 0;
  if (!gather(*obj, TRADE_MEMBERS, m, seen)) return std::nullopt;
  // The fields the rows read, set as the engine's read sets them; the rest is made by the same code
  // as for a parsed leg.
  engine::Trade t;
  t.id = text(m[T_ID]);
  t.app_type = text(m[T_APP_TYPE]);
  t.broker = text(m[T_BROKER]);
  t.client_id = text(m[T_CLIENT_ID]);
  t.mode = text(m[T_MODE]);
  t.symbol = text(m[T_SYMBOL]);
  t.direction = text(m[T_DIRECTION]);
  t.quantity = int64_t(m[T_QUANTITY]);
  if (has(seen, T_STATUS)) t.status = text(m[T_STATUS]);
  if (t.status.empty()) t.status = "opening";
  if (has(seen, T_OPEN_QUANTITY)) t.open_quantity = int64_t(m[T_OPEN_QUANTITY]);
  if (has(seen, T_ENTRY_PRICE)) t.entry_price = opt_number(m[T_ENTRY_PRICE]);
  if (has(seen, T_EXIT_PRICE)) t.exit_price = opt_number(m[T_EXIT_PRICE]);
  if (has(seen, T_REALIZED_PNL)) t.realized_pnl = number(m[T_REALIZED_PNL]);
  if (has(seen, T_OPENED_AT)) t.opened_at = text(m[T_OPENED_AT]);
  if (has(seen, T_RAW) && m[T_RAW].is_object()) {
    std::uint64_t met = 0;
    for (const auto field : dom::object(m[T_RAW])) {
      if (std::find(EXIT_MARKS.begin(), EXIT_MARKS.end(), field.key) != EXIT_MARKS.end()) {
        // Rare and small: read whole, as the engine reads it.
        if (field.value.is_object()) t.raw[std::string(field.key)] = engine::Json::parse(simdjson::minify(field.value));
        continue;
      }
      std::size_t i = 0;
      while (i < LEG_ATTRIBUTES.size() && LEG_ATTRIBUTES[i] != field.key) ++i;
      if (i == LEG_ATTRIBUTES.size()) continue;
      if (met & (std::uint64_t{1} << i)) return std::nullopt;
      met |= std::uint64_t{1} << i;
      auto value = scalar(field.value);
      if (!value) return std::nullopt;
      t.raw[std::string(field.key)] = std::move(*value);
    }
  }
  return book_leg(std::move(t));
}

std::optional<BookOrder> quick_book_order(std::string_view json) {
  const auto obj = document(json);
  if (!obj) return std::nullopt;
  std::array<dom::element, O_COUNT> m;
  std::uint64_t seen = 0;
  if (!gather(*obj, ORDER_MEMBERS, m, seen)) return std::nullopt;
  // An order's row takes its fields as they are: no engine record is made (the defaults of a
  // member left out are the record's own).
  BookOrder o;
  o.id = text(m[O_ID]);
  o.trade_id = text(m[O_TRADE_ID]);
  o.symbol = text(m[O_SYMBOL]);
  o.direction = text(m[O_DIRECTION]);
  o.purpose = text(m[O_PURPOSE]);
  o.status = text(m[O_STATUS]);
  if (!m[O_BROKER_ORDER_ID].is_null()) o.broker_order_id = text(m[O_BROKER_ORDER_ID]);
  o.quantity = int64_t(m[O_QUANTITY]);
  o.price = number(m[O_PRICE]);
  if (has(seen, O_FILLED_QTY)) o.filled_qty = int64_t(m[O_FILLED_QTY]);
  if (has(seen, O_AVG_PRICE)) o.avg_price = number(m[O_AVG_PRICE]);
  if (has(seen, O_MESSAGE)) o.message = text(m[O_MESSAGE]);
  if (has(seen, O_PLACED_AT)) o.placed_at = text(m[O_PLACED_AT]);
  return o;
}

BookLeg read_book_leg(const std::string& json) {
  if (auto leg = quick_book_leg(json)) return std::move(*leg);
  return book_leg(engine::Trade::from_dict(engine::Json::parse(json)));
}

BookOrder read_book_order(const std::string& json) {
  if (auto order = quick_book_order(json)) return std::move(*order);
  return book_order(engine::TradeOrder::from_dict(engine::Json::parse(json)));
}

}  // namespace velmora::ui
