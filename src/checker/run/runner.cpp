// The runner's steps, and the screen a run writes on.
#include "checker/run/runner.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "checker/report/diagnosis/diagnosis.hpp"
#include "checker/report/html_report.hpp"
#include "checker/report/json_report.hpp"
#include "checker/report/prometheus_report.hpp"
#include "checker/report/text_report.hpp"
#include "checker/run/exporter.hpp"
#include "checker/run/progress.hpp"
#include "checker/run/terminal.hpp"
#include "ovcore/config/config.hpp"
#include "platform/files.hpp"
#include "platform/interrupt.hpp"

namespace checker {

namespace {

using namespace std::chrono_literals;

// Redraws the status line at most ten times a second until stopped.
class StatusTicker {
 public:
  StatusTicker(Terminal& terminal, const ProgressLine& progress) {
    thread_ = std::thread([this, &terminal, &progress] {
      std::unique_lock lock(mu_);
      while (!stop_) {
        terminal.Status(progress.Render(ProgressLine::Clock::now()));
        stopped_.wait_for(lock, 100ms, [&] { return stop_; });
      }
    });
  }
  ~StatusTicker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// Standard output and standard error of one run as one screen, with a status
// line when standard error is a terminal and the report does not show the
// progress itself (with --jobs above 1, --json, --prometheus or --output). While there is a status
// line, the engine's log lines go through the screen too, so that they never
// land on it.
class Screen {
 public:
  Screen(const Output& out, const Output& err, const Environment& env, const Options& options)
      : statusLine_(err && env.stderrIsTerminal &&
                    (options.Jobs > 1 || options.Json || options.Prometheus || !options.OutputFile.empty())),
        terminal_(out, err ? err : Output([](std::string_view) {}), statusLine_,
                  static_cast<std::size_t>(env.stderrColumns > 0 ? env.stderrColumns : 80)) {
    if (statusLine_) ovcore::config::SetStdErrWriter([this](std::string_view line) { terminal_.Err(line); });
  }
  ~Screen() {
    if (statusLine_) ovcore::config::SetStdErrWriter(nullptr);
  }
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Report text for standard output.
  Output Out() {
    return [this](std::string_view text) { terminal_.Out(text); };
  }
  ProgressLine& Progress() { return progress_; }

  // Returns what `wait` returns; while it runs the status line, if any, is
  // redrawn, and afterwards erased.
  template <class Wait>
  auto ShowingProgress(Wait wait) {
    auto result = [&] {
      std::optional<StatusTicker> ticker;
      if (statusLine_) ticker.emplace(terminal_, progress_);
      return wait();
    }();
    terminal_.ClearStatus();
    return result;
  }

 private:
  bool statusLine_;
  Terminal terminal_;
  ProgressLine progress_;
};

}  // namespace

std::optional<CompletedRun> RunChecks(const Options& options, const Checks& checks, const Constants& constants,
                                      ProgressLine& progress, std::function<void(const RunRecord&)> changed,
                                      std::stop_token stop) {
  const auto startedAt = std::chrono::system_clock::now();
  const auto start = Runner::Clock::now();
  Schedule schedule(options, checks, progress, std::move(changed), stop, start);
  if (schedule.StartError())
    ovcore::config::DefaultLogger()->Warn(
        fmt::format("reachmark: {}: running {} checks at a time", schedule.StartError()->Text(), schedule.Jobs()));
  schedule.Start(PlanChecks(options, constants));
  CompletedRun completed{schedule.Wait(), {}};
  if (stop.stop_requested()) return std::nullopt;
  completed.record.domain = options.Domain;
  completed.record.startedAt = startedAt;
  completed.record.duration = Runner::Clock::now() - start;
  completed.findings = Diagnose(completed.record);
  return completed;
}

ParsedCommandLine Runner::ReadCommandLine(int argc, char** argv) const {
  // The command line decides whether anything but a JSON document or metrics
  // may be written, and where, so its texts wait until it has been read.
  std::string commandLineText;
  auto parsed = ParseCommandLine(argc, argv, [&](std::string_view s) { commandLineText += s; });
  if (!parsed.options) {
    if (!parsed.versionOnly) out_(Banner(kVersion));
    out_(commandLineText);
  }
  return parsed;
}

int Runner::Run(int argc, char** argv) {
  const ParsedCommandLine commandLine = ReadCommandLine(argc, argv);
  if (!commandLine.options) return commandLine.exitStatus;
  const Options& options = *commandLine.options;
  if (options.Listen) {
    out_(Banner(kVersion));
    return Exporter(options, checks_, constants_, out_, err_, stop_).Run();
  }
  // With --output the report is kept until the run is done, then the file replaced at once.
  const bool toFile = !options.OutputFile.empty();
  std::string fileText;
  const Output reportOut = toFile ? Output([&fileText](std::string_view s) { fileText += s; }) : out_;
  const bool machineReport = options.Json || options.Prometheus;
  if (!machineReport) reportOut(Banner(kVersion));
  Screen screen(reportOut, err_, env_, options);
  // A file gets no colours.
  const Palette palette(!toFile && ColourEnabled(env_));

  // The coloured text grows from the top while the checks run.
  std::optional<TextReport> text;
  if (!machineReport) text.emplace(screen.Out(), palette, options.Verbose);
  auto completed = screen.ShowingProgress([&] {
    return RunChecks(
        options, checks_, constants_, screen.Progress(),
        [&text](const RunRecord& run) {
          if (text) text->Advance(run);
        },
        stop_);
  });
  if (!completed) return platform::kInterruptedExitStatus;

  // The JSON document and the metrics are written once, when the run is
  // complete; so are the findings, which read the whole run.
  if (options.Json) {
    screen.Out()(RenderJsonReport(completed->record, completed->findings, kVersion));
  } else if (options.Prometheus) {
    screen.Out()(RenderPrometheus(completed->record, completed->findings, kVersion, LabelsOf(options.Labels)));
  } else if (options.Diagnose) {
    screen.Out()(DiagnosisPart(completed->findings, palette));
  }
  // Each file is replaced whole, or left as it was with one line saying why.
  int status = 0;
  const auto write = [&](const std::string& path, std::string_view contents) {
    if (const auto written = platform::ReplaceFileAtomically(path, contents); !written) {
      (err_ ? err_ : out_)(fmt::format("reachmark: {}\n", written.error().Text()));
      status = 1;
    }
  };
  if (toFile) write(options.OutputFile, fileText);
  if (!options.HtmlFile.empty()) {
    PageContext page;
    page.version = std::string(kVersion);
    page.labels = options.Labels;
    write(options.HtmlFile, RenderHtmlReport(completed->record, completed->findings, page));
  }
  return status;
}

}  // namespace checker
