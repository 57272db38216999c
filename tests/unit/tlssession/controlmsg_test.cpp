#include <gtest/gtest.h>

#include <regex>

#include <string>
#include <vector>

#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "support/capture_logger.hpp"

using namespace ovcore;
using namespace ovcore::tlssession;

namespace {

session::KeySource patternedKeySource() {
  session::KeySource k;
  k.PreMaster.fill(0x01);
  k.R1.fill(0x02);
  k.R2.fill(0x03);
  return k;
}

config::OpenVPNOptions clientOptions(std::string user, std::string pass) {
  config::OpenVPNOptions o;
  o.Proto = "udp";
  o.Cipher = "AES-256-GCM";
  o.Auth = "SHA1";
  o.Compress = "empty";
  o.Username = std::move(user);
  o.Password = std::move(pass);
  return o;
}

// Reads the option strings that follow offset `at`, one after the other.
std::vector<std::string> optionStrings(const bytesx::Bytes& msg, size_t at) {
  std::vector<std::string> out;
  while (at + 2 <= msg.size()) {
    size_t l = size_t{msg[at]} << 8 | msg[at + 1];
    EXPECT_LE(at + 2 + l, msg.size());
    EXPECT_EQ(msg[at + 1 + l], 0) << "option string not zero-terminated";
    out.emplace_back(msg.begin() + static_cast<long>(at) + 2, msg.begin() + static_cast<long>(at + 1 + l));
    at += 2 + l;
  }
  EXPECT_EQ(at, msg.size());
  return out;
}

}  // namespace

TEST(ClientKeyMessage, LayoutAndLength) {
  struct Case {
    std::string user, pass;
  } cases[] = {{"alice", "secret"}, {"", ""}};
  const auto ks = patternedKeySource();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    auto opts = clientOptions(c.user, c.pass);
    auto msg = encodeClientControlMessageAsBytes(ks, opts);
    ASSERT_TRUE(msg) << msg.error().Text();
    const size_t l1 = opts.ServerOptionsString().size() + 1;
    // 24 characters of peer information: L4 = 25, 27 bytes with the length.
    EXPECT_EQ(msg->size(), 117 + (l1 + 2) + (c.user.size() + 3) + (c.pass.size() + 3) + 27);
    EXPECT_EQ(std::vector<uint8_t>(msg->begin(), msg->begin() + 5), (std::vector<uint8_t>{0, 0, 0, 0, 2}));
    EXPECT_EQ(std::vector<uint8_t>(msg->begin() + 5, msg->begin() + 117), ks.Bytes());
    EXPECT_EQ(optionStrings(*msg, 117),
              (std::vector<std::string>{opts.ServerOptionsString(), c.user, c.pass, "IV_VER=2.5.5\nIV_PROTO=2\n"}));
  }
  // The length example: user of 5 characters, password of 6.
  auto opts = clientOptions("alice", "secret");
  auto msg = encodeClientControlMessageAsBytes(ks, opts);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->size(), 117 + (opts.ServerOptionsString().size() + 1 + 2) + 8 + 9 + 27);
}

TEST(ClientKeyMessage, TooLongFieldFails) {
  const std::string huge(65535, 'x');
  for (auto opts : {clientOptions(huge, "p"), clientOptions("u", huge)}) {
    auto msg = encodeClientControlMessageAsBytes(patternedKeySource(), opts);
    ASSERT_FALSE(msg);
    EXPECT_TRUE(base::Is(msg.error(), bytesx::ErrEncodeOption)) << msg.error().Text();
  }
}

