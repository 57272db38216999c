// The program's one stop for broken invariants, replaceable as a whole.
#include "shared/panic.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace shared {

PanicFn& Panic() {
  static PanicFn fn = [](std::string_view message) {
    std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
  };
  return fn;
}

void PanicOnError(const base::Status& status, std::string_view message) {
  if (!status) Panic()(fmt::format("{}: {}", message, status.error().Text()));
}

}  // namespace shared
