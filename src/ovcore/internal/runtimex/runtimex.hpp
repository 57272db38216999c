#pragma once
// Assertions for broken invariants: the engine states its invariants with
// these, the program's one set of assertions (shared/panic.hpp), so that a
// test that swaps Panic() sees every stop. A stop here is a programming error,
// never a reaction to input: every caller guarantees the condition for all
// inputs.
#include "shared/panic.hpp"

namespace ovcore::runtimex {

using shared::Panic;
using shared::PanicFn;
using shared::PanicIfFalse;
using shared::PanicIfTrue;
using shared::PanicOnError;

}  // namespace ovcore::runtimex