TEST(ServerKeyMessage, Errors) {
  auto withHeader = [](std::vector<uint8_t> head, size_t total) {
    head.resize(total, 0);
    return head;
  };
  // Valid up to the options string, whose length claims more than is there.
  auto badOptions = withHeader({0, 0, 0, 0, 2}, 69);
  badOptions.insert(badOptions.end(), {0x00, 0x20, 'a', 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const base::Error* sentinel;
    std::string text;
  } cases[] = {
      {"empty", {}, &ErrMissingHeader, "missing four-byte all-zero header"},
      {"three bytes", {0, 0, 0}, &ErrMissingHeader, "missing four-byte all-zero header"},
      {"non-zero header", withHeader({1, 0, 0, 0, 2}, 100), &ErrInvalidHeader, "expected four-byte all-zero header"},
      {"70 bytes", withHeader({0, 0, 0, 0, 2}, 70), &ErrParseControlMessage,
       "cannot parse control message: bad len from server:70"},
      {"key method 1", withHeader({0, 0, 0, 0, 1}, 71), &ErrUnsupportedKeyMethod, "unsupported key method: 1"},
      {"bad options string", badOptions, &ErrParseControlMessage, "cannot parse control message:bad options string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseServerControlMessage(c.msg);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), *c.sentinel));
    EXPECT_EQ(r.error().Text(), c.text);
  }
}

TEST(ServerKeyMessage, ParsesRandomsAndOptions) {
  std::vector<uint8_t> msg{0, 0, 0, 0, 2};
  for (int i = 0; i < 64; i++) msg.push_back(static_cast<uint8_t>(i + 1));
  auto opts = bytesx::EncodeOptionStringToBytes("V4,tun-mtu 1400");
  ASSERT_TRUE(opts);
  msg.insert(msg.end(), opts->begin(), opts->end());
  auto r = parseServerControlMessage(msg);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->options, "V4,tun-mtu 1400");
  EXPECT_EQ(r->keySource.R1.front(), 1);
  EXPECT_EQ(r->keySource.R1.back(), 32);
  EXPECT_EQ(r->keySource.R2.front(), 33);
  EXPECT_EQ(r->keySource.R2.back(), 64);
  EXPECT_EQ(r->keySource.PreMaster, (std::array<uint8_t, 48>{}));
}

namespace {

std::vector<uint8_t> reply(std::string_view text, bool terminated = true) {
  std::vector<uint8_t> b(text.begin(), text.end());
  if (terminated) b.push_back(0);
  return b;
}

struct stdErrCapture {
  std::vector<std::string> lines;
  stdErrLogFn saved = stdErrLogHook();
  stdErrCapture() {
    stdErrLogHook() = [this](std::string_view m) { lines.emplace_back(m); };
  }
  ~stdErrCapture() { stdErrLogHook() = saved; }
};

model::TunnelInfo tunnel(std::string gw, std::string ip, std::string mask, int64_t peer) {
  model::TunnelInfo t;
  t.gw = std::move(gw);
  t.ip = std::move(ip);
  t.netMask = std::move(mask);
  t.peerID = peer;
  return t;
}

}  // namespace

TEST(PushReply, TunnelInfoFromReplies) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    model::TunnelInfo want;
    std::vector<std::string> stdErr;
  } cases[] = {
      {"full reply",
       reply("PUSH_REPLY,route-gateway 10.8.0.1,ifconfig 10.8.0.2 255.255.255.0,peer-id 3"),
       tunnel("10.8.0.1", "10.8.0.2", "255.255.255.0", 3),
       {}},
      {"route wins over route-gateway",
       reply("PUSH_REPLY,route 192.168.1.0 255.255.255.0,route-gateway 10.8.0.1"),
       tunnel("192.168.1.0", "", "", 0),
       {}},
      {"auth failed", reply("AUTH_FAILED"), {}, {}},
      {"no terminating zero loses the last character", reply("PUSH_REPLY,peer-id 12", false), tunnel("", "", "", 1), {}},
      {"peer-id not a number", reply("PUSH_REPLY,ifconfig 10.8.0.2,peer-id x3"), tunnel("", "10.8.0.2", "", 0),
       {"Cannot parse peer-id: cannot parse integer \"x3\": invalid syntax"}},
      {"peer-id with two arguments", reply("PUSH_REPLY,peer-id 3 4"), {}, {}},
      {"negative peer-id", reply("PUSH_REPLY,peer-id -7"), tunnel("", "", "", -7), {}},
      {"empty", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdErrCapture capture;
    testsupport::CaptureLogger logger;
    EXPECT_EQ(parseServerPushReply(logger, c.bytes), c.want);
    EXPECT_EQ(capture.lines, c.stdErr);
    EXPECT_EQ(logger.messages("debug").size(), 1u);
  }
}

