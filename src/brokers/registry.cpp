/*
 * Holds one static table of brokers and answers questions about it by looking a broker up by its
 * key. Card values typed by the client pass through clean_value, and build_login_kwargs then moves
 * them from storage keys to login keywords, bringing the TOTP key to one canonical form on the
 * way. missing_fields and totp_key_problem judge the same card and return wording for the client.
 * Apart from tables built on first use there is no state, so calls may come in any order.
 */
#include "brokers/registry.h"

#include "base/config.h"
#include "base/text.h"
#include "base/totp.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace velmora::brokers {
namespace {

const char* const TOTP_HINT = "The secret key shown when you enabled TOTP, not the 6-digit code";
const char* const AUTO_LOGIN_HINT = "Connect logs in automatically in the background; no broker page opens";

// from_platform is true here, so build_login_kwargs fills "Id" from the platform's client id and
// ignores the card's values, and missing_fields does not ask for it.
Field user_id() { return {"User ID", "_id", "Id", false, true, ""}; }
Field totp(const char* hint = TOTP_HINT) { return {"TOTP Generator", "dob", "TOTP", true, false, hint}; }
Field box(const char* label, const char* key, const char* arg, bool secret, const char* hint = "") {
  return {label, key, arg, secret, false, hint};
}

struct BrokerEntry {
  std::string key;
  std::string name;
  std::vector<Field> fields;
  std::string redirect_hint;  // empty: no redirect address
};

// The row order is the display order, because supported_brokers copies the keys as they stand. The
// table is built on first use and not changed afterwards, so pointers and references into it stay
// valid while the program runs. A key such as "vc" or "apiHash" repeats across brokers under
// different labels, so stored values depend on the key, not the label.
const std::vector<BrokerEntry>& entries() {
  static const std::vector<BrokerEntry> table = {
      {"AliceBlue",
       "Alice Blue",
       {user_id(), box("Password", "pass", "Pass", true), box("API KEY", "vc", "API", true),
        box("API SECRET", "apiHash", "Secret", true), totp()},
       "Paste this as the Redirect URL of your API app on the Alice Blue developer portal."},
      {"AngelOne",
       "Angel One",
       {user_id(), box("M-Pin", "mpin", "mpin", true), box("API KEY", "vc", "API", true), totp()},
       "Paste this as the Redirect URL (and Postback URL) of your SmartAPI app."},
      {"Dhan",
       "Dhan",
       {user_id(), box("API KEY (app id)", "vc", "API", true, "From your Dhan API app (app_id)"),
        box("API SECRET (app secret)", "apiHash", "Secret", true),
        box("Mobile number", "mobile", "Mobile", false, "Registered mobile, for the automated login"),
        box("PIN", "mpin", "mpin", true), totp(),
        box("Access token (optional)", "access_token", "AccessToken", true,
            "Paste a token from web.dhan.co, or the redirect URL with tokenId, to skip the automated login")},
       "Paste this as the Redirect URL of your Dhan API app \u2014 the login lands here to hand back your token."},
      {"Zerodha",
       "Zerodha",
       {user_id(), box("Password", "pass", "Pass", true),
        box("API KEY", "vc", "API", true, "From your Kite Connect app"),
        box("API SECRET", "apiHash", "Secret", true, AUTO_LOGIN_HINT), totp()},
       "Paste this as the Redirect URL of your Kite Connect app."},
      {"Finvasia",
       "Shoonya",
       {user_id(), box("Password", "pass", "Pass", true),
        box("Client ID (API)", "vc", "API", false, "From Shoonya's API page, e.g. FA12345_U"),
        box("Secret Code", "apiHash", "Secret", true, AUTO_LOGIN_HINT), totp()},
       "Paste this as the Redirect URL in Shoonya's API Key Generation page."},
      {"Upstox",
       "Upstox",
       {user_id(), box("API KEY", "vc", "API", true),
        box("PIN", "mpin", "mpin", true, "Your 6-digit Upstox PIN; direct TOTP login does not need the API secret"),
        totp()},
       "Paste this as the Redirect URL of your Upstox API app."},
      {"Kotak",
       "Kotak Neo",
       {user_id(), box("Consumer key", "vc", "API", true),
        box("Mobile number", "mobile", "Mobile", false, "Registered mobile number with country code"),
        box("M-Pin", "mpin", "mpin", true), totp()},
       ""},
      {"Groww",
       "Groww",
       {user_id(),
        box("API KEY (TOTP token)", "vc", "API", true,
            "Groww API keys page: generate a TOTP token (not the key/secret flow)"),
        totp("The secret key shown with that TOTP token, not the 6-digit code")},
       ""},
      {"Firstock",
       "Firstock",
       {user_id(), box("Password", "pass", "Pass", true), box("Vendor code", "vendor", "Vendor", true),
        box("API KEY", "vc", "API", true), totp()},
       ""},
  };
  return table;
}

// Matches the key exactly, case included: "Dhan" is found, "dhan" gives null.
const BrokerEntry* find(std::string_view broker) {
  for (const auto& e : entries())
    if (e.key == broker) return &e;
  return nullptr;
}

// These boxes can't be judged one at a time, because an access token replaces the other three.
// They are exempt here, and missing_fields applies the joint rule.
bool is_optional(std::string_view broker, const std::string& key) {
  return broker == "Dhan" && (key == "dob" || key == "mpin" || key == "mobile" || key == "access_token");
}

// An absent key and a box holding nothing but blanks both come back empty, so callers need a
// single test for "not filled in".
std::string value_of(const FieldValues& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? std::string{} : clean_value(it->second);
}

// Keywords that build_login_kwargs sets to empty first, so a login finds them all even when its
// broker has no such box. "Vendor" is not among them: it is present just for a broker whose table
// row has that box.
constexpr std::array<const char*, 10> DEFAULT_KWARGS = {"Id",     "Pass",    "TOTP",       "mpin",   "API",
                                                        "Secret", "con_sec", "trade_pass", "Mobile", "AccessToken"};

}  // namespace

