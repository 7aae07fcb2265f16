/*
 * Puts the Angel One, Alice Blue and Dhan clients behind the one `LegacyBroker` interface and
 * sorts their JSON replies into plain answers: filled, part filled, dead, found or unknown. Most
 * calls pass straight to the client; Angel One's order reads instead go through a shared, paced
 * read of the whole order book. An order is sent through `place_once`. When its fate is unknown,
 * the tag it carried can be looked up with `order_by_tag` at a broker that offers this. The reply
 * readers at the end work on the common field names, so they serve replies from each of the
 * adapters.
 */
#include "standalone/engine/legacy_broker.h"

#include "base/india_day.h"
#include "base/text.h"
#include "legacy/brokerapi/alice_blue.h"
#include "legacy/brokerapi/angel_one.h"
#include "legacy/brokerapi/convention.h"
#include "legacy/brokerapi/dhan.h"
#include "standalone/engine/logs.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace velmora::standalone {
namespace {

// Plain forwarding for a client that needs no pacing and has no look-up by tag. It leaves
// `finds_by_tag` and `order_by_tag` at the base class's answers, so a lost placement cannot be
// traced through it.
template <class Api>
class Adapter final : public LegacyBroker {
 public:
  Adapter(std::shared_ptr<Api> api, std::string name) : api_(std::move(api)), name_(std::move(name)) {}
  std::string name() const override { return name_; }
  nlohmann::json login(const Args& args) override {
    return api_->login(brokers::LoginKwargs(args.begin(), args.end()));
  }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override { return api_->place_order(a, h); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return api_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return api_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return api_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return api_->margin(h); }

 private:
  std::shared_ptr<Api> api_;
  std::string name_;
};

// The time Angel One's book gives an order's last change (its fill, for a complete one).
std::string angel_time(const nlohmann::json& row) {
  // The order of the keys is a preference: the first one with text wins, even if a later key holds
  // a later time. `angel_last_change_ns` reads the same keys but takes the latest.
  for (const char* key : {"exchorderupdatetime", "exchtime", "updatetime"}) {
    std::string t = base::trim(legacy::brokerapi::text_of(row, key));
    if (!t.empty()) return t;
  }
  return {};
}

// When Angel One's book last saw an order change, in epoch nanoseconds: the latest of its times
// ("19-Mar-2026 09:58:07", India's wall time); none when the row gives no readable one. No order
// was taken in after it.
std::optional<std::int64_t> angel_last_change_ns(const nlohmann::json& row) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::optional<std::int64_t> latest;
  for (const char* key : {"exchorderupdatetime", "exchtime", "updatetime"}) {
    const std::string t = base::trim(legacy::brokerapi::text_of(row, key));
    int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
    char mon[4] = {};
    // All six fields must parse, or this key is passed over and the next one tried. `%3c` writes
    // no terminator, so the month is compared as exactly three characters.
    if (std::sscanf(t.c_str(), "%2d-%3c-%4d %2d:%2d:%2d", &day, mon, &year, &hh, &mm, &ss) != 6) continue;
    const auto m = std::find_if(std::begin(MONTHS), std::end(MONTHS),
                                [&](const char* name) { return std::string_view(name) == std::string_view(mon, 3); });
    // An unknown month name gives month 13 here, which is harmless because the date is not used
    // until the check below has passed.
    const std::chrono::year_month_day date{std::chrono::year{year},
                                           std::chrono::month{static_cast<unsigned>(m - std::begin(MONTHS) + 1)},
                                           std::chrono::day{static_cast<unsigned>(day)}};
    if (m == std::end(MONTHS) || !date.ok() || hh > 23 || mm > 59 || ss > 59) continue;
    // The wall time becomes a UTC instant so that it can be compared with an epoch send time:
    // 09:58:07 in India is 04:28:07 UTC.
    const base::LocalTime wall{std::chrono::local_days{date}.time_since_epoch() + std::chrono::hours{hh} +
                               std::chrono::minutes{mm} + std::chrono::seconds{ss}};
    const std::int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(base::from_india(wall).time_since_epoch()).count();
    // `value_or(ns)` lets the first readable time stand as the starting maximum.
    latest = std::max(latest.value_or(ns), ns);
  }
  return latest;
}

