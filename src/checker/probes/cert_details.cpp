// Certificate fields in the forms the report shows, read with OpenSSL.
#include "checker/probes/cert_details.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <memory>
#include <optional>

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include "checker/probes/public_roots.hpp"
#include "platform/trust_store.hpp"
#include "checker/report/time_text.hpp"
#include "shared/hex.hpp"

namespace checker {

namespace {

// The entry's value as UTF-8 text, or nothing when it is not a string.
std::optional<std::string> Utf8(const ASN1_STRING* value) {
  // X509_NAME_ENTRY_get_data results arrive here unchecked, so a null value is answered like an
  // unreadable one.
  if (value == nullptr) return std::nullopt;
  unsigned char* out = nullptr;
  // The conversion allocates `out`, which this function must release with OPENSSL_free; a negative
  // result leaves nothing to free.
  int n = ASN1_STRING_to_UTF8(&out, value);
  if (n < 0) return std::nullopt;
  // The length comes from the conversion rather than from a terminator, so a zero byte inside the
  // value stays in the text.
  std::string s(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Backslash before , + " \ < > ; anywhere, before a blank at either end and
// before a number sign at the start.
std::string EscapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    char c = v[i];
    bool escape = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';':
        escape = true;
        break;
      case ' ':
        escape = i == 0 || i == v.size() - 1;
        break;
      case '#':
        escape = i == 0;
        break;
      default:
        break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

// "<dotted oid>=#<hex of the value's DER encoding>".
std::string RawAttribute(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  std::array<char, 128> oid{};
  // The last argument asks for the dotted number even when OpenSSL knows a name. The result is the
  // length the full text needs, which can exceed the buffer, hence the cap at 127 characters
  // below; zero or less gives an empty oid.
  int len = OBJ_obj2txt(oid.data(), static_cast<int>(oid.size()), obj, 1);
  std::string oidText(oid.data(), len > 0 ? std::min<size_t>(static_cast<size_t>(len), oid.size() - 1) : 0);

  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
  std::string der;
  if (value != nullptr) {
    // The value is wrapped in an ASN1_TYPE because encoding that writes the tag and length along
    // with the content: a UTF8String "ab" gives 0c026162. ASN1_TYPE_set1 copies the value, so
    // freeing the wrapper leaves the certificate's name untouched.
    std::unique_ptr<ASN1_TYPE, decltype(&ASN1_TYPE_free)> any(ASN1_TYPE_new(), ASN1_TYPE_free);
    if (any && ASN1_TYPE_set1(any.get(), ASN1_STRING_type(value), value) == 1) {
      unsigned char* buf = nullptr;
      int n = i2d_ASN1_TYPE(any.get(), &buf);
      if (n > 0) der = shared::Hex({buf, static_cast<size_t>(n)});
      // `buf` is still null when the encoding failed, which OPENSSL_free accepts.
      OPENSSL_free(buf);
    }
  }
  return oidText + "=#" + der;
}

// Ties an OpenSSL attribute number to its label. The position in kRecognised is also the index
// into `values` in DistinguishedName, so reordering the table reorders the output.
struct Recognised {
  int nid;
  const char* name;
};
// Written in this order: most specific first.
constexpr std::array<Recognised, 9> kRecognised{{
    {NID_serialNumber, "SERIALNUMBER"},
    {NID_commonName, "CN"},
    {NID_organizationalUnitName, "OU"},
    {NID_organizationName, "O"},
    {NID_postalCode, "POSTALCODE"},
    {NID_streetAddress, "STREET"},
    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "ST"},
    {NID_countryName, "C"},
}};


}  // namespace

std::string CommonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (subject == nullptr) return "";
  int last = -1;
  // Each search resumes after the index it is given, so -1 starts at the first entry. A negative
  // answer ends the loop, with `last` on the final match.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    last = i;
  if (last < 0) return "";
  return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last))).value_or("");
}

