/*
 * Converts trade records to and from the JSON text of a book, and supplies the file naming,
 * reading and writing that go with it. One table, `fields()`, pairs file keys with record members:
 * write_record walks it in order and record_from looks keys up through field_index, so both
 * directions share one mapping. Values that a record cannot take are held as raw JSON in `kept`
 * and written back from there. encode_book and decode_book work on text alone, while
 * write_file_atomically and read_file move bytes to and from disk whatever they contain.
 */
#include "standalone/engine/book_file.h"

#include <simdjson.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <variant>

namespace velmora::standalone {
namespace fs = std::filesystem;

namespace {

using Member = std::variant<std::string TradeRecord::*, double TradeRecord::*, std::int64_t TradeRecord::*,
                            bool TradeRecord::*, Value TradeRecord::*, std::optional<LockTrail> TradeRecord::*,
                            std::map<std::string, Value> TradeRecord::*, std::vector<OrderRead> TradeRecord::*>;
// One row of the mapping between file and record. The pointer to member carries the C++ type, and
// that type selects both the way the value is written and the JSON kinds accepted when it is read.
struct Field {
  const char* key;
  Member member;
  // A skipped key is not in the file, so reading leaves what a fresh TradeRecord holds. A field
  // with this flag therefore needs false, empty or 0 as its default. For Value, LockTrail and map
  // members the flag has no effect: write_record writes them regardless.
  bool when_set = false;  // written only when it holds more than its default
};

// Every key of a record, in the order the file writes them.
const std::vector<Field>& fields() {
  using R = TradeRecord;
  // A new persistent member needs just a row here to be both written and read. The vector is built
  // on the first call and never changed afterwards, which field_index depends on because it keeps
  // pointers to the rows.
  static const std::vector<Field> f{
      {"idx", &R::idx},
      {"SYMBOL", &R::SYMBOL},
      {"STRIKE", &R::STRIKE},
      {"CE/PE", &R::CE_PE},
      {"BUY/SELL", &R::BUY_SELL},
      {"QTY", &R::QTY},
      {"max_qty", &R::max_qty},
      {"OrderType", &R::OrderType},
      {"tradingsymbol", &R::tradingsymbol},
      {"token", &R::token},
      {"Exchange", &R::Exchange},
      {"under_sym", &R::under_sym},
      {"perc1", &R::perc1},
      {"g_stk", &R::g_stk},
      {"date", &R::date},
      {"ENTRY", &R::ENTRY},
      {"ENTRY TIME", &R::ENTRY_TIME},
      {"EXIT", &R::EXIT},
      {"Exit Time", &R::Exit_Time},
      {"EXIT TYPE", &R::EXIT_TYPE},
      {"LTP", &R::LTP},
      {"PNL", &R::PNL},
      {"status", &R::status},
      {"Target", &R::Target},
      {"Stop Loss", &R::Stop_Loss},
      {"StopLossPrice", &R::StopLossPrice},
      {"UN_TR", &R::UN_TR},
      {"UN_SL", &R::UN_SL},
      {"x", &R::x},
      {"y", &R::y},
      {"tslType", &R::tslType},
      {"TargetTrail", &R::TargetTrail},
      {"tsl_trigger", &R::tsl_trigger},
      {"tsl_price", &R::tsl_price},
      {"trail_to", &R::trail_to},
      {"t2cType", &R::t2cType},
      {"TargetTrailt2c", &R::TargetTrailt2c},
      {"t2c", &R::t2c},
      {"t2c_trigger", &R::t2c_trigger},
      {"t2c_price", &R::t2c_price},
      {"trail_exit", &R::trail_exit},
      {"sqf", &R::sqf},
      {"update_clicked", &R::update_clicked},
      {"update_msg", &R::update_msg},
      {"half_exit", &R::half_exit},
      {"partial_exit", &R::partial_exit},
      {"partial_qty", &R::partial_qty},
      {"trail_now", &R::trail_now},
      {"cancel_pending", &R::cancel_pending},
      {"checkbox", &R::checkbox},
      {"sl_check", &R::sl_check},
      {"ExitSide", &R::ExitSide},
      {"sl_order", &R::sl_order},
      {"tr_order", &R::tr_order},
      {"trpr", &R::trpr},
      {"pr", &R::pr},
      {"order_type", &R::order_type},
      {"order_price", &R::order_price},
      {"order_trigger", &R::order_trigger},
      {"pend_check", &R::pend_check},
      {"order_id", &R::order_id},
      {"data_dict", &R::data_dict},
      {"exit_unknown", &R::exit_unknown, true},
      {"order_tag", &R::order_tag, true},
      {"order_sent_ns", &R::order_sent_ns, true},
      {"part_of", &R::part_of, true},
      {"sl_unknown", &R::sl_unknown, true},
      {"tr_unknown", &R::tr_unknown, true},
      {"sl_exit", &R::sl_exit, true},
      {"entry_state", &R::entry_state, true},
      {"market_entry", &R::market_entry, true},
      {"cancel_unconfirmed", &R::cancel_unconfirmed, true},
      {"broker_checked", &R::broker_checked, true},
      {"book_unread", &R::book_unread, true},
      {"cancel_refused", &R::cancel_refused, true},
      {"exit_reason", &R::exit_reason, true},
      {"reentry_of", &R::reentry_of, true},
      {"part_filled", &R::part_filled, true},
      {"held_qty", &R::held_qty, true},
      {"filled_before_cancel", &R::filled_before_cancel, true},
      {"held_avg", &R::held_avg, true},
      {"held_out", &R::held_out, true},
      {"open_alarm", &R::open_alarm, true},
      {"cancel_taken", &R::cancel_taken, true},
      {"cancel_by", &R::cancel_by, true},
      {"orders", &R::orders, true},
      {"opposite_qty", &R::opposite_qty, true},
  };
  return f;
}

// Lookup from file key to table row, built once. The views point at the string literals in the
// table and the pointers at its rows, so both stay valid for the life of the program.
const std::unordered_map<std::string_view, const Field*>& field_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Field*> m;
    for (const Field& f : fields()) m.emplace(f.key, &f);
    return m;
  }();
  return index;
}

