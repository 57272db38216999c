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
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
  return 0;
}
