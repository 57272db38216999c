#pragma once
// Preconditions of the tests that talk to real peers: they run as root inside a private network
// namespace (and, for the end-to-end environment, a private mount namespace) with loopback up,
// as `unshare --net --mount -- bash -c 'ip link set lo up && ...'` provides.
#include <netinet/in.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace testsupport {

// Ok when this process is in a network namespace made below one of its ancestors, whose only
// interfaces are lo (up) and tun devices made by the tests. Otherwise an error that says how to
// run the tests.
base::Status RequirePrivateNetworkNamespace();

// Ok when this process is in a mount namespace made below one of its ancestors, so that bind mounts
// over /etc files stay private to it.
base::Status RequirePrivateMountNamespace();

// A port on `host` that is free for `proto` ("udp" or "tcp") right now: the kernel's choice for
// a socket bound to port 0, released again. Meant for private namespaces, where nothing else
// races for it.
base::Result<uint16_t> FreePort(const std::string& proto, const std::string& host = "127.0.0.1");

// The socket address of an IPv4 `host` ("127.0.0.1") and `port`; an error for anything else.
base::Result<sockaddr_in> IPv4Address(const std::string& host, uint16_t port);

}  // namespace testsupport
