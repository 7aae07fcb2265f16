/*
 * Shared helpers for the broker masters: reading dates, lots and strikes from text, walking CSV
 * rows by column name, fetching a body over HTTP and inflating one zip member. Row values are
 * passed on as trimmed views that last only for the callback. Fetching and inflating both check a
 * byte limit before they append, so neither result grows past it. Most failures are thrown as
 * runtime errors, but an unreadable date gives an empty text instead.
 */
#include "legacy/brokerapi/instruments_master.h"

#include "marketdata/csv_reader.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <stdexcept>

namespace velmora::legacy::brokerapi {

namespace {

// Compared exactly, including case. The small natural gas contract is known here as NATGASMINI.
constexpr std::array<std::string_view, 10> MCX_NAMES = {"GOLD",       "SILVER",     "SILVERM",   "CRUDEOIL", "ZINC",
                                                        "NATURALGAS", "NATGASMINI", "CRUDEOILM", "COPPER",   "GOLDM"};

// False for an empty text; only ASCII digits count.
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Reports no error and gives 0 for a text without a leading number, so callers check with digits
// first. They pass at most four digits, which cannot overflow.
int number(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "MAR" / "Mar" / "mar" as 3; 0 otherwise.
int month_of(std::string_view s) {
  static constexpr std::array<std::string_view, 12> NAMES = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                             "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
  if (s.size() != 3) return 0;
  std::string up(s);
  // Subtracting 32 turns an ASCII small letter into its capital, whatever the locale.
  for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (std::size_t i = 0; i < NAMES.size(); ++i) {
    if (NAMES[i] == up) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Gives an empty text for a day the calendar lacks, such as 30 February, rather than moving it to
// a neighbouring date.
std::string checked(int y, int m, int d) {
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  return day.ok() ? day_text(day) : std::string{};
}

struct Body {
  std::string data;
  std::size_t max_bytes;
  // Tells a transfer stopped by the size limit from other write errors.
  bool too_big = false;
};

// libcurl may call this many times per body. Returning a count other than the one offered makes it
// end the transfer with an error.
std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (b->data.size() + len > b->max_bytes) {
    b->too_big = true;
    return 0;  // aborts the transfer
  }
  b->data.append(ptr, len);
  return len;
}

// Exists for its constructor: a function-local static of this type runs libcurl's global set-up
// once.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

bool mcx_underlying(std::string_view name) {
  return std::find(MCX_NAMES.begin(), MCX_NAMES.end(), name) != MCX_NAMES.end();
}

// The whole trimmed text must be an integer: "50" gives 50, while "50.0" stops at the dot and
// throws, as does an empty text.
std::int64_t lot_number(std::string_view text) {
  std::int64_t value = 0;
  auto t = marketdata::detail::trim(text);
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size()) {
    throw std::runtime_error(fmt::format("lot size is not a number: '{}'", text));
  }
  return value;
}

// Each pattern tests the length before it indexes, so short texts fall through to the empty
// result.
std::string master_date(std::string_view t) {
  t = marketdata::detail::trim(t);
  // ISO date, alone or followed by a time.
  if (t.size() >= 10 && t[4] == '-' && t[7] == '-' && digits(t.substr(0, 4)) && digits(t.substr(5, 2)) &&
      digits(t.substr(8, 2)) && (t.size() == 10 || t[10] == 'T' || t[10] == ' ')) {
    return checked(number(t.substr(0, 4)), number(t.substr(5, 2)), number(t.substr(8, 2)));
  }
  // 27MAR2025, 27-MAR-2025, 27 Mar 2025
  if (t.size() == 9 && digits(t.substr(0, 2)) && digits(t.substr(5, 4)) && month_of(t.substr(2, 3))) {
    // 27MAR2025 splits into day 27, month 3 and year 2025.
    return checked(number(t.substr(5, 4)), month_of(t.substr(2, 3)), number(t.substr(0, 2)));
  }
  // Both separators must be the same character, so 27-MAR 2025 is not accepted.
  if (t.size() == 11 && (t[2] == '-' || t[2] == ' ') && t[6] == t[2] && digits(t.substr(0, 2)) &&
      digits(t.substr(7, 4)) && month_of(t.substr(3, 3))) {
    return checked(number(t.substr(7, 4)), month_of(t.substr(3, 3)), number(t.substr(0, 2)));
  }
  return {};
}

// Keeps a text that is not a readable date, so 30FEB2025 comes back as it is and the result is not
// always a date.
std::string parsed_expiry(std::string_view text) {
  text = marketdata::detail::trim(text);
  if (text.empty()) return {};
  std::string date = master_date(text);
  return date.empty() ? std::string(text) : date;
}

// An empty strike becomes 0 for futures and other non-options, but stays empty for CE and PE. The
// literal outlives the call, so the returned view stays valid.
std::string_view strike_text(std::string_view strike, std::string_view type) {
  return strike.empty() && type != "CE" && type != "PE" ? std::string_view("0") : strike;
}

// Entries follow INDEX_KEYS, so position k here matches key k; the broker selections rely on that
// when they index into the list.
MasterSelection index_selection(Dedup dedup, LotRule lot, FuturesRule futures) {
  MasterSelection s;
  for (std::string_view key : INDEX_KEYS) {
    IndexSelection index;
    index.key = std::string(key);
    index.dedup = dedup;
    index.lot = lot;
    index.futures_rule = futures;
    s.indices.push_back(std::move(index));
  }
  return s;
}

void for_each_csv_row(std::string_view text, std::span<const std::string_view> columns, std::string_view what,
                      const std::function<void(std::span<const std::string_view>)>& row) {
  using marketdata::detail::trim;
  marketdata::detail::CsvReader reader(text);
  std::vector<std::string_view> fields;
  if (!reader.next(fields)) throw std::runtime_error(fmt::format("empty {} master", what));
  // Maps each requested column to its place in the header, so callers get values in their own
  // order whatever the file's order. If a name appears twice, the first one is used.
  std::vector<std::size_t> at;
  for (std::string_view name : columns) {
    auto it = std::find_if(fields.begin(), fields.end(), [&](std::string_view f) { return trim(f) == trim(name); });
    if (it == fields.end()) throw std::runtime_error(fmt::format("{} master has no column '{}'", what, name));
    at.push_back(static_cast<std::size_t>(it - fields.begin()));
  }
  // Reused for every row, so a callback must copy whatever it wants to keep.
  std::vector<std::string_view> values(columns.size());
  while (reader.next(fields)) {
    if (fields.size() == 1 && trim(fields[0]).empty()) continue;  // a blank line
    // A row shorter than the header gives empty values for the columns it lacks.
    for (std::size_t i = 0; i < at.size(); ++i) values[i] = at[i] < fields.size() ? trim(fields[at[i]]) : "";
    row(values);
  }
}

// The walk holds only a view of the text, which must outlive it; the name used in errors is
// copied.
RowWalk csv_walk(std::string_view text, std::string what) {
  return [text, what = std::move(what)](std::span<const std::string_view> columns, const RowFn& row) {
    for_each_csv_row(text, columns, what, row);
  };
}

std::string fetch_master_once(const MasterFetch& f) {
  // Initialised on the first call only, before any handle is created.
  static CurlInit init;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw std::runtime_error("could not start an HTTP client");
  CURL* c = h.get();
  Body body{{}, f.max_bytes};
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& line : f.headers) headers = curl_slist_append(headers, line.c_str());
  // The request uses the list without copying it, so it must stay alive until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (f.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // libcurl keeps the pointer and does not copy the body; the size is given separately, so the
    // body may contain zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, f.body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(f.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  // Keeps libcurl from using signals for timeouts, which matters in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // The first address may be plain http, but a redirect may only lead to https.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!f.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, f.ca_file.c_str());
  // An empty proxy name turns proxies off, including any set in the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(f.timeout_s * 1000));
  // Connecting gets at most 30 s of the total: a timeout of 120 gives 30000 ms here, one of 10
  // gives 10000 ms.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(f.timeout_s, 30.0) * 1000));
  const CURLcode rc = curl_easy_perform(c);
  // Tested before the result code, because the aborted transfer would otherwise be reported as a
  // plain write error.
  if (body.too_big) throw std::runtime_error(fmt::format("{}: body larger than {} bytes", f.url, f.max_bytes));
  if (rc != CURLE_OK) throw std::runtime_error(fmt::format("{}: {}", f.url, err[0] ? err : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 400) throw std::runtime_error(fmt::format("{}: HTTP {}", f.url, status));
  // A member of a local is not moved implicitly on return; without the move the whole body would
  // be copied.
  return std::move(body.data);
}

std::string unzip_member(std::string_view archive, std::string_view member, std::size_t max_bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller: libzip reads it in place and does not free it, so the
  // archive must stay valid until the end.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) throw std::runtime_error("zip: could not read the archive");
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!z) {
    // The opened archive takes over the source only on success, so on failure it has to be freed
    // here.
    zip_source_free(src);
    // Copied before the error object is released, since the message may belong to it.
    const std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    throw std::runtime_error("zip: " + msg);
  }
  // Discarding closes the archive without writing anything back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> hold(z, zip_discard);
  const std::string name(member);
  const zip_int64_t index = zip_name_locate(z, name.c_str(), 0);
  if (index < 0) throw std::runtime_error(fmt::format("zip: no member '{}'", member));
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
  // Declared after the archive's holder, so the member is closed first.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fh(f, zip_fclose);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) throw std::runtime_error(std::string("zip: ") + zip_file_strerror(f));
    if (n == 0) break;
    // Counts bytes as they are inflated instead of relying on the size the archive declares.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      throw std::runtime_error(fmt::format("zip: member '{}' inflates past {} bytes", member, max_bytes));
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace velmora::legacy::brokerapi