const std::vector<std::string>& supported_brokers() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.key);
    return out;
  }();
  return keys;
}

// An unknown broker gets a shared empty list, which makes the loops in build_login_kwargs and
// missing_fields do nothing.
const std::vector<Field>& fields_for(std::string_view broker) {
  static const std::vector<Field> none;
  const BrokerEntry* e = find(broker);
  return e ? e->fields : none;
}

bool is_supported(std::string_view broker) { return find(broker) != nullptr; }

std::string broker_name(std::string_view broker) {
  const BrokerEntry* e = find(broker);
  return e ? e->name : std::string(broker);
}

// The trim removes the joining space when one half is absent: no broker and client id "A111" gives
// " A111", then "A111".
std::string account_label(std::string_view broker, std::string_view client_id, std::string_view key) {
  if (broker.empty() && client_id.empty()) return std::string(key);
  const std::string name = broker.empty() ? std::string() : broker_name(broker);
  return std::string(base::trim(name + " " + std::string(client_id)));
}

std::string redirect_url(std::string_view broker) { return redirect_url(broker, base::api_base()); }

// The redirect hint doubles as the switch: a row with an empty hint, such as Kotak's, has no
// redirect address and yields an empty string.
std::string redirect_url(std::string_view broker, std::string_view api_base) {
  const BrokerEntry* e = find(broker);
  if (!e || e->redirect_hint.empty()) return {};
  return std::string(api_base) + std::string(REDIRECT_PATH);
}

std::string redirect_hint(std::string_view broker) {
  const BrokerEntry* e = find(broker);
  return e ? e->redirect_hint : std::string{};
}

// The invisible characters go first because one of them can shield ordinary white space from the
// trim: U+200B, space, "AB12" becomes " AB12" and then "AB12". White space inside the value stays.
std::string clean_value(std::string_view value) {
  // UTF-8 forms of the invisible characters people paste along with keys.
  static const std::array<std::string_view, 6> invisible = {"\xE2\x80\x8B", "\xE2\x80\x8C", "\xE2\x80\x8D",
                                                            "\xE2\x81\xA0", "\xEF\xBB\xBF", "\xC2\xA0"};
  std::string out(value);
  for (auto mark : invisible) {
    // The search resumes at the erased position, not after it, so two marks in a row are both
    // removed.
    for (auto pos = out.find(mark); pos != std::string::npos; pos = out.find(mark, pos)) out.erase(pos, mark.size());
  }
  auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(out.begin(), out.end(), is_space);
  auto last = std::find_if_not(out.rbegin(), out.rend(), is_space).base();
  // For text that is all white space, first is the end and last the beginning, so this comparison
  // yields an empty string instead of an inverted range.
  return first < last ? std::string(first, last) : std::string{};
}

