// The web config reader (what it takes, and the line each refusal names) and the basic-auth check.
#include "checker/run/web_config.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.hpp"

namespace checker {
namespace {

// "hunter2", by libxcrypt.
const std::string kHash = "$2b$04$abcdefghijklmnopqrstuuV3duMsC0HpUex6N9qapiuOHHWkwRXVm";
// "correct horse battery staple".
const std::string kHash2 = "$2y$05$......................AesgC8c2NCv6R248WVftVw.gqvWdlCq";

// The reader gets the file's text and the directory that relative paths start from. The sample
// mixes what must be accepted together: a document marker, comments on their own line and after a
// value, plain and quoted values, a blank line, and a carriage return before the last line feed.
// The two sections are indented by 2 and by 4 spaces, so the depth belongs to a section and not to
// the whole file.
TEST(WebConfig, WhatTheToolkitsFilesHold) {
  const std::string text = "---\n# the exporter's web config\n"
                           "tls_server_config:\n"
                           "  cert_file: server.crt   # beside this file\n"
                           "  key_file: \"/etc/reachmark/server key.pem\"\n"
                           "\n"
                           "basic_auth_users:\n"
                           "    prometheus: " + kHash + "\n"
                           "    'on call': \"" + kHash2 + "\"\r\n";
  auto config = ParseWebConfig(text, "/etc/reachmark");
  ASSERT_TRUE(config) << config.error().Text();
  ASSERT_TRUE(config->tls);
  // server.crt is relative and is joined to the directory given. The key path below is absolute
  // and comes back unchanged, without its quotes and with its space kept.
  EXPECT_EQ(config->tls->certFile, (std::filesystem::path("/etc/reachmark") / "server.crt").string());
  EXPECT_EQ(config->tls->keyFile, "/etc/reachmark/server key.pem");
  ASSERT_EQ(config->users.size(), 2u);
  EXPECT_EQ(config->users[0].name, "prometheus");
  // Formatting the parsed hash must give back the same text, so the parse may not lose any part of
  // it.
  EXPECT_EQ(FormatBcrypt(config->users[0].hash), kHash);
  EXPECT_EQ(config->users[1].name, "on call");
  // Either section alone, or nothing at all.
  auto tlsOnly = ParseWebConfig("tls_server_config:\n  cert_file: a\n  key_file: b\n", "");
  ASSERT_TRUE(tlsOnly) << tlsOnly.error().Text();
  // With an empty directory a relative path stays as written.
  EXPECT_EQ(tlsOnly->tls->certFile, "a");
  EXPECT_TRUE(tlsOnly->users.empty());
  auto authOnly = ParseWebConfig("basic_auth_users:\n  u: '" + kHash + "'\n", "");
  ASSERT_TRUE(authOnly) << authOnly.error().Text();
  EXPECT_FALSE(authOnly->tls);
  auto empty = ParseWebConfig("# nothing yet\n", "");
  // Text that holds nothing but a comment is a valid config, not an error, because both sections
  // are optional.
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->tls);
  EXPECT_TRUE(empty->users.empty());
}

TEST(WebConfig, RefusalsNameTheirLine) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"tls_server_config:\n  cert_file: a\n", "line 1: tls_server_config needs cert_file and key_file"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\n  client_auth_type: RequireAndVerifyClientCert\n",
       "line 4: tls_server_config: client_auth_type is not a setting this exporter applies (it reads cert_file and "
       "key_file)"},
      {"http_server_config:\n  http2: false\n",
       "line 1: http_server_config: not a setting this exporter applies (it reads tls_server_config with cert_file "
       "and key_file, and basic_auth_users)"},
      {"basic_auth_users:\n  u: hunter2\n",
       "line 2: basic_auth_users: u: not a bcrypt hash ($2a$, $2b$ or $2y$, cost 04 to 31, 53 characters of salt and "
       "hash)"},
      {"basic_auth_users:\n  u: " + kHash + "\n  u: " + kHash + "\n", "line 3: u given twice (first on line 2)"},
      {"basic_auth_users:\n  a: " + kHash + "\n   b: " + kHash + "\n",
       "line 3: indented by 3 spaces where basic_auth_users's keys are indented by 2"},
      {"basic_auth_users:\n\tu: " + kHash + "\n", "line 2: a tab: YAML indents with spaces"},
      {"basic_auth_users:\n  - u\n", "line 2: a list, where a key was expected"},
      {"basic_auth_users: {}\n",
       "line 1: \"{}\": lists, flow mappings, anchors, tags and block texts are not read here; quote the value if it "
       "is meant as text"},
      {"basic_auth_users: x\n", "line 1: basic_auth_users is a mapping: its keys go on the lines below it, indented"},
      {"  u: x\n", "line 1: an indented line outside any section"},
      {"tls_server_config:\n  cert_file: \"a\n", "line 2: a quoted value does not end on its line"},
      {"tls_server_config:\n  cert_file: \"a\\n\"\n", "line 2: the escape \\n is not one this reader knows (\\\" \\\\ \\/ \\t)"},
      {"tls_server_config:\n  cert_file: 'a' b\n", "line 2: text after a quoted value"},
      {"tls_server_config:\n  cert_file\n", "line 2: not a \"key: value\" line"},
      {"tls_server_config:\n  cert_file:a\n", "line 2: not a \"key: value\" line"},
      {"tls_server_config:\n  cert_file:\n", "line 2: cert_file has no value"},
      {"tls_server_config:\n  cert_file: ''\n  key_file: b\n", "line 2: cert_file is empty"},
      {"tls_server_config:\n  cert_file: a\n  key_file: b\ntls_server_config:\n",
       "line 4: tls_server_config given twice (first on line 1)"},
      {"basic_auth_users:\n  u: " + kHash + "\n---\n", "line 3: a second document: the file holds one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto config = ParseWebConfig(c.text, "");
    // Ends the test at the first text that is wrongly accepted, because error() is read next.
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().Text(), c.error);
  }
}

