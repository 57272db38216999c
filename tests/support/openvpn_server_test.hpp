#pragma once
// The fixture of the tests against real OpenVPN servers: a private network namespace, and a folder for the servers' files.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "support/netns.hpp"
#include "support/openvpn_server.hpp"
#include "support/temp_dir.hpp"

namespace testsupport {

class OpenVPNServerTest : public ::testing::Test {
 protected:
  // Fails the test unless it runs in a private network namespace (see netns.hpp).
  void SetUp() override {
    auto ns = RequirePrivateNetworkNamespace();
    ASSERT_TRUE(ns) << ns.error().Text();
  }

  // Starts a server whose files go to the test's folder; on failure the test
  // fails with the server's error, and the result is null.
  std::unique_ptr<OpenVPNServer> StartServer(OpenVPNServerOptions options) {
    auto server = OpenVPNServer::Start(dir_.Path(), std::move(options));
    EXPECT_TRUE(server) << (server ? "" : server.error().Text());
    return server ? std::move(*server) : nullptr;
  }

  TempDir dir_;
};

}  // namespace testsupport
