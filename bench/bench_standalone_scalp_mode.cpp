// The standalone Scalping Mode window offscreen: one 500 ms `counter` pass (both rows resolved from
// their labels around the ATM, the contracts looked up in a NIFTY option map of ten expiries by
// three hundred strikes, both subscribed through the real adapter, both prices shown), opened from
// a ticket as the launch does.
// Run offscreen: QT_QPA_PLATFORM=offscreen bench_standalone_scalp_mode
#include "standalone/engine/broker_login.h"
#include "standalone/engine/player.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/strikes.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/instrument_fixture.h"
#include "standalone/ui/scalp_window.h"
#include "standalone/ui/ticket.h"
#include "ui/pintrel/layout/m2_ui.h"
#include "ui/pintrel/layout/scalpwindow_ui.h"

#include <QApplication>
#include <QComboBox>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {
using namespace velmora::standalone;
namespace bapi = velmora::legacy::brokerapi;

class QuietPlayer final : public Player {
 public:
  void play() override {}
};

// Subscriptions still pass through the real Subscriber and end here, so its cost is counted but no
// connection is.
class IdleFeed final : public PriceFeed {
 public:
  void start(FeedEvents) override {}
  void subscribe_token(const std::string&, const std::string&) override {}
  void close() override {}
};

// The members the windows depend on are declared before them, and the feed before the Subscriber
// that is built on it, so each is constructed first and outlives its users.
struct World {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / "vl-bench-standalone-scalp";
  std::unique_ptr<Scalper> s;
  std::shared_ptr<const MarketTables> market;
  std::unique_ptr<TradeEngine> engine;
  IdleFeed feed;
  std::unique_ptr<Subscriber> apisub;
  std::unique_ptr<ui::MainWindow> ticket;
  std::unique_ptr<ui::ScalpWindow> window;

  World() {
    std::filesystem::create_directories(dir);
    s = std::make_unique<Scalper>(dir, std::make_shared<SystemClock>(), std::make_shared<RealSleeper>(), [](int) {});
    s->set_account("Dhan", "B1", true);
    auto files = test::fixture_files(false);
    bapi::OptionMapEntry nifty{"NIFTY", false, {}, {}};
    std::vector<std::string> expiries;
    int tok = 40000;
    for (int e = 0; e < 10; ++e) {
      // The month moves on every four expiries: e = 0 gives 2026-03-10, e = 4 gives 2026-04-14 and
      // e = 9 gives 2026-05-19. The dates rise, and the fixed leading zero holds as the month
      // stays below 10.
      const std::string expiry = "2026-0" + std::to_string(3 + e / 4) + "-" + std::to_string(10 + e);
      expiries.push_back(expiry);
      for (int k = 0; k < 300; ++k)
        for (const char* type : {"CE", "PE"}) {
          // The token is advanced only on the next line, so the contract and its price are stored
          // under the same number.
          nifty.options.push_back({expiry, 15000.0 + 50 * k, type, {std::to_string(tok), "N", "NFO"}});
          s->last_ltp.set(std::to_string(tok++), 100 + k * 0.05, s->mono_ns());
        }
    }
    files.main.option_map.push_back(nifty);
    files.main.lot_sizes.push_back({"NIFTY", 75});
    files.main.expiries.push_back({"NIFTY", expiries});
    files.futures.futures.push_back({"NIFTY", {{"35001"}, {"2026-03-26"}, {"NIFTY26MARFUT"}, {"NFO"}}});
    market = load_market(*s, "Dhan", files);
    dl_atms(s->GSTRIKE);
    s->g.write([&](ProcessData& d) {
      // This is a strike of the map (15000 + 50 x 149), with many strikes on both sides for the
      // labels chosen below.
      d.atmN = "22450";
      d.atm_setting = "ATM/OTM/ITM";
      d.segment_setting = "Index Options";
    });
    engine = std::make_unique<TradeEngine>(*s, std::make_shared<QuietPlayer>());
    apisub = std::make_unique<Subscriber>(feed, [] {});
    // The ticket and the window both hold this callback, which reaches the Subscriber through this
    // object.
    const auto subscribe = [this](const std::string& token, const std::string& symbol) {
      apisub->subscribe(token, symbol);
    };
    ui::TicketServices svc;
    svc.market = market;
    svc.subscribe = subscribe;
    ticket = std::make_unique<ui::MainWindow>(*s, svc);
    // The benchmark pumps the event loop inside its timing, so a running ticket timer would fire
    // there and add its work to the result.
    for (QTimer* t : {ticket->tick_timer(), ticket->margin_timer(), ticket->strip_timer()}) t->stop();
    ticket->form().quick_checkbox->setChecked(true);
    ui::ScalpServices scalp{[m = market] { return m; }, subscribe, nullptr};
    window = std::make_unique<ui::ScalpWindow>(*s, *engine, scalp);
    // Stopped for the same reason; passes then happen only where counter is called directly.
    window->timer()->stop();
    window->strip_timer()->stop();
    window->take_over(*ticket);
    // findText returns -1 for a label the box lacks, which would clear the selection instead of
    // failing here.
    window->ce_box()->setCurrentIndex(window->ce_box()->findText("2 OTM"));
    window->pe_box()->setCurrentIndex(window->pe_box()->findText("3 ITM"));
    // A first pass outside the timing takes the one-off work of newly chosen contracts, and the
    // drain empties its subscriptions, so the loop measures repeated passes.
    window->counter();
    apisub->drain();
  }
  // Windows go first, as they use the engine and subscribe through apisub; the scalper is stopped
  // last because the others were built on it.
  ~World() {
    window.reset();
    ticket.reset();
    apisub.reset();
    engine.reset();
    s->stop();
  }
};

void BM_ScalpCounterPass(benchmark::State& state) {
  World w;
  for (auto _ : state) {
    w.window->counter();
    // Handles the events a pass posts, so repainting changed cells counts as part of it.
    QCoreApplication::processEvents();
  }
  // An empty price would mean the loop had timed a pass that found no contract. Only the CE row is
  // checked.
  if (w.window->form().ce_ltp->text().isEmpty()) state.SkipWithError("the CE row did not resolve");
}
BENCHMARK(BM_ScalpCounterPass)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Qt picks its platform while QApplication is constructed, so this must come first. A value
  // already set in the environment is kept.
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
