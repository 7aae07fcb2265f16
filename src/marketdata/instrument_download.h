#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace velmora::marketdata {

// `real` ("https://images.dhan.co"), or the broker sandbox's origin when VL_BROKER_SANDBOX is set.
std::string master_host(std::string_view real);

// Public file servers of the brokers' instrument masters. Tests point them at loopback.
struct MasterHosts {
  std::string alice = master_host("https://v2api.aliceblueonline.com");
  std::string alice_referer = "https://ant.aliceblueonline.com/";
  std::string dhan = master_host("https://images.dhan.co");
  std::string angel = master_host("https://margincalculator.angelbroking.com");
  std::string kite = master_host("https://api.kite.trade");
  std::string shoonya = master_host("https://api.shoonya.com");
  std::string upstox = master_host("https://assets.upstox.com");
  std::string groww = master_host("https://growwapi-assets.groww.in");
  std::string firstock = master_host("https://api.firstock.in");
  std::string kotak = master_host("https://lapi.kotaksecurities.com");
};

struct DownloadOptions {
  MasterHosts hosts;
  // Sleeps between attempts; tests pass one that returns at once.
  std::function<void(double seconds)> sleep;
  // Largest body, downloaded or decompressed, that is accepted.
  std::size_t max_bytes = std::size_t{1} << 30;
  // Extra CA bundle for TLS (tests with a self-signed server); the system store is always used.
  std::string ca_file;
};

inline constexpr int DOWNLOAD_ATTEMPTS = 4;

// HTTPS GET with browser-like headers and no proxy; 4 attempts, 1 second apart. Redirects are
// followed to https only; TLS peers are always verified. Throws "download failed: <url>: <error>".
std::string download_file(const std::string& url, double timeout_s, const DownloadOptions& options,
                          std::string_view referer = {});

// Decompresses a gzip body; throws on a malformed body or one larger than `max_bytes`.
std::string gunzip(std::string_view body, std::size_t max_bytes);
// The first member of a zip archive as UTF-8 text, undecodable bytes replaced.
std::string unzip_first(std::string_view archive, std::size_t max_bytes);
// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string to_valid_utf8(std::string text);

}  // namespace velmora::marketdata
