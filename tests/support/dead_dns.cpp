#include "support/dead_dns.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include "support/temp_dir.hpp"

namespace testsupport {
namespace {

// Reads errno, so it must be called before anything else can change it.
base::Error SysError(const std::string& what) {
  return base::Error::New(fmt::format("{}: {}", what, std::strerror(errno)));
}

base::Status BringLoopbackUp() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  if (rc == 0) {
    req.ifr_flags |= IFF_UP;
    rc = ioctl(fd, SIOCSIFFLAGS, &req);
  }
  // close may overwrite errno, so the value from ioctl is kept for SysError.
  int e = errno;
  close(fd);
  errno = e;
  return rc == 0 ? base::Ok() : base::Status(SysError("bring lo up"));
}

base::Status BindOver(const std::filesystem::path& source, const char* target) {
  if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
    return SysError(fmt::format("bind-mount {} over {}", source.string(), target));
  return base::Ok();
}

// Returns the socket that takes the queries.
base::Result<int> Enter() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return SysError("unshare (net, mount)");
  // Mounts made from here on stay in this namespace.
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return SysError("make / private");
  if (auto s = BringLoopbackUp(); !s) return s.error();

  {
    // The mounts keep the files; the folder goes when this block ends.
    TempDir dir("reachmark-deaddns-");
    const auto write = [&](const char* name, const char* text) {
      std::ofstream(dir.Path() / name) << text;
      return dir.Path() / name;
    };
    // One attempt of 30 s: an unanswered lookup hangs that long.
    auto resolv = write("resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n");
    auto nsswitch = write("nsswitch.conf", "hosts: files dns\n");
    auto hosts = write("hosts", "127.0.0.1 localhost\n");
    if (auto s = BindOver(resolv, "/etc/resolv.conf"); !s) return s.error();
    if (auto s = BindOver(nsswitch, "/etc/nsswitch.conf"); !s) return s.error();
    if (auto s = BindOver(hosts, "/etc/hosts"); !s) return s.error();
  }

  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(53);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    auto err = SysError("bind 127.0.0.1:53");
    close(fd);
    return err;
  }
  return fd;
}

}  // namespace

base::Result<DeadDns*> DeadDns::Get() {
  // Made once and kept until the process ends: abandoned lookups still send to it.
  static std::once_flag once;
  static base::Result<DeadDns*> server = base::Error::New("not entered");
  std::call_once(once, [] {
    auto fd = Enter();
    if (fd) {
      server = new DeadDns(*fd);
    } else {
      server = fd.error();
    }
  });
  return server;
}

// The socket is non-blocking, so recv fails once the queue is empty and ends the loop. Three
// waiting queries give 3, and an immediate second call gives 0.
int DeadDns::TakeQueries() {
  int n = 0;
  char buf[2048];
  while (recv(fd_, buf, sizeof buf, 0) >= 0) n++;
  return n;
}

DeadDns::~DeadDns() { close(fd_); }

}  // namespace testsupport
