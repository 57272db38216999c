// A lookup's result from its evidence, and the system's order of a name's addresses.
#include "shared/lookup_evidence.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/context.hpp"

namespace shared {

std::string_view LookupSourceName(LookupSource source) {
  switch (source) {
    case LookupSource::Literal: return "literal";
    case LookupSource::HostsFile: return "hosts_file";
    case LookupSource::Dns: return "dns";
  }
  return "dns";
}

const DnsServerAnswer* LookupEvidence::Decisive(DnsRecordType type) const {
  const DnsServerAnswer* last = nullptr;
  const DnsServerAnswer* settled = nullptr;
  for (const auto& a : answers) {
    if (a.type != type || !a.counted || a.kind == DnsAnswerKind::Abandoned) continue;
    last = &a;
    if (IsFinalAnswer(a.kind) && settled == nullptr) settled = &a;
  }
  return settled != nullptr ? settled : last;
}

namespace {

// What a server did with a query that settled nothing, as the error says it.
std::string Deed(const DnsServerAnswer& a) {
  switch (a.kind) {
    case DnsAnswerKind::ServerFailure: return "answered SERVFAIL";
    case DnsAnswerKind::Refused: return "answered REFUSED";
    case DnsAnswerKind::NoAnswer: return "did not answer";
    case DnsAnswerKind::PortRefused: return "refused the query's port (nothing serves DNS there)";
    case DnsAnswerKind::Unreachable:
      return a.detail.empty() ? std::string("could not be reached") : "could not be reached: " + a.detail;
    case DnsAnswerKind::Other: return a.detail.empty() ? std::string("answered oddly") : "answered " + a.detail;
    case DnsAnswerKind::Addresses:
    case DnsAnswerKind::NoSuchName:
    case DnsAnswerKind::NoData:
    case DnsAnswerKind::Abandoned:
      break;
  }
  return "answered";
}

}  // namespace

base::Result<std::vector<asio::ip::address>> LookupOutcome(const LookupEvidence& e) {
  if (!e.addresses.empty()) return e.addresses;
  if (e.stopped) return base::Errorf(base::ErrCanceled, "lookup {}: {}", e.host, base::ErrCanceled.Text());
  if (e.ranOutOfTime) return base::Errorf(ErrLookupTimeout, "lookup {}: {}", e.host, ErrLookupTimeout.Text());
  const auto notFound = [&] {
    return base::Errorf(ErrNoSuchHost, "lookup {}: Host not found (authoritative)", e.host);
  };
  if (e.source != LookupSource::Dns) return notFound();
  if (e.servers.empty()) return base::Errorf(ErrLookupUnanswered, "lookup {}: no name server to ask", e.host);

  // Settled without an address (NXDOMAIN, NODATA) for every type asked.
  std::vector<DnsRecordType> types;
  for (const auto& a : e.answers)
    if (std::find(types.begin(), types.end(), a.type) == types.end()) types.push_back(a.type);
  const bool settled = !types.empty() && std::all_of(types.begin(), types.end(), [&](DnsRecordType t) {
    const auto* d = e.Decisive(t);
    return d != nullptr && IsFinalAnswer(d->kind);
  });
  if (settled) return notFound();

  // Every server asked, and what it did: per server, its answers' deeds in
  // the order asked; a server that did the same for A and AAAA says it once.
  struct ServerDeeds {
    std::size_t server;
    std::string text;
    std::vector<std::pair<DnsRecordType, std::string>> deeds;
  };
  std::vector<ServerDeeds> servers;
  std::vector<base::Error> wrapped = {ErrLookupUnanswered};
  auto wrap = [&](const base::Error& err) {
    if (std::find(wrapped.begin(), wrapped.end(), err) == wrapped.end()) wrapped.push_back(err);
  };
  for (const auto& a : e.answers) {
    if (!a.counted || a.kind == DnsAnswerKind::Abandoned || IsFinalAnswer(a.kind)) continue;
    switch (a.kind) {
      case DnsAnswerKind::ServerFailure: wrap(ErrNameServerFailure); break;
      case DnsAnswerKind::Refused: wrap(ErrNameServerRefused); break;
      case DnsAnswerKind::PortRefused: wrap(ErrNameServerPortRefused); break;
      case DnsAnswerKind::Unreachable: wrap(ErrNameServerUnreachable); break;
      default: break;
    }
    auto it = std::find_if(servers.begin(), servers.end(), [&](const ServerDeeds& s) { return s.server == a.server; });
    if (it == servers.end()) {
      servers.push_back(ServerDeeds{a.server, a.serverText, {}});
      it = servers.end() - 1;
    }
    const std::string deed = Deed(a);
    if (std::none_of(it->deeds.begin(), it->deeds.end(), [&](const auto& d) { return d.first == a.type && d.second == deed; }))
      it->deeds.emplace_back(a.type, deed);
  }
  std::string text = fmt::format("lookup {}: ", e.host);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    if (i > 0) text += ", ";
    const bool same = std::all_of(s.deeds.begin(), s.deeds.end(), [&](const auto& d) { return d.second == s.deeds.front().second; });
    if (same) {
      text += s.text + " " + s.deeds.front().second;
      continue;
    }
    text += s.text;
    for (std::size_t k = 0; k < s.deeds.size(); ++k)
      text += fmt::format("{} {} {}", k == 0 ? "" : ",", DnsRecordTypeName(s.deeds[k].first), s.deeds[k].second);
  }
  if (servers.empty()) text += ErrLookupUnanswered.Text();
  switch (wrapped.size()) {
    case 1: return base::Error::Wrapping(text, {wrapped[0]});
    case 2: return base::Error::Wrapping(text, {wrapped[0], wrapped[1]});
    case 3: return base::Error::Wrapping(text, {wrapped[0], wrapped[1], wrapped[2]});
    case 4: return base::Error::Wrapping(text, {wrapped[0], wrapped[1], wrapped[2], wrapped[3]});
    default: return base::Error::Wrapping(text, {wrapped[0], wrapped[1], wrapped[2], wrapped[3], wrapped[4]});
  }
}

