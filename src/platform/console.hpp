#pragma once
// Console facts and set-up that differ between operating systems.

namespace platform {

// True when standard output is a console (a terminal), or on Windows the named
// pipe of a Cygwin or MSYS terminal.
bool StdoutIsTerminal();

// Lets the console interpret SGR escape sequences written to standard output.
// On Windows this adds processed output and virtual-terminal processing to the
// console's output mode; elsewhere terminals already do, and it does nothing.
void EnableVirtualTerminal();

}  // namespace platform
