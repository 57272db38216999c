#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

#include "harness.hpp"
#include "ovcore/internal/tlssession/errors.hpp"

using namespace ovcore;
using namespace tlstest;

namespace {

constexpr auto tuple = asio::experimental::as_tuple(asio::use_awaitable);

struct handshakeResult {
  base::Status client = base::Ok();
  base::Status server = base::Ok();
  int clientVersion = 0;
  std::vector<std::vector<uint8_t>> clientChunks;  // what the client sent, in order
};

// Runs the client against an in-process OpenSSL server. Every chunk the client
// writes passes a tap that records it.
handshakeResult runHandshake(const serverIdentity& id, const serverOptions& so, std::vector<x509Ptr> trusted) {
  asio::io_context io;
  auto logger = std::make_shared<testsupport::CaptureLogger>();
  chunkChannel clientOut(io, pipeCapacity), serverIn(io, pipeCapacity), serverOut(io, pipeCapacity);
  auto clientBio = std::make_shared<tlsBio>(&clientOut, &serverOut, logger, io.get_executor());
  auto serverBio = std::make_shared<tlsBio>(&serverOut, &serverIn, logger, io.get_executor());
  auto pool = std::make_shared<certPool>();
  pool->certs = std::move(trusted);
  auto cfg = initTLS(std::make_shared<certConfig>(pool, nullptr));
  EXPECT_TRUE(cfg);
  auto ctx = makeServerCtx(id, so);

  handshakeResult res;
  int running = 2;
  auto finished = [&] {
    if (--running == 0) clientOut.close();  // ends the tap
  };
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, chunk] = co_await clientOut.async_receive(tuple);
      if (ec) co_return;
      res.clientChunks.push_back(chunk);
      co_await serverIn.async_send(asio::error_code{}, std::move(chunk), tuple);
    }
  }, asio::detached);
  asio::co_spawn(io, [&, cfg = *cfg]() -> asio::awaitable<void> {
    auto conn = co_await tlsHandshake(clientBio, cfg);
    if (conn) {
      res.clientVersion = (*conn)->Version();
    } else {
      res.client = conn.error();
      (void)serverBio->Close();
    }
    finished();
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    sslStream server(SSL_new(ctx.get()), serverBio);
    SSL_set_accept_state(server.ssl());
    res.server = co_await server.Handshake();
    if (!res.server) (void)clientBio->Close();
    finished();
  }, asio::detached);
  io.run();
  return res;
}

}  // namespace

