/*
 * Checks the options a VPN probe starts with: a strict protocol switch, fixed cipher and digest
 * choices, and random login credentials. NewProbeOptions is called with small inputs and its
 * result read back, while randomString is also sampled directly.
 */
#include <gtest/gtest.h>

#include <set>

#include "checker/probes/openvpn_probe.hpp"

namespace {

constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool AllFromAlphabet(std::string_view s) { return s.find_first_not_of(kAlphabet) == std::string_view::npos; }

TEST(NewProbeOptions, OnlyExactlyTCPMeansTCP) {
  // The match is exact, with no trimming or case folding, so "tcp " and "TCP" both fall back to
  // udp.
  const struct {
    const char* proto;
    const char* want;
  } cases[] = {{"tcp", "tcp"}, {"udp", "udp"}, {"TCP", "udp"}, {"", "udp"}, {"tcp ", "udp"}};
  for (const auto& c : cases) EXPECT_EQ(checker::NewProbeOptions("h", 1, c.proto, "")->Proto, c.want) << c.proto;
}

TEST(NewProbeOptions, FillsTheProbesFixedChoicesAndTheCA) {
  const auto o = checker::NewProbeOptions("vpn.example.net", 1194, "udp", "PEM");
  EXPECT_EQ(o->Remote, "vpn.example.net");
  EXPECT_EQ(o->Port, "1194");
  EXPECT_EQ(std::string(o->CA.begin(), o->CA.end()), "PEM");
  EXPECT_EQ(o->Cipher, "AES-256-GCM");
  EXPECT_EQ(o->Auth, "SHA1");
  EXPECT_EQ(o->Compress, "empty");
  EXPECT_TRUE(o->CAPath.empty() && o->CertPath.empty() && o->KeyPath.empty());
  EXPECT_TRUE(o->Cert.empty() && o->Key.empty());
}

TEST(NewProbeOptions, EveryProbeDrawsFreshIndependentCredentials) {
  std::set<std::string> users, passwords;
  for (int i = 0; i < 20; i++) {
    const auto o = checker::NewProbeOptions("h", 1, "udp", "");
    // Five random characters follow each prefix: 5 + 5 = 10 here and 9 + 5 = 14 for the password.
    ASSERT_EQ(o->Username.size(), 10u);
    ASSERT_EQ(o->Password.size(), 14u);
    EXPECT_EQ(o->Username.rfind("user-", 0), 0u);
    EXPECT_EQ(o->Password.rfind("password-", 0), 0u);
    EXPECT_TRUE(AllFromAlphabet(o->Username.substr(5)));
    EXPECT_TRUE(AllFromAlphabet(o->Password.substr(9)));
    // Fails if one random suffix were used for both; two separate draws coincide once in 62^5,
    // about 916 million.
    EXPECT_NE(o->Username.substr(5), o->Password.substr(9));
    users.insert(o->Username);
    passwords.insert(o->Password);
  }
  // 62^5 possible suffixes: twenty draws repeat with negligible probability.
  EXPECT_EQ(users.size(), 20u);
  EXPECT_EQ(passwords.size(), 20u);
}

TEST(RandomString, UsesTheWholeAlphabetAndNothingElse) {
  const std::string s = checker::randomString(20000);
  ASSERT_EQ(s.size(), 20000u);
  EXPECT_TRUE(AllFromAlphabet(s));
  // Each of the 62 characters is expected about 322 times in 20000 draws, so a missing one points
  // to the generator and not to chance.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), kAlphabet.size());
}

}  // namespace
