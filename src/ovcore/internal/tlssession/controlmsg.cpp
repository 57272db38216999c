#include "ovcore/internal/tlssession/controlmsg.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

using base::Result;

namespace {

void appendOption(bytesx::Bytes& out, const bytesx::Bytes& encoded) {
  out.insert(out.end(), encoded.begin(), encoded.end());
}

}  // namespace

stdErrLogFn& stdErrLogHook() {
  static stdErrLogFn fn = config::StdErrLog;
  return fn;
}

Result<bytesx::Bytes> encodeClientControlMessageAsBytes(const session::KeySource& local,
                                                        const config::OpenVPNOptions& options) {
  auto opts = bytesx::EncodeOptionStringToBytes(options.ServerOptionsString());
  if (!opts) return opts.error();
  auto user = bytesx::EncodeOptionStringToBytes(options.Username);
  if (!user) return user.error();
  auto pass = bytesx::EncodeOptionStringToBytes(options.Password);
  if (!pass) return pass.error();
  auto peerInfo = bytesx::EncodeOptionStringToBytes(fmt::format("IV_VER={}\nIV_PROTO={}\n", ivVersion, ivProto));
  if (!peerInfo) return peerInfo.error();

  bytesx::Bytes out(std::begin(controlMessageHeader), std::end(controlMessageHeader));
  out.push_back(keyMethod);
  auto ks = local.Bytes();
  out.insert(out.end(), ks.begin(), ks.end());
  appendOption(out, *opts);
  appendOption(out, *user);
  appendOption(out, *pass);
  appendOption(out, *peerInfo);
  return out;
}

Result<serverControlMessage> parseServerControlMessage(std::span<const uint8_t> b) {
  if (b.size() < 4) return ErrMissingHeader;
  if (!std::equal(b.begin(), b.begin() + 4, std::begin(controlMessageHeader))) return ErrInvalidHeader;
  // Header, key method, R1 and R2, and at least the options string's length.
  if (b.size() < 71)
    return base::Errorf(ErrParseControlMessage, "{}: bad len from server:{}", ErrParseControlMessage.Text(), b.size());
  if (b[4] != keyMethod)
    return base::Errorf(ErrUnsupportedKeyMethod, "{}: {}", ErrUnsupportedKeyMethod.Text(), int{b[4]});
  serverControlMessage msg;
  std::copy_n(b.begin() + 5, 32, msg.keySource.R1.begin());
  std::copy_n(b.begin() + 37, 32, msg.keySource.R2.begin());
  auto opts = bytesx::DecodeOptionStringFromBytes(b.subspan(69));
  if (!opts)
    return base::Errorf(ErrParseControlMessage, "{}:{}", ErrParseControlMessage.Text(), "bad options string");
  msg.options = std::move(*opts);
  return msg;
}

remoteOptions pushedOptionsAsMap(std::span<const uint8_t> b) {
  remoteOptions m;
  if (b.empty()) return m;
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size() - 1);
  for (auto part : bytesx::SplitString(text, ',')) {
    const auto words = bytesx::SplitString(part, ' ');
    m[std::string(words.front())] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  return m;
}

std::string formatRemoteOptions(const remoteOptions& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, args] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", k, fmt::join(args, " "));
  }
  out += ']';
  return out;
}

model::TunnelInfo newTunnelInfoFromPushedOptions(const remoteOptions& m) {
  model::TunnelInfo ti;
  auto args = [&](const char* key) -> const std::vector<std::string>* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  if (auto r = args("route"); r && !r->empty()) {
    ti.gw = r->front();
  } else if (auto g = args("route-gateway"); g && !g->empty()) {
    ti.gw = g->front();
  }
  if (auto ip = args("ifconfig"); ip) {
    if (ip->size() >= 1) ti.ip = (*ip)[0];
    if (ip->size() >= 2) ti.netMask = (*ip)[1];
  }
  if (auto p = args("peer-id"); p && p->size() == 1) {
    const std::string& v = p->front();
    int64_t id = 0;
    // Accept an optional sign like a decimal integer parser does.
    std::string_view digits = v;
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      stdErrLogHook()(fmt::format("Cannot parse peer-id: cannot parse integer \"{}\": {}", v,
                                  ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax"));
    } else {
      ti.peerID = id;
    }
  }
  return ti;
}

model::TunnelInfo parseServerPushReply(model::Logger& logger, std::span<const uint8_t> b) {
  auto m = pushedOptionsAsMap(b);
  logger.Debugf("Server pushed options: {}", formatRemoteOptions(m));
  return newTunnelInfoFromPushedOptions(m);
}

}  // namespace ovcore::tlssession