// The file is written by hand: a day's book is saved every few seconds and a tree of generic
// JSON nodes per record costs ten times the text itself.
class Writer {
 public:
  // Keeps a reference to the caller's string, which must outlive the Writer; everything is
  // appended to what it already holds.
  explicit Writer(std::string& out) : out_(out) {}

  void text(std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out_.push_back('"');
    for (char ch : s) {
      // Without the cast, bytes from 0x80 up would be negative where char is signed, and would be
      // taken for control characters below. As unsigned values they reach the default case and are
      // copied as they are, so UTF-8 text passes through unchanged.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_.push_back(HEX[c >> 4]);
            out_.push_back(HEX[c & 15]);
          } else {
            out_.push_back(ch);
          }
      }
    }
    out_.push_back('"');
  }
  void number(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";  // NaN has no JSON form
      return;
    }
    char buf[32];
    // Without a format or precision, to_chars gives the shortest text that reads back as the same
    // double, and 32 bytes are enough for it. It adds no terminator, so the length comes from
    // `res.ptr`.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view t(buf, static_cast<std::size_t>(res.ptr - buf));
    out_ += t;
    // 75 comes out of to_chars as `75` and is written `75.0`; 12.5 and 1e+22 already show that
    // they are decimals and stay as they are.
    if (t.find_first_of(".e") == std::string_view::npos) out_ += ".0";  // stays a decimal when read back
  }
  void integer(std::int64_t v) {
    // The longest 64-bit value has 20 characters with its sign, so the buffer cannot run out and
    // the result needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
  }
  void flag(bool b) { out_ += b ? "true" : "false"; }
  void value(const Value& v) {
    switch (v.kind) {
      case Value::Kind::number:
        number(v.number);
        return;
      case Value::Kind::text:
        text(v.text);
        return;
      case Value::Kind::flag:
        flag(v.flag);
        return;
      // Leaves the switch for the `null` below, the same form that number() gives a value that is
      // not finite. value_from turns it back into Value::none().
      case Value::Kind::nan:
        break;
    }
    out_ += "null";
  }
  // Puts the comma before each member but the first. The caller keeps one `first` per object, so a
  // nested object needs a flag of its own.
  void key(std::string_view k, bool& first) {
    if (!first) out_.push_back(',');
    first = false;
    text(k);
    out_.push_back(':');
  }
  // No trail is written as an empty object, and lock_trail_from reads an empty object back as no
  // trail. A set trail has its seven members written even when they are zero, so the two cases
  // cannot be confused.
  void lock_trail(const std::optional<LockTrail>& t) {
    if (!t) {
      out_ += "{}";
      return;
    }
    bool first = true;
    out_.push_back('{');
    const std::pair<const char*, double> nums[] = {{"first_lock", t->first_lock},
                                                   {"first_profit", t->first_profit},
                                                   {"sec_lock", t->sec_lock},
                                                   {"sec_profit", t->sec_profit},
                                                   {"total_exit_value", t->total_exit_value}};
    for (const auto& [k, v] : nums) {
      key(k, first);
      number(v);
    }
    key("first_done", first);
    flag(t->first_done);
    key("curr_pnl", first);
    number(t->curr_pnl);
    out_.push_back('}');
  }
  // Writes the list in the form orders_from expects. The keys are spelled out in both places and
  // not taken from the table, so a new OrderRead member has to be added to both.
  void orders(const std::vector<OrderRead>& list) {
    out_.push_back('[');
    for (std::size_t i = 0; i < list.size(); ++i) {
      const OrderRead& o = list[i];
      if (i != 0) out_.push_back(',');
      bool first = true;
      out_.push_back('{');
      key("no", first);
      text(o.no);
      key("role", first);
      text(o.role);
      key("state", first);
      text(o.state);
      key("filled", first);
      integer(o.filled);
      key("avg", first);
      number(o.avg);
      key("booked", first);
      integer(o.booked);
      key("booked_avg", first);
      number(o.booked_avg);
      key("cancel_taken", first);
      flag(o.cancel_taken);
      out_.push_back('}');
    }
    out_.push_back(']');
  }
  // Appends without escaping or checking: the text must be one complete JSON value, as the
  // minified values in `kept` are.
  void raw(std::string_view json_text) { out_ += json_text; }
  void put(char c) { out_.push_back(c); }

 private:
  std::string& out_;
};

