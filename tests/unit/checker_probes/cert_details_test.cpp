/*
 * Checks the text and times that the checker reads from a certificate: distinguished names, start
 * and expiry dates, common name and authority key id. Names are built attribute by attribute with
 * OpenSSL, dates are written straight into unsigned certificates in memory, and the one test that
 * needs a real issuer takes a leaf from a test CA. Results are compared with fixed text, with a
 * calendar computation or with the CA's own key id.
 */
#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <fmt/format.h>

#include <chrono>

#include <string>
#include <vector>

#include "checker/probes/cert_details.hpp"
#include "checker/report/json_report.hpp"
#include "test_pki.hpp"

namespace checker {
namespace {

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

struct Attribute {
  std::string oid;  // short name or dotted identifier
  std::string value;
  // An MBSTRING type lets OpenSSL choose the string type that suits the attribute, so emailAddress
  // becomes an IA5String; a V_ASN1 type is stored with that tag as given.
  int type = MBSTRING_UTF8;
};

// Adds the attributes in the order given, each as an RDN of its own (position -1 appends, set 0
// opens a new RDN). A "+" in an expected name therefore comes from DistinguishedName joining equal
// types, not from the input. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
NamePtr MakeName(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new(), X509_NAME_free);
  for (const auto& a : attributes) {
    ASN1_OBJECT* obj = OBJ_txt2obj(a.oid.c_str(), 0);
    EXPECT_NE(obj, nullptr) << a.oid;
    EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name.get(), obj, a.type, reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, 0),
              1)
        << a.oid;
    // The name holds its own copy of the object, so this one is freed in each round.
    ASN1_OBJECT_free(obj);
  }
  return name;
}

TEST(DistinguishedName, OrderMultiValuesUnknownsAndEscaping) {
  struct Case {
    std::vector<Attribute> attributes;  // in certificate order
    std::string expected;
  };
  // The last two attributes of the seventh case are printed as a dotted identifier and the DER of
  // the value in hex: "xy" as a PrintableString is tag 13, length 02, bytes 78 79, hence
  // #13027879. A "#" is escaped at the start of a value but not inside it, a space at either end
  // is escaped, and UTF-8 bytes pass unchanged.
  const std::vector<Case> cases = {
      {{{"C", "NL"}, {"O", "Example Ltd"}, {"CN", "Example Root CA"}}, "CN=Example Root CA,O=Example Ltd,C=NL"},
      {{{"CN", "n"}, {"C", "NL"}, {"L", "l"}, {"ST", "st"}, {"street", "s"}, {"postalCode", "1234"}, {"OU", "u"},
        {"O", "o"}, {"serialNumber", "42"}},
       "SERIALNUMBER=42,CN=n,OU=u,O=o,POSTALCODE=1234,STREET=s,L=l,ST=st,C=NL"},
      {{{"OU", "a"}, {"CN", "x"}, {"OU", "b"}}, "CN=x,OU=a+OU=b"},
      {{{"CN", " lead,+\"\\<>;trail "}}, "CN=\\ lead\\,\\+\\\"\\\\\\<\\>\\;trail\\ "},
      {{{"CN", "#start mid# end"}}, "CN=\\#start mid# end"},
      {{{"O", "Z\xc3\xbcrich"}}, "O=Z\xc3\xbcrich"},
      {{{"CN", "x"}, {"emailAddress", "a@b.test"}, {"1.2.3.4", "xy", V_ASN1_PRINTABLESTRING}},
       "CN=x,1.2.3.4=#13027879,1.2.840.113549.1.9.1=#16086140622e74657374"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    NamePtr name = MakeName(c.attributes);
    EXPECT_EQ(DistinguishedName(name.get()), c.expected);
  }
}

// Every date a certificate can carry, UTCTime (1950-2049) and GeneralizedTime (from 2050) alike,
// in the text report's RFC 850 form and the JSON's RFC 3339 form: before 1970, past 2038 (32-bit
// time_t), past 2262 (nanoseconds in 64 bits), past 3000 (Windows' gmtime), and RFC 5280's
// 99991231235959Z for "no well-defined expiration".
TEST(CertificateFields, ExpiryOfEveryYearFrom1950To9999) {
  struct Case {
    std::string asn1, text, json;
  };
  // Two-digit years follow the UTCTime rule: 50 to 99 mean 19xx and 00 to 49 mean 20xx. The RFC
  // 850 text drops the century again, so 1950 and 2050 both read 01-Jan-50 and differ only in the
  // weekday, Sunday against Saturday.
  const std::vector<Case> cases = {
      {"500101000000Z", "Sunday, 01-Jan-50 00:00:00 UTC", "1950-01-01T00:00:00.000Z"},
      {"691231235959Z", "Wednesday, 31-Dec-69 23:59:59 UTC", "1969-12-31T23:59:59.000Z"},
      {"700101000000Z", "Thursday, 01-Jan-70 00:00:00 UTC", "1970-01-01T00:00:00.000Z"},
      {"990101000000Z", "Friday, 01-Jan-99 00:00:00 UTC", "1999-01-01T00:00:00.000Z"},
      {"20000229120000Z", "Tuesday, 29-Feb-00 12:00:00 UTC", "2000-02-29T12:00:00.000Z"},
      {"261231235959Z", "Thursday, 31-Dec-26 23:59:59 UTC", "2026-12-31T23:59:59.000Z"},
      {"20380119031408Z", "Tuesday, 19-Jan-38 03:14:08 UTC", "2038-01-19T03:14:08.000Z"},
      {"491231235959Z", "Friday, 31-Dec-49 23:59:59 UTC", "2049-12-31T23:59:59.000Z"},
      {"20500101000000Z", "Saturday, 01-Jan-50 00:00:00 UTC", "2050-01-01T00:00:00.000Z"},
      {"22620411234717Z", "Friday, 11-Apr-62 23:47:17 UTC", "2262-04-11T23:47:17.000Z"},
      {"22620412000000Z", "Saturday, 12-Apr-62 00:00:00 UTC", "2262-04-12T00:00:00.000Z"},
      {"30001231235959Z", "Wednesday, 31-Dec-00 23:59:59 UTC", "3000-12-31T23:59:59.000Z"},
      {"30010101000000Z", "Thursday, 01-Jan-01 00:00:00 UTC", "3001-01-01T00:00:00.000Z"},
      {"99991231235959Z", "Friday, 31-Dec-99 23:59:59 UTC", "9999-12-31T23:59:59.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asn1);
    checkertest::X509Ptr cert(X509_new(), X509_free);
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), c.asn1.c_str()), 1);
    EXPECT_EQ(ExpiryRFC850(cert.get()), c.text);
    EXPECT_EQ(CertificateDetails(cert.get())[2], "Expiry: " + c.text);
    const auto notAfter = NotAfter(cert.get());
    ASSERT_TRUE(notAfter.has_value());
    EXPECT_EQ(RFC3339(*notAfter), c.json);
    EXPECT_EQ(CertificateFactsOf(cert.get()).expiry, notAfter);
    // The start of the validity reads the same way.
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), c.asn1.c_str()), 1);
    EXPECT_EQ(NotBefore(cert.get()), notAfter);
    EXPECT_EQ(CertificateFactsOf(cert.get()).notBefore, notAfter);
  }
}

