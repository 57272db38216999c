// bcrypt against hashes that another implementation wrote (glibc's libxcrypt, through Python's
// crypt module), and the texts that are not bcrypt hashes.
#include "checker/run/bcrypt.hpp"

#include <gtest/gtest.h>

#include <string>

namespace checker {
namespace {

// A password and the hash it has to match. The password is a std::string so that an entry can be
// built, such as the one of 72 equal bytes.
struct Known {
  std::string password;
  std::string hash;
};

// The entries cover the prefixes 2a, 2b and 2y, an empty password, one of full length and one
// beyond ASCII. Work doubles with each step of the cost, so low costs keep the test quick. The
// 72-byte entry is used elsewhere by its index, 4, and has to stay there.
const Known kKnown[] = {
    {"", "$2b$04$abcdefghijklmnopqrstuubyCG3zY1GIXMyxfivm.ClDiInHzxjiq"},
    {"hunter2", "$2b$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm"},
    {"correct horse battery staple", "$2y$05$......................AesgC8c2NCv6R248WVftVw.gqvWdlCq"},
    {"U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
    {std::string(72, 'x'), "$2b$04$0123456789abcdefghijkeQTbmm.RcNPT0JaHsD9KFomKrKSIRYFm"},
    {"\xc3\xa9t\xc3\xa9 \xe2\x98\x83", "$2b$06$ZYXWVUTSRQPONMLKJIHGFeqocIMOOZo.jwxQB90f4Iq2PIDGVXlrW"},
};

TEST(Bcrypt, VerifiesWhatAnotherImplementationHashed) {
  for (const auto& k : kKnown) {
    SCOPED_TRACE(k.hash);
    const auto hash = ParseBcrypt(k.hash);
    ASSERT_TRUE(hash);
    EXPECT_TRUE(BcryptVerify(k.password, *hash));
    // At 72 bytes an added character is not counted and the password would still match, so this
    // check is for shorter ones.
    if (k.password.size() < 72) {
      EXPECT_FALSE(BcryptVerify(k.password + "!", *hash));
    }
    // substr(1) throws on an empty string.
    if (!k.password.empty()) {
      EXPECT_FALSE(BcryptVerify(k.password.substr(1), *hash));
    }
    // Writing the parsed parts has to give the same text, including the cost in two digits: 4
    // becomes 04.
    EXPECT_EQ(FormatBcrypt(*hash), k.hash);
  }
}

TEST(Bcrypt, APasswordCountsWithItsFirst72Bytes) {
  const auto hash = ParseBcrypt(kKnown[4].hash);
  ASSERT_TRUE(hash);
  // The four bytes of "tail" lie past the limit; one byte less than 72 does count.
  EXPECT_TRUE(BcryptVerify(std::string(72, 'x') + "tail", *hash));
  EXPECT_FALSE(BcryptVerify(std::string(71, 'x'), *hash));
}

TEST(Bcrypt, ThePartsOfAHash) {
  const auto hash = ParseBcrypt("$2y$05$......................AesgC8c2NCv6R248WVftVw.gqvWdlCq");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->prefix, "2y");
  EXPECT_EQ(hash->cost, 5);
  EXPECT_EQ(hash->salt, (std::array<std::uint8_t, 16>{}));
}

TEST(Bcrypt, TextsThatAreNotHashes) {
  // A valid hash of 60 characters, from which the wrong ones below are made. Where a character is
  // taken out, as in the $1$ case, another is added to keep the length at 60, so the length alone
  // can't explain the refusal.
  const std::string good = "$2b$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm";
  const std::string cases[] = {
      "",
      "hunter2",
      good.substr(0, 59),
      good + "V",
      "$2x$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm",  // the broken variant
      "$1$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVmm",
      "$2b$03$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm",  // cost below 4
      "$2b$32$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm",  // cost above 31
      "$2b$4a$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm",
      "$2b$04$abcdefghijklmnopqrstu+V3duMsC0HpUex6N9qapiuOHHWkwRXVm",  // not bcrypt's alphabet
      "$2b$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXV=",
      "$2b$04abcdefghijklmnopqrstuuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm",
  };
  for (const auto& text : cases) EXPECT_FALSE(ParseBcrypt(text)) << text;
}

}  // namespace
}  // namespace checker
