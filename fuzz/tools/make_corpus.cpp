// Writes the seed corpora of the fuzz targets, fuzz/corpus/<target>/<name>,
// from the program's own encoders (packets, option strings, key messages,
// data-channel packets under the fuzz target's known keys, stream frames, NTP
// stamps, regions JSON, a proxy's answers to CONNECT) and OpenSSL (certificates signed with a fixed Ed25519
// key, so that every run writes the same bytes).
//   make_fuzz_corpus <corpus directory>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "checker/probes/clock_check.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/bytesx/bytesx.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/model/packet.hpp"
#include "ovcore/internal/networkio/stream.hpp"
#include "ovcore/internal/session/session.hpp"

#include "../data_channel_keys.hpp"
#include "../null_logger.hpp"

namespace fs = std::filesystem;
using namespace ovcore;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main before the generators run; Write joins each path onto it. Certificates has a
// local of the same name that hides it there, but Write still uses this one.
fs::path root;

// Ends the process with status 1 at the first failure. Files written before that stay on disk, and
// std::exit doesn't unwind the stack, so locals of the callers aren't destroyed.
void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "make_fuzz_corpus: %s\n", what);
    std::exit(1);
  }
}

// Creates the target's directory on first use and replaces a file of the same name. Two seeds with
// one name under the same target would leave only the later one; files from earlier runs under
// other names aren't removed.
void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream out(root / target / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  Require(out.good(), "write");
}

