#include "marketdata/selftest_loader.h"

#include <filesystem>
#include <stdexcept>

#include "base/selftest.h"
#include "brokers/broker_session.h"
#include "marketdata/build_master.h"
#include "marketdata/dhan_frames.h"
#include "marketdata/firstock_connector.h"
#include "marketdata/instrument_parsers.h"
#include "marketdata/market_data_hub.h"
#include "marketdata/quote_connector.h"
#include "marketdata/upstox_connector.h"

namespace velmora::marketdata {

void register_selftest(base::SelftestRegistry& registry) {
  registry.add("market data", [] {
    // A master from a one-row file, a hub that holds it, a feed on a connector that never opens.
    const auto rows = parse_dhan_csv(
        "SEM_EXM_EXCH_ID,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_TRADING_SYMBOL,SEM_EXPIRY_DATE,"
        "SEM_STRIKE_PRICE,SEM_OPTION_TYPE\nNSE,1,OPTIDX,NIFTY-Nov2026-24000-CE,2026-11-26,24000,CE\n",
        nullptr);
    if (rows.size() != 1) throw std::runtime_error("the instrument parser lost its row");
    MarketDataHub hub(std::filesystem::temp_directory_path(),
                      [&rows](const std::string& broker, const std::filesystem::path&, bool) {
                        return std::make_shared<const ContractMaster>(broker, rows);
                      });
    if (hub.master("Dhan")->ladder("NIFTY", *rows[0].expiry).size() != 0)
      throw std::runtime_error("a one-sided strike reached the ladder");
    FeedService feed("Dhan");
    const std::string packet("\x02\x10\x00\x02\x01\x00\x00\x00\x00\x00\xc8\x42\x00\x00\x00\x00", 16);
    parse_dhan_frames(packet, 1.0, [&feed](const Tick& t) { feed.ingest(t); });
    if (feed.ltp("NFO", "1", std::nullopt) != 100.0) throw std::runtime_error("the feed lost its tick");
  });
  registry.add("web broker ports", [] {
    // The streams and the quote poller are linked in; the feed schema decodes an empty response.
    QuoteConnector quotes("Groww", {});
    if (quotes.symbol_of({"NSE", "NIFTY"}) != "NIFTY") throw std::runtime_error("the quote poller lost a symbol");
    if (FirstockConnector::subscription_frames(true, {{"NSE", "26000"}}).size() != 1)
      throw std::runtime_error("the Firstock stream made no subscription");
    UpstoxConnector::Decoder decoder;
    if (!decoder.decode({}, 1.0, [](const Tick&) {})) throw std::runtime_error("the Upstox feed schema is missing");
    // The web masters' download is linked in; a broker it does not know is refused before any request.
    try {
      download_web_master("selftest", local_today());
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()) != "selftest") throw;
      return;
    }
    throw std::runtime_error("the web masters accepted an unknown broker");
  });
}

}  // namespace velmora::marketdata
