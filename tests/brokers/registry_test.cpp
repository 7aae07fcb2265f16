/*
 * Pins the tables and text functions behind the broker connect form: the supported brokers and
 * their fields, the redirect address and hint, and the way typed values become login arguments.
 * Values keyed by form field go to missing_fields, which lists what is still needed, and to
 * build_login_kwargs, which cleans them and gives them the login's names. A TOTP key is made
 * canonical before totp_key_problem judges it, and that order counts, since the cleaning makes
 * some keys usable.
 */
#include "brokers/registry.h"

#include "base/totp.h"

#include <gtest/gtest.h>

namespace velmora::brokers {
namespace {

TEST(Registry, NineBrokersWithUserIdFirstAndTotpKeyUnderDob) {
  EXPECT_EQ(supported_brokers().size(), 9u);
  for (const auto& b : supported_brokers()) {
    const auto& f = fields_for(b);
    ASSERT_GE(f.size(), 2u) << b;
    EXPECT_EQ(f.front().key, "_id");
    EXPECT_TRUE(f.front().from_platform);
    // Dhan is the one broker let off; for the others the last field must feed the TOTP argument.
    EXPECT_EQ(f.back().arg == "TOTP" || b == "Dhan", true) << b;
  }
  EXPECT_TRUE(fields_for("Nobroker").empty());
  EXPECT_FALSE(is_supported("Nobroker"));
  EXPECT_EQ(broker_name("Finvasia"), "Shoonya");
  EXPECT_EQ(broker_name("Kotak"), "Kotak Neo");
}

TEST(Registry, RedirectAddresses) {
  EXPECT_EQ(redirect_url("Zerodha", "https://p.example/api"), "https://p.example/api/brokers/oauth/callback");
  // These brokers get neither an address nor a hint, and an unknown name gives the same empty text
  // instead of an error.
  for (const char* b : {"Kotak", "Groww", "Firstock", "Nobroker"}) {
    EXPECT_EQ(redirect_url(b, "https://p.example/api"), "") << b;
    EXPECT_EQ(redirect_hint(b), "") << b;
  }
  EXPECT_EQ(redirect_hint("Zerodha"), "Paste this as the Redirect URL of your Kite Connect app.");
}

TEST(Registry, CanonicalTotpKeyTable) {
  // Base32 holds 5 bits a character, so 17 characters are 85 bits: 10 whole bytes and 5 spare
  // bits. Encoding those 10 bytes again gives 16 characters, and the last A goes.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"JBSWY3DPEHPK3PXP", "JBSWY3DPEHPK3PXP"},      // 16 chars: unchanged
      {"jbsw y3dp ehpk 3pxp", "JBSWY3DPEHPK3PXP"},   // groups, lower case
      {"JBSWY3DPEHPK3PXP====", "JBSWY3DPEHPK3PXP"},  // trailing padding
      {"JBSWY3DPEHPK3PXPA", "JBSWY3DPEHPK3PXP"},     // 17 chars: the 16 of its first 10 bytes
      {"ab1c-d", "AB1C-D"},                          // not base32: only cleaned
      {"123456", "123456"},
      {"A", "A"},  // no whole byte
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonical_totp_key(c.in), c.out) << c.in;
  // A 19-character key (strict decoders refuse it) becomes usable.
  std::string k19 = canonical_totp_key("JBSWY3DPEHPK3PXPJBS");
  // 19 characters are 95 bits, so 11 whole bytes stay and 7 bits are dropped.
  EXPECT_TRUE(base::totp_key_usable(k19));
  EXPECT_FALSE(base::totp_key_usable("JBSWY3DPEHPK3PXPJBS"));
}

TEST(Registry, TotpKeyProblemSentences) {
  EXPECT_EQ(totp_key_problem(""), "");
  EXPECT_EQ(totp_key_problem(canonical_totp_key("JBSWY3DPEHPK3PXPA"), "Zerodha"), "");
  // Six digits drawn from 2-7 are valid base32.
  EXPECT_EQ(totp_key_problem(canonical_totp_key("234567"), "Zerodha"), "");
  // The digit 1 is not in base32, which is how this code is told from a key; 234567 above cannot
  // be.
  EXPECT_EQ(totp_key_problem(canonical_totp_key("123456"), "Finvasia"),
            "The TOTP Generator box holds a 6-digit number. It needs the TOTP KEY -- the long code of letters and "
            "digits shown when TOTP was enabled in Shoonya's settings -- not the 6-digit code from the authenticator "
            "app.");
  EXPECT_EQ(totp_key_problem(canonical_totp_key("JBSW-Y3DP"), ""),
            "The TOTP Generator key on this card has characters a TOTP key cannot contain (only letters A-Z and "
            "digits 2-7). Copy the key again from your broker's TOTP settings, paste it here and press Connect. "
            "Your password was not tried.");
  EXPECT_NE(totp_key_problem("JBSW0Y3DP", "Mystery").find("from Mystery's TOTP settings"), std::string::npos);
}

TEST(Registry, LoginKwargsCleanValuesAndPreferThePlatformId) {
  // The platform's AB123 wins over the typed id. The zero-width and no-break spaces around the
  // password go as plain blanks do.
  FieldValues v{{"_id", "TYPED"},
                {"pass", "\xE2\x80\x8Bsecret\xC2\xA0"},
                {"vc", " key "},
                {"apiHash", "h"},
                {"dob", "jbsw y3dp ehpk 3pxp a"}};
  auto kw = build_login_kwargs("AliceBlue", v, "AB123");
  EXPECT_EQ(kw.at("Id"), "AB123");
  EXPECT_EQ(kw.at("Pass"), "secret");
  EXPECT_EQ(kw.at("API"), "key");
  EXPECT_EQ(kw.at("Secret"), "h");
  EXPECT_EQ(kw.at("TOTP"), "JBSWY3DPEHPK3PXP");
  for (const char* k : {"mpin", "con_sec", "trade_pass", "Mobile", "AccessToken"}) EXPECT_EQ(kw.at(k), "") << k;
  // Unused arguments are present but empty, whereas Vendor is left out for AliceBlue.
  EXPECT_EQ(kw.count("Vendor"), 0u);
  EXPECT_EQ(build_login_kwargs("Firstock", {{"vendor", "V1"}}, "F1").at("Vendor"), "V1");
}

TEST(Registry, MissingFieldsTable) {
  // An access token spares a Dhan user the mobile number, PIN and TOTP key, but one made of
  // invisible blanks counts as missing.
  struct Case {
    const char* broker;
    FieldValues values;
    std::vector<std::string> missing;
  } cases[] = {
      {"Dhan", {{"vc", "a"}, {"apiHash", "b"}, {"access_token", "tok"}}, {}},
      {"Dhan", {{"vc", "a"}, {"apiHash", "b"}, {"mobile", "9"}, {"dob", "K"}}, {"PIN"}},
      {"Dhan", {}, {"API KEY (app id)", "API SECRET (app secret)", "Mobile number", "PIN", "TOTP Generator"}},
      {"Dhan",
       {{"vc", "a"}, {"apiHash", "b"}, {"access_token", "\xE2\x80\x8B\xC2\xA0"}},
       {"Mobile number", "PIN", "TOTP Generator"}},
      {"Zerodha", {{"pass", "p"}, {"vc", "\xC2\xA0"}, {"apiHash", "s"}, {"dob", "K"}}, {"API KEY"}},
      {"Groww", {{"vc", "x"}, {"dob", "y"}}, {}},
      {"Nobroker", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(missing_fields(c.broker, c.values), c.missing) << c.broker;
}

}  // namespace
}  // namespace velmora::brokers
