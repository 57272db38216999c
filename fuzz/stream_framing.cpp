// Fuzz target: the TCP length framing. The first input byte picks how the
// in-memory stream is cut into reads and how it ends; the rest is the byte
// stream. streamConn must return exactly the frames that an independent parser
// finds, then "EOF" when the stream ended between frames, "unexpected EOF"
// when it ended inside one, or the connection's own error unchanged. Writing
// the frames back must give the bytes they were read from, one write per frame.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "ovcore/internal/networkio/conn.hpp"
#include "ovcore/internal/networkio/stream.hpp"
#include "oracle.hpp"

using namespace ovcore::networkio;
using Bytes = std::vector<uint8_t>;

namespace {

using fuzzoracle::check;

const base::Error ErrReset = base::Error::New("read tcp 127.0.0.1:1->127.0.0.1:2: connection reset by peer");

// Serves `data` in reads of the sizes `next` gives (at least one byte each),
// then EOF or `end`; records every write.
class ChunkedConn final : public Conn {
 public:
  ChunkedConn(std::span<const uint8_t> data, uint8_t seed, std::optional<base::Error> end)
      : data_(data), state_(seed | 0x100u), end_(std::move(end)) {}

  std::vector<Bytes> writes;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) co_return end_ ? *end_ : ErrEOF;
    size_t n = std::min({buf.size(), data_.size() - pos_, nextChunk()});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  base::Status Close() override { return base::Ok(); }
  Addr LocalAddr() const override { return {"tcp", "127.0.0.1:1"}; }
  Addr RemoteAddr() const override { return {"tcp", "127.0.0.1:2"}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  // Read sizes from a small generator: mostly tiny, sometimes large.
  size_t nextChunk() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    switch (state_ & 3) {
      case 0: return 1;
      case 1: return 1 + (state_ >> 8) % 3;
      case 2: return 1 + (state_ >> 8) % 64;
      default: return SIZE_MAX;
    }
  }

  std::span<const uint8_t> data_;
  size_t pos_ = 0;
  uint32_t state_;
  std::optional<base::Error> end_;
};

struct Reference {
  std::vector<Bytes> frames;
  size_t consumed = 0;        // bytes of whole frames
  bool endsInFrame = false;   // bytes left after the last whole frame
};

Reference Parse(std::span<const uint8_t> s) {
  Reference r;
  size_t pos = 0;
  while (pos < s.size()) {
    if (s.size() - pos < 2) break;
    size_t n = (size_t{s[pos]} << 8) | s[pos + 1];
    if (s.size() - pos - 2 < n) break;
    r.frames.emplace_back(s.begin() + pos + 2, s.begin() + pos + 2 + n);
    pos += 2 + n;
  }
  r.consumed = pos;
  r.endsInFrame = pos < s.size();
  return r;
}

template <class T>
T Run(asio::awaitable<T> a) {
  static asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out = co_await std::move(a); }, asio::detached);
  io.restart();
  io.run();
  check(out.has_value());
  return std::move(*out);
}

asio::awaitable<std::pair<std::vector<Bytes>, base::Error>> ReadAll(streamConn& conn) {
  std::vector<Bytes> frames;
  for (;;) {
    auto p = co_await conn.ReadRawPacket();
    if (!p) co_return std::make_pair(std::move(frames), p.error());
    frames.push_back(std::move(*p));
  }
}

asio::awaitable<std::vector<base::Status>> WriteAll(streamConn& conn, std::vector<Bytes> frames) {
  std::vector<base::Status> results;
  for (auto& f : frames) results.push_back(co_await conn.WriteRawPacket(std::move(f)));
  co_return results;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  const std::span<const uint8_t> stream(data + 1, size - 1);
  // Bit 7: the stream ends with a connection error instead of a clean end.
  std::optional<base::Error> end;
  if (mode & 0x80) end = ErrReset;

  auto conn = std::make_shared<ChunkedConn>(stream, mode, end);
  streamConn framing(conn);
  auto [frames, err] = Run(ReadAll(framing));

  const Reference want = Parse(stream);
  check(frames == want.frames);
  if (end) {
    check(err == *end);  // the connection's error, unchanged
  } else if (want.endsInFrame) {
    check(err == ErrUnexpectedEOF);
  } else {
    check(err == ErrEOF);
  }

  // Writing the frames back: one write per frame, prefix and packet together,
  // and together they are the bytes the frames were read from.
  auto results = Run(WriteAll(framing, frames));
  check(results.size() == frames.size());
  for (const auto& r : results) check(r.has_value());
  check(conn->writes.size() == frames.size());
  Bytes written;
  for (size_t i = 0; i < frames.size(); ++i) {
    check(conn->writes[i].size() == frames[i].size() + 2);
    written.insert(written.end(), conn->writes[i].begin(), conn->writes[i].end());
  }
  check(written == Bytes(stream.begin(), stream.begin() + want.consumed));

  // Bit 6: one packet above the limit is refused without a write.
  if (mode & 0x40) {
    const size_t before = conn->writes.size();
    auto big = Run(WriteAll(framing, {Bytes(kMaxPacketSize + 1 + (mode & 1))}));
    check(big.size() == 1 && !big[0] && big[0].error() == ErrPacketTooLarge);
    check(conn->writes.size() == before);
  }
  return 0;
}
