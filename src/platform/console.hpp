#pragma once
// Console facts and set-up that differ between operating systems.

namespace platform {

// True when standard output is a console (a terminal), or on Windows the named
// pipe of a Cygwin or MSYS terminal.
bool StdoutIsTerminal();

// True when standard error is a console (a terminal).
bool StderrIsTerminal();

// The width in columns of the terminal that standard error writes to, or 0
// when that cannot be told.
int StderrColumns();

// Lets the console interpret SGR escape sequences written to standard output.
// On Windows this adds processed output and virtual-terminal processing to the
// console's output mode; elsewhere terminals already do, and it does nothing.
void EnableVirtualTerminal();

}  // namespace platform
