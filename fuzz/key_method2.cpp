// Fuzz target: the key-method-2 messages.
//  - The input as the server's key message: parseServerControlMessage must
//    fail with exactly the documented error for the first check that fails,
//    or return R1, R2 and the options string from their offsets; a message
//    whose options string fills it exactly encodes back to the input. The
//    options string then goes to the session's InitTunnelInfo, whose MTU
//    (the last "tun-mtu N") is compared with an independent reading.
//  - The input split into a user name and a password for the client's key
//    message: an independent decoder finds every field at its offset.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/session/session.hpp"
#include "ovcore/internal/tlssession/controlmsg.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "oracle.hpp"

using namespace ovcore;
using namespace ovcore::tlssession;
using Bytes = std::vector<uint8_t>;

namespace {

using fuzzoracle::check;
using fuzzoracle::NullLogger;
using fuzzoracle::Split;
using fuzzoracle::ParseInt64;

// The MTU InitTunnelInfo must record: the last "tun-mtu N" element wins; the
// first one whose N is not a number is an error.
std::optional<int64_t> ExpectedMTU(std::string_view options, bool& bad) {
  int64_t mtu = 0;
  bad = false;
  for (auto element : Split(options, ',')) {
    auto tokens = Split(element, ' ');
    if (tokens.size() >= 2 && tokens[0] == "tun-mtu") {
      auto v = ParseInt64(tokens[1]);
      if (!v) {
        bad = true;
        return std::nullopt;
      }
      mtu = *v;
    }
  }
  return mtu;
}

void CheckServerMessage(std::span<const uint8_t> b) {
  auto r = parseServerControlMessage(b);
  if (b.size() < 4) {
    check(!r && r.error() == ErrMissingHeader);
    return;
  }
  if (b[0] | b[1] | b[2] | b[3]) {
    check(!r && r.error() == ErrInvalidHeader);
    return;
  }
  if (b.size() < 71) {
    check(!r && r.error().Is(ErrParseControlMessage));
    check(r.error().Text() == "cannot parse control message: bad len from server:" + std::to_string(b.size()));
    return;
  }
  if (b[4] != 2) {
    check(!r && r.error().Is(ErrUnsupportedKeyMethod));
    check(r.error().Text() == "unsupported key method: " + std::to_string(b[4]));
    return;
  }
  // The options string: length L (text + 1), then at least L bytes whose
  // L-th is zero; the text is everything after the length but the last byte.
  const size_t l = size_t(b[69]) << 8 | b[70];
  const auto body = b.subspan(71);
  if (l == 0 || l > body.size() || body[l - 1] != 0) {
    check(!r && r.error().Is(ErrParseControlMessage));
    check(r.error().Text() == "cannot parse control message:bad options string");
    return;
  }
  check(r.has_value());
  check(std::equal(r->keySource.R1.begin(), r->keySource.R1.end(), b.begin() + 5));
  check(std::equal(r->keySource.R2.begin(), r->keySource.R2.end(), b.begin() + 37));
  check(std::all_of(r->keySource.PreMaster.begin(), r->keySource.PreMaster.end(), [](uint8_t c) { return c == 0; }));
  check(r->options == std::string(body.begin(), body.end() - 1));

  if (l == body.size()) {
    Bytes again{0, 0, 0, 0, 2};
    again.insert(again.end(), r->keySource.R1.begin(), r->keySource.R1.end());
    again.insert(again.end(), r->keySource.R2.begin(), r->keySource.R2.end());
    auto opt = bytesx::EncodeOptionStringToBytes(r->options);
    check(opt.has_value());
    again.insert(again.end(), opt->begin(), opt->end());
    check(again == Bytes(b.begin(), b.end()));
  }

  // The MTU the session takes from the server's options string.
  static const auto sessionManager = [] {
    return *session::Manager::New(config::NewConfig({config::WithLogger(std::make_shared<NullLogger>())}));
  }();
  model::TunnelInfo before;
  before.mtu = 1234;
  before.ip = "10.8.0.2";
  sessionManager->InitTunnelInfo("tun-mtu 1234").value();
  sessionManager->UpdateTunnelInfo(before);
  bool bad = false;
  const auto want = ExpectedMTU(r->options, bad);
  auto st = sessionManager->InitTunnelInfo(r->options);
  if (bad) {
    check(!st);
    check(st.error().Text().starts_with("cannot parse integer \""));
    check(sessionManager->TunnelInfo() == before);  // unchanged
  } else {
    check(st.has_value());
    model::TunnelInfo only;
    only.mtu = *want;
    check(sessionManager->TunnelInfo() == only);
  }
}

// Reads one option string at `at` with its exact length; nullopt when it is not one.
std::optional<std::string> ReadOption(std::span<const uint8_t> b, size_t& at) {
  if (b.size() - at < 2) return std::nullopt;
  const size_t l = size_t(b[at]) << 8 | b[at + 1];
  if (l == 0 || b.size() - at - 2 < l || b[at + 2 + l - 1] != 0) return std::nullopt;
  std::string text(b.begin() + at + 2, b.begin() + at + 2 + l - 1);
  at += 2 + l;
  return text;
}

void CheckClientMessage(std::span<const uint8_t> in) {
  session::KeySource ks;
  for (size_t i = 0; i < ks.PreMaster.size(); i++) ks.PreMaster[i] = uint8_t(i * 7 + 1);
  for (size_t i = 0; i < ks.R1.size(); i++) ks.R1[i] = uint8_t(i * 5 + 2);
  for (size_t i = 0; i < ks.R2.size(); i++) ks.R2[i] = uint8_t(i * 3 + 3);
  config::OpenVPNOptions opts;
  opts.Cipher = "AES-256-GCM";
  opts.Auth = "SHA1";
  opts.Proto = (in.size() & 1) ? "tcp" : "udp";
  opts.Compress = (in.size() & 2) ? "stub" : "empty";
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const size_t cut = text.find('\n');
  opts.Username = std::string(text.substr(0, cut));
  opts.Password = cut == std::string_view::npos ? std::string() : std::string(text.substr(cut + 1));

  auto m = encodeClientControlMessageAsBytes(ks, opts);
  if (opts.Username.size() >= 65535 || opts.Password.size() >= 65535) {
    check(!m && m.error().Is(bytesx::ErrEncodeOption));
    return;
  }
  check(m.has_value());
  const Bytes& b = *m;
  check(b.size() >= 117);
  check(b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 2);
  check(std::equal(ks.PreMaster.begin(), ks.PreMaster.end(), b.begin() + 5));
  check(std::equal(ks.R1.begin(), ks.R1.end(), b.begin() + 53));
  check(std::equal(ks.R2.begin(), ks.R2.end(), b.begin() + 85));
  size_t at = 117;
  check(ReadOption(b, at) == opts.ServerOptionsString());
  check(ReadOption(b, at) == opts.Username);
  check(ReadOption(b, at) == opts.Password);
  check(ReadOption(b, at) == std::string("IV_VER=2.5.5\nIV_PROTO=2\n"));
  check(at == b.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  CheckServerMessage(in);
  CheckClientMessage(in);
  return 0;
}
