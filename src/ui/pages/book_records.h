#pragma once

// What the shell's book pages show of a ledger leg and of an order, read from their stored
// documents. A page reads thousands of them when it opens: a document in the ledger's own form is
// read straight from its text, and any other is parsed whole as the engine reads it, so both ways
// give the same record and a document the engine would refuse is refused alike.

#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::engine {
struct Trade;
struct TradeOrder;
}  // namespace velmora::engine

namespace velmora::ui {

struct BookLeg {
  std::string id;
  std::string app_type;
  std::string mode;
  std::string broker;
  std::string client_id;
  std::string symbol;
  std::string direction;
  std::string status;
  std::string opened_at;
  std::int64_t quantity = 0;
  std::int64_t open_quantity = 0;
  std::optional<double> entry_price;
  std::optional<double> exit_price;
  double realized_pnl = 0.0;
  bool open = false;   // running (engine::Trade::is_open)
  std::string expiry;  // the stored expiry's first 10 characters when it is a text; else empty
  QString name;        // display_symbol
  // The leg's marks its exit is read from (a refused or unanswered exit, a kept hedge, a square-off
  // stored on it), as one document's text; empty when it carries none.
  std::string exit_marks;

  bool operator==(const BookLeg&) const = default;
};

struct BookOrder {
  std::string id;
  std::string trade_id;
  std::string symbol;
  std::string direction;
  std::string purpose;
  std::string status;
  std::optional<std::string> broker_order_id;  // none until the broker's answer is in
  std::string message;
  std::string placed_at;
  std::int64_t quantity = 0;
  std::int64_t filled_qty = 0;
  double price = 0.0;
  double avg_price = 0.0;

  bool operator==(const BookOrder&) const = default;
};

BookLeg book_leg(engine::Trade trade);
BookOrder book_order(engine::TradeOrder order);

// The record of a stored document; throws what the engine's own read throws for one that does not
// read.
BookLeg read_book_leg(const std::string& json);
BookOrder read_book_order(const std::string& json);

// The straight read alone: none when the document is not plainly in the ledger's form (then the
// whole parse decides). Any thread.
std::optional<BookLeg> quick_book_leg(std::string_view json);
std::optional<BookOrder> quick_book_order(std::string_view json);

}  // namespace velmora::ui
