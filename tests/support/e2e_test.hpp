#pragma once
// The fixture of the end-to-end tests: the environment (e2e_env.hpp) up around each test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "support/e2e_env.hpp"

namespace testsupport {

// `Base` is ::testing::Test, or ::testing::TestWithParam<T> for a parameterised suite.
template <class Base = ::testing::Test>
class E2ETest : public Base {
 protected:
  // Brings the environment up with its defaults; the test fails when it does not come up.
  void SetUp() override {
    auto env = E2EEnv::Up();
    ASSERT_TRUE(env) << env.error().Text();
    env_ = std::move(*env);
    vpn_ = "vpn-eu." + env_->Domain();
  }

  std::unique_ptr<E2EEnv> env_;
  std::string vpn_;  // the host of region eu's OpenVPN servers
};

}  // namespace testsupport
