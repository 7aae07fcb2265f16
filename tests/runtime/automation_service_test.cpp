// The tool's automation over its real engine and tick loop: rules on real paper and live legs of
// the kit's Dhan account, judged after each engine pass, fired on the automation worker through
// the engine's own exits, with the tool's toasts and diary lines.

#include "kit.h"

#include "automation/service.h"
#include "engine/ledger.h"
#include "engine/model.h"
#include "engine/runtime_engine.h"
#include "runtime/tool_market.h"
#include "runtime/tool_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace velmora::runtime_kit {
namespace {

using automation::AutomationRule;
using engine::Json;

const marketdata::Date MONTHLY{std::chrono::year(2030), std::chrono::month(1), std::chrono::day(31)};
const Json EXIT = Json{{"type", "exit"}};

Json nifty_at_or_above(double level) {
  return Json{{"type", "underlying_level"}, {"symbol", "NIFTY"}, {"comparator", "gte"}, {"level", level}};
}

// A broker whose order sends for a sell (the exit of a bought leg) wait at a gate while it is
// closed: a fire that waits for its exit as long as the test wants. Status reads never wait.
class HeldExitAdapter : public fakes::ScriptedAdapter {
 public:
  explicit HeldExitAdapter(Gate& gate) : ScriptedAdapter("DhanLive"), gate_(gate) {}
  engine::PlaceOutcome place_order(const engine::OrderRequest& r) noexcept override {
    if (r.direction == "sell") gate_.pass();
    return ScriptedAdapter::place_order(r);
  }

 private:
  Gate& gate_;
};

struct Toast {
  std::string level, title, message;
};

class AutomationWiring : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // A fire held at the broker would keep the service's destructor waiting.
  void TearDown() override {
    exit_gate.open();
    svc.reset();
  }

