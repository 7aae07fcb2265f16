#include "ui/tool_launcher.h"

#include "base/log.h"
#include "brokers/session_store.h"
#include "platform_api/desktop.h"
#include "runtime/wendrel_service.h"
#include "shell/app_context.h"
#include "shell/tool_context.h"
#include "ui/keymaps.h"
#include "ui/kit/icons.h"
#include "ui/kit/navigation.h"
#include "ui/kit/notices.h"
#include "ui/screen.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QApplication>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>

namespace velmora::ui {

namespace {

constexpr int CONNECT_FIRST_MS = 7000;
constexpr int COULD_NOT_START_MS = 12000;
const char* const WENDREL_ID = "wendrel";

// Owns the launch workers for the whole process, so a sync outlives the shell window it was
// started from and its answer is never lost (a sign-out during a sync must still stop the service).
QObject* launcher_owner() {
  static QPointer<QObject> owner;
  if (!owner) {
    owner = new QObject();
    if (qApp) owner->setParent(qApp);
  }
  return owner;
}

std::list<WendrelRecord>& records() {
  static std::list<WendrelRecord> all;
  return all;
}

// Records of sign-ins that are gone and hold nothing any more are dropped.
void prune() {
  auto& all = records();
  all.remove_if([](const WendrelRecord& r) { return r.ctx.expired() && !r.window && !r.loading; });
}

WendrelRecord& record_for(const std::shared_ptr<shell::AppContext>& ctx) {
  prune();
  for (auto& r : records())
    if (r.ctx.lock() == ctx) return r;
  WendrelRecord r;
  r.ctx = ctx;
  r.key = ctx.get();
  records().push_back(std::move(r));
  return records().back();
}

WendrelLaunchHooks& hooks() {
  static WendrelLaunchHooks h;
  return h;
}

// Services let go on a worker after the GUI thread's event loop ended: a deleteLater would never
// run, so they wait here for the main thread at exit.
std::atomic<bool> loop_ended{false};
std::mutex graveyard_mu;
std::vector<runtime::WendrelService*>& graveyard() {
  static std::vector<runtime::WendrelService*> all;
  return all;
}

void watch_event_loop() {
  static bool once = false;
  if (once || !qApp) return;
  once = true;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { note_event_loop_ended(true); });
  qAddPostRoutine([] { reap_services(); });
}

std::shared_ptr<runtime::WendrelService> default_service(const std::shared_ptr<shell::AppContext>& ctx) {
  auto svc = gui_owned(new runtime::WendrelService(shell::tool_context(ctx)));
  shell::connect_broker_status(*svc);
  return svc;
}

std::vector<std::string> default_sync_and_start(runtime::WendrelService& svc) {
  std::vector<std::string> keys = svc.sync_accounts();
  svc.start();
  return keys;
}

bool has_supported_connection(const shell::AppContext& ctx) {
  if (!ctx.sessions()) return false;
  for (const auto& session : ctx.sessions()->connected()) {
    if (!session) continue;
    const auto account = ctx.account(session->account_key);
    if (account && platform_api::is_supported_broker(account->broker)) return true;
  }
  return false;
}

void connect_first(QWidget* shell_window, const QString& title) {
  kit::InfoBar::warning(shell_window, QStringLiteral("Connect a broker first"), connect_first_text(title),
                        CONNECT_FIRST_MS);
  if (auto* nav = qobject_cast<kit::NavigationWindow*>(shell_window); nav && nav->keys().contains(QStringLiteral("brokers")))
    nav->set_current(QStringLiteral("brokers"));
}

void centre(QWidget* tip, QWidget* over) {
  if (!tip || !over) return;
  tip->adjustSize();
  const int x = std::max(0, (over->width() - tip->width()) / 2);
  const int y = std::max(0, (over->height() - tip->height()) / 2);
  tip->move(x, y);
}

void open_window(WendrelRecord& rec, const std::shared_ptr<runtime::WendrelService>& svc) {
  auto* page = new wendrel::WendrelPage(svc);
  auto* window = new wendrel::WendrelWindow(page);
  window->setAttribute(Qt::WA_DeleteOnClose);
  rec.page = page;
  rec.window = window;
  const std::weak_ptr<shell::AppContext> weak = rec.ctx;
  QObject::connect(window, &wendrel::WendrelWindow::closed, launcher_owner(), [weak, key = rec.key] {
    for (auto& r : records()) {
      if (r.key == key && r.ctx.lock() == weak.lock()) {
        r.window.clear();
        r.page.clear();
      }
    }
  });
  tie_service_to_window(svc, window, QString::fromLatin1(WENDREL_ID));
  if (hooks().on_window) hooks().on_window(window);
  window->showMaximized();
  window->raise();
  window->activateWindow();
  page->on_ready();
}

}  // namespace

