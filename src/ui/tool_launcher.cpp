/*
 * Opens the two trading tools from their Home tiles and closes them again when a sign-in ends. An
 * opening checks for a supported broker connection, takes the service from the context or builds
 * one, and has a worker sync the accounts and start it; a callback then builds the window. Two
 * static lists hold a record per sign-in, which carries the window, the progress tip and the
 * loading and abandoned flags between launch, window close and sign-out. Services are shared
 * through a deleter that sends their deletion back to their own thread, with a list emptied at
 * exit for late ones.
 */
#include "ui/tool_launcher.h"

#include "base/log.h"
#include "brokers/session_store.h"
#include "platform_api/desktop.h"
#include "runtime/pintrel_service.h"
#include "runtime/wendrel_service.h"
#include "shell/app_context.h"
#include "shell/tool_context.h"
#include "ui/keymaps.h"
#include "ui/kit/icons.h"
#include "ui/kit/navigation.h"
#include "ui/kit/notices.h"
#include "ui/pintrel/dashboard.h"
#include "ui/pintrel/window.h"
#include "ui/screen.h"
#include "ui/wendrel/wendrel_page.h"
#include "ui/wendrel/wendrel_window.h"

#include <QApplication>
#include <QTemporaryDir>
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
const char* const PINTREL_ID = "pintrel";

// Owns the launch workers for the whole process, so a sync outlives the shell window it was
// started from and its answer is never lost (a sign-out during a sync must still stop the service).
QObject* launcher_owner() {
  // The QPointer turns null when the application deletes this child object, so a later call builds
  // a new owner instead of returning a dangling pointer.
  static QPointer<QObject> owner;
  if (!owner) {
    owner = new QObject();
    if (qApp) owner->setParent(qApp);
  }
  return owner;
}

// A list, because references to its records are handed out and kept across calls: adding or
// removing other records does not move them, as a vector would.
std::list<WendrelRecord>& records() {
  static std::list<WendrelRecord> all;
  return all;
}

// Records of sign-ins that are gone and hold nothing any more are dropped.
void prune() {
  auto& all = records();
  all.remove_if([](const WendrelRecord& r) { return r.ctx.expired() && !r.window && !r.loading; });
}

// Matches on the locked pointer, not the address, so a new context allocated where a freed one lay
// does not inherit the old record. The context must not be null: an expired record locks to null
// and would match it.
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
// Guards the list below, which a worker may fill from delete_on_gui while the main thread empties
// it in reap_services.
std::mutex graveyard_mu;
std::vector<QObject*>& graveyard() {
  static std::vector<QObject*> all;
  return all;
}

// The deleter of a service shared with workers: on its own thread at once, else through the GUI
// loop while it runs, else at exit.
void delete_on_gui(QObject* s) {
  if (QThread::currentThread() == s->thread()) {
    delete s;
  } else if (!loop_ended) {
    // If the loop ends between the check above and this post, the delete is not lost:
    // reap_services sends the deferred deletes that are still queued before it empties the list.
    s->deleteLater();
  } else {
    std::lock_guard g(graveyard_mu);
    graveyard().push_back(s);
  }
}

// Without an application object the flag stays false, so a later gui_owned call tries again; once
// set, it prevents a second connection and a second exit routine. Qt runs the routine while the
// application object is being destroyed, after aboutToQuit has switched the deleter over to the
// list.
void watch_event_loop() {
  static bool once = false;
  if (once || !qApp) return;
  once = true;
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { note_event_loop_ended(true); });
  qAddPostRoutine([] { reap_services(); });
}

std::shared_ptr<runtime::WendrelService> default_service(const std::shared_ptr<shell::AppContext>& ctx) {
  // Wrapped before anything else uses it, so every copy of the pointer, the worker's included,
  // carries the GUI-thread deleter. Both connections below are in place before the worker syncs
  // and starts the service.
  auto svc = gui_owned(new runtime::WendrelService(shell::tool_context(ctx)));
  shell::connect_broker_status(*svc);
  shell::connect_leg_changes(*svc);
  return svc;
}

// Runs on the launch worker. The accounts are synced before the start, so the service does not
// begin without them; the size of the returned list becomes the count in the "Ready" text.
std::vector<std::string> default_sync_and_start(runtime::WendrelService& svc) {
  std::vector<std::string> keys = svc.sync_accounts();
  svc.start();
  return keys;
}

