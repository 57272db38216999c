#include "ovcore/internal/tlssession/controlmsg.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

using base::Result;

namespace {

void appendOption(bytesx::Bytes& out, const bytesx::Bytes& encoded) {
  out.insert(out.end(), encoded.begin(), encoded.end());
}

std::vector<std::string> splitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

void writeStdErrLine(std::string_view msg) {
  static std::mutex mu;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  localtime_r(&now, &tm);
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msg);
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

stdErrLogFn& stdErrLogHook() {
  static stdErrLogFn fn = writeStdErrLine;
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
  for (const auto& part : splitAll(text, ',')) {
    auto words = splitAll(part, ' ');
    std::string key = std::move(words.front());
    words.erase(words.begin());
    m[key] = std::move(words);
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
