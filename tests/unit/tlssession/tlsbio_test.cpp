/*
 * Checks the stream adapter that turns a pair of chunk channels into byte reads and writes. Each
 * test runs its coroutines on one io_context in the test's own thread, so results can go into
 * plain local variables and be checked once the context has returned. The tests feed or drain the
 * far end of a channel directly, with no TLS involved. They cover how chunks map to reads and
 * writes, and how a close of the adapter differs from a close of the channel below it.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "harness.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

using namespace ovcore;
using namespace tlstest;

namespace {
// Makes co_await return the error code beside the value, where plain use_awaitable would throw.
constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

TEST(TLSBio, ChunkReadThroughSmallBufferInPieces) {
  controlPipe p;
  std::vector<size_t> got;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        // The channel is buffered, so this send completes with no reader and the same coroutine
        // can go on to read.
        co_await p.toClient.async_send(asio::error_code{}, std::vector<uint8_t>(300, 7), tuple);
        std::vector<uint8_t> buf(100);
        for (int i = 0; i < 3; i++) {
          auto n = co_await p.clientBio->Read(buf);
          EXPECT_TRUE(n);
          if (n) got.push_back(*n);
        }
      },
      asio::detached);
  p.io.run();
  EXPECT_EQ(got, (std::vector<size_t>{100, 100, 100}));
  // The log line belongs to a read, not to a chunk: one chunk of 300 bytes gives three lines of
  // 100.
  EXPECT_EQ(p.logger->messages("debug"), (std::vector<std::string>(3, "[tlsbio] received 100 bytes")));
}

TEST(TLSBio, WriteIsOneChunkOfACopy) {
  controlPipe p;
  std::optional<std::vector<uint8_t>> chunk;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> data{1, 2, 3, 4, 5};
        auto n = co_await p.clientBio->Write(data);
        // A failed write counts as 0 here and so fails the check as well.
        EXPECT_EQ(n.value_or(0), 5u);
        data.assign(5, 0);  // the chunk handed down is not the caller's buffer
        auto [ec, c] = co_await p.toServer.async_receive(tuple);
        EXPECT_FALSE(ec);
        chunk = c;
      },
      asio::detached);
  p.io.run();
  EXPECT_EQ(chunk, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(p.logger->has("debug", "[tlsbio] requested to write 5 bytes"));
}

TEST(TLSBio, CloseWakesEveryWaiterAndKeepsBufferedBytes) {
  asio::io_context io;
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  // Capacity 0: a write waits for a reader that never comes.
  chunkChannel down(io, 0), up(io, 0);
  auto bio = std::make_shared<tlsBio>(&down, &up, logger, io.get_executor());
  std::vector<base::Error> errors;
  // Both kinds of call return a size, so one recorder serves reads and writes; a success is a test
  // failure.
  auto record = [&](base::Result<size_t> r) {
    EXPECT_FALSE(r);
    if (!r) errors.push_back(r.error());
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10);
    record(co_await bio->Read(buf));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> data{1};
    record(co_await bio->Write(data));
  }, asio::detached);
  // poll() returns when nothing is ready to run, leaving both coroutines suspended; run() would
  // block on them.
  io.poll();
  EXPECT_TRUE(errors.empty());  // both are waiting
  EXPECT_TRUE(bio->Close());
  EXPECT_TRUE(bio->Close());  // a second close does nothing
  io.poll();
  ASSERT_EQ(errors.size(), 2u);
  for (const auto& e : errors) EXPECT_TRUE(base::Is(e, ErrClosedConn));
  EXPECT_EQ(errors[0].Text(), "use of closed network connection");

  // Later reads and writes fail the same way; the channels are untouched.
  errors.clear();
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10);
    record(co_await bio->Read(buf));
    record(co_await bio->Write(buf));
  }, asio::detached);
  // A context that has run out of work is stopped, and run() would return at once without starting
  // the new coroutine.
  io.restart();  // the poll above ran out of work
  io.run();
  EXPECT_EQ(errors.size(), 2u);
  // Closing the adapter leaves its channels open; they are closed by whoever owns them.
  EXPECT_TRUE(up.is_open());
  EXPECT_TRUE(down.is_open());
}

TEST(TLSBio, BufferedBytesStayReadableAfterClose) {
  controlPipe p;
  std::vector<std::string> results;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        // Of these 8 bytes the first read takes 5. The other 3 are held in the adapter when it
        // closes, and the next read still returns them; only the read after that fails.
        co_await p.toClient.async_send(asio::error_code{}, std::vector<uint8_t>(8, 1), tuple);
        std::vector<uint8_t> buf(5);
        auto a = co_await p.clientBio->Read(buf);
        (void)p.clientBio->Close();
        auto b = co_await p.clientBio->Read(buf);
        auto c = co_await p.clientBio->Read(buf);
        for (auto* r : {&a, &b, &c}) results.push_back(*r ? std::to_string(**r) : r->error().Text());
      },
      asio::detached);
  p.io.run();
  EXPECT_EQ(results, (std::vector<std::string>{"5", "3", "use of closed network connection"}));
}

TEST(TLSBio, EmptyChunkLeadsToAnotherWait) {
  controlPipe p;
  std::optional<size_t> n;
  asio::co_spawn(
      p.io,
      [&]() -> asio::awaitable<void> {
        std::vector<uint8_t> empty, some{9, 9};
        co_await p.toClient.async_send(asio::error_code{}, std::move(empty), tuple);
        co_await p.toClient.async_send(asio::error_code{}, std::move(some), tuple);
        std::vector<uint8_t> buf(10);
        // A read does not return 0 for the empty chunk: it goes on to the next one and returns its
        // 2 bytes.
        auto r = co_await p.clientBio->Read(buf);
        if (r) n = *r;
      },
      asio::detached);
  p.io.run();
  EXPECT_EQ(n, 2u);
}

TEST(TLSBio, ClosedChannelEndsWaitWithShutdown) {
  controlPipe p;
  std::optional<base::Error> err;
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(10);
    auto r = co_await p.clientBio->Read(buf);
    if (!r) err = r.error();
  }, asio::detached);
  // Lets the read begin to wait first, so that the close below has to wake it.
  p.io.poll();
  p.toClient.close();
  p.io.run();
  ASSERT_TRUE(err);
  // A closed channel is told apart from a closed adapter, which gives ErrClosedConn.
  EXPECT_TRUE(base::Is(*err, workers::ErrShutdown));
}

TEST(TLSBio, Addresses) {
  controlPipe p;
  EXPECT_EQ(p.clientBio->LocalAddr().String(), "tlsBioAddr");
  EXPECT_EQ(p.clientBio->RemoteAddr().Network(), "tlsBioAddr");
}
