#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace platform {
namespace {

// A configuration that, once loaded, makes every algorithm fetch ask for a provider that does not
// exist, so that loading it shows: SHA-256 can no longer be fetched.
constexpr const char* kPlantedConfig =
    "openssl_conf = planted\n"
    "[planted]\n"
    "alg_section = planted_algorithms\n"
    "[planted_algorithms]\n"
    "default_properties = provider=planted\n";

// In a fresh process (OpenSSL's initialisation happens once per process): the configuration named
// by OPENSSL_CONF, then what the program does at start, then libcurl's initialisation, which asks
// for the configuration. Exits 0 when SHA-256 can still be fetched, 1 when the file took hold.
[[noreturn]] void StartLikeTheProgram(const std::string& config) {
#if defined(_WIN32)
  _putenv_s("OPENSSL_CONF", config.c_str());
#else
  setenv("OPENSSL_CONF", config.c_str(), 1);
#endif
  SkipUntrustedCryptoConfig();
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  const bool fetched = md != nullptr;
  EVP_MD_free(md);
  std::_Exit(fetched ? 0 : 1);
}

TEST(CryptoConfig, APlantedConfigurationFileTakesNoHoldOnWindows) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::TempDir dir;
  const auto config = (dir.Path() / "openssl.cnf").string();
  std::ofstream(config) << kPlantedConfig;
#if defined(_WIN32)
  EXPECT_EXIT(StartLikeTheProgram(config), testing::ExitedWithCode(0), "");
#else
  // Elsewhere the system's configuration is its administrator's, and it is read as usual: this
  // also shows that the file above would take hold if it were read. A library may read it while
  // it is loaded, before main (a shared library may initialise OpenSSL then): the death test's
  // process is a new start of this program, so it gets OPENSSL_CONF from its first instruction.
  setenv("OPENSSL_CONF", config.c_str(), 1);
  EXPECT_EXIT(StartLikeTheProgram(config), testing::ExitedWithCode(1), "");
  unsetenv("OPENSSL_CONF");
#endif
}

}  // namespace
}  // namespace platform
