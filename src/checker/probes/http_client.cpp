// HTTP GET with libcurl: one easy handle per request, the body bounded.
#include "checker/probes/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "checker/probes/failure_codes.hpp"
#include "platform/trust_store.hpp"

namespace checker {

namespace {

struct Transfer {
  HttpResponse response;
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->maxBody) {
    t->bodyTooLarge = true;
    return 0;  // aborts the transfer
  }
  t->response.body.append(data, n);
  return n;
}

// Keeps the status text of the last status line (each redirect hop has one).
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    t->response.statusText = std::string(rest);
  }
  return n;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& options) {
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error::New(fmt::format("Get \"{}\": cannot create an HTTP client", url));

  Transfer transfer;
  transfer.maxBody = options.maxBody;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  // libcurl resolves names on a thread of its own (getaddrinfo cannot be
  // cancelled). The time-out ends the wait, but by default the end of the
  // transfer then joins that thread, so a name server that never answers holds
  // the request for the resolver's own time-outs (30 s measured with
  // "options timeout:30", against "Resolving timed out after 1002
  // milliseconds"). With quick exit the thread is left to finish on its own.
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87.0
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#else
#error "libcurl 7.87.0 or later is needed: older ones wait for an abandoned name lookup"
#endif
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  platform::UseSystemRootsForHttp(h);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  CURLcode rc = curl_easy_perform(h);
  if (transfer.bodyTooLarge)
    return base::Error::New(fmt::format("Get \"{}\": response body larger than {} bytes", url, options.maxBody));
  if (rc != CURLE_OK) {
    std::string_view detail = errorBuffer[0] != '\0' ? std::string_view(errorBuffer) : curl_easy_strerror(rc);
    long verifyResult = 0;
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    return FailureError(fmt::format("Get \"{}\": {}", url, detail), FailureOfCurl(rc, verifyResult, osErrno));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.statusCode);
  return std::move(transfer.response);
}

base::Status CheckStatus(const HttpResponse& response) {
  if (response.statusCode < 200 || response.statusCode > 299)
    return base::Error::New("http status code not valid: " + response.statusText);
  return base::Ok();
}

}  // namespace checker
