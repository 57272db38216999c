#pragma once
// Packets to one address and port dropped silently, as a firewall on the path that drops does, or
// refused to be sent at all, as this computer's own firewall does: an nftables table of its own in
// the test's private network namespace, removed again with this object.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace testsupport {

class DropRules {
 public:
  enum class Where {
    Path,          // as they arrive (the input hook): the sender sees silence
    ThisComputer,  // as they leave (the output hook): the sender's socket reports the refusal (EPERM)
  };
  // A table with a chain that drops every packet of `proto` ("tcp" or "udp") to `address` (IPv4
  // or IPv6) and `port`; more with Add. Errors: nft missing or failing (with its output); refuses
  // to run outside a private network namespace.
  static base::Result<std::unique_ptr<DropRules>> Install(const std::string& proto, const std::string& address,
                                                          uint16_t port, Where where = Where::Path);
  base::Status Add(const std::string& proto, const std::string& address, uint16_t port);
  // Removes the table.
  ~DropRules();
  DropRules(const DropRules&) = delete;
  DropRules& operator=(const DropRules&) = delete;

 private:
  explicit DropRules(std::string table) : table_(std::move(table)) {}
  std::string table_;
};

// True when the nft command can be run here.
bool NftAvailable();

}  // namespace testsupport
