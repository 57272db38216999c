// The command-line parser, with the usage and help texts built byte for byte.
#include "checker/run/options.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "checker/report/prometheus_report.hpp"
#include "checker/report/prometheus_writer.hpp"
#include "checker/run/version.hpp"
#include "platform/process.hpp"

namespace checker {

namespace {

struct OptionSpec {
  const char* longName;
  char shortName;           // '\0' for an option with a long form only
  const char* placeholder;  // nullptr for a flag
  bool required;
  const char* help;
};

// The options in help order. The first kUsageCount are the ones the usage line
// shows; the options added after them are listed in the help only, before the
// help option itself.
constexpr std::array<OptionSpec, 15> kOptions{{
    {"domain", 'd', "DOMAIN", true, "the domain to check connectivity for"},
    {"bypassregions", 'b', nullptr, false, "bypass vpn regions from api and check only general hosts"},
    {"verbose", 'v', nullptr, false, "enable debug mode"},
    {"json", '\0', nullptr, false, "write the report as JSON on standard output"},
    {"jobs", 'j', "JOBS", false, "run up to JOBS checks at a time"},
    {"diagnose", '\0', nullptr, false, "explain what the failures mean and what to change"},
    {"prometheus", '\0', nullptr, false, "write the report as Prometheus metrics on standard output"},
    {"output", '\0', "FILE", false, "write the report to FILE, replaced whole when the run ends"},
    {"html", '\0', "FILE", false, "also write the report as a web page to FILE when the run ends"},
    {"listen", '\0', "ADDRESS:PORT", false, "serve the checks' results over HTTP for Prometheus"},
    {"every", '\0', "DURATION", false, "with --listen, check again every DURATION (default 5m)"},
    {"label", '\0', "NAME=VALUE", false, "name the site: a label on every series and on the web page"},
    {"web-config", '\0', "FILE", false, "with --listen, TLS and basic auth as FILE sets them (exporter toolkit)"},
    {"version", '\0', nullptr, false, "display version information and exit"},
    {"help", 'h', nullptr, false, "display this help and exit"},
}};
constexpr size_t kUsageCount = 3;

// Help texts start after this column; longer option forms push the text to the next line.
constexpr size_t kHelpColumn = 25;
constexpr size_t kMaxInlineForms = 23;

std::string LongForm(const OptionSpec& o) {
  std::string s = std::string("--") + o.longName;
  if (o.placeholder) s += std::string(" ") + o.placeholder;
  return s;
}

std::string ShortForm(const OptionSpec& o) {
  std::string s = std::string("-") + o.shortName;
  if (o.placeholder) s += std::string(" ") + o.placeholder;
  return s;
}

const OptionSpec* FindShort(int c) {
  for (const auto& o : kOptions)
    if (o.shortName != '\0' && o.shortName == c) return &o;
  return nullptr;
}

}  // namespace

std::string ProgramName(const char* argv0) { return platform::ProgramBaseName(argv0); }

std::string UsageLine(std::string_view program) {
  std::string s = "Usage: ";
  s.append(program);
  for (size_t i = 0; i < kUsageCount; ++i) {
    const auto& o = kOptions[i];
    s.append(o.required ? " " : " [").append(LongForm(o)).append(o.required ? "" : "]");
  }
  return s + "\n";
}

std::string HelpText(std::string_view program) {
  std::string s = UsageLine(program) + "\nOptions:\n";
  for (const auto& o : kOptions) {
    std::string entry = "  " + LongForm(o);
    if (o.shortName != '\0') entry += ", " + ShortForm(o);
    if (entry.size() >= kMaxInlineForms)
      entry += "\n" + std::string(kHelpColumn, ' ');
    else
      entry.append(kHelpColumn - entry.size(), ' ');
    s += entry + o.help + "\n";
  }
  return s;
}

namespace {

// What a long option's name (the text after "--", up to any "=") selects.
struct LongMatch {
  const OptionSpec* option = nullptr;   // the option, when exactly one fits
  std::vector<const OptionSpec*> fits;  // every option it abbreviates, when several do
};

// The option whose long name is `name` or, failing that, the only one that
// `name` abbreviates; when it abbreviates several, all of them in table order.
LongMatch FindLong(std::string_view name) {
  LongMatch match;
  if (name.empty()) return match;
  for (const auto& o : kOptions)
    if (name == o.longName) return LongMatch{&o, {}};
  for (const auto& o : kOptions)
    if (std::string_view(o.longName).starts_with(name)) match.fits.push_back(&o);
  if (match.fits.size() == 1) match.option = match.fits.front();
  return match;
}

// "option '--j' is ambiguous; possibilities: '--json' '--jobs'", in the words
// of GNU getopt_long.
std::string AmbiguousMessage(std::string_view arg, const std::vector<const OptionSpec*>& fits) {
  std::string message = fmt::format("option '{}' is ambiguous; possibilities:", arg);
  for (const OptionSpec* o : fits) message += fmt::format(" '--{}'", o->longName);
  return message;
}

}  // namespace

// A small parser in the manner of getopt_long, the same on every system:
// short flags may be grouped (-bv), a short option's value may be joined
// (-dexample.com, -d=example.com) or be the next argument whatever it looks
// like, a long option may be abbreviated to a prefix that fits it alone (one
// that fits several is an error naming them) and takes its value after "=" or
// as the next argument, "--" ends the options, and the other arguments are set
// aside and reported once every option was read. An empty domain is no domain.
ParsedCommandLine ParseCommandLine(int argc, char** argv, const Output& out) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  if (argc < 1) return ParseArguments(program, {}, out);
  return ParseArguments(program, std::span<char* const>(argv + 1, static_cast<size_t>(argc - 1)), out);
}