  // The loop runs the engine's own pass, counted, with a short real pause instead of the second;
  // each pause the loop asked for is kept.
  void make() {
    runtime::ServiceHooks hooks;
    hooks.pass = [this](engine::RuntimeEngine& e) {
      ++passes;
      e.tick();
    };
    hooks.sleep = [this](double s) {
      {
        std::lock_guard g(mu);
        pauses.push_back(s);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    auto ctx = kit.context();
    ctx.live_adapter = [this](const std::string&, const nlohmann::json&,
                              const std::optional<platform_api::ProxyCredential>&,
                              const std::string&) -> std::shared_ptr<engine::BrokerAdapter> {
      auto a = std::make_shared<HeldExitAdapter>(exit_gate);
      a->clock = kit.clock.fn();
      std::lock_guard g(mu);
      adapters.push_back(a);
      return a;
    };
    svc = std::make_unique<runtime::WendrelService>(ctx, hooks);
    sig.watch(*svc);
    QObject::connect(
        svc.get(), &runtime::DiscretionaryAppService::notice, svc.get(),
        [this](const QString& level, const QString& title, const QString& message) {
          std::lock_guard g(mu);
          toasts.push_back({level.toStdString(), title.toStdString(), message.toStdString()});
        },
        Qt::DirectConnection);
    ASSERT_EQ(svc->sync_accounts(), std::vector<std::string>{DHAN});
    kit.tick(DHAN, "NSE", "13", 24000.0);  // NIFTY
  }

  // A bought NIFTY call of the monthly expiry, entered through the engine in that book.
  engine::Trade open_leg(double strike, const std::string& book) {
    const auto* c = svc->engine().account(DHAN)->master->contract("NIFTY", MONTHLY, strike, "CE");
    EXPECT_TRUE(c) << strike;
    if (!c) return {};
    kit.tick(DHAN, c->exchange, c->token, 120.0);
    engine::EntryIntent intent;
    intent.contract = *c;
    intent.direction = "buy";
    intent.lots = 1;
    intent.settle_wait_s = 0.2;
    const auto placed = svc->engine().place(intent, std::vector<std::string>{DHAN}, book);
    EXPECT_EQ(placed.size(), 1u);
    if (placed.size() != 1 || !placed[0].ok || !placed[0].trade) {
      ADD_FAILURE() << "entry refused: " << (placed.empty() ? std::string() : placed[0].message);
      return {};
    }
    EXPECT_TRUE(eventually([&] {
      auto t = svc->trade(placed[0].trade->id);
      return t && t->status == "open";
    }));
    return *svc->trade(placed[0].trade->id);
  }

  std::string status(const std::string& rule_id) {
    auto r = svc->automation().store().get(rule_id);
    return r ? r->status : std::string("(gone)");
  }

  std::size_t exit_orders(const std::string& trade_id) {
    std::size_t n = 0;
    for (const auto& o : svc->ledger().orders_for(trade_id)) n += o.purpose == "exit";
    return n;
  }

  std::size_t sells_sent() {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& a : adapters)
      for (const auto& o : a->orders()) n += o.request.direction == "sell";
    return n;
  }

  // Every order send the brokers were asked for, refused ones included.
  std::size_t sends() {
    std::lock_guard g(mu);
    std::size_t n = 0;
    for (const auto& a : adapters) n += a->placed();
    return n;
  }

  std::vector<Toast> toasts_copy() {
    std::lock_guard g(mu);
    return toasts;
  }

  // A rule's status is saved before its notice goes out: wait for the notice's diary line, which
  // follows its toast, before reading either.
  std::vector<Toast> toasts_after_notice(std::size_t n) {
    EXPECT_TRUE(eventually([&] { return automation_lines().size() >= n; }));
    return toasts_copy();
  }

  std::vector<base::ActivityRecord> automation_lines() {
    kit.diary->flush();
    std::vector<base::ActivityRecord> out;
    for (auto& r : kit.diary->today("wendrel"))
      if (r.category == "automation") out.push_back(std::move(r));
    return out;
  }

  // Lets the loop run `n` more rounds.
  void rounds(int n) {
    const int from = passes.load();
    ASSERT_TRUE(eventually([&] { return passes.load() >= from + n; }));
  }

  // A live leg with an exit rule whose fire is held at the broker: the rule is `firing` and its
  // exit waits inside the broker's send.
  std::string hold_a_fire() {
    const auto leg = open_leg(24000, "live");
    const auto rule = svc->automation().create("live", nifty_at_or_above(24100), {leg.id}, EXIT);
    svc->start();
    rounds(2);
    EXPECT_EQ(status(rule.id), "waiting");
    exit_gate.close();
    kit.tick(DHAN, "NSE", "13", 24150.0);
    EXPECT_TRUE(exit_gate.wait_for_waiters(1));
    EXPECT_EQ(status(rule.id), "firing");
    held_trade = leg.id;
    return rule.id;
  }

  Kit kit;
  Gate exit_gate;
  Signals sig;
  std::atomic<int> passes{0};
  std::mutex mu;
  std::vector<double> pauses;
  std::vector<Toast> toasts;
  std::vector<std::shared_ptr<HeldExitAdapter>> adapters;
  std::string held_trade;
  std::unique_ptr<runtime::WendrelService> svc;
};

TEST_F(AutomationWiring, AnExitRuleOnAPaperLegFiresOnceWhenTheIndexReachesItsLevel) {
  const auto leg = open_leg(24000, "paper");
  auto& automation = svc->automation();

  // Judged on creation against the live index: a level already passed is refused and not saved.
  try {
    automation.create("paper", nifty_at_or_above(23900), {leg.id}, EXIT);
    ADD_FAILURE() << "an already-true level was saved";
  } catch (const engine::EngineError& e) {
    EXPECT_EQ(std::string(e.what()),
              "That is already true right now (NIFTY 24,000.00 is at or above 23,900.00). Choose a level the "
              "market has not reached yet.");
  }
  const auto rule = automation.create("paper", nifty_at_or_above(24100), {leg.id}, EXIT);
  ASSERT_EQ(automation.rules().size(), 1u);
  EXPECT_EQ(sig.count("automation"), 1);  // created: a repaint, no toast
  EXPECT_TRUE(toasts_copy().empty());

  svc->start();
  rounds(3);
  EXPECT_EQ(status(rule.id), "waiting");
  EXPECT_EQ(exit_orders(leg.id), 0u);

  kit.tick(DHAN, "NSE", "13", 24150.0);
  ASSERT_TRUE(eventually([&] { return status(rule.id) == "done"; }));
  // More rounds with the index still above the level send nothing more.
  rounds(5);
  kit.tick(DHAN, "NSE", "13", 24200.0);
  rounds(5);
  EXPECT_EQ(status(rule.id), "done");
  EXPECT_EQ(exit_orders(leg.id), 1u);

  // The index was read every round, but subscribed once and held: one release lets it go.
  EXPECT_EQ(svc->market().held_subscriptions(), 1u);
  auto feed = kit.hub->feed(DHAN);
  const marketdata::FeedKey index{"NSE", "13"};
  auto listed = [&] {
    const auto keys = feed->subscribed();
    return std::find(keys.begin(), keys.end(), index) != keys.end();
  };
  EXPECT_TRUE(listed());
  feed->unsubscribe({index});
  EXPECT_FALSE(listed());

  ASSERT_TRUE(eventually([&] {
    auto t = svc->trade(leg.id);
    return t && t->status == "closed";
  }));
  EXPECT_EQ(svc->trade(leg.id)->last_exit_reason, "AUTOMATION_EXIT");
  bool shown = false;
  for (const auto& row : svc->rows().book_rows())
    if (row.key == leg.id) {
      shown = true;
      EXPECT_EQ(row.status, "AUTOMATION EXIT");
    }
  EXPECT_TRUE(shown);

  const std::string message = "NIFTY 24,150.00 is at or above 24,100.00. 24000 CE (1100001) exit placed.";
  const auto toasts = toasts_after_notice(1);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].level, "success");
  EXPECT_EQ(toasts[0].title, "Automation");
  EXPECT_EQ(toasts[0].message, message);
  const auto lines = automation_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Automation: " + message);
  EXPECT_EQ(lines[0].severity, "info");
  EXPECT_EQ(lines[0].mode.value_or(""), "paper");
  EXPECT_EQ(sig.count("automation"), 2);
}