// Every 13th day from 1950 to 9999 (so every day of the month and every month come up): both forms
// name the day, month and year that the calendar does.
TEST(CertificateFields, DatesFollowTheCalendar) {
  using namespace std::chrono;
  const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (sys_days d = sys_days(year(1950) / January / 1); d <= sys_days(year(9999) / December / 31); d += days(13)) {
    const year_month_day ymd(d);
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const unsigned dd = static_cast<unsigned>(ymd.day());
    const std::string text = RFC850(sys_seconds(d) + hours(13) + minutes(5) + seconds(9));
    const std::string json = RFC3339(sys_seconds(d) + hours(13) + minutes(5) + seconds(9));
    const std::string date = fmt::format("{:02}-{}-{:02} 13:05:09 UTC", dd, kMonths[m - 1], y % 100);
    // The weekday is left out by ends_with; the table in the test above covers it. The loop visits
    // about 226,000 dates, so the first mismatch ends the test instead of printing a failure for
    // each date.
    if (!text.ends_with(date) || json != fmt::format("{:04}-{:02}-{:02}T13:05:09.000Z", y, m, dd)) {
      ADD_FAILURE() << y << "-" << m << "-" << dd << ": " << text << " / " << json;
      return;
    }
  }
}

// A certificate as a peer may send it: its times are read by OpenSSL's rules, and a time that
// OpenSSL does not read leaves the expiry empty, never a wrong date.
TEST(CertificateFields, UnreadableExpiryIsEmpty) {
  checkertest::X509Ptr cert(X509_new(), X509_free);
  ASN1_TIME* t = X509_getm_notAfter(cert.get());
  // ASN1_STRING_set stores the bytes unchecked, whereas ASN1_TIME_set_string would refuse them. It
  // does not touch the type, so that is set by hand afterwards.
  ASSERT_EQ(ASN1_STRING_set(t, "99991332235959Z", 15), 1);  // month 13
  t->type = V_ASN1_GENERALIZEDTIME;
  EXPECT_EQ(ExpiryRFC850(cert.get()), "");
  EXPECT_FALSE(NotAfter(cert.get()).has_value());
  EXPECT_FALSE(CertificateFactsOf(cert.get()).expiry.has_value());
}

// Absent names, dates and extensions leave the label with nothing after it, so the list keeps its
// four entries and the expiry stays at index 2, where the expiry test reads it.
TEST(CertificateFields, EmptyCertificateGivesEmptyFields) {
  checkertest::X509Ptr cert(X509_new(), X509_free);
  const std::vector<std::string> expected = {"Common Name: ", "Issuer: ", "Expiry: ", "Authority Key Id: "};
  EXPECT_EQ(CertificateDetails(cert.get()), expected);
}

TEST(CertificateFields, CommonNameAndAuthorityKeyId) {
  checkertest::TestCA ca;
  checkertest::Leaf leaf = ca.Issue({.subject = {{"CN", "first"}, {"O", "o"}, {"CN", "last"}},
                                     .dnsNames = {},
                                     .ips = {},
                                     .authorityKeyId = true,
                                     .notAfter = ""});
  // Of two CN attributes the one added last is reported.
  EXPECT_EQ(CommonName(leaf.cert.get()), "last");
  std::string aki = AuthorityKeyId(leaf.cert.get());
  EXPECT_EQ(aki, ca.KeyIdHex());
  EXPECT_EQ(aki.size(), 40u);  // a SHA-1 key hash, two upper-case digits per byte
  EXPECT_EQ(aki.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace checker
