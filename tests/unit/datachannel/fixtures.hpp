#pragma once
// Shared set-up of the data-channel tests: options, a session with both key
// sources, and a client/peer pair whose key slots mirror each other.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovcore/config/config.hpp"
#include "ovcore/internal/datachannel/datachannel.hpp"
#include "ovcore/internal/session/session.hpp"
#include "support/capture_logger.hpp"

namespace dctest {

using namespace ovcore;
using Bytes = std::vector<uint8_t>;

inline std::shared_ptr<config::OpenVPNOptions> Options(std::string cipher, std::string auth, std::string compress) {
  auto o = std::make_shared<config::OpenVPNOptions>();
  o->Cipher = std::move(cipher);
  o->Auth = std::move(auth);
  o->Compress = std::move(compress);
  return o;
}

inline session::KeySource FixedSource(uint8_t seed) {
  session::KeySource k;
  for (size_t i = 0; i < k.R1.size(); i++) k.R1[i] = uint8_t(seed + i);
  for (size_t i = 0; i < k.R2.size(); i++) k.R2[i] = uint8_t(seed * 3 + i);
  for (size_t i = 0; i < k.PreMaster.size(); i++) k.PreMaster[i] = uint8_t(seed * 7 + i);
  return k;
}

// A session manager for `opts` with the server's session id set and, when
// `withRemote`, the server's key source stored.
inline std::shared_ptr<session::Manager> NewSession(std::shared_ptr<config::OpenVPNOptions> opts,
                                                    std::shared_ptr<model::Logger> logger, bool withRemote = true,
                                                    int64_t peerID = 0) {
  auto m = *session::Manager::New(config::NewConfig({config::WithOpenVPNOptions(opts), config::WithLogger(logger)}));
  m->SetRemoteSessionID({9, 8, 7, 6, 5, 4, 3, 2});
  if (withRemote) {
    EXPECT_TRUE((*m->ActiveKey())->AddRemoteKey(FixedSource(0x40)));
  }
  model::TunnelInfo ti;
  ti.peerID = peerID;
  m->UpdateTunnelInfo(ti);
  return m;
}

// A client with derived keys and a peer whose local and remote slots are the
// client's remote and local ones, so that each reads what the other writes.
struct Pair {
  std::shared_ptr<testsupport::CaptureLogger> log = std::make_shared<testsupport::CaptureLogger>();
  std::shared_ptr<config::OpenVPNOptions> opts;
  std::shared_ptr<session::Manager> clientSession, peerSession;
  std::shared_ptr<datachannel::DataChannel> client, peer;

  Pair(std::string cipher, std::string auth, std::string compress, int64_t peerID = 0) {
    opts = Options(std::move(cipher), std::move(auth), std::move(compress));
    clientSession = NewSession(opts, log, true, peerID);
    peerSession = NewSession(opts, log, true, peerID);
    client = *datachannel::NewDataChannelFromOptions(log, opts, clientSession);
    peer = *datachannel::NewDataChannelFromOptions(log, opts, peerSession);
    EXPECT_TRUE(client->setupKeys(*clientSession->ActiveKey()));
    auto k = client->state().keys();
    EXPECT_TRUE(peer->installKeys(k->cipherKeyRemote, k->hmacKeyRemote, k->cipherKeyLocal, k->hmacKeyLocal));
  }

  // The packet as the peer's parser would see it (header removed).
  static model::Packet Received(const model::Packet& sent) {
    auto wire = *sent.Bytes();
    return *model::ParsePacket(wire);
  }
};

}  // namespace dctest
