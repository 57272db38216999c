#pragma once
// A name server that never answers, for tests that every lookup is bounded by its caller's time
// budget.
//
// The process moves into network and mount namespaces of its own, so that nothing it does is seen
// by other tests running beside it: loopback comes up, and private copies of /etc/resolv.conf
// (naming 127.0.0.1 as the only server, with a 30 s resolver time-out and one attempt, so that
// anything that waits for the resolver waits for half a minute), /etc/nsswitch.conf ("hosts: files
// dns") and /etc/hosts (localhost only) are bind-mounted over the system's. A UDP socket bound to
// 127.0.0.1:53 takes the queries and never answers.
//
// Lookups abandoned by the code under test go on in the background until the resolver gives up;
// they only ever talk to that socket, which lives until the process ends.
#include <memory>

#include "base/error.hpp"

namespace testsupport {

class DeadDns {
 public:
  // Enters the namespaces and binds the socket; done once per process, later calls return the
  // same server. Must first be called while the process has one thread only (unshare of the mount
  // namespace refuses otherwise), for instance at the start of a test. Needs root. Errors: the
  // failing system call with its reason.
  static base::Result<DeadDns*> Get();

  // The number of queries that arrived since the last call (they are read and dropped).
  int TakeQueries();

  ~DeadDns();
  DeadDns(const DeadDns&) = delete;
  DeadDns& operator=(const DeadDns&) = delete;

 private:
  explicit DeadDns(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace testsupport
