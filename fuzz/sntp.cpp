// Fuzz target: the SNTP answer. Input: t1 (8 bytes, nanoseconds since 1970),
// the wait until the answer came (4 bytes, microseconds), a flag byte, then
// the answer. ClockOffsetFromAnswer must reject exactly what fails the first
// documented check (short, mode, kiss of death, unsynchronised, stratum,
// origin, transmit time) and otherwise return ((t2 - t1) + (t3 - t4)) / 2,
// computed here in 128-bit arithmetic from the 32.32 fixed-point stamps.
// Then an answer built from a known true offset (the flag and input chosen)
// must give that offset back within the stamps' rounding, across eras.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "checker/probes/clock_check.hpp"
#include "checker/report/report_model.hpp"
#include "oracle.hpp"

using namespace checker;
using namespace std::chrono;

namespace {

using fuzzoracle::check;

uint64_t Read64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}
void Write64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = uint8_t(v >> (56 - 8 * i));
}

// Floor of a / 2^32 for a signed 128-bit a.
__int128 FloorShift32(__int128 a) {
  const __int128 d = __int128(1) << 32;
  __int128 q = a / d;
  if (a % d != 0 && a < 0) q--;
  return q;
}

// a - b of two NTP stamps (modulo 2^64, read as signed) in nanoseconds, floored.
__int128 DiffNanos(uint64_t a, uint64_t b) {
  const int64_t d = int64_t(a - b);
  return FloorShift32(__int128(d) * 1000000000);
}

// Nanoseconds since 1900 of a time, as an NTP stamp (seconds modulo 2^32).
uint64_t Stamp(system_clock::time_point t) {
  const __int128 ns = __int128(duration_cast<nanoseconds>(t.time_since_epoch()).count()) +
                      __int128(2208988800LL) * 1000000000;
  __int128 sec = ns / 1000000000, rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    sec--;
  }
  const uint64_t fraction = uint64_t((rest << 32) / 1000000000);
  return (uint64_t(sec) & 0xffffffffULL) << 32 | fraction;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 13) return 0;
  // t1 between about 1827 and 2112, the answer up to 71 minutes later.
  const int64_t t1ns = int64_t(Read64(data) % 9'000'000'000'000'000'000ULL) - 4'500'000'000'000'000'000LL;
  const system_clock::time_point t1{nanoseconds(t1ns)};
  const uint32_t waitMicros = uint32_t(data[8]) << 24 | uint32_t(data[9]) << 16 | uint32_t(data[10]) << 8 | data[11];
  const system_clock::time_point t4 = t1 + microseconds(waitMicros);
  const uint8_t flags = data[12];
  const std::span<const uint8_t> answer(data + 13, size - 13);

  check(ToNTPTime(t1) == Stamp(t1));
  const uint64_t sent = (flags & 1) && answer.size() >= 32 ? Read64(answer.data() + 24) : ToNTPTime(t1);
  auto r = ClockOffsetFromAnswer(answer, sent, t1, t4);
  if (answer.size() < 48) {
    check(!r && r.error().Is(ErrNTPShortAnswer));
  } else if ((answer[0] & 7) != 4) {
    check(!r && r.error().Is(ErrNTPInvalidMode));
  } else if (answer[1] == 0) {
    check(!r && r.error().Is(ErrNTPKissOfDeath));
  } else if (answer[0] >> 6 == 3) {
    check(!r && r.error() == ErrNTPUnsynchronised);
  } else if (answer[1] > 15) {
    check(!r && r.error().Is(ErrNTPInvalidStratum));
  } else if (Read64(answer.data() + 24) != sent) {
    check(!r && r.error().Is(ErrNTPOriginMismatch));
  } else if (Read64(answer.data() + 40) == 0) {
    check(!r && r.error() == ErrNTPInvalidTransmitTime);
  } else {
    const uint64_t t2 = Read64(answer.data() + 32), t3 = Read64(answer.data() + 40);
    const __int128 want = (DiffNanos(t2, Stamp(t1)) + DiffNanos(t3, Stamp(t4))) / 2;
    check(r.has_value() && r->count() == want);
    check(ClockOutOfTolerance(*r) == (want < -300'000'000'000LL || want > 300'000'000'000LL));
    check(OffsetSeconds(*r) == int64_t(want / 1'000'000'000));
  }

  // A server whose clock is `offset` ahead, answering after half the wait.
  if (answer.size() >= 8) {
    const int64_t offset = int64_t(Read64(answer.data()) % 3'600'000'000'000'000'000ULL) - 1'800'000'000'000'000'000LL;
    const auto serverAt = t1 + microseconds(waitMicros / 2) + nanoseconds(offset);
    auto reply = BuildNTPRequest(0);
    reply[0] = (flags & 0x40) | 0x24;  // leap 0 or 1, version 4, server
    reply[1] = 1 + flags % 15;
    Write64(reply.data() + 24, ToNTPTime(t1));
    Write64(reply.data() + 32, ToNTPTime(serverAt));
    Write64(reply.data() + 40, ToNTPTime(serverAt));
    auto got = ClockOffsetFromAnswer(reply, ToNTPTime(t1), t1, t4);
    if (Read64(reply.data() + 40) == 0) {
      check(!got);
    } else {
      // The true offset is offset + (wait/2 - wait/2 rounding); each stamp is
      // floored to 1/2^32 s, so allow a few nanoseconds.
      const int64_t half = int64_t(waitMicros / 2) * 1000;
      const int64_t exact = offset + (half - (int64_t(waitMicros) * 1000 - half)) / 2;
      check(got.has_value() && std::llabs(got->count() - exact) <= 2);
    }
  }
  return 0;
}
