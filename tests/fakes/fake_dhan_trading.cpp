#include "fakes/fake_dhan_trading.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace velmora::fakes {

FakeDhanTrading::FakeDhanTrading(std::string access_token, std::string client_id)
    : token_(std::move(access_token)), client_id_(std::move(client_id)) {
  profile_ = {{"dhanClientId", client_id_}, {"dataPlan", "Active"}, {"dataValidity", "2027-01-31 00:00:00.0"}};
  install_routes();
}

FakeDhanTrading::~FakeDhanTrading() { server_.stop(); }

void FakeDhanTrading::start() { server_.start(); }

void FakeDhanTrading::script(const std::string& method, const std::string& path, DhanAnswer answer) {
  std::lock_guard lock(mutex_);
  scripts_[method + " " + path].push_back(std::move(answer));
}

void FakeDhanTrading::set_book_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mutex_);
  book_delay_ = delay;
}

void FakeDhanTrading::set_book(nlohmann::json rows) {
  std::lock_guard lock(mutex_);
  book_ = std::move(rows);
}

void FakeDhanTrading::set_profile(nlohmann::json profile) {
  std::lock_guard lock(mutex_);
  profile_ = std::move(profile);
}

std::vector<DhanRecorded> FakeDhanTrading::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

int FakeDhanTrading::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  for (const auto& r : requests_)
    if (r.method == method && r.path == path) ++n;
  return n;
}

void FakeDhanTrading::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeDhanTrading::install_routes() {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
  auto& s = server_.server();
  s.Get(R"(/v2/.*)", handler);
  s.Post(R"(/v2/.*)", handler);
  s.Put(R"(/v2/.*)", handler);
  s.Delete(R"(/v2/.*)", handler);
}

void FakeDhanTrading::set_positions(nlohmann::json rows) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(rows);
}

void FakeDhanTrading::set_margin_used(std::function<double()> used) {
  std::lock_guard lock(mutex_);
  margin_used_ = std::move(used);
}

void FakeDhanTrading::set_funds(nlohmann::json funds) {
  std::lock_guard lock(mutex_);
  funds_ = std::move(funds);
}

void FakeDhanTrading::set_market(std::shared_ptr<FakeMarket> market) {
  std::lock_guard lock(mutex_);
  market_ = std::move(market);
}

void FakeDhanTrading::set_symbols(std::map<std::string, std::string> symbols) {
  std::lock_guard lock(mutex_);
  symbols_ = std::move(symbols);
}

namespace {

std::string segment_of(const std::string& exchange) {
  if (exchange == "NFO") return "NSE_FNO";
  if (exchange == "BFO") return "BSE_FNO";
  if (exchange == "MCX") return "MCX_COMM";
  if (exchange == "BSE") return "BSE_EQ";
  return "NSE_EQ";
}

std::string exchange_of(const std::string& segment) {
  if (segment == "NSE_FNO") return "NFO";
  if (segment == "BSE_FNO") return "BFO";
  if (segment == "MCX_COMM") return "MCX";
  if (segment == "BSE_EQ") return "BSE";
  return "NSE";
}

std::string dhan_word(const std::string& status) {
  if (status == "complete") return "TRADED";
  if (status == "cancelled") return "CANCELLED";
  if (status == "rejected") return "REJECTED";
  return "PENDING";
}

}  // namespace

nlohmann::json FakeDhanTrading::market_book() const {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& o : market_->orders()) {
    rows.push_back({{"orderId", o.id},
                    {"correlationId", o.tag},
                    {"exchangeSegment", segment_of(o.exchange)},
                    {"securityId", o.token},
                    {"tradingSymbol", o.symbol},
                    {"transactionType", o.side},
                    {"productType", o.product},
                    {"orderType", o.type == "SL"     ? "STOP_LOSS"
                                  : o.type == "SL-M" ? "STOP_LOSS_MARKET"
                                                     : o.type},
                    {"orderStatus", dhan_word(o.status)},
                    {"quantity", o.quantity},
                    {"filledQty", o.filled},
                    {"price", o.price},
                    {"triggerPrice", o.trigger},
                    {"averageTradedPrice", o.avg_price}});
  }
  return rows;
}

