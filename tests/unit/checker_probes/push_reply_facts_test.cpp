// What the report takes from the server's answer to the push request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checker/probes/openvpn_probe.hpp"

namespace checker {
namespace {

std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// `s` with the terminating zero byte a server puts after a control message.
std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

TEST(PushReplyFacts, FromTheAnswerToThePushRequest) {
  struct Case {
    const char* name;
    std::string reply;
    PushReplyFacts want;
  };
  const std::vector<Case> cases = {
      {"what an OpenVPN 2.6 server pushes",
       Z("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 120,"
         "ifconfig 10.8.0.2 255.255.255.0,peer-id 0,cipher AES-256-GCM"),
       {PushAuth::Accepted, "10.8.0.2 255.255.255.0", 0, "AES-256-GCM"}},
      {"net30 ifconfig, no terminating zero", "PUSH_REPLY,ifconfig 10.8.0.6 10.8.0.5,peer-id 17",
       {PushAuth::Accepted, "10.8.0.6 10.8.0.5", 17, std::nullopt}},
      {"nothing pushed", Z("PUSH_REPLY"), {PushAuth::Accepted, std::nullopt, std::nullopt, std::nullopt}},
      {"a repeated option counts as its last", "PUSH_REPLY,cipher AES-128-GCM,cipher AES-256-GCM,peer-id 1,peer-id 2",
       {PushAuth::Accepted, std::nullopt, 2, "AES-256-GCM"}},
      {"a peer-id that is not a number", "PUSH_REPLY,peer-id seven,ifconfig 10.8.0.6",
       {PushAuth::Accepted, "10.8.0.6", std::nullopt, std::nullopt}},
      {"a negative peer-id", "PUSH_REPLY,peer-id -1", {PushAuth::Accepted, std::nullopt, std::nullopt, std::nullopt}},
      {"a peer-id out of range", "PUSH_REPLY,peer-id 99999999999999999999",
       {PushAuth::Accepted, std::nullopt, std::nullopt, std::nullopt}},
      {"a peer-id with two arguments", "PUSH_REPLY,peer-id 1 2",
       {PushAuth::Accepted, std::nullopt, std::nullopt, std::nullopt}},
      {"an ifconfig without arguments", "PUSH_REPLY,ifconfig", {PushAuth::Accepted, "", std::nullopt, std::nullopt}},
      {"options that only look alike", "PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1,peer-idx 4,ciphers X",
       {PushAuth::Accepted, std::nullopt, std::nullopt, std::nullopt}},
      {"authentication failed", Z("AUTH_FAILED"), {PushAuth::Rejected, {}, {}, {}}},
      {"authentication failed with a reason and options", "AUTH_FAILED,bad password,ifconfig 10.8.0.2 255.255.255.0",
       {PushAuth::Rejected, {}, {}, {}}},
      {"an empty answer", Z(""), {}},
      {"another answer", "RESTART,ifconfig 10.8.0.2 255.255.255.0", {}},
      {"the first word only in part", "PUSH_REPLY_X,peer-id 3", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = Bytes(c.reply);
    const PushReplyFacts got = PushReplyFactsOf(bytes);
    EXPECT_EQ(got.auth, c.want.auth);
    EXPECT_EQ(got.ifconfig, c.want.ifconfig);
    EXPECT_EQ(got.peerId, c.want.peerId);
    EXPECT_EQ(got.dataCipher, c.want.dataCipher);
  }
}

}  // namespace
}  // namespace checker
