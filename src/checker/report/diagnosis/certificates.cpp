// Certificates: who issued the certificate a server showed decides who is at
// fault. Not for the host and from no trusted chain: something answers in the
// cloud's place (a login page). For the host but from a root that is neither
// the cloud's nor a public one: TLS is inspected on the way. The cloud's own
// root or a public one with a bad date, a wrong name or a chain left
// incomplete: the cloud's side. OpenVPN's TLS travels inside OpenVPN's own
// packets, where no TLS proxy can reach it: its certificate faults are never
// interception.
#include <algorithm>

#include "checker/report/diagnosis/rule.hpp"
#include "checker/report/diagnosis/texts.hpp"

namespace checker::diagnosis {

namespace {

using FC = FailureCode;

// ---- captive_portal: something answers in the cloud's place ------------------------

struct Portal {
  std::vector<std::string> hosts;  // the web hosts that answered with another certificate
  std::string certificateFor;      // whom that certificate is for (its common name, else its subject)
  std::string issuer;
  bool sameForAll = false;  // one certificate for all of them
  std::optional<std::string> publicIpRedirect;
  std::optional<std::string> regionsRedirect;
};

std::optional<Claim<Portal>> CaptivePortalMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  // Not for the host and not from the cloud's root: from no trusted root, or
  // one certificate for several hosts. (One host with another name's
  // certificate from a trusted root is the cloud's fault.)
  // A login page answers for every host it holds back: one certificate at several hosts, or a
  // foreign one where no web host gets through. One host alone while others pass is something
  // at that host (the certificates' fault rule says what).
  const auto& checks = facts.Checks();
  const bool webPassed = std::any_of(checks.begin(), checks.end(), [](const Check& c) {
    return c.kind == Kind::Web && c.Passed();
  });
  const Items foreign = open.Select([&](const Check& c) {
    const auto* f = c.Https();
    return c.kind == Kind::Web && f != nullptr && f->certificate && f->certificateMatchesHost == false &&
           !facts.FromCloud(c) && (facts.LeafAtOtherHosts(c) || (!facts.TrustedChain(c) && !webPassed));
  });
  Portal p;
  Items redirected;
  // A redirect is a portal's only where the cloud cannot have sent it: not
  // behind a handshake that verified the cloud's certificate, and to a host
  // outside the domain.
  const auto portalRedirect = [&](const std::optional<std::string>& host, bool verified) {
    return host && !verified && !facts.InDomain(*host);
  };
  if (portalRedirect(facts.PublicIpRedirect(), facts.PublicIpRedirectVerified())) {
    redirected.push_back(&facts.PublicIp());
    p.publicIpRedirect = facts.PublicIpRedirect();
  }
  if (const auto host = facts.RegionsRedirect(); portalRedirect(host, facts.RegionsRedirectVerified())) {
    if (const Check* r = facts.Regions()) redirected.push_back(r);
    p.regionsRedirect = host;
  }
  if (foreign.empty() && !p.publicIpRedirect && !p.regionsRedirect) return std::nullopt;
  if (!foreign.empty()) {
    const auto& cert = *foreign.front()->Https()->certificate;
    p.certificateFor = cert.commonName.empty() ? cert.subject : cert.commonName;
    p.issuer = cert.issuer;
    p.sameForAll = std::all_of(foreign.begin(), foreign.end(), [&](const Check* c) {
      const auto& other = *c->Https()->certificate;
      return other.subject == cert.subject && other.issuer == cert.issuer;
    });
    p.hosts = Hosts(foreign);
  }
  // The requests a portal answers in the cloud's place fail with it.
  const Items requests = open.Select([](const Check& c) {
    return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) &&
           c.FailedWith({FC::TlsUnknownAuthority, FC::TlsNameMismatch, FC::HttpStatus, FC::BadAnswer});
  });
  return Claim<Portal>{Severity::Blocking, Concat(Concat(foreign, redirected), requests), p};
}

Said CaptivePortalSay(const Facts&, const Claim<Portal>& claim) {
  const Portal& p = claim.params;
  return texts::CaptivePortal(p.hosts, p.certificateFor, p.issuer, p.sameForAll, p.publicIpRedirect,
                              p.regionsRedirect);
}

// ---- tls_interception: the cloud's names, another root ------------------------------

struct Interception {
  Items trusted;  // chains verified up to a root this computer trusts, neither the cloud's nor public
  Items unknown;  // certificates for the right names from a root this computer does not trust
  Items refused;  // requests answered with an HTTP error status through the inspection
  bool someHostsOnly = false;  // other web hosts verified up to the cloud's root or a public one
};

