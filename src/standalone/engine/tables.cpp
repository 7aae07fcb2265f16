/*
 * Supplies fixed lookup tables keyed by short text such as a symbol, month number, option code or
 * broker name. Each function holds its map as a function-local static: it is built once on the
 * first call, even if threads race there, and each call returns a reference to that same map. The
 * tables do not share one key set, so a symbol found in one may be absent from another. Look up
 * with find, since at() throws on a missing key and operator[] does not compile on a const map.
 */
#include "standalone/engine/tables.h"

namespace velmora::standalone {

const std::map<std::string, double>& initial_lotsize() {
  static const std::map<std::string, double> t{
      {"BANKNIFTY", 15}, {"NIFTY", 25}, {"FINNIFTY", 25}, {"MIDCPNIFTY", 50}, {"SENSEX", 10}};
  return t;
}

const std::map<std::string, int>& atm_numb() {
  static const std::map<std::string, int> t{{"BANKNIFTY", 100}, {"NIFTY", 50},   {"FINNIFTY", 50},
                                            {"MIDCPNIFTY", 25}, {"SENSEX", 100}, {"BANKEX", 100}};
  return t;
}

const std::map<std::string, std::string>& initial_atm_sym() {
  static const std::map<std::string, std::string> t{{"BANKNIFTY", "atmBN"}, {"NIFTY", "atmN"},
                                                    {"FINNIFTY", "atmFN"},  {"MIDCPNIFTY", "atmMN"},
                                                    {"SENSEX", "atmSE"},    {"BANKEX", "atmBE"}};
  return t;
}

// Keys are two-digit text with the leading zero: "03" gives "MAR", while "3" finds nothing.
const std::map<std::string, std::string>& mon_dict() {
  static const std::map<std::string, std::string> t{{"01", "JAN"}, {"02", "FEB"}, {"03", "MAR"}, {"04", "APR"},
                                                    {"05", "MAY"}, {"06", "JUN"}, {"07", "JUL"}, {"08", "AUG"},
                                                    {"09", "SEP"}, {"10", "OCT"}, {"11", "NOV"}, {"12", "DEC"}};
  return t;
}

// Derivatives segment by index: NFO for the NSE indices, BFO for the two BSE ones. Commodities
// have no row.
const std::map<std::string, std::string>& exch_dict() {
  static const std::map<std::string, std::string> t{{"BANKNIFTY", "NFO"},  {"NIFTY", "NFO"}, {"FINNIFTY", "NFO"},
                                                    {"MIDCPNIFTY", "NFO"}, {"SENSEX", "BFO"}, {"BANKEX", "BFO"}};
  return t;
}

const std::map<std::string, std::string>& opt_dict() {
  static const std::map<std::string, std::string> t{{"CE", "CALL"}, {"PE", "PUT"}};
  return t;
}

// Keys match as whole text with no fallback to a shorter name: GOLD gives 100, GOLDM 10 and
// GOLDPETAL 1.
const std::map<std::string, double>& initial_mcx_multiplier() {
  static const std::map<std::string, double> t{
      {"ALUMINI", 1000},  {"ALUMINIUM", 5000},   {"BRENTCRUDE", 100}, {"COPPER", 1000},     {"COPPERM", 250},
      {"CRUDEOIL", 100},  {"CRUDEOILMINI", 10},  {"GOLD", 100},       {"GOLDGUINEA", 1},    {"GOLDM", 10},
      {"GOLDPETAL", 1},   {"GOLDPTLDEL", 1},     {"LEAD", 5000},      {"LEADMINI", 1000},   {"NATURALGAS", 1250},
      {"NICKEL", 250},    {"NICKELM", 100},      {"SILVER", 30},      {"SILVER1000", 1},    {"SILVERM", 5},
      {"SILVERMIC", 1},   {"ZINC", 5000},        {"ZINCMINI", 1000}};
  return t;
}

// Index and commodity symbols share this one table, so a new key must not clash with either group.
const std::map<std::string, long long>& maxqtysize() {
  static const std::map<std::string, long long> t{
      {"BANKNIFTY", 900},  {"NIFTY", 1800},      {"FINNIFTY", 1800},   {"MIDCPNIFTY", 2800},
      {"SENSEX", 1000},    {"BANKEX", 600},      {"SILVER", 600},      {"GOLDM", 10000},
      {"GOLD", 100},       {"NATURALGAS", 60000}, {"SILVERM", 600},    {"CRUDEOILM", 10000},
      {"ZINC", 100},       {"COPPER", 70000},    {"CRUDEOIL", 10000},  {"NATGASMINI", 60000}};
  return t;
}

// The inner list is a vector because a map would sort the fields by label and lose the form's
// order. Labels vary by broker while stored keys are shared: "M-Pin" and "PIN" both store under
// "mpin", so renaming a key affects each broker that uses it.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& broker_creds() {
  static const std::map<std::string, std::vector<std::pair<std::string, std::string>>> t{
      {"AngelOne",
       {{"User ID", "_id"}, {"M-Pin", "mpin"}, {"API KEY", "vc"}, {"API SECRET", "apiHash"}, {"TOTP Generator", "dob"}}},
      {"Dhan",
       {{"User ID", "_id"},
        {"API KEY (app id)", "vc"},
        {"API SECRET (app secret)", "apiHash"},
        {"Mobile number", "mobile"},
        {"PIN", "mpin"},
        {"TOTP Generator", "dob"},
        {"Access token (optional)", "access_token"}}},
      {"AliceBlue",
       {{"User ID", "_id"}, {"Password", "pass"}, {"API KEY", "vc"}, {"API SECRET", "apiHash"}, {"TOTP Generator", "dob"}}},
  };
  return t;
}

}  // namespace velmora::standalone
