#include "platform/process.hpp"

#if !defined(_WIN32)
#include <csignal>
#endif

namespace platform {

#if defined(_WIN32)
void IgnoreBrokenPipe() {}
#else
void IgnoreBrokenPipe() { std::signal(SIGPIPE, SIG_IGN); }
#endif

}  // namespace platform
