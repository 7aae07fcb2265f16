// The engine over every broker's live adapter: an entry whose answer told nothing is kept as sent
// with its outcome unknown (never rejected, never sent again), and the lookup by our client order
// id (Kotak: by the book's instrument, side, size and time) finds it.

#include "eight_brokers.h"

#include "../engine_fixture.h"
#include "engine/runtime_engine_impl.h"

#include <ctime>
#include <regex>

namespace velmora::testing_engine {
namespace {

using fakes::LostAnswer;
using nlohmann::json;
using testing_brokers::EIGHT_BROKERS;

class EngineOverEightBrokers : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    make_engine(false);
    for (const auto& b : EIGHT_BROKERS)
      engine->register_account(runtime(b + ":C1", b, "C1", dhan_master, dhan_feed, brokers.adapter(b)));
  }

  // The broker's order id of our order in its book.
  static std::string id_at(const std::string& broker) { return broker + "77"; }

  // The broker's book, as its order-book read answers, holding our order as resting.
  void book_our_order(const std::string& broker, const std::string& client_id, TimePoint sent) {
    const std::string id = id_at(broker);
    auto& rec = brokers.recorder(broker);
    if (broker == "Zerodha") {
      rec.script("GET", "/orders", fakes::json_reply(json{{"status", "success"},
                                                          {"data", json::array({{{"order_id", id},
                                                                                 {"tag", client_id},
                                                                                 {"exchange", "NFO"},
                                                                                 {"instrument_token", "111"},
                                                                                 {"transaction_type", "BUY"},
                                                                                 {"quantity", 75},
                                                                                 {"status", "OPEN"}}})}}
                                                         .dump()));
    } else if (broker == "Finvasia") {
      rec.script("POST", "/v4/NorenWClientAPI/OrderBook",
                 fakes::json_reply(json::array({{{"norenordno", id},
                                                 {"remarks", client_id},
                                                 {"exch", "NFO"},
                                                 {"token", "111"},
                                                 {"trantype", "B"},
                                                 {"qty", "75"},
                                                 {"status", "OPEN"}}})
                                       .dump()));
    } else if (broker == "AngelOne") {
      rec.script("GET", "/rest/secure/angelbroking/order/v1/getOrderBook",
                 fakes::json_reply(json{{"status", true},
                                        {"message", "SUCCESS"},
                                        {"data", json::array({{{"orderid", id},
                                                               {"ordertag", client_id},
                                                               {"exchange", "NFO"},
                                                               {"symboltoken", "111"},
                                                               {"transactiontype", "BUY"},
                                                               {"quantity", "75"},
                                                               {"status", "open"}}})}}
                                       .dump()));
    } else if (broker == "AliceBlue") {
      rec.script("GET", "/open-api/od/v1/orders/book",
                 fakes::json_reply(json{{"status", "Ok"},
                                        {"result", json::array({{{"brokerOrderId", id},
                                                                 {"orderTag", client_id},
                                                                 {"exchange", "NFO"},
                                                                 {"instrumentId", "111"},
                                                                 {"transactionType", "BUY"},
                                                                 {"quantity", "75"},
                                                                 {"orderStatus", "open"}}})}}
                                       .dump()));
    } else {
      auto& book = *brokers.books.at(broker);
      std::lock_guard lock(book.mutex);
      if (broker == "Upstox") {
        book.rows = json::array({{{"order_id", id},
                                  {"tag", client_id},
                                  {"exchange", "NFO"},
                                  {"instrument_token", "111"},
                                  {"transaction_type", "BUY"},
                                  {"quantity", 75},
                                  {"status", "open"}}});
      } else if (broker == "Kotak") {
        // Kotak's rows carry no tag of ours, only the time of the order in India's time.
        const std::time_t t = std::chrono::system_clock::to_time_t(sent + std::chrono::minutes(330));
        std::tm tm{};
        gmtime_r(&t, &tm);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%d-%b-%Y %H:%M:%S", &tm);
        book.rows = json::array({{{"nOrdNo", id},
                                  {"exSeg", "nse_fo"},
                                  {"tok", "111"},
                                  {"trnsTp", "B"},
                                  {"qty", 75},
                                  {"ordSt", "open"},
                                  {"ordDtTm", stamp}}});
      } else if (broker == "Groww") {
        book.groww["FNO"] = json::array({{{"groww_order_id", id},
                                          {"order_reference_id", client_id},
                                          {"exchange", "NSE"},
                                          {"trading_symbol", "NIFTY26D2924000CE"},
                                          {"transaction_type", "BUY"},
                                          {"quantity", 75},
                                          {"order_status", "OPEN"}}});
      } else {
        book.rows = json::array({{{"orderNumber", id},
                                  {"remarks", client_id},
                                  {"exchange", "NFO"},
                                  {"token", "111"},
                                  {"transactionType", "B"},
                                  {"quantity", "75"},
                                  {"status", "OPEN"}}});
      }
    }
  }

  testing_brokers::EightBrokers brokers;
};

TEST_F(EngineOverEightBrokers, AnEntryWhoseAnswerToldNothingIsFoundAndNeverSentAgain) {
  int n = 0;
  for (const auto& broker : EIGHT_BROKERS) {
    // Each broker meets one of the four answers in turn; the adapter table covers every pair.
    const LostAnswer kind = fakes::LOST_ANSWERS[n++ % 4];
    SCOPED_TRACE(broker + ", " + fakes::to_string(kind));
    // The broker holds the order from the moment it read the request, whatever answer then goes
    // back: a book read at any time after the send lists it.
    brokers.recorder(broker).on_next("POST", testing_brokers::EightBrokers::place_path(broker),
                                     [&](const fakes::FakeRequest& req) {
                                       std::smatch m;
                                       static const std::regex ours("vl[0-9a-z]{17}");
                                       std::regex_search(req.body, m, ours);
                                       book_our_order(broker, m.empty() ? std::string() : m.str(), clock.now());
                                     });
    brokers.lose_next_order_answer(broker, kind);
    tick(*dhan_feed, "111", 100.0);
    const auto r = engine->place(intent(option("Dhan", "111", 24000, "CE")), {{broker + ":C1"}}, "live");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_TRUE(r[0].trade) << r[0].message;
    auto orders = orders_of(r[0].trade->id, "entry");
    ASSERT_EQ(orders.size(), 1u);
    // Kept as sent with its outcome unknown, unless a follow-up read has found it already.
    const bool found_at_once = orders[0].broker_order_id.value_or("") == id_at(broker);
    if (!found_at_once) {
      EXPECT_EQ(orders[0].status, "sent") << orders[0].message;
      EXPECT_TRUE(json_truthy(orders[0].raw.value("outcome_unknown", Json())));
      EXPECT_FALSE(orders[0].broker_order_id && !orders[0].broker_order_id->empty());
    }
    // The engine's follow-up reads look, and so does the reconciliation: the first lookup finds it.
    const bool found = eventually(
        [&] {
          engine->reconcile_unconfirmed_orders();
          return orders_of(r[0].trade->id, "entry").at(0).broker_order_id.value_or("") == id_at(broker);
        },
        6000);
    orders = orders_of(r[0].trade->id, "entry");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_TRUE(found) << orders[0].message;
    EXPECT_NE(orders[0].status, "rejected");
    EXPECT_EQ(brokers.placements(broker), 1);  // one POST, whatever happened after it
  }
}

}  // namespace
}  // namespace velmora::testing_engine
