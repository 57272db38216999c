#include <gtest/gtest.h>

#include <openssl/objects.h>

#include <string>
#include <vector>

#include "checker/probes/cert_details.hpp"
#include "test_pki.hpp"

namespace checker {
namespace {

using NamePtr = std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)>;

struct Attribute {
  std::string oid;  // short name or dotted identifier
  std::string value;
  int type = MBSTRING_UTF8;
};

NamePtr MakeName(const std::vector<Attribute>& attributes) {
  NamePtr name(X509_NAME_new(), X509_NAME_free);
  for (const auto& a : attributes) {
    ASN1_OBJECT* obj = OBJ_txt2obj(a.oid.c_str(), 0);
    EXPECT_NE(obj, nullptr) << a.oid;
    EXPECT_EQ(X509_NAME_add_entry_by_OBJ(name.get(), obj, a.type, reinterpret_cast<const unsigned char*>(a.value.data()),
                                         static_cast<int>(a.value.size()), -1, 0),
              1)
        << a.oid;
    ASN1_OBJECT_free(obj);
  }
  return name;
}

TEST(DistinguishedName, OrderMultiValuesUnknownsAndEscaping) {
  struct Case {
    std::vector<Attribute> attributes;  // in certificate order
    std::string expected;
  };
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

TEST(CertificateFields, ExpiryInRfc850Form) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"261231235959Z", "Thursday, 31-Dec-26 23:59:59 UTC"},
      {"20000229120000Z", "Tuesday, 29-Feb-00 12:00:00 UTC"},
      {"990101000000Z", "Friday, 01-Jan-99 00:00:00 UTC"},
      {"20500101000000Z", "Saturday, 01-Jan-50 00:00:00 UTC"},
      {"20380119031408Z", "Tuesday, 19-Jan-38 03:14:08 UTC"},
  };
  for (const auto& [asn1, text] : cases) {
    checkertest::X509Ptr cert(X509_new(), X509_free);
    ASSERT_EQ(ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), asn1.c_str()), 1) << asn1;
    EXPECT_EQ(ExpiryRFC850(cert.get()), text);
  }
}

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
  EXPECT_EQ(CommonName(leaf.cert.get()), "last");
  std::string aki = AuthorityKeyId(leaf.cert.get());
  EXPECT_EQ(aki, ca.KeyIdHex());
  EXPECT_EQ(aki.size(), 40u);  // a SHA-1 key hash, two upper-case digits per byte
  EXPECT_EQ(aki.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

}  // namespace
}  // namespace checker