int Precedence(const asio::ip::address& a) {
  if (a.is_v4()) return 35;
  const auto v6 = a.to_v6();
  const auto b = v6.to_bytes();
  auto prefix = [&](std::initializer_list<unsigned char> bytes, unsigned bits) {
    unsigned i = 0;
    for (unsigned char want : bytes) {
      const unsigned take = std::min(8u, bits - i * 8);
      const unsigned char mask = static_cast<unsigned char>(0xff << (8 - take));
      if ((b[i] & mask) != (want & mask)) return false;
      ++i;
      if (i * 8 >= bits) break;
    }
    return true;
  };
  if (v6.is_loopback()) return 50;
  if (v6.is_v4_mapped()) return 35;
  if (prefix({0x20, 0x02}, 16)) return 30;              // 2002::/16, 6to4
  if (prefix({0x20, 0x01, 0x00, 0x00}, 32)) return 5;   // 2001::/32, Teredo
  if (prefix({0xfc}, 7)) return 3;                      // fc00::/7, unique local
  if (prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 96)) return 1;  // ::/96, IPv4-compatible
  if (prefix({0xfe, 0xc0}, 10)) return 1;               // fec0::/10, site-local
  if (prefix({0x3f, 0xfe}, 16)) return 1;               // 3ffe::/16, 6bone
  return 40;                                            // ::/0
}

std::vector<asio::ip::address> SystemOrder(std::span<const asio::ip::address> addresses,
                                           const std::function<bool(const asio::ip::address&)>& usable) {
  struct Ranked {
    asio::ip::address address;
    bool usable;
    int precedence;
  };
  std::vector<Ranked> ranked;
  for (const auto& a : addresses) {
    if (std::any_of(ranked.begin(), ranked.end(), [&](const Ranked& r) { return r.address == a; })) continue;
    ranked.push_back({a, usable ? usable(a) : true, Precedence(a)});
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.usable != y.usable) return x.usable;
    return x.precedence > y.precedence;
  });
  std::vector<asio::ip::address> out;
  out.reserve(ranked.size());
  for (auto& r : ranked) out.push_back(std::move(r.address));
  return out;
}

}  // namespace shared
