#include "fakes/sandbox_broker.h"
#include "fakes/fake_route_table.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "fakes/sandbox_span.h"
#include "fakes/sandbox_state.h"

namespace velmora::fakes {

namespace chr = std::chrono;

namespace {

FakeDhanAuth::Account demo_account(std::string client_id) {
  FakeDhanAuth::Account a;
  a.client_id = std::move(client_id);
  return a;
}

// Nine digits at most keeps the value below 4294967295, so std::stoul cannot throw and the cast
// loses nothing. Empty, signed or non-numeric text gives nullopt, and callers treat that as an
// unknown contract.
std::optional<std::uint32_t> numeric_token(const std::string& token) {
  if (token.empty() || token.find_first_not_of("0123456789") != std::string::npos || token.size() > 9)
    return std::nullopt;
  return static_cast<std::uint32_t>(std::stoul(token));
}

// 330 minutes is UTC+5:30, added before rounding down to a day: 19:00 UTC on 1 March is 00:30 on 2
// March in India, so the result is 2 March.
chr::year_month_day india_day(chr::system_clock::time_point at) {
  return chr::year_month_day{chr::floor<chr::days>(at + chr::minutes(330))};
}

}  // namespace

// Nets the filled orders per contract, then adds up what each position blocks less what it has
// paid into the funds. The result is negative when the books have earned more than they block.
// Nothing is kept between calls, so the figure follows the current prices.
double sandbox_funds_used(const std::vector<FakeMarket::Order>& orders, const SandboxContractOf& contract_of,
                          const std::function<double(const SandboxContract&)>& price_of,
                          const std::function<double(const std::string&)>& spot_of) {
  // Running totals for one contract. A flat position has units 0, and its cash is then the
  // realised profit or loss.
  struct Book {
    SandboxContract contract;
    double cash = 0;   // premiums or prices received less paid
    double units = 0;  // net, signed
  };
  std::map<std::uint32_t, Book> books;
  for (const auto& o : orders) {
    const auto token = numeric_token(o.token);
    // A part-filled order counts with the quantity filled so far; unfilled orders and tokens that
    // are not plain numbers leave the funds alone.
    if (o.filled <= 0 || !token) continue;
    auto it = books.find(*token);
    if (it == books.end()) {
      // Looked up once per contract, at its first filled order; a token the lookup does not know
      // is left out of the sum.
      const auto c = contract_of(*token);
      if (!c) continue;
      it = books.emplace(*token, Book{*c}).first;
    }
    auto& b = it->second;
    // MCX quantities are lots.
    const double units = static_cast<double>(o.filled) * (b.contract.exchange == "MCX" ? b.contract.lot : 1);
    const bool buy = o.side == "BUY";
    b.cash += (buy ? -1 : 1) * units * o.avg_price;
    b.units += buy ? units : -units;
  }
  double used = 0;
  for (const auto& [token, b] : books) {
    // Open shorts and futures block about 12% of the underlying's value (a SPAN and exposure stand-in).
    const bool option = b.contract.kind == "CE" || b.contract.kind == "PE";
    // A bought option blocks nothing, as its loss is limited to the premium. Short 50 units with
    // the underlying at 20000 blocks 50 * 20000 * 0.12 = 120000.
    const double blocked = (!option || b.units < 0) ? std::abs(b.units) * spot_of(b.contract.underlying) * 0.12 : 0;
    // An option's premium moves the funds when it is paid or received; a future's profit or loss to
    // the price now is settled into them.
    const double settled = option ? b.cash : b.cash + b.units * price_of(b.contract);
    // Buying 50 option units at 100 gives cash -5000 and so 5000 used. A future bought at 200, 50
    // units, now priced 210, settles -10000 + 10500 = 500, which lowers the funds used by 500.
    used += blocked - settled;
  }
  return used;
}

// auth_ is built from account_, and trading_ takes the access token auth_ issued, so a login
// through one server is good for orders on the other. The price callbacks look feed_ up at each
// call, because it stays null until start().
SandboxBroker::SandboxBroker(std::string client_id)
    : account_(demo_account(std::move(client_id))),
      auth_(account_),
      proxy_(SANDBOX_PROXY_USER, SANDBOX_PROXY_PASSWORD) {
  trading_ = std::make_unique<FakeDhanTrading>(auth_.access_token(), account_.client_id);
  dhan_market_ =
      std::make_shared<FakeMarket>([this](const std::string&, const std::string& token) { return feed_price(token); });
  // Zerodha's orders name a trading symbol; the fake places them under its instrument token.
  kite_market_ = std::make_shared<FakeMarket>([this](const std::string&, const std::string& token) {
    const auto t = numeric_token(token);
    // Two steps: the instrument token finds the contract, and the contract's own id finds the
    // price. Before start() there is no feed and so no price.
    const auto c = t && feed_ ? feed_->kite_contract(*t) : std::nullopt;
    return c ? feed_->last_price(c->id) : std::nullopt;
  });
  angel_market_ = std::make_shared<FakeMarket>([this](const std::string&, const std::string& token) {
    {
      // Held only for the map lookup, so the feed is asked without this lock.
      std::lock_guard g(angel_prices_mutex_);
      if (auto it = angel_prices_.find(token); it != angel_prices_.end()) return std::optional<double>(it->second);
    }
    return feed_price(token);
  });
  trading_->set_profile({{"dhanClientId", account_.client_id},
                         {"dataPlan", "Active"},
                         {"dataValidity", "2099-12-31 23:59:59.0"},
                         {"tokenValidity", "31/12/2099 23:59"}});
}

// Shuts down in dependency order. The saver goes first because its last save still reads the feed
// and the books; the feed goes last.
SandboxBroker::~SandboxBroker() {
  if (saver_.joinable()) {
    {
      // Setting the flag under the mutex means the saver cannot miss the wake-up between testing
      // the flag and going to sleep.
      std::lock_guard g(saver_mutex_);
      saver_stop_ = true;
    }
    saver_cv_.notify_all();
    saver_.join();
  }
  front_.reset();
  // The handlers read the feed: they stop first.
  http_.stop();
  if (http_thread_.joinable()) http_thread_.join();
  feed_.reset();
}

// Relays one request to another loopback server and copies the status, headers and body back.
void SandboxBroker::forward(const httplib::Request& req, httplib::Response& res, const std::string& origin) {
  httplib::Client upstream(origin);
  // A redirect goes back to the caller as it is, so the caller sees its Location and follows it
  // itself.
  upstream.set_follow_location(false);
  httplib::Request out;
  out.method = req.method;
  // The target still has the query string, which the path lacks.
  out.path = req.target.empty() ? req.path : req.target;
  for (const auto& [name, value] : req.headers) {
    // The client writes its own Host and length for the new connection, and the REMOTE_ and LOCAL_
    // entries are ones httplib's server adds to a request, not headers the caller sent.
    if (name == "Host" || name == "Content-Length" || name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
        name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    out.headers.emplace(name, value);
  }
  out.body = req.body;
  auto reply = upstream.send(out);
  if (!reply) {
    res.status = 502;
    res.set_content("sandbox: upstream did not answer", "text/plain");
    return;
  }
  res.status = reply->status;
  std::string type = "text/plain";
  for (const auto& [name, value] : reply->headers) {
    if (name == "Content-Type") {
      // The type is handed to set_content with the body; setting it as a header too would repeat
      // it. The length, encoding and connection headers belong to the upstream transfer, and
      // httplib writes new ones.
      type = value;
    } else if (name != "Content-Length" && name != "Transfer-Encoding" && name != "Content-Encoding" &&
               name != "Connection" && name != "Keep-Alive") {
      res.set_header(name, value);
    }
  }
  res.set_content(reply->body, type);
}

// httplib tries patterns in the order they were registered and takes the first match, so exact
// paths come first, then the broker prefixes, then the catch-all.
void SandboxBroker::install(httplib::Server& s) {
  // The address-echo pair: every check of the sandbox leaves from the demo account's static IP.
  s.Get("/echo/ip", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("format") == "json") {
      res.set_content(nlohmann::json{{"ip", SANDBOX_STATIC_IP}}.dump(), "application/json");
    } else {
      res.set_content(std::string(SANDBOX_STATIC_IP) + "\n", "text/plain");
    }
  });
  // The instrument files, of the day (India time, UTC+5:30) they are asked on.
  s.Get("/api-data/api-scrip-master.csv", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(sandbox_dhan_master(follow_day()).csv, "text/csv");
  });
  s.Get("/OpenAPI_File/files/OpenAPIScripMaster.json", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(sandbox_angel_master(follow_day()), "application/json");
  });
  // The SPAN margin calculator: a plain figure per lot.
  s.Post("/margin-calculator/SPAN", [](const httplib::Request& req, httplib::Response& res) {
    auto [status, body] = sandbox_span_reply(req.body);
    res.status = status;
    res.set_content(body, "application/json");
  });
  // Angel One's routes go ahead of the catch-all below.
  angel_.install(s);
  kite_.user = "ZR1234";
  auto kite = [this](const httplib::Request& req, httplib::Response& res) {
    follow_day();
    answer_with([this](const FakeRequest& r) { return kite_.handle(r); }, req, res);
  };
  // Patterns must match the whole path: "/api/.*" leaves "/api-data/" alone, while "/orders.*"
  // takes both "/orders" and anything below it.
  for (const char* prefix :
       {"/connect/.*", "/api/.*", "/session/.*", "/orders.*", "/user/.*", "/portfolio/.*", "/instruments.*"}) {
    s.Get(prefix, kite);
    s.Post(prefix, kite);
    s.Put(prefix, kite);
    s.Delete(prefix, kite);
  }
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    follow_day();
    // rfind with position 0 is a prefix test: "/v2/orders" goes to the trading server, "/login/x"
    // to the login server.
    forward(req, res, req.path.rfind("/v2/", 0) == 0 ? trading_->origin() : auth_.origin());
  };
  s.Get(".*", route);
  s.Post(".*", route);
  s.Put(".*", route);
  s.Delete(".*", route);
}