// Angel One answers one order-book read a second per session, and each read is the whole book:
// one reader serves every waiting entry, exit and check. A caller gets the first read that
// started after it asked (so a read after a cancel is truly after it); callers that ask while a
// read is out or within the gap share the next one.
class AngelOneBroker final : public LegacyBroker {
 public:
  explicit AngelOneBroker(std::shared_ptr<legacy::brokerapi::AngelOne> api) : api_(std::move(api)) {}
  std::string name() const override { return "AngelOne"; }
  nlohmann::json login(const Args& args) override {
    return api_->login(brokers::LoginKwargs(args.begin(), args.end()));
  }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override { return api_->place_order(a, h); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return api_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return api_->cancel_order(a, h); }
  nlohmann::json margin(const nlohmann::json& h) override { return api_->margin(h); }

  bool finds_by_tag() const override { return true; }
  // The tag comes round every 1,000 s: an order the book last saw change well before this one was
  // sent is another's under it, and where the book leaves open which order is this one's (two
  // under the tag, or only an older one) the look-up fails rather than guess.
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    // The book is this call's own copy, so `mine` may point into it until the function returns. A
    // failed read throws out of here and is not mistaken for "no such order".
    const nlohmann::json book = read_after(std::chrono::steady_clock::now(), h);
    if (!book.is_array()) throw std::runtime_error("the order book read gave no list");
    const nlohmann::json* mine = nullptr;
    bool earlier = false;
    for (const auto& row : book) {
      if (base::trim(legacy::brokerapi::text_of(row, "ordertag")) != tag) continue;
      // With a send at 10:20:00 and 120 s of slack, a row last changed at 10:03:20 is an earlier
      // order's and is passed over, while one changed at 10:18:30 still counts. A row without a
      // readable time counts too, and a `sent_ns` of 0 switches the age test off.
      if (const auto changed = angel_last_change_ns(row);
          sent_ns > 0 && changed && *changed < sent_ns - std::chrono::nanoseconds(ANGEL_BOOK_CLOCK_SLACK).count()) {
        earlier = true;
        continue;
      }
      // The same order listed twice is no conflict, and its later row is used. Two different order
      // ids are, since either could be the one sent.
      if (mine && base::trim(legacy::brokerapi::text_of(*mine, "orderid")) !=
                      base::trim(legacy::brokerapi::text_of(row, "orderid")))
        throw std::runtime_error("the order book holds more than one order under " + tag);
      mine = &row;
    }
    // Nothing under the tag returns none, but an older order alone throws: a caller must be able
    // to tell "not in the book" from "cannot be decided".
    if (!mine && earlier)
      throw std::runtime_error("the order book holds an order under " + tag + " older than the one sent");
    if (!mine) return std::nullopt;
    std::string status = legacy::brokerapi::text_of(*mine, "status");
    for (char& c : status) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The row is recast in the common reply form so that `confirmed_fill` and `dead_order` can
    // judge it. A status other than the three final ones reads as "OPEN", and a missing average
    // price becomes 0, which `confirmed_fill` does not accept as a fill.
    nlohmann::json out{{"stat", "Ok"},
                       {"norenordno", base::trim(legacy::brokerapi::text_of(*mine, "orderid"))},
                       {"status", status == "cancelled"  ? "CANCELED"
                                  : status == "rejected" ? "REJECTED"
                                  : status == "complete" ? "COMPLETE"
                                                         : "OPEN"},
                       {"avgprc", legacy::brokerapi::number_of(*mine, "averageprice").value_or(0.0)}};
    if (std::string at = angel_time(*mine); !at.empty()) out["filltime"] = std::move(at);
    return out;
  }

  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    auto it = a.find("OrderNO");
    const std::string wanted = base::trim(it == a.end() ? std::string() : it->second);
    const nlohmann::json book = read_after(std::chrono::steady_clock::now(), h);
    // This reply carries no working flag, so `order_found` reads it as no read at all. The same
    // goes for an order number the book does not hold.
    if (!book.is_array()) return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
    for (const auto& row : book) {
      if (base::trim(legacy::brokerapi::text_of(row, "orderid")) != wanted) continue;
      nlohmann::json out = legacy::brokerapi::angel_order_reply(row);
      // A reply that is not "Ok" goes back as it is, without a fill time.
      if (reply_text(out, "stat") != "Ok") return out;
      if (std::string at = angel_time(row); !at.empty()) out["filltime"] = std::move(at);
      return out;
    }
    return {{"stat", "Not Ok"}, {"status", "Not Ok"}};
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Returns the rows of a read that started at or after `asked`, or throws that read's error. Each
  // caller loops until such a read exists; whichever finds no read out and the gap over makes the
  // next one for all who wait. For example, with a read started at 0 s, callers asking at 0.3 s
  // and 0.8 s share the one that starts at about 1.1 s.
  nlohmann::json read_after(Clock::time_point asked, const nlohmann::json& headers) {
    std::unique_lock lock(mu_);
    for (;;) {
      // The start of the read is compared, not its end: a read already out when the caller asked
      // may show the book as it was before the caller's cancel.
      if (have_ && started_ >= asked) {
        if (!error_.empty()) throw std::runtime_error(error_);
        return rows_;
      }
      if (reading_) {
        cv_.wait(lock);
        continue;
      }
      // The gap runs from start to start, and failed reads count towards it as well. The very
      // first read need not wait.
      const Clock::time_point earliest = have_ ? started_ + ANGEL_BOOK_READ_GAP : Clock::now();
      if (Clock::now() < earliest) {
        cv_.wait_until(lock, earliest);
        continue;
      }
      reading_ = true;
      // Taken before the request goes out, so the read is never credited to a caller who asked
      // after it began.
      const Clock::time_point start = Clock::now();
      // The request runs without the mutex; `reading_` keeps others from starting a second one
      // meanwhile.
      lock.unlock();
      nlohmann::json rows;
      std::string error;
      try {
        rows = api_->get_trade_book(headers);
      } catch (const std::exception& e) {
        // The failure is stored as text because it has to be thrown in every caller this read
        // serves, not just in the one that made it.
        error = std::string("the order book read failed: ") + e.what();
      }
      lock.lock();
      reading_ = false;
      have_ = true;
      started_ = start;
      rows_ = std::move(rows);
      error_ = std::move(error);
      // Wakes all waiters, as one read may answer several. Those who asked after it started go
      // round again for the next.
      cv_.notify_all();
    }
  }

  std::shared_ptr<legacy::brokerapi::AngelOne> api_;
  std::mutex mu_;
  std::condition_variable cv_;
  // `mu_` guards these and the fields below. `have_` means a read has finished, well or badly;
  // `error_` is empty after a good one.
  bool reading_ = false, have_ = false;
  Clock::time_point started_{};
  nlohmann::json rows_;
  std::string error_;
};

