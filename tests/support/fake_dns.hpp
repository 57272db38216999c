#pragma once
// A tiny name server for the resolver's tests: it answers A and AAAA queries over UDP as a table
// says (addresses, NXDOMAIN, NODATA, SERVFAIL, REFUSED, or silence), per name and record type, and
// counts what it was asked. Asio sockets on a thread of its own, so it runs on Linux and under Wine.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/error.hpp"

namespace testsupport {

// How the server answers one record type of one name.
struct DnsReply {
  enum class Kind { Addresses, NxDomain, NoData, ServFail, Refused, Silent, FormErr };
  Kind kind = Kind::NxDomain;
  std::vector<std::string> addresses;  // with Addresses: IPv4 for A, IPv6 for AAAA

  static DnsReply With(std::vector<std::string> a) { return {Kind::Addresses, std::move(a)}; }
  static DnsReply Of(Kind k) { return {k, {}}; }
};

class FakeDns {
 public:
  // Binds `host`:`port` (port 0: a free one) and serves until destroyed. Unknown names and types
  // get `otherwise`. Errors: the socket's.
  static base::Result<std::unique_ptr<FakeDns>> Start(const std::string& host = "127.0.0.1", unsigned short port = 0,
                                                      DnsReply otherwise = DnsReply::Of(DnsReply::Kind::NxDomain));
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  // How `name` (without the final dot, any case) is answered for `type` ("A" or "AAAA").
  void Set(const std::string& name, const std::string& type, DnsReply reply);
  // Both types at once: `a` for A, `aaaa` for AAAA.
  void Set(const std::string& name, DnsReply a, DnsReply aaaa);

  // "127.0.0.1:40000", "[::1]:40000".
  std::string Address() const;
  unsigned short Port() const { return port_; }
  // Queries received so far for `name` and `type` (any when empty).
  int Queries(const std::string& name = "", const std::string& type = "") const;

 private:
  FakeDns(std::string host, DnsReply otherwise) : host_(std::move(host)), otherwise_(std::move(otherwise)) {}
  void Receive();
  std::vector<unsigned char> Answer(const std::vector<unsigned char>& query, std::size_t length);

  std::string host_;
  unsigned short port_ = 0;
  DnsReply otherwise_;
  asio::io_context io_;
  asio::ip::udp::socket socket_{io_};
  asio::ip::udp::endpoint peer_;
  std::vector<unsigned char> buffer_ = std::vector<unsigned char>(1500);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, DnsReply> table_;
  std::vector<std::pair<std::string, std::string>> asked_;
  std::thread thread_;
};

}  // namespace testsupport