std::optional<Claim<Interception>> TlsInterceptionMatch(const Facts& facts, const Unclaimed& open,
                                                        const Conclusions&) {
  // HTTPS only: OpenVPN's TLS travels inside OpenVPN's own packets, where no
  // TLS proxy can reach it.
  const Items verified = open.Select([](const Check& c) {
    const auto* end = c.ChainEndSeen();
    return c.kind == Kind::Web && c.Https() != nullptr && end != nullptr && end->root == RootKind::Other;
  });
  // Passed checks count too: this computer trusts the inspection root, the device does not.
  Interception i;
  i.trusted = facts.Select([](const Check& c) {
    const auto* end = c.ChainEndSeen();
    return c.kind == Kind::Web && c.Passed() && c.Https() != nullptr && end != nullptr && end->root == RootKind::Other;
  });
  i.trusted = Concat(i.trusted, verified);
  i.someHostsOnly = !i.trusted.empty() && !facts.Select([](const Check& c) {
                                            const auto* end = c.ChainEndSeen();
                                            return c.kind == Kind::Web && c.Passed() && end != nullptr &&
                                                   (end->root == RootKind::Cloud || end->root == RootKind::Public);
                                          }).empty();
  i.unknown = open.Select([&](const Check& c) {
    const auto* f = c.Https();
    if (c.kind != Kind::Web || f == nullptr || !c.FailedWith({FC::TlsUnknownAuthority}) || !f->chainEnd) return false;
    if (!f->certificateMatchesHost.value_or(false)) return false;
    const auto missing = facts.MissingIntermediateRoot(c);
    return !missing || *missing == RootKind::Other || *missing == RootKind::Unknown;
  });
  if (i.trusted.empty() && i.unknown.empty()) return std::nullopt;
  const Items requests = open.Select([](const Check& c) {
    return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) && c.FailedWith({FC::TlsUnknownAuthority});
  });
  // Behind a proxy that inspects TLS with a root this computer trusts, the requests' answers come through it too:
  // an HTTP error status may be the proxy's refusal as well as the cloud's.
  if (!i.trusted.empty())
    i.refused = open.Select([](const Check& c) {
      return (c.kind == Kind::PublicIp || c.kind == Kind::Regions) && c.FailedWith({FC::HttpStatus});
    });
  return Claim<Interception>{Severity::Blocking, Concat(Concat(Concat(i.trusted, i.unknown), requests), i.refused),
                             i};
}

Said TlsInterceptionSay(const Facts& facts, const Claim<Interception>& claim) {
  const Interception& i = claim.params;
  std::vector<std::string> trustedRoots;
  for (const auto* c : i.trusted) trustedRoots.push_back(c->ChainEndSeen()->subject);
  std::vector<std::string> unknownRoots;
  bool leafOnly = false;
  for (const auto* c : i.unknown) {
    const auto& end = *c->Https()->chainEnd;
    unknownRoots.push_back(end.issuer);
    const auto* leaf = c->Certificate();
    leafOnly = leafOnly || (leaf != nullptr && leaf->subject == end.subject);
  }
  const bool regionsRefused =
      std::any_of(i.refused.begin(), i.refused.end(), [](const Check* c) { return c->kind == Kind::Regions; });
  return texts::TlsInterception(facts.Domain(), texts::Names(facts, i.trusted), texts::Distinct(trustedRoots),
                                texts::Names(facts, i.unknown), texts::Distinct(unknownRoots), leafOnly,
                                texts::SharedAddressClause(facts, Concat(i.trusted, i.unknown)),
                                texts::Names(facts, i.refused), regionsRefused, i.someHostsOnly);
}

// ---- certificate_fault: the cloud's side serves a faulty certificate -------------------

