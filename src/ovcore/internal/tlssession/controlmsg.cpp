/*
 * Builds and parses the messages exchanged inside the TLS session. The client's key message is
 * assembled from a KeySource and the options, and the server's is checked field by field before
 * anything is copied out. A push reply goes through pushReplyReader, which merges its parts into
 * one option map; Finish then derives the tunnel parameters from that map. Finish should therefore
 * run once Add has returned true, since earlier it sees only the parts so far.
 */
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

// Hands out a reference so that the whole function can be replaced; newTunnelInfoFromPushedOptions
// looks it up on each use.
stdErrLogFn& stdErrLogHook() {
  static stdErrLogFn fn = config::StdErrLog;
  return fn;
}

Result<bytesx::Bytes> encodeClientControlMessageAsBytes(const session::KeySource& local,
                                                        const config::OpenVPNOptions& options) {
  // All four strings are encoded before any output is built, so a text that is too long returns
  // its error and no partial message.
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
  // With the header and method byte this makes 4 + 1 + 112 = 117 bytes before the first option
  // string.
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
  // R1 fills bytes 5 to 36, R2 bytes 37 to 68, and the options string starts at 69; its two length
  // bytes give the minimum of 71. The server sends no PreMaster, so that field stays zero.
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
  // The empty check above keeps size() - 1 from wrapping around. The last byte is dropped whatever
  // its value.
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size() - 1);
  for (auto part : bytesx::SplitString(text, ',')) {
    const auto words = bytesx::SplitString(part, ' ');
    // Needs at least one word from SplitString, even for an empty part. "PUSH_REPLY,ping 10" gives
    // PUSH_REPLY with no arguments and ping with "10", so the reply's own kind is a key too.
    m[std::string(words.front())] = std::vector<std::string>(words.begin() + 1, words.end());
  }
  return m;
}

std::string formatRemoteOptions(const remoteOptions& m) {
  std::string out = "map[";
  bool first = true;
  // The map is ordered, so the text is the same for equal options, for example "map[peer-id:[3]
  // ping:[10]]" never appears: ping sorts first.
  for (const auto& [k, args] : m) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", k, fmt::join(args, " "));
  }
  out += ']';
  return out;
}

// Two layers: the outer optional says whether there is one argument to read, the inner result
// whether it parsed.
std::optional<Result<int64_t>> pushedPeerID(const remoteOptions& m) {
  auto it = m.find("peer-id");
  if (it == m.end() || it->second.size() != 1) return std::nullopt;
  const std::string& v = it->second.front();
  int64_t id = 0;
  // Accept an optional sign like a decimal integer parser does.
  std::string_view digits = v;
  // from_chars accepts '-' but not '+'. "+7" is read as 7, while "+-7" keeps its plus and so
  // fails, as does a lone "+".
  if (digits.size() > 1 && digits.front() == '+' && digits[1] != '-') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  // Requires the whole text to be consumed, so "12x" is an error rather than 12.
  if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size())
    return Result<int64_t>(base::Error::New(fmt::format(
        "cannot parse integer \"{}\": {}", v, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")));
  return Result<int64_t>(id);
}

model::TunnelInfo newTunnelInfoFromPushedOptions(const remoteOptions& m) {
  model::TunnelInfo ti;
  auto args = [&](const char* key) -> const std::vector<std::string>* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  // A route without arguments counts as absent and falls through to route-gateway.
  if (auto r = args("route"); r && !r->empty()) {
    ti.gw = r->front();
  } else if (auto g = args("route-gateway"); g && !g->empty()) {
    ti.gw = g->front();
  }
  if (auto ip = args("ifconfig"); ip) {
    // Each field is taken if its argument is there, so a lone address leaves the netmask empty.
    if (ip->size() >= 1) ti.ip = (*ip)[0];
    if (ip->size() >= 2) ti.netMask = (*ip)[1];
  }
  if (auto id = pushedPeerID(m)) {
    if (*id) {
      ti.peerID = **id;
    } else {
      stdErrLogHook()(fmt::format("Cannot parse peer-id: {}", id->error().Text()));
    }
  }
  return ti;
}

namespace {

inline constexpr std::string_view kPushReply = "PUSH_REPLY";
inline constexpr std::string_view kAuthFailed = "AUTH_FAILED";

// Strips all trailing zero bytes, so a message compares alike with or without its terminator. The
// view points into b and must not outlive it.
std::string_view textOf(std::span<const uint8_t> b) {
  std::string_view text(reinterpret_cast<const char*>(b.data()), b.size());
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The first word: the text up to the first "," and, within that, the first " ".
std::string_view firstWord(std::string_view text) {
  // When the separator is missing, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find(','));
  return text.substr(0, text.find(' '));
}

}  // namespace

bool pushReplyReader::Add(std::span<const uint8_t> message) {
  if (complete_) return true;
  const std::string_view text = textOf(message);
  const std::string_view kind = firstWord(text);
  const bool first = reply_.parts == 0;
  // The first message is accepted whatever its kind; after it, other kinds leave the answer
  // untouched and still incomplete.
  if (!first && kind != kPushReply && kind != kAuthFailed) return false;  // not a part
  if (kind == kAuthFailed) {
    // Whatever came before, the server refused.
    reply_ = model::PushReply{};
    reply_.parts = 1;
  } else {
    reply_.parts++;
  }
  if (first || kind == kAuthFailed) reply_.kind = std::string(kind);
  if (kind == kAuthFailed) {
    const std::string_view after = text.substr(kind.size());
    // Needs text after the comma: "AUTH_FAILED,try later" stores "try later", while "AUTH_FAILED,"
    // stores nothing.
    if (after.size() > 1 && after.front() == ',') reply_.authMessage = std::string(after.substr(1));
  }
  const remoteOptions part = pushedOptionsAsMap(message);
  // Replaces an option's whole argument list; lists from different parts are not joined.
  for (const auto& [name, args] : part) reply_.options[name] = args;
  if (kind != kPushReply) {
    complete_ = true;
    return true;
  }
  auto more = part.find("push-continuation");
  // Looks at this part, not the merged options, where an earlier part's value could linger.
  // "PUSH_REPLY,ping 10,push-continuation 2" returns false; a following
  // "PUSH_REPLY,push-continuation 1" returns true, with ping still held.
  complete_ = more == part.end() || more->second != std::vector<std::string>{"2"};
  return complete_;
}

// Works on a copy, so the reader is unchanged. A peer id that is missing or does not parse leaves
// peerID at its default.
model::PushReply pushReplyReader::Finish() const {
  model::PushReply reply = reply_;
  reply.tunnelInfo = newTunnelInfoFromPushedOptions(reply.options);
  if (auto id = pushedPeerID(reply.options); id && *id) reply.peerID = **id;
  return reply;
}

model::PushReply finishServerPushReply(model::Logger& logger, const pushReplyReader& reader) {
  logger.Debugf("Server pushed options: {}", formatRemoteOptions(reader.Reply().options));
  return reader.Finish();
}

// Ignores what Add returns: a message announcing more parts is still evaluated on its own.
model::TunnelInfo parseServerPushReply(model::Logger& logger, std::span<const uint8_t> b) {
  pushReplyReader reader;
  (void)reader.Add(b);
  return finishServerPushReply(logger, reader).tunnelInfo;
}

}  // namespace ovcore::tlssession
