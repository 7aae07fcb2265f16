#pragma once

// The standalone scalper's fixed reference tables.

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace velmora::standalone {

inline constexpr const char* PINTREL_NAME = "Pintrel";
inline constexpr const char* PINTREL_VERSION = "2.1.61";

const std::map<std::string, double>& initial_lotsize();
const std::map<std::string, int>& atm_numb();
const std::map<std::string, std::string>& initial_atm_sym();
const std::map<std::string, std::string>& mon_dict();
const std::map<std::string, std::string>& exch_dict();
const std::map<std::string, std::string>& opt_dict();
const std::map<std::string, double>& initial_mcx_multiplier();
const std::map<std::string, long long>& maxqtysize();
// Broker -> the sign-in form's credential fields in order: label shown -> key stored.
const std::map<std::string, std::vector<std::pair<std::string, std::string>>>& broker_creds();

}  // namespace velmora::standalone
