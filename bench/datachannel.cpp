// Data-channel throughput for 1400-byte payloads: writePacketTo (into one
// reused buffer) and readPacket with AES-256-GCM and AES-256-CBC/SHA1 (under
// the data-channel fuzz target's known keys), next to raw EVP AES-256-GCM
// sealing of the same bytes with one reused context (the ceiling of the GCM
// write path), and the two halves of the CBC write path, likewise raw. Every
// write benchmark counts the heap allocations made while it
// runs (allocs_per_packet; the global operator new below counts them).
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "fuzz/data_channel_keys.hpp"
#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/model/packet.hpp"

namespace {
std::atomic<long long> allocations{0};

// The heap under a counter: every operator new is counted (the array forms
// end in these).
[[gnu::noinline]] void* Take(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void Give(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) { return Take(n); }
void operator delete(void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }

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

// The floor of the CBC write path, each with one reused context: AES-256-CBC
// encryption of a padded 1400-byte payload (1408 bytes; each block waits for
// the one before it) and HMAC-SHA1 over the IV and that ciphertext. A CBC
// write can be no faster than the two together.
void BM_RawEVPEncryptAES256CBC(benchmark::State& state) {
  Bytes in(kPayload + 8, 7), out(kPayload + 8);
  uint8_t key[32] = {1}, iv[16] = {2};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  for (auto _ : state) {
    int n = 0;
    iv[0]++;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), int(in.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_RawEVPEncryptAES256CBC);

void BM_RawEVPHMACSHA1(benchmark::State& state) {
  Bytes in(16 + kPayload + 8, 7);
  uint8_t key[20] = {1}, mac[20];
  char digest[] = "SHA1";
  EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac);
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  EVP_MAC_init(ctx, key, sizeof key, params);
  for (auto _ : state) {
    size_t n = 0;
    EVP_MAC_init(ctx, nullptr, 0, nullptr);
    EVP_MAC_update(ctx, in.data(), in.size());
    EVP_MAC_final(ctx, mac, &n, sizeof mac);
    benchmark::DoNotOptimize(mac);
  }
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(hmac);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_RawEVPHMACSHA1);

void WritePacket(benchmark::State& state, const char* cipher, const char* auth) {
  Pair pair(cipher, auth);
  if (!pair.client || !pair.peer) {
    state.SkipWithError("the data channels did not take the known keys");
    return;
  }
  const Bytes payload = Payload();
  Bytes wire;
  long long before = 0;
  bool first = true;
  for (auto _ : state) {
    if (auto st = pair.client->writePacketTo(payload, wire); !st) {
      state.SkipWithError(st.error().Text().c_str());
      break;
    }
    // The first packet grows the buffer; the count starts after it.
    if (first) {
      before = allocations.load();
      first = false;
    }
    benchmark::DoNotOptimize(wire.data());
  }
  const long long n = allocations.load() - before;
  state.counters["allocs_per_packet"] = state.iterations() > 1 ? double(n) / double(state.iterations() - 1) : 0;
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