// Dhan's book names each order by the correlation id it was sent with: an order carrying a tag of
// its own goes out under it, and is found again by it.
class DhanBroker final : public LegacyBroker {
 public:
  explicit DhanBroker(std::shared_ptr<legacy::brokerapi::Dhan> api) : api_(std::move(api)) {}
  std::string name() const override { return "Dhan"; }
  nlohmann::json login(const Args& args) override {
    return api_->login(brokers::LoginKwargs(args.begin(), args.end()));
  }
  nlohmann::json place_order(const Args& a, const nlohmann::json& h) override {
    auto tag = a.find("Tag");
    // Tags that many orders share are not sent as a correlation id, since a look-up under one
    // could not single out an order.
    if (tag == a.end() || !is_findable_tag(tag->second)) return api_->place_order(a, h);
    Args sent = a;
    sent["CorrelationId"] = tag->second;
    return api_->place_order(sent, h);
  }
  nlohmann::json modify_order(const Args& a, const nlohmann::json& h) override { return api_->modify_order(a, h); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json& h) override { return api_->cancel_order(a, h); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json& h) override {
    return api_->single_order_history(a, h);
  }
  nlohmann::json margin(const nlohmann::json& h) override { return api_->margin(h); }

  bool finds_by_tag() const override { return true; }
  // Dhan takes 25 characters of the caller's id: the whole record id goes, never a tail that
  // another order of the day may share.
  std::string tag_of(const std::string& idx) const override { return whole_tag(idx); }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t sent_ns,
                                             const nlohmann::json& h) override {
    // The client takes the send time in milliseconds; an unknown time stays 0.
    return api_->order_by_correlation(tag, sent_ns / 1'000'000, h);
  }

 private:
  std::shared_ptr<legacy::brokerapi::Dhan> api_;
};

}  // namespace