void note_event_loop_ended(bool ended) { loop_ended = ended; }

std::shared_ptr<runtime::WendrelService> gui_owned(runtime::WendrelService* service) {
  watch_event_loop();
  return std::shared_ptr<runtime::WendrelService>(service, [](runtime::WendrelService* s) {
    if (QThread::currentThread() == s->thread()) {
      delete s;
    } else if (!loop_ended) {
      s->deleteLater();
    } else {
      std::lock_guard g(graveyard_mu);
      graveyard().push_back(s);
    }
  });
}

int reap_services() {
  // Deletes still posted from before the loop ended run here too, on this (the main) thread.
  if (qApp && QThread::currentThread() == qApp->thread())
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  std::vector<runtime::WendrelService*> due;
  {
    std::lock_guard g(graveyard_mu);
    due.swap(graveyard());
  }
  for (auto* s : due) delete s;  // its destructor stops it and joins its threads
  return static_cast<int>(due.size());
}

QString connect_first_text(const QString& tool_title) {
  return tool_title +
         QStringLiteral(" trades through Alice Blue, Angel One, Dhan, Zerodha, Shoonya, Upstox, Kotak Neo, Groww or "
                        "Firstock. Connect one on the Brokers page.");
}

const std::vector<home::AppSpec>& home::APPS() {
  static const std::vector<home::AppSpec> apps{
      {QStringLiteral("pintrel"), QStringLiteral("Pintrel"),
       QStringLiteral("Discretionary options scalping: one-click entries with automated SL, target, trailing and "
                      "global MTM controls."),
       QStringLiteral("SPEED_HIGH"), &open_pintrel, NOT_IN_BUILD_TITLE + QStringLiteral(".")},
      {QStringLiteral("wendrel"), QStringLiteral("Wendrel"),
       QStringLiteral("Strike-shifting terminal for professionals: option chain, staged entries, per-leg "
                      "adjustments, global controls."),
       QStringLiteral("MARKET"), &open_wendrel, QString()},
  };
  return apps;
}

void set_wendrel_launch_hooks(WendrelLaunchHooks h) { hooks() = std::move(h); }

WendrelRecord* wendrel_record(const shell::AppContext* ctx) {
  for (auto& r : records())
    if (r.key == ctx && !r.ctx.expired()) return &r;
  return nullptr;
}

void tie_service_to_window(std::shared_ptr<runtime::DiscretionaryAppService> service, wendrel::WendrelWindow* window,
                           const QString& name) {
  if (!service || !window) return;
  const std::string label =
      name.isEmpty() ? std::string(service->metaObject()->className()) : name.toStdString();
  QObject::connect(window, &wendrel::WendrelWindow::closed, launcher_owner(), [service, label] {
    try {
      service->stop();
      VL_INFO("app", "{}: window closed -- stopped tracking everything until it is opened again", label);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("app", e.what(), "{}: stopping the service on close failed", label);
    } catch (...) {
      VL_ERROR("app", "{}: stopping the service on close failed", label);
    }
  });
}

void open_pintrel(const std::shared_ptr<shell::AppContext>&, QWidget* shell_window) {
  kit::InfoBar::information(shell_window, NOT_IN_BUILD_TITLE, PINTREL_NOT_IN_BUILD, 5000);
}