// Works in two passes: entries are first sorted into one bucket per recognised type, then the
// buckets are written in table order. A name stored as C=US, O=Org, CN=a comes out as
// "CN=a,O=Org,C=US".
std::string DistinguishedName(const X509_NAME* name) {
  if (name == nullptr) return "";
  std::array<std::vector<std::string>, kRecognised.size()> values;
  std::vector<std::string> others;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    bool placed = false;
    for (size_t k = 0; k < kRecognised.size() && !placed; ++k) {
      if (kRecognised[k].nid != nid) continue;
      // A recognised type whose value cannot be turned into text is not lost: `placed` stays false
      // and the entry goes to `others` in its raw form.
      if (auto text = Utf8(X509_NAME_ENTRY_get_data(entry))) {
        values[k].push_back(EscapeValue(*text));
        placed = true;
      }
      break;
    }
    if (!placed) others.push_back(RawAttribute(entry));
  }

  std::vector<std::string> rdns;
  for (size_t k = 0; k < kRecognised.size(); ++k) {
    if (values[k].empty()) continue;
    std::string rdn;
    // Values of one type keep the order they have in the name, so OU a followed by OU b gives
    // "OU=a+OU=b".
    for (size_t j = 0; j < values[k].size(); ++j) {
      if (j > 0) rdn += '+';
      rdn += std::string(kRecognised[k].name) + "=" + values[k][j];
    }
    rdns.push_back(std::move(rdn));
  }
  // Unrecognised attributes come last, most specific (last in the name) first.
  for (auto it = others.rbegin(); it != others.rend(); ++it) rdns.push_back(*it);

  std::string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i > 0) out += ',';
    out += rdns[i];
  }
  return out;
}

std::string ExpiryRFC850(const X509* cert) {
  const auto notAfter = NotAfter(cert);
  return notAfter ? RFC850(*notAfter) : "";
}

std::string AuthorityKeyId(X509* cert) {
  // The pointer belongs to the certificate and must not be freed here.
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert);
  if (id == nullptr) return "";
  return shared::Hex({ASN1_STRING_get0_data(id), static_cast<size_t>(ASN1_STRING_length(id))},
                     shared::HexDigits::Upper);
}

// A field that cannot be read leaves its label with nothing after it, so the result has four lines
// in this order whatever the certificate holds.
std::vector<std::string> CertificateDetails(X509* leaf) {
  return {
      "Common Name: " + CommonName(leaf),
      "Issuer: " + DistinguishedName(X509_get_issuer_name(leaf)),
      "Expiry: " + ExpiryRFC850(leaf),
      "Authority Key Id: " + AuthorityKeyId(leaf),
  };
}

namespace {

std::optional<std::chrono::sys_seconds> TimeOf(const ASN1_TIME* time) {
  using namespace std::chrono;
  std::tm tm{};
  // The null check has to come first: ASN1_TIME_to_tm takes a null time to mean the current time
  // and would report success.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  // OpenSSL has checked the fields; a date that still does not exist is not read.
  const year_month_day date{year(tm.tm_year + 1900), month(static_cast<unsigned>(tm.tm_mon + 1)),
                            day(static_cast<unsigned>(tm.tm_mday))};
  // A second of 60 is let through and carries over in the sum below: 23:59:60 becomes 00:00:00 of
  // the next day.
  if (!date.ok() || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 ||
      tm.tm_sec > 60)
    return std::nullopt;
  return sys_days(date) + hours(tm.tm_hour) + minutes(tm.tm_min) + seconds(tm.tm_sec);
}

}  // namespace

std::optional<std::chrono::sys_seconds> NotAfter(const X509* cert) { return TimeOf(X509_get0_notAfter(cert)); }

std::optional<std::chrono::sys_seconds> NotBefore(const X509* cert) { return TimeOf(X509_get0_notBefore(cert)); }

