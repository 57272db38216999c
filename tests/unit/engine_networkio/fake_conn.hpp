#pragma once
// An in-memory Conn: reads are served from a script of chunks (then EOF or a
// given error), writes are recorded one per call.
#include <deque>
#include <optional>
#include <vector>

#include "ovcore/internal/networkio/conn.hpp"

namespace enginetest {

class FakeConn : public ovcore::networkio::Conn {
 public:
  explicit FakeConn(std::string network) : network_(std::move(network)) {}

  std::deque<std::vector<uint8_t>> reads;      // served in order, one per Read (split to the buffer)
  std::optional<base::Error> readEnd;          // after the script: this error, else EOF
  std::optional<base::Error> writeError;       // every Write fails with it when set
  std::vector<std::vector<uint8_t>> writes;    // one entry per Write call
  int closes = 0;

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (reads.empty()) co_return readEnd ? *readEnd : ovcore::networkio::ErrEOF;
    auto& front = reads.front();
    size_t n = std::min(buf.size(), front.size());
    std::copy_n(front.begin(), n, buf.begin());
    front.erase(front.begin(), front.begin() + n);
    if (front.empty()) reads.pop_front();
    co_return n;
  }
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data) override {
    if (writeError) co_return *writeError;
    writes.emplace_back(data.begin(), data.end());
    co_return data.size();
  }
  base::Status Close() override {
    closes++;
    return base::Ok();
  }
  ovcore::networkio::Addr LocalAddr() const override { return {network_, "127.0.0.1:1"}; }
  ovcore::networkio::Addr RemoteAddr() const override { return {network_, "127.0.0.1:2"}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  std::string network_;
};

}  // namespace enginetest
