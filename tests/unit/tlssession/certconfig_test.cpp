#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ovcore/internal/tlssession/certconfig.hpp"
#include "ovcore/internal/tlssession/errors.hpp"
#include "support/temp_dir.hpp"
#include "testpki.hpp"

using namespace ovcore;
using namespace ovcore::tlssession;
using namespace tlstest;

namespace {

struct fixture {
  authority ca = authority::root("test ca");
  authority other = authority::root("other ca");
  serverIdentity client = leafFrom(ca, {"client", false, {}});
  // A folder of this test's own: ctest runs the tests of this suite as
  // parallel processes, and a shared folder would let one overwrite another's key.
  testsupport::TempDir tmp{"reachmark-tls-certconfig-"};
  const std::filesystem::path& dir = tmp.Path();
  std::string write(const std::string& name, const std::string& content) {
    auto p = dir / name;
    std::ofstream(p) << content;
    return p.string();
  }
};

// Options with only the certificate fields set.
struct optionsSpec {
  config::OpenVPNOptions o;
  optionsSpec& caPath(std::string v) { o.CAPath = std::move(v); return *this; }
  optionsSpec& certPath(std::string v) { o.CertPath = std::move(v); return *this; }
  optionsSpec& keyPath(std::string v) { o.KeyPath = std::move(v); return *this; }
  optionsSpec& ca(const std::string& v) { o.CA = bytesOf(v); return *this; }
  optionsSpec& cert(const std::string& v) { o.Cert = bytesOf(v); return *this; }
  optionsSpec& key(const std::string& v) { o.Key = bytesOf(v); return *this; }
};

X509* onlyCA(const certConfig& c) {
  auto pool = c.authority();
  EXPECT_EQ(pool->certs.size(), 1u);
  return pool->certs.empty() ? nullptr : pool->certs.front().get();
}

}  // namespace

TEST(CertConfig, SourcesAndPrecedence) {
  fixture f;
  const std::string caPath = f.write("ca.pem", toPEM(f.other.cert.get()));
  const std::string certPath = f.write("cert.pem", toPEM(f.client.leaf.get()));
  const std::string keyPath = f.write("key.pem", keyToPEM(f.client.key.get()));

  struct Case {
    const char* name;
    optionsSpec opts;
    X509* wantCA;
    bool wantPair;
  } cases[] = {
      // Only a CA path: the bytes are used, not the path.
      {"ca path alone", optionsSpec().caPath(caPath).ca(toPEM(f.ca.cert.get())), f.ca.cert.get(), false},
      {"ca bytes alone", optionsSpec().ca(toPEM(f.ca.cert.get())), f.ca.cert.get(), false},
      {"bytes with pair",
       optionsSpec().ca(toPEM(f.ca.cert.get())).cert(toPEM(f.client.leaf.get())).key(keyToPEM(f.client.key.get())),
       f.ca.cert.get(),
       true},
      {"three paths win over bytes",
       optionsSpec().caPath(caPath).certPath(certPath).keyPath(keyPath).ca(toPEM(f.ca.cert.get())),
       f.other.cert.get(),
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = newCertConfigFromOptions(c.opts.o);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    X509* got = onlyCA(**cfg);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(X509_cmp(got, c.wantCA), 0);
    EXPECT_EQ((*cfg)->cert() != nullptr, c.wantPair);
  }
}

TEST(CertConfig, Errors) {
  fixture f;
  const std::string caPEM = toPEM(f.ca.cert.get());
  const std::string goodCA = f.write("ca.pem", caPEM);
  const std::string notPEM = f.write("junk.pem", "not a certificate");
  const std::string missing = (f.dir / "missing.pem").string();
  const std::string cert = f.write("cert.pem", toPEM(f.client.leaf.get()));
  const std::string otherKey = f.write("otherkey.pem", keyToPEM(f.other.key.get()));

  struct Case {
    const char* name;
    optionsSpec opts;
    const base::Error* sentinel;
    std::string text;
  } cases[] = {
      {"ca bytes not pem", optionsSpec().ca("hello"), &ErrBadCAConf, "bad ca conf: cannot parse ca cert"},
      {"no ca at all", optionsSpec(), &ErrBadCAConf, "bad ca conf: cannot parse ca cert"},
      {"ca file missing", optionsSpec().caPath(missing).certPath(cert).keyPath(cert), &ErrBadCAConf,
       "bad ca conf: open " + missing + ": No such file or directory"},
      {"ca file not pem", optionsSpec().caPath(notPEM).certPath(cert).keyPath(cert), &ErrBadCAConf,
       "bad ca conf: cannot parse ca cert"},
      {"key file missing", optionsSpec().caPath(goodCA).certPath(cert).keyPath(missing), &ErrBadKeypairConf,
       "bad keypair conf: open " + missing + ": No such file or directory"},
      {"key of another certificate", optionsSpec().caPath(goodCA).certPath(cert).keyPath(otherKey), &ErrBadKeypairConf,
       "bad keypair conf: private key does not match public key"},
      {"key bytes not pem", optionsSpec().ca(caPEM).cert(toPEM(f.client.leaf.get())).key("x"),
       &ErrBadKeypairConf, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = newCertConfigFromOptions(c.opts.o);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(base::Is(cfg.error(), *c.sentinel)) << cfg.error().Text();
    if (!c.text.empty()) {
      EXPECT_EQ(cfg.error().Text(), c.text);
    }
  }
}

TEST(CertConfig, EveryCertificateOfTheFileJoinsThePool) {
  fixture f;
  const std::string two = "junk before\n" + toPEM(f.ca.cert.get()) + toPEM(f.other.cert.get());
  auto cfg = loadCertAndCAFromBytes({}, {}, bytesOf(two));
  ASSERT_TRUE(cfg);
  EXPECT_EQ((*cfg)->authority()->certs.size(), 2u);
}
