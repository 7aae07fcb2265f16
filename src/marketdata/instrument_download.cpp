/*
 * Fetches a file over HTTP into memory and unpacks gzip or zip bytes into text. A caller first
 * gets the body through the retrying download, which starts a fresh transfer for each attempt, and
 * then passes it to the unpacker that fits, since nothing here detects the format. The zip path
 * repairs invalid UTF-8 itself, while the gzip path returns the bytes as they are. Size limits are
 * checked before a block is kept, both while downloading and while decompressing, and failures
 * reach the caller as exceptions.
 */
#include "marketdata/instrument_download.h"

#include <curl/curl.h>
#include <zip.h>
#include <zlib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>

#include "brokers/connect.h"

namespace velmora::marketdata {

namespace {

// State that libcurl hands back to on_data through its user pointer. `handle` lets the callback
// ask for the announced length, and `too_big` tells get_once why a transfer was cut short.
struct Body {
  std::string data;
  std::size_t max_bytes;
  CURL* handle = nullptr;
  bool too_big = false;
};

std::size_t on_data(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const std::size_t len = size * n;
  if (b->data.size() + len > b->max_bytes) {
    b->too_big = true;
    return 0;  // aborts the transfer
  }
  if (b->data.empty()) {
    // Masters run to tens of megabytes: one buffer of the announced size, not a growing string.
    curl_off_t announced = -1;
    // The length is -1 when the server announces none. One above the limit is not reserved either;
    // the check above then stops the transfer once too much has arrived.
    if (curl_easy_getinfo(b->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        static_cast<std::uint64_t>(announced) <= b->max_bytes)
      b->data.reserve(static_cast<std::size_t>(announced));
  }
  b->data.append(ptr, len);
  return len;
}

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// One attempt; returns the body or throws with the error's text.
std::string get_once(const std::string& url, double timeout_s, const DownloadOptions& o, std::string_view referer) {
  // A function-local static runs the global setup once, on the first download, even if several
  // threads arrive together.
  static CurlInit init;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw std::runtime_error("could not start an HTTP client");
  CURL* c = h.get();
  Body body{{}, o.max_bytes, c};
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers,
                              "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, "
                              "like Gecko) Chrome/124.0.0.0 Safari/537.36");
  headers = curl_slist_append(headers, "Accept: text/csv,text/plain,application/json,*/*");
  headers = curl_slist_append(headers, "Accept-Language: en-US,en;q=0.9");
  if (!referer.empty()) headers = curl_slist_append(headers, ("Referer: " + std::string(referer)).c_str());
  // libcurl does not copy the header list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(headers, curl_slist_free_all);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // A redirect may never downgrade to plain http (or any other scheme).
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The first URL may be plain http, as on a loopback test server; the stricter list above applies
  // to redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // An empty proxy string switches proxies off even when the environment names one.
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_s * 1000));
  // Connecting gets at most 30 seconds of the whole allowance: a timeout of 120 gives 120000 ms in
  // all and 30000 ms to connect, while 10 gives 10000 ms for both.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(timeout_s, 30.0) * 1000));
  const CURLcode rc = curl_easy_perform(c);
  // Tested before `rc`, because an oversized body also ends there as a general write error.
  if (body.too_big) throw std::runtime_error("file larger than " + std::to_string(o.max_bytes) + " bytes");
  if (rc != CURLE_OK) throw std::runtime_error(err[0] ? err : curl_easy_strerror(rc));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // libcurl counts an HTTP error page as a successful transfer, so without this check the page
  // would be returned as the file.
  if (status >= 400) throw std::runtime_error("HTTP " + std::to_string(status));
  return std::move(body.data);
}

}  // namespace

std::string master_host(std::string_view real) { return brokers::broker_origin(real); }

std::string download_file(const std::string& url, double timeout_s, const DownloadOptions& options,
                          std::string_view referer) {
  std::string last;
  for (int attempt = 1; attempt <= DOWNLOAD_ATTEMPTS; ++attempt) {
    try {
      return get_once(url, timeout_s, options, referer);
    } catch (const std::exception& e) {
      // Each failure overwrites the one before, so the final exception carries the last attempt's
      // error. A 404 is retried just like a lost connection.
      last = e.what();
    }
    if (options.sleep)
      options.sleep(1.0);
    else
      std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  throw std::runtime_error("download failed: " + url + ": " + last);
}

std::string gunzip(std::string_view body, std::size_t max_bytes) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("gzip: could not start");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> hold(&zs, inflateEnd);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  std::string out;
  out.reserve(std::min(max_bytes, body.size() * 8));
  char buf[1 << 16];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = sizeof buf - zs.avail_out;
    if (out.size() + got > max_bytes) throw std::runtime_error("gzip: decompressed size over the limit");
    out.append(buf, got);
    if (rc == Z_STREAM_END) {
      // A further gzip member (concatenated streams) continues the text.
      if (zs.avail_in == 0) break;
      // The reset keeps the input position, so decoding goes on at the next member. Trailing bytes
      // that are no gzip member end in an exception.
      if (inflateReset(&zs) != Z_OK) throw std::runtime_error("gzip: malformed body");
      continue;
    }
    if (rc != Z_OK) throw std::runtime_error("gzip: malformed body");
    if (zs.avail_in == 0 && got == 0) throw std::runtime_error("gzip: truncated body");
  }
  return out;
}

std::string unzip_first(std::string_view archive, std::size_t max_bytes) {
  zip_error_t zerr;
  zip_error_init(&zerr);
  // The 0 leaves the buffer with the caller, so `archive` must stay alive while the zip is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &zerr);
  if (!src) throw std::runtime_error("zip: could not read the archive");
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &zerr);
  if (!z) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it
    // and frees it.
    zip_source_free(src);
    const std::string msg = zip_error_strerror(&zerr);
    zip_error_fini(&zerr);
    throw std::runtime_error("zip: " + msg);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> hold(z, zip_discard);
  if (zip_get_num_entries(z, 0) < 1) throw std::runtime_error("zip: empty archive");
  zip_file_t* f = zip_fopen_index(z, 0, 0);
  if (!f) throw std::runtime_error(std::string("zip: ") + zip_strerror(z));
  // Declared after the archive's holder, so the member is closed before the archive is discarded.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> fh(f, zip_fclose);
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) throw std::runtime_error(std::string("zip: ") + zip_file_strerror(f));
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes)
      throw std::runtime_error("zip: decompressed size over the limit");
    out.append(buf, static_cast<std::size_t>(n));
  }
  return to_valid_utf8(std::move(out));
}

std::string to_valid_utf8(std::string text) {
  auto valid_at = [&text](std::size_t i) -> std::size_t {  // length of a valid sequence at i, else 0
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    // The lead byte gives the length. Continuation bytes, C0, C1 and F5 upwards cannot start a
    // sequence and give 0.
    std::size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (!len || i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k)
      if ((b(i + k) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return len;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = valid_at(i);
    if (!len) break;
    i += len;
  }
  if (i == text.size()) return text;
  std::string out(text, 0, i);
  while (i < text.size()) {
    const std::size_t len = valid_at(i);
    if (len) {
      out.append(text, i, len);
      i += len;
    } else {
      // One bad byte gives one U+FFFD and the scan resumes at the next byte: E2 82 41 becomes two
      // replacements and then "A".
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

}  // namespace velmora::marketdata