// One match is enough. Empty session entries and sessions whose account the context does not find
// are skipped, and a context without a session store counts as unconnected.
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
  // The cast gives null for a shell window of another type, and a navigation without a "brokers"
  // page stays where it is; the notice alone then has to guide the user.
  if (auto* nav = qobject_cast<kit::NavigationWindow*>(shell_window); nav && nav->keys().contains(QStringLiteral("brokers")))
    nav->set_current(QStringLiteral("brokers"));
}

void centre(QWidget* tip, QWidget* over) {
  if (!tip || !over) return;
  // Sized first, since the offsets below use the tip's final width and height. A tip 300 wide over
  // a window 1000 wide lands at x = 350; one 400 wide over 300 would give -50 and is held at 0, so
  // its left edge stays visible.
  tip->adjustSize();
  const int x = std::max(0, (over->width() - tip->width()) / 2);
  const int y = std::max(0, (over->height() - tip->height()) / 2);
  tip->move(x, y);
}

void open_window(WendrelRecord& rec, const std::shared_ptr<runtime::WendrelService>& svc) {
  auto* page = new wendrel::WendrelPage(svc);
  auto* window = new wendrel::WendrelWindow(page);
  // Qt deletes the window after an accepted close, so the record only watches it through a
  // QPointer and must not delete it.
  window->setAttribute(Qt::WA_DeleteOnClose);
  rec.page = page;
  rec.window = window;
  // Held weakly, so the connection, which lasts as long as the window, does not keep the sign-in
  // alive.
  const std::weak_ptr<shell::AppContext> weak = rec.ctx;
  QObject::connect(window, &wendrel::WendrelWindow::closed, launcher_owner(), [weak, key = rec.key] {
    for (auto& r : records()) {
      // After the sign-in has gone both locks give null and compare equal, so the key is what then
      // picks the right record.
      if (r.key == key && r.ctx.lock() == weak.lock()) {
        r.window.clear();
        r.page.clear();
      }
    }
  });
  // Connected after the handler above, and Qt calls slots in the order of connection: the record
  // has forgotten the window by the time the service stops.
  tie_service_to_window(svc, window, QString::fromLatin1(WENDREL_ID));
  if (hooks().on_window) hooks().on_window(window);
  window->showMaximized();
  window->raise();
  window->activateWindow();
  page->on_ready();
}

// ---- the scalper's records ----

std::list<PintrelRecord>& pintrel_records() {
  static std::list<PintrelRecord> all;
  return all;
}

// Same matching rule as record_for, with the pruning done in place; here too the context must not
// be null.
PintrelRecord& pintrel_record_for(const std::shared_ptr<shell::AppContext>& ctx) {
  auto& all = pintrel_records();
  all.remove_if([](const PintrelRecord& r) { return r.ctx.expired() && !r.window && !r.loading; });
  for (auto& r : all)
    if (r.ctx.lock() == ctx) return r;
  PintrelRecord r;
  r.ctx = ctx;
  r.key = ctx.get();
  all.push_back(std::move(r));
  return all.back();
}

PintrelLaunchHooks& pintrel_hooks() {
  static PintrelLaunchHooks h;
  return h;
}

std::shared_ptr<runtime::PintrelService> default_pintrel_service(const std::shared_ptr<shell::AppContext>& ctx) {
  auto svc = gui_owned(new runtime::PintrelService(shell::tool_context(ctx)));
  shell::connect_broker_status(*svc);
  shell::connect_leg_changes(*svc);
  return svc;
}

std::vector<std::string> default_pintrel_sync(runtime::PintrelService& svc) {
  std::vector<std::string> keys = svc.sync_accounts();
  svc.start();
  return keys;
}

void open_pintrel_window(PintrelRecord& rec, const std::shared_ptr<runtime::PintrelService>& svc,
                         const QString& ready) {
  auto* ticket = new pintrel::ScalperDashboard(svc);
  auto* window = new pintrel::PintrelWindow(svc, ticket);
  window->setAttribute(Qt::WA_DeleteOnClose);
  rec.dashboard = ticket;
  rec.window = window;
  const std::weak_ptr<shell::AppContext> weak = rec.ctx;
  // First the record forgets the window and its ticket, then the service stops.
  QObject::connect(window, &pintrel::PintrelWindow::closed, launcher_owner(), [weak, key = rec.key] {
    for (auto& r : pintrel_records()) {
      if (r.key == key && r.ctx.lock() == weak.lock()) {
        r.window.clear();
        r.dashboard.clear();
      }
    }
  });
  tie_service_to_window(svc, window, QString::fromLatin1(PINTREL_ID));
  if (pintrel_hooks().on_window) pintrel_hooks().on_window(window);
  // The tip is finished in this callback rather than at the end of the sync, so it stays up while
  // the window prepares itself. Its QPointer is copied into the callback, which then needs no
  // record and copes with a tip that has already been deleted.
  window->open(
      [tip = rec.tip, ready] {
        if (tip) tip->set_done(ready);
      },
      pintrel_hooks().prime_wait_ms.value_or(pintrel::PintrelWindow::PRIME_WAIT_MS));
}

}  // namespace