// Writes one record in two passes: first the table's keys in their order, then the kept keys the
// table does not know. `first` runs through both, so the commas stay right whichever keys are
// skipped.
void write_record(Writer& w, const TradeRecord& r) {
  bool first = true;
  w.put('{');
  for (const Field& f : fields()) {
    // A value the record could not hold goes back as it came.
    if (!r.kept.empty()) {
      // This comes before the when_set test on purpose. A value that was refused left its member
      // at the default, so the later test could drop the key and lose the stored value. As long as
      // a key is in `kept`, its raw text is written and not the member.
      if (auto k = r.kept.find(f.key); k != r.kept.end()) {
        w.key(f.key, first);
        w.raw(k->second);
        continue;
      }
    }
    // Decides by type whether the member still holds its empty value: false, an empty string or
    // list, or 0. A NaN double is not equal to 0, so it is written, as null.
    if (f.when_set && std::visit(
                          [&](auto member) {
                            using T = std::remove_cvref_t<decltype(r.*member)>;
                            if constexpr (std::is_same_v<T, bool>)
                              return !(r.*member);
                            else if constexpr (std::is_same_v<T, std::string>)
                              return (r.*member).empty();
                            else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                              return r.*member == 0;
                            else if constexpr (std::is_same_v<T, std::vector<OrderRead>>)
                              return (r.*member).empty();
                            else
                              return false;
                          },
                          f.member)) {
      continue;
    }
    w.key(f.key, first);
    // The branches are chosen at compile time for the member's type. A type newly added to Member
    // would fall into the last branch, which treats it as a map, so it needs a branch of its own
    // here and in assign.
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(r.*member)>;
          const T& v = r.*member;
          if constexpr (std::is_same_v<T, double>) {
            w.number(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            w.text(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            w.integer(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            w.flag(v);
          } else if constexpr (std::is_same_v<T, Value>) {
            w.value(v);
          } else if constexpr (std::is_same_v<T, std::optional<LockTrail>>) {
            w.lock_trail(v);
          } else if constexpr (std::is_same_v<T, std::vector<OrderRead>>) {
            w.orders(v);
          } else {
            // The map of Values is the one type left. std::map iterates in key order, so the same
            // content gives the same text each time.
            bool inner_first = true;
            w.put('{');
            for (const auto& [k, val] : v) {
              w.key(k, inner_first);
              w.value(val);
            }
            w.put('}');
          }
        },
        f.member);
  }
  const auto& index = field_index();
  for (const auto& [key, raw] : r.kept) {
    // Kept keys that the table knows were already written in the first pass; writing them here too
    // would put the same key in the object twice.
    if (index.count(key)) continue;
    w.key(key, first);
    w.raw(raw);
  }
  w.put('}');
}

using Element = simdjson::dom::element;
using simdjson::dom::element_type;

// Null stands for NaN, the reverse of Writer::number. Whole numbers are accepted as well, so a
// hand-written `75` fills a decimal member. No value at all means the wrong kind, which is
// different from NaN.
std::optional<double> number_from(Element j) {
  switch (j.type()) {
    case element_type::NULL_VALUE:
      return NaN;
    case element_type::DOUBLE:
      return double(j.get_double());
    case element_type::INT64:
      return static_cast<double>(std::int64_t(j.get_int64()));
    case element_type::UINT64:
      return static_cast<double>(std::uint64_t(j.get_uint64()));
    default:
      return std::nullopt;
  }
}

std::optional<Value> value_from(Element j) {
  switch (j.type()) {
    case element_type::STRING:
      return Value::of(std::string(std::string_view(j.get_string())));
    case element_type::BOOL:
      return Value::of_flag(bool(j.get_bool()));
    default:
      // The NaN that number_from gives for null must become Value::none() and not a number that
      // holds NaN. Arrays and objects end as the wrong kind.
      if (auto n = number_from(j)) return std::isnan(*n) ? Value::none() : Value::of(*n);
      return std::nullopt;
  }
}

// The two optionals answer different questions. An empty outer one says the JSON is not a usable
// trail, so the raw text is kept; an empty inner one says that there is no trail, as stored by
// `{}`.
std::optional<std::optional<LockTrail>> lock_trail_from(Element j) {
  simdjson::dom::object o;
  // `get` returns an error code that is true on failure, so this branch is the one for a value
  // that is not an object.
  if (j.get_object().get(o)) return std::nullopt;
  if (o.size() == 0) return std::optional<LockTrail>{};
  LockTrail t;
  for (auto field : o) {
    const std::string_view k = field.key;
    if (k == "first_done") {
      bool b = false;
      if (field.value.get_bool().get(b)) return std::nullopt;
      t.first_done = b;
      continue;
    }
    double* slot = k == "first_lock"         ? &t.first_lock
                   : k == "first_profit"     ? &t.first_profit
                   : k == "sec_lock"         ? &t.sec_lock
                   : k == "sec_profit"       ? &t.sec_profit
                   : k == "total_exit_value" ? &t.total_exit_value
                   : k == "curr_pnl"         ? &t.curr_pnl
                                             : nullptr;
    // An unknown key does not spoil the trail, while a known key with a value of the wrong kind
    // refuses it as a whole.
    if (slot == nullptr) continue;
    auto n = number_from(field.value);
    if (!n) return std::nullopt;
    *slot = *n;
  }
  return std::optional<LockTrail>{t};
}

// All or nothing: a single bad entry refuses the list, and assign then leaves the member alone
// while the stored text is kept whole. A key missing from an entry leaves that member at its
// default.
std::optional<std::vector<OrderRead>> orders_from(Element j) {
  simdjson::dom::array a;
  if (j.get_array().get(a)) return std::nullopt;
  std::vector<OrderRead> out;
  for (Element e : a) {
    simdjson::dom::object o;
    if (e.get_object().get(o)) return std::nullopt;
    OrderRead r;
    for (auto field : o) {
      const std::string_view k = field.key;
      if (k == "no" || k == "role" || k == "state") {
        std::string_view v;
        if (field.value.get_string().get(v)) return std::nullopt;
        (k == "no" ? r.no : k == "role" ? r.role : r.state).assign(v);
      } else if (k == "filled" || k == "booked") {
        std::int64_t v = 0;
        if (field.value.get_int64().get(v)) return std::nullopt;
        (k == "filled" ? r.filled : r.booked) = v;
      } else if (k == "avg" || k == "booked_avg") {
        auto n = number_from(field.value);
        // An average stored as null is taken as 0, so no NaN enters an OrderRead from the file.
        if (!n) return std::nullopt;
        (k == "avg" ? r.avg : r.booked_avg) = std::isnan(*n) ? 0 : *n;
      } else if (k == "cancel_taken") {
        bool b = false;
        if (field.value.get_bool().get(b)) return std::nullopt;
        r.cancel_taken = b;
      }
    }
    // An order without its number makes the whole list count as the wrong kind.
    if (r.no.empty()) return std::nullopt;
    out.push_back(std::move(r));
  }
  return out;
}

// Sets the member from the stored value; false when the value is of the wrong kind.
bool assign(TradeRecord& r, const Field& f, Element j) {
  // Each branch converts first and stores last, so a false result leaves the member as it was,
  // with no half-read value in it.
  return std::visit(
      [&](auto member) -> bool {
        using T = std::remove_cvref_t<decltype(r.*member)>;
        T& out = r.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view v;
          if (j.get_string().get(v)) return false;
          out.assign(v);
        } else if constexpr (std::is_same_v<T, double>) {
          auto n = number_from(j);
          if (!n) return false;
          out = *n;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          // A whole number written as a decimal is accepted too: 75.0 gives 75, while 75.5 is
          // refused. The limit 9e15 lies just under 2^53, up to which a double holds every whole
          // number exactly, so the cast loses nothing.
          if (j.type() == element_type::INT64) {
            out = std::int64_t(j.get_int64());
          } else if (j.type() == element_type::DOUBLE &&
                     std::nearbyint(double(j.get_double())) == double(j.get_double()) &&
                     std::fabs(double(j.get_double())) < 9e15) {
            out = static_cast<std::int64_t>(double(j.get_double()));
          } else {
            return false;
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          bool b = false;
          if (j.get_bool().get(b)) return false;
          out = b;
        } else if constexpr (std::is_same_v<T, Value>) {
          auto v = value_from(j);
          if (!v) return false;
          out = std::move(*v);
        } else if constexpr (std::is_same_v<T, std::optional<LockTrail>>) {
          auto t = lock_trail_from(j);
          if (!t) return false;
          out = *t;
        } else if constexpr (std::is_same_v<T, std::vector<OrderRead>>) {
          auto list = orders_from(j);
          if (!list) return false;
          out = std::move(*list);
        } else {
          simdjson::dom::object o;
          if (j.get_object().get(o)) return false;
          std::map<std::string, Value> d;
          // The map is built aside and moved in at the end, because one value of the wrong kind
          // refuses the whole object. When a key appears twice, emplace keeps the first value.
          for (auto field : o) {
            auto v = value_from(field.value);
            if (!v) return false;
            d.emplace(std::string(std::string_view(field.key)), std::move(*v));
          }
          out = std::move(d);
        }
        return true;
      },
      f.member);
}

// Starts from a default record and sets what the object has, so an absent key is no error. Neither
// is a bad value: it goes into `kept`, and the rest of the record is still read.
TradeRecord record_from(simdjson::dom::object o) {
  TradeRecord r;
  const auto& index = field_index();
  for (auto field : o) {
    const std::string_view key = field.key;
    auto f = index.find(key);
    if (f == index.end()) {
      // A key outside the table is kept as text, so loading and saving a book does not drop it. It
      // is not listed in `wrong_kind`, which is for known keys whose value did not fit.
      r.kept.emplace(std::string(key), simdjson::minify(field.value));
    } else if (!assign(r, *f->second, field.value)) {
      r.kept.emplace(std::string(key), simdjson::minify(field.value));
      r.wrong_kind.emplace_back(key);
    }
  }
  return r;
}

}  // namespace

