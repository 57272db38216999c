// HTTP GET with libcurl: one easy handle per request, the body bounded.
#include "checker/probes/http_client.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <asio/ip/address.hpp>

#include <fmt/format.h>

#include "checker/probes/dial.hpp"
#include "checker/probes/failure_codes.hpp"
#include "checker/probes/sink.hpp"
#include "base/context.hpp"
#include "platform/trust_store.hpp"
#include "shared/lookup.hpp"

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

using Clock = std::chrono::steady_clock;
using SList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

constexpr int kMaxRedirects = 10;

// Where a URL leads: its host (an IPv6 literal without brackets) and port.
struct Target {
  std::string host;
  std::string urlHost;  // as the URL writes it, the key of libcurl's address cache
  long port = 0;
  bool literal = false;  // an IP address, which needs no lookup
  bool https = false;
};

// The target of an http or https URL.
base::Result<Target> TargetOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Error::New("out of memory");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
    return base::Error::New(curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> base::Result<std::string> {
    char* text = nullptr;
    if (CURLUcode rc = curl_url_get(u.get(), which, &text, flags); rc != CURLUE_OK)
      return base::Error::New(curl_url_strerror(rc));
    std::string copy(text);
    curl_free(text);
    return copy;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  if (!scheme) return scheme.error();
  if (*scheme != "http" && *scheme != "https")
    return base::Error::New(fmt::format("unsupported protocol scheme \"{}\"", *scheme));
  auto host = part(CURLUPART_HOST, 0);
  if (!host) return host.error();
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return port.error();
  Target t;
  t.urlHost = *host;
  t.host = host->size() > 1 && host->front() == '[' && host->back() == ']' ? host->substr(1, host->size() - 2) : *host;
  t.port = std::strtol(port->c_str(), nullptr, 10);
  t.literal = IsIPLiteral(t.host);
  t.https = *scheme == "https";
  return t;
}

// Host names compare without regard to case or a final dot.
bool EqualHosts(std::string_view a, std::string_view b) {
  while (a.ends_with('.')) a.remove_suffix(1);
  while (b.ends_with('.')) b.remove_suffix(1);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// "host:port:addr,[v6addr],...", the form CURLOPT_RESOLVE takes.
std::string ResolveEntry(const Target& t, const std::vector<asio::ip::address>& addresses) {
  std::string entry = fmt::format("{}:{}:", t.urlHost, t.port);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const std::string a = addresses[i].to_string();
    entry += addresses[i].is_v6() ? "[" + a + "]" : a;
  }
  return entry;
}

// Runs one transfer of `h` to its end, or until `stop` is requested, which
// wakes the wait at once. Returns libcurl's result, or "context canceled".
base::Result<CURLcode> Perform(CURL* h, std::stop_token stop) {
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi) return base::Error::New("cannot create an HTTP client");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return base::Error::New("cannot start the transfer");
  std::optional<base::Result<CURLcode>> result;
  {
    // Made after the multi handle, so gone before it; a stop may come from any thread.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!result) {
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
        result = base::Error::New(curl_multi_strerror(mc));
      } else if (running == 0) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
        result = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_FAILED_INIT;
      } else if (stop.stop_requested()) {
        result = base::ErrCanceled;
      } else if (CURLMcode pc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); pc != CURLM_OK) {
        result = base::Error::New(curl_multi_strerror(pc));
      }
    }
  }
  curl_multi_remove_handle(multi.get(), h);
  return std::move(*result);
}

// What the request's TLS connections showed: how their chains were verified, and the alert a
// peer ended a handshake with.
struct TlsSeen {
  TrustFallback trust;
  std::optional<int> fatalAlert;  // the description of the last fatal alert received
};

// The index under which a context keeps its request's TlsSeen.
int TlsSeenIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// OpenSSL's report of a handshake's events: a fatal alert the peer sent is kept.
void OnTlsEvent(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (ret >> 8) != SSL3_AL_FATAL) return;
  auto* seen = static_cast<TlsSeen*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsSeenIndex()));
  if (seen != nullptr) seen->fatalAlert = ret & 0xff;
}

// libcurl's set-up of a TLS connection's context (OpenSSL): the verification goes through the
// request's TrustFallback, and the alerts are watched.
CURLcode InstallFallback(CURL*, void* sslCtx, void* data) {
  auto* ctx = static_cast<SSL_CTX*>(sslCtx);
  auto* seen = static_cast<TlsSeen*>(data);
  InstallTrustFallback(ctx, &seen->trust);
  SSL_CTX_set_ex_data(ctx, TlsSeenIndex(), seen);
  SSL_CTX_set_info_callback(ctx, OnTlsEvent);
  return CURLE_OK;
}

// How a transfer that libcurl ended with `code` failed, read from what the request saw: the
// verification's own result (libcurl's may be stale when it is the name that failed, which it
// checks itself once a store accepted the chain), the peer's alert, the socket's error.
FailureCode FailureOfTransfer(CURLcode code, const TlsSeen& seen, long curlVerifyResult, long osErrno) {
  if (code == CURLE_PEER_FAILED_VERIFICATION) {
    if (seen.trust.decidedBy) return FailureCode::TlsNameMismatch;
    if (seen.trust.verifyError != X509_V_OK) return FailureOfVerifyResult(seen.trust.verifyError);
  }
  if (code == CURLE_SSL_CONNECT_ERROR && seen.fatalAlert) return FailureOfAlert(*seen.fatalAlert);
  return FailureOfCurl(code, curlVerifyResult, osErrno);
}

}  // namespace

