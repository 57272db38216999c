#pragma once
// Console facts and set-up that differ between operating systems.
#include <string_view>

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
// console's output mode, and remembers the mode it had, which RestoreConsoleOutput
// gives back; elsewhere terminals already do, and it does nothing.
void EnableVirtualTerminal();

// Windows: when standard output or standard error is a console, sets the console's output code
// page to UTF-8 (65001) and remembers the one it had, so that the console shows the program's
// UTF-8 text as text; returns true when it changed the code page. The code page belongs to the
// console, which the shell that started the program shares: RestoreConsoleOutput gives it back.
// Elsewhere terminals take the bytes as they are, and it does nothing (false).
bool UseUtf8ConsoleOutput();

// Gives the console back the output modes that EnableVirtualTerminal and the output code page
// that UseUtf8ConsoleOutput replaced; does nothing when they replaced none. Callable from any
// thread, any number of times (the Ctrl+C handling calls it too).
void RestoreConsoleOutput();

// Windows: makes every way the process can end give the console back (RestoreConsoleOutput)
// besides the orderly one and Ctrl+C: an exception that nothing catches (on any thread: it ends
// in std::terminate), std::terminate itself, abort (SIGABRT), a crash (an unhandled structured
// exception) and exit. Only a process killed from outside (TerminateProcess) leaves the console
// as the program set it. Elsewhere it does nothing. Call it once, before changing the console.
void RestoreConsoleOnEveryExit();

// What the program can tell about its console when it ends.
struct ConsoleFacts {
  // How many processes are attached to the program's console, itself included (0: none, or
  // the system cannot tell; always 0 on POSIX systems, where there is no such count).
  int processesOnConsole = 0;
  // Whether each standard stream is that console (not a file, a pipe or a terminal emulator's pipe).
  bool stdinIsConsole = false;
  bool stdoutIsConsole = false;
  bool stderrIsConsole = false;
};

// The facts as the system reports them now.
ConsoleFacts CurrentConsoleFacts();

// Whether the program should wait for Enter before it ends, so that the window Windows opened
// for it stays until it has been read: true only when the program is alone on its console
// (started from Explorer, which opens a console for the program alone; a shell or any other
// program sharing the console makes two or more) and all three standard streams are that
// console (nothing redirected: the person can see the question and answer it).
bool ShouldWaitForEnter(const ConsoleFacts& facts);

// Writes `prompt` to standard error, then waits until Enter is pressed on standard input (or
// standard input ends). Keys pressed before the prompt do not count.
void WaitForEnter(std::string_view prompt);

// The question WaitForEnter asks when the program was started by a double click.
inline constexpr std::string_view kCloseWindowPrompt = "Press Enter to close this window.\n";

}  // namespace platform
