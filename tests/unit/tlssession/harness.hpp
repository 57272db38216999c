#pragma once
// An in-memory control channel (two buffered chunk channels on one io_context)
// and an in-process OpenSSL server over it.
#include <memory>
#include <optional>
#include <string>

#include <asio/io_context.hpp>
#include <openssl/ssl.h>

#include "ovcore/internal/tlssession/tlsbio.hpp"
#include "ovcore/internal/tlssession/tlshandshake.hpp"
#include "support/capture_logger.hpp"
#include "testpki.hpp"

namespace tlstest {

using namespace ovcore::tlssession;

// Buffered so that the two ends never wait on each other's hand-over, as the
// control channel's separate upward and downward workers guarantee.
inline constexpr size_t pipeCapacity = 64;

struct controlPipe {
  asio::io_context io;
  std::shared_ptr<testsupport::CaptureLogger> logger = std::make_shared<testsupport::CaptureLogger>();
  chunkChannel toServer{io, pipeCapacity};
  chunkChannel toClient{io, pipeCapacity};
  std::shared_ptr<tlsBio> clientBio = std::make_shared<tlsBio>(&toServer, &toClient, logger, io.get_executor());
  std::shared_ptr<tlsBio> serverBio = std::make_shared<tlsBio>(&toClient, &toServer, logger, io.get_executor());
};

struct serverOptions {
  int maxVersion = 0;          // 0: OpenSSL's highest
  std::string cipherList;      // empty: OpenSSL's default
};

struct ctxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using serverCtx = std::unique_ptr<SSL_CTX, ctxFree>;

inline serverCtx makeServerCtx(const serverIdentity& id, const serverOptions& opts = {}) {
  serverCtx ctx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX_use_certificate(ctx.get(), id.leaf.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  for (const auto& x : id.extra) SSL_CTX_add1_chain_cert(ctx.get(), x.get());
  if (opts.maxVersion != 0) {
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx.get(), opts.maxVersion);
  }
  if (!opts.cipherList.empty()) SSL_CTX_set_cipher_list(ctx.get(), opts.cipherList.c_str());
  return ctx;
}

}  // namespace tlstest
