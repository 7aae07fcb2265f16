/*
 * Builds the world the ticket tests run in, takes it down again, and gives them short helpers to
 * feed prices and read results. Setup replaces the context's adapter factory and the flip hook
 * before the service is created, so orders, margin answers and flips each pass a gate that a test
 * can close. Prices go to both accounts' feeds, and results are read from the ticket, the sounds,
 * the send log and the ledger.
 */
#include "ticket_fixture.h"
#include "support/test_paths.h"

#include "marketdata/contract_master.h"
#include "shell/workers.h"
#include "ui/pintrel/layout/m2_ui.h"

#include <QApplication>
#include <QLabel>

namespace velmora::pintrel_test {

namespace fs = std::filesystem;

TicketFixture::TicketFixture() : kit("scalper_kit_dhan.csv") {}

void TicketFixture::SetUp() {
  sound_dir = kit.dir / "sounds";
  fs::create_directories(sound_dir);
  const fs::path shipped = fs::path(velmora::test::data_dir()).parent_path().parent_path() / "resource";
  for (const char* f : {"entry.wav", "exit.wav", "modify.wav", "alert.wav"}) fs::copy_file(shipped / f, sound_dir / f);

  kit.connect("Zerodha", "ZR1234");
  runtime::ToolContext ctx = kit.context();
  ctx.live_adapter = [this](const std::string& broker_name, const nlohmann::json&,
                            const std::optional<platform_api::ProxyCredential>&,
                            const std::string& key) -> std::shared_ptr<engine::BrokerAdapter> {
    auto a = std::make_shared<SlowMarginAdapter>(broker_name + "Live", margins);
    a->clock = kit.clock.fn();
    a->set_script([this, key](const engine::OrderRequest& r) {
      // Logged before the gate, so a test can count an order that is still held there. The refusal
      // flag is read after it, so it can be changed while the order waits.
      log.add(key, r);
      broker.pass();
      return refuse_zerodha && key == ZERODHA ? fakes::ScriptedAdapter::Answer::refuse
                                              : fakes::ScriptedAdapter::Answer::accept;
    });
    std::lock_guard g(mu);
    adapters.push_back(a);
    return a;
  };
  runtime::ServiceHooks hooks;
  hooks.flip = [this](engine::RuntimeEngine& e, const std::string& id, const std::string& what, bool confirmed) {
    flip_gate.pass();
    return e.flip(id, what, 0.0, confirmed);
  };
  svc = std::make_shared<runtime::PintrelService>(ctx, hooks);
  ASSERT_EQ(svc->sync_accounts(), (std::vector<std::string>{DHAN, ZERODHA}));
  svc->set_selected_keys({DHAN, ZERODHA});
  svc->set_amount("1");
  sounds = std::make_shared<ui::pintrel::Sounds>(true, sound_dir);
  make_ticket();
}

// The gates open first, since a worker held at one would never finish. The ticket goes before the
// wait, and the service is released last, after deferred deletions have run.
void TicketFixture::TearDown() {
  broker.open();
  margins.open();
  flip_gate.open();
  ticket.reset();
  shell::wait_for_calls();
  EXPECT_TRUE(workers_done());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  svc.reset();
}

void TicketFixture::make_ticket() {
  // Assignment alone would build the new ticket while the old one was still alive.
  ticket.reset();
  ticket = std::make_unique<ui::pintrel::ScalperDashboard>(svc, sounds);
}

// A use count of 1 means only the fixture holds the service. Events are processed on each round so
// that queued results can be delivered and let go of their references.
bool TicketFixture::workers_done(int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    QCoreApplication::processEvents();
    if (svc.use_count() == 1) return true;
    QThread::msleep(10);
  }
  return svc.use_count() == 1;
}

void TicketFixture::spot(double p) {
  for (const char* key : {DHAN, ZERODHA}) kit.tick(key, "NSE", "13", p);
}

void TicketFixture::price(const marketdata::Contract& c, double p) {
  for (const char* key : {DHAN, ZERODHA}) kit.tick(key, c.exchange, c.token, p);
}

const marketdata::Contract& TicketFixture::nifty(double strike, const char* type) const {
  const marketdata::Contract* c = svc->_primary()->master->contract("NIFTY", weekly, strike, type);
  if (!c) throw std::logic_error("no such NIFTY contract in the kit's file");
  return *c;
}

QString TicketFixture::status() const { return ticket->ui().processLabel->text(); }

int TicketFixture::sounded(const std::string& event) const {
  return static_cast<int>(std::count(sounds->played.begin(), sounds->played.end(), event));
}

std::size_t TicketFixture::sends() { return log.copy().size(); }

std::size_t TicketFixture::open_legs() { return svc->ledger().open_trades("pintrel").size(); }

}  // namespace velmora::pintrel_test
