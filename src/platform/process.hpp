#pragma once
// Process-wide settings that differ between operating systems.

namespace platform {

// Makes a write to a connection the peer has closed fail with an error
// instead of ending the process (SIGPIPE on POSIX systems).
void IgnoreBrokenPipe();

}  // namespace platform
