#pragma once

// Prices by polling a broker's REST quotes (Groww offers no stream): batches of 50 keys 0.21 s
// apart, one round a second; refused instruments are isolated, silent ones named, and six failed
// rounds in a row end the feed.

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "brokers/http_send.h"
#include "brokers/web/web_hosts.h"
#include "marketdata/connector.h"
#include "marketdata/subscription_stream.h"

namespace velmora::brokers::web {
class WebBrokerRest;
}

namespace velmora::marketdata {

class ContractMaster;

inline constexpr std::size_t QUOTE_BATCH = 50;
inline constexpr double QUOTE_BATCH_GAP_S = 0.21;
inline constexpr double QUOTE_ROUND_S = 1.0;
inline constexpr double QUOTE_IDLE_S = 0.25;
inline constexpr int QUOTE_MAX_FAILURES = 6;
inline constexpr double QUOTE_SILENT_AFTER_S = 30.0;
inline constexpr double QUOTE_SILENCE_CHECK_S = 60.0;

class QuoteConnector : public Connector {
 public:
  QuoteConnector(std::string broker, const SessionHeaders& headers,
                 brokers::web::WebHosts hosts = brokers::web::default_web_hosts(), brokers::HttpSend send = {});
  ~QuoteConnector() override;

  void subscribe(const std::vector<FeedKey>& keys) override;
  void unsubscribe(const std::vector<FeedKey>& keys) override;
  void set_master(std::shared_ptr<const ContractMaster> master);
  std::shared_ptr<const ContractMaster> master() const;

  // The symbol a key is asked for under: the master's trading symbol, else the token.
  std::string symbol_of(const FeedKey& key) const;
  FeedKeySet refused_keys() const;

 protected:
  void run() override;
  // One request pair for Groww; ticks of the asked keys.
  virtual std::vector<Tick> poll(brokers::web::WebBrokerRest& rest, const std::vector<FeedKey>& keys);

 private:
  struct Isolation {
    std::vector<Tick> good;
    std::vector<FeedKey> bad;
    std::string first_refusal;
  };
  std::vector<Tick> poll_isolating(brokers::web::WebBrokerRest& rest, const std::vector<FeedKey>& keys);
  void isolate(brokers::web::WebBrokerRest& rest, const std::vector<FeedKey>& keys, Isolation& out);
  void silence_check(const std::vector<FeedKey>& round);

  const std::string broker_;
  const SessionHeaders headers_;
  const brokers::web::WebHosts hosts_;
  const brokers::HttpSend send_;

  mutable std::mutex mu_;  // wanted keys and master
  FeedKeySet wanted_;
  std::shared_ptr<const ContractMaster> master_;

  // The connector's thread only (refused_ is also read by tests through its own copy).
  mutable std::mutex refused_mu_;
  FeedKeySet refused_;
  std::map<FeedKey, double, FeedKeyLess> first_asked_;
  FeedKeySet priced_, reported_;
  double last_silence_check_ = 0;
};

}  // namespace velmora::marketdata
