#include "fakes/sandbox_feed.h"

#include "fakes/socket_util.h"
#include "fakes/ws_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora::fakes {

namespace chr = std::chrono;

namespace {

const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

chr::year_month_day next_tuesday(chr::year_month_day from) {
  chr::sys_days d{from};
  while (chr::weekday{d} != chr::Tuesday) d += chr::days{1};
  return chr::year_month_day{d};
}

// The month's last Tuesday on or after `from`, else the next month's.
chr::year_month_day monthly_expiry(chr::year_month_day from) {
  auto ym = from.year() / from.month();
  for (;;) {
    chr::sys_days d{ym / chr::last};
    while (chr::weekday{d} != chr::Tuesday) d -= chr::days{1};
    if (d >= chr::sys_days{from}) return chr::year_month_day{d};
    ym += chr::months{1};
  }
}

std::string iso(chr::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string month_year(chr::year_month_day d) {
  return std::string(MONTHS[static_cast<unsigned>(d.month()) - 1]) + std::to_string(static_cast<int>(d.year()));
}

}  // namespace

SandboxMaster sandbox_dhan_master(chr::year_month_day today) {
  SandboxMaster m;
  m.csv =
      "SEM_EXM_EXCH_ID,SEM_SEGMENT,SEM_SMST_SECURITY_ID,SEM_INSTRUMENT_NAME,SEM_EXPIRY_CODE,SEM_TRADING_SYMBOL,"
      "SEM_LOT_UNITS,SEM_CUSTOM_SYMBOL,SEM_EXPIRY_DATE,SEM_STRIKE_PRICE,SEM_OPTION_TYPE,SEM_TICK_SIZE,"
      "SEM_EXPIRY_FLAG,SEM_EXCH_INSTRUMENT_TYPE,SEM_SERIES,SM_SYMBOL_NAME\n";
  auto row = [&m](std::uint32_t id, const std::string& instrument, const std::string& symbol, int lot,
                  const std::string& expiry, double strike, const std::string& type, const char* flag,
                  const char* exch_type, const std::string& name, double price) {
    char strike_text[32];
    std::snprintf(strike_text, sizeof strike_text, "%.5f", strike);
    m.csv += "NSE,D," + std::to_string(id) + "," + instrument + ",0," + symbol + "," + std::to_string(lot) + ".0," +
             symbol + "," + (expiry.empty() ? std::string() : expiry + " 14:30:00") + "," + strike_text + "," + type +
             ",5.0000," + flag + "," + exch_type + ",NA," + name + "\n";
    m.prices[id] = price;
    m.symbols[id] = symbol;
  };
  // The spot indices (13 NIFTY, 25 BANKNIFTY): the feed prices them, the parser keeps no row of them.
  m.csv += "NSE,I,13,INDEX,,NIFTY,1.0,Nifty 50,,,XX,5.0000,NA,INDEX,NA,NIFTY\n";
  m.csv += "NSE,I,25,INDEX,,BANKNIFTY,1.0,Nifty Bank,,,XX,5.0000,NA,INDEX,NA,BANKNIFTY\n";
  const double nifty = 24000, banknifty = 52000;
  m.prices[13] = nifty;
  m.prices[25] = banknifty;

  std::uint32_t id = 50001;
  auto options = [&](const std::string& name, chr::year_month_day expiry, double spot, double step, int lot,
                     const char* flag) {
    for (int k = -5; k <= 5; ++k) {
      const double strike = spot + k * step;
      for (const char* type : {"CE", "PE"}) {
        const double intrinsic = std::max(0.0, std::string(type) == "CE" ? spot - strike : strike - spot);
        row(id++, "OPTIDX",
            name + "-" + month_year(expiry) + "-" + std::to_string(static_cast<int>(strike)) + "-" + type, lot,
            iso(expiry), strike, type, flag, "OP", name, intrinsic + spot * 0.004);
      }
    }
  };
  const auto week1 = next_tuesday(today);
  const auto week2 = chr::year_month_day{chr::sys_days{week1} + chr::days{7}};
  options("NIFTY", week1, nifty, 50, 75, "W");
  options("NIFTY", week2, nifty, 50, 75, "W");
  const auto nifty_month = monthly_expiry(today);
  const auto bank_month = monthly_expiry(today);
  options("BANKNIFTY", bank_month, banknifty, 100, 35, "M");
  row(id++, "FUTIDX", "NIFTY-" + month_year(nifty_month) + "-FUT", 75, iso(nifty_month), -0.01, "XX", "M", "FUTIDX",
      "NIFTY", nifty + 60);
  row(id++, "FUTIDX", "BANKNIFTY-" + month_year(bank_month) + "-FUT", 35, iso(bank_month), -0.01, "XX", "M", "FUTIDX",
      "BANKNIFTY", banknifty + 150);
  return m;
}

std::string dhan_quote_packet(std::uint8_t segment, std::uint32_t security_id, float ltp, std::uint32_t volume,
                              float open, float prev_close, float high, float low) {
  std::string p(50, '\0');
  auto put = [&p](std::size_t at, auto v) { std::memcpy(p.data() + at, &v, sizeof v); };
  p[0] = 4;
  put(1, static_cast<std::uint16_t>(50));
  p[3] = static_cast<char>(segment);
  put(4, security_id);
  put(8, ltp);
  put(22, volume);
  put(34, open);
  put(38, prev_close);
  put(42, high);
  put(46, low);
  return p;
}

// ---- the feed ----

struct SandboxFeed::Impl {
  WsFake ws;
  double interval_s;
  std::mutex mutex;
  std::condition_variable cv;
  bool stopping = false;
  std::thread ticker;
  std::map<std::uint32_t, double> prices;
  struct Quote {
    double open, high, low, last;
    std::uint32_t volume = 0;
  };
  std::map<std::pair<int, std::uint32_t>, Quote> subscribed;  // (segment code, id)
  mutable std::mutex quotes_mutex;  // guards `subscribed` against price look-ups from other threads
  std::size_t texts_seen = 0;
  std::mt19937 rng{20261214};