// Pins a price for this token, which from then on wins over the feed for Angel One's market only.
void SandboxBroker::set_angel_price(const std::string& token, double price) {
  std::lock_guard g(angel_prices_mutex_);
  angel_prices_[token] = price;
}

std::optional<double> SandboxBroker::feed_price(const std::string& token) const {
  const auto id = numeric_token(token);
  if (!feed_ || !id) return std::nullopt;
  return feed_->last_price(*id);
}

// Request threads read clock_ without a lock, so set it before start(). An empty clock means the
// system's.
void SandboxBroker::set_clock(SandboxFeed::Clock clock) { clock_ = std::move(clock); }

// start() looks at the folder once to decide on restoring and saving, so a folder set later has no
// saver.
void SandboxBroker::set_state_folder(std::filesystem::path folder) { state_folder_ = std::move(folder); }

namespace {

std::string day_text(chr::year_month_day d) {
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return text;
}

}  // namespace

// Needs feed_ and the markets in place. Without a saved state for today the books stay as they
// are.
void SandboxBroker::restore_state() {
  const std::string day = day_text(follow_day());
  const auto state = load_sandbox_state(sandbox_state_file(state_folder_, day), day);
  if (!state) return;
  feed_->restore_spots(state->spots);
  // Restores the orders together with the order counter, so numbering goes on from where it was; a
  // broker absent from the state is skipped.
  const auto take = [&state](const char* broker, FakeMarket& market, auto& counter_owner) {
    auto it = state->books.find(broker);
    if (it == state->books.end()) return;
    market.restore(it->second.orders);
    counter_owner.set_order_counter(it->second.next_order);
  };
  take("Dhan", *dhan_market_, *trading_);
  take("AngelOne", *angel_market_, angel_);
  take("Zerodha", *kite_market_, kite_);
}

