#pragma once
// Assertions for broken invariants, the engine's (as runtimex) and the check driver's alike.
// A stop here is a programming error, never a reaction to input: every caller
// guarantees the condition for all inputs.
#include <functional>
#include <string_view>

#include "base/error.hpp"

namespace shared {

// The function that stops the program; replaceable as a whole (tests swap it for
// one that throws). The default prints the message to standard error and aborts.
using PanicFn = std::function<void(std::string_view message)>;
PanicFn& Panic();

inline void PanicIfFalse(bool condition, std::string_view message) {
  if (!condition) Panic()(message);
}
inline void PanicIfTrue(bool condition, std::string_view message) {
  if (condition) Panic()(message);
}
// Stops with "%s: %w" over the message and the error when the status failed.
void PanicOnError(const base::Status& status, std::string_view message);

}  // namespace shared