  static int segment_code(const std::string& name) {
    static const std::map<std::string, int> codes = {{"IDX_I", 0},        {"NSE_EQ", 1}, {"NSE_FNO", 2},
                                                     {"NSE_CURRENCY", 3}, {"BSE_EQ", 4}, {"MCX_COMM", 5},
                                                     {"BSE_CURRENCY", 7}, {"BSE_FNO", 8}};
    auto it = codes.find(name);
    return it == codes.end() ? -1 : it->second;
  }

  // Applies the subscription messages that arrived since the last step.
  void read_requests() {
    const auto texts = ws.texts();
    for (; texts_seen < texts.size(); ++texts_seen) {
      const auto msg = nlohmann::json::parse(texts[texts_seen], nullptr, false);
      if (!msg.is_object() || !msg.contains("InstrumentList") || !msg["InstrumentList"].is_array()) continue;
      const int code = msg.value("RequestCode", 0);
      for (const auto& item : msg["InstrumentList"]) {
        if (!item.is_object() || !item.contains("SecurityId") || !item.contains("ExchangeSegment")) continue;
        const int segment =
            segment_code(item["ExchangeSegment"].is_string() ? item["ExchangeSegment"].get<std::string>() : "");
        std::uint32_t id = 0;
        try {
          id = static_cast<std::uint32_t>(std::stoul(
              item["SecurityId"].is_string() ? item["SecurityId"].get<std::string>() : item["SecurityId"].dump()));
        } catch (const std::exception&) {
          continue;
        }
        if (segment < 0) continue;
        const auto key = std::make_pair(segment, id);
        if (code == 22) {
          subscribed.erase(key);
        } else if (!subscribed.count(key)) {
          auto known = prices.find(id);
          const double start = known == prices.end() ? 100.0 : known->second;
          subscribed[key] = Quote{start, start, start, start};
        }
      }
    }
  }

  void step() {
    std::lock_guard quotes(quotes_mutex);
    read_requests();
    if (ws.open_sessions() == 0) {
      subscribed.clear();  // a new session subscribes afresh
      texts_seen = ws.texts().size();
      return;
    }
    std::normal_distribution<double> move(0.0, 0.0008);
    std::uniform_int_distribution<int> lots(1, 40);
    std::string frame;
    for (auto& [key, q] : subscribed) {
      q.last = std::max(0.05, std::round(q.last * (1.0 + move(rng)) * 20.0) / 20.0);
      q.high = std::max(q.high, q.last);
      q.low = std::min(q.low, q.last);
      q.volume += static_cast<std::uint32_t>(lots(rng) * 25);
      frame += dhan_quote_packet(static_cast<std::uint8_t>(key.first), key.second, static_cast<float>(q.last), q.volume,
                                 static_cast<float>(q.open), static_cast<float>(q.open), static_cast<float>(q.high),
                                 static_cast<float>(q.low));
    }
    if (!frame.empty()) ws.send_binary(frame);
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!cv.wait_for(lock, chr::duration<double>(interval_s), [this] { return stopping; })) {
      lock.unlock();
      step();
      lock.lock();
    }
  }
};

