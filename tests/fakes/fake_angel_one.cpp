#include "fakes/fake_angel_one.h"
#include "fakes/sandbox_feed.h"

#include "base/totp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace velmora::fakes {
namespace {

using nlohmann::json;

double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

FakeReply refusal(const std::string& message, const std::string& code, int status = 200) {
  return json_reply(json{{"status", false}, {"message", message}, {"errorcode", code}, {"data", nullptr}}.dump(),
                    status);
}

FakeReply success(json data) {
  return json_reply(
      json{{"status", true}, {"message", "SUCCESS"}, {"errorcode", ""}, {"data", std::move(data)}}.dump());
}

std::string text(const json& body, const char* key) {
  if (!body.is_object() || !body.contains(key)) return {};
  const auto& v = body[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

}  // namespace

FakeAngelOne::FakeAngelOne() : FakeAngelOne(Account{}) {}

FakeAngelOne::FakeAngelOne(Account account) : account_(std::move(account)), now_(wall_now) {}

FakeAngelOne::~FakeAngelOne() {
  if (server_) server_->stop();
}

void FakeAngelOne::start() {
  server_ = std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); });
}

std::string FakeAngelOne::origin() const { return server_->origin(); }

void FakeAngelOne::install(httplib::Server& server) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    answer_with([this](const FakeRequest& r) { return handle(r); }, req, res);
  };
  server.Get("/OpenAPI_File/files/OpenAPIScripMaster.json", route);
  server.Get("/rest/.*", route);
  server.Post("/rest/.*", route);
}

void FakeAngelOne::set_clock(std::function<double()> now) {
  std::lock_guard lock(mutex_);
  now_ = std::move(now);
}

void FakeAngelOne::set_book(json rows) {
  std::lock_guard lock(mutex_);
  book_ = std::move(rows);
}

void FakeAngelOne::set_positions(json rows) {
  std::lock_guard lock(mutex_);
  positions_ = std::move(rows);
}

void FakeAngelOne::set_quote(const std::string& token, double ltp) {
  std::lock_guard lock(mutex_);
  quotes_[token] = ltp;
}

void FakeAngelOne::set_market(std::shared_ptr<FakeMarket> market) {
  std::lock_guard lock(mutex_);
  market_ = std::move(market);
}

void FakeAngelOne::rate_limit_books(int n) {
  std::lock_guard lock(mutex_);
  rate_limited_books_ = n;
}

void FakeAngelOne::set_strict_variety(bool on) {
  std::lock_guard lock(mutex_);
  strict_variety_ = on;
}

json FakeAngelOne::market_book() const {
  json rows = json::array();
  for (const auto& o : market_->orders()) {
    const bool stop = o.variety == "STOPLOSS";
    rows.push_back(
        {{"orderid", o.id},
         {"ordertag", o.tag},
         {"variety", o.variety},
         {"exchange", o.exchange},
         {"symboltoken", o.token},
         {"tradingsymbol", o.symbol},
         {"transactiontype", o.side},
         {"producttype", o.product},
         {"ordertype", stop ? (o.trigger > 0 && o.price == 0 ? "STOPLOSS_MARKET" : "STOPLOSS_LIMIT") : "LIMIT"},
         {"quantity", std::to_string(o.quantity)},
         {"price", o.price},
         {"triggerprice", o.trigger},
         {"status", o.status},
         {"orderstatus", o.status},
         {"filledshares", std::to_string(o.filled)},
         {"averageprice", o.avg_price},
         {"text", o.message}});
  }
  return rows;
}

bool FakeAngelOne::signed_in(const FakeRequest& r) const {
  return r.header("authorization") == "Bearer " + account_.jwt && r.header("x-privatekey") == account_.api_key;
}

