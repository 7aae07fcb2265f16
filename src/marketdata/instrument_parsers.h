#pragma once

// Parsers of the brokers' public instrument files. Each keeps every cash scrip of the exchanges it
// reads and the options and futures of the trading universe; everything else is dropped. A bad
// number takes its column's default, a row without a required cell is skipped.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "marketdata/contract.h"

namespace velmora::marketdata {

// Upper-case symbol to the exchange board lot.
using BoardLots = std::unordered_map<std::string, double>;

// Shared readers.
// A number cell; empty, non-numeric or non-finite gives `fallback`.
double parse_number(std::string_view cell, double fallback);
// ISO date in the first ten characters, else 26NOV2026, 26-Nov-2026 or 26NOV26; else none.
std::optional<Date> parse_date(std::string_view cell);
// A cash scrip (option type EQ, lot 1, tick 0.05 when `tick` is 0).
Contract make_equity(std::string_view broker, std::string_view exchange, std::string_view token,
                     std::string_view trading_symbol, std::string_view name, double tick);
// Master name of an underlying as the files spell it (NATGASMINI is the mini natural-gas contract).
std::string file_underlying(std::string_view cell);
// The exchange board lot of an MCX underlying when the map lacks it.
std::optional<double> builtin_board_lot(std::string_view master);

std::vector<Contract> parse_alice_csv(std::string_view exchange, std::string_view text);
// Throws "Angel One scrip master download was incomplete; try again in a minute." on bad JSON.
std::vector<Contract> parse_angel_json(std::string_view json);
std::vector<Contract> parse_dhan_csv(std::string_view text, const BoardLots* board_lots);
std::vector<Contract> parse_kite_csv(std::string_view text, const BoardLots* board_lots);
// A Kite row's underlying: its `name`, or when that is empty the trading symbol's letters before the
// first digit (the broker's own master leaves `name` empty on some derivative rows).
std::string_view kite_underlying(std::string_view name, std::string_view trading_symbol);
// Also reads Firstock's derivative files: then broker "Firstock" and freeze quantities from the file.
std::vector<Contract> parse_shoonya_txt(std::string_view exchange, std::string_view text,
                                        std::string_view broker = "Finvasia");
BoardLots parse_mcx_board_lots(std::string_view text);

// A dated option or future row as a contract (tokens and symbols trimmed; a future's strike is 0).
Contract derivative(std::string_view broker, std::string_view exchange, std::string_view token, std::string_view tsym,
                    std::string master, Date expiry, double strike, std::string type);

// The web brokers' files.
// Epoch seconds (or milliseconds) above 100,000,000 read at UTC+05:30; anything else through parse_date.
std::optional<Date> web_expiry(std::string_view cell);
// "Nifty 50" -> NIFTY, "NIFTY BANK" -> BANKNIFTY, BSXOPT/BSXFUT -> SENSEX, NATGASMINI -> NATURALGASM.
std::string web_underlying(std::string_view cell);
// Upstox rows: a JSON array of objects (one exchange's file, decompressed).
std::vector<Contract> parse_upstox(std::string_view json);
std::vector<Contract> parse_groww(std::string_view text);
// segment: nse_cm, bse_cm, nse_fo, bse_fo or mcx_fo.
std::vector<Contract> parse_kotak(std::string_view segment, std::string_view text);
// exchange: NFO, BFO, NSE or BSE.
std::vector<Contract> parse_firstock(std::string_view exchange, std::string_view text);

}  // namespace velmora::marketdata