// A literal passed here ends at its first zero byte, because string_view measures it like a C
// string. Input that needs a zero byte has to add it separately, as the reply lambda in KeyMethod2
// does.
Bytes Of(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes Option(std::string_view s) { return *bytesx::EncodeOptionStringToBytes(s); }

using fuzzoracle::NullLogger;

// Each call makes a fresh manager, whose random bytes come from the counter that main installs, so
// the number and order of calls affect the bytes written. The peer's session id is fixed here.
// Without opts the configuration holds only the logger.
std::shared_ptr<session::Manager> NewSession(std::shared_ptr<config::OpenVPNOptions> opts = nullptr) {
  std::vector<config::Option> o{config::WithLogger(std::make_shared<NullLogger>())};
  if (opts) o.push_back(config::WithOpenVPNOptions(opts));
  auto m = *session::Manager::New(config::NewConfig(o));
  m->SetRemoteSessionID({0xaa, 0xbb, 0xcc, 0xdd, 1, 2, 3, 4});
  return m;
}

config::OpenVPNOptions ClientOptions(std::string cipher, std::string proto, std::string compress) {
  config::OpenVPNOptions o;
  o.Cipher = std::move(cipher);
  o.Auth = "SHA1";
  o.Proto = std::move(proto);
  o.Compress = std::move(compress);
  return o;
}

// ---- packets and option strings ----

void Packets() {
  auto sm = NewSession();
  auto reset = sm->NewHardResetPacket();
  Write("packet", "hard_reset_client", *reset.Bytes());
  auto ctl = *sm->NewPacket(model::P_CONTROL_V1, model::Buffer(Of("\x16\x03\x01 hello")));
  // The ids must be set before Bytes() is called, since that is where the packet is serialised.
  ctl.acks = {0, 1, 2};
  Write("packet", "control_with_acks", *ctl.Bytes());
  Write("packet", "ack", *sm->NewACKForPacketIDs({3, 4})->Bytes());
  auto data = model::NewPacket(model::P_DATA_V2, 1, model::Buffer(Bytes{0x49, 0, 0, 7, 0, 0, 0, 1, 0xde, 0xad}));
  Write("packet", "data_v2", *data.Bytes());
  // The first byte holds the opcode in its upper five bits and the key id in the lower three: 0x30
  // is 6 << 3, so P_DATA_V1 with key id 0.
  Write("packet", "data_v1", Bytes{0x30, 1, 2, 3});

  const auto opts = ClientOptions("AES-256-GCM", "udp", "stub").ServerOptionsString();
  Write("options", "options_string", Option(opts));
  Write("options", "short_option", Option("V4"));
  // The ten digits are padded to one 16-byte block, so six bytes of value 6 follow them.
  Write("options", "padding_block", Cat(Bytes{24}, *bytesx::BytesPadPKCS7(Of("0123456789"), 16)));
}

// ---- key method 2 and the push reply ----

Bytes ServerKeyMessage(std::string_view options, uint8_t method = 2) {
  // Layout: four zero bytes, the method byte, 64 bytes counting from 0x40 to 0x7f in place of
  // random data, then the encoded option string. Only the method byte differs between server_udp
  // and server_key_method_1.
  Bytes m{0, 0, 0, 0, method};
  for (int i = 0; i < 64; i++) m.push_back(uint8_t(0x40 + i));  // R1, R2
  return Cat(m, Option(options));
}

void KeyMethod2() {
  const std::string udp =
      "V4,dev-type tun,link-mtu 1549,tun-mtu 1500,proto UDPv4,cipher AES-256-GCM,auth SHA1,keysize 256,"
      "key-method 2,tls-server";
  Write("key_method2", "server_udp", ServerKeyMessage(udp));
  Write("key_method2", "server_tcp_cbc",
        ServerKeyMessage("V4,dev-type tun,link-mtu 1559,tun-mtu 1400,proto TCPv4_SERVER,cipher AES-256-CBC,"
                         "auth SHA1,keysize 256,key-method 2,tls-server"));
  // The first tun-mtu isn't a number and a valid one follows, so the seed shows how a bad value
  // and a repeated option are treated together.
  Write("key_method2", "server_bad_mtu", ServerKeyMessage("V4,tun-mtu 15x0,tun-mtu 1500"));
  Write("key_method2", "server_longer_body", Cat(ServerKeyMessage("V4,tun-mtu 1500"), Of("trailing")));
  Write("key_method2", "server_key_method_1", ServerKeyMessage(udp, 1));
  // The client's message from user name and password (the target splits at the first line end).
  Write("key_method2", "client_credentials", Of("technician\nthrow-away-password"));

  // Control messages end with a zero byte. Of drops the literal's own terminator, so it is added
  // back here.
  auto reply = [](std::string_view s) { return Cat(Of(s), Bytes{0}); };
  Write("push_reply", "push_reply",
        reply("PUSH_REPLY,route-gateway 10.8.0.1,topology subnet,ping 10,ping-restart 60,"
              "ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM"));
  Write("push_reply", "route_and_gateway", reply("PUSH_REPLY,route 192.168.1.0 255.255.255.0,route-gateway 10.8.0.1"));
  Write("push_reply", "auth_failed", reply("AUTH_FAILED"));
  // The peer id is 2^63, one more than the largest signed 64-bit value.
  Write("push_reply", "bad_peer_id", reply("PUSH_REPLY,peer-id 9223372036854775808,ifconfig 10.8.0.6"));
  // Covers a number with a plus sign, an empty option, an option of blanks only and an option
  // without its argument.
  Write("push_reply", "signed_peer_id", reply("PUSH_REPLY,peer-id +12,,  ,route-gateway"));
  // Messages of one answer are cut apart at 0xff bytes.
  const Bytes cut = {0xff};
  // Each part keeps its own zero byte before the 0xff. push-continuation 2 announces another part
  // and 1 marks the last. The first and last parts name different ciphers, so the order of merging
  // matters.
  Write("push_reply", "three_parts",
        Cat(Cat(Cat(reply("PUSH_REPLY,route 10.1.0.0 255.255.0.0,cipher AES-128-GCM,push-continuation 2"), cut),
                Cat(reply("PUSH_REPLY,route 10.2.0.0 255.255.0.0,push-continuation 2"), cut)),
            reply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM,push-continuation 1")));
  Write("push_reply", "auth_failed_reason", reply("AUTH_FAILED,Data channel cipher negotiation failed (no shared cipher)"));
  Write("push_reply", "auth_failed_between_parts",
        Cat(Cat(Cat(reply("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 2"), cut), Cat(reply("INFO,x"), cut)),
            reply("AUTH_FAILED,revoked")));
}

// ---- the data channel, under the fuzz target's keys ----

uint32_t ivCounter = 0;

// Writes three seeds for each pair of cipher and framing, eighteen in all: a packet sealed by the
// program, a plaintext for the target to seal, and payloads for a round trip. The selector byte in
// front carries the same cipher, framing and kind, so it must agree with the bytes behind it.
void DataChannel() {
  // Must be installed before the first channel writes a packet. The counter runs on across all
  // channels, so changing the loop order changes the output.
  datachannel::GenRandomBytes() = [](size_t n) -> base::Result<Bytes> {
    Bytes b(n);
    // 151 is odd, so the low byte takes all 256 values before it repeats. The first two bytes are
    // 151 and 46 (302 - 256).
    for (auto& c : b) c = uint8_t(++ivCounter * 151);
    return b;
  };
  const char* framings[] = {"empty", "stub", "lzo-no"};
  for (bool cbc : {false, true}) {
    for (int f = 0; f < 3; f++) {
      auto opts = std::make_shared<config::OpenVPNOptions>(
          ClientOptions(cbc ? "AES-256-CBC" : "AES-256-GCM", "udp", framings[f]));
      auto peer = fuzzkeys::NewKnownKeyChannel(opts, fuzzkeys::Side::peer).channel;
      Require(peer != nullptr, "keys");
      // The index f ties the framing name, this tag, the selector and the framing byte below
      // together; reordering framings means changing all of them.
      const std::string tag = std::string(cbc ? "cbc_" : "gcm_") + (f == 2 ? "lzo" : framings[f]);
      // An IPv4 packet's first bytes as the payload.
      const Bytes ip{0x45, 0, 0, 0x1c, 0, 1, 0, 0, 0x40, 0x11, 0, 0, 10, 8, 0, 2, 10, 8, 0, 1, 0, 53, 0, 53};
      auto pkt = peer->writePacket(ip);
      Require(pkt.has_value(), "write");
      Write("data_channel", tag + "_packet", Cat(Bytes{fuzzkeys::Selector(cbc, f, 0)}, *pkt->Bytes()));
      // Plaintext to seal: a packet id (GCM) or id and framing (CBC), then bytes.
      Bytes plain = cbc ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 0, 1};
      // The stub framing puts 0xfb before the payload and lzo-no puts 0xfa; the empty framing adds
      // nothing.
      if (f == 1) plain.push_back(0xfb);
      if (f == 2) plain.push_back(0xfa);
      plain.insert(plain.end(), ip.begin(), ip.begin() + 8);
      if (cbc) {
        // PKCS#7 padding, at least one byte. With the empty framing the plaintext is 4 + 8 = 12
        // bytes and gets four bytes of 4; with a framing byte it is 13 and gets three of 3. GCM
        // needs no padding.
        const size_t pad = 16 - plain.size() % 16;
        plain.insert(plain.end(), pad, uint8_t(pad));
      }
      Write("data_channel", tag + "_sealed", Cat(Bytes{fuzzkeys::Selector(cbc, f, 1)}, plain));
      // Payloads for the round trip: a length byte, then the bytes.
      Bytes trip{fuzzkeys::Selector(cbc, f, 2), 3, 'a', 'b', 'c', 0, 16};
      for (int i = 0; i < 16; i++) trip.push_back(uint8_t(i));
      trip.push_back(uint8_t(ip.size()));
      trip.insert(trip.end(), ip.begin(), ip.end());
      Write("data_channel", tag + "_roundtrip", trip);
    }
  }
}

// ---- stream frames ----

class RecordingConn final : public networkio::Conn {
 public:
  // Every write is appended without a boundary, so this ends up as the raw byte stream a TCP peer
  // would see.
  Bytes written;
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t>) override { co_return networkio::ErrEOF; }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> d) override {
    written.insert(written.end(), d.begin(), d.end());
    co_return d.size();
  }
  base::Status Close() override { return base::Ok(); }
  networkio::Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  networkio::Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }
};