FakeReply FakeAngelOne::handle(const FakeRequest& r) {
  FakeReply scripted;
  if (recorder_.take_script(r, scripted)) return scripted;
  const std::string path = r.path();
  if (path == "/OpenAPI_File/files/OpenAPIScripMaster.json") {
    const auto today =
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now() + std::chrono::minutes(330));
    return json_reply(scrip_master(std::chrono::year_month_day{today}));
  }
  json body = json::parse(r.body, nullptr, false);
  if (path == "/rest/auth/angelbroking/user/v1/loginByPassword") {
    double now;
    {
      std::lock_guard lock(mutex_);
      now = now_();
    }
    if (text(body, "clientcode") != account_.client_code) return refusal("Invalid clientcode", "AB1007");
    if (text(body, "password") != account_.mpin) return refusal("Invalid MPIN", "AB1050");
    const std::string code = text(body, "totp");
    if (code != base::totp_code(account_.totp_key, now) && code != base::totp_code(account_.totp_key, now - 30))
      return refusal("Invalid totp", "AB1050");
    return success(
        {{"jwtToken", account_.jwt}, {"refreshToken", "angel-refresh-3"}, {"feedToken", account_.feed_token}});
  }
  if (path == "/rest/secure/angelbroking/user/v1/getRMS") {
    if (r.header("x-privatekey") != account_.api_key || r.header("x-api-key") != account_.api_key)
      return refusal("Invalid API Key", "AG8004", 403);
    if (!signed_in(r)) return refusal("Invalid Token", "AG8001", 401);
    std::function<double()> used;
    {
      std::lock_guard lock(mutex_);
      used = margin_used_;
    }
    const double blocked = used ? used() : 0.0;
    char net[32], debits[32];
    std::snprintf(net, sizeof net, "%.2f", 250000.50 - blocked);
    // An account with nothing open has nothing used.
    std::snprintf(debits, sizeof debits, "%.2f", std::max(0.0, blocked));
    return success({{"net", net}, {"availablecash", net}, {"utiliseddebits", debits}});
  }
  if (!signed_in(r)) return refusal("Invalid Token", "AG8001", 401);
  std::lock_guard lock(mutex_);
  if (path == "/rest/secure/angelbroking/order/v1/placeOrder") {
    char id[32];
    std::snprintf(id, sizeof id, "2612%08d", next_order_++);
    if (market_) {
      FakeMarket::Order o;
      o.id = id;
      o.tag = text(body, "orderTag");
      o.exchange = text(body, "exchange");
      o.token = text(body, "symboltoken");
      o.symbol = text(body, "tradingsymbol");
      o.side = text(body, "transactiontype");
      const std::string type = text(body, "ordertype");
      o.type = type == "STOPLOSS_LIMIT" ? "SL" : type == "STOPLOSS_MARKET" ? "SL-M" : type;
      o.product = text(body, "producttype");
      o.variety = text(body, "variety");
      o.quantity = std::atoll(text(body, "quantity").c_str());
      o.price = std::atof(text(body, "price").c_str());
      o.trigger = std::atof(text(body, "triggerprice").c_str());
      if (o.type != "LIMIT" && o.type != "SL" && o.type != "SL-M") return refusal("Invalid Order Type", "AB1009");
      market_->place(o);
    } else {
      json row = body;
      row["orderid"] = id;
      row["status"] = "complete";
      row["orderstatus"] = "complete";
      row["averageprice"] = body.value("price", "0");
      row["filledshares"] = body.value("quantity", "0");
      book_.push_back(row);
    }
    return success(
        {{"script", text(body, "tradingsymbol")}, {"orderid", id}, {"uniqueorderid", std::string("u-") + id}});
  }
  if (path == "/rest/secure/angelbroking/order/v1/cancelOrder" ||
      path == "/rest/secure/angelbroking/order/v1/modifyOrder") {
    const std::string id = text(body, "orderid");
    const bool cancel = path.find("cancel") != std::string::npos;
    json rows = market_ ? market_book() : book_;
    for (auto& row : rows) {
      if (text(row, "orderid") != id) continue;
      // An order is changed or cancelled only under the variety it was placed with.
      const std::string placed = text(row, "variety");
      if (strict_variety_ && !placed.empty() && text(body, "variety") != placed)
        return refusal("Invalid variety for this order: " + placed, "AB4008");
      if (market_) {
        bool done = false;
        if (cancel) {
          done = market_->cancel(id);
        } else {
          const std::string type = text(body, "ordertype");
          done =
              market_->modify(id, std::atof(text(body, "price").c_str()), std::atof(text(body, "triggerprice").c_str()),
                              std::atoll(text(body, "quantity").c_str()),
                              type == "STOPLOSS_LIMIT"    ? "SL"
                              : type == "STOPLOSS_MARKET" ? "SL-M"
                                                          : type);
        }
        if (!done) return refusal("Order is not open", "AB4009");
        return success({{"orderid", id}, {"uniqueorderid", "u-" + id}});
      }
      for (auto& stored : book_) {
        if (text(stored, "orderid") != id) continue;
        if (cancel) {
          stored["status"] = "cancelled";
        } else {
          for (const char* key : {"price", "triggerprice", "quantity", "ordertype"})
            if (body.contains(key)) stored[key] = body[key];
        }
      }
      return success({{"orderid", id}, {"uniqueorderid", "u-" + id}});
    }
    return refusal("Order not found", "AB2001");
  }
  if (path == "/rest/secure/angelbroking/order/v1/getPosition") {
    if (!market_) return success(positions_);
    json rows = json::array();
    for (const auto& p : market_->positions())
      rows.push_back({{"exchange", p.exchange},
                      {"symboltoken", p.token},
                      {"tradingsymbol", p.symbol},
                      {"producttype", p.product},
                      {"netqty", std::to_string(p.quantity)}});
    return success(rows);
  }
  if (path == "/rest/secure/angelbroking/order/v1/getLtpData") {
    auto it = quotes_.find(text(body, "symboltoken"));
    if (it == quotes_.end()) return refusal("Invalid symboltoken", "AB1018");
    return success({{"exchange", text(body, "exchange")},
                    {"tradingsymbol", text(body, "tradingsymbol")},
                    {"symboltoken", it->first},
                    {"ltp", it->second}});
  }
  if (path == "/rest/secure/angelbroking/user/v1/logout") {
    if (text(body, "clientcode") != account_.client_code) return refusal("Invalid clientcode", "AB1007");
    return success("");
  }
  if (path == "/rest/secure/angelbroking/order/v1/getOrderBook") {
    if (rate_limited_books_ > 0) {
      --rate_limited_books_;
      return typed_reply(403, "Access denied because of exceeding access rate", "text/plain");
    }
    return success(market_ ? market_book() : book_);
  }
  return json_reply(json{{"message", "no such route"}}.dump(), 404);
}

void FakeAngelOne::set_margin_used(std::function<double()> used) {
  std::lock_guard lock(mutex_);
  margin_used_ = std::move(used);
}

std::string FakeAngelOne::scrip_master(std::chrono::year_month_day today) {
  // The sandbox's contracts, so an order the chain offers is listed at every demo broker.
  return sandbox_angel_master(today);
}

void FakeAngelOne::lose_next_order_answer(LostAnswer kind) {
  recorder_.script("POST", "/rest/secure/angelbroking/order/v1/placeOrder",
                   lost_answer(kind, R"({"status":true,"message":"SUCCESS","errorcode":"","data":{"script":"NIFTY"}})"));
}

int FakeAngelOne::order_counter() const {
  std::lock_guard lock(mutex_);
  return next_order_;
}

void FakeAngelOne::set_order_counter(int next) {
  std::lock_guard lock(mutex_);
  next_order_ = next;
}

}  // namespace velmora::fakes
