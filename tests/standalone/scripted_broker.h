#pragma once

// A broker for the trade engine's tests: records every call with its named fields and answers
// from a script per call kind (placed, open, filled at a price, cancelled, rejected, refused,
// failed before or after the request left, accepted without an order number).

#include "base/http_session.h"
#include "legacy/brokerapi/convention.h"
#include "standalone/engine/legacy_broker.h"
#include "standalone/engine/player.h"

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora::standalone::test {

struct Call {
  std::string kind;  // place, modify, cancel, query, tag, margin, login
  Args args;
};

struct Answer {
  enum class Kind { reply, fail_unsent, fail_sent } kind = Kind::reply;
  nlohmann::json reply;

  static Answer with(nlohmann::json j) { return {Kind::reply, std::move(j)}; }
  static Answer placed(const std::string& no) { return with({{"stat", "Ok"}, {"norenordno", no}}); }
  static Answer refused() { return with({{"stat", "Not Ok"}, {"emsg", "RMS: margin"}}); }
  static Answer no_number() { return with({{"stat", "Ok"}}); }
  static Answer unsent() { return {Kind::fail_unsent, {}}; }
  static Answer sent() { return {Kind::fail_sent, {}}; }
  static Answer open() { return with({{"stat", "Ok"}, {"status", "OPEN"}, {"avgprc", "0"}}); }
  // The older Dhan and Angel One classes' read of an order still working at the broker.
  static Answer working() { return with(legacy::brokerapi::working_order_reply()); }
  static Answer filled(double avg) { return with({{"stat", "Ok"}, {"status", "COMPLETE"}, {"avgprc", avg}}); }
  static Answer cancelled() { return with({{"stat", "Ok"}, {"status", "CANCELED"}, {"avgprc", 0}}); }
  static Answer rejected() { return with({{"stat", "Ok"}, {"status", "REJECTED"}, {"avgprc", 0}}); }
};

class ScriptedBroker final : public LegacyBroker {
 public:
  explicit ScriptedBroker(std::string name = "Dhan") : name_(std::move(name)) {}

  void script(const std::string& kind, Answer a) {
    std::lock_guard lock(mu_);
    scripts_[kind].push_back(std::move(a));
  }
  // The answer once the script of a kind has run out.
  void otherwise(const std::string& kind, Answer a) {
    std::lock_guard lock(mu_);
    defaults_[kind] = std::move(a);
  }
  // Runs on the calling thread as each call arrives, before its answer (e.g. a save meanwhile).
  void during(std::function<void(const Call&)> f) {
    std::lock_guard lock(mu_);
    during_ = std::move(f);
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<Call> calls(const std::string& kind) const {
    std::vector<Call> out;
    for (auto& c : calls())
      if (c.kind == kind) out.push_back(c);
    return out;
  }
  // The kinds in order, e.g. "query modify query".
  std::string sequence() const {
    std::string out;
    for (auto& c : calls()) out += (out.empty() ? "" : " ") + c.kind;
    return out;
  }

  std::string name() const override { return name_; }
  nlohmann::json login(const Args& a) override { return answer("login", a); }
  nlohmann::json place_order(const Args& a, const nlohmann::json&) override { return answer("place", a); }
  nlohmann::json modify_order(const Args& a, const nlohmann::json&) override { return answer("modify", a); }
  nlohmann::json cancel_order(const Args& a, const nlohmann::json&) override { return answer("cancel", a); }
  nlohmann::json single_order_history(const Args& a, const nlohmann::json&) override { return answer("query", a); }
  nlohmann::json margin(const nlohmann::json&) override { return answer("margin", {}); }
  // With `tag_reads` set, the broker's book is searched by tag: the "tag" script answers (null: no
  // order under it).
  std::atomic<bool> tag_reads{false};
  bool finds_by_tag() const override { return tag_reads; }
  std::optional<nlohmann::json> order_by_tag(const std::string& tag, std::int64_t, const nlohmann::json&) override {
    nlohmann::json found = answer("tag", {{"Tag", tag}});
    if (found.is_null()) return std::nullopt;
    return found;
  }

 private:
  nlohmann::json answer(const std::string& kind, const Args& a) {
    Answer ans;
    std::function<void(const Call&)> during;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({kind, a});
      during = during_;
      auto& q = scripts_[kind];
      if (!q.empty()) {
        ans = q.front();
        q.pop_front();
      } else if (auto it = defaults_.find(kind); it != defaults_.end()) {
        ans = it->second;
      } else if (kind == "place") {
        ans = Answer::placed("N" + std::to_string(++placed_));
      } else if (kind == "query") {
        ans = Answer::open();
      } else if (kind == "tag") {
        ans = Answer::with(nullptr);
      } else {
        ans = Answer::with({{"stat", "Ok"}});
      }
    }
    if (during) during(Call{kind, a});
    using K = base::HttpError::Kind;
    if (ans.kind == Answer::Kind::fail_unsent) throw base::HttpError(K::connect, "connection refused", 7, false, 0);
    if (ans.kind == Answer::Kind::fail_sent) throw base::HttpError(K::receive, "connection reset", 56, true, 0);
    return ans.reply;
  }

  std::string name_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripts_;
  std::map<std::string, Answer> defaults_;
  std::vector<Call> calls_;
  std::function<void(const Call&)> during_;
  int placed_ = 0;
};

class RecordingPlayer final : public Player {
 public:
  void play() override { ++plays; }
  std::atomic<int> plays{0};
};

}  // namespace velmora::standalone::test
