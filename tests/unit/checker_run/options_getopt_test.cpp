// The command-line parser against the parser users know, glibc's getopt_long: every command line
// of up to three arguments drawn from a set of awkward ones is read the same way by both (the
// same options and values, or the same kind of error, and for an ambiguous abbreviation the same
// message), apart from the few rules where this program knowingly reads more:
//   - "-d=VALUE" gives VALUE (getopt_long: "=VALUE"); such arguments are left out of the set and
//     covered by the table of options_test.cpp;
//   - "--=VALUE" is an unknown option (getopt_long: the empty name abbreviates every option);
//   - --jobs takes a whole number from 1 to 64, --listen an address and --every a duration, an
//     empty domain is no domain, --output and --html need a file name, --json with --prometheus
//     is refused, --every needs --listen and --listen refuses --json, --prometheus, --output and
//     --html, --label takes NAME=VALUE once per name and needs --prometheus, --html or --listen
//     (all checked the same way on getopt_long's reading below); --web-config, which reads its
//     file, is in getopt_long's table for the abbreviations only.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "checker/run/options.hpp"

// glibc only: the comparison needs glibc's getopt_long.
#if defined(__GLIBC__)
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace checker {
namespace {

// What a parser made of a command line: "ok" with the options, "help", or the kind of error.
struct Reading {
  std::string outcome;
  std::string domain;
  bool bypass = false;
  bool verbose = false;
  bool json = false;
  int jobs = 1;
  bool diagnose = false;
  bool prometheus = false;
  std::string output;
  std::string html;
  std::string listen;  // "host port", "" without --listen
  long every = 300;
  std::string labels;  // "name=value;" for each --label
  bool operator==(const Reading&) const = default;
};

// A reading that carries nothing but its outcome.
Reading Outcome(std::string outcome) {
  Reading r;
  r.outcome = std::move(outcome);
  return r;
}

std::string Describe(const Reading& r) {
  return r.outcome + " domain=\"" + r.domain + "\" b=" + std::to_string(r.bypass) + " v=" +
         std::to_string(r.verbose) + " json=" + std::to_string(r.json) + " jobs=" + std::to_string(r.jobs) + " diagnose=" + std::to_string(r.diagnose) +
         " prometheus=" + std::to_string(r.prometheus) + " output=\"" + r.output + "\" html=\"" + r.html + "\" listen=\"" + r.listen + "\" every=" + std::to_string(r.every) + " labels=\"" + r.labels + "\"";
}

bool ValidJobs(const std::string& text, int& jobs) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 3) return false;
  jobs = std::stoi(text);
  return jobs >= kMinJobs && jobs <= kMaxJobs;
}

// This program's parser, its error line sorted into the kinds getopt_long knows.
Reading OurReading(const std::vector<std::string>& args) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  std::string out;
  const auto parsed = ParseArguments("reachmark", argv, [&](std::string_view s) { out += s; });
  Reading r;
  if (parsed.options) {
    r.outcome = "ok";
    r.domain = parsed.options->Domain;
    r.bypass = parsed.options->BypassRegions;
    r.verbose = parsed.options->Verbose;
    r.json = parsed.options->Json;
    r.jobs = parsed.options->Jobs;
    r.diagnose = parsed.options->Diagnose;
    r.prometheus = parsed.options->Prometheus;
    r.output = parsed.options->OutputFile;
    r.html = parsed.options->HtmlFile;
    if (parsed.options->Listen)
      r.listen = parsed.options->Listen->host + " " + std::to_string(parsed.options->Listen->port);
    r.every = static_cast<long>(parsed.options->Every.count());
    for (const auto& [name, value] : parsed.options->Labels) r.labels += name + "=" + value + ";";
    return r;
  }
  if (parsed.exitStatus == 0) return Outcome(out.starts_with("Reachmark v") ? "version" : "help");
  const auto at = out.find("error: ");
  const std::string message = at == std::string::npos ? out : out.substr(at + 7, out.size() - at - 8);
  if (message.starts_with("unknown argument")) r.outcome = "unknown";
  else if (message.starts_with("missing value")) r.outcome = "missing value";
  else if (message.ends_with("takes no value")) r.outcome = "value not allowed";
  else if (message.find("is ambiguous") != std::string::npos) r.outcome = "ambiguous: " + message;
  else if (message.starts_with("unexpected argument")) r.outcome = "positional";
  else if (message == "--domain is required") r.outcome = "required";
  else if (message.starts_with("invalid value") && message.ends_with("for --output: a file name")) r.outcome = "bad output";
  else if (message.starts_with("invalid value") && message.ends_with("for --html: a file name")) r.outcome = "bad html";
  else if (message.starts_with("invalid value")) r.outcome = "bad value";
  else if (message.starts_with("--json and --prometheus cannot be used together")) r.outcome = "two reports";
  else if (message.starts_with("--every needs") || message.starts_with("--listen cannot") ||
           message.starts_with("--label needs"))
    r.outcome = "conflict";
  else if (message.starts_with("--label ") && message.ends_with(" given twice")) r.outcome = "bad value";
  else r.outcome = "other: " + message;
  return r;
}