// The fire runs on the automation worker: while its exit waits at the broker the loop goes on
// with its rounds, each well inside its second.
TEST_F(AutomationWiring, TheEnginesPassKeepsItsCadenceWhileAFireWaitsForItsExit) {
  const std::string rule = hold_a_fire();
  {
    std::lock_guard g(mu);
    pauses.clear();
  }
  rounds(10);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(mu);
    return pauses.size() >= 10u;
  }));
  EXPECT_EQ(status(rule), "firing");
  EXPECT_EQ(svc->automation().fires_in_flight(), 1u);
  EXPECT_NE(svc->trade(held_trade)->status, "closed");  // its exit is still inside the broker's send
  {
    std::lock_guard g(mu);
    for (double p : pauses) EXPECT_GT(p, runtime::MIN_SLEEP_S) << "a round ran past its second";
  }

  exit_gate.open();
  ASSERT_TRUE(eventually([&] { return status(rule) == "done"; }));
  EXPECT_EQ(sells_sent(), 1u);
  const auto toasts = toasts_after_notice(1);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].message, "NIFTY 24,150.00 is at or above 24,100.00. 24000 CE (1100001) exit placed.");
}

// The scalper's service over the same ledger has its own rules: building it cancels nothing of the
// terminal's, not even a rule caught mid-fire.
TEST_F(AutomationWiring, TheScalpersServiceBuiltWhileATerminalRuleFiresLeavesItFiring) {
  const std::string rule = hold_a_fire();
  {
    runtime::PintrelService scalper(kit.context());
    EXPECT_EQ(status(rule), "firing");
    EXPECT_TRUE(scalper.automation().rules().empty());
    EXPECT_EQ(scalper.automation().app_type(), "pintrel");
  }
  EXPECT_EQ(status(rule), "firing");
  exit_gate.open();
  ASSERT_TRUE(eventually([&] { return status(rule) == "done"; }));
  EXPECT_EQ(sells_sent(), 1u);
  EXPECT_EQ(svc->trade(held_trade)->last_exit_reason, "AUTOMATION_EXIT");
}

// The scalper's loop ticks its own automation over the same ledger and accounts; a terminal rule
// whose level is reached waits for the terminal's own loop.
TEST_F(AutomationWiring, TheScalpersLoopNeverFiresATerminalRule) {
  const auto leg = open_leg(24000, "paper");
  const auto rule = svc->automation().create("paper", nifty_at_or_above(24100), {leg.id}, EXIT);
  std::atomic<int> scalper_passes{0};
  runtime::ServiceHooks hooks;
  hooks.pass = [&](engine::RuntimeEngine& e) {
    ++scalper_passes;
    e.tick();
  };
  hooks.sleep = [](double) { std::this_thread::sleep_for(std::chrono::milliseconds(2)); };
  {
    runtime::PintrelService scalper(kit.context(), hooks);
    ASSERT_EQ(scalper.sync_accounts(), std::vector<std::string>{DHAN});
    kit.tick(DHAN, "NSE", "13", 24150.0);
    scalper.start();
    ASSERT_TRUE(eventually([&] { return scalper_passes.load() >= 10; }));
    EXPECT_EQ(status(rule.id), "waiting");
    EXPECT_EQ(exit_orders(leg.id), 0u);
  }
  svc->start();
  ASSERT_TRUE(eventually([&] { return status(rule.id) == "done"; }));
  EXPECT_EQ(exit_orders(leg.id), 1u);
}

