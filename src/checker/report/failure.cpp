// The failure codes, their names and their sentinels.
#include "checker/report/failure.hpp"

#include <string>
#include <vector>

namespace checker {

// Lets a failure code ride inside a base::Error and be read back without parsing text. FailureName
// supplies the text from which Sentinels makes one error per code on first use; WithFailure and
// FailureError wrap that sentinel into an error. On the way back CarriedFailure tries each
// sentinel against the error's chain with base::Is, and FailureOf turns a miss into Other.
std::string_view FailureName(FailureCode code) {
  switch (code) {
    case FailureCode::DnsNoSuchHost: return "dns_no_such_host";
    case FailureCode::DnsTimeout: return "dns_timeout";
    case FailureCode::DnsBlocked: return "dns_blocked";
    case FailureCode::ConnectionRefused: return "connection_refused";
    case FailureCode::ConnectionReset: return "connection_reset";
    case FailureCode::Timeout: return "timeout";
    case FailureCode::Eof: return "eof";
    case FailureCode::TlsUnknownAuthority: return "tls_unknown_authority";
    case FailureCode::TlsNameMismatch: return "tls_name_mismatch";
    case FailureCode::TlsExpired: return "tls_expired";
    case FailureCode::TlsAlert: return "tls_alert";
    case FailureCode::TlsProtocolVersion: return "tls_protocol_version";
    case FailureCode::PushIncomplete: return "push_incomplete";
    case FailureCode::DnsRefused: return "dns_refused";
    case FailureCode::Unreachable: return "unreachable";
    case FailureCode::BlockedLocally: return "blocked_locally";
    case FailureCode::HttpStatus: return "http_status";
    case FailureCode::BadAnswer: return "bad_answer";
    case FailureCode::Other: return "other";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new code lacks its case.
  return "other";
}

namespace {

const std::vector<base::Error>& Sentinels() {
  static const std::vector<base::Error> sentinels = [] {
    std::vector<base::Error> made;
    // A sentinel's position must equal its code's number, because FailureSentinel indexes with it:
    // DnsTimeout is number 1, so it has to be made second. Reordering the enum or kFailureCodes
    // alone would hand out the wrong sentinel.
    for (FailureCode code : kFailureCodes) made.push_back(base::Error::New(std::string(FailureName(code))));
    return made;
  }();
  return sentinels;
}

}  // namespace

const base::Error& FailureSentinel(FailureCode code) { return Sentinels()[static_cast<size_t>(code)]; }

base::Error WithFailure(const base::Error& err, FailureCode code) {
  // A code that `err` already carries is kept, not replaced. With Timeout inside and Eof added,
  // CarriedFailure still returns Timeout, which comes earlier in kFailureCodes.
  return base::Error::Wrapping(err.Text(), {err, FailureSentinel(code)});
}

base::Error FailureError(std::string text, FailureCode code) {
  return base::Error::Wrapping(std::move(text), {FailureSentinel(code)});
}

std::optional<FailureCode> CarriedFailure(const base::Error& err) {
  for (FailureCode code : kFailureCodes)
    if (base::Is(err, FailureSentinel(code))) return code;
  return std::nullopt;
}

// Other here means either that the error carries Other or that it carries nothing; CarriedFailure
// tells the two apart.
FailureCode FailureOf(const base::Error& err) { return CarriedFailure(err).value_or(FailureCode::Other); }

}  // namespace checker