ParsedCommandLine ParseArguments(std::string_view program, std::span<char* const> args, const Output& out) {
  const int argc = static_cast<int>(args.size());
  auto fail = [&](const std::string& message) {
    out(UsageLine(program));
    out("error: " + message + "\n");
    return ParsedCommandLine{std::nullopt, -1};
  };

  Options options;
  bool everyGiven = false;
  std::string webConfigFile;
  std::vector<std::string_view> positional;
  // Applies one option; a value is present exactly for valued options. Ends
  // the parse with help, or with an error for a value out of range.
  std::optional<ParsedCommandLine> end;
  auto apply = [&](const OptionSpec& o, std::string_view value) {
    const std::string_view name = o.longName;
    if (name == "domain") {
      options.Domain = std::string(value);
    } else if (name == "bypassregions") {
      options.BypassRegions = true;
    } else if (name == "verbose") {
      options.Verbose = true;
    } else if (name == "json") {
      options.Json = true;
    } else if (name == "diagnose") {
      options.Diagnose = true;
    } else if (name == "prometheus") {
      options.Prometheus = true;
    } else if (name == "output") {
      if (value.empty()) {
        end = fail("invalid value \"\" for --output: a file name");
        return true;
      }
      options.OutputFile = std::string(value);
    } else if (name == "html") {
      if (value.empty()) {
        end = fail("invalid value \"\" for --html: a file name");
        return true;
      }
      options.HtmlFile = std::string(value);
    } else if (name == "jobs") {
      int jobs = 0;
      const auto [rest, ec] = std::from_chars(value.data(), value.data() + value.size(), jobs);
      if (ec != std::errc() || rest != value.data() + value.size() || jobs < kMinJobs || jobs > kMaxJobs) {
        end = fail(fmt::format("invalid value \"{}\" for --jobs: a whole number from {} to {}", value, kMinJobs,
                               kMaxJobs));
        return true;
      }
      options.Jobs = jobs;
    } else if (name == "listen") {
      options.Listen = ParseListenAddress(value);
      if (!options.Listen) {
        end = fail(fmt::format("invalid value \"{}\" for --listen: ADDRESS:PORT, e.g. 127.0.0.1:9115 or [::1]:9115",
                               value));
        return true;
      }
    } else if (name == "every") {
      const auto every = ParseEvery(value);
      if (!every) {
        end = fail(fmt::format("invalid value \"{}\" for --every: a duration such as 30s, 2m or 1h (1s to 24h)",
                               value));
        return true;
      }
      options.Every = *every;
      everyGiven = true;
    } else if (name == "label") {
      const auto label = ParseLabel(value);
      if (!label) {
        end = fail(fmt::format("invalid value \"{}\" for --label: {}", value, label.error().Text()));
        return true;
      }
      for (const auto& [n, v] : options.Labels)
        if (n == label->first) {
          end = fail(fmt::format("--label {} given twice", n));
          return true;
        }
      options.Labels.push_back(*label);
    } else if (name == "web-config") {
      if (value.empty()) {
        end = fail("invalid value \"\" for --web-config: a file name");
        return true;
      }
      webConfigFile = std::string(value);
    } else if (name == "version") {
      out(VersionText());
      end = ParsedCommandLine{std::nullopt, 0, true};
      return true;
    } else if (name == "help") {
      out(HelpText(program));
      end = ParsedCommandLine{std::nullopt, 0};
      return true;
    }
    return false;
  };

  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg = args[i] != nullptr ? args[i] : "";
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg.starts_with("--")) {
      const std::string_view body = arg.substr(2);
      const size_t eq = body.find('=');
      const LongMatch match = FindLong(body.substr(0, eq));
      if (match.fits.size() > 1) return fail(AmbiguousMessage(arg, match.fits));
      const OptionSpec* o = match.option;
      if (o == nullptr) return fail("unknown argument " + std::string(arg));
      std::string_view value;
      if (o->placeholder == nullptr) {
        if (eq != std::string_view::npos) return fail("option --" + std::string(o->longName) + " takes no value");
      } else if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (i + 1 < argc && args[i + 1] != nullptr) {
        value = args[++i];
      } else {
        return fail("missing value for --" + std::string(o->longName));
      }
      if (apply(*o, value)) return *end;
      continue;
    }
    // One or more short options after a single '-'.
    for (size_t j = 1; j < arg.size(); ++j) {
      const OptionSpec* o = FindShort(static_cast<unsigned char>(arg[j]));
      if (o == nullptr) return fail(std::string("unknown argument -") + arg[j]);
      if (o->placeholder == nullptr) {
        if (apply(*o, {})) return *end;
        continue;
      }
      std::string_view value;
      if (j + 1 < arg.size()) {
        // Joined, with or without "=" between: -dexample.com, -d=example.com.
        value = arg.substr(j + 1);
        if (value.starts_with('=')) value.remove_prefix(1);
      } else if (i + 1 < argc && args[i + 1] != nullptr) {
        value = args[++i];
      } else {
        return fail("missing value for --" + std::string(o->longName));
      }
      if (apply(*o, value)) return *end;
      break;
    }
  }
  if (!positional.empty()) return fail("unexpected argument " + std::string(positional.front()));
  if (options.Json && options.Prometheus) return fail("--json and --prometheus cannot be used together: choose one report");
  if (options.Domain.empty()) return fail("--domain is required");
  // The exporter answers over HTTP: a report on standard output would be a second one.
  if (options.Listen && options.Json) return fail("--listen cannot be combined with --json");
  if (options.Listen && options.Prometheus) return fail("--listen cannot be combined with --prometheus");
  if (options.Listen && !options.OutputFile.empty()) return fail("--listen cannot be combined with --output");
  // The exporter serves the page at "/" itself.
  if (options.Listen && !options.HtmlFile.empty()) return fail("--listen cannot be combined with --html");
  if (everyGiven && !options.Listen) return fail("--every needs --listen");
  if (!options.Labels.empty() && !options.Listen && !options.Prometheus && options.HtmlFile.empty())
    return fail("--label needs --prometheus, --html or --listen");
  if (!webConfigFile.empty()) {
    if (!options.Listen) return fail("--web-config needs --listen");
    auto config = LoadWebConfig(webConfigFile);
    if (!config) return fail(fmt::format("--web-config {}: {}", webConfigFile, config.error().Text()));
    options.Web = std::move(*config);
  }
  return ParsedCommandLine{options, 0};
}

