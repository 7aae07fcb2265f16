#pragma once

// The broker as the standalone scalper calls it: named order fields, the session's header map and
// replies read as records (`stat`, `norenordno`, `status`, `avgprc`, `price`, `trigger`). Calls run
// on monitor and worker threads only, never under a record's lock.

#include "legacy/brokerapi/brokerapi.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace velmora::legacy::brokerapi {
class AngelOne;
class AliceBlue;
class Dhan;
}  // namespace velmora::legacy::brokerapi

namespace velmora::standalone {

using Args = legacy::brokerapi::Args;

class LegacyBroker {
 public:
  virtual ~LegacyBroker() = default;
  // The broker's name as the book files and the resting-order check know it.
  virtual std::string name() const = 0;
  virtual nlohmann::json login(const Args& args) = 0;
  virtual nlohmann::json place_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json modify_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json cancel_order(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json single_order_history(const Args& args, const nlohmann::json& headers) = 0;
  virtual nlohmann::json margin(const nlohmann::json& headers) = 0;
  // Where the broker's whole order book can be read: the order placed under `tag` at `sent_ns` (the
  // wall clock's nanoseconds when it was sent; 0 when not known), as a reply with its `norenordno`,
  // `status` ("OPEN" while it works) and `avgprc`; none when the book holds no order under it. A
  // failed read, and a book that leaves open which order is this one (two under the tag since the
  // send, or only one from before it), throw. Without such a read, nullopt always and
  // `finds_by_tag` is false.
  virtual bool finds_by_tag() const { return false; }
  // The tag under which an order of record id `idx` is sent and later looked up (`findable_tag`
  // unless the broker carries more of the id).
  virtual std::string tag_of(const std::string& idx) const;
  virtual std::optional<nlohmann::json> order_by_tag(const std::string& /*tag*/, std::int64_t /*sent_ns*/,
                                                     const nlohmann::json& /*headers*/) {
    return std::nullopt;
  }
};

// The tag of an order that must be found again in the broker's book should its answer be lost:
// "na" and the tail of a fresh record id (its last 12 digits, which come round every 1,000 s).
std::string findable_tag(const std::string& idx);
// "na" and the whole record id, for a broker whose order id of the caller's own holds it: unique
// for the day.
std::string whole_tag(const std::string& idx);
// A tag `findable_tag` made: one order's own, unlike the "na" and "avw" many orders share.
bool is_findable_tag(const std::string& tag);

// The least gap between two order-book reads of one Angel One session (the broker allows one a
// second; the margin keeps two reads from arriving closer).
inline constexpr std::chrono::milliseconds ANGEL_BOOK_READ_GAP{1100};
// How far the clock that timed an order's sending may run ahead of Angel One's, which times its
// book (well inside the 1,000 s after which a tag comes round again).
inline constexpr std::chrono::seconds ANGEL_BOOK_CLOCK_SLACK{120};

// Over the older module's classes; the object is shared with whoever else holds it. Angel One's
// order reads go through one reader of the whole book per session, at the broker's rate.
std::unique_ptr<LegacyBroker> angel_one_broker(std::shared_ptr<legacy::brokerapi::AngelOne> api);
std::unique_ptr<LegacyBroker> alice_blue_broker(std::shared_ptr<legacy::brokerapi::AliceBlue> api);
std::unique_ptr<LegacyBroker> dhan_broker(std::shared_ptr<legacy::brokerapi::Dhan> api);

// A reply member as text or number (text "", "abc" and absent members read as none).
std::string reply_text(const nlohmann::json& reply, const char* key);
std::optional<double> reply_number(const nlohmann::json& reply, const char* key);

// Whether a cancel's answer says the broker took it: the convention's `stat` "Ok", or a broker's
// own success (Angel One's `status` true, Alice Blue's `status` "Ok") with no error code. What it
// did to the order is still only a read's to tell.
bool cancel_taken(const nlohmann::json& reply);

// The one fill rule: answered ("Ok"), "COMPLETE" and an average price that is a number above 0.
std::optional<double> confirmed_fill(const nlohmann::json& reply);
// The broker's time of an order's last change ("filltime", India's time as the broker writes it)
// as "HH:MM:SS"; empty when the reply carries none.
std::string fill_time(const nlohmann::json& reply);
// The one read rule: a history reply that found the order, whatever its state (answered "Ok", or
// the older clients' "Not Ok" for one the book holds still working). A read that failed, timed out
// or did not find the order is no read: what it would have shown may have happened unseen.
bool order_found(const nlohmann::json& reply);
// A final state other than a fill: "REJECTED" or "CANCELED".
bool dead_order(const nlohmann::json& reply);
// What a read that found an order not complete (still working, or ended rejected or cancelled)
// shows filled of it: an average price above 0 or filled units. Those units are held at the broker.
struct PartFill {
  std::int64_t units = 0;  // 0 when the read gives no count
  double avg = 0;          // 0 when the read gives no price
};
std::optional<PartFill> part_fill(const nlohmann::json& reply);

// What became of a placement.
enum class Placed {
  accepted,  // answered "Ok" with an order number
  refused,   // answered with another `stat`: nothing was placed
  not_sent,  // failed before the request left: nothing was placed
  unknown,   // the request may have arrived and nothing tells its fate: never place it again
};
struct Placement {
  Placed outcome = Placed::unknown;
  std::string order_no;
  nlohmann::json reply;
  std::string error;  // the failure's type and text
};
// Places once and sorts the outcome; never throws for a broker failure.
Placement place_once(LegacyBroker& broker, const Args& args, const nlohmann::json& headers);

}  // namespace velmora::standalone
