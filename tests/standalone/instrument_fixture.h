#pragma once

// A small day of instrument files: NIFTY with two expiries of five strikes, one NSE scrip, GOLD
// with three futures (options too) and ZINC with futures only.

#include "legacy/brokerapi/instruments.h"

#include <filesystem>
#include <string>

namespace velmora::standalone::test {

inline legacy::brokerapi::Day fixture_day() {
  using namespace std::chrono;
  return legacy::brokerapi::Day{year{2026}, month{3}, day{10}};
}

inline legacy::brokerapi::InstrumentFiles fixture_files(bool with_nifty = true) {
  namespace b = legacy::brokerapi;
  b::InstrumentFiles f;
  if (with_nifty) {
    b::OptionMapEntry nifty{"NIFTY", false, {}, {}};
    int tok = 40000;
    for (const char* expiry : {"2026-03-12", "2026-03-19"})
      for (int strike = 22400; strike <= 22600; strike += 50)
        for (const char* type : {"CE", "PE"})
          nifty.options.push_back(
              {expiry, double(strike), type, {std::to_string(tok++), "NIFTY" + std::to_string(strike) + type, "NFO"}});
    f.main.option_map.push_back(nifty);
    f.main.lot_sizes.push_back({"NIFTY", 75});
    f.main.expiries.push_back({"NIFTY", {"2026-03-12", "2026-03-19"}});
  }
  f.main.option_map.push_back({"NSE", true, {}, {{"RELIANCE", {"2885", "RELIANCE-EQ", "NSE"}}}});
  f.main.option_map.push_back(
      {"GOLD", false, {{"2026-03-25", 88000, "CE", {"50001", "GOLD26MAR88000CE", "MCX"}}}, {}});
  f.main.lot_sizes.push_back({"GOLD", 100});
  f.main.lot_sizes.push_back({"ZINC", 5000});
  f.main.expiries.push_back({"GOLD", {"2026-03-25", "2026-04-27"}});
  f.main.expiries.push_back({"ZINC", {"2026-03-31"}});
  if (with_nifty)
    f.futures.futures.push_back({"NIFTY", {{"35001", "35002"}, {"2026-03-26", "2026-04-30"},
                                           {"NIFTY26MARFUT", "NIFTY26APRFUT"}, {"NFO", "NFO"}}});
  f.futures.futures.push_back({"GOLD", {{"60001", "60002", "60003"}, {"2026-04-03", "2026-06-05", "2026-08-05"},
                                        {"GOLD26APRFUT", "GOLD26JUNFUT", "GOLD26AUGFUT"}, {"MCX", "MCX", "MCX"}}});
  f.futures.futures.push_back({"ZINC", {{"61001"}, {"2026-03-31"}, {"ZINC26MARFUT"}, {"MCX"}}});
  f.futures.mcx_index = {{"GOLD", "60001"}, {"ZINC", "61001"}};
  return f;
}

inline void write_fixture_files(const std::filesystem::path& dir, const std::string& broker,
                                const legacy::brokerapi::InstrumentFiles& f = fixture_files()) {
  std::filesystem::create_directories(dir);
  legacy::brokerapi::InstrumentWriter w(dir, legacy::brokerapi::find_instrument_builder(broker)->file_word, fixture_day());
  w.write_main(f.main);
  w.write_futures(f.futures);
}

}  // namespace velmora::standalone::test