TEST(Handshake, ServerVerification) {
  const auto root = authority::root("test root");
  const auto other = authority::root("unrelated root");
  const auto intermediate = root.issue("test intermediate");
  auto direct = leafFrom(root, {"not-the-host", false, {"example.invalid"}});
  auto nameless = leafFrom(root, {"", false, {}});
  auto viaIntermediate = leafFrom(intermediate, {"server", false, {"vpn.example.invalid"}});
  viaIntermediate.extra.push_back(intermediate.cert);
  auto withoutIntermediate = leafFrom(intermediate, {"server", false, {}});
  auto strange = leafFrom(other, {"localhost", false, {"localhost", "127.0.0.1"}});

  struct Case {
    const char* name;
    const serverIdentity* server;
    serverOptions options;
    std::vector<x509Ptr> trusted;
    int wantVersion;  // 0: the handshake fails
    std::string wantError;
  } cases[] = {
      {"ca in the pool, unrelated names", &direct, {}, {root.cert}, TLS1_3_VERSION, ""},
      {"ca in the pool, no names at all", &nameless, {}, {root.cert}, TLS1_3_VERSION, ""},
      {"intermediate presented by the server", &viaIntermediate, {}, {root.cert}, TLS1_3_VERSION, ""},
      {"tls 1.2 server", &direct, {TLS1_2_VERSION, ""}, {root.cert}, TLS1_2_VERSION, ""},
      {"signed by another ca", &strange, {}, {root.cert}, 0,
       "handshake failure: cannot verify chain: unable to get local issuer certificate"},
      {"intermediate missing", &withoutIntermediate, {}, {root.cert}, 0,
       "handshake failure: cannot verify chain: unable to get local issuer certificate"},
      {"empty pool", &direct, {}, {}, 0,
       "handshake failure: cannot verify chain: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runHandshake(*c.server, c.options, c.trusted);
    if (c.wantVersion != 0) {
      EXPECT_TRUE(r.client) << r.client.error().Text();
      EXPECT_TRUE(r.server) << r.server.error().Text();
      EXPECT_EQ(r.clientVersion, c.wantVersion);
    } else {
      ASSERT_FALSE(r.client);
      EXPECT_TRUE(base::Is(r.client.error(), ErrHandshakeFailure));
      EXPECT_TRUE(base::Is(r.client.error(), ErrVerifyChain));
      EXPECT_EQ(r.client.error().Text(), c.wantError);
      EXPECT_FALSE(r.server);  // the client's alert ended it
    }
  }
}

TEST(Handshake, RefusesTLS11BeforeAnyKeyExchange) {
  const auto root = authority::root("test root");
  auto server = leafFrom(root, {"server", false, {}});
  for (int version : {TLS1_1_VERSION, TLS1_VERSION}) {
    SCOPED_TRACE(version);
    auto r = runHandshake(server, {version, "DEFAULT:@SECLEVEL=0"}, {root.cert});
    ASSERT_FALSE(r.client);
    EXPECT_TRUE(base::Is(r.client.error(), ErrHandshakeFailure));
    EXPECT_TRUE(base::Is(r.client.error(), ErrVersionTooOld));
    EXPECT_EQ(r.client.error().Text(), std::string("handshake failure: negotiated protocol version too old: ") +
                                           (version == TLS1_1_VERSION ? "TLSv1.1" : "TLSv1"));
    // The hello, then only an alert: no key exchange, no Finished.
    ASSERT_EQ(r.clientChunks.size(), 2u);
    EXPECT_EQ(r.clientChunks[1].at(0), 21) << bytesx::Hex(r.clientChunks[1]);
    EXPECT_FALSE(r.server);
  }
}

TEST(Handshake, VerifierDirectly) {
  const auto root = authority::root("test root");
  const auto intermediate = root.issue("intermediate");
  const auto leaf = leafFrom(intermediate, {"leaf", false, {}});
  auto der = [](const x509Ptr& x) {
    int n = i2d_X509(x.get(), nullptr);
    bytesx::Bytes b(static_cast<size_t>(n));
    unsigned char* p = b.data();
    i2d_X509(x.get(), &p);
    return b;
  };
  auto pinned = [](std::vector<x509Ptr> certs) {
    auto pool = std::make_shared<certPool>();
    pool->certs = std::move(certs);
    return std::make_shared<certConfig>(pool, nullptr);
  };
  struct Case {
    const char* name;
    std::vector<bytesx::Bytes> raw;
    std::vector<x509Ptr> pool;
    std::string wantError;  // empty: accepted
  } cases[] = {
      {"nothing presented", {}, {root.cert}, "cannot verify chain: nothing to verify"},
      {"leaf does not parse", {{1, 2, 3}}, {root.cert}, "cannot verify chain: nothing to verify"},
      {"leaf and intermediate", {der(leaf.leaf), der(intermediate.cert)}, {root.cert}, ""},
      {"unparsable extra is skipped", {der(leaf.leaf), {9, 9}, der(intermediate.cert)}, {root.cert}, ""},
      {"pool holds the intermediate itself", {der(leaf.leaf)}, {intermediate.cert}, ""},
      {"leaf alone", {der(leaf.leaf)}, {root.cert}, "cannot verify chain: unable to get local issuer certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = customVerifyFactory(pinned(c.pool))(c.raw);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(base::Is(st.error(), ErrVerifyChain));
      EXPECT_EQ(st.error().Text(), c.wantError);
    }
  }
}