// Encodes the packets through the real streamConn, so each gets its two-byte big-endian length in
// front. The result is one continuous stream.
Bytes Frames(const std::vector<Bytes>& packets) {
  auto conn = std::make_shared<RecordingConn>();
  networkio::streamConn framing(conn);
  asio::io_context io;
  // The coroutine uses the locals by reference. That holds because io.run() below returns only
  // once the coroutine has finished, before they go out of scope.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (const auto& p : packets) Require((co_await framing.WriteRawPacket(p)).has_value(), "frame");
      },
      asio::detached);
  io.run();
  return conn->written;
}

void StreamFraming() {
  auto sm = NewSession();
  const Bytes reset = *sm->NewHardResetPacket().Bytes();
  // Parentheses matter here: this is forty bytes of 0x16, while braces would make a vector of two
  // bytes.
  const Bytes control = *sm->NewPacket(model::P_CONTROL_V1, model::Buffer(Bytes(40, 0x16)))->Bytes();
  const Bytes ack = *sm->NewACKForPacketIDs({1})->Bytes();
  // The first byte picks the read sizes (and, with bit 7, a connection error at the end).
  Write("stream_framing", "three_frames", Cat(Bytes{0x00}, Frames({reset, control, ack})));
  // The empty packet becomes two zero bytes, a frame of length 0, and the ACK frame after it must
  // still be found.
  Write("stream_framing", "empty_frame", Cat(Bytes{0x05}, Frames({Bytes{}, ack})));
  Bytes cut = Frames({control, reset});
  // Cuts into the second frame, so its length prefix promises three bytes more than remain. A
  // reader gets the control packet and then ErrUnexpectedEOF.
  cut.resize(cut.size() - 3);
  Write("stream_framing", "ends_inside_frame", Cat(Bytes{0x02}, cut));
  Write("stream_framing", "reset_after_frame", Cat(Bytes{0x81}, Frames({ack})));
  // 0x43 has bit 6 set, which makes the target also try a packet above the limit, and bit 0 set,
  // which makes that packet kMaxPacketSize + 2 bytes long.
  Write("stream_framing", "too_large_write", Cat(Bytes{0x43}, Frames({control})));
}