base::Result<HttpResponse> HttpGet(const std::string& url, const HttpOptions& options, HttpTrace* trace) {
  GlobalInit();
  const auto deadline = Clock::now() + options.timeout;
  auto fail = [&](std::string_view reason) { return base::Error::New(fmt::format("Get \"{}\": {}", url, reason)); };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("cannot create an HTTP client");

  Transfer transfer;
  transfer.maxBody = options.maxBody;
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  // libcurl looks up no name itself: every host it meets, a redirect's too,
  // comes with its addresses (CURLOPT_RESOLVE), found by our bounded lookup,
  // which a time-out or a stop abandons instead of waiting for the resolver.
  // Quick exit stays as a guard: should libcurl ever start a resolver thread
  // of its own, the end of the transfer does not wait for it.
#if LIBCURL_VERSION_NUM >= 0x075700  // 7.87.0
  curl_easy_setopt(h, CURLOPT_QUICK_EXIT, 1L);
#else
#error "libcurl 7.87.0 or later is needed: older ones wait for an abandoned name lookup"
#endif
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Redirects are followed here, hop by hop, so that each new host is looked up first.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  platform::UseSystemRootsForHttp(h);
  TlsSeen tls{TrustFallback{options.fallbackVerifier, {}, std::nullopt, {}}, std::nullopt};
  TrustFallback& trust = tls.trust;
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, InstallFallback);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &tls);
  if (!options.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  std::string hop = url;
  for (int redirects = 0;; ++redirects) {
    auto target = TargetOf(hop);
    if (!target) return fail(target.error().Text());
    // The addresses of a name; a literal address is libcurl's own to read.
    SList resolve(nullptr, curl_slist_free_all);
    if (!target->literal) {
      auto found = shared::LookupHost(target->host, shared::AddressFamily::Any, deadline, options.stop);
      if (!found) {
        // The lookup's error inside: its sentinels (a time-out, a stop) stay recognisable.
        auto err = base::Error::Wrapping(fmt::format("Get \"{}\": {}", url, found.error().Text()), {found.error()});
        const auto code = FailureOfLookupAskingTheNameServer(found.error(), NameServerWait(deadline));
        return code ? WithFailure(err, *code) : err;
      }
      // A name that DNS filtering sank is not dialled (sink.hpp).
      auto dialable = SinkRule::Default().Dialable(target->host, std::move(*found));
      if (!dialable)
        return WithFailure(
            base::Error::Wrapping(fmt::format("Get \"{}\": {}", url, dialable.error().Text()), {dialable.error()}),
            FailureCode::DnsBlocked);
      resolve.reset(curl_slist_append(nullptr, ResolveEntry(*target, *dialable).c_str()));
      if (!resolve) return fail("out of memory");
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(h, CURLOPT_URL, hop.c_str());
    trust.host = target->host;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
    transfer.response.body.clear();
    errorBuffer[0] = '\0';
    tls.fatalAlert.reset();

    auto performed = Perform(h, options.stop);
    // libcurl has read the list by now (it keeps the addresses in the handle's cache).
    curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
    if (trace != nullptr) {
      char* ip = nullptr;
      long port = 0;
      std::error_code ec;
      if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr && *ip != '\0' &&
          curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK && port >= 0 && port <= 65535) {
        const auto address = asio::ip::make_address(ip, ec);
        if (!ec) trace->remoteAddress = SocketAddress{address, static_cast<std::uint16_t>(port)};
      }
      trace->trustStore = trust.decidedBy;
    }
    if (transfer.bodyTooLarge) return fail(fmt::format("response body larger than {} bytes", options.maxBody));
    if (!performed) return fail(performed.error().Text());
    if (*performed != CURLE_OK) {
      long verifyResult = 0;
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      return WithFailure(fail(errorBuffer[0] != '\0' ? std::string_view(errorBuffer) : curl_easy_strerror(*performed)),
                         FailureOfTransfer(*performed, tls, verifyResult, osErrno));
    }

    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (location == nullptr) break;
    if (redirects == kMaxRedirects) return fail(fmt::format("Maximum ({}) redirects followed", kMaxRedirects));
    if (redirects == 0 && trace != nullptr) {
      auto next = TargetOf(location);
      if (next && !EqualHosts(next->host, target->host)) {
        trace->redirectHost = next->host;
        // An https hop answers only once the server's certificate verified for the host (libcurl verifies every one).
        trace->redirectFromVerifiedServer = target->https;
      }
    }
    hop = location;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &transfer.response.statusCode);
  return std::move(transfer.response);
}

base::Status CheckStatus(const HttpResponse& response) {
  if (response.statusCode < 200 || response.statusCode > 299)
    return FailureError("http status code not valid: " + response.statusText, FailureCode::HttpStatus);
  return base::Ok();
}

}  // namespace checker