base::Result<std::pair<std::string, std::string>> ParseLabel(std::string_view text) {
  const auto eq = text.find('=');
  if (eq == std::string_view::npos) return base::Error::New("NAME=VALUE");
  const std::string_view name = text.substr(0, eq);
  const std::string_view value = text.substr(eq + 1);
  if (!ValidLabelName(name))
    return base::Error::New("the name must be a Prometheus label name ([a-zA-Z_][a-zA-Z0-9_]*, not starting with __)");
  if (IsBuiltInLabel(name)) return base::Error::New(fmt::format("{} is a label of Reachmark's own series", name));
  if (value.empty()) return base::Error::New("the value is empty");
  return std::make_pair(std::string(name), std::string(value));
}

std::optional<std::chrono::seconds> ParseEvery(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::int64_t total = 0;
  int lastUnit = 4;  // the units seen must go down: h (3), m (2), s (1)
  while (!text.empty()) {
    std::int64_t n = 0;
    const auto [rest, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // Digits only (no sign), and few enough that no sum overflows.
    if (ec != std::errc() || rest == text.data() || text.front() == '-' || text.front() == '+' ||
        rest - text.data() > 9 || rest == text.data() + text.size())
      return std::nullopt;
    text.remove_prefix(static_cast<size_t>(rest - text.data()));
    const char unit = text.front();
    text.remove_prefix(1);
    const int rank = unit == 'h' ? 3 : unit == 'm' ? 2 : unit == 's' ? 1 : 0;
    if (rank == 0 || rank >= lastUnit) return std::nullopt;
    lastUnit = rank;
    total += n * (rank == 3 ? 3600 : rank == 2 ? 60 : 1);
  }
  const std::chrono::seconds every(total);
  if (every < kMinEvery || every > kMaxEvery) return std::nullopt;
  return every;
}

std::optional<ListenAddress> ParseListenAddress(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);
  unsigned number = 0;
  const auto [rest, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || rest != port.data() + port.size() || port.front() == '+' ||
      number < 1 || number > 65535)
    return std::nullopt;
  if (host.starts_with('[')) {
    // An IPv6 literal: hex digits, colons and dots (an embedded IPv4 address) only.
    if (host.size() < 4 || !host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;
    for (const char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
  } else {
    // An IPv4 address or a host name: letters, digits, '-' and '.'; an IPv6
    // address needs its brackets.
    for (const char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    if (host.starts_with('.') || host.starts_with('-') || host.find("..") != std::string_view::npos)
      return std::nullopt;
  }
  return ListenAddress{std::string(host), static_cast<std::uint16_t>(number)};
}

}  // namespace checker