// The id 1234567890123456 gives "na567890123456"; an id of 12 characters or fewer is used whole.
std::string findable_tag(const std::string& idx) { return "na" + idx.substr(idx.size() > 12 ? idx.size() - 12 : 0); }

std::string whole_tag(const std::string& idx) { return "na" + idx; }

std::string LegacyBroker::tag_of(const std::string& idx) const { return findable_tag(idx); }

bool is_findable_tag(const std::string& tag) {
  // "na" alone is refused here for want of digits, and "avw" for its prefix. Tags from `whole_tag`
  // pass as well when the record id is all digits.
  if (tag.size() <= 2 || tag.compare(0, 2, "na") != 0) return false;
  return std::all_of(tag.begin() + 2, tag.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
}

// The read pacing lives in the returned object, so two of them over the same session would not
// hold each other to the gap.
std::unique_ptr<LegacyBroker> angel_one_broker(std::shared_ptr<legacy::brokerapi::AngelOne> api) {
  return std::make_unique<AngelOneBroker>(std::move(api));
}
std::unique_ptr<LegacyBroker> alice_blue_broker(std::shared_ptr<legacy::brokerapi::AliceBlue> api) {
  return std::make_unique<Adapter<legacy::brokerapi::AliceBlue>>(std::move(api), "AliceBlue");
}

std::unique_ptr<LegacyBroker> dhan_broker(std::shared_ptr<legacy::brokerapi::Dhan> api) {
  return std::make_unique<DhanBroker>(std::move(api));
}

std::string reply_text(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return {};
  return legacy::brokerapi::text_of(reply, key);
}

bool cancel_taken(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  if (reply_text(reply, "stat") == "Ok") return true;
  // A `stat` other than "Ok" settles it as not taken, and so does an error code, even beside a
  // `status` of true. Only a reply with neither is judged by its `status`.
  if (reply.contains("stat") || !reply_text(reply, "errorcode").empty()) return false;
  const auto status = reply.find("status");
  if (status == reply.end()) return false;
  if (status->is_boolean()) return status->get<bool>();
  return status->is_string() && status->get<std::string>() == "Ok";
}

std::optional<double> reply_number(const nlohmann::json& reply, const char* key) {
  if (!reply.is_object()) return std::nullopt;
  auto n = legacy::brokerapi::number_of(reply, key);
  // Infinite and NaN values are dropped here, so callers can compare and convert the number
  // without checking again.
  if (n && !std::isfinite(*n)) return std::nullopt;
  return n;
}

std::optional<double> confirmed_fill(const nlohmann::json& reply) {
  if (reply_text(reply, "stat") != "Ok" || reply_text(reply, "status") != "COMPLETE") return std::nullopt;
  auto avg = reply_number(reply, "avgprc");
  // A complete order without a usable price is not confirmed, so no trade is booked at a price of
  // 0.
  if (!avg || !(*avg > 0)) return std::nullopt;
  return avg;
}

std::string fill_time(const nlohmann::json& reply) {
  const std::string t = reply_text(reply, "filltime");
  // The last "HH:MM:SS" in the text: "2026-03-19 10:15:02", "19-Mar-2026 10:15:02".
  for (std::size_t at = t.size(); at >= 8; --at) {
    // The eight characters ending at `at` are tested from the end of the text backwards, so the
    // date in front is never reached when a time follows it. A digit on either side rules a match
    // out, as it would be a piece of a longer number; text under eight characters gives an empty
    // result.
    const std::string_view c(t.data() + at - 8, 8);
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(c[i])) != 0; };
    if (digit(0) && digit(1) && c[2] == ':' && digit(3) && digit(4) && c[5] == ':' && digit(6) && digit(7) &&
        (at == t.size() || !std::isdigit(static_cast<unsigned char>(t[at]))) &&
        (at == 8 || !std::isdigit(static_cast<unsigned char>(t[at - 9]))))
      return std::string(c);
  }
  return {};
}

