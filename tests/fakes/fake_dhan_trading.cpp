#include "fakes/fake_dhan_trading.h"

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

void FakeDhanTrading::handle(const httplib::Request& req, httplib::Response& res) {
  std::optional<DhanAnswer> scripted;
  std::chrono::milliseconds book_delay{0};
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(
        {req.method, req.path, req.body, req.get_header_value("access-token"), req.get_header_value("dhanClientId")});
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
    reply = book_;
  } else if (req.method == "POST" && path == "/v2/orders") {
    auto body = nlohmann::json::parse(req.body, nullptr, false);
    std::string id = std::to_string(5200000000 + next_order_++);
    nlohmann::json row = body.is_object() ? body : nlohmann::json::object();
    row["orderId"] = id;
    row["orderStatus"] = "PENDING";
    book_.push_back(row);
    reply = {{"orderId", id}, {"orderStatus", "PENDING"}};
  } else if ((req.method == "PUT" || req.method == "DELETE") && path.rfind("/v2/orders/", 0) == 0) {
    std::string id = path.substr(std::string("/v2/orders/").size());
    bool found = false;
    for (auto& row : book_)
      if (row.value("orderId", "") == id) {
        found = true;
        if (req.method == "DELETE") row["orderStatus"] = "CANCELLED";
      }
    if (!found) {
      res.status = 400;
      reply = {{"errorType", "Order_Error"}, {"errorCode", "DH-906"}, {"errorMessage", "Order not found"}};
    } else {
      reply = {{"orderId", id}, {"orderStatus", req.method == "DELETE" ? "CANCELLED" : "PENDING"}};
    }
  } else if (req.method == "GET" && path == "/v2/positions") {
    reply = nlohmann::json::array();
  } else if (req.method == "GET" && path == "/v2/fundlimit") {
    reply = {{"dhanClientId", client_id_}, {"availabelBalance", 100000.0}, {"sodLimit", 100000.0}};
  } else if (req.method == "GET" && path == "/v2/profile") {
    reply = profile_;
  } else {
    res.status = 404;
    reply = {{"errorMessage", "no such path"}};
  }
  res.set_content(reply.dump(), "application/json");
}

}  // namespace velmora::fakes
