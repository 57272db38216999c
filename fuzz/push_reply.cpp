// Fuzz target: the push reply and the options it pushes. For any reply:
//  - pushedOptionsAsMap equals an independent split (last byte dropped, parts
//    at ",", words at " ", first word the key, a repeated key replaces);
//  - the map written back as a reply gives the same map again;
//  - formatRemoteOptions lists the keys in ascending order as key:[args];
//  - the tunnel info takes GW from "route" else "route-gateway", IP and
//    NetMask from "ifconfig", PeerID from a lone "peer-id" read as a signed
//    64-bit decimal; a peer-id that is not one writes exactly one
//    "Cannot parse peer-id: " line and leaves PeerID 0;
//  - parseServerPushReply logs the map and returns the same tunnel info.
// The same input cut at every 0xff byte is a sequence of messages for the
// reader of whole answers (pushReplyReader); against an independent reading
// of its rules (parts until one without "push-continuation 2", a first answer
// of another kind whole at once, AUTH_FAILED ending it with its reason, other
// messages between parts skipped, later options replacing earlier ones):
//  - each Add says whether the answer is whole, and Parts counts the parts;
//  - the answer's kind, reason, options, tunnel info and peer id are right;
//  - the report's facts (checker::AddPushReplyFacts) follow from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checker/probes/openvpn_probe.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"
#include "oracle.hpp"

using namespace ovcore;
using namespace ovcore::tlssession;

namespace {

using fuzzoracle::check;
using fuzzoracle::Split;
using fuzzoracle::ParseInt64;

class CaptureLogger final : public model::Logger {
 public:
  void Debug(std::string_view m) override { debug.emplace_back(m); }
  void Info(std::string_view) override {}
  void Warn(std::string_view) override { check(false); }
  std::vector<std::string> debug;
};

std::vector<std::string> stderrLines;

remoteOptions independentMap(std::string_view message) {
  remoteOptions m;
  if (message.empty()) return m;
  for (const auto& part : Split(message.substr(0, message.size() - 1), ',')) {
    auto words = Split(part, ' ');
    m[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  return m;
}

// The reader of whole answers against an independent reading of its rules.
void checkReader(std::span<const uint8_t> in) {
  const std::string_view all(reinterpret_cast<const char*>(in.data()), in.size());
  pushReplyReader reader;
  bool complete = false;
  int parts = 0;
  std::string kind;
  std::optional<std::string> reason;
  remoteOptions options;
  for (const auto& message : Split(all, '\xff')) {
    const bool whole = reader.Add({reinterpret_cast<const uint8_t*>(message.data()), message.size()});
    if (complete) {
      check(whole);
      continue;
    }
    std::string_view text = message;
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    std::string_view first = text.substr(0, text.find(','));
    first = first.substr(0, first.find(' '));
    if (parts > 0 && first != "PUSH_REPLY" && first != "AUTH_FAILED") {
      check(!whole);
      continue;
    }
    if (first == "AUTH_FAILED") {
      options.clear();
      parts = 1;
      kind = first;
      reason.reset();
      if (text.size() > first.size() + 1 && text[first.size()] == ',') reason = std::string(text.substr(first.size() + 1));
    } else {
      if (parts == 0) kind = first;
      parts++;
    }
    const remoteOptions m = independentMap(message);
    for (const auto& [k, v] : m) options[k] = v;
    auto more = m.find("push-continuation");
    complete = first != "PUSH_REPLY" || more == m.end() || more->second != std::vector<std::string>{"2"};
    check(whole == complete);
  }
  check(reader.Complete() == complete);
  check(reader.Parts() == parts);
  const model::PushReply got = reader.Finish();
  check(got.kind == kind);
  check(got.parts == parts);
  check(got.authMessage == (kind == "AUTH_FAILED" ? reason : std::nullopt));
  check(got.options == options);
  check(got.tunnelInfo == newTunnelInfoFromPushedOptions(options));
  std::optional<int64_t> peer;
  if (auto it = options.find("peer-id"); it != options.end() && it->second.size() == 1) peer = ParseInt64(it->second[0]);
  check(got.peerID == peer);

  checker::OpenVPNFacts facts;
  checker::AddPushReplyFacts(facts, got);
  auto joined = [&](const char* name) -> std::optional<std::string> {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    std::string j;
    for (size_t i = 0; i < it->second.size(); i++) j += (i ? " " : "") + it->second[i];
    return j;
  };
  if (kind == "PUSH_REPLY") {
    check(facts.auth == checker::PushAuth::Accepted);
    check(facts.ifconfig == joined("ifconfig") && facts.dataCipher == joined("cipher") && facts.peerId == peer);
    check(!facts.authMessage);
  } else if (kind == "AUTH_FAILED") {
    check(facts.auth == checker::PushAuth::Rejected);
    check(facts.authMessage == reason);
    check(!facts.ifconfig && !facts.peerId && !facts.dataCipher);
  } else {
    check(!facts.auth && !facts.authMessage && !facts.ifconfig && !facts.peerId && !facts.dataCipher);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool hooked = [] {
    stdErrLogHook() = [](std::string_view line) { stderrLines.emplace_back(line); };
    return true;
  }();
  (void)hooked;
  stderrLines.clear();
  const std::span<const uint8_t> in(data, size);

  // The map, against an independent split.
  const remoteOptions m = pushedOptionsAsMap(in);
  remoteOptions want;
  if (size > 0) {
    const std::string_view text(reinterpret_cast<const char*>(data), size - 1);
    for (const auto& part : Split(text, ',')) {
      auto words = Split(part, ' ');
      want[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    }
  }
  check(m == want);

  // Written back as a reply, the map reads the same.
  if (!m.empty()) {
    std::string reply;
    bool first = true;
    for (const auto& [k, args] : m) {
      if (!first) reply += ',';
      first = false;
      reply += k;
      for (const auto& a : args) reply += ' ' + a;
    }
    reply += '\0';
    check(pushedOptionsAsMap({reinterpret_cast<const uint8_t*>(reply.data()), reply.size()}) == m);
  }

  // The debug form.
  std::string formatted = "map[";
  for (auto it = m.begin(); it != m.end(); ++it) {
    if (it != m.begin()) formatted += ' ';
    formatted += it->first + ":[";
    for (size_t i = 0; i < it->second.size(); i++) formatted += (i ? " " : "") + it->second[i];
    formatted += ']';
  }
  formatted += ']';
  check(formatRemoteOptions(m) == formatted);

  // The tunnel info.
  auto arg = [&](const char* key, size_t i) -> std::optional<std::string> {
    auto it = m.find(key);
    if (it == m.end() || it->second.size() <= i) return std::nullopt;
    return it->second[i];
  };
  model::TunnelInfo ti;
  ti.gw = arg("route", 0).value_or(arg("route-gateway", 0).value_or(""));
  ti.ip = arg("ifconfig", 0).value_or("");
  ti.netMask = arg("ifconfig", 1).value_or("");
  bool badPeerID = false;
  if (auto it = m.find("peer-id"); it != m.end() && it->second.size() == 1) {
    if (auto v = ParseInt64(it->second[0])) {
      ti.peerID = *v;
    } else {
      badPeerID = true;
    }
  }
  check(newTunnelInfoFromPushedOptions(m) == ti);
  check(stderrLines.size() == (badPeerID ? 1u : 0u));
  if (badPeerID) check(stderrLines[0].starts_with("Cannot parse peer-id: "));

  CaptureLogger log;
  check(parseServerPushReply(log, in) == ti);
  check(log.debug.size() == 1 && log.debug[0] == "Server pushed options: " + formatted);

  checkReader(in);
  return 0;
}
