#pragma once
// An in-memory Conn: reads are served from a script (errors first, then chunks,
// then EOF, a given error, or a wait until Close), writes are recorded one per
// call.
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/networkio/conn.hpp"

namespace enginetest {

class FakeConn : public ovcore::networkio::Conn {
 public:
  explicit FakeConn(std::string network) : network_(std::move(network)) {}

  std::deque<base::Error> readErrors;          // served first, one per Read
  std::deque<std::vector<uint8_t>> reads;      // then these, one per Read (split to the buffer)
  std::optional<base::Error> readEnd;          // after the script: this error, else EOF
  bool blockAtEnd = false;                     // after the script: wait until Close instead, as a socket does
  std::optional<base::Error> writeError;       // every Write fails with it when set
  std::vector<std::vector<uint8_t>> writes;    // one entry per Write call
  int closes = 0;

  // The error of a read or write that our own Close ended.
  static base::Error ClosedError() {
    return base::Error::Wrapping("read udp 127.0.0.1:1->127.0.0.1:2: Operation canceled",
                                 {ovcore::networkio::ErrNetClosed});
  }

  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf) override {
    if (!readErrors.empty()) {
      auto err = readErrors.front();
      readErrors.pop_front();
      co_return err;
    }
    if (reads.empty()) {
      if (blockAtEnd && closes == 0) {
        blocker_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
        auto blocker = blocker_;
        co_await blocker->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      }
      if (blockAtEnd) co_return ClosedError();
      co_return readEnd ? *readEnd : ovcore::networkio::ErrEOF;
    }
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
    if (blocker_) blocker_->cancel();
    return base::Ok();
  }
  ovcore::networkio::Addr LocalAddr() const override { return {network_, "127.0.0.1:1"}; }
  ovcore::networkio::Addr RemoteAddr() const override { return {network_, "127.0.0.1:2"}; }
  base::Status SetReadDeadline(TimePoint) override { return base::Ok(); }
  base::Status SetWriteDeadline(TimePoint) override { return base::Ok(); }

 private:
  std::string network_;
  std::shared_ptr<asio::steady_timer> blocker_;
};

}  // namespace enginetest
