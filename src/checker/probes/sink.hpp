#pragma once
// DNS sinks: the addresses that DNS filters answer with for the names they
// block. One rule for every probe and request, so that a sunk name is
// reported as blocked everywhere and never dialled.
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>

#include "base/error.hpp"

namespace checker {

// Whether `host` is an IP address written out (IPv4, or IPv6 with an optional
// zone): it needs no lookup, and it is never a sink, whatever it is.
bool IsIPLiteral(std::string_view host);

// Which addresses count as sinks. A filter answers a blocked name with
// 0.0.0.0 or :: (no host has them), or with a loopback address (127.0.0.0/8,
// ::1), which leads back to this computer. A test environment whose servers
// live on loopback names the prefixes where they do (`hosts`, IPv4 prefixes
// such as "127.0.1.0/24"): addresses in them are hosts, not sinks.
class SinkRule {
 public:
  // `hosts`: blank- or comma-separated IPv4 prefixes ("a.b.c.d/n" or a single
  // address); what does not parse is ignored.
  explicit SinkRule(std::string_view hosts = {});

  // The build's rule (build::kLoopbackHosts).
  static const SinkRule& Default();

  bool IsSink(const asio::ip::address& a) const;

  // The addresses of `host` a probe may dial: all of them for a literal and for
  // "localhost" (and names under it), else those that are not sinks. Error when
  // every address of a name is a sink: "lookup <host>: blocked, the name
  // resolves to <first address>", carrying DnsBlocked.
  base::Result<std::vector<asio::ip::address>> Dialable(std::string_view host,
                                                        std::vector<asio::ip::address> found) const;

 private:
  struct Prefix {
    unsigned long address = 0;
    unsigned bits = 0;
  };
  std::vector<Prefix> hosts_;
};

}  // namespace checker
