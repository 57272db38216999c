// The coloured report's parts, and the writer that puts them out in report order.
#include "checker/report/text_report.hpp"

#include <fmt/format.h>

#include "shared/terminal_text.hpp"

namespace checker {

namespace {

// Text from the network (names and hosts from the cloud, error texts with a
// peer's words, certificate fields) as the terminal must get it: nothing in it
// may steer the terminal. Ordinary text, UTF-8 included, keeps its bytes.
std::string Net(std::string_view text) { return shared::EscapeForTerminal(text); }

// The public address is the answer's body as it came, a line end after it
// included: the line ends at its end are written as they are (they print an
// empty line, nothing more); everything before them is escaped.
std::string NetKeepingTrailingLineEnds(std::string_view text) {
  const size_t end = text.find_last_not_of("\r\n") + 1;  // 0 when there is nothing else
  return Net(text.substr(0, end)) + std::string(text.substr(end));
}

}  // namespace

bool SupportedTestType(std::string_view type) { return type == "tcp" || type == "https" || type == "openvpn"; }

std::string Banner(std::string_view version) { return fmt::format("\nReachmark v{}\n\n", version); }

std::string RegionsErrorPart(const std::optional<base::Error>& error) {
  if (!error) return "";
  return fmt::format("cannot fetch regions, error: {}\n\n", Net(error->Text()));
}

std::string PublicIpPart(const PublicIpRecord& record, const Palette& colours, bool verbose) {
  std::string s;
  if (!record.address && verbose) s += Net(record.address.error().Text()) + "\n";
  s += colours.cyan("public ip:") + "\n";
  if (record.Ok())
    s += fmt::format("[{}] {}\n", colours.green("OK"), NetKeepingTrailingLineEnds(*record.address));
  else
    s += fmt::format("[{}] error fetching\n", colours.red("KO"));
  return s + "\n";
}

std::string ClockHeaderPart(const Palette& colours) { return colours.cyan("date:") + "\n"; }

std::string ClockPart(const ClockRecord& record, const Palette& colours, bool verbose) {
  std::string s;
  if (!record.offset) {
    if (verbose) s += Net(record.offset.error().Text()) + "\n";
    s += fmt::format("[{}] error fetching\n", colours.red("KO"));
  } else {
    std::string verdict = ClockOutOfTolerance(*record.offset) ? colours.yellow("!!") : colours.green("OK");
    s += fmt::format("[{}] diff: {}s\n", verdict, OffsetSeconds(*record.offset));
    s += fmt::format("[{}] Server: {}\n", colours.magenta("INFO"), Net(record.server));
  }
  return s + "\n";
}

std::string RegionHeaderPart(const Region& region, const Palette& colours) {
  return colours.cyan(Net(RegionHeader(region))) + "\n";
}

std::string TestPart(const ConnectivityTest& test, const ProbeOutcome& outcome, const Palette& colours, bool verbose) {
  const CheckResult& result = outcome.result;
  std::string s;
  if (verbose && !SupportedTestType(test.Type)) s += fmt::format("unsupported protocol: {}\n", Net(test.Proto));
  if (result.error && verbose) s += Net(result.error->Text()) + "\n";
  s += fmt::format("[{}] {}", result.ok ? colours.green("OK") : colours.red("KO"), Net(EndpointLabel(test)));
  if (result.ok && result.details) {
    s += "\n";
    const auto& details = *result.details;
    for (size_t i = 0; i < details.size(); ++i)
      s += fmt::format("[{}] {}{}", colours.magenta("INFO"), Net(details[i]), i + 1 < details.size() ? "\n" : "");
  }
  return s + "\n";
}

std::string DiagnosisPart(const std::vector<Finding>& findings, const Palette& colours) {
  std::string s = colours.cyan("diagnosis:") + "\n";
  for (const auto& f : findings) {
    // Failures that no rule explains are never drawn as passed; only all_clear is; what is calm but says
    // something else (what the run left out) is information, neither passed nor failed.
    const std::string verdict = f.severity == Severity::Blocking ? colours.red("KO")
                                : f.severity == Severity::Warning || f.code == FindingCode::Unexplained
                                    ? colours.yellow("!!")
                                : f.code == FindingCode::AllClear ? colours.green("OK")
                                                                  : colours.magenta("INFO");
    s += fmt::format("[{}] {}: {}\n", verdict, FindingName(f.code), shared::EscapeForTerminal(f.summary));
    s += fmt::format("[{}] {}\n", colours.magenta("INFO"), shared::EscapeForTerminal(f.action));
  }
  return s + "\n";
}

void TextReport::Advance(const RunRecord& run) {
  std::string text;
  for (bool known = true; known && !done_;) {
    switch (next_) {
      case Next::RegionsError:
        if ((known = run.regionsKnown)) {
          text += RegionsErrorPart(run.regionsError);
          next_ = Next::PublicIp;
        }
        break;
      case Next::PublicIp:
        if ((known = run.publicIp.has_value())) {
          text += PublicIpPart(*run.publicIp, colours_, verbose_);
          next_ = Next::ClockHeader;
        }
        break;
      case Next::ClockHeader:
        text += ClockHeaderPart(colours_);
        next_ = Next::Clock;
        break;
      case Next::Clock:
        if ((known = run.clock.has_value())) {
          text += ClockPart(*run.clock, colours_, verbose_);
          next_ = Next::RegionHeader;
          region_ = 0;
        }
        break;
      case Next::RegionHeader:
        if (region_ >= run.regions.size()) {
          done_ = true;
          break;
        }
        text += RegionHeaderPart(run.regions[region_].region, colours_);
        next_ = Next::Test;
        test_ = 0;
        break;
      case Next::Test: {
        const RegionRecord& region = run.regions[region_];
        if (test_ >= region.region.Tests.size()) {
          next_ = Next::RegionEnd;
          break;
        }
        const auto& outcome = region.outcomes[test_];
        if ((known = outcome.has_value())) {
          text += TestPart(region.region.Tests[test_], *outcome, colours_, verbose_);
          ++test_;
        }
        break;
      }
      case Next::RegionEnd:
        text += "\n";
        ++region_;
        next_ = Next::RegionHeader;
        break;
    }
    // Part by part, so that a part already known reaches the screen at once
    // even while the next one waits for its check.
    if (!text.empty()) {
      out_(text);
      text.clear();
    }
  }
}

}  // namespace checker
