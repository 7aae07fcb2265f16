#include "standalone/engine/book_file.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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
using json = nlohmann::json;

namespace {

using Member = std::variant<std::string TradeRecord::*, double TradeRecord::*, std::int64_t TradeRecord::*,
                            bool TradeRecord::*, Value TradeRecord::*, std::optional<LockTrail> TradeRecord::*,
                            std::map<std::string, Value> TradeRecord::*>;
struct Field {
  const char* key;
  Member member;
};

// Every key of a record, in the order the file writes them.
const std::vector<Field>& fields() {
  using R = TradeRecord;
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
  };
  return f;
}

const std::unordered_map<std::string_view, const Field*>& field_index() {
  static const auto index = [] {
    std::unordered_map<std::string_view, const Field*> m;
    for (const Field& f : fields()) m.emplace(f.key, &f);
    return m;
  }();
  return index;
}

json number_json(double d) { return std::isfinite(d) ? json(d) : json(nullptr); }

json value_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::number:
      return number_json(v.number);
    case Value::Kind::text:
      return v.text;
    case Value::Kind::flag:
      return v.flag;
    case Value::Kind::nan:
      break;
  }
  return nullptr;
}

json lock_trail_json(const std::optional<LockTrail>& t) {
  json o = json::object();
  if (!t) return o;
  o["first_lock"] = number_json(t->first_lock);
  o["first_profit"] = number_json(t->first_profit);
  o["sec_lock"] = number_json(t->sec_lock);
  o["sec_profit"] = number_json(t->sec_profit);
  o["total_exit_value"] = number_json(t->total_exit_value);
  o["first_done"] = t->first_done;
  o["curr_pnl"] = number_json(t->curr_pnl);
  return o;
}

json record_json(const TradeRecord& r) {
  json o = json::object();
  for (const Field& f : fields()) {
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(r.*member)>;
          const T& v = r.*member;
          if constexpr (std::is_same_v<T, double>) {
            o[f.key] = number_json(v);
          } else if constexpr (std::is_same_v<T, Value>) {
            o[f.key] = value_json(v);
          } else if constexpr (std::is_same_v<T, std::optional<LockTrail>>) {
            o[f.key] = lock_trail_json(v);
          } else if constexpr (std::is_same_v<T, std::map<std::string, Value>>) {
            json d = json::object();
            for (const auto& [k, val] : v) d[k] = value_json(val);
            o[f.key] = std::move(d);
          } else {
            o[f.key] = v;
          }
        },
        f.member);
  }
  // What the record could not hold goes back as it came.
  for (const auto& [key, raw] : r.kept) o[key] = json::parse(raw);
  return o;
}

std::optional<Value> value_from(const json& j) {
  if (j.is_null()) return Value::none();
  if (j.is_number()) return Value::of(j.get<double>());
  if (j.is_string()) return Value::of(j.get<std::string>());
  if (j.is_boolean()) return Value::of_flag(j.get<bool>());
  return std::nullopt;
}

std::optional<double> number_from(const json& j) {
  if (j.is_null()) return NaN;
  if (j.is_number()) return j.get<double>();
  return std::nullopt;
}

std::optional<std::optional<LockTrail>> lock_trail_from(const json& j) {
  if (!j.is_object()) return std::nullopt;
  if (j.empty()) return std::optional<LockTrail>{};
  LockTrail t;
  auto num = [&](const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end()) return true;
    auto n = number_from(*it);
    if (!n) return false;
    out = *n;
    return true;
  };
  bool ok = num("first_lock", t.first_lock) && num("first_profit", t.first_profit) && num("sec_lock", t.sec_lock) &&
            num("sec_profit", t.sec_profit) && num("total_exit_value", t.total_exit_value) &&
            num("curr_pnl", t.curr_pnl);
  if (auto it = j.find("first_done"); it != j.end()) {
    if (!it->is_boolean()) return std::nullopt;
    t.first_done = it->get<bool>();
  }
  if (!ok) return std::nullopt;
  return std::optional<LockTrail>{t};
}

// Sets the member from the stored value; false when the value is of the wrong kind.
bool assign(TradeRecord& r, const Field& f, const json& j) {
  return std::visit(
      [&](auto member) -> bool {
        using T = std::remove_cvref_t<decltype(r.*member)>;
        T& out = r.*member;
        if constexpr (std::is_same_v<T, std::string>) {
          if (!j.is_string()) return false;
          out = j.get<std::string>();
        } else if constexpr (std::is_same_v<T, double>) {
          auto n = number_from(j);
          if (!n) return false;
          out = *n;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          if (j.is_number_integer()) {
            out = j.get<std::int64_t>();
          } else if (j.is_number_float() && std::nearbyint(j.get<double>()) == j.get<double>() &&
                     std::fabs(j.get<double>()) < 9e15) {
            out = static_cast<std::int64_t>(j.get<double>());
          } else {
            return false;
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          if (!j.is_boolean()) return false;
          out = j.get<bool>();
        } else if constexpr (std::is_same_v<T, Value>) {
          auto v = value_from(j);
          if (!v) return false;
          out = std::move(*v);
        } else if constexpr (std::is_same_v<T, std::optional<LockTrail>>) {
          auto t = lock_trail_from(j);
          if (!t) return false;
          out = *t;
        } else {
          if (!j.is_object()) return false;
          std::map<std::string, Value> d;
          for (auto it = j.begin(); it != j.end(); ++it) {
            auto v = value_from(it.value());
            if (!v) return false;
            d.emplace(it.key(), std::move(*v));
          }
          out = std::move(d);
        }
        return true;
      },
      f.member);
}

TradeRecord record_from(const json& o) {
  TradeRecord r;
  const auto& index = field_index();
  for (auto it = o.begin(); it != o.end(); ++it) {
    auto f = index.find(it.key());
    if (f == index.end()) {
      r.kept.emplace(it.key(), it.value().dump());
    } else if (!assign(r, *f->second, it.value())) {
      r.kept.emplace(it.key(), it.value().dump());
      r.wrong_kind.push_back(it.key());
    }
  }
  return r;
}

}  // namespace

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

std::string book_base_name(std::string_view broker, std::string_view client_id, bool paper) {
  return safe_file_part(broker) + "_" + safe_file_part(client_id) + (paper ? "_paper" : "_live");
}

std::string book_file_name(std::string_view base_name) { return std::string(base_name) + ".json"; }

std::string encode_book(const std::vector<TradeRecord>& records) {
  json a = json::array();
  for (const TradeRecord& r : records) a.push_back(record_json(r));
  return a.dump();
}

std::vector<TradeRecord> decode_book(std::string_view text) {
  json a;
  try {
    a = json::parse(text);
  } catch (const json::exception& e) {
    throw BookFormatError(std::string("the trade book is not JSON: ") + e.what());
  }
  if (!a.is_array()) throw BookFormatError("the trade book is not a list of trades");
  std::vector<TradeRecord> out;
  out.reserve(a.size());
  for (const json& o : a) {
    if (!o.is_object()) throw BookFormatError("the trade book holds an entry that is not a trade");
    out.push_back(record_from(o));
  }
  return out;
}

void write_file_atomically(const fs::path& file, std::string_view text) {
  const fs::path tmp = file.string() + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::system_error(err, std::generic_category(), "cannot write " + tmp.string());
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot flush " + tmp.string());
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot replace " + file.string());
  }
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + file.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + file.string());
  return ss.str();
}

}  // namespace velmora::standalone
