// A placement loop in a child process, killed with SIGKILL at chosen moments (inside a send after
// the broker took the order, just before a send, after seeded delays) against a broker on a
// loopback port that outlives it. After each kill a new engine starts on the same ledger and must
// find every broker order there once, send nothing again and leave no leg opening without a word.
// The child is this test program run again with RestartChild.PlacementLoop selected.

#include "engine_fixture.h"

#include "fakes/loopback_server.h"

#include <nlohmann/json.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>

extern char** environ;

using namespace velmora::testing_engine;

namespace {

constexpr const char* CHILD_LEDGER = "VL_RESTART_LEDGER";
constexpr const char* CHILD_PORT = "VL_RESTART_PORT";
constexpr const char* CHILD_KILL_BEFORE = "VL_RESTART_KILL_BEFORE";  // the child kills itself before this send

// The broker: an order book behind HTTP on 127.0.0.1. Marketable orders fill at once; every
// fourth order rests. It can kill the child the moment it has taken a given order, before answering.
class LoopbackBroker {
 public:
  struct Order {
    std::string id, client_id, token, direction, status;
    std::int64_t quantity = 0;
    double price = 0.0;
    std::int64_t placed_ms = 0;
  };

  LoopbackBroker() {
    auto& s = http_.server();
    s.Post("/orders", [this](const httplib::Request& req, httplib::Response& res) {
      const auto body = nlohmann::json::parse(req.body);
      Order o;
      pid_t victim = 0;
      {
        std::lock_guard g(mu_);
        o.id = "L" + std::to_string(orders_.size() + 1);
        o.client_id = body.value("client_order_id", "");
        o.token = body.value("token", "");
        o.direction = body.value("direction", "");
        o.quantity = body.value("quantity", std::int64_t{0});
        o.price = body.value("price", 0.0);
        o.placed_ms = body.value("placed_ms", std::int64_t{0});
        o.status = orders_.size() % 4 == 3 ? "open" : "complete";
        orders_.push_back(o);
        if (static_cast<int>(orders_.size()) == kill_at_) victim = child_;
      }
      if (victim > 0) ::kill(victim, SIGKILL);  // the answer never reaches the program
      res.set_content(nlohmann::json{{"id", o.id}, {"status", o.status}}.dump(), "application/json");
    });
    s.Get(R"(/orders/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard g(mu_);
      for (const auto& o : orders_)
        if (o.id == req.matches[1]) {
          res.set_content(row(o).dump(), "application/json");
          return;
        }
      res.status = 404;
    });
    s.Get("/orders", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard g(mu_);
      nlohmann::json all = nlohmann::json::array();
      for (const auto& o : orders_) all.push_back(row(o));
      res.set_content(all.dump(), "application/json");
    });
    s.Post(R"(/cancel/(\w+))", [this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard g(mu_);
      for (auto& o : orders_)
        if (o.id == req.matches[1] && o.status == "open") o.status = "cancelled";
    });
    http_.start();
  }

  int port() const { return http_.port(); }
  void arm(pid_t child, int kill_at_order) {
    std::lock_guard g(mu_);
    child_ = child;
    kill_at_ = kill_at_order;
  }
  std::vector<Order> orders() const {
    std::lock_guard g(mu_);
    return orders_;
  }

 private:
  static nlohmann::json row(const Order& o) {
    return {{"id", o.id},
            {"client_order_id", o.client_id},
            {"token", o.token},
            {"direction", o.direction},
            {"quantity", o.quantity},
            {"status", o.status},
            {"filled", o.status == "complete" ? o.quantity : 0},
            {"avg", o.price},
            {"placed_ms", o.placed_ms}};
  }

  velmora::fakes::LoopbackServer http_;
  mutable std::mutex mu_;
  std::vector<Order> orders_;
  pid_t child_ = 0;
  int kill_at_ = -1;
};

// The program's side of that broker.
class LoopbackAdapter : public BrokerAdapter {
 public:
  LoopbackAdapter(int port, int kill_before_send) : port_(port), kill_before_(kill_before_send) {}

  std::string adapter_name() const override { return "Loopback"; }

  PlaceOutcome place_order(const OrderRequest& r) noexcept override {
    if (++sends_ == kill_before_) ::raise(SIGKILL);  // saved, never sent
    try {
      const nlohmann::json body = {{"client_order_id", r.client_order_id},
                                   {"token", r.contract.token},
                                   {"direction", r.direction},
                                   {"quantity", r.quantity},
                                   {"price", r.price},
                                   {"placed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::system_clock::now().time_since_epoch())
                                                     .count()}};
      auto res = client().Post("/orders", body.dump(), "application/json");
      if (!res || res->status != 200) {
        PlaceOutcome out{false, std::nullopt, "rejected", "no answer"};
        out.may_have_reached = true;
        return out;
      }
      const auto j = nlohmann::json::parse(res->body);
      return {true, j.value("id", ""), j.value("status", ""), ""};
    } catch (const std::exception& e) {
      PlaceOutcome out{false, std::nullopt, "rejected", e.what()};
      out.may_have_reached = true;
      return out;
    }
  }

