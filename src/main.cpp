// reachmark: checks whether this network lets a device reach its vendor's cloud.
#include "checker/run/program.hpp"
#include "platform/console.hpp"
#include "platform/interrupt.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  platform::SkipUntrustedCryptoConfig();
  // The console shows the report's UTF-8 while the program runs and gets its own code page and
  // modes back when it ends, however it ends: Ctrl+C, a crash or an abort included.
  platform::RestoreConsoleOnEveryExit();
  platform::UseUtf8ConsoleOutput();
  platform::InstallInterruptHandler();
  const int status = checker::Main(argc, argv);
  if (platform::Interrupted()) platform::EndInterrupted();
  // Started by a double click, the program has a window of its own that would close at once.
  if (platform::ShouldWaitForEnter(platform::CurrentConsoleFacts())) platform::WaitForEnter(platform::kCloseWindowPrompt);
  platform::RestoreConsoleOutput();
  // The report is complete. Lookups given up on and libraries' threads may still be running:
  // the process ends here, without destroying the static objects they could touch.
  platform::EndProcess(status);
}
