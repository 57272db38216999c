// The JSON document of a run, built member by member in the schema's order.
#include "checker/report/json_report.hpp"

#include "checker/report/needs.hpp"
#include "checker/report/time_text.hpp"

#include <nlohmann/json.hpp>

namespace checker {

namespace {

using Json = nlohmann::ordered_json;

// An absent value becomes null instead of dropping the key, so a reader finds the same members in
// every document. An empty string stays "" and so remains distinct from "not known". The other
// OrNull helpers below follow the same pattern.
Json TextOrNull(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }
Json AddressOrNull(const std::optional<SocketAddress>& a) { return a ? Json(a->Text()) : Json(nullptr); }
Json ErrorOrNull(const std::optional<base::Error>& e) { return e ? Json(e->Text()) : Json(nullptr); }
Json StageOrNull(const std::optional<Stage>& s) { return s ? Json(std::string(StageName(*s))) : Json(nullptr); }
Json TimeOrNull(const std::optional<std::chrono::sys_seconds>& t) {
  return t ? Json(RFC3339(*t)) : Json(nullptr);
}

Json FailureOrNull(const std::optional<FailureCode>& f) {
  return f ? Json(std::string(FailureName(*f))) : Json(nullptr);
}

// Gives null or a whole object, never an object with some keys missing.
Json ChainEndOrNull(const std::optional<ChainEnd>& end) {
  if (!end) return nullptr;
  Json j = Json::object();
  j["subject"] = end->subject;
  j["issuer"] = end->issuer;
  j["sha256"] = end->sha256;
  j["root"] = std::string(RootKindName(end->root));
  return j;
}

// The ICMP error behind a refusal: its type, code and sender.
Json IcmpOrNull(const std::optional<IcmpReport>& icmp) {
  if (!icmp) return nullptr;
  Json j = Json::object();
  j["type"] = icmp->type;
  j["code"] = icmp->code;
  // A missing sender is written as "", not null, while the type and code are still given.
  j["source"] = icmp->source ? icmp->source->to_string() : std::string();
  return j;
}

Json SmallSegmentsOrNull(const std::optional<SmallSegmentRetry>& retry) {
  if (!retry) return nullptr;
  Json j = Json::object();
  j["segment_size"] = retry->segmentSize;
  j["supported"] = retry->supported;
  j["succeeded"] = retry->succeeded;
  // Three states matter here: null when no answer was recorded, else true or false. The optional
  // is tested for presence and then dereferenced, because testing it alone would turn a recorded
  // false into true.
  j["normal_size_stalled_again"] = retry->normalSizeStalledAgain ? Json(*retry->normalSizeStalledAgain) : Json(nullptr);
  j["normal_segment_size"] = retry->normalSegmentSize ? Json(*retry->normalSegmentSize) : Json(nullptr);
  return j;
}

Json SecondTryOrNull(const std::optional<SecondTry>& again) {
  if (!again) return nullptr;
  Json j = Json::object();
  j["ok"] = again->ok;
  j["failure"] = FailureOrNull(again->failure);
  j["stage"] = StageOrNull(again->stage);
  return j;
}

// Keeps the findings in the order given. No findings gives an empty array, not null, so a reader
// can loop over it without a test.
Json DiagnosisJson(const std::vector<Finding>& findings) {
  Json out = Json::array();
  for (const auto& f : findings) {
    Json j = Json::object();
    j["code"] = std::string(FindingName(f.code));
    j["severity"] = std::string(SeverityName(f.severity));
    j["summary"] = f.summary;
    j["evidence"] = f.evidence;
    j["action"] = f.action;
    out.push_back(std::move(j));
  }
  return out;
}

// What the device needs: one entry per host, port and transport.
Json NeedsJson(const std::vector<Need>& needs) {
  Json out = Json::array();
  for (const auto& n : needs) {
    Json j = Json::object();
    j["host"] = n.host;
    j["port"] = n.port;
    j["proto"] = n.proto;
    j["purpose"] = std::string(PurposeName(n.purpose));
    // DeviceNeeds fills in the region's name just for these two purposes and leaves "" for the
    // rest. That "" becomes null here, so the need for the time server on port 123 reads "region":
    // null.
    const bool regional = n.purpose == Purpose::Vpn || n.purpose == Purpose::Other;
    j["region"] = regional ? Json(n.region) : Json(nullptr);
    j["addresses"] = n.addresses;
    j["ok"] = n.ok;
    j["checks"] = n.checks;
    out.push_back(std::move(j));
  }
  return out;
}

// The cast cuts towards zero: 1,999,999 ns gives 1, and a clock offset of -1,500,000 ns gives -1.
// Anything shorter than a millisecond therefore reads as 0, whichever its sign.
std::int64_t Milliseconds(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Changes ASCII letters only and ignores the locale, so the bytes of multi-byte UTF-8 characters
// pass through unchanged.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Json TrustStoreOrNull(const std::optional<TrustStore>& store) {
  return store ? Json(std::string(TrustStoreName(*store))) : Json(nullptr);
}

// Adds its members to the object that TestJson has begun. `result` is needed as well as the facts
// because the detail lines are kept with the check's result, not with the certificate.
void AddHttpsFacts(Json& test, const HttpsFacts& f, const CheckResult& result) {
  test["tls_version"] = f.tls ? Json(f.tls->version) : Json(nullptr);
  test["tls_cipher"] = f.tls ? Json(f.tls->cipher) : Json(nullptr);
  test["chain_end"] = ChainEndOrNull(f.chainEnd);
  test["certificate_matches_host"] = f.certificateMatchesHost ? Json(*f.certificateMatchesHost) : Json(nullptr);
  test["missing_intermediate_root"] =
      f.missingIntermediateRoot ? Json(std::string(RootKindName(*f.missingIntermediateRoot))) : Json(nullptr);
  test["trust_store"] = TrustStoreOrNull(f.trustStore);
  // Without a certificate the function ends here, after writing the null. A member that must
  // appear in both cases has to be set above this test.
  if (!f.certificate) {
    test["certificate"] = nullptr;
    return;
  }
  const CertificateFacts& c = *f.certificate;
  Json cert = Json::object();
  cert["common_name"] = c.commonName;
  cert["issuer"] = c.issuer;
  cert["expiry"] = TimeOrNull(c.expiry);
  cert["not_before"] = TimeOrNull(c.notBefore);
  cert["authority_key_id"] = c.authorityKeyId;
  cert["subject_alt_names"] = c.subjectAltNames;
  // The detail lines as the coloured report prints them after "[INFO] ".
  cert["details"] = result.details ? Json(*result.details) : Json(nullptr);
  test["certificate"] = std::move(cert);
}

void AddOpenVPNFacts(Json& test, const OpenVPNFacts& f) {
  test["transport"] = f.transport;
  test["stage_reached"] = StageOrNull(f.stageReached);
  // Null means that no answer to the login was recorded. Any recorded value other than Accepted is
  // written as "rejected", so a new PushAuth value would need its own case here.
  test["auth"] = f.auth ? Json(*f.auth == PushAuth::Accepted ? "accepted" : "rejected") : Json(nullptr);
  test["auth_message"] = TextOrNull(f.authMessage);
  if (f.certificate) {
    Json cert = Json::object();
    cert["subject"] = f.certificate->subject;
    cert["common_name"] = f.certificate->commonName;
    cert["issuer"] = f.certificate->issuer;
    cert["expiry"] = TimeOrNull(f.certificate->expiry);
    cert["not_before"] = TimeOrNull(f.certificate->notBefore);
    test["server_certificate"] = std::move(cert);
  } else {
    test["server_certificate"] = nullptr;
  }
  test["chain_end"] = ChainEndOrNull(f.chainEnd);
  test["tls_version"] = f.tls ? Json(f.tls->version) : Json(nullptr);
  test["tls_cipher"] = f.tls ? Json(f.tls->cipher) : Json(nullptr);
  test["ifconfig"] = TextOrNull(f.ifconfig);
  test["peer_id"] = f.peerId ? Json(*f.peerId) : Json(nullptr);
  test["data_cipher"] = TextOrNull(f.dataCipher);
  // The counters are plain numbers, not optionals, so they are never null. For a test without
  // recorded facts they show the defaults of OpenVPNFacts.
  test["control_packets_sent"] = f.controlPacketsSent;
  test["control_packets_received"] = f.controlPacketsReceived;
  test["control_packets_retransmitted"] = f.controlPacketsRetransmitted;
}

// Writes the members common to all tests first, then those of the test's kind. `o` must be the
// outcome of `t` itself: the caller pairs them by index. A test whose type is neither "https" nor
// "openvpn" gets the common members alone.
Json TestJson(const ConnectivityTest& t, const ProbeOutcome& o) {
  Json test = Json::object();
  test["host"] = t.Host;
  test["port"] = t.Port;
  test["proto"] = Lower(t.Proto);
  test["type"] = t.Type;
  test["ok"] = o.result.ok;
  test["error"] = ErrorOrNull(o.result.error);
  test["stage"] = StageOrNull(o.stage);
  test["failure"] = FailureOrNull(o.Failure());
  test["started_ms"] = Milliseconds(o.started);
  test["elapsed_ms"] = Milliseconds(o.elapsed);
  test["remote_address"] = AddressOrNull(o.remoteAddress);
  test["icmp"] = IcmpOrNull(o.icmp);
  test["small_segments"] = SmallSegmentsOrNull(o.smallSegments);
  test["second_try"] = SecondTryOrNull(o.secondTry);
  // The facts of the test's kind are always there, null where nothing is known.
  if (t.Type == "https") {
    // get_if gives null when the outcome holds facts of another kind or none. Default facts then
    // stand in, so the keys still appear. The temporary lives until the call below returns, which
    // is enough because AddHttpsFacts keeps no reference to it.
    const auto* https = std::get_if<HttpsFacts>(&o.facts);
    AddHttpsFacts(test, https != nullptr ? *https : HttpsFacts{}, o.result);
  } else if (t.Type == "openvpn") {
    const auto* vpn = std::get_if<OpenVPNFacts>(&o.facts);
    OpenVPNFacts none;
    none.transport = t.Proto == "tcp" ? "tcp" : "udp";
    AddOpenVPNFacts(test, vpn != nullptr ? *vpn : none);
  }
  return test;
}

}  // namespace

// Works in two steps: the walk over the regions builds their array and settles the overall result,
// then the document is put together from top to bottom. The members come out in the order they are
// assigned, so moving an assignment changes the output.
std::string RenderJsonReport(const RunRecord& run, const std::vector<Finding>& findings, std::string_view version) {
  // Empty slots are replaced by default records, so the code below can read their fields without
  // testing each slot. DeviceNeeds at the end gets `run` itself and can still tell an empty slot
  // from a filled one.
  const PublicIpRecord publicIpRecord = run.publicIp.value_or(PublicIpRecord{});
  const ClockRecord clockRecord = run.clock.value_or(ClockRecord{});
  const RequestRecord regionsRequest = run.regionsRequest.value_or(RequestRecord{});
  // The overall result starts with the requests and the clock, and the tests are added in the loop
  // below. has_value() must come before the offset is dereferenced. The findings play no part in
  // it, so a warning in the diagnosis does not by itself make "ok" false.
  bool allOk = !run.regionsError && publicIpRecord.Ok() && clockRecord.offset.has_value() &&
               !ClockOutOfTolerance(*clockRecord.offset);

  // Built before the document, although it is placed near its end: "ok" stands near the top and is
  // known only once all outcomes have been read.
  Json regions = Json::array();
  for (const auto& r : run.regions) {
    Json region = Json::object();
    region["name"] = r.region.Name;
    region["subname"] = r.region.Subname;
    region["header"] = RegionHeader(r.region);
    Json tests = Json::array();
    // Both bounds are needed because the tests and outcomes are separate lists. With five tests
    // and three outcomes, three entries are written, and only those three count towards allOk.
    for (size_t i = 0; i < r.region.Tests.size() && i < r.outcomes.size(); ++i) {
      const ProbeOutcome& outcome = r.Outcome(i);
      allOk = allOk && outcome.result.ok;
      tests.push_back(TestJson(r.region.Tests[i], outcome));
    }
    region["tests"] = std::move(tests);
    regions.push_back(std::move(region));
  }

  Json doc = Json::object();
  doc["schema"] = kReportSchema;
  doc["version"] = version;
  doc["domain"] = run.domain;
  // floor rounds down, also for times before 1970: a start at 0.1239 s past the second is given as
  // 0.123 s.
  doc["started_at"] = RFC3339(std::chrono::floor<std::chrono::milliseconds>(run.startedAt));
  doc["duration_ms"] = Milliseconds(run.duration);
  doc["ok"] = allOk;
  doc["regions_error"] = ErrorOrNull(run.regionsError);
  doc["regions_failure"] = FailureOrNull(run.RegionsFailure());
  doc["regions_remote_address"] = AddressOrNull(regionsRequest.remoteAddress);
  doc["regions_redirect_host"] = TextOrNull(regionsRequest.redirectHost);
  doc["regions_redirect_verified"] = regionsRequest.redirectFromVerifiedServer;
  doc["regions_trust_store"] = TrustStoreOrNull(regionsRequest.trustStore);
  doc["regions_started_ms"] = Milliseconds(regionsRequest.started);
  doc["regions_elapsed_ms"] = Milliseconds(regionsRequest.elapsed);

  const PublicIpRecord& ip = publicIpRecord;
  Json publicIp = Json::object();
  publicIp["ok"] = ip.Ok();
  publicIp["address"] = ip.Ok() ? Json(*ip.address) : Json(nullptr);
  // Tests the address itself and not Ok(), because error() may be read only when no address is
  // held.
  publicIp["error"] = ip.address ? Json(nullptr) : Json(ip.address.error().Text());
  publicIp["failure"] = FailureOrNull(ip.Failure());
  publicIp["started_ms"] = Milliseconds(ip.request.started);
  publicIp["elapsed_ms"] = Milliseconds(ip.request.elapsed);
  publicIp["remote_address"] = AddressOrNull(ip.request.remoteAddress);
  publicIp["redirect_host"] = TextOrNull(ip.request.redirectHost);
  publicIp["redirect_verified"] = ip.request.redirectFromVerifiedServer;
  publicIp["trust_store"] = TrustStoreOrNull(ip.request.trustStore);
  doc["public_ip"] = std::move(publicIp);

  Json clock = Json::object();
  const auto& offset = clockRecord.offset;
  // The missing offset is handled first, since the tolerance test dereferences it. A server that
  // answered with too large an offset is "out_of_tolerance", not "error".
  const char* verdict = !offset ? "error" : ClockOutOfTolerance(*offset) ? "out_of_tolerance" : "ok";
  // The string_view makes this a comparison of text. Comparing the two char pointers directly
  // would compare addresses.
  clock["ok"] = std::string_view(verdict) == "ok";
  clock["verdict"] = verdict;
  // Exactly one of "offset_ms" and "error" is non-null. The offset keeps its sign: -1.5 s is
  // written as -1500.
  clock["offset_ms"] = offset ? Json(Milliseconds(*offset)) : Json(nullptr);
  clock["server"] = clockRecord.server;
  clock["error"] = offset ? Json(nullptr) : Json(offset.error().Text());
  clock["failure"] = FailureOrNull(clockRecord.Failure());
  clock["started_ms"] = Milliseconds(clockRecord.started);
  clock["elapsed_ms"] = Milliseconds(clockRecord.elapsed);
  clock["icmp"] = IcmpOrNull(clockRecord.icmp);
  doc["clock"] = std::move(clock);

  // The array is moved out here, so `regions` must not be read after this line.
  doc["regions"] = std::move(regions);
  doc["diagnosis"] = DiagnosisJson(findings);
  doc["needs"] = NeedsJson(DeviceNeeds(run));
  return doc.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace checker