  void cancel_order(const std::string& id) override {
    auto res = client().Post("/cancel/" + id, "", "text/plain");
    if (!res || res->status != 200) throw std::runtime_error("cancel did not answer");
  }

  OrderStatus order_status(const std::string& id) override {
    auto res = client().Get("/orders/" + id);
    if (!res) throw std::runtime_error("status did not answer");
    if (res->status == 404) return {"rejected", 0, 0.0, "", true};
    const auto j = nlohmann::json::parse(res->body);
    return {j.value("status", ""), j.value("filled", std::int64_t{0}), j.value("avg", 0.0), "", false};
  }

  LookupResult find_order(const OrderLookup& q) override {
    auto res = client().Get("/orders");
    if (!res || res->status != 200) return {};
    std::vector<BookOrder> book;
    for (const auto& j : nlohmann::json::parse(res->body)) {
      BookOrder b;
      b.broker_order_id = j.value("id", "");
      b.client_order_id = j.value("client_order_id", "");
      b.exchange = "NFO";
      b.token = j.value("token", "");
      b.direction = j.value("direction", "");
      b.quantity = j.value("quantity", std::int64_t{0});
      b.placed_at = TimePoint(std::chrono::milliseconds(j.value("placed_ms", std::int64_t{0})));
      b.status = {j.value("status", ""), j.value("filled", std::int64_t{0}), j.value("avg", 0.0), "", false};
      book.push_back(std::move(b));
    }
    return match_in_order_book(book, q);
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(2, 0);
    c.set_read_timeout(2, 0);
    return c;
  }
  const int port_;
  const int kill_before_;
  std::atomic<int> sends_{0};
};

std::shared_ptr<ContractMaster> loop_master() {
  return std::make_shared<ContractMaster>(
      "Loop", std::vector<Contract>{option("Loop", "111", 24000, "CE"), option("Loop", "112", 24000, "PE")});
}

struct Account {
  std::shared_ptr<FeedService> feed;
  std::shared_ptr<AccountRuntime> rt;
};

Account loop_account(int port, int kill_before) {
  Account a;
  a.feed = std::make_shared<FeedService>("Loop", [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  });
  a.rt = std::make_shared<AccountRuntime>();
  a.rt->account_key = "Loop:L1";
  a.rt->broker = "Loop";
  a.rt->client_id = "L1";
  a.rt->master = loop_master();
  a.rt->feed = a.feed;
  a.rt->live_adapter = std::make_shared<LoopbackAdapter>(port, kill_before);
  return a;
}

void price(FeedService& feed, const std::string& token, double ltp) {
  velmora::marketdata::Tick t;
  t.exchange = "NFO";
  t.token = token;
  t.ltp = ltp;
  t.ts = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  feed.ingest(t);
}

pid_t spawn_child(const std::string& ledger_path, int port, int kill_before) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(CHILD_LEDGER) + "=" + ledger_path);
  env.push_back(std::string(CHILD_PORT) + "=" + std::to_string(port));
  env.push_back(std::string(CHILD_KILL_BEFORE) + "=" + std::to_string(kill_before));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=RestartChild.PlacementLoop";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

}  // namespace

// Not a test on its own: the placement loop the restart test runs in a child process.
TEST(RestartChild, PlacementLoop) {
  const char* path = std::getenv(CHILD_LEDGER);
  if (!path) GTEST_SKIP() << "run by RestartTest only";
  const int port = std::atoi(std::getenv(CHILD_PORT));
  const int kill_before = std::atoi(std::getenv(CHILD_KILL_BEFORE));
  Ledger ledger(path);
  RuntimeEngine engine("wendrel", ledger, std::nullopt);
  auto account = loop_account(port, kill_before);
  engine.register_account(account.rt);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::vector<std::string> legs;
  for (int i = 0; i < 40; ++i) {
    price(*account.feed, "111", 100.0);
    price(*account.feed, "112", 80.0);
    const bool put = i % 2;
    EntryIntent in;
    in.contract = option("Loop", put ? "112" : "111", 24000, put ? "PE" : "CE");
    in.direction = "buy";
    in.lots = i % 5 == 4 ? 30 : 1 + static_cast<int>(rng() % 3);  // 30 lots go as two chunks
    in.order_type = "MARKET";
    in.settle_wait_s = 0.2;
    auto r = engine.place(in, {{"Loop:L1"}}, "live");
    if (r[0].trade) legs.push_back(r[0].trade->id);
    if (i % 3 == 2 && !legs.empty()) {
      try {
        engine.exit(legs[rng() % legs.size()]);
      } catch (const EngineError&) {
      }
    }
  }
}