std::vector<std::string> SubjectAltNames(X509* cert) {
  std::vector<std::string> names;
  // The decoded list is a new object owned by this function. Null also covers an extension that is
  // repeated or cannot be decoded, and gives an empty list just as an absent one does.
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans == nullptr) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(sans, i);
    // `type` tells which member of the union `d` is valid, so it must be tested before either is
    // read.
    if (name->type == GEN_DNS) {
      if (auto text = Utf8(name->d.dNSName)) names.push_back(*text);
    } else if (name->type == GEN_IPADD) {
      const unsigned char* p = ASN1_STRING_get0_data(name->d.iPAddress);
      const int n = ASN1_STRING_length(name->d.iPAddress);
      if (n == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(p, p + 4, b.begin());
        names.push_back(asio::ip::address_v4(b).to_string());
      } else if (n == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(p, p + 16, b.begin());
        names.push_back(asio::ip::address_v6(b).to_string());
      }
    }
  }
  GENERAL_NAMES_free(sans);
  return names;
}

// The helpers work independently and answer with an empty value when a field is missing, so one
// unreadable field does not cost the others.
CertificateFacts CertificateFactsOf(X509* cert) {
  CertificateFacts f;
  f.subject = DistinguishedName(X509_get_subject_name(cert));
  f.commonName = CommonName(cert);
  f.issuer = DistinguishedName(X509_get_issuer_name(cert));
  f.expiry = NotAfter(cert);
  f.notBefore = NotBefore(cert);
  f.authorityKeyId = AuthorityKeyId(cert);
  f.subjectAltNames = SubjectAltNames(cert);
  return f;
}

std::string SHA256Fingerprint(const X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // `n` receives the digest's real length, 32 bytes here, which gives the 64 digits.
  if (X509_digest(cert, EVP_sha256(), md, &n) != 1) return "";
  return shared::Hex({md, n});
}

std::vector<std::string> PemFingerprints(std::string_view pem) {
  std::vector<std::string> prints;
  // The BIO reads `pem` in place without copying it, and takes an explicit length, so the view
  // needs no terminator but must stay valid throughout the loop.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (bio) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    // Null means either the end of the text or a certificate that cannot be parsed; reading stops
    // at both, keeping the fingerprints found so far.
    if (cert == nullptr) break;
    prints.push_back(SHA256Fingerprint(cert));
    X509_free(cert);
  }
  // Running out of certificates leaves an error in the thread's OpenSSL queue even on a normal
  // end, where a later call's error check could mistake it for its own.
  ERR_clear_error();
  return prints;
}

ChainEnd ChainEndOf(X509* cert, bool verified, const std::vector<std::string>& cloudRoots, bool systemProgram) {
  // The root kind starts as Unknown and changes only for a verified chain, since the names in an
  // unverified certificate prove nothing about who issued it.
  ChainEnd end{DistinguishedName(X509_get_subject_name(cert)), DistinguishedName(X509_get_issuer_name(cert)),
               SHA256Fingerprint(cert), RootKind::Unknown};
  if (verified) {
    // Fingerprints are compared as exact text, so `cloudRoots` must hold lower-case hex as
    // SHA256Fingerprint writes it, for instance from PemFingerprints.
    const bool cloud = std::find(cloudRoots.begin(), cloudRoots.end(), end.sha256) != cloudRoots.end();
    // A root added to the public program after the build is no stranger's: the system shipping it, or its root
    // program vouching for it, says so.
    const bool publicRoot = systemProgram || IsPublicRoot(end.sha256) ||
                            platform::DistributionShipsRoot(std::string(kPublicRootsFolder), end.sha256);
    // Cloud is tested first, so a root that is both in `cloudRoots` and public is reported as
    // Cloud.
    end.root = cloud ? RootKind::Cloud : publicRoot ? RootKind::Public : RootKind::Other;
  }
  return end;
}

}  // namespace checker
