#pragma once
// tlsBio: the in-memory connection under the TLS client. A write hands its bytes
// down to the control channel as one chunk (one chunk = one P_CONTROL_V1); reads
// are served from the chunks the control channel hands up. Close wakes every
// waiting read and write; bytes already buffered stay readable.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "base/error.hpp"
#include "ovcore/internal/model/logger.hpp"
#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::tlssession {

using chunkChannel = workers::Channel<std::vector<uint8_t>>;

// The address of both ends of a tlsBio.
struct tlsBioAddr {
  std::string Network() const { return "tlsBioAddr"; }
  std::string String() const { return "tlsBioAddr"; }
};

class tlsBio {
 public:
  // `down` receives written chunks, `up` delivers chunks to read; neither is
  // owned, and both must outlive the tlsBio's pending operations.
  tlsBio(chunkChannel* down, chunkChannel* up, std::shared_ptr<model::Logger> logger,
         const asio::any_io_executor& executor);

  // Copies up to buf.size() buffered bytes into buf, waiting for the next chunk
  // when none is buffered. Logs "[tlsbio] received N bytes". Never returns 0
  // bytes without an error. Errors: ErrClosedConn after Close;
  // workers::ErrShutdown when the upward channel was closed.
  asio::awaitable<base::Result<size_t>> Read(std::span<uint8_t> buf);

  // Hands a copy of `data` down as one chunk and returns its length. Logs
  // "[tlsbio] requested to write N bytes". Errors as for Read.
  asio::awaitable<base::Result<size_t>> Write(std::span<const uint8_t> data);

  // Wakes every waiter; acts once, always succeeds. Keeps the buffered bytes
  // and leaves the channels alone.
  base::Status Close();
  bool Closed() const { return closed_; }

  tlsBioAddr LocalAddr() const { return {}; }
  tlsBioAddr RemoteAddr() const { return {}; }
  // A tlsBio has no deadlines: these do nothing and succeed.
  base::Status SetDeadline(std::chrono::steady_clock::time_point) { return base::Ok(); }
  base::Status SetReadDeadline(std::chrono::steady_clock::time_point) { return base::Ok(); }
  base::Status SetWriteDeadline(std::chrono::steady_clock::time_point) { return base::Ok(); }

 private:
  chunkChannel* directionDown_;
  chunkChannel* directionUp_;
  bool closed_ = false;      // the close-once guard
  asio::steady_timer hangup_;  // never expires; Close cancels it to wake every waiter
  std::shared_ptr<model::Logger> logger_;
  std::vector<uint8_t> readBuffer_;
  size_t readOffset_ = 0;
};

}  // namespace ovcore::tlssession