// Turns any non-empty text into a name made of ASCII letters, digits, `-`, `_` and `%`. Other
// bytes become `%` and two hex digits, so `AB/1` gives `AB%2F1`, and neither a path separator nor
// `..` can appear. `%` itself becomes `%25`, so two different texts never give the same result.
std::string safe_file_part(std::string_view text) {
  if (text.empty()) throw std::invalid_argument("an empty name cannot be part of a file name");
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 15]);
    }
  }
  return out;
}

// Paper and live books of one account get different names, so they never share a file. Client
// `A.1` of broker `x` gives `x_A%2E1_paper` or `x_A%2E1_live`; an empty broker or client id
// throws.
std::string book_base_name(std::string_view broker, std::string_view client_id, bool paper) {
  return safe_file_part(broker) + "_" + safe_file_part(client_id) + (paper ? "_paper" : "_live");
}

std::string book_file_name(std::string_view base_name) { return std::string(base_name) + ".json"; }

std::string encode_book(const std::vector<TradeRecord>& records) {
  std::string out;
  // A size guess to avoid repeated growth, not a limit: ten records reserve 15362 bytes, and
  // longer text simply makes the string grow. The 2 is for the brackets.
  out.reserve(records.size() * 1536 + 2);
  Writer w(out);
  w.put('[');
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i != 0) w.put(',');
    write_record(w, records[i]);
  }
  w.put(']');
  return out;
}

