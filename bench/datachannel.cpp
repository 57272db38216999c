// Data-channel throughput for 1400-byte payloads: writePacket and readPacket
// with AES-256-GCM and AES-256-CBC/SHA1, next to raw EVP AES-256-GCM sealing
// of the same bytes with one reused context (the ceiling of the GCM write path).
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/session/session.hpp"

namespace {

using namespace ovcore;
using Bytes = std::vector<uint8_t>;
constexpr size_t kPayload = 1400;

class NullLogger final : public model::Logger {
 public:
  void Debug(std::string_view) override {}
  void Info(std::string_view) override {}
  void Warn(std::string_view) override {}
  bool DebugEnabled() const override { return false; }
};

struct Pair {
  std::shared_ptr<model::Logger> log = std::make_shared<NullLogger>();
  std::shared_ptr<config::OpenVPNOptions> opts = std::make_shared<config::OpenVPNOptions>();
  std::shared_ptr<session::Manager> clientSession, peerSession;
  std::shared_ptr<datachannel::DataChannel> client, peer;

  Pair(const char* cipher, const char* auth) {
    opts->Cipher = cipher;
    opts->Auth = auth;
    opts->Compress = "empty";
    auto cfg = config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(log)});
    clientSession = *session::Manager::New(cfg);
    peerSession = *session::Manager::New(cfg);
    clientSession->SetRemoteSessionID({1, 2, 3, 4, 5, 6, 7, 8});
    session::KeySource remote;
    remote.R1.fill(0x11), remote.R2.fill(0x22), remote.PreMaster.fill(0x33);
    (void)(*clientSession->ActiveKey())->AddRemoteKey(remote);
    client = *datachannel::NewDataChannelFromOptions(log, opts, clientSession);
    peer = *datachannel::NewDataChannelFromOptions(log, opts, peerSession);
    (void)client->setupKeys(*clientSession->ActiveKey());
    auto k = client->state().keys();
    (void)peer->installKeys(k->cipherKeyRemote, k->hmacKeyRemote, k->cipherKeyLocal, k->hmacKeyLocal);
  }
};

Bytes Payload() {
  Bytes b(kPayload);
  for (size_t i = 0; i < b.size(); i++) b[i] = uint8_t(i * 7);
  return b;
}

void BM_RawEVPSealAES256GCM(benchmark::State& state) {
  const Bytes payload = Payload();
  uint8_t key[32] = {1}, nonce[12] = {2}, aad[8] = {3}, tag[16];
  Bytes out(kPayload);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nullptr);
  for (auto _ : state) {
    int n = 0;
    nonce[0]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &n, aad, sizeof aad);
    EVP_EncryptUpdate(ctx, out.data(), &n, payload.data(), int(payload.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag);
    benchmark::DoNotOptimize(out.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_RawEVPSealAES256GCM);

void WritePacket(benchmark::State& state, const char* cipher, const char* auth) {
  Pair pair(cipher, auth);
  const Bytes payload = Payload();
  for (auto _ : state) {
    auto p = pair.client->writePacket(payload);
    if (!p) {
      state.SkipWithError(p.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(p->payload.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

void ReadPacket(benchmark::State& state, const char* cipher, const char* auth) {
  Pair pair(cipher, auth);
  auto sent = pair.peer->writePacket(Payload());
  auto received = *model::ParsePacket(*sent->Bytes());
  for (auto _ : state) {
    // The same packet every time: reset the replay counter so it passes.
    pair.client->state().SetRemotePacketID(0);
    auto r = pair.client->readPacket(received);
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}

BENCHMARK_CAPTURE(WritePacket, AES256GCM, "AES-256-GCM", "SHA1");
BENCHMARK_CAPTURE(ReadPacket, AES256GCM, "AES-256-GCM", "SHA1");
BENCHMARK_CAPTURE(WritePacket, AES256CBC_SHA1, "AES-256-CBC", "SHA1");
BENCHMARK_CAPTURE(ReadPacket, AES256CBC_SHA1, "AES-256-CBC", "SHA1");

}  // namespace