SandboxFeed::SandboxFeed(std::map<std::uint32_t, double> prices, double interval_s) : impl_(std::make_shared<Impl>()) {
  impl_->prices = std::move(prices);
  impl_->interval_s = interval_s;
}

SandboxFeed::~SandboxFeed() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->ticker.joinable()) impl_->ticker.join();
  impl_->ws.close_clients();
}

void SandboxFeed::start() {
  if (!impl_->ticker.joinable()) impl_->ticker = std::thread([impl = impl_.get()] { impl->run(); });
}

int SandboxFeed::port() const { return impl_->ws.port(); }

std::optional<double> SandboxFeed::last_price(std::uint32_t security_id) const {
  std::lock_guard quotes(impl_->quotes_mutex);
  for (const auto& [key, q] : impl_->subscribed)
    if (key.second == security_id) return q.last;
  auto it = impl_->prices.find(security_id);
  if (it == impl_->prices.end()) return std::nullopt;
  return it->second;
}

// ---- the front door ----

struct SandboxFront::Impl {
  int http_port, ws_port;
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;
  std::mutex mutex;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;  // finished ones are joined as new connections arrive
  std::set<int> open_fds;
  bool stopping = false;

  // A listening socket on host:port, or -1.
  static int listen_on(const char* host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static int bound_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

  bool track(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    open_fds.insert(fd);
    return true;
  }
  void forget_and_close(int fd) {
    {
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
    }
    ::close(fd);
  }

  void serve(int client) {
    // Read the request head to see where the connection goes.
    std::string head;
    char buf[16384];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      const long n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string lower = head.substr(0, head.find("\r\n\r\n"));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const bool upgrade = lower.find("\nupgrade: websocket") != std::string::npos;
    const int upstream = head.empty() ? -1 : connect_loopback(upgrade ? ws_port : http_port);
    if (upstream >= 0 && track(upstream)) {
      if (::send(upstream, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<long>(head.size())) {
        pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        bool open = true;
        while (open && ::poll(fds, 2, -1) > 0) {
          for (int i = 0; i < 2 && open; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const long n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
          }
        }
      }
      forget_and_close(upstream);
    } else if (upstream >= 0) {
      ::close(upstream);
    }
    forget_and_close(client);
  }

  void accept_loop(int listener) {
    for (;;) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      std::erase_if(workers, [](Worker& w) {
        if (!w.done->load()) return false;
        w.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      workers.push_back({std::thread([this, fd, done] {
                           serve(fd);
                           done->store(true);
                         }),
                         done});
    }
  }
};

SandboxFront::SandboxFront(int http_port, int ws_port) : impl_(std::make_shared<Impl>()) {
  impl_->http_port = http_port;
  impl_->ws_port = ws_port;
}

SandboxFront::~SandboxFront() {
  std::vector<Impl::Worker> workers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (int fd : impl_->listeners) ::shutdown(fd, SHUT_RDWR);
    for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : impl_->acceptors) t.join();
  {
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
  }
  for (auto& w : workers) w.thread.join();
  for (int fd : impl_->listeners) ::close(fd);
}

std::string SandboxFront::start(int port) {
  // 127.0.0.2 first; the gateway delivers to 127.0.0.1 on the same port.
  std::string host = "127.0.0.2";
  int front = Impl::listen_on("127.0.0.2", port);
  int alias = -1;
  if (front >= 0) {
    alias = Impl::listen_on("127.0.0.1", Impl::bound_port(front));
    if (alias < 0) {
      ::close(front);
      front = -1;
    }
  }
  if (front < 0) {
    host = "127.0.0.1";
    alias = Impl::listen_on("127.0.0.1", port);
    if (alias < 0) throw std::runtime_error("sandbox: cannot bind a loopback port");
  }
  const int bound = Impl::bound_port(alias);
  for (int fd : {front, alias}) {
    if (fd < 0) continue;
    impl_->listeners.push_back(fd);
    impl_->acceptors.emplace_back([impl = impl_.get(), fd] { impl->accept_loop(fd); });
  }
  return "http://" + host + ":" + std::to_string(bound);
}

}  // namespace velmora::fakes
