// A name server that answers as its table says: DNS messages built by hand (RFC 1035).
#include "support/fake_dns.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace testsupport {

namespace {

// Serves canned DNS answers over UDP. Start binds the socket, queues the first Receive and
// launches the one thread that runs io_; there each datagram goes through Answer, which looks the
// question up in table_ and builds the reply bytes, and Receive then queues itself again. Test
// threads call Set and Queries meanwhile, so table_ and asked_ are touched only under mu_. Names
// pass through Lower both when stored and when looked up, so case and trailing dots make no
// difference.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

void Put16(std::vector<unsigned char>& out, unsigned v) {
  out.push_back(static_cast<unsigned char>(v >> 8));
  out.push_back(static_cast<unsigned char>(v & 0xff));
}

}  // namespace

base::Result<std::unique_ptr<FakeDns>> FakeDns::Start(const std::string& host, unsigned short port, DnsReply otherwise) {
  std::unique_ptr<FakeDns> dns(new FakeDns(host, std::move(otherwise)));
  std::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (ec) return base::Error::New(fmt::format("fake dns: bad address {}", host));
  const asio::ip::udp::endpoint local(address, port);
  dns->socket_.open(local.protocol(), ec);
  if (!ec) dns->socket_.bind(local, ec);
  if (ec) return base::Error::New(fmt::format("fake dns: bind {}:{}: {}", host, port, ec.message()));
  // With port 0 the kernel picks the port, so the real one is read back from the bound socket.
  dns->port_ = dns->socket_.local_endpoint().port();
  // A receive must be pending before the thread starts: run() returns at once when the io_context
  // has no work.
  dns->Receive();
  dns->thread_ = std::thread([d = dns.get()] { d->io_.run(); });
  return dns;
}

FakeDns::~FakeDns() {
  // stop() makes run() return, and the join keeps the thread from using members that are being
  // destroyed. After a failed Start there is no thread to join.
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

void FakeDns::Set(const std::string& name, const std::string& type, DnsReply reply) {
  std::lock_guard lock(mu_);
  table_[{Lower(name), type}] = std::move(reply);
}

void FakeDns::Set(const std::string& name, DnsReply a, DnsReply aaaa) {
  Set(name, "A", std::move(a));
  Set(name, "AAAA", std::move(aaaa));
}

std::string FakeDns::Address() const {
  return host_.find(':') != std::string::npos ? fmt::format("[{}]:{}", host_, port_) : fmt::format("{}:{}", host_, port_);
}

int FakeDns::Queries(const std::string& name, const std::string& type) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(asked_.begin(), asked_.end(), [&](const auto& q) {
    // An empty filter matches everything. Types other than A and AAAA are recorded as decimal
    // numbers, so an MX query is counted under "15".
    return (name.empty() || q.first == Lower(name)) && (type.empty() || q.second == type);
  }));
}

void FakeDns::Receive() {
  socket_.async_receive_from(asio::buffer(buffer_), peer_, [this](std::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      auto answer = Answer(buffer_, n);
      // An empty answer means that nothing is sent, so the client runs into its own timeout.
      if (!answer.empty()) {
        std::error_code ignored;
        socket_.send_to(asio::buffer(answer), peer_, 0, ignored);
      }
    }
    // Queued again only after the reply is sent, because buffer_ and peer_ are shared by all
    // receives. Errors other than an abort also end up here, so one failed receive does not stop
    // the server.
    Receive();
  });
}

std::vector<unsigned char> FakeDns::Answer(const std::vector<unsigned char>& q, std::size_t length) {
  // A DNS header is 12 bytes; anything shorter gets no reply.
  if (length < 12) return {};
  // The question: labels up to the root, then type and class.
  std::size_t p = 12;
  std::string name;
  while (p < length && q[p] != 0) {
    const std::size_t len = q[p];
    // The two top bits mark a compression pointer, which is not followed here; a label that would
    // run past the datagram is refused too.
    if ((len & 0xc0) != 0 || p + 1 + len > length) return {};
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&q[p + 1]), len);
    p += 1 + len;
  }
  // The root byte, two bytes of type and two of class must still fit.
  if (p + 5 > length) return {};
  const std::size_t questionEnd = p + 5;
  const unsigned qtype = (q[p + 1] << 8) | q[p + 2];
  const std::string type = qtype == 1 ? "A" : qtype == 28 ? "AAAA" : std::to_string(qtype);
  DnsReply reply = otherwise_;
  {
    std::lock_guard lock(mu_);
    // Recorded before the reply kind is looked at, so queries met with silence count as well.
    asked_.emplace_back(Lower(name), type);
    if (auto it = table_.find({Lower(name), type}); it != table_.end()) reply = it->second;
  }
  if (reply.kind == DnsReply::Kind::Silent) return {};
  unsigned rcode = 0;
  switch (reply.kind) {
    case DnsReply::Kind::NxDomain: rcode = 3; break;
    case DnsReply::Kind::ServFail: rcode = 2; break;
    case DnsReply::Kind::Refused: rcode = 5; break;
    case DnsReply::Kind::FormErr: rcode = 1; break;
    // Addresses and NoData both report success; NoData differs by carrying no records.
    default: rcode = 0;
  }
  std::vector<std::vector<unsigned char>> records;
  if (reply.kind == DnsReply::Kind::Addresses) {
    for (const auto& text : reply.addresses) {
      std::error_code ec;
      const auto a = asio::ip::make_address(text, ec);
      // An A query skips IPv6 texts and other queries skip IPv4 ones, so a list may mix both
      // families.
      if (ec || (qtype == 1) != a.is_v4()) continue;
      // A compression pointer to offset 12, where the question's name starts.
      std::vector<unsigned char> r = {0xc0, 0x0c};  // the question's name
      Put16(r, qtype);
      Put16(r, 1);
      r.insert(r.end(), {0, 0, 0, 60});
      if (a.is_v4()) {
        const auto b = a.to_v4().to_bytes();
        Put16(r, 4);
        r.insert(r.end(), b.begin(), b.end());
      } else {
        const auto b = a.to_v6().to_bytes();
        Put16(r, 16);
        r.insert(r.end(), b.begin(), b.end());
      }
      records.push_back(std::move(r));
    }
  }
  // Copying the header and question keeps the query's id, by which the client matches the reply.
  // Whatever followed the question, such as an EDNS record, is dropped, and the counts below are
  // rewritten to fit.
  std::vector<unsigned char> out(q.begin(), q.begin() + static_cast<long>(questionEnd));
  // QR, the query's opcode and RD, RA, and the code; one question, the records.
  out[2] = static_cast<unsigned char>(0x80 | (q[2] & 0x79));
  out[3] = static_cast<unsigned char>(0x80 | rcode);
  out[4] = 0;
  out[5] = 1;
  out[6] = 0;
  out[7] = static_cast<unsigned char>(records.size());
  out[8] = out[9] = out[10] = out[11] = 0;
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

}  // namespace testsupport