void note_event_loop_ended(bool ended) { loop_ended = ended; }

std::shared_ptr<runtime::WendrelService> gui_owned(runtime::WendrelService* service) {
  watch_event_loop();
  return std::shared_ptr<runtime::WendrelService>(service, [](runtime::WendrelService* s) { delete_on_gui(s); });
}

std::shared_ptr<runtime::PintrelService> gui_owned(runtime::PintrelService* service) {
  watch_event_loop();
  return std::shared_ptr<runtime::PintrelService>(service, [](runtime::PintrelService* s) { delete_on_gui(s); });
}

// Must run on the main thread, since both kinds of pending delete belong there. Deferred deletes
// are named by event type because Qt does not run them in a plain sendPostedEvents call. The
// result counts the services taken from the list, not the posted deletes.
int reap_services() {
  // Deletes still posted from before the loop ended run here too, on this (the main) thread.
  if (qApp && QThread::currentThread() == qApp->thread())
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // Swapped out under the lock and deleted outside it: a destructor that joins a thread would
  // otherwise deadlock if that thread were waiting to put a service of its own into the list.
  std::vector<QObject*> due;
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

// Built on the first call. The ids are the strings under which the services are stored in the
// context, and the load checks below look the tiles up by them; the empty last field marks a tile
// as one that opens.
const std::vector<home::AppSpec>& home::APPS() {
  static const std::vector<home::AppSpec> apps{
      {QStringLiteral("pintrel"), QStringLiteral("Pintrel"),
       QStringLiteral("Discretionary options scalping: one-click entries with automated SL, target, trailing and "
                      "global MTM controls."),
       QStringLiteral("SPEED_HIGH"), &open_pintrel, QString()},
      {QStringLiteral("wendrel"), QStringLiteral("Wendrel"),
       QStringLiteral("Strike-shifting terminal for professionals: option chain, staged entries, per-leg "
                      "adjustments, global controls."),
       QStringLiteral("MARKET"), &open_wendrel, QString()},
  };
  return apps;
}

// Replaces the whole set. A member left empty falls back to the built-in behaviour, so passing a
// default-constructed value undoes earlier hooks.
void set_wendrel_launch_hooks(WendrelLaunchHooks h) { hooks() = std::move(h); }

// The expiry test keeps a leftover record from answering for a new context at the same address. Do
// not store the result: a later launch may prune the record once its sign-in has gone.
WendrelRecord* wendrel_record(const shell::AppContext* ctx) {
  for (auto& r : records())
    if (r.key == ctx && !r.ctx.expired()) return &r;
  return nullptr;
}

QObject* launcher_context() { return launcher_owner(); }

std::function<void()> stop_on_close(std::shared_ptr<runtime::DiscretionaryAppService> service, const QString& name) {
  // Worked out before the service is moved into the lambda below, which leaves the parameter null.
  // With an empty name the log shows the service's class name instead.
  const std::string label =
      name.isEmpty() && service ? std::string(service->metaObject()->className()) : name.toStdString();
  // The returned function shares ownership, so the service lives at least until the connection
  // that holds it is dropped. Exceptions end here because Qt does not support them passing out of
  // a slot.
  return [service = std::move(service), label] {
    if (!service) return;
    try {
      service->stop();
      VL_INFO("app", "{}: window closed -- stopped tracking everything until it is opened again", label);
    } catch (const std::exception& e) {
      VL_ERROR_TRACE("app", e.what(), "{}: stopping the service on close failed", label);
    } catch (...) {
      VL_ERROR("app", "{}: stopping the service on close failed", label);
    }
  };
}

// The launch both tools share: raise an open window, else show the tip and sync the accounts and
// start the service on a worker; `ready` opens the window on the GUI thread. A sign-out while the
// sync runs (`abandoned`) opens nothing and stops the service.
template <class Record, class Service, class Run, class Ready>
void launch(Record& rec, std::list<Record>& all, const std::shared_ptr<shell::AppContext>& ctx,
            const std::shared_ptr<Service>& svc, QWidget* shell_window, const QString& title, const char* name,
            Run run, Ready ready) {
  // An open window means the launch has already been through, so a second click neither syncs
  // again nor restarts the service.
  if (rec.window) {
    raise_window(rec.window);
    return;
  }
  if (rec.loading) return;  // one sync at a time
  rec.loading = true;
  // The record is reused for later launches of the same sign-in, so a mark left by an earlier
  // sign-out attempt must not cancel this one.
  rec.abandoned = false;
  if (shell_window) {
    auto* tip = new kit::ProgressTip(QStringLiteral("Opening ") + title, LOADING_TEXT, shell_window);
    tip->show();
    centre(tip, shell_window);
    rec.tip = tip;
  }
  // The callbacks hold the sign-in weakly, so a slow sync cannot keep a signed-out context alive.
  // The service is held strongly, because the worker is using it.
  const std::weak_ptr<shell::AppContext> weak = ctx;
  const shell::AppContext* key = ctx.get();
  // The record is looked up again when the worker returns instead of keeping a reference to it,
  // since it may have been pruned by then. Capturing the list by reference is fine: both callers
  // pass a function-local static.
  auto find = [weak, key, &all]() -> Record* {
    auto alive = weak.lock();
    if (!alive) return nullptr;
    for (auto& r : all)
      if (r.key == key && r.ctx.lock() == alive) return &r;
    return nullptr;
  };
  rec.worker = shell::run_in_thread(
      launcher_owner(), [svc, run] { return run(*svc); },
      [svc, find, ready](std::vector<std::string> keys) {
        Record* r = find();
        // A missing record means the sign-in itself has gone, which is treated like an abandoned
        // one. The stop is needed because the worker has already started the service, and with no
        // window opened there is no closed signal to do it.
        if (!r || r->abandoned) {
          // Signed out while the sync ran: nothing opens, nothing keeps running.
          if (r) {
            r->loading = false;
            if (r->tip) r->tip->set_done(QStringLiteral("Cancelled"));
          }
          svc->stop();
          return;
        }
        // Cleared before the window is built, so from here on the record's window, not the flag,
        // is what blocks a second launch.
        r->loading = false;
        ready(*r, keys);
      },
      [find, title, name, shell = QPointer<QWidget>(shell_window)](const QString& error) {
        Record* r = find();
        if (r) {
          r->loading = false;
          if (r->tip) r->tip->set_done(error);
        }
        // An abandoned launch ends quietly: the user has signed out, so an error bar about the
        // tool would only confuse.
        if (r && r->abandoned) return;
        VL_ERROR("app", "{}: could not start: {}", name, error.toStdString());
        if (shell) kit::InfoBar::error(shell, title + QStringLiteral(" could not start"), error, COULD_NOT_START_MS);
      });
}

void open_wendrel(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window) {
  if (!ctx) return;
  const QString title = QStringLiteral("Wendrel");
  if (!has_supported_connection(*ctx)) {
    connect_first(shell_window, title);
    return;
  }
  // The cast gives null both when nothing is stored and when the stored service is of another
  // type; either way a new one is built and stored. Later openings find it and start the same
  // service again after a close has stopped it.
  std::shared_ptr<runtime::WendrelService> svc =
      std::dynamic_pointer_cast<runtime::WendrelService>(ctx->service(WENDREL_ID));
  if (!svc) {
    svc = hooks().make_service ? hooks().make_service(ctx) : default_service(ctx);
    ctx->set_service(WENDREL_ID, svc);
  }
  launch(record_for(ctx), records(), ctx, svc, shell_window, title, "wendrel",
         hooks().sync_and_start ? hooks().sync_and_start : &default_sync_and_start,
         [svc](WendrelRecord& r, const std::vector<std::string>& keys) {
           // The tip is finished before the window is built, unlike in the scalper's launch, where
           // it waits for the window's own callback.
           if (r.tip) r.tip->set_done(QStringLiteral("Ready · %1 account(s)").arg(keys.size()));
           open_window(r, svc);
         });
}

void set_pintrel_launch_hooks(PintrelLaunchHooks h) { pintrel_hooks() = std::move(h); }

PintrelRecord* pintrel_record(const shell::AppContext* ctx) {
  for (auto& r : pintrel_records())
    if (r.key == ctx && !r.ctx.expired()) return &r;
  return nullptr;
}

void open_pintrel(const std::shared_ptr<shell::AppContext>& ctx, QWidget* shell_window) {
  if (!ctx) return;
  const QString title = QStringLiteral("Pintrel");
  if (!has_supported_connection(*ctx)) {
    connect_first(shell_window, title);
    return;
  }
  std::shared_ptr<runtime::PintrelService> svc =
      std::dynamic_pointer_cast<runtime::PintrelService>(ctx->service(PINTREL_ID));
  if (!svc) {
    svc = pintrel_hooks().make_service ? pintrel_hooks().make_service(ctx) : default_pintrel_service(ctx);
    ctx->set_service(PINTREL_ID, svc);
  }
  launch(pintrel_record_for(ctx), pintrel_records(), ctx, svc, shell_window, title, "pintrel",
         pintrel_hooks().sync_and_start ? pintrel_hooks().sync_and_start : &default_pintrel_sync,
         [svc](PintrelRecord& r, const std::vector<std::string>& keys) {
           const QString ready = QStringLiteral("Ready · %1 account(s)").arg(keys.size());
           // Only the text changes here; open_pintrel_window marks the tip as done once the window
           // calls back.
           if (r.tip) r.tip->set_content(ready);
           open_pintrel_window(r, svc, ready);
         });
}

void load_pintrel_launcher() {
  const auto& apps = home::APPS();
  const auto it = std::find_if(apps.begin(), apps.end(), [](const home::AppSpec& a) { return a.id == PINTREL_ID; });
  // Three things can make a tile dead: no entry with this id, an entry without an open function,
  // or a text saying why it is unavailable.
  if (it == apps.end() || !it->open || !it->unavailable.isEmpty())
    throw std::runtime_error("the Pintrel tile opens nothing");
  if (kit::icon_pixmap(kit::Icon::speed, 30, Qt::white).isNull()) throw std::runtime_error("the Pintrel icon is empty");
}

void load_pintrel_screens() {
  // A sign-in without accounts in a folder of its own: nothing of the user's data is touched.
  QTemporaryDir dir;
  if (!dir.isValid()) throw std::runtime_error("no temporary folder for the Pintrel screens");
  shell::ContextOptions options;
  options.data_dir = dir.path().toStdString();
  auto ctx = shell::AppContext::create(platform_api::LoginResult{}, nullptr, options);
  {
    // The inner block releases the service before the context and the temporary folder it was
    // built on go away. A plain shared pointer does here, since no launch worker shares the
    // service.
    auto svc = std::make_shared<runtime::PintrelService>(shell::tool_context(ctx));
    auto* window = new pintrel::PintrelWindow(svc, new pintrel::ScalperDashboard(svc));
    window->start();
    window->close_without_asking();
    // Read before the delete, while the window still exists, and acted on only after the service
    // has stopped, so a failed check does not leave the window or a running service behind.
    const bool closed = window->closing_done();
    delete window;
    svc->stop();
    if (!closed) throw std::runtime_error("the Pintrel window did not close");
  }
}

void load_wendrel_launcher() {
  // The same three tile conditions as in load_pintrel_launcher, followed by the icon and the
  // shortcut sheet.
  const auto& apps = home::APPS();
  const auto it = std::find_if(apps.begin(), apps.end(), [](const home::AppSpec& a) { return a.id == WENDREL_ID; });
  if (it == apps.end() || !it->open || !it->unavailable.isEmpty())
    throw std::runtime_error("the Wendrel tile opens nothing");
  if (kit::icon_pixmap(kit::Icon::market, 30, Qt::white).isNull()) throw std::runtime_error("the Wendrel icon is empty");
  ShortcutsDialog sheet(WENDREL_SHORTCUTS, QStringLiteral("Wendrel shortcuts"));
  if (WENDREL_SHORTCUTS.empty()) throw std::runtime_error("the Wendrel key table is empty");
}

// Scalper windows go first, then the terminal's. A refusal returns at once, so if the scalper is
// kept the terminal is not touched, while a terminal that is kept leaves the scalper already
// closed.
bool close_tool_windows(const shell::AppContext* ctx, bool ask) {
  for (auto& r : pintrel_records()) {
    if (r.key != ctx) continue;
    // The sync itself is not interrupted; launch reads this mark when the worker returns and then
    // stops the service instead of opening a window.
    if (r.loading) r.abandoned = true;
    if (!r.window) continue;
    // A copy, because the closed handler clears the record's own pointer during the close, and the
    // check below still needs to ask the window.
    const QPointer<pintrel::PintrelWindow> window = r.window;
    if (ask) {
      if (window->has_open_legs() || window->has_working_orders() || window->calls_in_flight()) raise_window(window);
      window->close();
      // A null pointer here means the window has already been deleted, which counts as closed;
      // only a window that still exists and has not finished closing stops the sign-out.
      if (window && !window->closing_done()) return false;  // the trader kept it
    } else {
      window->close_without_asking();
    }
  }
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