// Two rules fire together; the first waits at the broker and the second waits its turn when the
// tool goes. The first finishes; the second, never started, is cancelled by the next start without
// an order, a toast or a diary warning.
TEST_F(AutomationWiring, ARestartMidFireCancelsTheRuleWithoutANotice) {
  const auto first = open_leg(24000, "live");
  const auto second = open_leg(24100, "live");
  const auto a = svc->automation().create("live", nifty_at_or_above(24100), {first.id}, EXIT);
  const auto b = svc->automation().create("live", nifty_at_or_above(24100), {second.id}, EXIT);
  exit_gate.close();
  svc->start();
  kit.tick(DHAN, "NSE", "13", 24150.0);
  ASSERT_TRUE(exit_gate.wait_for_waiters(1));
  ASSERT_TRUE(eventually([&] { return svc->automation().fires_in_flight() == 2u; }));
  EXPECT_EQ(status(a.id), "firing");
  EXPECT_EQ(status(b.id), "firing");

  // What closing the tool does first: no further pass, the fire in hand may finish.
  svc->automation().shutdown();
  exit_gate.open();
  ASSERT_TRUE(eventually([&] { return status(a.id) != "firing" || status(b.id) != "firing"; }));
  const std::string fired = status(a.id) == "done" ? a.id : b.id;
  const std::string caught = fired == a.id ? b.id : a.id;
  EXPECT_EQ(status(fired), "done");
  svc.reset();
  EXPECT_EQ(sells_sent(), 1u);

  const auto lines_before = automation_lines();
  const auto toasts_before = toasts_copy().size();
  make();
  auto cancelled = svc->automation().store().get(caught);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->status, "cancelled");
  EXPECT_EQ(cancelled->message, automation::RESTART_CANCELLED);
  EXPECT_EQ(svc->automation().store().get(fired)->status, "done");
  EXPECT_EQ(automation_lines().size(), lines_before.size());
  for (const auto& line : automation_lines()) EXPECT_NE(line.severity, "warning") << line.message;
  svc->start();
  rounds(3);
  EXPECT_EQ(sells_sent(), 1u);  // nothing more after the restart
  const std::string caught_trade = caught == a.id ? first.id : second.id;
  EXPECT_EQ(svc->trade(caught_trade)->status, "open");
  EXPECT_EQ(toasts_copy().size(), toasts_before);
}

TEST_F(AutomationWiring, ARuleWhoseExitTheBrokerRefusesGivesAnErrorToastAndAnAlarmDiaryLine) {
  const auto leg = open_leg(24000, "live");
  {
    std::lock_guard g(mu);
    for (const auto& ad : adapters)
      ad->set_script([](const engine::OrderRequest& r) {
        return r.direction == "sell" ? fakes::ScriptedAdapter::Answer::refuse : fakes::ScriptedAdapter::Answer::accept;
      });
  }
  const auto rule = svc->automation().create("live", nifty_at_or_above(24100), {leg.id}, EXIT);
  svc->start();
  kit.tick(DHAN, "NSE", "13", 24150.0);
  ASSERT_TRUE(eventually([&] { return status(rule.id) == "failed"; }));
  const std::size_t sent = sends();
  EXPECT_EQ(sent, 2u);  // the entry and the one refused exit

  const std::string prefix = "NIFTY 24,150.00 is at or above 24,100.00. 24000 CE (1100001): ";
  const auto stored = svc->automation().store().get(rule.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->message.rfind(prefix, 0), 0u) << stored->message;
  EXPECT_GT(stored->message.size(), prefix.size());
  EXPECT_EQ(stored->fired_count, 1);
  const auto toasts = toasts_after_notice(1);
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].level, "error");
  EXPECT_EQ(toasts[0].title, "Automation");
  EXPECT_EQ(toasts[0].message, stored->message);
  const auto lines = automation_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "\U0001f6a8 Automation: " + stored->message);
  EXPECT_EQ(lines[0].severity, "error");
  EXPECT_EQ(lines[0].mode.value_or(""), "paper");  // the tool's current book, not the rule's
  // A failed rule is never tried again.
  rounds(5);
  EXPECT_EQ(sends(), sent);
  EXPECT_EQ(status(rule.id), "failed");
}

}  // namespace
}  // namespace velmora::runtime_kit