TEST_F(EngineFixture, KilledAnywhereInAPlacementLoopEachRestartFindsEveryOrderOnce) {
  LoopbackBroker broker;
  const std::string path = (dir_ / "restart.db").string();
  // Kill points, fixed: the broker kills on taking its n-th order; the child kills itself before
  // its n-th send of the round; a seeded delay after the start.
  struct Kill {
    int broker_order;
    int before_send;
    int after_ms;
  };
  std::mt19937 seed(20261215);
  std::vector<Kill> kills = {{2, 0, 0}, {0, 3, 0}, {9, 0, 0}, {0, 6, 0}};
  for (int i = 0; i < 3; ++i) kills.push_back({0, 0, 150 + static_cast<int>(seed() % 400)});

  std::size_t orders_seen = 0;
  for (const auto& k : kills) {
    const int taken = static_cast<int>(broker.orders().size());
    const pid_t child = spawn_child(path, broker.port(), k.before_send);
    ASSERT_GT(child, 0);
    broker.arm(child, k.broker_order > 0 ? taken + k.broker_order : -1);
    if (k.after_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(k.after_ms));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    broker.arm(0, -1);

    // The restart: a new engine on the same ledger settles what the killed run left.
    SCOPED_TRACE("kill " + std::to_string(k.broker_order) + "/" + std::to_string(k.before_send) + "/" +
                 std::to_string(k.after_ms));
    Ledger restarted(path);
    auto account = loop_account(broker.port(), 0);
    {
      // The restarted run's clock, moved on by hand past the wait for requests still on their way.
      auto skew_ms = std::make_shared<std::atomic<std::int64_t>>(0);
      RuntimeEngine engine("wendrel", restarted, std::nullopt, [skew_ms] {
        return std::chrono::system_clock::now() + std::chrono::milliseconds(skew_ms->load());
      });
      engine.register_account(account.rt);
      // Rows without a broker answer, and whether each says what is being done about it.
      auto unanswered = [&](bool& worded) {
        Ledger::TradeQuery q;
        q.limit = 5000;
        int n = 0;
        worded = true;
        for (const auto& t : restarted.trades(q))
          for (const auto& o : restarted.orders_for(t.id))
            if (o.is_live_working() && (!o.broker_order_id || o.broker_order_id->empty())) {
              ++n;
              worded &= !o.message.empty();
            }
        return n;
      };
      bool worded = false;
      for (int i = 0; i < 300 && !(unanswered(worded) == 0 || worded); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // A row the broker does not list yet is unknown, with a word, not "not placed", until the wait
      // for a request stuck on its way has passed since it was due to go.
      EXPECT_TRUE(worded) << "a row waits for the broker's answer without a word";
      skew_ms->store(static_cast<std::int64_t>((UNKNOWN_ABSENT_AFTER_S + 31) * 1000));
      engine.reconcile_unconfirmed_orders();
      EXPECT_EQ(unanswered(worded), 0) << "a row is still waiting for the broker's answer";
    }

    const auto book = broker.orders();
    EXPECT_GE(book.size(), orders_seen);
    orders_seen = book.size();
    std::map<std::string, int> rows_of;  // broker id -> ledger rows naming it
    Ledger::TradeQuery q;
    q.limit = 5000;
    for (const auto& t : restarted.trades(q)) {
      bool working_with_id = false, said = !t.last_status_error.empty();
      for (const auto& o : restarted.orders_for(t.id)) {
        if (o.broker_order_id && !is_synthetic_order_id(*o.broker_order_id)) ++rows_of[*o.broker_order_id];
        working_with_id |= o.is_live_working() && o.broker_order_id && !o.broker_order_id->empty();
        said |= o.is_live_working() && !o.message.empty();
      }
      if (t.status == "opening") {
        EXPECT_TRUE(working_with_id || said) << "leg " << t.id << " opening without a word";
      }
    }
    std::set<std::string> client_ids;
    for (const auto& b : book) {
      EXPECT_TRUE(client_ids.insert(b.client_id).second) << "sent twice: " << b.client_id;
      EXPECT_EQ(rows_of[b.id], 1) << "broker order " << b.id << " on the ledger " << rows_of[b.id] << " times";
      rows_of.erase(b.id);
    }
    for (const auto& [id, n] : rows_of) ADD_FAILURE() << "ledger names " << id << ", unknown to the broker";
  }
  EXPECT_GT(orders_seen, 10u);
}
