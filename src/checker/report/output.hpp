#pragma once
// Where written text goes: a standard stream, or a test's string.
#include <functional>
#include <string_view>

namespace checker {

// Receives every piece of text written to one stream, in order.
using Output = std::function<void(std::string_view)>;

}  // namespace checker
