#pragma once
// Swaps runtimex::Panic() for one that throws PanicError while in scope, so a
// test can check that an assertion fires and with which message.
#include <stdexcept>
#include <string>
#include <utility>

#include "ovcore/internal/runtimex/runtimex.hpp"

namespace testsupport {

struct PanicError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class ThrowingPanic {
 public:
  ThrowingPanic() : saved_(std::exchange(ovcore::runtimex::Panic(), [](std::string_view m) {
                      throw PanicError(std::string(m));
                    })) {}
  ~ThrowingPanic() { ovcore::runtimex::Panic() = std::move(saved_); }
  ThrowingPanic(const ThrowingPanic&) = delete;
  ThrowingPanic& operator=(const ThrowingPanic&) = delete;

 private:
  ovcore::runtimex::PanicFn saved_;
};

// The message of the panic that fn raises, or "" when it raises none.
template <class Fn>
std::string PanicMessage(Fn&& fn) {
  ThrowingPanic guard;
  try {
    std::forward<Fn>(fn)();
  } catch (const PanicError& e) {
    return e.what();
  }
  return "";
}

}  // namespace testsupport
