#pragma once
// Hand-overs between workers, with errors as values.
//
// Every hand-over ends when shutdown starts, because shutdown closes the
// channels: a pending send or receive then completes with channel_closed.
#include <optional>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/channel_error.hpp>
#include <asio/use_awaitable.hpp>

#include "ovcore/internal/workers/workers.hpp"

namespace ovcore::workers {

// The element type of a channel of values.
template <class Ch>
struct ChannelValue;
template <class Ex, class Tr, class T>
struct ChannelValue<asio::experimental::basic_channel<Ex, Tr, void(asio::error_code, T)>> {
  using type = T;
};

// Hands `value` to the channel's receiver. Returns false when the channel was
// closed (shutdown) or the send was cancelled; the value is then dropped.
template <class Ch, class T = typename ChannelValue<Ch>::type>
asio::awaitable<bool> Send(Ch& ch, T value) {
  auto [ec] = co_await ch.async_send(asio::error_code{}, std::move(value),
                                     asio::experimental::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Takes the next value from the channel. Returns nullopt when the channel was
// closed (shutdown) or the receive was cancelled.
template <class Ch, class T = typename ChannelValue<Ch>::type>
asio::awaitable<std::optional<T>> Receive(Ch& ch) {
  auto [ec, value] = co_await ch.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::optional<T>(std::move(value));
}

// True for the error of an operation that lost a race in a parallel group
// (a cancelled timer wait or channel operation): such a result carries nothing.
inline bool IsCancelled(const asio::error_code& ec) {
  return ec == asio::error::operation_aborted || ec == asio::experimental::error::channel_cancelled;
}

}  // namespace ovcore::workers
