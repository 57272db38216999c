#pragma once
// TCP socket settings a probe needs beside Asio's.
#include <optional>

#include <asio/ip/tcp.hpp>

namespace platform {

// Sets the largest segment the connection may use (TCP_MAXSEG) on an open,
// not yet connected socket, so that the SYN announces it and the peer sends no
// larger segment. False where the system cannot set it (Windows only reads it).
bool SetMaxSegmentSize(asio::ip::tcp::socket& socket, int bytes);

// The largest segment a connected socket's connection uses now (TCP_MAXSEG);
// nothing where the system does not tell it.
std::optional<int> MaxSegmentSize(asio::ip::tcp::socket& socket);

}  // namespace platform
