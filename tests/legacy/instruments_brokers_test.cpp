/*
 * Runs the legacy brokers' instrument builders end to end against a loopback server and checks the
 * files they write. Small hand-made masters in the brokers' own formats come first; Masters serves
 * them, plays scripted failures and records requests and retry waits. A test makes a Masters,
 * spoils it if needed, calls Save on an Instruments built from it, then reads the result back with
 * read_instrument_files and looks into it through entry, futures, lot and tokens. Expiries in the
 * masters lie on both sides of TODAY, so some futures are already dead. A Masters must outlive the
 * Instruments made from it, because the download options call back into it.
 */
#include "legacy/brokerapi/instruments_builders.h"
#include "legacy/brokerapi/instruments_csv.h"
#include "legacy/brokerapi/instruments_json.h"
#include "legacy/brokerapi/instruments_packed.h"
#include "legacy/instruments_fixture.h"

#include "fakes/fake_http_server.h"

#include <fmt/format.h>
#include <zip.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velmora::legacy::brokerapi {
namespace {

// ---------------------------------------------------------------- small masters, one per broker

std::string angel_row(std::string_view token, std::string_view symbol, std::string_view name, std::string_view expiry,
                      std::string_view strike, std::string_view lot, std::string_view type, std::string_view seg) {
  // All values go in as JSON strings, numbers too, so the builder has to parse strikes and lots
  // itself. The tick size is the same for all rows.
  return nlohmann::json{{"token", token},         {"symbol", symbol}, {"name", name},
                        {"expiry", expiry},       {"strike", strike}, {"lotsize", lot},
                        {"instrumenttype", type}, {"exch_seg", seg},  {"tick_size", "5.000000"}}
      .dump();
}

// Strikes in paise; the later NIFTY expiry comes first with another lot; a future whose token holds
// a blank; a repeated BANKNIFTY key; an identical FINNIFTY repeat; SENSEX futures over two months;
// a non-EQ NSE series; a repeated BSE name; four GOLD futures out of order.
std::vector<std::string> angel_rows() {
  // Row order is part of the fixture. NIFTY's 24 April row with lot 50 stands before the 3 April
  // row with lot 75, so a builder that takes the first lot it meets is caught. Strikes such as
  // 2300050 paise (23000.50) show the flooring.
  return {
      angel_row("1003", "NIFTY24APR2523000CE", "NIFTY", "24APR2025", "2300000.000000", "50", "OPTIDX", "NFO"),
      angel_row("1001", "NIFTY03APR2523000CE", "NIFTY", "03APR2025", "2300050.000000", "75", "OPTIDX", "NFO"),
      angel_row("1002", "NIFTY03APR2523000PE", "NIFTY", "03APR2025", "2300000.000000", "75", "OPTIDX", "NFO"),
      angel_row("1010", "NIFTY24APR25FUT", "NIFTY", "24APR2025", "-1.000000", "75", "FUTIDX", "NFO"),
      angel_row("10 11", "NIFTY29MAY25FUT", "NIFTY", "29MAY2025", "-1.000000", "75", "FUTIDX", "NFO"),
      angel_row("9001", "NIFTYNXT5024APR2565000CE", "NIFTYNXT50", "24APR2025", "6500000.000000", "25", "OPTIDX", "NFO"),
      angel_row("2001", "BANKNIFTY24APR2550000CE", "BANKNIFTY", "24APR2025", "5000000.000000", "30", "OPTIDX", "NFO"),
      angel_row("2002", "BANKNIFTY24APR2550000CE", "BANKNIFTY", "24APR2025", "5000000.000000", "30", "OPTIDX", "NFO"),
      angel_row("3001", "FINNIFTY24APR2524000PE", "FINNIFTY", "24APR2025", "2400000.000000", "65", "OPTIDX", "NFO"),
      angel_row("3001", "FINNIFTY24APR2524000PE", "FINNIFTY", "24APR2025", "2400000.000000", "65", "OPTIDX", "NFO"),
      angel_row("4001", "MIDCPNIFTY24APR2512000CE", "MIDCPNIFTY", "24APR2025", "1200000.000000", "120", "OPTIDX",
                "NFO"),
      angel_row("5001", "SENSEX01APR2575000CE", "SENSEX", "01APR2025", "7500000.000000", "20", "OPTIDX", "BFO"),
      angel_row("5002", "SENSEX04MAR25FUT", "SENSEX", "04MAR2025", "-1.000000", "20", "FUTIDX", "BFO"),
      angel_row("5003", "SENSEX25MARFUT", "SENSEX", "25MAR2025", "-1.000000", "20", "FUTIDX", "BFO"),
      angel_row("5004", "SENSEX25APRFUT", "SENSEX", "29APR2025", "-1.000000", "20", "FUTIDX", "BFO"),
      angel_row("6001", "BANKEX29APR2555000CE", "BANKEX", "29APR2025", "5500000.000000", "30", "OPTIDX", "BFO"),
      angel_row("2885", "RELIANCE-EQ", "RELIANCE", "", "-1.000000", "1", "", "NSE"),
      angel_row("2886", "RELIANCE-BL", "RELIANCE", "", "-1.000000", "1", "", "NSE"),
      angel_row("500325", "RELIANCE", "RELIANCE", "", "-1.000000", "1", "", "BSE"),
      angel_row("500326", "RELIANCE", "RELIANCE", "", "-1.000000", "1", "", "BSE"),
      angel_row("7001", "ZINC30APR25252.5CE", "ZINC", "30APR2025", "25250.000000", "5000", "OPTFUT", "MCX"),
      angel_row("7005", "GOLD24APR2590000CE", "GOLD", "24APR2025", "9000050.000000", "100", "OPTFUT", "MCX"),
      angel_row("7102", "GOLD05AUG25FUT", "GOLD", "05AUG2025", "0", "100", "FUTCOM", "MCX"),
      angel_row("7101", "GOLD05JUN25FUT", "GOLD", "05JUN2025", "0", "100", "FUTCOM", "MCX"),
      angel_row("7104", "GOLD05DEC25FUT", "GOLD", "05DEC2025", "0", "100", "FUTCOM", "MCX"),
      angel_row("7103", "GOLD03OCT25FUT", "GOLD", "03OCT2025", "0", "100", "FUTCOM", "MCX"),
  };
}

std::string json_array(const std::vector<std::string>& rows) {
  // JSON allows no comma after the last element, so the last row gets a bare newline. An empty
  // list still gives a valid empty array.
  std::string out = "[\n";
  for (std::size_t i = 0; i < rows.size(); ++i) out += rows[i] + (i + 1 < rows.size() ? ",\n" : "\n");
  return out + "]";
}

// Finvasia: NIFTYNXT50 beside NIFTY; SENSEX and BANKEX options under their own symbols; ZINC at 252.5.
const std::string FINVASIA_FO_HEAD =
    "Exchange,Token,LotSize,Symbol,TradingSymbol,Expiry,Instrument,OptionType,StrikePrice,TickSize,\n";
// Futures carry option type XX and strike 0. NIFTY is spelled out in the NIFTYNXT50 row as a
// prefix, so matching by prefix instead of equality would pull in token 36001.
const std::string FINVASIA_NFO = FINVASIA_FO_HEAD +
                                 "NFO,35001,75,NIFTY,NIFTY03APR25C23000,03-APR-2025,OPTIDX,CE,23000.00,0.05,\n"
                                 "NFO,35002,75,NIFTY,NIFTY03APR25P23000,03-APR-2025,OPTIDX,PE,23000.00,0.05,\n"
                                 "NFO,35100,75,NIFTY,NIFTY24APR25F,24-APR-2025,FUTIDX,XX,0,0.05,\n"
                                 "NFO,36001,25,NIFTYNXT50,NIFTYNXT5024APR25C65000,24-APR-2025,OPTIDX,CE,65000,0.05,\n"
                                 "NFO,37001,30,BANKNIFTY,BANKNIFTY24APR25C50000,24-APR-2025,OPTIDX,CE,50000,0.05,\n"
                                 "NFO,38001,65,FINNIFTY,FINNIFTY24APR25P24000,24-APR-2025,OPTIDX,PE,24000,0.05,\n"
                                 "NFO,39001,120,MIDCPNIFTY,MIDCPNIFTY24APR25C12000,24-APR-2025,OPTIDX,CE,12000,0.05,\n";
// The Symbol column says BSXOPT, BSXFUT or BKXOPT, yet the results are expected under SENSEX and
// BANKEX. The future of 25 March lies before the test day, the one of 29 April after it.
const std::string FINVASIA_BFO = FINVASIA_FO_HEAD +
                                 "BFO,81001,20,BSXOPT,SENSEX25401C75000,01-APR-2025,OPTIDX,CE,75000,0.05,\n"
                                 "BFO,81100,20,BSXFUT,SENSEX25MARFUT,25-MAR-2025,FUTIDX,XX,0,0.05,\n"
                                 "BFO,81101,20,BSXFUT,SENSEX25APRFUT,29-APR-2025,FUTIDX,XX,0,0.05,\n"
                                 "BFO,82001,30,BKXOPT,BANKEX25APR55000CE,29-APR-2025,OPTIDX,CE,55000,0.05,\n";
// The strike 252.5 must come through with its fraction; a parse to a whole number would show up as
// 252.
const std::string FINVASIA_MCX = FINVASIA_FO_HEAD +
                                 "MCX,440001,5000,ZINC,ZINC30APR25C252.5,30-APR-2025,OPTFUT,CE,252.5,0.05,\n"
                                 "MCX,440100,5000,ZINC,ZINC30APR25,30-APR-2025,FUTCOM,XX,0,0.05,\n";
// Cash rows have no expiry, option type or strike columns. Both rows have the symbol RELIANCE, and
// the one in series EQ is the one expected in the result.
const std::string FINVASIA_NSE =
    "Exchange,Token,LotSize,Symbol,TradingSymbol,Instrument,TickSize,\n"
    "NSE,2885,1,RELIANCE,RELIANCE-EQ,EQ,0.05,\n"
    "NSE,2886,1,RELIANCE,RELIANCE-BL,BL,0.05,\n";
// The BSE trading symbol has no series suffix, unlike RELIANCE-EQ on the NSE side.
const std::string FINVASIA_BSE =
    "Exchange,Token,LotSize,Symbol,TradingSymbol,Instrument,TickSize,\n"
    "BSE,500325,1,RELIANCE,RELIANCE,A,0.05,\n";

// Alice Blue: names by "Formatted Ins Name"; NIFTYNXT50 first with its own lot; two SENSEX futures in
// March, expired by the day, and April's.
const std::string ALICE_HEAD =
    "Exch,Exchange Segment,Symbol,Token,Instrument Type,Option Type,Strike Price,Instrument Name,Formatted Ins Name,"
    "Trading Symbol,Expiry Date,Lot Size,Tick Size\n";
// Tokens 37001 and 37002 describe the same BANKNIFTY contract, which tests that the first one is
// kept. The leading NIFTYNXT50 row has lot 25, so a loose match on the name would give NIFTY a lot
// of 25 instead of 75.
const std::string ALICE_NFO =
    ALICE_HEAD +
    "NFO,nse_fo,NIFTYNXT50,36001,OPTIDX,CE,65000,NIFTYNXT50,NIFTYNXT50 24APR25 65000 "
    "CE,NIFTYNXT5024APR65000CE,2025-04-24,25,0.05\n"
    "NFO,nse_fo,NIFTY,35001,OPTIDX,CE,23000,NIFTY,NIFTY 03APR25 23000 CE,NIFTY03APR23000CE,2025-04-03,75,0.05\n"
    "NFO,nse_fo,NIFTY,35100,FUTIDX,XX,,NIFTY,NIFTY APR FUT,NIFTY25APRFUT,2025-04-24,75,0.05\n"
    "NFO,nse_fo,BANKNIFTY,37001,OPTIDX,CE,50000,BANKNIFTY,BANKNIFTY 24APR25 50000 "
    "CE,BANKNIFTY24APR50000CE,2025-04-24,30,0.05\n"
    "NFO,nse_fo,BANKNIFTY,37002,OPTIDX,CE,50000,BANKNIFTY,BANKNIFTY 24APR25 50000 "
    "CE,BANKNIFTY24APR50000CE,2025-04-24,30,0.05\n"
    "NFO,nse_fo,FINNIFTY,38001,OPTIDX,PE,24000,FINNIFTY,FINNIFTY 24APR25 24000 "
    "PE,FINNIFTY24APR24000PE,2025-04-24,65,0.05\n"
    "NFO,nse_fo,MIDCPNIFTY,39001,OPTIDX,CE,12000,MIDCPNIFTY,MIDCPNIFTY 24APR25 12000 "
    "CE,MIDCPNIFTY24APR12000CE,2025-04-24,120,0.05\n";
// Futures leave the strike empty here, where other masters write 0 or -1. Instrument types are IO
// and IF, not the OPTIDX and FUTIDX of the NFO file.
const std::string ALICE_BFO =
    ALICE_HEAD +
    "BFO,bse_fo,SENSEX,81001,IO,CE,75000,SENSEX,SENSEX 01APR25 75000 CE,SENSEX2540175000CE,2025-04-01,20,0.05\n"
    "BFO,bse_fo,SENSEX,81100,IF,XX,,SENSEX,SENSEX MAR FUT,SENSEX25MAR04FUT,2025-03-04,20,0.05\n"
    "BFO,bse_fo,SENSEX,81101,IF,XX,,SENSEX,SENSEX MAR FUT,SENSEX25MARFUT,2025-03-25,20,0.05\n"
    "BFO,bse_fo,SENSEX,81102,IF,XX,,SENSEX,SENSEX APR FUT,SENSEX25APRFUT,2025-04-29,20,0.05\n"
    "BFO,bse_fo,BANKEX,82001,IO,CE,55000,BANKEX,BANKEX 29APR25 55000 CE,BANKEX25APR55000CE,2025-04-29,30,0.05\n";
// The ZINC future is the only commodity future in this master, so it alone decides the expected
// mcx_index.
const std::string ALICE_MCX =
    ALICE_HEAD +
    "MCX,mcx_fo,ZINC,440001,OPTFUT,CE,252.5,ZINC,ZINC 30APR25 252.5 CE,ZINC25APR252.5CE,2025-04-30,5000,0.05\n"
    "MCX,mcx_fo,ZINC,440100,FUTCOM,XX,,ZINC,ZINC APR FUT,ZINC25APRFUT,2025-04-30,5000,0.05\n";
// Both RELIANCE rows carry the same trading symbol, so the second must be dropped as a repeat and
// not by its group. NIFTYBEES is in group BE and is not expected in the result.
const std::string ALICE_NSE =
    "Exch,Exchange Segment,Symbol,Token,Instrument Type,Trading Symbol,Lot Size,Group Name\n"
    "NSE,nse_cm,RELIANCE,2885,0,RELIANCE-EQ,1,EQ\n"
    "NSE,nse_cm,RELIANCE,2886,0,RELIANCE-EQ,1,EQ\n"
    "NSE,nse_cm,NIFTYBEES,10576,0,NIFTYBEES-BE,1,BE\n";
// The row of instrument type G must stay out of the BSE scrips; the test expects 500325 alone.
const std::string ALICE_BSE =
    "Exch,Exchange Segment,Symbol,Token,Instrument Type,Trading Symbol,Lot Size\n"
    "BSE,bse_cm,RELIANCE,500325,E,RELIANCE,1\n"
    "BSE,bse_cm,GSEC2030,900001,G,GSEC2030,1\n";

// IIFL: 23 bar-separated fields, no header. A FUTIDX line carries a strike the build sets to 0.
std::string iifl(std::string_view seg, std::string_view id, std::string_view name, std::string_view desc,
                 std::string_view series, std::string_view lot, std::string_view index_name, std::string_view expiry,
                 std::string_view strike) {
  // The reader finds fields by position, so the fixed numbers between the placeholders matter as
  // padding. Counting from one, the lot is field 13, the expiry field 17 and the strike field 18.
  return fmt::format("{}|{}|2|{}|{}|{}|{}-{}|{}|100|1|1800|0.05|{}|1|0|{}|{}|{}|3|0|0|0|{}\n", seg, id, name, desc,
                     series, name, series, id, lot, index_name, expiry, strike, name);
}
// Masters looks these texts up by the index of the segment in IIFL_SEGMENTS, so the order here
// must stay NSEFO, BSEFO, MCXFO, NSECM, BSECM.
std::array<std::string, 5> iifl_segments() {
  return {
      iifl("NSEFO", "35001", "NIFTY", "NIFTY25APR23000CE", "OPTIDX", "75", "", "2025-04-24T14:30:00", "23000") +
          iifl("NSEFO", "35100", "NIFTY", "NIFTY25APRFUT", "FUTIDX", "75", "Nifty 50", "2025-04-24T14:30:00", "-1") +
          iifl("NSEFO", "36001", "NIFTYNXT50", "NIFTYNXT5025APR65000CE", "OPTIDX", "25", "", "2025-04-24T14:30:00",
               "65000") +
          iifl("NSEFO", "37001", "BANKNIFTY", "BANKNIFTY25APR50000PE", "OPTIDX", "30", "", "2025-04-24T14:30:00",
               "50000") +
          iifl("NSEFO", "38001", "FINNIFTY", "FINNIFTY25APR24000CE", "OPTIDX", "65", "", "2025-04-24T14:30:00",
               "24000") +
          iifl("NSEFO", "39001", "MIDCPNIFTY", "MIDCPNIFTY25APR12000CE", "OPTIDX", "120", "", "2025-04-24T14:30:00",
               "12000"),
      iifl("BSEFO", "81001", "SENSEX", "SENSEX25APR75000CE", "IO", "20", "", "2025-04-01T15:30:00", "75000") +
          iifl("BSEFO", "81100", "SENSEX", "SENSEX25MARFUT", "IF", "20", "SENSEX", "2025-03-25T15:30:00", "-1") +
          iifl("BSEFO", "81101", "SENSEX", "SENSEX25APRFUT", "IF", "20", "SENSEX", "2025-04-29T15:30:00", "-1") +
          iifl("BSEFO", "82001", "BANKEX", "BANKEX25APR55000CE", "IO", "30", "", "2025-04-29T15:30:00", "55000"),
      // A commodity's type is read only at the end of its description.
      iifl("MCXFO", "440001", "ZINC", "ZINC25APR252.5CE", "OPTFUT", "5000", "", "2025-04-30T23:30:00", "252.5") +
          iifl("MCXFO", "440100", "ZINC", "ZINC25APRFUT", "FUTCOM", "5000", "", "2025-04-30T23:30:00", "0") +
          iifl("MCXFO", "440002", "CRUDEOIL", "CRUDEOIL25APR5000CEX", "OPTFUT", "100", "", "2025-04-16T23:30:00",
               "5000"),
      iifl("NSECM", "2885", "RELIANCE", "RELIANCE-EQ", "EQ", "1", "", "", "0") +
          iifl("NSECM", "2886", "RELIANCE", "RELIANCE-BL", "BL", "1", "", "", "0"),
      // A short line leaves the later fields empty.
      "BSECM|500325|8|RELIANCE|RELIANCE|A\n",
  };
}

// Upstox: "FF" futures; CRUDEOILM rows under CRUDEOIL's name; SENSEX50 beside SENSEX; five SENSEX futures.
const std::string UPSTOX_CSV =
    "instrument_key,exchange_token,tradingsymbol,name,last_price,expiry,strike,tick_size,lot_size,instrument_type,"
    "option_type,exchange\n"
    "NSE_FO|35001,35001,NIFTY25APR23000CE,NIFTY,0,2025-04-24,23000.0,0.05,75,OPTIDX,CE,NSE_FO\n"
    "NSE_FO|35100,35100,NIFTY25APRFUT,NIFTY,0,2025-04-24,0,0.05,75,FUTIDX,FF,NSE_FO\n"
    "NSE_FO|36001,36001,NIFTYNXT5025APR65000CE,NIFTYNXT50,0,2025-04-24,65000.0,0.05,25,OPTIDX,CE,NSE_FO\n"
    "NSE_FO|37001,37001,BANKNIFTY25APR50000CE,BANKNIFTY,0,2025-04-24,50000.0,0.05,30,OPTIDX,CE,NSE_FO\n"
    "NSE_FO|38001,38001,FINNIFTY25APR24000PE,FINNIFTY,0,2025-04-24,24000.0,0.05,65,OPTIDX,PE,NSE_FO\n"
    "NSE_FO|39001,39001,MIDCPNIFTY25APR12000CE,MIDCPNIFTY,0,2025-04-24,12000.0,0.05,120,OPTIDX,CE,NSE_FO\n"
    "BSE_FO|81001,81001,SENSEX2540175000CE,SENSEX,0,2025-04-01,75000.0,0.05,20,OPTIDX,CE,BSE_FO\n"
    "BSE_FO|81002,81002,SENSEX502540130000CE,SENSEX50,0,2025-04-01,30000.0,0.05,25,OPTIDX,CE,BSE_FO\n"
    "BSE_FO|81103,81103,SENSEX25MAY27FUT,SENSEX,0,2025-05-27,0,0.05,20,FUTIDX,FF,BSE_FO\n"
    "BSE_FO|81100,81100,SENSEX25MAR04FUT,SENSEX,0,2025-03-04,0,0.05,20,FUTIDX,FF,BSE_FO\n"
    "BSE_FO|81101,81101,SENSEX25MARFUT,SENSEX,0,2025-03-25,0,0.05,20,FUTIDX,FF,BSE_FO\n"
    "BSE_FO|81102,81102,SENSEX25APRFUT,SENSEX,0,2025-04-29,0,0.05,20,FUTIDX,FF,BSE_FO\n"
    "BSE_FO|81104,81104,SENSEX25JUNFUT,SENSEX,0,2025-06-24,0,0.05,20,FUTIDX,FF,BSE_FO\n"
    "BSE_FO|82001,82001,BANKEX25APR55000CE,BANKEX,0,2025-04-29,55000.0,0.05,30,OPTIDX,CE,BSE_FO\n"
    "NSE_EQ|INE002A01018,2885,RELIANCE,RELIANCE INDUSTRIES,0,,0,0.05,1,EQUITY,,NSE_EQ\n"
    "NSE_EQ|INE002A01019,2886,RELIANCE,RELIANCE INDUSTRIES,0,,0,0.05,1,EQUITY,,NSE_EQ\n"
    "NSE_EQ|IN0020230001,900,733GS2030,GOI LOAN,0,,0,0.01,1,EQUITY,,NSE_EQ\n"
    "BSE_EQ|INE002A01018,500325,RELIANCE,RELIANCE INDUSTRIES,0,,0,0.05,1,EQUITY,,BSE_EQ\n"
    "MCX_FO|447001,447001,CRUDEOIL25APR5000CE,CRUDEOIL,0,2025-04-16,5000.0,1,100,OPTFUT,CE,MCX_FO\n"
    "MCX_FO|447002,447002,CRUDEOILM25APR5000CE,CRUDEOIL,0,2025-04-16,5000.0,1,10,OPTFUT,CE,MCX_FO\n"
    "MCX_FO|447100,447100,CRUDEOIL25APRFUT,CRUDEOIL,0,2025-04-21,0,1,100,FUTCOM,FF,MCX_FO\n"
    "MCX_FO|447101,447101,CRUDEOILM25APRFUT,CRUDEOIL,0,2025-04-21,0,1,10,FUTCOM,FF,MCX_FO\n";

// Kotak Neo: expiries as epoch seconds (mid-day UTC); paise strikes; a spaced header.
const std::string KOTAK_FO_HEAD =
    "pSymbol, pGroup, pExchSeg, pInstType, pSymbolName, pTrdSymbol, pOptionType, pExpiryDate, lExpiryDate , "
    "dStrikePrice;, lLotSize, pSegment, pScripRefKey\n";
// The names give the plain UTC date of the seconds, before any shift. The first one is really in
// 2015: the nse_fo file needs ten years added and a day taken off, which makes 2015-04-25 into
// 2025-04-24. The 2025 values belong to files that are not shifted.
constexpr std::string_view K_2015_04_25 = "1429952400", K_2025_04_01 = "1743498000", K_2025_03_25 = "1742893200",
                           K_2025_04_29 = "1745917200", K_2025_04_30 = "1746003600";
// The arguments follow the columns of KOTAK_FO_HEAD. The expiry goes into lExpiryDate, while
// pExpiryDate is a constant 0, so reading the wrong one of the two gives a date in 1970.
std::string kotak_fo(std::string_view id, std::string_view seg, std::string_view inst, std::string_view name,
                     std::string_view symbol, std::string_view type, std::string_view expiry, std::string_view strike,
                     std::string_view lot, std::string_view segment = "FO", std::string_view ref = "") {
  return fmt::format("{},,{},{},{},{},{},0,{},{},{},{},{}\n", id, seg, inst, name, symbol, type, expiry, strike, lot,
                     segment, ref);
}
// The order must match KOTAK_NEO_FILES, because Masters pairs the two by index and the tests take
// nse_fo as 0 and nse_cm as 3. Tokens 35100 and 35101 are the same future except for the scrip
// reference. BSE token 999901 repeats RELIANCE with an empty group and must not replace 500325.
std::array<std::string, 5> kotak_files() {
  return {
      KOTAK_FO_HEAD +
          kotak_fo("35001", "nse_fo", "OPTIDX", "NIFTY", "NIFTY25APR23000CE", "CE", K_2015_04_25, "2300050", "75") +
          kotak_fo("35100", "nse_fo", "FUTIDX", "NIFTY", "NIFTY25APRFUT", "XX", K_2015_04_25, "-1", "75", "FO",
                   "NIFTY25APRFUT") +
          kotak_fo("35101", "nse_fo", "FUTIDX", "NIFTY", "NIFTY25APRFUT", "XX", K_2015_04_25, "-1", "75", "FO", "") +
          kotak_fo("37001", "nse_fo", "OPTIDX", "BANKNIFTY", "BANKNIFTY25APR50000CE", "CE", K_2015_04_25, "5000000",
                   "30") +
          kotak_fo("38001", "nse_fo", "OPTIDX", "FINNIFTY", "FINNIFTY25APR24000PE", "PE", K_2015_04_25, "2400000",
                   "65") +
          kotak_fo("39001", "nse_fo", "OPTIDX", "MIDCPNIFTY", "MIDCPNIFTY25APR12000CE", "CE", K_2015_04_25, "1200000",
                   "120"),
      KOTAK_FO_HEAD +
          kotak_fo("81001", "bse_fo", "OPTIDX", "SENSEX", "SENSEX2540175000CE", "CE", K_2025_04_01, "7500000", "20") +
          kotak_fo("81101", "bse_fo", "FUTIDX", "SENSEX", "SENSEX25MARFUT", "XX", K_2025_03_25, "-1", "20") +
          kotak_fo("81102", "bse_fo", "FUTIDX", "SENSEX", "SENSEX25APRFUT", "XX", K_2025_04_29, "-1", "20") +
          kotak_fo("82001", "bse_fo", "OPTIDX", "BANKEX", "BANKEX25APR55000CE", "CE", K_2025_04_29, "5500000", "30"),
      KOTAK_FO_HEAD +
          kotak_fo("440001", "mcx_fo", "OPTFUT", "ZINC", "ZINC25APR252.5CE", "CE", K_2025_04_30, "25250", "5000") +
          kotak_fo("440100", "mcx_fo", "FUTCOM", "ZINC", "ZINC25APRFUT", "XX", K_2025_04_30, "-1", "5000"),
      "pSymbol,pGroup,pExchSeg,pInstType,pSymbolName,pTrdSymbol\n2885,EQ,nse_cm,,RELIANCE,RELIANCE-EQ\n"
      "2886,BL,nse_cm,,RELIANCE,RELIANCE-BL\n",
      "pSymbol,pGroup,pExchSeg,pInstType,pSymbolName,pTrdSymbol\n500325,A,bse_cm,,RELIANCE,RELIANCE\n"
      "999901,,bse_cm,,RELIANCE,RELIANCE\n",
  };
}

// Builds a one-member archive through a temporary file, since zip_open works on a path, and
// returns its bytes. The process id in the name keeps test programs that run at the same time
// apart.
std::string zip_of(const std::string& member, const std::string& text) {
  const fs::path path = fs::temp_directory_path() / ("vl-instr-zip-" + std::to_string(::getpid()) + ".zip");
  // The name is the same for each call in a process, so a file left by an earlier call that threw
  // must go first.
  fs::remove(path);
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open");
  // The last argument 0 tells libzip not to free the buffer. The text therefore has to stay alive
  // until zip_close, which is when the data is read and compressed.
  zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
  // The order of the three conditions matters: a source is added only if it exists, and the
  // archive reaches the disk only in zip_close, so its result has to be checked as well.
  if (!src || zip_file_add(z, member.c_str(), src, ZIP_FL_OVERWRITE) < 0 || zip_close(z) != 0) {
    throw std::runtime_error("zip write");
  }
  // Binary mode keeps the bytes unchanged; the archive is complete on disk only after zip_close
  // has returned.
  std::ifstream in(path, std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return out;
}

// Compresses the text in memory in one step, without a temporary file.
std::string gzip_of(const std::string& text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
  // ones, which is what a .csv.gz holds.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflateBound gives the largest size the output can take, so a single deflate call with
  // Z_FINISH has room for the whole stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())), '\0');
  // The const_cast is there because next_in is a pointer to non-const unless zlib is built with
  // ZLIB_CONST; deflate does not write through it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  // The buffer was sized for the worst case. Without this cut the reply would end in zero bytes
  // after the gzip trailer.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Makes the replies that are not masters, such as the 404, a 503 or an HTML page sent with status
// 200.
fakes::FakeReply text_reply(int status, std::string body) {
  fakes::FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "text/plain";
  return r;
}

// The date has to be that of TODAY, because the builder puts its day into the path and the server
// compares whole paths. A request for 2025-03-28 therefore finds nothing.
const std::string KOTAK_BASE = "/wso2-scripmaster/v1/prod/2025-03-27";

// Every broker's master on one loopback server, by path. A path may first answer a few scripted
// failures; every request is kept for inspection.
class Masters {
 public:
  // The handler decides in a fixed order: record the request, play a scripted failure, answer an
  // IIFL post, look the path up, else 404. The body then loads the masters; it takes no lock,
  // since the server's address has not been handed out yet.
  Masters()
      : server_([this](const fakes::FakeRequest& req) {
          // Held for the whole handler, because the test may change files or read the records
          // through the other methods, which take the same lock.
          std::lock_guard lock(mutex_);
          // Recorded before the failure script is looked at, so failed attempts are in seen() too.
          // The Alice Blue test reads the headers of such a request.
          seen_.push_back(req);
          auto failing = failures_.find(req.path());
          // Each request uses up one scripted reply, and an empty script falls through to the
          // normal answer. With three replies the fourth attempt gets the real file.
          if (failing != failures_.end() && !failing->second.empty()) {
            fakes::FakeReply r = failing->second.front();
            failing->second.erase(failing->second.begin());
            return r;
          }
          if (req.path() == "/apimarketdata/instruments/master" && req.method == "POST") {
            // With exceptions turned off, a body that is not JSON gives a discarded value. That is
            // not an object, so no segment matches and the request ends in the 404 below.
            const auto body = nlohmann::json::parse(req.body, nullptr, false);
            for (std::size_t i = 0; i < IIFL_SEGMENTS.size(); ++i) {
              // The list must hold exactly the one segment. A request for two segments at once
              // matches nothing, which makes the test insist on one post per segment.
              if (body.is_object() && body.value("exchangeSegmentList", nlohmann::json::array()) ==
                                          nlohmann::json::array({IIFL_SEGMENTS[i]})) {
                return reply(nlohmann::json{{"type", "success"}, {"result", iifl_[i]}}.dump());
              }
            }
          }
          auto it = files_.find(req.path());
          // Zerodha's build fails here, as nothing is stored for it, and so does a Kotak Neo
          // request for another date.
          if (it == files_.end()) return text_reply(404, "not found");
          return reply(it->second);
        }) {
    files_["/OpenAPI_File/files/OpenAPIScripMaster.json"] = json_array(angel_rows());
    // Both arrays follow the order of FINVASIA_EXCHANGES, which the loop also uses for the Alice
    // Blue paths: NFO, BFO, MCX, NSE, BSE. A swap would serve one exchange's rows under another's
    // name.
    const std::array<std::string, 5> finvasia = {FINVASIA_NFO, FINVASIA_BFO, FINVASIA_MCX, FINVASIA_NSE, FINVASIA_BSE};
    const std::array<std::string, 5> alice = {ALICE_NFO, ALICE_BFO, ALICE_MCX, ALICE_NSE, ALICE_BSE};
    for (std::size_t i = 0; i < 5; ++i) {
      const std::string exch(FINVASIA_EXCHANGES[i]);
      // The member inside has to be named after the exchange, for example NFO_symbols.txt, because
      // the builder asks the archive for that name and fails if it is not there.
      files_["/" + exch + "_symbols.txt.zip"] = zip_of(exch + "_symbols.txt", finvasia[i]);
      files_["/restpy/static/contract_master/" + exch + ".csv"] = alice[i];
    }
    const auto kotak = kotak_files();
    for (std::size_t i = 0; i < 5; ++i) files_[KOTAK_BASE + std::string(KOTAK_NEO_FILES[i])] = kotak[i];
    files_["/market-quote/instruments/exchange/complete.csv.gz"] = gzip_of(UPSTOX_CSV);
    // Kept apart from files_, because the five IIFL segments share one path and are told apart by
    // the request body.
    iifl_ = iifl_segments();
  }

  // Points the listed hosts at the loopback server. IIFL is not among them; its address goes to
  // production_instrument_builders as a separate argument.
  marketdata::DownloadOptions options() {
    marketdata::DownloadOptions o;
    for (std::string* host :
         {&o.hosts.alice, &o.hosts.angel, &o.hosts.kite, &o.hosts.shoonya, &o.hosts.upstox, &o.hosts.kotak}) {
      *host = server_.origin();
    }
    // Replaces real sleeping, so retries cost no time and the tests can check how long each wait
    // would have been.
    o.sleep = [this](double s) {
      std::lock_guard lock(mutex_);
      waits_.push_back(s);
    };
    return o;
  }
  // The day comes in as a function, so a test can move it on while it keeps the same Instruments.
  // The options and the default server address both belong to this object.
  Instruments instruments(TodayFn today = [] { return TODAY; }) {
    return Instruments(production_instrument_builders(options(), server_.origin()), std::move(today));
  }

  // Replaces the whole body for a path, or adds one. Call it before Save, since a build that has
  // already fetched the file will not see the change.
  void set(const std::string& path, std::string body) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(body);
  }
  // The segment is an index into IIFL_SEGMENTS, and the text replaces all lines of that segment.
  void set_iifl(std::size_t segment, std::string text) {
    std::lock_guard lock(mutex_);
    iifl_[segment] = std::move(text);
  }
  // Queues replies for one path, to be used front to back before its normal answer. A second call
  // for the same path throws away what was left of the first.
  void fail_first(const std::string& path, std::vector<fakes::FakeReply> replies) {
    std::lock_guard lock(mutex_);
    failures_[path] = std::move(replies);
  }
  // Returns a copy made under the lock, so the caller can walk through it while further requests
  // are recorded.
  std::vector<fakes::FakeRequest> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The waits in seconds, in the order they were asked for. The list is not reset, so a test that
  // counts from zero takes a new Masters.
  std::vector<double> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  int requests() const { return server_.requests(); }

 private:
  // Answers with a master's bytes and leaves the status at FakeReply's default; text_reply is the
  // one that sets a status.
  static fakes::FakeReply reply(std::string body) {
    fakes::FakeReply r;
    r.body = std::move(body);
    r.content_type = "application/octet-stream";
    return r;
  }

  // Guards the five containers below, which the handler, the sleep callback and the tests share.
  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::array<std::string, 5> iifl_;
  // Replies still to be played for a path; the handler removes them from the front.
  std::map<std::string, std::vector<fakes::FakeReply>> failures_;
  std::vector<fakes::FakeRequest> seen_;
  std::vector<double> waits_;
  fakes::FakeHttpServer server_;  // last: it calls back into the members above
};

// Returns a reference into f, so f must stay alive while the result is used. A missing key throws
// with its name, which fails the test at that point with a readable message.
const OptionMapEntry& entry(const InstrumentFiles& f, std::string_view key) {
  for (const auto& e : f.main.option_map) {
    if (e.key == key) return e;
  }
  throw std::out_of_range(std::string(key));
}
// Works like entry, but on the futures file; the reference is likewise tied to f.
const FuturesRecord& futures(const InstrumentFiles& f, std::string_view key) {
  for (const auto& [k, r] : f.futures.futures) {
    if (k == key) return r;
  }
  throw std::out_of_range(std::string(key));
}
// Throws on an unknown key instead of returning 0, so a missing lot cannot pass for a value.
std::int64_t lot(const InstrumentFiles& f, std::string_view key) {
  for (const auto& [k, v] : f.main.lot_sizes) {
    if (k == key) return v;
  }
  throw std::out_of_range(std::string(key));
}
// Lists the option tokens first and then the scrip tokens, in stored order. Index and commodity
// entries fill the options, NSE and BSE the scrips, so one helper serves both. Comparing the
// result checks the order as well as the contents.
std::vector<std::string> tokens(const OptionMapEntry& e) {
  std::vector<std::string> out;
  for (const auto& r : e.options) out.push_back(r.record.token);
  for (const auto& [name, r] : e.scrips) out.push_back(r.token);
  return out;
}
using Strings = std::vector<std::string>;

// ---------------------------------------------------------------- tests

TEST_F(LegacyInstruments, EveryProductionBuilderWritesItsFiveFiles) {
  Masters masters;
  Instruments inst = masters.instruments();
  const std::vector<std::string> names = {"AngelOne", "Finvasia", "AliceBlue", "Zerodha", "IIFL", "Upstox", "Kotakneo"};
  // Zerodha's master is not served: its build fails alone and the others still run.
  inst.Save(names);
  // Reading back also shows that the files are there for TODAY and can be parsed.
  for (const auto& name : names) {
    if (name == "Zerodha") continue;
    EXPECT_NO_THROW(read_instrument_files(name, TODAY, dir_)) << name;
  }
  // Six brokers with five files each make 30. A count above that would mean that the failed
  // Zerodha build left something behind.
  EXPECT_EQ(listing().size(), 6u * 5u);
  const std::string log = log_text();
  EXPECT_NE(log.find("Error in Zerodha Token: "), std::string::npos);
  // The log uses its own spelling, such as Kotak for the builder Kotakneo and Iifl for IIFL, so
  // these words cannot be taken from names.
  for (const char* word : {"AngelOne", "Finvasia", "Aliceblue", "Iifl", "Upstox", "Kotak"}) {
    EXPECT_EQ(log.find(std::string("Error in ") + word + " Token"), std::string::npos) << word;
  }
  // Today's files in place: only the failed broker asks again.
  const int before = masters.requests();
  inst.Save(names);
  EXPECT_EQ(masters.requests(), before + 4);  // Zerodha's four attempts
  // An unknown broker name is a mistake of the caller and is thrown, while a failed download is
  // only logged.
  EXPECT_THROW(inst.Save({"Nobroker"}), std::invalid_argument);
}

TEST_F(LegacyInstruments, AngelOneMasterSelections) {
  Masters masters;
  masters.instruments().Save({"AngelOne"});
  const auto f = read_instrument_files("AngelOne", TODAY, dir_);
  // Paise floored; NIFTY's own rows only; the lot of the nearest expiry though a later one comes first.
  const auto& nifty = entry(f, "NIFTY");
  // The tokens stay in the order of the master, with the April 24 row first although it expires
  // later. Token 9001 is absent because NIFTYNXT50 is another name.
  EXPECT_EQ(tokens(nifty), (Strings{"1003", "1001", "1002"}));
  // Index 1 is token 1001: 2300050 paise are 23000.50 rupees, floored to 23000.
  EXPECT_EQ(nifty.options.at(1).strike, 23000);
  EXPECT_EQ(nifty.options.at(1).expiry, "2025-04-03");
  // The first row, 1003, has lot 50 for 24 April; row 1001 expires on 3 April with lot 75, and the
  // nearer expiry wins.
  EXPECT_EQ(lot(f, "NIFTY"), 75);
  // Row 2002 has the same symbol and strike but another token. For BANKNIFTY the first row stays,
  // whereas a SENSEX repeat fails the build, as the table of refused masters shows.
  EXPECT_EQ(tokens(entry(f, "BANKNIFTY")), Strings{"2001"});
  EXPECT_EQ(tokens(entry(f, "FINNIFTY")), Strings{"3001"});
  // RELIANCE-BL is left out by its series, so it does not count as a repeat of the NSE scrip.
  EXPECT_EQ(tokens(entry(f, "NSE")), Strings{"2885"});
  EXPECT_EQ(tokens(entry(f, "BSE")), Strings{"500325"});
  // ZINC keeps its fraction, 25250 paise being 252.5, while GOLD's 9000050 paise are cut from
  // 90000.50 to 90000.
  EXPECT_DOUBLE_EQ(entry(f, "ZINC").options.at(0).strike, 252.5);
  EXPECT_EQ(entry(f, "GOLD").options.at(0).strike, 90000);
  // The token with a blank is never a future; SENSEX keeps one future per month.
  EXPECT_EQ(futures(f, "NIFTY").token, Strings{"1010"});
  EXPECT_EQ(futures(f, "SENSEX").expiry, (Strings{"2025-04-29"}));  // March's expired before the day
  // The rows come as August, June, December, October. Sorted by expiry, the first three are June,
  // August and October, so December's 7104 falls away.
  EXPECT_EQ(futures(f, "GOLD").token, (Strings{"7101", "7102", "7103"}));
  // Holds the nearest GOLD future. ZINC has only an option in this master and so gets no pair.
  EXPECT_EQ(f.futures.mcx_index, (std::vector<std::pair<std::string, std::string>>{{"GOLD", "7101"}}));
  // The flag starts false, so a missing MCX key fails the test just as a wrong list does. The
  // dates are those of the GOLD and ZINC options, sorted although ZINC's row comes first; the GOLD
  // futures' dates are not among them.
  bool mcx_key = false;
  for (const auto& [k, v] : f.main.expiries) {
    if (k == "MCX") mcx_key = v == Strings{"2025-04-24", "2025-04-30"};
  }
  EXPECT_TRUE(mcx_key);
}

// What a master may hold that a broker's rules refuse: the build fails with one line, writes nothing.
TEST_F(LegacyInstruments, RefusedMastersFailTheirBrokerOnly) {
  // Adds one row to the otherwise good master, so the failure can only come from that row.
  auto angel_with = [](std::string row) {
    auto rows = angel_rows();
    rows.push_back(std::move(row));
    return json_array(rows);
  };
  // One spoiled master per case. The builder is the name given to Save and the word is the
  // spelling in the log; spoil changes the served data before the build. The error is compared as
  // the start of the message, so an empty one accepts any failure of that broker.
  struct Case {
    const char* what;
    const char* builder;
    const char* word;
    std::function<void(Masters&)> spoil;
    const char* error;
  };
  const std::vector<Case> table = {
      {"Angel One: a repeated NSE scrip", "AngelOne", "AngelOne",
       [&](Masters& m) {
         // A second RELIANCE-EQ under token 2887 is refused, although a repeated BSE name is
         // tolerated.
         m.set("/OpenAPI_File/files/OpenAPIScripMaster.json",
               angel_with(angel_row("2887", "RELIANCE-EQ", "RELIANCE", "", "-1", "1", "", "NSE")));
       },
       "repeated NSE scrip RELIANCE"},
      {"Angel One: a SENSEX repeat", "AngelOne", "AngelOne",
       [&](Masters& m) {
         // Same symbol, expiry and strike as token 5001, written without decimals and with a new
         // token.
         m.set("/OpenAPI_File/files/OpenAPIScripMaster.json",
               angel_with(
                   angel_row("5009", "SENSEX01APR2575000CE", "SENSEX", "01APR2025", "7500000", "20", "OPTIDX", "BFO")));
       },
       "repeated SENSEX option"},
      {"Angel One: a FINNIFTY repeat that differs", "AngelOne", "AngelOne",
       [&](Masters& m) {
         // Differs from the accepted FINNIFTY repeat in its token, 3002 instead of 3001; that
         // alone turns a harmless duplicate into an error.
         m.set("/OpenAPI_File/files/OpenAPIScripMaster.json",
               angel_with(angel_row("3002", "FINNIFTY24APR2524000PE", "FINNIFTY", "24APR2025", "2400000", "65",
                                    "OPTIDX", "NFO")));
       },
       "repeated FINNIFTY option"},
      {"Angel One: an HTML page", "AngelOne", "AngelOne",
       [](Masters& m) { m.set("/OpenAPI_File/files/OpenAPIScripMaster.json", "<html>busy</html>"); }, ""},
      {"Finvasia: a repeated NSE scrip", "Finvasia", "Finvasia",
       [](Masters& m) {
         // The archive is rebuilt from the good text plus one row, with the right member name, so
         // that the repeat is what fails.
         m.set("/NSE_symbols.txt.zip",
               zip_of("NSE_symbols.txt", FINVASIA_NSE + "NSE,2887,1,RELIANCE,RELIANCE-EQ,EQ,0.05,\n"));
       },
       "repeated NSE scrip RELIANCE"},
      {"Finvasia: a zip without its member", "Finvasia", "Finvasia",
       [](Masters& m) { m.set("/MCX_symbols.txt.zip", zip_of("MCX.txt", FINVASIA_MCX)); },
       "zip: no member 'MCX_symbols.txt'"},
      {"Kotak Neo: a repeated NSE scrip", "Kotakneo", "Kotak",
       [](Masters& m) {
         m.set(KOTAK_BASE + "/transformed-v1/nse_cm-v1.csv",
               kotak_files()[3] + "2887,EQ,nse_cm,,RELIANCE,RELIANCE-EQ\n");
       },
       "repeated NSE scrip RELIANCE"},
      {"Kotak Neo: a strike that is no number", "Kotakneo", "Kotak",
       [](Masters& m) {
         // The first 5000000 in the nse_fo file is the BANKNIFTY strike. Its last two zeros become
         // the letter O, so a parser that stops at the first bad character would wrongly read
         // 50000.
         std::string fo = kotak_files()[0];
         fo.replace(fo.find("5000000"), 7, "50000OO");
         m.set(KOTAK_BASE + "/transformed/nse_fo.csv", fo);
       },
       "strike is not a number: '50000OO'"},
      {"IIFL: a lot that is no number", "IIFL", "Iifl",
       [](Masters& m) {
         // Index 1 is BSEFO, and this line becomes the whole segment, so the bad lot is met in the
         // only BANKEX row.
         m.set_iifl(1, iifl("BSEFO", "82001", "BANKEX", "BANKEX25APR55000CE", "IO", "thirty", "", "2025-04-29T15:30:00",
                            "55000"));
       },
       "lot size is not a number: 'thirty'"},
      {"Upstox: a truncated gzip", "Upstox", "Upstox",
       [](Masters& m) {
         // Half a stream has a valid gzip header but no end, so the error comes while inflating.
         // Only the start of the message is compared.
         std::string gz = gzip_of(UPSTOX_CSV);
         m.set("/market-quote/instruments/exchange/complete.csv.gz", gz.substr(0, gz.size() / 2));
       },
       "gzip: "},
      {"Upstox: a missing column", "Upstox", "Upstox",
       [](Masters& m) {
         // The first match is in the header row, so the data stays whole and only the column name
         // changes. This shows that columns are looked up by name and not by position.
         std::string csv = UPSTOX_CSV;
         csv.replace(csv.find("option_type"), 11, "optiontype");
         m.set("/market-quote/instruments/exchange/complete.csv.gz", gzip_of(csv));
       },
       "Upstox master has no column 'option_type'"},
  };
  for (const auto& c : table) {
    // Clearing the folder keeps one case's files out of the next one's listing, and a new Masters
    // undoes the previous spoiling.
    fs::remove_all(dir_);
    Masters masters;
    c.spoil(masters);
    masters.instruments().Save({c.builder});
    // Nothing at all may be written, even when the other masters of that broker were good.
    EXPECT_TRUE(listing().empty()) << c.what;
    EXPECT_NE(log_text().find(std::string("Error in ") + c.word + " Token: " + c.error), std::string::npos) << c.what;
  }
}

TEST_F(LegacyInstruments, FinvasiaZipSelections) {
  Masters masters;
  masters.instruments().Save({"Finvasia"});
  const auto f = read_instrument_files("Finvasia", TODAY, dir_);
  // NIFTY by equal symbol (its future in the map too), not NIFTYNXT50.
  EXPECT_EQ(tokens(entry(f, "NIFTY")), (Strings{"35001", "35002", "35100"}));
  // The master writes 03-APR-2025; the files hold the ISO form.
  EXPECT_EQ(entry(f, "NIFTY").options.at(0).expiry, "2025-04-03");
  // The row's own symbol is BSXOPT, so this checks the mapping from that symbol to the SENSEX key.
  EXPECT_EQ(tokens(entry(f, "SENSEX")), Strings{"81001"});
  EXPECT_EQ(futures(f, "SENSEX").token, Strings{"81101"});  // March's expired before the day
  EXPECT_DOUBLE_EQ(entry(f, "ZINC").options.at(0).strike, 252.5);
  // Token 2886 is in series BL and is left out.
  EXPECT_EQ(tokens(entry(f, "NSE")), Strings{"2885"});
}

TEST_F(LegacyInstruments, AliceBlueRetriesItsContractMaster) {
  Masters masters;
  // Three different kinds of failure must all lead to a retry: an error status, a page with status
  // 200 that is no CSV, and a dropped connection.
  fakes::FakeReply busy = text_reply(503, "busy");
  fakes::FakeReply page = text_reply(200, "<html><body>Please wait</body></html>");
  fakes::FakeReply dropped;
  dropped.drop = true;
  // Three scripted replies use up three attempts; the fourth gets the real NFO file, so the build
  // succeeds.
  masters.fail_first("/restpy/static/contract_master/NFO.csv", {busy, page, dropped});
  masters.instruments().Save({"AliceBlue"});
  const auto f = read_instrument_files("AliceBlue", TODAY, dir_);
  // One wait of a second follows each failed attempt, and the downloads that succeed at once add
  // none.
  EXPECT_EQ(masters.waits(), (std::vector<double>{1, 1, 1}));
  const auto seen = masters.seen();
  ASSERT_FALSE(seen.empty());
  // The first recorded request is the one answered with 503, so the headers are checked on the
  // very first attempt.
  EXPECT_EQ(seen.front().header("referer"), "https://ant.aliceblueonline.com/");
  EXPECT_EQ(seen.front().header("accept"), "text/csv,text/plain,application/octet-stream,*/*");

  // NIFTY without NIFTYNXT50, lot from its first row; repeats keep the first; SENSEX one future per month.
  EXPECT_EQ(tokens(entry(f, "NIFTY")), (Strings{"35001", "35100"}));
  // The lot 25 of NIFTYNXT50, the first row of the file, must not leak in here.
  EXPECT_EQ(lot(f, "NIFTY"), 75);
  EXPECT_EQ(tokens(entry(f, "BANKNIFTY")), Strings{"37001"});
  // Both rows are named RELIANCE-EQ and the first one stays; NIFTYBEES with its group BE is not
  // taken.
  EXPECT_EQ(tokens(entry(f, "NSE")), (Strings{"2885"}));
  EXPECT_EQ(tokens(entry(f, "BSE")), (Strings{"500325"}));
  EXPECT_EQ(futures(f, "SENSEX").token, Strings{"81102"});  // both March futures expired before the day
  EXPECT_EQ(futures(f, "NIFTY").token, Strings{"35100"});
  EXPECT_DOUBLE_EQ(entry(f, "ZINC").options.at(0).strike, 252.5);
  EXPECT_EQ(f.futures.mcx_index, (std::vector<std::pair<std::string, std::string>>{{"ZINC", "440100"}}));

  // Four failures end the build after a wait following each.
  fs::remove_all(dir_);
  Masters failing;
  // BSE is the fifth name in the served list. Its failure must discard the other four downloads
  // too, which the empty listing below confirms.
  failing.fail_first("/restpy/static/contract_master/BSE.csv", {busy, busy, busy, busy});
  failing.instruments().Save({"AliceBlue"});
  EXPECT_TRUE(listing().empty());
  // There is a wait even after the last attempt, so four failures give four waits and not three.
  EXPECT_EQ(failing.waits().size(), 4u);
  EXPECT_NE(log_text().find("Error in Aliceblue Token: Alice Blue BSE contract master failed 4 times"),
            std::string::npos);
}

TEST_F(LegacyInstruments, IiflPostsEachSegmentAndFilesFuturesAtStrikeZero) {
  Masters masters;
  masters.instruments().Save({"IIFL"});
  const auto f = read_instrument_files("IIFL", TODAY, dir_);
  // The bodies are compared as raw text, which fixes the order of the segments as well as the
  // compact JSON form.
  Strings bodies;
  for (const auto& r : masters.seen()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("content-type"), "application/json");
    bodies.push_back(r.body);
  }
  EXPECT_EQ(bodies, (Strings{R"({"exchangeSegmentList":["NSEFO"]})", R"({"exchangeSegmentList":["BSEFO"]})",
                             R"({"exchangeSegmentList":["MCXFO"]})", R"({"exchangeSegmentList":["NSECM"]})",
                             R"({"exchangeSegmentList":["BSECM"]})"}));
  const auto& nifty = entry(f, "NIFTY");
  ASSERT_EQ(tokens(nifty), (Strings{"35001", "35100"}));
  // The master gives this future a strike of -1, and the build stores 0.
  EXPECT_EQ(nifty.options.at(1).strike, 0);
  EXPECT_EQ(nifty.options.at(1).type, "FUT");
  // The time of day after the T is cut off from 2025-04-24T14:30:00.
  EXPECT_EQ(nifty.options.at(0).expiry, "2025-04-24");
  // The type is not a field of its own in these lines; PE comes from the end of the description
  // BANKNIFTY25APR50000PE.
  EXPECT_EQ(entry(f, "BANKNIFTY").options.at(0).type, "PE");
  EXPECT_EQ(futures(f, "NIFTY").token, Strings{"35100"});
  EXPECT_EQ(futures(f, "SENSEX").token, Strings{"81101"});  // March's expired before the day
  // This row has just six fields. The record is still complete, because token, symbol and exchange
  // come from the early ones.
  EXPECT_EQ(entry(f, "BSE").scrips.at(0).second, (InstrumentRecord{"500325", "RELIANCE", "BSECM"}));
  EXPECT_EQ(tokens(entry(f, "NSE")), Strings{"2885"});
  EXPECT_DOUBLE_EQ(entry(f, "ZINC").options.at(0).strike, 252.5);
  // "…CEX" does not end with a type: no type at all.
  EXPECT_EQ(entry(f, "CRUDEOIL").options.at(0).type, "");
}

TEST_F(LegacyInstruments, UpstoxFilesCommoditiesByTheirSymbolLetters) {
  Masters masters;
  masters.instruments().Save({"Upstox"});
  const auto f = read_instrument_files("Upstox", TODAY, dir_);
  // Both crude contracts have the name CRUDEOIL, so the letters at the start of the trading symbol
  // have to tell them apart. Tokens are the whole instrument key, including the bar.
  EXPECT_EQ(tokens(entry(f, "CRUDEOIL")), Strings{"MCX_FO|447001"});
  EXPECT_EQ(tokens(entry(f, "CRUDEOILM")), Strings{"MCX_FO|447002"});
  // The small contract keeps its own lot of 10, where CRUDEOIL has 100.
  EXPECT_EQ(lot(f, "CRUDEOILM"), 10);
  // CRUDEOILM's future does not begin with CRUDEOIL and a digit.
  EXPECT_EQ(futures(f, "CRUDEOIL").token, Strings{"MCX_FO|447100"});
  EXPECT_EQ(tokens(entry(f, "NIFTY")), (Strings{"NSE_FO|35001", "NSE_FO|35100"}));
  // The master's FF becomes FUT in the file.
  EXPECT_EQ(entry(f, "NIFTY").options.at(1).type, "FUT");
  // The option and the three futures still live on the day, not SENSEX50's.
  EXPECT_EQ(tokens(entry(f, "SENSEX")).size(), 4u);
  // The May row comes first in the master, so this also checks the sorting. The two March futures
  // expired before the test day.
  EXPECT_EQ(futures(f, "SENSEX").expiry, (Strings{"2025-04-29", "2025-05-27", "2025-06-24"}));
  // The second RELIANCE row, token INE002A01019, is dropped in favour of the first, and 733GS2030
  // is not listed at all.
  EXPECT_EQ(entry(f, "NSE").scrips, (std::vector<std::pair<std::string, InstrumentRecord>>{
                                        {"RELIANCE", {"NSE_EQ|INE002A01018", "RELIANCE", "NSE_EQ"}}}));
}

TEST_F(LegacyInstruments, KotakNeoDatedPathsAndShiftedExpiries) {
  // The flag says whether the seconds come from the nse_fo file, whose dates need the shift; other
  // files' dates are used as they are.
  struct Case {
    std::string_view seconds;
    bool nse_fo;
    const char* expiry;
  };
  // Shifted, 2015-04-25 becomes 2025-04-25 and then, a day less, 2025-04-24. From 2016-02-29 the
  // ten years lead to 2026-02-28, and the day less gives the 27th. Text that is empty or no number
  // comes back unchanged.
  const std::vector<Case> table = {
      {K_2015_04_25, true, "2025-04-24"},
      {K_2015_04_25, false, "2015-04-25"},
      {"1456736400", true, "2026-02-27"},  // 2016-02-29: no 29 February ten years on
      {"", true, ""},
      {"soon", false, "soon"},
  };
  for (const auto& c : table) EXPECT_EQ(kotak_expiry(c.seconds, c.nse_fo), c.expiry) << c.seconds;

  Masters masters;
  // Must be declared before inst and outlive it, because the lambda reads it by reference;
  // assigning to it later changes the day for the same Instruments.
  Day today = Day{std::chrono::sys_days{TODAY} + std::chrono::days{1}};  // a day with no published files
  Instruments inst = masters.instruments([&] { return today; });
  inst.Save({"Kotakneo"});
  EXPECT_TRUE(listing().empty());
  EXPECT_NE(log_text().find("Error in Kotak Token: download failed: "), std::string::npos);
  today = TODAY;
  // The same object is used again on purpose: a failed day must not stop a later build from
  // working.
  inst.Save({"Kotakneo"});
  const auto f = read_instrument_files("Kotakneo", TODAY, dir_);
  int other_day = 0, today_files = 0;
  for (const auto& r : masters.seen()) {
    // The comparison yields a bool, which adds 0 or 1. The path is that of the first file only,
    // since the build stops there after its attempts fail.
    other_day += r.path().starts_with("/wso2-scripmaster/v1/prod/2025-03-28/transformed/nse_fo.csv");
    today_files += r.path().starts_with(KOTAK_BASE + "/");
  }
  EXPECT_EQ(other_day, 4);  // the download's own attempts
  // Five files with one request each, so the second run needed no retries.
  EXPECT_EQ(today_files, 5);
  const auto& nifty = entry(f, "NIFTY");
  // Both futures share a key in the map; the first stays.
  EXPECT_EQ(tokens(nifty), (Strings{"35001", "35100"}));
  // 2300050 paise floor to 23000.
  EXPECT_EQ(nifty.options.at(0).strike, 23000);
  // The raw seconds are in 2015, so this shows the shift applied inside a real build.
  EXPECT_EQ(nifty.options.at(0).expiry, "2025-04-24");
  EXPECT_EQ(futures(f, "NIFTY").token, Strings{"35100"});  // the one with a scrip reference
  EXPECT_EQ(tokens(entry(f, "SENSEX")), Strings{"81001"});
  EXPECT_EQ(futures(f, "SENSEX").expiry, (Strings{"2025-04-29"}));  // March's expired before the day
  EXPECT_DOUBLE_EQ(entry(f, "ZINC").options.at(0).strike, 252.5);
  EXPECT_EQ(tokens(entry(f, "BSE")), Strings{"500325"});
  // The exchange is stored in the broker's own spelling, not as NSE.
  EXPECT_EQ(entry(f, "NSE").scrips.at(0).second.exchange, "nse_cm");
}

// A small archive that inflates past the cap fails the build; memory stays at the cap.
TEST_F(LegacyInstruments, CompressedMastersOverTheCapFail) {
  // Four MiB of newlines compress to a few KiB. They sit at the end, after the valid rows, so the
  // data is good up to the point where the limit is passed.
  const std::string big = UPSTOX_CSV + std::string(std::size_t{4} << 20, '\n');
  struct Case {
    const char* builder;
    const char* word;
    std::string path;
    std::string body;
    const char* error;
  };
  const std::vector<Case> table = {
      {"Upstox", "Upstox", "/market-quote/instruments/exchange/complete.csv.gz", gzip_of(big),
       "gzip: decompressed size over the limit"},
      {"Finvasia", "Finvasia", "/NFO_symbols.txt.zip",
       zip_of("NFO_symbols.txt", FINVASIA_NFO + std::string(std::size_t{4} << 20, '\n')),
       "zip: member 'NFO_symbols.txt' inflates past 1048576 bytes"},
  };
  for (const auto& c : table) {
    fs::remove_all(dir_);
    Masters masters;
    masters.set(c.path, c.body);
    // Under 64 KiB the transfer itself stays far below the cap set next, so the failure must come
    // from the inflated size.
    ASSERT_LT(c.body.size(), std::size_t{64} << 10) << c.builder;
    auto options = masters.options();
    // One MiB is 1048576 bytes, the number expected in the zip message; the inflated text is over
    // four times that.
    options.max_bytes = std::size_t{1} << 20;
    // The IIFL address is left out, as each case saves only Upstox or Finvasia. The changed
    // options are passed directly, because masters.instruments() would build its own with the
    // default cap.
    Instruments(production_instrument_builders(options), [] { return TODAY; }).Save({c.builder});
    EXPECT_TRUE(listing().empty()) << c.builder;
    EXPECT_NE(log_text().find(std::string("Error in ") + c.word + " Token: " + c.error), std::string::npos)
        << c.builder;
  }
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
