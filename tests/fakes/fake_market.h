#pragma once

// A small exchange for the tradable sandbox brokers: a marketable LIMIT fills at once at the market
// price, other orders rest and fill when the price crosses them (stops trigger first), cancels and
// modifies apply to resting orders, and net positions follow the fills. Prices come from a price
// function (the sandbox feed), read again at every look.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::fakes {

class FakeMarket {
 public:
  using PriceFn = std::function<std::optional<double>(const std::string& exchange, const std::string& token)>;

  struct Order {
    std::string id;
    std::string tag;  // the client's own id of the order, as sent
    std::string exchange, token, symbol;
    std::string side;        // BUY or SELL
    std::string type;        // LIMIT, SL or SL-M
    std::string product;     // the broker's product word, as sent
    std::string variety;     // the broker's variety word, as sent (empty where none)
    long long quantity = 0;  // broker units
    double price = 0, trigger = 0;
    std::string status = "open";  // open, trigger pending, complete, cancelled, rejected
    long long filled = 0;
    double avg_price = 0;
    std::string message;
  };
  struct Position {
    std::string exchange, token, symbol, product;
    long long quantity = 0;  // net, signed
  };

  explicit FakeMarket(PriceFn price);

  // Takes the order (its id set by the caller), fills it when marketable; the order as it stands.
  Order place(Order order);
  // False when the id is unknown or no longer working.
  bool cancel(const std::string& id);
  bool modify(const std::string& id, double price, double trigger, long long quantity, const std::string& type);
  std::optional<Order> order(const std::string& id);
  std::vector<Order> orders();
  std::vector<Position> positions();
  // Replaces the book with a saved one; positions follow its fills again.
  void restore(std::vector<Order> orders);

 private:
  void sweep_locked();
  bool try_fill_locked(Order& o);

  PriceFn price_;
  std::mutex mutex_;
  std::vector<Order> orders_;
  std::map<std::string, Position> positions_;  // by exchange|token|product
};

}  // namespace velmora::fakes
