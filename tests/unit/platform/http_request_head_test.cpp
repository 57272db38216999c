// The request head reader: what it accepts, what it refuses, and that a head cut anywhere reads
// the same as one in a piece.
#include "platform/http_request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using State = HttpRequestHead::State;

// Each case gets a reader of its own, because a reader keeps its state from one feed to the next.
TEST(HttpRequestHead, CasesInOnePiece) {
  struct Case {
    std::string bytes;
    State state;
    // Compared only when the state is Complete; the other cases leave them empty as placeholders.
    std::string method, path, authorization;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", State::Complete, "GET", "/metrics", ""},
      {"HEAD / HTTP/1.0\r\n\r\n", State::Complete, "HEAD", "/", ""},
      {"GET /a%20b?x=1&y=%zz HTTP/1.1\r\n\r\n", State::Complete, "GET", "/a b", ""},
      // Bare line feeds, as RFC 9112 lets a recipient take them.
      {"GET /x HTTP/1.1\nHost: y\n\n", State::Complete, "GET", "/x", ""},
      {"GET / HTTP/1.1\r\nauthorization:   Basic dTpw  \r\n\r\n", State::Complete, "GET", "/", "Basic dTpw"},
      {"DELETE /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", State::Complete, "DELETE", "/x", ""},
      // Not yet ended.
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n", State::Incomplete, "", "", ""},
      {"GET /metr", State::Incomplete, "", "", ""},
      // Refused.
      {"BREW / HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"get / HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"GET /\r\n\r\n", State::Malformed, "", "", ""},
      {"GET / HTTP/2.0\r\n\r\n", State::Malformed, "", "", ""},
      {"GET  / HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"GET http://x/ HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"GET /%4 HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"GET /\x01 HTTP/1.1\r\n\r\n", State::Malformed, "", "", ""},
      {"\r\n\r\n\r\n", State::Malformed, "", "", ""},
      {std::string("\0\0GET / HTTP/1.1\r\n\r\n", 20), State::Malformed, "", "", ""},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", State::Malformed, "", "", ""},
      {"GET / HTTP/1.1\r\n : folded\r\n\r\n", State::Malformed, "", "", ""},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", State::Malformed, "", "", ""},
      {"GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", State::Malformed, "", "", ""},
      {"GET / HTTP/1.1\r\nAuthorization: Basic a\r\nAuthorization: Basic b\r\n\r\n", State::Malformed, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes.substr(0, 60));
    // 1024 bytes is well above the longest case, so no case can end as TooLarge and hide the state
    // it is there to show.
    HttpRequestHead head(1024);
    EXPECT_EQ(head.Feed(c.bytes), c.state);
    if (c.state != State::Complete) continue;
    EXPECT_EQ(head.Request().method, c.method);
    EXPECT_EQ(head.Request().path, c.path);
    EXPECT_EQ(head.Request().authorization, c.authorization);
  }
}

TEST(HttpRequestHead, ByteByByteReadsTheSame) {
  // %41 is the escape for 'A', so the path must read "/mA". The bytes after the blank line belong
  // to no head, and both readers are given them too.
  const std::string bytes = "GET /m%41 HTTP/1.1\r\nHost: x\r\nAuthorization: Basic Zm9v\r\n\r\ntrailing";
  HttpRequestHead whole(1024), bytewise(1024);
  whole.Feed(bytes);
  // Each view points at the loop's own copy of one byte, which is gone after the pass: the reader
  // has to keep what it needs between calls. Line ends, the escape and the field name all arrive
  // split this way.
  for (const char c : bytes) bytewise.Feed(std::string_view(&c, 1));
  // Asserted, not expected, since the request is only worth reading from a complete head.
  ASSERT_EQ(bytewise.Current(), State::Complete);
  EXPECT_EQ(bytewise.Request().path, "/mA");
  EXPECT_EQ(bytewise.Request().path, whole.Request().path);
  EXPECT_EQ(bytewise.Request().authorization, "Basic Zm9v");
  // Once complete, more bytes change nothing.
  EXPECT_EQ(bytewise.Feed("GARBAGE\r\n\r\n"), State::Complete);
  EXPECT_EQ(bytewise.Request().path, "/mA");
}

TEST(HttpRequestHead, TheBoundCountsRequestLineAndFieldsTogether) {
  // 16 bytes of request line, 105 of field line and 2 of blank line make 123. Neither line alone
  // comes near the bound, so only their sum can pass it.
  const std::string request = "GET / HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n";
  // The bound is inclusive: 123 bytes fit in 123, and the same request is refused at 122.
  HttpRequestHead exact(request.size());
  EXPECT_EQ(exact.Feed(request), State::Complete);
  HttpRequestHead oneShort(request.size() - 1);
  EXPECT_EQ(oneShort.Feed(request), State::TooLarge);
  // A long target alone, never ended, is refused once past the bound, not waited for.
  HttpRequestHead target(1024);
  // 2005 bytes without a line end, against a bound of 1024.
  EXPECT_EQ(target.Feed("GET /" + std::string(2000, 'b')), State::TooLarge);
  // A refused head stays refused.
  EXPECT_EQ(target.Feed("\r\n\r\n"), State::TooLarge);
}

TEST(PercentDecode, EscapesAndTheirErrors) {
  // Shared by the calls below, which shows that a decode replaces the old content and does not
  // append to it.
  std::string out;
  EXPECT_TRUE(PercentDecode("/a%2Fb%2fc", out));
  EXPECT_EQ(out, "/a/b/c");
  EXPECT_TRUE(PercentDecode("%00", out));
  // Built by length, because the literal "\0" would convert to an empty string.
  EXPECT_EQ(out, std::string(1, '\0'));
  // Three of these end before their two digits, and "%g0" has a digit that is not hexadecimal.
  // What a failed call leaves in the output is not checked.
  for (const char* bad : {"%", "%4", "%g0", "/x%"}) EXPECT_FALSE(PercentDecode(bad, out)) << bad;
}

}  // namespace
}  // namespace platform