void SandboxBroker::save_state() {
  if (state_folder_.empty() || !feed_) return;
  SandboxState state;
  // The day is read at each save, so after midnight in India the state goes under the new day's
  // name.
  state.day = day_text(follow_day());
  state.spots = feed_->market().spots();
  state.books["Dhan"] = {dhan_market_->orders(), trading_->order_counter()};
  state.books["AngelOne"] = {angel_market_->orders(), angel_.order_counter()};
  state.books["Zerodha"] = {kite_market_->orders(), kite_.order_counter()};
  save_sandbox_state(sandbox_state_file(state_folder_, state.day), state);
}

// Returns India's current day and, when it has changed, rebuilds the symbols and instruments
// first. The lock is held throughout, so a request arriving during the rebuild waits for the new
// lists.
chr::year_month_day SandboxBroker::follow_day() {
  const auto today = india_day(clock_ ? clock_() : chr::system_clock::now());
  std::lock_guard g(day_mutex_);
  if (today == day_) return today;
  day_ = today;
  const auto master = sandbox_dhan_master(today);
  std::map<std::string, std::string> symbols;
  for (const auto& [id, symbol] : master.symbols) symbols[std::to_string(id)] = symbol;
  trading_->set_symbols(std::move(symbols));
  kite_.set_instruments(sandbox_kite_instruments(today));
  return today;
}

