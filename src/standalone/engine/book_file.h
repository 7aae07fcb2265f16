#pragma once

// The trade-book file: a JSON array of records, every key of every record, NaN written as null.

#include "standalone/engine/trade_record.h"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::standalone {

// A book file that cannot be read as a book.
class BookFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A name part made safe for a file name: letters, digits, "-" and "_" kept, every other byte as
// %XX. Throws std::invalid_argument for an empty text.
std::string safe_file_part(std::string_view text);
// "<broker>_<client id>_live" or "_paper", both parts made safe.
std::string book_base_name(std::string_view broker, std::string_view client_id, bool paper);
// The base name with the file's extension.
std::string book_file_name(std::string_view base_name);

std::string encode_book(const std::vector<TradeRecord>& records);
// Throws BookFormatError for text that is not JSON, not an array or holds a non-object, and for an
// empty text. A value of the wrong kind is kept as it was stored (see TradeRecord::kept).
std::vector<TradeRecord> decode_book(std::string_view text);

// Writes the file whole or not at all: a temporary file beside it, flushed, then renamed over it.
void write_file_atomically(const std::filesystem::path& file, std::string_view text);
std::string read_file(const std::filesystem::path& file);

}  // namespace velmora::standalone