void open_wendrel(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window) {
  if (!ctx) return;
  const QString title = QStringLiteral("Wendrel");
  if (!has_supported_connection(*ctx)) {
    connect_first(shell_window, title);
    return;
  }
  std::shared_ptr<runtime::WendrelService> svc =
      std::dynamic_pointer_cast<runtime::WendrelService>(ctx->service(WENDREL_ID));
  if (!svc) {
    svc = hooks().make_service ? hooks().make_service(ctx) : default_service(ctx);
    ctx->set_service(WENDREL_ID, svc);
  }
  WendrelRecord& rec = record_for(ctx);
  if (rec.window) {
    raise_window(rec.window);
    return;
  }
  if (rec.loading) return;  // one sync at a time
  rec.loading = true;
  rec.abandoned = false;
  if (shell_window) {
    auto* tip = new kit::ProgressTip(QStringLiteral("Opening ") + title, LOADING_TEXT, shell_window);
    tip->show();
    centre(tip, shell_window);
    rec.tip = tip;
  }
  const auto run = hooks().sync_and_start ? hooks().sync_and_start : &default_sync_and_start;
  const std::weak_ptr<shell::AppContext> weak = ctx;
  const shell::AppContext* key = ctx.get();
  auto find = [weak, key]() -> WendrelRecord* {
    auto alive = weak.lock();
    if (!alive) return nullptr;
    for (auto& r : records())
      if (r.key == key && r.ctx.lock() == alive) return &r;
    return nullptr;
  };
  rec.worker = shell::run_in_thread(
      launcher_owner(), [svc, run] { return run(*svc); },
      [svc, find, title](std::vector<std::string> keys) {
        WendrelRecord* r = find();
        if (!r || r->abandoned) {
          // Signed out while the sync ran: nothing opens, nothing keeps running.
          if (r) {
            r->loading = false;
            if (r->tip) r->tip->set_done(QStringLiteral("Cancelled"));
          }
          svc->stop();
          return;
        }
        r->loading = false;
        if (r->tip) {
          r->tip->set_done(QStringLiteral("Ready · %1 account(s)").arg(keys.size()));
        }
        open_window(*r, svc);
      },
      [svc, find, title, shell = QPointer<QWidget>(shell_window)](const QString& error) {
        WendrelRecord* r = find();
        if (r) {
          r->loading = false;
          if (r->tip) r->tip->set_done(error);
        }
        if (r && r->abandoned) return;
        VL_ERROR("app", "wendrel: could not start: {}", error.toStdString());
        if (shell) kit::InfoBar::error(shell, title + QStringLiteral(" could not start"), error, COULD_NOT_START_MS);
      });
}

void load_wendrel_launcher() {
  const auto& apps = home::APPS();
  const auto it = std::find_if(apps.begin(), apps.end(), [](const home::AppSpec& a) { return a.id == WENDREL_ID; });
  if (it == apps.end() || !it->open || !it->unavailable.isEmpty())
    throw std::runtime_error("the Wendrel tile opens nothing");
  if (kit::icon_pixmap(kit::Icon::market, 30, Qt::white).isNull()) throw std::runtime_error("the Wendrel icon is empty");
  ShortcutsDialog sheet(WENDREL_SHORTCUTS, QStringLiteral("Wendrel shortcuts"));
  if (WENDREL_SHORTCUTS.empty()) throw std::runtime_error("the Wendrel key table is empty");
}

bool close_tool_windows(const shell::AppContext* ctx, bool ask) {
  for (auto& r : records()) {
    if (r.key != ctx) continue;
    if (r.loading) r.abandoned = true;
    if (!r.window) continue;
    const QPointer<wendrel::WendrelWindow> window = r.window;
    if (ask) {
      // The question is drawn over the terminal: a minimised or buried window would hide it, and
      // the sign-out would seem to go on unasked.
      if (window->page && (window->page->has_open_legs() || window->page->placement_in_flight()))
        raise_window(window);
      window->close();
      if (window && !window->closing_done()) return false;  // the trader kept it
    } else {
      window->close_without_asking();
    }
  }
  return true;
}

}  // namespace velmora::ui
