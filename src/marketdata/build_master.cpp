#include "marketdata/build_master.h"

#include <fmt/format.h>

#include <chrono>
#include <regex>
#include <stdexcept>

#include "base/log.h"
#include "marketdata/instrument_parsers.h"

namespace velmora::marketdata {

namespace fs = std::filesystem;

namespace {

constexpr double ALICE_TIMEOUT_S = 60, BIG_FILE_TIMEOUT_S = 180, BOARD_LOTS_TIMEOUT_S = 120, SHOONYA_TIMEOUT_S = 120,
                 WEB_BIG_TIMEOUT_S = 180, WEB_SMALL_TIMEOUT_S = 120;
constexpr int KOTAK_DAYS = 7;

std::string alice_url(const DownloadOptions& o, std::string_view exchange) {
  return o.hosts.alice + "/restpy/static/contract_master/" + std::string(exchange) + ".csv";
}

std::optional<BoardLots> alice_board_lots(const DownloadOptions& o) {
  try {
    return parse_mcx_board_lots(download_file(alice_url(o, "MCX"), BOARD_LOTS_TIMEOUT_S, o, o.hosts.alice_referer));
  } catch (const std::exception& e) {
    VL_WARN("feed", "could not read MCX board lots from Alice Blue; using the built-in table");
    return std::nullopt;
  }
}

void append(std::vector<Contract>& to, std::vector<Contract>&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

std::vector<Contract> fetch(const std::string& broker, const Date& today, const DownloadOptions& o) {
  std::vector<Contract> out;
  if (broker == "AliceBlue") {
    for (const char* ex : {"NFO", "BFO", "MCX", "NSE", "BSE"})
      append(out, parse_alice_csv(ex, download_file(alice_url(o, ex), ALICE_TIMEOUT_S, o, o.hosts.alice_referer)));
  } else if (broker == "Dhan") {
    const std::string csv = download_file(o.hosts.dhan + "/api-data/api-scrip-master.csv", BIG_FILE_TIMEOUT_S, o);
    auto lots = alice_board_lots(o);
    out = parse_dhan_csv(csv, lots ? &*lots : nullptr);
  } else if (broker == "AngelOne") {
    out = parse_angel_json(
        download_file(o.hosts.angel + "/OpenAPI_File/files/OpenAPIScripMaster.json", BIG_FILE_TIMEOUT_S, o));
  } else if (broker == "Zerodha") {
    const std::string csv = download_file(o.hosts.kite + "/instruments", BIG_FILE_TIMEOUT_S, o);
    auto lots = alice_board_lots(o);
    out = parse_kite_csv(csv, lots ? &*lots : nullptr);
  } else if (broker == "Finvasia") {
    for (const char* ex : {"NFO", "BFO", "MCX", "NSE"}) {
      const std::string zip =
          download_file(o.hosts.shoonya + "/" + std::string(ex) + "_symbols.txt.zip", SHOONYA_TIMEOUT_S, o);
      append(out, parse_shoonya_txt(ex, unzip_first(zip, o.max_bytes)));
    }
  } else if (broker == "Upstox" || broker == "Kotak" || broker == "Groww" || broker == "Firstock") {
    out = download_web_master(broker, today, o);
  } else {
    throw std::runtime_error("no contract master loader for " + broker);
  }
  return out;
}

// Earlier days' cache files; today's file and anything that is not a master cache stay.
void remove_old_caches(const fs::path& folder, const Date& today) {
  static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}-[A-Za-z]+-master\.bin)");
  const std::string today_prefix = iso_date(today);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.compare(0, today_prefix.size(), today_prefix) == 0 || !std::regex_match(name, pattern)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
    if (rm) VL_WARN("feed", "could not remove the old contract cache {}: {}", name, rm.message());
  }
}

}  // namespace

fs::path master_cache_path(const fs::path& data_folder, std::string_view broker, const Date& day) {
  return data_folder / "instruments" / (iso_date(day) + "-" + std::string(broker) + "-master.bin");
}

std::shared_ptr<const ContractMaster> build_master(const std::string& broker, const fs::path& data_folder, bool force,
                                                   std::optional<Date> today_in, const DownloadOptions& options) {
  const Date today = today_in ? *today_in : local_today();
  const fs::path path = master_cache_path(data_folder, broker, today);
  if (!force) {
    auto cached = ContractMaster::load_cached(path);
    if (cached && cached->built_on() == today && cached->broker() == broker) return cached;
  }
  const auto started = std::chrono::steady_clock::now();
  auto master = std::make_shared<const ContractMaster>(broker, fetch(broker, today, options), today);
  try {
    fs::create_directories(path.parent_path());
    master->save(path);
    remove_old_caches(path.parent_path(), today);
  } catch (const std::exception& e) {
    // The fresh master is still good for today; the next start simply downloads again.
    VL_ERROR("feed", "could not write the contract cache for {}: {}", broker, e.what());
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  VL_INFO("feed", "contract master {}: {} contracts for {} underlyings in {:.1f}s", broker, master->size(),
          master->underlyings().size(), secs);
  return master;
}

std::vector<Contract> download_web_master(const std::string& broker, const Date& today, const DownloadOptions& o) {
  std::vector<Contract> out;
  if (broker == "Upstox") {
    for (const char* ex : {"NSE", "BSE", "MCX"}) {
      const std::string gz = download_file(
          o.hosts.upstox + "/market-quote/instruments/exchange/" + std::string(ex) + ".json.gz", WEB_BIG_TIMEOUT_S, o);
      append(out, parse_upstox(gunzip(gz, o.max_bytes)));
    }
    return out;
  }
  if (broker == "Groww")
    return parse_groww(download_file(o.hosts.groww + "/instruments/instrument.csv", WEB_BIG_TIMEOUT_S, o));
  if (broker == "Firstock") {
    for (const char* ex : {"NFO", "BFO", "NSE", "BSE"})
      append(out, parse_firstock(ex, download_file(o.hosts.firstock + "/V1/symbols/" + ex, WEB_SMALL_TIMEOUT_S, o)));
    return out;
  }
  if (broker == "Kotak") {
    static constexpr std::pair<const char*, const char*> segments[] = {{"nse_fo", "transformed/nse_fo.csv"},
                                                                       {"bse_fo", "transformed/bse_fo.csv"},
                                                                       {"mcx_fo", "transformed/mcx_fo.csv"},
                                                                       {"nse_cm", "transformed-v1/nse_cm-v1.csv"},
                                                                       {"bse_cm", "transformed-v1/bse_cm-v1.csv"}};
    for (int back = 0; back < KOTAK_DAYS; ++back) {
      const Date day{std::chrono::sys_days(today) - std::chrono::days(back)};
      const std::string base = o.hosts.kotak + "/wso2-scripmaster/v1/prod/" + iso_date(day) + "/";
      std::vector<Contract> day_rows;
      try {
        for (const auto& [seg, file] : segments)
          append(day_rows, parse_kotak(seg, download_file(base + file, WEB_SMALL_TIMEOUT_S, o)));
      } catch (const std::exception& e) {
        if (back == KOTAK_DAYS - 1) throw;
        VL_WARN("feed", "Kotak Neo scrip masters of {} unavailable: {}", iso_date(day), e.what());
        continue;
      }
      if (!day_rows.empty()) return day_rows;
    }
    throw std::runtime_error("Kotak Neo public scrip masters are unavailable.");
  }
  throw std::runtime_error(broker);
}

}  // namespace velmora::marketdata
