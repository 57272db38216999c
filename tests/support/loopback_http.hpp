#pragma once
// Plain HTTP exchanges with a server on 127.0.0.1, byte for byte as a client
// sends them (requests that are malformed on purpose included): for the tests
// and benchmarks of the exporter and its HTTP server.
#include <chrono>
#include <string>

namespace testsupport {

// A connected TCP socket to 127.0.0.1:port, or -1 when nobody accepts.
int ConnectLoopback(int port);

// The same from a source address of the loopback range ("127.0.0.2", ...): many clients of
// their own address on one machine. -1 when the connection is not made within `bound`.
int ConnectLoopbackFrom(int port, const std::string& source, std::chrono::milliseconds bound);

// Sends what the peer takes of `bytes` (it may close the connection half way).
void SendAll(int fd, const std::string& bytes);

struct HttpAnswer {
  std::string bytes;
  bool closed = false;  // the peer ended the connection (end of stream or reset) within the bound
};

// Reads until the peer ends the connection, or `bound` passed.
HttpAnswer ReadToEnd(int fd, std::chrono::seconds bound = std::chrono::seconds(30));

// One exchange on a connection of its own: `request` sent, the answer read to its end;
// nothing when nobody accepts.
HttpAnswer Exchange(int port, const std::string& request);

// GET `path`: the whole answer, or "" when nobody answered.
std::string Get(int port, const std::string& path);

}  // namespace testsupport