// ---- the reliable transport's event sequences ----

void Reliable() {
  // One byte per event: op & 7 (0, 1 control packet; 2 ACK; 3 reset; 4, 5
  // outgoing; 6, 7 time passes), with the target's argument bytes after it.
  auto control = [](int8_t delta, uint8_t acksAndSel, std::vector<uint8_t> acks) {
    // The second byte carries the number of acks in its upper half, so acksAndSel must match the
    // length of acks. The delta sits above two clear low bits and has to stay within -32 to 31 to
    // fit. control(1, 4, {1, 2, 3, 4}) gives 00 40 04 01 02 03 04.
    Bytes b{0x00, uint8_t(acksAndSel << 4), uint8_t(int8_t(delta * 4))};
    b.insert(b.end(), acks.begin(), acks.end());
    return b;
  };
  Bytes inOrder;
  for (int i = 0; i < 4; i++) inOrder = Cat(inOrder, control(1, 0, {}));
  inOrder = Cat(inOrder, Bytes{0x06, 0x08});
  Write("reliable", "in_order", inOrder);

  // Deltas 3, 2 and then 4 to 17 make sixteen packets with 1 still missing; it is sent last, when
  // the others are already waiting.
  Bytes gap = Cat(control(3, 0, {}), control(2, 0, {}));
  for (int i = 4; i < 18; i++) gap = Cat(gap, control(int8_t(i), 0, {}));
  gap = Cat(gap, control(1, 0, {}));
  Write("reliable", "gap_and_full_buffer", gap);

  Bytes send{0x04, 0x04, 0x04, 0x06, 0x08};
  send = Cat(send, Bytes{0x02, 2, 1, 3});          // ACK of 1 and 3
  send = Cat(send, Bytes{0x02, 3, 3, 3, 3});       // three more of 3: 2 goes out at once
  send = Cat(send, Bytes{0x06, 0x08, 0x06, 0x05}); // ticks, then two seconds
  Write("reliable", "send_ack_retransmit", send);

  Bytes window;
  // Seven outgoing packets are queued with no ACK between them, then time passes in several steps
  // before one control packet acknowledges 1 to 4.
  for (int i = 0; i < 7; i++) window.push_back(0x04);
  window = Cat(window, Bytes{0x06, 0x08, 0x06, 0x07, 0x06, 0x07, 0x06, 0x07});
  window = Cat(window, control(1, 4, {1, 2, 3, 4}));
  Write("reliable", "window_and_backoff", window);

  Bytes stranger = Cat(Bytes{0x30, 0x00, 0x04}, Bytes{0xc0, 0x10, 0x04, 1});  // wrong session ids
  // Both 0x0b and 0x03 have 3 in their low three bits, so both are resets; the next higher bit
  // tells the hard one from the soft one.
  stranger = Cat(stranger, Bytes{0x0b, 0x00, 0x03, 0x01});                    // hard reset, soft reset
  Write("reliable", "other_session_and_resets", stranger);
}