TEST(PushReply, OptionMapAndItsDebugLine) {
  auto m = pushedOptionsAsMap(reply("PUSH_REPLY,route 1.2.3.4,route 5.6.7.8 x,topology  subnet,"));
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(m["PUSH_REPLY"], std::vector<std::string>{});
  EXPECT_EQ(m["route"], (std::vector<std::string>{"5.6.7.8", "x"}));  // the later one replaces
  EXPECT_EQ(m["topology"], (std::vector<std::string>{"", "subnet"}));
  EXPECT_EQ(m[""], std::vector<std::string>{});
  testsupport::CaptureLogger logger;
  (void)parseServerPushReply(logger, reply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0"));
  EXPECT_EQ(logger.messages("debug"),
            std::vector<std::string>{"Server pushed options: map[PUSH_REPLY:[] ifconfig:[10.8.0.2 255.255.255.0]]"});
}

TEST(PushReply, DefaultStdErrLineHasDateTimePrefix) {
  testing::internal::CaptureStderr();
  stdErrLogHook()("Cannot parse peer-id: x");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(out, std::regex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Cannot parse peer-id: x\n")))
      << out;
}

// The whole answer to the push request, message by message.
TEST(PushReply, ReaderGathersThePartsOfAReply) {
  struct Case {
    const char* name;
    std::vector<std::string> messages;  // each gets its terminating zero
    std::vector<bool> whole;            // what Add returned for each
    std::string kind;
    int parts;
    std::optional<std::string> authMessage;
    model::TunnelInfo tunnel;
    std::optional<int64_t> peerID;
  };
  const std::vector<Case> cases = {
      {"one message", {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3"}, {true}, "PUSH_REPLY", 1, {},
       tunnel("", "10.8.0.2", "255.255.255.0", 3), 3},
      {"the last part says 1",
       {"PUSH_REPLY,route 10.1.0.0 255.255.0.0,push-continuation 2", "PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 2",
        "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 7,push-continuation 1"},
       {false, false, true}, "PUSH_REPLY", 3, {}, tunnel("10.2.0.0", "10.8.0.2", "255.255.255.0", 7), 7},
      {"a later value replaces an earlier one",
       {"PUSH_REPLY,peer-id 1,ifconfig 10.8.0.9 255.255.255.0,push-continuation 2", "PUSH_REPLY,peer-id 2"},
       {false, true}, "PUSH_REPLY", 2, {}, tunnel("", "10.8.0.9", "255.255.255.0", 2), 2},
      {"messages between parts that are no parts are skipped",
       {"PUSH_REPLY,push-continuation 2", "INFO,hello", "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0"},
       {false, false, true}, "PUSH_REPLY", 2, {}, tunnel("", "10.8.0.2", "255.255.255.0", 0), {}},
      {"an authentication failure ends it", {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 2", "AUTH_FAILED,revoked"},
       {false, true}, "AUTH_FAILED", 1, "revoked", {}, {}},
      {"authentication failed with a reason", {"AUTH_FAILED,Data channel cipher negotiation failed (no shared cipher)"},
       {true}, "AUTH_FAILED", 1, "Data channel cipher negotiation failed (no shared cipher)", {}, {}},
      {"any other first answer is whole at once", {"RESTART,push-continuation 2", "PUSH_REPLY"}, {true, true}, "RESTART", 1,
       {}, {}, {}},
      {"messages after the whole answer are ignored", {"PUSH_REPLY,peer-id 4", "PUSH_REPLY,peer-id 5"}, {true, true},
       "PUSH_REPLY", 1, {}, tunnel("", "", "", 4), 4},
      {"a continuation other than 2 ends it", {"PUSH_REPLY,push-continuation 3"}, {true}, "PUSH_REPLY", 1, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pushReplyReader r;
    std::vector<bool> whole;
    for (const auto& m : c.messages) whole.push_back(r.Add(reply(m)));
    EXPECT_EQ(whole, c.whole);
    EXPECT_TRUE(r.Complete());
    const auto got = r.Finish();
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.parts, c.parts);
    EXPECT_EQ(got.authMessage, c.authMessage);
    EXPECT_EQ(got.tunnelInfo, c.tunnel);
    EXPECT_EQ(got.peerID, c.peerID);
  }
}
