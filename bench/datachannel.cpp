// Data-channel throughput for 1400-byte payloads: writePacket and readPacket
// with AES-256-GCM and AES-256-CBC/SHA1 (under the data-channel fuzz target's
// known keys), next to raw EVP AES-256-GCM sealing of the same bytes with one
// reused context (the ceiling of the GCM write path).
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include "fuzz/data_channel_keys.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/model/packet.hpp"

namespace {

using namespace ovcore;
using Bytes = std::vector<uint8_t>;
constexpr size_t kPayload = 1400;

// A client's and a peer's data channel of one configuration, each reading what the other writes.
struct Pair {
  std::shared_ptr<config::OpenVPNOptions> opts = std::make_shared<config::OpenVPNOptions>();
  std::shared_ptr<datachannel::DataChannel> client, peer;

  Pair(const char* cipher, const char* auth) {
    opts->Cipher = cipher;
    opts->Auth = auth;
    opts->Compress = "empty";
    client = fuzzkeys::NewKnownKeyChannel(opts, fuzzkeys::Side::client).channel;
    peer = fuzzkeys::NewKnownKeyChannel(opts, fuzzkeys::Side::peer).channel;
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
  if (!pair.client || !pair.peer) {
    state.SkipWithError("the data channels did not take the known keys");
    return;
  }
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
  if (!pair.client || !pair.peer) {
    state.SkipWithError("the data channels did not take the known keys");
    return;
  }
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