// glibc's getopt_long over the same options, its messages caught from standard error.
Reading GlibcReading(const std::vector<std::string>& args) {
  static const option kLong[] = {
      {"domain", required_argument, nullptr, 'd'}, {"bypassregions", no_argument, nullptr, 'b'},
      {"verbose", no_argument, nullptr, 'v'},      {"json", no_argument, nullptr, 'J'},
      {"jobs", required_argument, nullptr, 'j'},   {"diagnose", no_argument, nullptr, 'D'},
      {"prometheus", no_argument, nullptr, 'P'},   {"output", required_argument, nullptr, 'O'},
      {"html", required_argument, nullptr, 'H'},
      {"listen", required_argument, nullptr, 'L'}, {"every", required_argument, nullptr, 'E'},
      {"label", required_argument, nullptr, 'l'},  {"web-config", required_argument, nullptr, 'W'},
      {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  std::vector<std::string> copy = {"reachmark"};
  copy.insert(copy.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(copy.size());

  char* buffer = nullptr;
  size_t size = 0;
  FILE* messages = open_memstream(&buffer, &size);
  FILE* const savedStderr = stderr;
  stderr = messages;
  optind = 0;  // glibc: start over completely
  opterr = 1;
  Reading r = Outcome("ok");
  bool everyGiven = false;
  for (bool end = false; !end;) {
    const int c = getopt_long(argc, argv.data(), "d:bvj:h", kLong, nullptr);
    switch (c) {
      case -1: end = true; break;
      case 'd': r.domain = optarg; break;
      case 'b': r.bypass = true; break;
      case 'v': r.verbose = true; break;
      case 'J': r.json = true; break;
      case 'D': r.diagnose = true; break;
      case 'P': r.prometheus = true; break;
      case 'O':
        r.output = optarg;
        if (r.output.empty()) {
          r.outcome = "bad output";
          end = true;
        }
        break;
      case 'H':
        r.html = optarg;
        if (r.html.empty()) {
          r.outcome = "bad html";
          end = true;
        }
        break;
      case 'j':
        if (!ValidJobs(optarg, r.jobs)) {
          r.outcome = "bad value";
          end = true;
        }
        break;
      case 'L':
        if (const auto listen = ParseListenAddress(optarg)) {
          r.listen = listen->host + " " + std::to_string(listen->port);
        } else {
          r.outcome = "bad value";
          end = true;
        }
        break;
      case 'E':
        if (const auto every = ParseEvery(optarg)) {
          r.every = static_cast<long>(every->count());
          everyGiven = true;
        } else {
          r.outcome = "bad value";
          end = true;
        }
        break;
      case 'l': {
        const auto label = ParseLabel(optarg);
        if (!label || r.labels.find(label->first + "=") == 0 || r.labels.find(";" + label->first + "=") != std::string::npos) {
          r.outcome = "bad value";
          end = true;
        } else {
          r.labels += label->first + "=" + label->second + ";";
        }
        break;
      }
      case 'W': r.outcome = "web config"; end = true; break;
      case 'h': r.outcome = "help"; end = true; break;
      case 'V': r.outcome = "version"; end = true; break;
      default: r.outcome = "error"; end = true; break;
    }
  }
  const bool positional = r.outcome == "ok" && optind < argc;
  stderr = savedStderr;
  std::fclose(messages);
  std::string text(buffer, size);
  std::free(buffer);

  if (r.outcome == "help" || r.outcome == "version" || r.outcome == "bad value" || r.outcome == "bad output" ||
      r.outcome == "bad html")
    return Outcome(r.outcome);
  if (r.outcome == "error") {
    if (text.starts_with("reachmark: ")) text.erase(0, 11);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.find("is ambiguous") != std::string::npos) return Outcome("ambiguous: " + text);
    if (text.find("unrecognized option") != std::string::npos || text.find("invalid option") != std::string::npos)
      return Outcome("unknown");
    if (text.find("requires an argument") != std::string::npos) return Outcome("missing value");
    if (text.find("doesn't allow an argument") != std::string::npos) return Outcome("value not allowed");
    return Outcome("other: " + text);
  }
  if (positional) return Outcome("positional");
  if (r.json && r.prometheus) return Outcome("two reports");
  if (r.domain.empty()) return Outcome("required");
  if ((!r.listen.empty() && (r.json || r.prometheus || !r.output.empty() || !r.html.empty())) ||
      (everyGiven && r.listen.empty()) || (!r.labels.empty() && r.listen.empty() && !r.prometheus && r.html.empty()))
    return Outcome("conflict");
  return r;
}

TEST(CommandLineAgainstGetoptLong, EveryShortCommandLineIsReadTheSameWay) {
  const std::vector<std::string> pieces = {
      "-d",     "x.test", "-dx.test", "--domain", "--domain=x.test", "--domain=", "--dom", "--d=y.test", "-b",
      "-bv",    "-vbd",   "-v",       "--verbose", "--verb=1",       "--bypass", "--json", "--js",     "--j",
      "--jo=2", "--jobs", "--job=3",  "-j",        "-j2",            "4",        "0",      "-h",       "--he",
      "-x",     "--bogus", "--",      "-",         "",               "extra",    "-bx",      "--diag",
      "--prom", "--output", "--o=m.prom", "--output=", "--html", "--ht=p.html", "--h",
      "--listen", ":9115",  "--li=[::1]:1", "--every", "--ev=30s", "1h", "--e", "--vers",
      "--lab=site=a", "--la", "--l",
  };
  size_t compared = 0;
  size_t accepted = 0;
  std::vector<std::string> args;
  auto compare = [&] {
    const Reading ours = OurReading(args);
    const Reading theirs = GlibcReading(args);
    ++compared;
    if (ours.outcome == "ok") ++accepted;
    if (ours == theirs) return true;
    std::string line;
    for (const auto& a : args) line += " '" + a + "'";
    ADD_FAILURE() << "reachmark" << line << "\n  ours:        " << Describe(ours)
                  << "\n  getopt_long: " << Describe(theirs);
    return false;
  };
  bool same = true;
  for (const auto& a : pieces) {
    args = {a};
    same = compare() && same;
    for (const auto& b : pieces) {
      args = {a, b};
      same = compare() && same;
      for (const auto& c : pieces) {
        args = {a, b, c};
        same = compare() && same;
        if (!same) return;  // the first few differences tell enough
      }
    }
  }
  // The set reaches every kind of reading, acceptance included.
  EXPECT_GT(accepted, 1000u);
  std::printf("[ compared ] %zu command lines, %zu of them accepted\n", compared, accepted);
}

// The ambiguous abbreviations of this option table, word for word as getopt_long reports them.
TEST(CommandLineAgainstGetoptLong, AmbiguousAbbreviationHasGetoptLongsWords) {
  struct Case {
    std::string arg, possibilities;
  };
  const Case cases[] = {
      {"--j", "'--json' '--jobs'"},
      {"--j=4", "'--json' '--jobs'"},
      {"--d", "'--domain' '--diagnose'"},
      {"--d=y.test", "'--domain' '--diagnose'"},
      {"--ver", "'--verbose' '--version'"},
      {"--v", "'--verbose' '--version'"},
      {"--h", "'--html' '--help'"},
  };
  for (const auto& c : cases) {
    const Reading ours = OurReading({"-d", "x", c.arg});
    EXPECT_EQ(ours, GlibcReading({"-d", "x", c.arg})) << c.arg;
    EXPECT_EQ(ours.outcome, "ambiguous: option '" + c.arg + "' is ambiguous; possibilities: " + c.possibilities);
  }
}

}  // namespace
}  // namespace checker

#endif
