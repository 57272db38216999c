/*
 * Checks that tests run isolated from the host, and offers small IPv4 helpers for the servers they
 * start. Isolation is judged by comparing this process's namespace, as /proc shows it, with those
 * of its ancestors: one that differs proves that a new namespace was made on the way down. The
 * network check goes on to look at the interfaces and at loopback's state, while the mount check
 * stops at the comparison. Errors about the surroundings carry the command line that sets them up.
 */
#include "support/netns.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace testsupport {
namespace {

constexpr const char* kHowToRun =
    "run the integration and end-to-end tests as root inside a private namespace: "
    "unshare --net --mount -- bash -c 'ip link set lo up && <test binary>'";

// The parent of `pid`, from /proc/<pid>/stat; 0 when unknown.
pid_t ParentOf(pid_t pid) {
  // The second field is the program's name in parentheses and may itself hold blanks or
  // parentheses, so parsing starts after the last ")". For "42 (a) b) S 7 ..." the rest is " S 7
  // ...", which gives state S and parent 7. A process that is gone yields an empty text and so 0.
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close_paren + 1));
  std::string state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Ok when some ancestor of this process (up to PID 1, as far as /proc lets us look) lives in
// another namespace of this kind, that is when this process runs in one made below it (unshare).
base::Status NamespaceOfItsOwn(const char* kind) {
  // stat follows the link to the namespace itself; device and inode number together identify it,
  // so both are compared below.
  struct stat mine{};
  if (stat(fmt::format("/proc/self/ns/{}", kind).c_str(), &mine) != 0)
    return base::Error::New(fmt::format("cannot read this process's {} namespace: {}", kind, std::strerror(errno)));
  // Starts at the parent and ends after PID 1 or at an unknown parent. Example: the test and its
  // parent bash share a namespace made by unshare, the login shell above them has another; the
  // first step finds no difference, the second returns Ok.
  for (pid_t pid = ParentOf(getpid()); pid > 0; pid = pid == 1 ? 0 : ParentOf(pid)) {
    struct stat theirs{};
    if (stat(fmt::format("/proc/{}/ns/{}", pid, kind).c_str(), &theirs) != 0) continue;  // not ours to see
    if (theirs.st_ino != mine.st_ino || theirs.st_dev != mine.st_dev) return base::Ok();
  }
  return base::Error::New(fmt::format("this process shares its {} namespace with all its ancestors; {}", kind, kHowToRun));
}

}  // namespace

base::Status RequirePrivateNetworkNamespace() {
  if (auto s = NamespaceOfItsOwn("net"); !s) return s;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) return base::Error::New(fmt::format("if_nameindex: {}", std::strerror(errno)));
  std::string unexpected;
  bool lo_seen = false;
  // The array ends with an entry whose index is 0. Names are copied into strings, so the error
  // text below stays valid after the array is freed.
  for (struct if_nameindex* i = names; i->if_index != 0; ++i) {
    std::string name = i->if_name;
    if (name == "lo") {
      lo_seen = true;
    } else if (!name.starts_with("tun")) {
      unexpected += (unexpected.empty() ? "" : ", ") + name;
    }
  }
  if_freenameindex(names);
  if (!unexpected.empty())
    return base::Error::New(fmt::format("the network namespace has interfaces other than lo: {}; {}", unexpected, kHowToRun));
  if (!lo_seen) return base::Error::New(fmt::format("the network namespace has no lo; {}", kHowToRun));
  // The socket carries no traffic; the ioctl just needs a descriptor to ask for an interface's
  // flags.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(fmt::format("socket: {}", std::strerror(errno)));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  int rc = ioctl(fd, SIOCGIFFLAGS, &req);
  close(fd);
  if (rc != 0 || (req.ifr_flags & IFF_UP) == 0)
    return base::Error::New(fmt::format("lo is down in this network namespace; {}", kHowToRun));
  return base::Ok();
}

base::Status RequirePrivateMountNamespace() { return NamespaceOfItsOwn("mnt"); }

// inet_pton takes dotted numbers and resolves no names, so "localhost" is an error here. Port 0 is
// allowed, which FreePort relies on.
base::Result<sockaddr_in> IPv4Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1)
    return base::Error::New(fmt::format("not an IPv4 address: {}", host));
  return addr;
}

base::Result<uint16_t> FreePort(const std::string& proto, const std::string& host) {
  // Anything other than "tcp" is treated as UDP; callers check the name themselves.
  int type = proto == "tcp" ? SOCK_STREAM : SOCK_DGRAM;
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error::New(fmt::format("socket: {}", std::strerror(errno)));
  auto address = IPv4Address(host, 0);
  if (!address) {
    close(fd);
    return address.error();
  }
  sockaddr_in addr = *address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    close(fd);
    return base::Error::New(fmt::format("bind {}: {}", host, std::strerror(e)));
  }
  // bind was given port 0, so the kernel's choice has to be read back from the socket, in network
  // byte order.
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace testsupport