std::optional<texts::CertificateFault> FaultOf(const Facts& facts, const Check& c) {
  texts::CertificateFault fault;
  fault.endpoint = texts::Name(facts, c);
  if (c.kind == Kind::PublicIp || c.kind == Kind::Regions) {
    // The requests keep no certificate: the verification's result alone. A
    // certificate for another name passed the chain's verification first (a
    // trusted root); a date failure left here is the cloud's, the clock
    // being right or not known (the clock's rule explains it when it is off).
    if (c.FailedWith({FC::TlsNameMismatch})) {
      fault.kind = texts::CertificateFault::NotForTheNameAsked;
    } else if (c.FailedWith({FC::TlsExpired})) {
      fault.kind = texts::CertificateFault::Dates;
    } else {
      return std::nullopt;
    }
    fault.regionsRequest = c.kind == Kind::Regions;
    return fault;
  }
  if (!c.IsTest() || c.kind == Kind::Tcp) return std::nullopt;
  const auto* cert = c.Certificate();
  fault.host = c.Host();
  if (cert != nullptr) {
    fault.here = facts.ValidityHere(c, *cert);
    fault.byNtp = facts.ValidityByNtp(c, *cert);
    fault.notBefore = cert->notBefore;
    fault.expiry = cert->expiry;
    fault.altNames = cert->subjectAltNames;
    fault.commonName = cert->commonName;
  }
  fault.certificateSeen = cert != nullptr;
  if (c.kind == Kind::Web) {
    const auto* f = c.Https();
    if (c.FailedWith({FC::TlsExpired})) {
      fault.kind = texts::CertificateFault::Dates;
    } else if (c.FailedWith({FC::TlsNameMismatch}) ||
               (f != nullptr && f->certificateMatchesHost == false && facts.TrustedChain(c))) {
      fault.kind = texts::CertificateFault::NotForHost;
    } else if (f != nullptr && f->certificate && f->certificateMatchesHost == false && !facts.FromCloud(c)) {
      // Not for the host, from no root this computer trusts, at one host while others pass.
      fault.kind = texts::CertificateFault::ForeignAtOneHost;
    } else if (const auto missing = facts.MissingIntermediateRoot(c);
               c.FailedWith({FC::TlsUnknownAuthority}) && missing &&
               (*missing == RootKind::Cloud || *missing == RootKind::Public)) {
      fault.kind = texts::CertificateFault::NoIntermediate;
      fault.missingRoot = *missing;
    } else if (c.failed && c.stage == Stage::Certificate && c.FailedWith({FC::Other})) {
      fault.kind = texts::CertificateFault::Unreadable;
    } else {
      return std::nullopt;
    }
    return fault;
  }
  // OpenVPN: a server whose certificate fails verification is the cloud's
  // doing or the clock's (told by clock_skew), never a TLS proxy's.
  if (!c.failed ||
      !(c.stage == Stage::Certificate || c.FailedWith({FC::TlsUnknownAuthority, FC::TlsExpired, FC::TlsNameMismatch})))
    return std::nullopt;
  if (c.FailedWith({FC::TlsExpired}) || fault.here == Validity::Before || fault.here == Validity::After) {
    fault.kind = texts::CertificateFault::Dates;
  } else if (c.FailedWith({FC::TlsNameMismatch})) {
    fault.kind = texts::CertificateFault::NotForServerName;
  } else {
    fault.kind = texts::CertificateFault::NotTheCloudsRoot;
    const auto* end = c.ChainEndSeen();
    if (end != nullptr) {
      fault.chainIssuer = end->issuer;
      // A chain to a root that has nothing to do with the cloud's: the server's own, or another
      // server at that address (the network sends it elsewhere).
      fault.foreignRoot = !end->issuer.empty() && !facts.FromCloud(c);
    }
  }
  return fault;
}

struct Faults {
  std::vector<texts::CertificateFault> faults;  // one per check, in report order
};

std::optional<Claim<Faults>> CertificateFaultMatch(const Facts& facts, const Unclaimed& open, const Conclusions&) {
  Faults f;
  Items faulty;
  for (const auto* c : open.Select([](const Check&) { return true; }))
    if (auto fault = FaultOf(facts, *c)) {
      f.faults.push_back(std::move(*fault));
      faulty.push_back(c);
    }
  if (faulty.empty()) return std::nullopt;
  return Claim<Faults>{facts.ImpactOf(faulty), faulty, std::move(f)};
}

Said CertificateFaultSay(const Facts& facts, const Claim<Faults>& claim) {
  const auto offset = facts.ClockOffset();
  return texts::CertificateFaults(claim.params.faults, offset.has_value(), facts.ClockOff(),
                                  offset ? OffsetSeconds(*offset) : 0);
}

}  // namespace

std::vector<Rule> CertificatesRules() {
  return {
      MakeRule<Portal>(FindingCode::CaptivePortal, {}, CaptivePortalMatch, CaptivePortalSay),
      MakeRule<Interception>(FindingCode::TlsInterception, {}, TlsInterceptionMatch, TlsInterceptionSay),
      MakeRule<Faults>(FindingCode::CertificateFault, {}, CertificateFaultMatch, CertificateFaultSay),
  };
}

}  // namespace checker::diagnosis
