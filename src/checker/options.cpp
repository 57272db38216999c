/*
 * Reads the command line into an Options value and sends usage, help and error texts to the
 * caller's output function. The kOptions table feeds both sides: ParseCommandLine derives
 * getopt_long's tables from it, and UsageLine and HelpText print from it, but the switch on the
 * short letters must be kept in step by hand. A result that holds options lets the program go on;
 * one without them carries 0 after help or -1 after an error. Parsing goes through getopt's global
 * variables, so calls must not overlap.
 */
#include "checker/options.hpp"

#include <getopt.h>

#include <array>
#include <cstring>

namespace checker {

namespace {

struct OptionSpec {
  const char* longName;
  char shortName;
  const char* placeholder;  // nullptr for a flag
  bool required;
  const char* help;
};

// In the order of the Options fields; help comes last and is not in the usage line.
constexpr std::array<OptionSpec, 4> kOptions{{
    {"domain", 'd', "DOMAIN", true, "the domain to check connectivity for"},
    {"bypassregions", 'b', nullptr, false, "bypass vpn regions from api and check only general hosts"},
    {"verbose", 'v', nullptr, false, "enable debug mode"},
    {"help", 'h', nullptr, false, "display this help and exit"},
}};
// UsageLine stops after this many entries, so a new option goes before help in the table and is
// counted here.
constexpr size_t kFieldCount = 3;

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
    if (o.shortName == c) return &o;
  return nullptr;
}

}  // namespace

std::string ProgramName(const char* argv0) {
  if (argv0 == nullptr) return "";
  std::string_view path(argv0);
  auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string UsageLine(std::string_view program) {
  std::string s = "Usage: " + std::string(program);
  for (size_t i = 0; i < kFieldCount; ++i) {
    const auto& o = kOptions[i];
    // Optional entries get brackets: " --domain DOMAIN [--bypassregions] [--verbose]".
    s += o.required ? " " + LongForm(o) : " [" + LongForm(o) + "]";
  }
  return s + "\n";
}

std::string HelpText(std::string_view program) {
  std::string s = UsageLine(program) + "\nOptions:\n";
  for (const auto& o : kOptions) {
    std::string entry = "  " + LongForm(o) + ", " + ShortForm(o);
    // "  --bypassregions, -b" is 21 long and gets 4 blanks; the domain entry is 28 long and wraps.
    // The test also keeps the unsigned subtraction below from wrapping round.
    if (entry.size() >= kMaxInlineForms)
      entry += "\n" + std::string(kHelpColumn, ' ');
    else
      entry.append(kHelpColumn - entry.size(), ' ');
    s += entry + o.help + "\n";
  }
  return s;
}

ParsedCommandLine ParseCommandLine(int argc, char** argv, const Output& out) {
  const std::string program = ProgramName(argc > 0 ? argv[0] : nullptr);
  auto fail = [&](const std::string& message) {
    out(UsageLine(program));
    out("error: " + message + "\n");
    return ParsedCommandLine{std::nullopt, -1};
  };

  // The extra element stays zeroed, which is the end mark getopt_long looks for.
  std::array<option, kOptions.size() + 1> longOptions{};
  std::string shortOptions = ":";  // leading ':' reports a missing value as ':'
  for (size_t i = 0; i < kOptions.size(); ++i) {
    const auto& o = kOptions[i];
    // With a null flag pointer getopt_long returns the short letter for the long form too, so both
    // forms reach the same case.
    longOptions[i] = option{o.longName, o.placeholder ? required_argument : no_argument, nullptr, o.shortName};
    shortOptions += o.shortName;
    if (o.placeholder) shortOptions += ':';
  }

  Options options;
  bool domainSeen = false;
  opterr = 0;
  optind = 0;  // full re-initialisation, so the parser can run more than once
  for (;;) {
    int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'd':
        // A repeated option overwrites the earlier value, so the last one wins.
        options.Domain = optarg;
        domainSeen = true;
        break;
      case 'b':
        options.BypassRegions = true;
        break;
      case 'v':
        options.Verbose = true;
        break;
      case 'h':
        // Help ends parsing at once, even without a domain, but a bad argument placed before it is
        // reported first.
        out(HelpText(program));
        return ParsedCommandLine{std::nullopt, 0};
      case ':': {
        const OptionSpec* o = FindShort(optopt);
        return fail("missing value for " + (o ? "--" + std::string(o->longName) : std::string("option")));
      }
      default: {
        // '?': an unknown option, or a value given to a flag (--verbose=x).
        const OptionSpec* o = FindShort(optopt);
        if (o != nullptr && optind > 0 && optind <= argc && std::strncmp(argv[optind - 1], "--", 2) == 0)
          return fail("option --" + std::string(o->longName) + " takes no value");
        // "-x" leaves its letter in optopt. An unknown long option leaves 0, so its whole word is
        // taken from argv, just behind optind.
        if (optopt != 0 && o == nullptr) return fail(std::string("unknown argument -") + static_cast<char>(optopt));
        std::string arg = (optind > 0 && optind <= argc) ? argv[optind - 1] : "";
        return fail("unknown argument " + arg);
      }
    }
  }
  // Tested before the missing domain, so a stray word is named even when both are wrong.
  if (optind < argc) return fail(std::string("unexpected argument ") + argv[optind]);
  if (!domainSeen) return fail("--domain is required");
  return ParsedCommandLine{options, 0};
}

}  // namespace checker