void FakeDhanTrading::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<DhanAnswer> scripted;
  std::chrono::milliseconds book_delay{0};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {req.method, req.path, req.body, req.get_header_value("access-token"), req.get_header_value("dhanClientId"),
         std::chrono::steady_clock::now()});
    auto it = scripts_.find(req.method + " " + req.path);
    if (it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
    book_delay = book_delay_;
  }
  if (scripted) {
    if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
    if (scripted->reset) {
      // Headers go out, then the connection closes before the promised body: the client gets no
      // answer it can use, after its request was fully written.
      res.set_header("Connection", "close");
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink&) { return false; });
      return;
    }
    res.status = scripted->status;
    res.set_content(scripted->body, "application/json");
    return;
  }

  if (req.get_header_value("access-token") != token_) {
    res.status = 401;
    res.set_content(
        R"({"errorType":"Invalid_Authentication","errorCode":"DH-901","errorMessage":"Client ID or user generated access token is invalid or expired."})",
        "application/json");
    return;
  }

  std::unique_lock lock(mutex_);
  nlohmann::json reply;
  const std::string& path = req.path;
  if (req.method == "GET" && path == "/v2/orders") {
    if (book_delay.count() > 0) {
      lock.unlock();
      std::this_thread::sleep_for(book_delay);
      lock.lock();
    }
    reply = market_ ? market_book() : book_;
  } else if (req.method == "POST" && path == "/v2/orders") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string id = std::to_string(5200000000 + next_order_++);
    if (market_ && body.is_object()) {
      FakeMarket::Order o;
      o.id = id;
      o.tag = body.value("correlationId", "");
      o.exchange = exchange_of(body.value("exchangeSegment", ""));
      o.token = body.value("securityId", "");
      if (auto sym = symbols_.find(o.token); sym != symbols_.end()) o.symbol = sym->second;
      o.side = body.value("transactionType", "");
      const std::string type = body.value("orderType", "");
      o.type = type == "STOP_LOSS" ? "SL" : type == "STOP_LOSS_MARKET" ? "SL-M" : type;
      o.product = body.value("productType", "");
      o.quantity = body.value("quantity", 0LL);
      o.price = body.value("price", 0.0);
      o.trigger = body.value("triggerPrice", 0.0);
      const auto placed = market_->place(o);
      reply = {{"orderId", id}, {"orderStatus", dhan_word(placed.status)}};
    } else {
      nlohmann::json row = body.is_object() ? body : nlohmann::json::object();
      row["orderId"] = id;
      row["orderStatus"] = "PENDING";
      book_.push_back(row);
      reply = {{"orderId", id}, {"orderStatus", "PENDING"}};
    }
  } else if ((req.method == "PUT" || req.method == "DELETE") && path.rfind("/v2/orders/", 0) == 0) {
    std::string id = path.substr(std::string("/v2/orders/").size());
    bool found = false;
    if (market_) {
      if (req.method == "DELETE") {
        found = market_->cancel(id);
      } else {
        auto body = nlohmann::json::parse(req.body, nullptr, false);
        auto current = market_->order(id);
        const std::string type = body.is_object() ? body.value("orderType", "") : "";
        found = current && body.is_object() &&
                market_->modify(id, body.value("price", current->price), body.value("triggerPrice", current->trigger),
                                body.value("quantity", current->quantity),
                                type == "STOP_LOSS"          ? "SL"
                                : type == "STOP_LOSS_MARKET" ? "SL-M"
                                                             : type);
      }
    } else {
      for (auto& row : book_)
        if (row.value("orderId", "") == id) {
          found = true;
          if (req.method == "DELETE") {
            row["orderStatus"] = "CANCELLED";
          } else {
            // A modify moves the resting row's price and trigger, as the broker's book then shows.
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            if (body.is_object()) {
              if (body.contains("price")) row["price"] = body["price"];
              if (body.contains("triggerPrice")) row["triggerPrice"] = body["triggerPrice"];
            }
          }
        }
    }
    if (!found) {
      res.status = 400;
      reply = {{"errorType", "Order_Error"}, {"errorCode", "DH-906"}, {"errorMessage", "Order not found"}};
    } else {
      reply = {{"orderId", id}, {"orderStatus", req.method == "DELETE" ? "CANCELLED" : "PENDING"}};
    }
  } else if (req.method == "GET" && path == "/v2/positions") {
    if (market_) {
      reply = nlohmann::json::array();
      for (const auto& p : market_->positions())
        reply.push_back({{"exchangeSegment", segment_of(p.exchange)},
                         {"securityId", p.token},
                         {"tradingSymbol", p.symbol},
                         {"productType", p.product},
                         {"netQty", p.quantity}});
    } else {
      reply = positions_;
    }
  } else if (req.method == "GET" && path == "/v2/fundlimit") {
    const double blocked = margin_used_ ? margin_used_() : 0.0;
    reply = funds_.is_null() ? nlohmann::json{{"dhanClientId", client_id_},
                                              {"availabelBalance", 100000.0 - blocked},
                                              {"sodLimit", 100000.0},
                                              {"utilizedAmount", std::max(0.0, blocked)}}
                             : funds_;
  } else if (req.method == "GET" && path == "/v2/profile") {
    reply = profile_;
  } else {
    res.status = 404;
    reply = {{"errorMessage", "no such path"}};
  }
  res.set_content(reply.dump(), "application/json");
}

int FakeDhanTrading::order_counter() const {
  std::lock_guard lock(mutex_);
  return next_order_;
}

void FakeDhanTrading::set_order_counter(int next) {
  std::lock_guard lock(mutex_);
  next_order_ = next;
}

}  // namespace velmora::fakes
