// The pintrel program: the standalone scalper, started on its own.
#include "base/paths.h"
#include "base/program_lock.h"
#include "shell/folder_refusal.h"
#include "legacy/brokerapi/instruments_builders.h"
#include "platform/os_handoff.h"
#include "shell/workers.h"
#include "standalone/engine/account_files.h"
#include "standalone/engine/deployment.h"
#include "standalone/engine/entry_service.h"
#include "standalone/engine/logs.h"
#include "standalone/engine/price_feed.h"
#include "standalone/engine/scalper.h"
#include "standalone/engine/sign_in_flow.h"
#include "standalone/engine/startup.h"
#include "standalone/engine/tables.h"
#include "standalone/engine/trade_engine.h"
#include "standalone/ui/application.h"
#include "standalone/ui/helpers.h"
#include "standalone/ui/home_tools.h"
#include "standalone/ui/home_window.h"
#include "standalone/ui/login_window.h"
#include "standalone/ui/pages.h"
#include "standalone/ui/sound_player.h"
#include "standalone/ui/style.h"

#include <QApplication>
#include <QIcon>
#include <QPointer>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace {

// The working folder's lock (its logs and book files), held until the process ends. Made before any
// logger, so it is released after their last lines.
std::optional<velmora::base::ProgramLock>& folder_lock() {
  static std::optional<velmora::base::ProgramLock> held;
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace velmora::standalone;

  (void)folder_lock();
  const fs::path folder = working_folder();
  try {
    // Before its logs or books open: a copy that is closing is waited for.
    folder_lock().emplace(velmora::base::lock_program_folder(folder, PINTREL_NAME));
  } catch (const std::exception& e) {
    velmora::shell::tell_folder_in_use(argc, argv, PINTREL_NAME, e.what());
    return 1;
  }
  Config config;
  try {
    config = begin_process(folder);
  } catch (const std::exception& e) {
    // Without its logs the program would trade blind.
    std::fprintf(stderr, "%s cannot open its logs in %s: %s\n", PINTREL_NAME, folder.c_str(), e.what());
    return 1;
  }
  Scalper scalper(folder, std::make_shared<SystemClock>(), std::make_shared<RealSleeper>());
  ui::apply_dpi_setting(config);  // before the application object
  const std::string alert = (velmora::base::resource_dir() / "alert.wav").string();
  scalper.g.write([&](ProcessData& d) { d.Folder = alert; });

  ui::Application app(argc, argv, [&scalper](const std::string& trace) { scalper.log_uncaught(trace); });
  ui::register_resources();
  ui::Application::apply_config(config);
  QApplication::setWindowIcon(QIcon(ui::APP_ICON));
  scalper.start_background();

  Deployment deployment;
  try {
    deployment = load_deployment(velmora::base::resource_dir(), !velmora::base::packaged_run());
  } catch (const std::exception& e) {
    VL_ERROR(MAINLOG, "deployment settings unreadable: {}", e.what());
  }
  AccountFiles files(folder);
  SignInFlow::Deps deps;
  deps.save_instruments = [](const std::string& broker) {
    velmora::legacy::brokerapi::Instruments instruments(velmora::legacy::brokerapi::production_instrument_builders());
    instruments.Save({broker});
  };
  deps.make_feed = [&scalper](const std::string& broker, const nlohmann::json& headers) {
    return make_price_feed(broker, headers, &feed_log(scalper.folder(), scalper.today()));
  };
  SignInFlow flow(scalper, deployment, files, std::move(deps));
  bool signed_in = false;
  {
    ui::LoginWindow window(flow);
    QPointer<ui::UpgradeWindow> offer;
    QObject::connect(
        &window, &ui::LoginWindow::upgrade_offered, [&offer, &scalper](const QString& version, const QString& link) {
          if (offer) offer->close();
          offer = new ui::UpgradeWindow(
              version, link, ui::production_installer_steps([&scalper](int status) { scalper.terminate(status); }));
          offer->setAttribute(Qt::WA_DeleteOnClose);
          offer->show();
        });
    signed_in = ui::run_until_closed(window);
  }
  // Without a completed sign-in the process ends.
  if (!signed_in || !scalper.g.read([](const ProcessData& d) { return d.Login; })) {
    scalper.stop();
    return 0;
  }
  auto player = std::make_shared<ui::SoundPlayer>(QString::fromStdString(alert));
  TradeEngine engine(scalper, player);
  engine.set_broker(flow.api(), flow.headers());
  scalper.after_sign_in(engine.restore_hooks([&flow](const std::string& token, const std::string& symbol) {
    PriceStream* stream = flow.stream();
    if (stream == nullptr) throw std::runtime_error("no price stream");
    stream->apisub().subscribe(token, symbol);
  }));
  // The window's events keep running through the wait.
  if (const auto wait = after_restore_wait(scalper.brokr()); wait.count() > 0) {
    ui::QtSleep(static_cast<int>(wait.count()));
  }
  std::printf("%s: signed in to %s (%s); book %s, %zu trade(s)\n", PINTREL_NAME, scalper.brokr().c_str(),
              flow.paper() ? "Paper" : "Live", scalper.book_path().filename().c_str(), scalper.dff.size());
  std::fflush(stdout);

  ui::HomeServices services;
  services.ticket.market = flow.market();
  services.ticket.subscribe = [&flow](const std::string& token, const std::string& symbol) {
    if (PriceStream* stream = flow.stream()) stream->apisub().subscribe(token, symbol);
  };
  services.ticket.broker = flow.api();
  services.ticket.headers = flow.headers();
  services.ticket.files = &files;
  services.deployment = deployment;
  services.creds = flow.creds();
  services.handoff = velmora::platform::os_handoff();
  std::unique_ptr<ui::HomeTools> tools;
  services.open_tradebook = [&tools] {
    if (tools) tools->open_tradebook();
  };
  ui::HomeWindow home(scalper, std::move(services));
  EntryDeps entry_deps;
  entry_deps.broker = flow.api();
  entry_deps.headers = flow.headers();
  entry_deps.subscribe = [&flow](const std::string& token, const std::string& symbol) {
    if (PriceStream* stream = flow.stream()) stream->apisub().subscribe(token, symbol);
  };
  entry_deps.market = [&flow] { return flow.market(); };
  entry_deps.span = span_over_https(deployment.ca_file);
  entry_deps.player = player;
  tools = std::make_unique<ui::HomeTools>(home, scalper, engine, player, std::move(entry_deps));
  home.show();
  // The window's confirmed close ends the process with status 9; nothing else ends this loop.
  const int status = QApplication::exec();
  // The screens' calls still running write to the books and logs the lines below close.
  velmora::shell::wait_for_calls();
  tools.reset();
  scalper.stop();
  return status;
}