// Path prefixes paired with the broker that answers them. The list is written out by hand, apart
// from the patterns in install(), so a change to one does not reach the other.
const std::vector<std::pair<std::string, std::string>>& SandboxBroker::claimed_routes() {
  static const std::vector<std::pair<std::string, std::string>> routes = {
      {"AngelOne", "/rest/"},
      {"AngelOne", "/OpenAPI_File/"},
      {"Dhan", "/v2/"},
      {"Dhan", "/api-data/"},
      {"Dhan", "/app/"},
      {"Dhan", "/login/"},
      {"Dhan", "/brokers/oauth/"},
      {"echo", "/echo/"},
      {"Zerodha", "/connect/"},
      {"Zerodha", "/api/"},
      {"Zerodha", "/session/"},
      {"Zerodha", "/orders"},
      {"Zerodha", "/user/"},
      {"Zerodha", "/portfolio/"},
      {"Zerodha", "/instruments"},
  };
  return routes;
}

const std::set<std::string>& SandboxBroker::served_broker_types() {
  static const std::set<std::string> types = {"dhan", "angel_one", "zerodha"};
  return types;
}

// Feed, markets and restored books are ready before any server accepts a request, and the front
// comes up once the inner HTTP port is known.
void SandboxBroker::start(int port) {
  // Every demo broker lists the same contracts: those of India's day, rebuilt when the day turns.
  feed_ = std::make_unique<SandboxFeed>([this] { return clock_ ? clock_() : chr::system_clock::now(); });
  feed_->start();
  follow_day();
  // Copied into each broker's callback, since those outlive this call; the market and the contract
  // lookup are what differ between brokers.
  const auto funds_used = [this](FakeMarket& market, SandboxContractOf contract_of) {
    return sandbox_funds_used(
        market.orders(), contract_of,
        [this](const SandboxContract& c) { return feed_->last_price(c.id).value_or(0.0); },
        [this](const std::string& underlying) { return feed_->market().spot(underlying); });
  };
  const SandboxContractOf by_id = [this](std::uint32_t id) { return feed_->contract(id); };
  trading_->set_margin_used([this, funds_used, by_id] { return funds_used(*dhan_market_, by_id); });
  angel_.set_margin_used([this, funds_used, by_id] { return funds_used(*angel_market_, by_id); });
  kite_.set_market(kite_market_, [this, funds_used] {
    // Zerodha's orders carry instrument tokens, so its contracts are found by those and not by
    // feed id.
    return funds_used(*kite_market_, [this](std::uint32_t token) { return feed_->kite_contract(token); });
  });
  trading_->set_market(dhan_market_);
  angel_.set_market(angel_market_);
  angel_.set_strict_variety(true);
  // A restart on the same day goes on with that day's books and prices, before anyone can ask.
  if (!state_folder_.empty()) restore_state();
  auth_.start();
  trading_->start();
  proxy_.start();
  install(http_);
  // Short keep-alive so a stop does not wait on the program's pooled connections.
  http_.set_keep_alive_timeout(1);
  // Binding before the thread starts makes the port known here, and connections can queue until
  // the listener runs.
  const int http_port = http_.bind_to_any_port("127.0.0.1");
  if (http_port <= 0) throw std::runtime_error("sandbox broker: cannot bind a loopback port");
  http_thread_ = std::thread([this] { http_.listen_after_bind(); });
  // Where this machine has 127.0.0.2, only 127.0.0.1 and localhost are exempt from static-IP
  // routing, so broker calls to the origin really pass through the account's tunnel.
  front_ = std::make_unique<SandboxFront>(http_port, feed_->port());
  origin_ = front_->start(port);
  // Waits at most 200 * 5 ms, one second, then goes on regardless.
  for (int i = 0; i < 200 && !http_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!state_folder_.empty()) {
    saver_ = std::thread([this] {
      std::unique_lock lock(saver_mutex_);
      for (;;) {
        // True only when a stop was asked for; a plain timeout gives false. Either way a save
        // follows, so stopping writes the books once more.
        const bool stopping = saver_cv_.wait_for(lock, chr::seconds(1), [this] { return saver_stop_; });
        // Released during the save, so the destructor can set the flag without waiting for the
        // disk.
        lock.unlock();
        try {
          save_state();
        } catch (const std::exception& e) {
          // An exception leaving the thread would end the process; a failed save is reported and
          // tried again a second later.
          std::fprintf(stderr, "velmora-sandbox: cannot keep the day's state: %s\n", e.what());
        }
        lock.lock();
        if (stopping) return;
      }
    });
  }
}

}  // namespace velmora::fakes
