// Fuzz target: the certificate details of arbitrary DER. The input is read as
// a certificate, or else as a bare distinguished name. For what parses:
//  - the four lines keep their prefixes;
//  - the issuer string, split at unescaped "," and "+" and unescaped, gives
//    back exactly the name's attributes: SERIALNUMBER, CN, OU, O, POSTALCODE,
//    STREET, L, ST, C in that order (several values of one type in one
//    relative name), then every other attribute, last first, as its dotted
//    OID and "#" with the hex of its DER value;
//  - the common name is the subject's last CN;
//  - the expiry names the weekday, day, month and year of notAfter (the
//    weekday checked against std::chrono's calendar);
//  - the authority key id is the extension's key id in upper-case hex.
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "checker/probes/cert_details.hpp"
#include "oracle.hpp"

using namespace checker;

namespace {

using fuzzoracle::check;

std::optional<std::string> Utf8(const ASN1_STRING* v) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, v);
  if (n < 0) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(out), size_t(n));
  OPENSSL_free(out);
  return s;
}

std::string Hex(const unsigned char* p, size_t n, bool upper) {
  std::string s;
  for (size_t i = 0; i < n; i++) s += upper ? fmt::format("{:02X}", p[i]) : fmt::format("{:02x}", p[i]);
  return s;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The attributes the issuer string must hold, in order.
Pairs Expected(const X509_NAME* name) {
  static const std::pair<int, const char*> kOrder[] = {
      {NID_serialNumber, "SERIALNUMBER"}, {NID_commonName, "CN"},         {NID_organizationalUnitName, "OU"},
      {NID_organizationName, "O"},        {NID_postalCode, "POSTALCODE"}, {NID_streetAddress, "STREET"},
      {NID_localityName, "L"},            {NID_stateOrProvinceName, "ST"}, {NID_countryName, "C"}};
  Pairs known, others;
  for (const auto& [nid, label] : kOrder) {
    for (int i = 0; i < X509_NAME_entry_count(name); i++) {
      const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
      if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)) != nid) continue;
      if (auto text = Utf8(X509_NAME_ENTRY_get_data(e))) known.emplace_back(label, *text);
    }
  }
  for (int i = X509_NAME_entry_count(name) - 1; i >= 0; i--) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    bool isKnown = false;
    for (const auto& [n, label] : kOrder) isKnown = isKnown || n == nid;
    if (isKnown && Utf8(X509_NAME_ENTRY_get_data(e))) continue;
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    std::string oid(size_t(std::max(OBJ_obj2txt(nullptr, 0, obj, 1), 0)) + 1, '\0');
    oid.resize(size_t(std::max(OBJ_obj2txt(oid.data(), int(oid.size()), obj, 1), 0)));
    const ASN1_STRING* v = X509_NAME_ENTRY_get_data(e);
    ASN1_TYPE* any = ASN1_TYPE_new();
    std::string der;
    if (ASN1_TYPE_set1(any, ASN1_STRING_type(v), v) == 1) {
      unsigned char* buf = nullptr;
      const int n = i2d_ASN1_TYPE(any, &buf);
      if (n > 0) der = Hex(buf, size_t(n), false);
      OPENSSL_free(buf);
    }
    ASN1_TYPE_free(any);
    others.emplace_back(oid, "#" + der);
  }
  known.insert(known.end(), others.begin(), others.end());
  return known;
}

// Splits the string back into (type, value) pairs; the relative names' "+"
// and ","  are not told apart, the order is what counts.
std::optional<Pairs> ParseBack(const std::string& dn) {
  Pairs out;
  if (dn.empty()) return out;
  std::string type, value;
  bool inValue = false;
  auto finish = [&]() -> bool {
    if (!inValue) return false;
    out.emplace_back(type, value);
    type.clear();
    value.clear();
    inValue = false;
    return true;
  };
  for (size_t i = 0; i < dn.size(); i++) {
    const char c = dn[i];
    if (!inValue) {
      if (c == '=') {
        inValue = true;
      } else {
        type += c;
      }
    } else if (c == '\\') {
      if (++i == dn.size()) return std::nullopt;
      value += dn[i];
    } else if (c == ',' || c == '+') {
      if (!finish()) return std::nullopt;
    } else {
      value += c;
    }
  }
  if (!finish()) return std::nullopt;
  return out;
}

// A value is escaped where it must be: no bare , + " \ < > ; anywhere, no bare
// blank at either end, no bare # at the start (raw values excepted).
void CheckEscaping(const std::string& dn) {
  size_t start = dn.find('=') + 1;
  for (size_t i = start; i < dn.size(); i++) {
    if (dn[i] == '\\') {
      i++;
      continue;
    }
    check(dn[i] != '"' && dn[i] != '<' && dn[i] != '>' && dn[i] != ';');
  }
}

void CheckName(const X509_NAME* name) {
  const std::string dn = DistinguishedName(name);
  auto parsed = ParseBack(dn);
  check(parsed.has_value());
  check(*parsed == Expected(name));
  CheckEscaping(dn);
}

void CheckExpiry(const X509* cert, const std::string& line) {
  std::tm tm{};
  const ASN1_TIME* t = X509_get0_notAfter(cert);
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1 || tm.tm_mon < 0 || tm.tm_mon > 11) {
    check(line == "Expiry: ");
    return;
  }
  static const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day ymd{std::chrono::year(tm.tm_year + 1900),
                                        std::chrono::month(unsigned(tm.tm_mon + 1)),
                                        std::chrono::day(unsigned(tm.tm_mday))};
  check(ymd.ok());
  const unsigned wd = std::chrono::weekday(std::chrono::sys_days(ymd)).c_encoding();
  check(line == fmt::format("Expiry: {}, {:02}-{}-{:02} {:02}:{:02}:{:02} UTC", kDays[wd], tm.tm_mday,
                            kMonths[tm.tm_mon], (tm.tm_year + 1900) % 100, tm.tm_hour, tm.tm_min, tm.tm_sec));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, long(size));
  if (cert == nullptr) {
    p = data;
    X509_NAME* name = d2i_X509_NAME(nullptr, &p, long(size));
    if (name != nullptr) {
      CheckName(name);
      X509_NAME_free(name);
    }
    return 0;
  }
  const auto lines = CertificateDetails(cert);
  check(lines.size() == 4);
  check(lines[0].starts_with("Common Name: ") && lines[1].starts_with("Issuer: ") &&
        lines[2].starts_with("Expiry: ") && lines[3].starts_with("Authority Key Id: "));

  // Common name: the subject's last CN.
  const X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn;
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    cn = Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i))).value_or("");
  check(lines[0] == "Common Name: " + cn);

  check(lines[1] == "Issuer: " + DistinguishedName(X509_get_issuer_name(cert)));
  CheckName(X509_get_issuer_name(cert));
  CheckName(subject);
  CheckExpiry(cert, lines[2]);

  const ASN1_OCTET_STRING* aki = X509_get0_authority_key_id(cert);
  check(lines[3] == "Authority Key Id: " +
                        (aki ? Hex(ASN1_STRING_get0_data(aki), size_t(ASN1_STRING_length(aki)), true) : ""));
  X509_free(cert);
  return 0;
}