// Defaults are laid down first and the broker's fields written over them. For an unknown broker
// the defaults stay empty.
LoginKwargs build_login_kwargs(std::string_view broker, const FieldValues& values,
                               std::string_view platform_client_id) {
  LoginKwargs kwargs;
  for (const char* k : DEFAULT_KWARGS) kwargs[k] = "";
  for (const auto& f : fields_for(broker)) {
    std::string raw = f.from_platform ? std::string(platform_client_id) : value_of(values, f.key);
    kwargs[f.arg] = clean_value(raw);
  }
  kwargs["TOTP"] = canonical_totp_key(kwargs["TOTP"]);
  return kwargs;
}

// Drops white space, upper-cases, strips trailing "=" and then decodes and re-encodes, so
// spellings of one secret that differ just in unused end bits become equal. "mzxw 7" becomes
// "MZXW7": 25 bits, of which 24 make three bytes and the last is dropped, and the result is
// "MZXW6".
std::string canonical_totp_key(std::string_view key) {
  std::string k;
  for (unsigned char c : key)
    if (!std::isspace(c)) k.push_back(static_cast<char>(std::toupper(c)));
  while (!k.empty() && k.back() == '=') k.pop_back();
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  // Text outside the base32 alphabet is returned undecoded, so that totp_key_problem can still
  // describe what was typed.
  if (k.empty() || k.find_first_not_of(alphabet) != std::string::npos) return k;
  std::vector<std::uint8_t> bytes;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : k) {
    buffer = (buffer << 5) | static_cast<std::uint32_t>(alphabet.find(c));
    bits += 5;
    // At most 7 bits wait between characters, so bits peaks at 12. Older bits shifted out of the
    // 32-bit buffer have already been written as bytes.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // A single character carries 5 bits and fills no byte. It is handed back as it is, since
  // encoding nothing would make a filled box look empty.
  if (bytes.empty()) return k;
  return base::base32_encode(bytes, false);
}

// An empty key is no problem here, because missing_fields reports empty boxes. A key of digits
// alone gets its own sentence, as it is probably the changing code typed in place of the key.
std::string totp_key_problem(std::string_view key, std::string_view broker) {
  if (key.empty() || base::totp_key_usable(key)) return {};
  std::string owner;
  if (broker.empty()) {
    owner = "your broker's";
  } else {
    owner = broker_name(broker) + "'s";
  }
  bool digits_only = std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
  if (digits_only) {
    return "The TOTP Generator box holds a " + std::to_string(key.size()) +
           "-digit number. It needs the TOTP KEY -- the long code of letters and digits shown when TOTP was "
           "enabled in " +
           owner + " settings -- not the 6-digit code from the authenticator app.";
  }
  return "The TOTP Generator key on this card has characters a TOTP key cannot contain (only letters A-Z and "
         "digits 2-7). Copy the key again from " +
         owner +
         " TOTP settings, paste it here and press Connect. "
         "Your password was not tried.";
}

std::vector<std::string> missing_fields(std::string_view broker, const FieldValues& values) {
  std::vector<std::string> out;
  const auto& fields = fields_for(broker);
  for (const auto& f : fields) {
    if (f.from_platform || is_optional(broker, f.key)) continue;
    if (value_of(values, f.key).empty()) out.push_back(f.label);
  }
  // Dhan logs in either with a pasted access token or with mobile, PIN and TOTP. Without a token,
  // whichever of those three are empty are added. They follow the API boxes in the table, so the
  // labels keep box order.
  if (broker == "Dhan" && value_of(values, "access_token").empty()) {
    for (const auto& f : fields) {
      if ((f.key == "mobile" || f.key == "mpin" || f.key == "dob") && value_of(values, f.key).empty())
        out.push_back(f.label);
    }
  }
  return out;
}

}  // namespace velmora::brokers
