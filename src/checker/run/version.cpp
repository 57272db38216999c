/*
 * Puts the --version text together line by line, asking OpenSSL and libcurl at run time and taking
 * {fmt}, Asio and nlohmann/json from the macros of their headers.
 */
#include "checker/run/version.hpp"

#include <asio/version.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>
#include <openssl/crypto.h>

#include "checker/build_constants.hpp"
#include "platform/ares_sockets.hpp"

namespace checker {

std::string VersionText() {
  std::string s = fmt::format("Reachmark v{}\n", build::kVersion);
  // "OpenSSL 3.0.22 1 Jul 2025": the library's own text, with its release date.
  s += fmt::format("{}\n", OpenSSL_version(OPENSSL_VERSION));
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  s += fmt::format("libcurl {}\n", curl != nullptr && curl->version != nullptr ? curl->version : "unknown");
  s += platform::ResolverLibraryVersion() + "\n";
  // The macro packs the parts as decimals: 110002 gives 11, 0 and 2. The doubled braces print as
  // single ones.
  s += fmt::format("{{fmt}} {}.{}.{}\n", FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100);
  // Here the middle part has three digits: 103002 gives 1, 30 and 2.
  s += fmt::format("Asio {}.{}.{}\n", ASIO_VERSION / 100000, ASIO_VERSION / 100 % 1000, ASIO_VERSION % 100);
  s += fmt::format("nlohmann/json {}.{}.{}\n", NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                   NLOHMANN_JSON_VERSION_PATCH);
  return s;
}

}  // namespace checker
