// Certificates: who issued what a server showed decides who is at fault.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace checker::diagnosistest {
namespace {

// Table-driven scenarios for telling apart an expired or wrongly issued certificate, an incomplete
// chain, a wrong clock, TLS interception, a captive portal and a DNS filter. Each entry's lambda
// edits a run record, and the fields after it hold the expected verdicts with their severity, the
// checks concerned, and wording the diagnosis is held to. The unedited record is a healthy one:
// the guard case that only gives a chain a public root still expects all_clear. Many entries are
// near twins that differ in a single fact, so changing one can remove the contrast its neighbour
// relies on. The table is registered and then instantiated as parameterized tests at the bottom.
const Case kCases[] = {
    // ---- certificates
    {"an expired cloud certificate with the clock right",
     [](RunRecord& r) {
       // 86400 s is one day, so the expected text "expired on 2027-01-02" ties this case to a
       // kStart that falls on 2027-01-03. Moving kStart means changing that text too.
       WebFacts(r, 0).certificate->expiry = kStart - 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"certificate_fault/blocking"}, {kPairing}, "expired on 2027-01-02", "clock_skew"},
    {"an expired certificate while the clock is unknown names the clock",
     [](RunRecord& r) {
       WebFacts(r, 0).certificate->expiry = kStart - 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
       // The expiry is the same as in the case before. Only the failed NTP check differs: with
       // nothing to compare the clock against, the verdict has to carry the "unless" condition,
       // and the NTP failure earns a verdict of its own.
       NtpFails(r, FailureCode::Timeout);
     },
     {"certificate_fault/blocking", "ntp_blocked/warning"}, {kPairing}, "unless this computer's clock is wrong"},
    {"openvpn server certificates expired with the clock right: the cloud's, never interception",
     [](RunRecord& r) {
       // Both transports fail, which makes this blocking. The next case breaks TCP alone and
       // expects only a warning.
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         VpnFacts(*o).certificate->expiry = kStart - 86400s;
         // The code reports an unknown authority, not TlsExpired, so "expired on" can only come
         // from the expiry date in the facts.
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         VpnFacts(*o).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
       }
     },
     {"certificate_fault/blocking"}, {kUdp, kTcp}, "expired on", "inspects"},
    {"openvpn server certificate from another root: the cloud's, never interception",
     [](RunRecord& r) {
       Fail(VpnTcp(r), FailureCode::TlsUnknownAuthority, Stage::Certificate);
       VpnFacts(VpnTcp(r)).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Firewall CA", "", RootKind::Unknown};
     },
     {"certificate_fault/warning"}, {kTcp}, "CN=Firewall CA", "inspects"},
    {"an openvpn certificate failure without dates while the clock is off names the clock",
     [](RunRecord& r) {
       ClockOff(r, 4000s);
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         // Without a certificate there is no expiry date to judge by, so the clock, 4000 s off,
         // stays a possible cause and the expected text keeps that reservation.
         VpnFacts(*o).certificate.reset();
       }
     },
     {"clock_skew/warning", "certificate_fault/blocking"}, {"date"}, "", "tls_interception",
     "unless this computer's clock, which is off, is the cause"},
    {"an expired certificate stays the cloud's when the clock is off the other way",
     [](RunRecord& r) {
       ClockOff(r, -3600s);
       // Thirty days is 2,592,000 s while the clock is off by 3600 s, so correcting the clock
       // cannot make this certificate valid again. That is why the text says "by the right time
       // too".
       WebFacts(r, 0).certificate->expiry = kStart - 30 * 86400s;
       FailWeb(r, 0, FailureCode::TlsExpired, Stage::Certificate);
     },
     {"clock_skew/warning", "certificate_fault/blocking"}, {"date"}, "", "with this computer's clock right", "by the right time too"},
    {"a certificate for another name from the cloud's root is no portal",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsNameMismatch, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("other.cloud.test");
       WebFacts(r, 0).certificateMatchesHost = false;
       // The root kind is Unknown, so what ties this certificate to the cloud is the names it
       // carries, not a classified root.
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=other.cloud.test", "CN=Cloud Root", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "is not for pairing.cloud.test", "login page"},
    {"a chain without its intermediate is incomplete, not inspected",
     [](RunRecord& r) {
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=Cloud Intermediate", "", RootKind::Unknown};
       // An unknown authority at the end of a chain also appears in the interception cases below.
       // This field, which says the missing intermediate leads to the cloud's root, is what sets
       // this case apart.
       WebFacts(r, 0).missingIntermediateRoot = RootKind::Cloud;
     },
     {"certificate_fault/blocking"}, {kPairing}, "without its intermediate", "inspects"},
    {"a leaf sent alone whose issuer signs a verified sibling is an incomplete chain",
     [](RunRecord& r) {
       // Both hosts get a certificate from the same issuer, but only host 0 is made to fail. Host
       // 1's verified chain thus vouches for "CN=Cloud CA 2", and missingIntermediateRoot is not
       // needed here.
       for (int i : {0, 1}) WebFacts(r, i).certificate = Leaf(i == 0 ? "pairing.cloud.test" : "api.cloud.test", "CN=Cloud CA 2");
       FailWeb(r, 0, FailureCode::TlsUnknownAuthority, Stage::Certificate);
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=pairing.cloud.test", "CN=Cloud CA 2", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "incomplete chain", "inspects"},
    {"a certificate for another name from a public root at one host is the cloud's fault",
     [](RunRecord& r) {
       // Only host 0 shows the foreign name. The next case puts one such certificate on both
       // hosts, and that repetition turns the verdict into a portal.
       FailWeb(r, 0, FailureCode::TlsNameMismatch, Stage::Certificate);
       WebFacts(r, 0).certificate = Leaf("www.example.com", "CN=Public CA");
       WebFacts(r, 0).certificateMatchesHost = false;
       WebFacts(r, 0).chainEnd = ChainEnd{"CN=Public CA", "CN=Public Root", "", RootKind::Unknown};
     },
     {"certificate_fault/blocking"}, {kPairing}, "it names www.example.com", "login page"},
    {"one publicly signed certificate for another name at every web host is a portal",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsNameMismatch, Stage::Certificate);
         WebFacts(r, i).certificate = Leaf("hotspot.example.net", "CN=Public CA");
         WebFacts(r, i).certificateMatchesHost = false;
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Public CA", "CN=Public Root", "", RootKind::Unknown};
       }
     },
     {"captive_portal/blocking"}, {kPairing, kApi}, "the same for all of them"},
    // ---- who answers in the cloud's place
    {"web hosts verified up to a root of nobody's",
     [](RunRecord& r) { WebChainsTo(r, RootEnd(RootKind::Other, "CN=Inspect CA")); }, {"tls_interception/blocking"},
     {kPairing, kApi}, "CN=Inspect CA"},
    {"guard: a public root is no interception",
     [](RunRecord& r) { WebFacts(r, 0).chainEnd = RootEnd(RootKind::Public, "CN=Public Root"); }, {"all_clear/info"}},
    {"web certificates for the right names from an unknown root name both causes",
     [](RunRecord& r) {
       // The certificates are left as they were, so the names still fit and only the root is
       // unknown. A mismatched name on both hosts would point to a portal instead.
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Proxy CA", "CN=Proxy Root", "", RootKind::Unknown};
       }
       // Makes the regions request fail in the same way, which adds "regions" to the checks the
       // verdict covers.
       r.regionsError = Error(FailureCode::TlsUnknownAuthority);
     },
     {"tls_interception/blocking"}, {kPairing, kApi, "regions"}, "root of its own"},
    {"names that all reached one address name a DNS filter's block page too",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Block CA", "CN=Block CA", "", RootKind::Unknown};
         // The shared address is the fact that brings in the DNS filter: two different names
         // resolved to one place. The next case gives each host its own address and expects no
         // mention of a block page.
         Web(r, i).remoteAddress = At("146.112.61.106", 443);
       }
     },
     {"tls_interception/blocking"}, {kPairing, kApi}, "one address, 146.112.61.106: a DNS filter"},
    {"names at their own addresses name no block page",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).chainEnd = ChainEnd{"CN=Proxy CA", "CN=Proxy Root", "", RootKind::Unknown};
         Web(r, i).remoteAddress = At(i == 0 ? "192.0.2.10" : "192.0.2.11", 443);
       }
     },
     {"tls_interception/blocking"}, {kPairing, kApi}, "root of its own", "block page"},
    {"refused names at one address name a DNS filter's block page too",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         Fail(Web(r, i), FailureCode::ConnectionRefused, Stage::Connect);
         // A refused connection yields no certificate, so here the shared address alone has to
         // suggest the filter.
         Web(r, i).remoteAddress = At("10.0.0.1", 443);
       }
     },
     {"endpoint_refused/blocking"}, {kPairing, kApi}, "one address, 10.0.0.1"},
    {"portal certificate on every web host",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         WebFacts(r, i).certificate = Leaf("login.portal.test", "CN=Portal");
         // The failure code speaks only of the authority, so the wrong name is visible only
         // through this flag and the certificate itself.
         WebFacts(r, i).certificateMatchesHost = false;
         WebFacts(r, i).chainEnd = ChainEnd{"CN=login.portal.test", "CN=Portal", "", RootKind::Unknown};
       }
     },
     {"captive_portal/blocking"}, {kPairing, kApi}, "login.portal.test"},
    {"the public-address request redirected to another host",
     [](RunRecord& r) {
       r.publicIp->request.redirectHost = "login.portal.test";
       r.publicIp->address = Error(FailureCode::BadAnswer);
     },
     {"captive_portal/blocking"}, {"public ip"}, "redirected to login.portal.test"},

    // ---- what a redirect proves (1)
    {"a redirect behind a verified handshake to the cloud is the cloud's own, no portal",
     [](RunRecord& r) {
       r.publicIp->request.redirectHost = "login.portal.test";
       // This flag separates a redirect by the cloud from one by a portal. The address result is
       // left intact as well, so nothing else is reported.
       r.publicIp->request.redirectFromVerifiedServer = true;
     },
     {"all_clear/info"}, {}, "", "captive_portal"},
    {"guard: a redirect inside the domain is no portal, verified or not",
     [](RunRecord& r) {
       r.publicIp->request.redirectHost = "cdn.cloud.test";
       // The redirect stays under cloud.test and is ruled out as a portal even without the
       // verified flag. The failed address still has to be reported, hence "unexplained".
       r.publicIp->address = Error(FailureCode::BadAnswer);
     },
     {"unexplained/warning"}, {"public ip"}, "", "captive_portal"},

    // ---- the root classified whatever the verification error (2)
    {"one certificate for another name from the cloud's root at every web host is the cloud's fault",
     [](RunRecord& r) {
       for (int i : {0, 1}) {
         FailWeb(r, i, FailureCode::TlsNameMismatch, Stage::Certificate);
         WebFacts(r, i).certificate = Leaf("other.cloud.test");
         WebFacts(r, i).certificateMatchesHost = false;
         // As in the portal case above, one certificate for another name appears on both hosts.
         // The Cloud root kind, kept although verification failed on the name, shifts the blame to
         // the cloud.
         WebFacts(r, i).chainEnd = RootEnd(RootKind::Cloud, "CN=Cloud Root");
       }
     },
     {"certificate_fault/blocking"}, {kPairing, kApi}, "is not for pairing.cloud.test", "login page"},
    {"the public-address request's certificate for another name from a trusted root is the cloud's fault",
     [](RunRecord& r) { r.publicIp->address = Error(FailureCode::TlsNameMismatch); },
     {"certificate_fault/blocking"}, {"public ip"}, "the public-address request", "unexplained"},
    {"both requests' certificates expired with the clock right: the cloud's, and no VPN endpoint was tested",
     [](RunRecord& r) {
       r.publicIp->address = Error(FailureCode::TlsExpired);
       r.regionsError = Error(FailureCode::TlsExpired);
       // Drops the last region so that no VPN endpoint is left in the run, which the diagnosis
       // must then say.
       r.regions.pop_back();
     },
     {"certificate_fault/blocking"}, {"public ip", "regions"}, "with this computer's clock right", "unexplained",
     "no VPN endpoint was tested"},

    // ---- a root this computer trusts (7)
    {"a root this computer trusts, neither the cloud's nor public, names this computer's antivirus or its company's proxy",
     [](RunRecord& r) { WebChainsTo(r, RootEnd(RootKind::Other, "CN=Avast Web/Mail Shield Root")); },
     {"tls_interception/blocking"}, {kPairing, kApi}, "antivirus", "", "another computer"},

    // ---- an OpenVPN server from another root while the others chain to the cloud's (8)
    {"an openvpn server from an unrelated root while another region's chain to the cloud's names a foreign server too",
     [](RunRecord& r) {
       // The added region serves as the control: its servers chain to the cloud's root, which
       // shows that genuine OpenVPN certificates do get through this network.
       r.regions.push_back(VpnRegion("us"));
       for (int region : {2, 3})
         for (auto* o : {&VpnUdp(r, region), &VpnTcp(r, region)})
           VpnFacts(*o).chainEnd = RootEnd(RootKind::Cloud, "CN=Cloud Root");
       // Both transports fail here, as in the blocking case of expired OpenVPN certificates, but
       // with another region still good the expected severity is only a warning.
       for (auto* o : {&VpnUdp(r), &VpnTcp(r)}) {
         Fail(*o, FailureCode::TlsUnknownAuthority, Stage::Certificate);
         VpnFacts(*o).chainEnd = ChainEnd{"CN=vpn-eu.cloud.test", "CN=Other VPN CA", "", RootKind::Unknown};
       }
     },
     {"certificate_fault/warning"}, {kUdp, kTcp}, "another server", "Nothing on this network causes it",
     "its server there has a certificate of another root"},
};

// The initializer is run for its side effect and the value is never read, hence maybe_unused. It
// must stay below kCases, because objects in one source file are initialized in the order they are
// defined.
[[maybe_unused]] const bool kRegistered = RegisterCases(kCases);

// Each table entry becomes its own test, named by CaseName. GoogleTest needs those names to be
// unique within the suite, so two entries must not end up with the same one.
INSTANTIATE_TEST_SUITE_P(Certificates, DiagnoseTable, ::testing::ValuesIn(kCases), CaseName);

}  // namespace
}  // namespace checker::diagnosistest
