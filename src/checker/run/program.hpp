#pragma once
// The program's entry point: the runner against the real network.

namespace checker {

// Runs the whole program against the real network with the build's constants,
// writing the report to standard output unbuffered; returns the exit status
// (0, -1 on a command-line error, 130 when Ctrl+C stopped the run; the
// caller then ends the process as interrupted, see platform/interrupt.hpp).
int Main(int argc, char** argv);

}  // namespace checker