// Fails as a whole just for the outer shape: text that is not JSON, a top level that is not a
// list, or an entry that is not an object. Empty text counts as not JSON, while `[]` gives an
// empty book. Trouble inside a record is left to record_from.
std::vector<TradeRecord> decode_book(std::string_view text) {
  // The parser owns the parsed document, and `doc`, `a` and `o` merely point into it. It has to
  // live until the last record is built; the records copy what they take, so they may outlive it.
  simdjson::dom::parser parser;
  // simdjson may read some bytes past the end of its input, so the text is copied into a buffer
  // with the needed padding.
  const simdjson::padded_string padded(text);
  Element doc;
  if (auto err = parser.parse(padded).get(doc)) {
    throw BookFormatError(std::string("the trade book is not JSON: ") + simdjson::error_message(err));
  }
  simdjson::dom::array a;
  if (doc.get_array().get(a)) throw BookFormatError("the trade book is not a list of trades");
  std::vector<TradeRecord> out;
  out.reserve(a.size());
  for (Element e : a) {
    simdjson::dom::object o;
    if (e.get_object().get(o)) throw BookFormatError("the trade book holds an entry that is not a trade");
    out.push_back(record_from(o));
  }
  return out;
}

// Writes the new content to a temporary file, flushes it and then renames it over the target.
// Until the rename the old file is untouched, so a reader finds either the old content or the new,
// never a mixture. Failures are thrown as std::system_error with the cause in its code.
void write_file_atomically(const fs::path& file, std::string_view text) {
  // The temporary file sits next to the target because a rename cannot cross file systems. Its
  // name is fixed, so two writes of the same file must not overlap.
  const fs::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  std::size_t done = 0;
  while (done < text.size()) {
    // write may take fewer bytes than asked. If it takes 60 of 100, `done` is 60 and the next call
    // sends the remaining 40 from there. A signal that arrives before anything was written gives
    // EINTR, and the same part is tried again.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, since close and unlink can change errno before the exception is built.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  // The flush has to come before the rename: otherwise a power loss could leave the target's name
  // on a file whose content never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot flush " + tmp.string());
  }
  // On POSIX systems rename replaces an existing target in one step, so there is no moment without
  // a file of that name.
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + file.string());
  }
}

// Returns the bytes exactly as stored, as binary mode changes no line ends; protected content
// depends on that. A missing file throws, which AccountFiles catches.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  std::ostringstream ss;
  // An empty file sets the fail state on `ss` because nothing was inserted, but `str()` still
  // gives the right result, an empty string.
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  return ss.str();
}

}  // namespace velmora::standalone