// ---- regions JSON ----

void Regions() {
  using Json = nlohmann::ordered_json;
  auto region = [](std::string name, std::string host) {
    // ordered_json keeps members in the order written here, so dump() gives the same text on each
    // run.
    return Json{{"fallback", {{"host", host}, {"port", 443}}},
                {"name", name},
                {"primary", {{"host", host}, {"port", 1194}}}};
  };
  auto write = [](const std::string& name, const Json& j) { Write("regions", name, Of(j.dump())); };
  // The library turns a braced list into an object only when every element is a pair starting with
  // a string. The two regions are objects, so this list becomes an array.
  write("two_regions", Json{{"regions", {region("eu", "vpn-eu.cloud.test"), region("us", "vpn-us.cloud.test")}}});
  write("capitals", Json{{"Regions", {{{"Primary", {{"HOST", "10.0.0.1"}, {"Port", 1194}}}, {"NAME", "ap"}}}}});
  write("null_and_missing", Json{{"regions", {nullptr, {{"name", "x"}, {"fallback", nullptr}}}}, {"other", true}});
  write("port_as_string", Json{{"regions", {{{"primary", {{"host", "h"}, {"port", "1194"}}}}}}});
  write("empty_object", Json::object());
  // Written as text because the point is the deep nesting, with arrays where region objects would
  // be expected.
  Write("regions", "nested", Of("{\"regions\":[[[[{\"a\":[1,2,{\"b\":null}]}]]]]}"));
}

// ---- NTP answers ----

Bytes U64(uint64_t v) {
  Bytes b(8);
  // Most significant byte first, the order in which the target's Read64 puts them together again.
  for (int i = 0; i < 8; i++) b[size_t(i)] = uint8_t(v >> (56 - 8 * i));
  return b;
}

