// What the report takes from the server's answer to the push request: the
// engine reads the answer (every part of it), the probe only picks its facts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"

namespace checker {
namespace {

// `s` with the terminating zero byte a server puts after a control message.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

// The facts of an answer made of `messages`, read by the engine's reader.
OpenVPNFacts FactsOf(const std::vector<std::string>& messages) {
  // Messages are fed in order until Add returns true; later ones are not read. Finish then turns
  // what was gathered into the reply the facts come from.
  ovcore::tlssession::pushReplyReader reader;
  for (const auto& m : messages) {
    if (reader.Add(std::vector<std::uint8_t>(m.begin(), m.end()))) break;
  }
  OpenVPNFacts facts;
  AddPushReplyFacts(facts, reader.Finish());
  return facts;
}

// Runs each answer through the reader and compares all five facts, so a case also proves that
// facts it leaves empty are really absent.
TEST(PushReplyFacts, FromTheWholeAnswerToThePushRequest) {
  // The engine writes its line about a peer-id that is not a number; kept here.
  std::vector<std::string> stdErr;
  // The hook is shared by the whole process, and the replacement refers to the local stdErr. It
  // must be put back before this function returns, or a later log line would write to a dead
  // vector.
  const auto saved = ovcore::tlssession::stdErrLogHook();
  ovcore::tlssession::stdErrLogHook() = [&](std::string_view line) { stdErr.emplace_back(line); };
  // An empty optional means the server gave no such fact, which differs from an empty string:
  // "PUSH_REPLY,ifconfig" wants "" while a bare "PUSH_REPLY" wants nothing.
  struct Want {
    std::optional<PushAuth> auth;
    std::optional<std::string> ifconfig;
    std::optional<std::int64_t> peerId;
    std::optional<std::string> dataCipher;
    std::optional<std::string> authMessage;
  };
  struct Case {
    const char* name;
    std::vector<std::string> messages;
    Want want;
  };
  const auto accepted = PushAuth::Accepted;
  const auto rejected = PushAuth::Rejected;
  // Points that are easy to miss: the last byte of a message is dropped whatever it is, so an
  // unterminated "peer-id 17" reads as 1. Options of a split reply are taken together and the last
  // one wins, so AES-256-GCM from part three replaces AES-128-GCM from part one. A failure
  // arriving between parts discards the ifconfig already received. Answers that are neither a
  // reply nor a failure leave even auth empty, which is not the same as rejected.
  const std::vector<Case> cases = {
      {"what an OpenVPN 2.6 server pushes",
       {Z("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,"
          "ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM")},
       {accepted, "10.8.0.2 255.255.255.0", 0, "AES-256-GCM", {}}},
      {"net30 ifconfig", {Z("PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 17")},
       {accepted, "10.8.0.6 10.8.0.5", 17, {}, {}}},
      {"no terminating zero: the last character is lost, for the report as for the tunnel",
       {"PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 17"}, {accepted, "10.8.0.6 10.8.0.5", 1, {}, {}}},
      {"nothing pushed", {Z("PUSH_REPLY")}, {accepted, {}, {}, {}, {}}},
      {"a repeated option counts as its last", {Z("PUSH_REPLY,cipher AES-128-GCM,cipher AES-256-GCM,peer-id 1,peer-id 2")},
       {accepted, {}, 2, "AES-256-GCM", {}}},
      {"a peer-id that is not a number", {Z("PUSH_REPLY,peer-id seven,ifconfig 10.8.0.6")}, {accepted, "10.8.0.6", {}, {}, {}}},
      {"a negative peer-id, as the tunnel reads it", {Z("PUSH_REPLY,peer-id -1")}, {accepted, {}, -1, {}, {}}},
      {"a peer-id out of range", {Z("PUSH_REPLY,peer-id 99999999999999999999")}, {accepted, {}, {}, {}, {}}},
      {"a peer-id with two arguments", {Z("PUSH_REPLY,peer-id 1 2")}, {accepted, {}, {}, {}, {}}},
      {"an ifconfig without arguments", {Z("PUSH_REPLY,ifconfig")}, {accepted, "", {}, {}, {}}},
      {"options that only look alike", {Z("PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1,peer-idx 4,ciphers X")},
       {accepted, {}, {}, {}, {}}},
      {"a reply in three parts: ifconfig and peer-id only in the last",
       {Z("PUSH_REPLY,route 10.1.0.0 255.255.0.0,cipher AES-128-GCM,push-continuation 2"),
        Z("PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 2"),
        Z("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 5,cipher AES-256-GCM,push-continuation 1")},
       {accepted, "10.8.0.2 255.255.255.0", 5, "AES-256-GCM", {}}},
      {"authentication failed", {Z("AUTH_FAILED")}, {rejected, {}, {}, {}, {}}},
      {"authentication failed with the server's reason",
       {Z("AUTH_FAILED,Data channel cipher negotiation failed (no shared cipher)")},
       {rejected, {}, {}, {}, "Data channel cipher negotiation failed (no shared cipher)"}},
      {"a reason holding commas and option-like words", {Z("AUTH_FAILED,bad password,ifconfig 10.8.0.2 255.255.255.0")},
       {rejected, {}, {}, {}, "bad password,ifconfig 10.8.0.2 255.255.255.0"}},
      {"an empty reason is none", {Z("AUTH_FAILED,")}, {rejected, {}, {}, {}, {}}},
      {"authentication failed between the parts of a reply",
       {Z("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 2"), Z("AUTH_FAILED,session revoked")},
       {rejected, {}, {}, {}, "session revoked"}},
      {"an empty answer", {Z("")}, {}},
      {"another answer", {Z("RESTART,ifconfig 10.8.0.2 255.255.255.0")}, {}},
      {"the first word only in part", {Z("PUSH_REPLY_X,peer-id 3")}, {}},
  };
  // The checks in this loop are EXPECT and not ASSERT, so a failing case neither hides the
  // following ones nor skips the restoring of the hook below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const OpenVPNFacts got = FactsOf(c.messages);
    EXPECT_EQ(got.auth, c.want.auth);
    EXPECT_EQ(got.ifconfig, c.want.ifconfig);
    // The number is signed: -1 is kept as a value, while text, an out-of-range number or two
    // arguments leave the fact empty without spoiling the others, as the ifconfig after "peer-id
    // seven" shows.
    EXPECT_EQ(got.peerId, c.want.peerId);
    EXPECT_EQ(got.dataCipher, c.want.dataCipher);
    EXPECT_EQ(got.authMessage, c.want.authMessage);
  }
  ovcore::tlssession::stdErrLogHook() = saved;
  // This counts lines over all cases together, so a new case with an unreadable peer-id can change
  // the expected number.
  EXPECT_EQ(stdErr.size(), 2u) << "the two peer-ids that are not numbers";
}

}  // namespace
}  // namespace checker
