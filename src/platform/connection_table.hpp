#pragma once
// Which connections an HTTP server keeps: caps on connections overall and per client address.
// Plain state: no socket, no clock.
//
// A connection is first Reading (its request has not all come), then Answering, and once its
// answer is written Closing (waiting for the client to end the connection), which counts as
// Reading for what follows. A new
// connection over a cap pushes out a connection that is still Reading: the oldest of its own
// address when that address is at its cap; else, when all addresses together are at theirs, the
// oldest of the address that holds the most (of all, when they hold as many). So a client that
// opens connections and sends nothing (a port scanner, a health check) only ever pushes out its
// own, or those of other such clients, and a client that sends its request at once is served.
// Only when every connection in the way is being answered is the new one refused.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace platform {

struct ConnectionCaps {
  std::size_t total = 64;       // connections at once, all addresses together
  std::size_t perAddress = 8;   // connections at once from one client address
};

class ConnectionTable {
 public:
  using Id = std::uint64_t;

  explicit ConnectionTable(ConnectionCaps caps) : caps_(caps) {}

  struct Admission {
    bool admitted = false;
    std::optional<Id> evicted;  // the connection to close to make room, when one had to go
  };

  // A new connection from `address`: whether it is kept, and which one it pushes out. The ids
  // are given in the order the connections were accepted (a larger id is a newer connection).
  Admission Admit(Id id, const std::string& address);
  // The connection's request has all come: it is no longer pushed out.
  void Answering(Id id);
  // Its answer is written: it may be pushed out again (while it waits for the client to close).
  void Answered(Id id);
  // The connection has ended (or was pushed out). Unknown ids change nothing.
  void Remove(Id id);

  std::size_t Size() const { return connections_.size(); }
  std::size_t FromAddress(const std::string& address) const;

 private:
  struct Entry {
    std::string address;
    bool answering = false;
  };
  // The oldest Reading connection, of `address` only when given.
  std::optional<Id> OldestReading(const std::string* address) const;
  // The oldest Reading connection of the address with the most connections that has one.
  std::optional<Id> OldestReadingOfTheBusiest() const;

  ConnectionCaps caps_;
  std::map<Id, Entry> connections_;  // by id: oldest first
  std::map<std::string, std::size_t> perAddress_;
};

}  // namespace platform