TEST(WebConfig, LoadsAFileAndNamesAMissingOne) {
  testsupport::TempDir dir;
  const auto path = dir.Path() / "web.yml";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the reader opens it.
  std::ofstream(path) << "tls_server_config:\n  cert_file: c.pem\n  key_file: k.pem\n";
  auto config = LoadWebConfig(path.string());
  ASSERT_TRUE(config) << config.error().Text();
  // No directory is passed to LoadWebConfig: relative paths are taken from the directory of the
  // config file itself.
  EXPECT_EQ(config->tls->certFile, (dir.Path() / "c.pem").string());
  auto missing = LoadWebConfig((dir.Path() / "none.yml").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "No such file or directory");
}

// Builds an Authorization field value. Base64 turns each started group of 3 bytes into 4
// characters, and EVP_EncodeBlock adds a terminating NUL, hence the extra byte:
// "prometheus:hunter2" has 18 bytes, so the buffer gets 4 * 6 + 1 = 25.
std::string Basic(const std::string& userPassword) {
  std::string out(4 * ((userPassword.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(userPassword.data()),
                                static_cast<int>(userPassword.size()));
  // The returned length leaves out the NUL, so this cuts it off; left in, it would become part of
  // the field.
  out.resize(static_cast<size_t>(n));
  return "Basic " + out;
}

TEST(BasicAuth, OnlyAUserWithItsPassword) {
  BasicAuth auth({{"prometheus", *ParseBcrypt(kHash)}, {"oncall", *ParseBcrypt(kHash2)}});
  EXPECT_TRUE(auth.Enabled());
  struct Case {
    std::string field;
    bool allowed;
  };
  // The field is split at the first colon, so "prometheus:hunter2:" offers the password "hunter2:"
  // and fails. The substr(6) in the second case drops "Basic " so that a lower-case scheme can be
  // put in its place.
  const Case cases[] = {
      {Basic("prometheus:hunter2"), true},
      {"basic " + Basic("prometheus:hunter2").substr(6), true},  // the scheme in any case
      {Basic("oncall:correct horse battery staple"), true},
      {Basic("oncall:hunter2"), false},          // another user's password
      {Basic("prometheus:hunter3"), false},
      {Basic("nobody:hunter2"), false},
      {Basic("prometheus"), false},              // no colon
      {Basic(":hunter2"), false},
      {Basic("prometheus:hunter2:"), false},
      {"Bearer abc", false},
      {"Basic", false},
      {"Basic ", false},
      {"Basic !!!!", false},
      {"Basic cHJvbWV0aGV1czpodW50ZXIy=", false},  // bad length
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth.Allows(c.field), c.allowed) << c.field;
    // Asked again (the remembered success, or a refusal again), the same answer.
    EXPECT_EQ(auth.Allows(c.field), c.allowed) << c.field;
  }
  // Without users, everyone.
  BasicAuth open({});
  // An empty user list switches the check off, and then even a request without the field is let
  // in.
  EXPECT_FALSE(open.Enabled());
  EXPECT_TRUE(open.Allows(""));
}

}  // namespace
}  // namespace checker
