/*
 * Turns two chunk channels into a byte stream whose waits can be cut short. Read and Write race
 * their channel operation against a wait on hangup_, and Close sets closed_ before cancelling that
 * timer so a woken coroutine can tell a close from a channel shutdown. Received chunks land in
 * readBuffer_, and readOffset_ marks how far they have been consumed.
 */
#include "ovcore/internal/tlssession/tlsbio.hpp"

#include <algorithm>

#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/tlssession/errors.hpp"

namespace ovcore::tlssession {

tlsBio::tlsBio(chunkChannel* down, chunkChannel* up, std::shared_ptr<model::Logger> logger,
               const asio::any_io_executor& executor)
    : directionDown_(down), directionUp_(up), hangup_(executor), logger_(std::move(logger)) {
  hangup_.expires_at(asio::steady_timer::time_point::max());
}

asio::awaitable<base::Result<size_t>> tlsBio::Read(std::span<uint8_t> buf) {
  for (;;) {
    // A chunk larger than buf is handed out over several calls: 10 buffered bytes and a 4-byte buf
    // give reads of 4, 4 and 2.
    if (readOffset_ < readBuffer_.size()) {
      const size_t n = std::min(buf.size(), readBuffer_.size() - readOffset_);
      std::copy_n(readBuffer_.begin() + static_cast<std::ptrdiff_t>(readOffset_), n, buf.begin());
      readOffset_ += n;
      logger_->Debugf("[tlsbio] received {} bytes", n);
      co_return n;
    }
    readBuffer_.clear();
    readOffset_ = 0;
    if (closed_) co_return ErrClosedConn;
    auto [order, recvEc, chunk, hangupEc] =
        co_await asio::experimental::make_parallel_group(
            directionUp_->async_receive(asio::experimental::deferred),
            hangup_.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)hangupEc;
    // A chunk that arrived together with the hang-up is kept: buffered bytes
    // stay readable after Close.
    if (!recvEc) readBuffer_ = std::move(chunk);
    // closed_ is tested first because the hang-up also cancels the pending receive, which sets
    // recvEc. An empty chunk passes both tests and the loop waits again.
    if (closed_) co_return ErrClosedConn;
    if (recvEc) co_return workers::ErrShutdown;
  }
}

asio::awaitable<base::Result<size_t>> tlsBio::Write(std::span<const uint8_t> data) {
  logger_->Debugf("[tlsbio] requested to write {} bytes", data.size());
  if (closed_) co_return ErrClosedConn;
  std::vector<uint8_t> chunk(data.begin(), data.end());
  auto [order, sendEc, hangupEc] =
      co_await asio::experimental::make_parallel_group(
          directionDown_->async_send(asio::error_code{}, std::move(chunk), asio::experimental::deferred),
          hangup_.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)hangupEc;
  // A chunk the channel accepted counts as written even if Close ran meanwhile.
  if (!sendEc) co_return data.size();
  if (closed_) co_return ErrClosedConn;
  co_return workers::ErrShutdown;
}

base::Status tlsBio::Close() {
  if (closed_) return base::Ok();
  closed_ = true;
  hangup_.cancel();
  return base::Ok();
}

}  // namespace ovcore::tlssession