bool order_found(const nlohmann::json& reply) {
  if (!reply.is_object()) return false;
  if (reply_text(reply, "stat") == "Ok") return true;
  const auto working = reply.find(legacy::brokerapi::WORKING_KEY);
  // The flag must be a real boolean true; a text or number under that key does not count.
  return working != reply.end() && working->is_boolean() && working->get<bool>();
}

bool dead_order(const nlohmann::json& reply) {
  const std::string s = reply_text(reply, "status");
  // The match is exact, which is why the Angel One look-up writes "CANCELED" for the book's
  // "cancelled".
  return s == "REJECTED" || s == "CANCELED";
}

std::optional<PartFill> part_fill(const nlohmann::json& reply) {
  // Complete orders belong to `confirmed_fill`, so one read never counts as both a whole and a
  // part fill.
  if (!order_found(reply) || reply_text(reply, "status") == "COMPLETE") return std::nullopt;
  PartFill out;
  if (auto avg = reply_number(reply, "avgprc"); avg && *avg > 0) out.avg = *avg;
  // An order cancelled after 50 of 75 units yields 50 here. A count below 1 leaves `units` at 0,
  // and a price alone is still enough to report a part fill.
  if (auto units = reply_number(reply, legacy::brokerapi::FILLED_KEY); units && *units >= 1)
    out.units = static_cast<std::int64_t>(*units);
  if (out.avg == 0 && out.units == 0) return std::nullopt;
  return out;
}

Placement place_once(LegacyBroker& broker, const Args& args, const nlohmann::json& headers) {
  Placement p;
  try {
    // The handler for `HttpError` must stand before the catch-all, as it alone can tell that the
    // request never left. Any other exception may come after the order arrived, so it ends as
    // unknown.
    p.reply = broker.place_order(args, headers);
  } catch (const base::HttpError& e) {
    // Only a request that surely never left may be sent again.
    p.outcome = e.request_sent() ? Placed::unknown : Placed::not_sent;
    p.error = describe_current_exception();
    return p;
  } catch (...) {
    p.outcome = Placed::unknown;
    p.error = describe_current_exception();
    return p;
  }
  if (reply_text(p.reply, "stat") != "Ok") {
    // A `stat` other than "Ok" is the broker's own refusal. Without one, the reply does not say
    // whether an order exists, so the outcome stays unknown.
    p.outcome = p.reply.is_object() && p.reply.contains("stat") ? Placed::refused : Placed::unknown;
    if (p.outcome == Placed::unknown) p.error = "a reply without stat";
    return p;
  }
  p.order_no = reply_text(p.reply, "norenordno");
  // Without its number the order cannot be read or cancelled by number, though it may well be
  // live, so it is unknown rather than refused.
  if (p.order_no.empty()) {
    p.outcome = Placed::unknown;
    p.error = "accepted without an order number";
    return p;
  }
  p.outcome = Placed::accepted;
  return p;
}

}  // namespace velmora::standalone