void SNTP() {
  using namespace std::chrono;
  // t1 as the target reads it (nanoseconds shifted into its range), the wait in microseconds, flags, answer.
  const int64_t t1ns = 1'760'000'000'000'000'000LL;  // October 2025
  // Undoes the target's "% 9e18 - 4.5e18": 1.76e18 + 4.5e18 is 6.26e18, which is below the modulus
  // and so comes back as exactly t1.
  const uint64_t encoded = uint64_t(t1ns + 4'500'000'000'000'000'000LL);
  const system_clock::time_point t1{nanoseconds(t1ns)};
  auto answer = [&](int64_t offsetNs, uint32_t waitMicros, uint8_t first, uint8_t stratum, uint8_t flags) {
    auto a = checker::BuildNTPRequest(0);
    // Leap indicator in the top two bits, then three bits of version and three of mode: 0x24 is
    // leap 0, version 4, mode 4 (server).
    a[0] = first;
    a[1] = stratum;
    // Half the wait is taken as travel time each way, so the offset comes out again. For in_time,
    // t2 - t1 is 10 + 12 = 22 ms and t3 - t4 is 12 - 10 = 2 ms; half their sum is 12 ms.
    const auto server = t1 + microseconds(waitMicros / 2) + nanoseconds(offsetNs);
    for (int i = 0; i < 8; i++) {
      // Bytes 24 to 31 echo t1 as the origin, which has to match what the client sent. Receive
      // (32) and transmit (40) carry the same server time, as if it answered at once.
      a[size_t(24 + i)] = uint8_t(checker::ToNTPTime(t1) >> (56 - 8 * i));
      a[size_t(32 + i)] = uint8_t(checker::ToNTPTime(server) >> (56 - 8 * i));
      a[size_t(40 + i)] = uint8_t(checker::ToNTPTime(server) >> (56 - 8 * i));
    }
    // The order must match the target's header: 8 bytes of t1, 4 of wait with the highest first,
    // the flags, then the answer.
    Bytes in = U64(encoded);
    in.push_back(uint8_t(waitMicros >> 24));
    in.push_back(uint8_t(waitMicros >> 16));
    in.push_back(uint8_t(waitMicros >> 8));
    in.push_back(uint8_t(waitMicros));
    in.push_back(flags);
    return Cat(in, Bytes(a.begin(), a.end()));
  };
  Write("sntp", "in_time", answer(12'000'000, 20'000, 0x24, 2, 0));
  // One second beyond the limit of 300 seconds, so the offset is valid but out of tolerance.
  Write("sntp", "five_minutes_slow", answer(-301'000'000'000LL, 3'000, 0x24, 3, 0));
  Write("sntp", "kiss_of_death", answer(0, 1'000, 0x24, 0, 0));
  // 0xe4 has both leap bits set, which marks an unsynchronised server.
  Write("sntp", "unsynchronised", answer(0, 1'000, 0xe4, 2, 0));
  // Flag bit 0 makes the target take the sent stamp from the answer itself. Stratum 15 is the
  // highest still accepted, and 0x64 is leap 1.
  Write("sntp", "origin_taken_from_answer", answer(-5'000'000'000LL, 80'000, 0x64, 15, 1));
}

// ---- certificates ----

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Any 32 bytes are a valid Ed25519 private key, and its signatures use no random input, so a fixed
// seed gives fixed certificates. Seed 1 starts 1, 8, 15 and wraps at 256.
KeyPtr FixedKey(uint8_t seed) {
  uint8_t raw[32];
  for (int i = 0; i < 32; i++) raw[i] = uint8_t(seed + 7 * i);
  KeyPtr k(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, raw, sizeof raw), EVP_PKEY_free);
  Require(k != nullptr, "key");
  return k;
}

// The field may be a short name, a long name or a dotted OID. Position -1 with set 0 appends a new
// component, so the name keeps the order of the calls.
void AddEntry(X509_NAME* name, const char* field, std::string_view value, int type = MBSTRING_UTF8) {
  Require(X509_NAME_add_entry_by_txt(name, field, type, reinterpret_cast<const unsigned char*>(value.data()),
                                     int(value.size()), -1, 0) == 1,
          "name entry");
}

Bytes DER(X509* cert) {
  // A null pointer makes i2d_X509 allocate the buffer, which then belongs to this function and
  // must be released with OPENSSL_free after the copy.
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  Require(n > 0, "der");
  Bytes b(buf, buf + n);
  OPENSSL_free(buf);
  return b;
}

// Builds the certificate for key and signs it with signer; the caller keeps both keys and owns the
// result. Without aki the extension is left out entirely. Signing comes last because the signature
// covers every field set before it.
CertPtr MakeCert(EVP_PKEY* key, EVP_PKEY* signer, const std::function<void(X509_NAME*)>& subject,
                 const std::function<void(X509_NAME*)>& issuer, const char* notAfter,
                 std::optional<std::string_view> aki) {
  CertPtr c(X509_new(), X509_free);
  // Versions count from zero, so 2 means X.509 v3, the first that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), 4242);
  Require(ASN1_TIME_set_string(X509_getm_notBefore(c.get()), "20250101000000Z") == 1, "notBefore");
  Require(ASN1_TIME_set_string(X509_getm_notAfter(c.get()), notAfter) == 1, "notAfter");
  subject(X509_get_subject_name(c.get()));
  issuer(X509_get_issuer_name(c.get()));
  X509_set_pubkey(c.get(), key);
  if (aki) {
    AUTHORITY_KEYID* id = AUTHORITY_KEYID_new();
    // The key id is optional in this structure and starts out null, so it has to be created before
    // it can be set. It is then freed together with id.
    id->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id->keyid, reinterpret_cast<const unsigned char*>(aki->data()), int(aki->size()));
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_authority_key_identifier, 0, id);
    AUTHORITY_KEYID_free(id);
    Require(ext != nullptr, "aki");
    // The certificate stores its own copy, so ext is still ours to free.
    X509_add_ext(c.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Ed25519 hashes internally, so the digest must be null; another key type would need one here.
  Require(X509_sign(c.get(), signer, nullptr) > 0, "sign");
  return c;
}

void Certificates() {
  auto root = FixedKey(1), leaf = FixedKey(2);
  auto rootName = [](X509_NAME* n) {
    AddEntry(n, "C", "NL");
    AddEntry(n, "O", "Reachmark Test");
    AddEntry(n, "CN", "Reachmark Test Root CA");
  };
  auto leafName = [](X509_NAME* n) { AddEntry(n, "CN", "pairing.cloud.test"); };
  // The length 12 is given explicitly because the key identifier contains a zero byte that would
  // otherwise end it early. The temporary certificate lives until the whole statement is done, so
  // DER can read it.
  Write("cert_details", "leaf", DER(MakeCert(leaf.get(), root.get(), leafName, rootName, "20270113072403Z",
                                             std::string_view("\x0b\xf9\xdb\xc6\x55\xbe\xaf\xd3\x81\x2c\x00\x01", 12))
                                        .get()));
  auto noCN = [](X509_NAME* n) { AddEntry(n, "O", "No Common Name Ltd"); };
  Write("cert_details", "no_cn_no_aki",
        DER(MakeCert(leaf.get(), root.get(), noCN, rootName, "20500101000000Z", std::nullopt).get()));
  auto odd = [](X509_NAME* n) {
    AddEntry(n, "C", "DE");
    AddEntry(n, "ST", "Bayern");
    AddEntry(n, "L", "M\xc3\xbcnchen");
    // The literal is split after \x9f because the following "e" would be read as another hex
    // digit. The outer blanks are deliberate: a printed name has to escape them.
    AddEntry(n, "street", " Hauptstra\xc3\x9f" "e 1, Hinterhaus ");
    AddEntry(n, "postalCode", "80331");
    // These are the characters with a special meaning in a name's string form, and the "#" in the
    // next entry is special only at the start of a value.
    AddEntry(n, "O", "Comma, Plus+ \"Quote\" <Angle>; Semi\\Back");
    AddEntry(n, "OU", "#hash");
    AddEntry(n, "OU", "second unit");
    AddEntry(n, "CN", "Odd Root");
    AddEntry(n, "serialNumber", "0042");
    // An e-mail address is stored as an ASCII-only string type, hence the different input type.
    AddEntry(n, "emailAddress", "pki@example.test", MBSTRING_ASC);
    AddEntry(n, "DC", "example");
    // OpenSSL has no name for this OID, so it can only be given, and shown, in dotted form.
    AddEntry(n, "1.3.6.1.4.1.99999.1", "private attribute");
  };
  Write("cert_details", "escaped_issuer",
        DER(MakeCert(leaf.get(), root.get(), leafName, odd, "19991231235959Z", std::nullopt).get()));
  auto twoCN = [](X509_NAME* n) {
    AddEntry(n, "CN", "first");
    AddEntry(n, "CN", "last");
  };
  // Self-signed: subject and issuer are the same, each with two common names. The end date is the
  // first second that a signed 32-bit time can't hold.
  Write("cert_details", "two_common_names",
        DER(MakeCert(leaf.get(), leaf.get(), twoCN, twoCN, "20380119031408Z", "\x01\x02\x03\x04").get()));
  // A bare name: the target reads input that is no certificate as one.
  X509_NAME* n = X509_NAME_new();
  // The same entries as in escaped_issuer, this time with no certificate around them.
  odd(n);
  unsigned char* buf = nullptr;
  const int len = i2d_X509_NAME(n, &buf);
  Require(len > 0, "name der");
  Write("cert_details", "bare_name", Bytes(buf, buf + len));
  OPENSSL_free(buf);
  X509_NAME_free(n);
}

// ---- a proxy's answers to CONNECT ----

void ConnectAnswers() {
  // Bytes already follow the blank line, as when the far side's data arrives in the same read;
  // they belong to the tunnel and not to the answer.
  Write("connect_answer", "established", Of("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03\x01"));
  Write("connect_answer", "lf_only", Of("HTTP/1.0 200 OK\nVia: 1.0 proxy\n\n"));
  // The 100 answer is only interim, so the result is decided by the second status line.
  Write("connect_answer", "interim_then_ok", Of("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n"));
  Write("connect_answer", "forbidden",
        Of("HTTP/1.1 403 Forbidden\r\nServer: squid/5.7\r\nContent-Length: 0\r\n\r\n"));
  // One header line lists several schemes with a comma inside a quoted realm, and the last line
  // starts with blanks, which continues the header above it.
  Write("connect_answer", "auth_schemes",
        Of("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
           "Proxy-Authenticate: Basic realm=\"a, b\", charset=\"UTF-8\", NTLM\r\n"
           "  Digest realm=x\r\n\r\n"));
  Write("connect_answer", "bad_gateway", Of("HTTP/1.1 502 Bad Gateway\r\nX-Squid-Error: ERR_CONNECT_FAIL 111\r\n\r\n"));
  Write("connect_answer", "not_http", Of("SSH-2.0-OpenSSH_9.2\r\n"));
}

}  // namespace

int main(int argc, char** argv) {
  Require(argc == 2, "usage: make_fuzz_corpus <corpus directory>");
  // Has to come before the generators, since Write builds its paths from it.
  root = argv[1];
  // Session ids and key sources from a counter, so that every run writes the same files.
  session::GenRandomBytes() = [](size_t n) -> base::Result<Bytes> {
    static uint8_t next = 0;
    Bytes b(n);
    // The step 37 is odd, so the byte passes through all 256 values before repeating: 37, 74, 111
    // and so on. The counter is shared by every session, so swapping Packets and StreamFraming
    // below would change their files.
    for (auto& c : b) c = next += 37;
    return b;
  };
  Packets();
  KeyMethod2();
  DataChannel();
  StreamFraming();
  Reliable();
  Regions();
  SNTP();
  Certificates();
  ConnectAnswers();
  return 0;
}
