// The public roots the system's distribution ships, read as they are now.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/trust_store.hpp"
#include "support/build_paths.hpp"
#include "support/temp_dir.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <wincrypt.h>
#endif

namespace {

// The SHA-256 of the first certificate of a PEM file, as lower-case hex; "" when there is none.
std::string Fingerprint(const std::filesystem::path& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem.string().c_str(), "r"), BIO_free);
  X509* cert = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (cert == nullptr) return "";
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  std::string hex;
  if (X509_digest(cert, EVP_sha256(), md, &n) == 1)
    for (unsigned int i = 0; i < n; ++i) hex += "0123456789abcdef"[md[i] >> 4], hex += "0123456789abcdef"[md[i] & 0xf];
  X509_free(cert);
  return hex;
}

#if defined(_WIN32)

// A store of the machine's that nothing trusts, made for the test and deleted after it.
constexpr wchar_t kTestStore[] = L"ReachmarkTestRoots";

TEST(DistributionRoots, WindowsReadsTheMachinesStore) {
  const auto root = testsupport::SourceDir() / "assets" / "cloud-root-ca.pem";
  const std::string print = Fingerprint(root);
  ASSERT_EQ(print.size(), 64u);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(root.string().c_str(), "r"), BIO_free);
  X509* read = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  std::unique_ptr<X509, decltype(&X509_free)> cert(read, X509_free);
  ASSERT_TRUE(cert);
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert.get(), &der);
  ASSERT_GT(size, 0);
  std::vector<unsigned char> bytes(der, der + size);
  OPENSSL_free(der);

  auto drop = [] {
    CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_DELETE_FLAG, kTestStore);
  };
  drop();  // what a run stopped half-way left behind
  EXPECT_FALSE(platform::MachineStoreHolds(kTestStore, print));  // no such store
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, kTestStore);
  if (store == nullptr) GTEST_SKIP() << "the machine's stores are not writable here";
  const bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, bytes.data(),
                                                      static_cast<DWORD>(bytes.size()), CERT_STORE_ADD_ALWAYS, nullptr);
  CertCloseStore(store, 0);
  EXPECT_TRUE(added);
  EXPECT_TRUE(platform::MachineStoreHolds(kTestStore, print));
  EXPECT_FALSE(platform::MachineStoreHolds(kTestStore, std::string(64, '0')));
  drop();
  EXPECT_FALSE(platform::MachineStoreHolds(kTestStore, print));
  // The program asks the store of Microsoft's root program, whatever folder the build names.
  EXPECT_EQ(platform::DistributionShipsRoot("C:\\ProgramData", print), platform::MachineStoreHolds(L"AuthRoot", print));
}

#else

TEST(DistributionRoots, ARootInTheFolderIsShippedOthersAreNot) {
  const auto root = testsupport::SourceDir() / "assets" / "cloud-root-ca.pem";
  const std::string print = Fingerprint(root);
  ASSERT_EQ(print.size(), 64u);
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir.Path() / "shipped" / "mozilla");
  std::filesystem::copy_file(root, dir.Path() / "shipped" / "mozilla" / "Cloud_Root.crt");
  // Only the distribution's *.crt files count: a PEM file of another name beside them is not one.
  std::filesystem::create_directories(dir.Path() / "other");
  std::filesystem::copy_file(root, dir.Path() / "other" / "cloud-root.pem");
  std::ofstream(dir.Path() / "shipped" / "junk.crt") << "not a certificate";

  EXPECT_TRUE(platform::DistributionShipsRoot((dir.Path() / "shipped").string(), print));
  EXPECT_FALSE(platform::DistributionShipsRoot((dir.Path() / "shipped").string(), std::string(64, '0')));
  EXPECT_FALSE(platform::DistributionShipsRoot((dir.Path() / "other").string(), print));
  EXPECT_FALSE(platform::DistributionShipsRoot((dir.Path() / "missing").string(), print));
}

#endif

}  // namespace
