#pragma once
// The runner: one run of the program, from the command line to the last line of the report.
#include <chrono>
#include <stop_token>
#include <optional>
#include <string_view>
#include <vector>

#include "checker/build_constants.hpp"
#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/output.hpp"
#include "checker/report/style.hpp"
#include "checker/run/checks.hpp"
#include "checker/run/options.hpp"
#include "checker/run/schedule.hpp"

namespace checker {

// The program's version text (the project's version, see build_constants.hpp).
inline const std::string_view& kVersion = build::kVersion;

// One complete run of the checks: its record and the findings that read it.
struct CompletedRun {
  RunRecord record;
  std::vector<Finding> findings;
};

// Runs every check of `options` once, with options.Jobs at a time; `progress`
// follows the checks and `changed` sees the run after each result (see
// Schedule). Nothing when `stop` came before the run ended.
std::optional<CompletedRun> RunChecks(const Options& options, const Checks& checks, const Constants& constants,
                                      ProgressLine& progress, std::function<void(const RunRecord&)> changed,
                                      std::stop_token stop);

class Runner {
 public:
  using Clock = std::chrono::steady_clock;

  // `err` receives the status line; without it none is drawn. `stop` ends
  // the run early (Ctrl+C); the checks learn of it through the same token,
  // which `checks` hold themselves.
  Runner(Output out, Environment env, Checks checks, Constants constants, Output err = nullptr,
         std::stop_token stop = {})
      : out_(std::move(out)),
        err_(std::move(err)),
        env_(std::move(env)),
        checks_(std::move(checks)),
        constants_(std::move(constants)),
        stop_(std::move(stop)) {}

  // Runs the program once; returns the exit status: 0, -1 after a
  // command-line error, 1 when the --output or the --html file cannot be
  // written (one line on `err` for each says why; such a file is left as it
  // was, the other is still written), or 130
  // (platform::kInterruptedExitStatus) when stopped: then no check starts any
  // more, the report ends with what was written (a JSON document or metrics
  // are not written at all, nor is an --output or --html file), and the
  // status line is erased. In four steps: read the command line, plan the
  // checks, schedule them, and render the report: the coloured text growing
  // from the top as results come in, or one JSON document or one set of
  // metrics at the end; with --output all of it goes to the file at the end
  // instead, without colours. With --html the run is also written as a web
  // page to a file of its own at the end, beside whichever report the other
  // options choose. With --jobs N the checks run up to N at a time and the
  // text is still written in report order. A status line on standard error
  // follows the run when that is a terminal and the report does not show the
  // progress itself (with --jobs above 1, --json, --prometheus or --output).
  // With --listen the runner becomes the exporter (see exporter.hpp) and
  // returns when stopped.
  int Run(int argc, char** argv);

 private:
  // When the command line is not accepted, writes the banner and the usage or
  // help text.
  ParsedCommandLine ReadCommandLine(int argc, char** argv) const;

  Output out_;
  Output err_;
  Environment env_;
  Checks checks_;
  Constants constants_;
  std::stop_token stop_;
};

}  // namespace checker
