/*
 * Checks the encryption by handing its output to the openssl program, so that writer and reader
 * share no code, and the vocabulary by looking up chosen entries.
 */
#include "legacy/brokerapi/crypto_js_aes.h"
#include "legacy/brokerapi/vocabulary.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::legacy::brokerapi {
namespace {

// Decrypts with the openssl command line, the reference reader of the "Salted__" format.
std::string openssl_decrypt(const std::string& b64, const std::string& passphrase) {
  auto dir = std::filesystem::temp_directory_path() / ("vl-aes-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "in.b64") << b64;
  // The passphrase travels in a file and so needs no shell quoting; openssl takes the first line
  // of that file as the passphrase.
  std::ofstream(dir / "pass", std::ios::binary) << passphrase;
  // The digest has to be named: openssl's own default differs between versions, and another digest
  // derives another key.
  std::string cmd = "openssl enc -d -aes-256-cbc -md md5 -a -A -in '" + (dir / "in.b64").string() + "' -pass file:'" +
                    (dir / "pass").string() + "' 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 256> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    ::pclose(p);
  }
  std::filesystem::remove_all(dir);
  return out;
}

TEST(CryptoJsAes, OpensslDecryptsEveryLength) {
  const std::string pass = "K3y-from-broker";
  // Lengths of 14, 16 and 33 bytes: a part block, exactly one block, and two blocks and a byte.
  for (const std::string& msg : {std::string("s3cret pass\xE2\x82\xB9"), std::string(16, 'x'), std::string(33, 'q')}) {
    std::string enc = CryptoJsAES::encrypt(msg, pass);
    EXPECT_EQ(openssl_decrypt(enc, pass), msg) << msg.size();
  }
}

TEST(CryptoJsAes, FreshSaltPrefixAndBlockPadding) {
  std::string a = CryptoJsAES::encrypt("same", "pw");
  std::string b = CryptoJsAES::encrypt("same", "pw");
  EXPECT_NE(a, b);
  // Ten Base64 characters carry 60 of the marker's 64 bits; the eleventh already mixes in salt
  // bits and would differ from run to run.
  EXPECT_EQ(a.substr(0, 10), "U2FsdGVkX1");  // "Salted__"
  EXPECT_EQ(b.substr(0, 10), "U2FsdGVkX1");
  // 16 bytes of message get a whole block of padding: 16 + 32 bytes -> 64 Base64 characters.
  EXPECT_EQ(CryptoJsAES::encrypt(std::string(16, 'a'), "pw").size(), 64u);
  // The empty message encrypts one block of padding and still decrypts.
  std::string empty = CryptoJsAES::encrypt("", "pw");
  // 16 bytes of marker and salt plus 16 of padding make 32 bytes, which is 44 Base64 characters.
  EXPECT_EQ(empty.size(), 44u);
  EXPECT_EQ(openssl_decrypt(empty, "pw"), "");
}

TEST(BrokerVocabulary, LookupsAcrossSections) {
  struct Case {
    const char* section;
    const char* code;
    const char* broker;
    std::optional<std::string> value;
  } cases[] = {
      {"OrderType", "STOPLIMIT", "AngelOne", "STOPLOSS_LIMIT"},
      {"ProductType", "I", "AliceBlue", "INTRADAY"},
      {"Complexty", "STOPLOSS", "AliceBlue", "REGULAR"},
      {"OrderType", "MARKET", "Dhan", "LIMIT"},
      {"OrderType", "LIMIT", "Kotakneo", "L"},
      {"ProductType", "CNC", "finvasia", "C"},
      {"Complexty", "BO", "zerodha", std::nullopt},
      {"Complexty", "BO", "Kotakneo", "Bracket Order"},
      {"OrderSide", "S", "finvasia", "S"},
  };
  // An entry can be known and still have no value, as BO for zerodha; that gives nullopt, whereas
  // the lookups after this loop throw.
  for (const auto& c : cases)
    EXPECT_EQ(Broker::lookup(c.section, c.code, c.broker), c.value) << c.section << c.code << c.broker;
  EXPECT_THROW(Broker::lookup("Complexty", "AMO", "Kotakneo"), VocabularyError);
  EXPECT_THROW(Broker::lookup("OrderType", "ICEBERG", "AngelOne"), VocabularyError);
  EXPECT_THROW(Broker::lookup("OrderSide", "B", "Nobroker"), VocabularyError);
}

}  // namespace
}  // namespace velmora::legacy::brokerapi
